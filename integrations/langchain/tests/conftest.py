import gc

import pytest
from langchain_core.embeddings import DeterministicFakeEmbedding

from langchain_zorvane import ZorvaneVectorStore

MB = 1 << 20


@pytest.fixture
def db_path(tmp_path):
    return tmp_path / "store.db"


@pytest.fixture
def embedding():
    return DeterministicFakeEmbedding(size=8)


@pytest.fixture
def open_store(db_path, embedding):
    """Opens a store on the test's file. Drop every reference to the previous
    store before opening the next, so that the new one reads the file afresh
    rather than sharing the memory the previous one still holds."""

    def open_(**kwargs):
        gc.collect()
        kwargs.setdefault("size_bytes", 64 * MB)
        return ZorvaneVectorStore(db_path, kwargs.pop("embedding", embedding), **kwargs)

    return open_

