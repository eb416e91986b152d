"""Building a store: from_texts / from_documents open the file named by
`path` and add to what it holds; a metric is named by member or name."""

import gc

import pytest
import zorvane_core as zc
from langchain_core.documents import Document

from langchain_zorvane import ZorvaneVectorStore

DOCS = [Document(id="a", page_content="alpha", metadata={"k": 1}), Document(page_content="beta")]


async def test_from_documents_keeps_ids_and_adds_to_an_existing_file(db_path, embedding):
    store = ZorvaneVectorStore.from_documents(DOCS, embedding, path=db_path, size_bytes=16 << 20)
    assert store.get_by_ids(["a"]) == [DOCS[0]]
    del store
    gc.collect()
    store = await ZorvaneVectorStore.afrom_texts(["gamma"], embedding, ids=["c"], path=db_path)
    assert [d.page_content for d in store.similarity_search("alpha", k=5)][0] == "alpha"
    assert len(store.similarity_search("alpha", k=5)) == 3


def test_from_texts_needs_a_path(embedding):
    with pytest.raises(TypeError, match="path"):
        ZorvaneVectorStore.from_texts(["x"], embedding)


@pytest.mark.parametrize(
    ("metric", "expected"),
    [
        ("L2", zc.DistanceMetric.L2),
        ("inner_product", zc.DistanceMetric.INNER_PRODUCT),
        (2, zc.DistanceMetric.INNER_PRODUCT),
        (zc.DistanceMetric.COSINE, zc.DistanceMetric.COSINE),
        (None, zc.DistanceMetric.COSINE),
    ],
)
def test_a_new_file_takes_the_named_metric(open_store, metric, expected):
    assert open_store(metric=metric).metric is expected


@pytest.mark.parametrize("metric", ["euclid", 7, True])
def test_an_unknown_metric_is_refused_before_a_file_is_made(open_store, db_path, metric):
    with pytest.raises(ValueError, match="metric"):
        open_store(metric=metric)
    assert not db_path.exists()
