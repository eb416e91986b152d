"""LangChain's standard vector store suite, sync and async, on a fresh file
per test."""

from collections.abc import Iterator

import pytest
from langchain_tests.integration_tests import VectorStoreIntegrationTests

from langchain_zorvane import ZorvaneVectorStore


class TestZorvaneStandard(VectorStoreIntegrationTests):
    @pytest.fixture
    def vectorstore(self, tmp_path) -> Iterator[ZorvaneVectorStore]:  # type: ignore[override]
        yield ZorvaneVectorStore(tmp_path / "store.db", self.get_embeddings(), 16 << 20)

    @property
    def has_async(self) -> bool:
        return True
