"""The file is the store's only state: a reopened store has every document,
id, metadata value and the metric it had; dropping a store closes its file;
an add interrupted after its first key is cleaned up at the next open."""

import gc

import numpy as np
import pytest
import zorvane_core as zc
from langchain_core.documents import Document

from zorvane import DimensionError, records
from store_helpers import SpelledEmbedding, open_references

DOCS = [
    Document(id="a", page_content="alpha", metadata={"kind": "letter", "n": 1, "tags": ["x", "y"]}),
    Document(id="b", page_content="beta", metadata={"kind": "letter", "n": 2, "nested": {"deep": [1.5, None]}}),
    Document(id="c", page_content="gamma", metadata={"kind": "word", "n": 3}),
]


def snapshot(store):
    """Everything a caller can read back: documents by id, and a search with
    and without a filter, ids and texts only (the index differs per open)."""
    by_ids = store.get_by_ids(["a", "b", "c", "gone"])
    nearest = [d.id for d in store.similarity_search("alpha", k=3)]
    letters = sorted(d.id for d in store.similarity_search("alpha", k=3, filter={"kind": "letter"}))
    return by_ids, sorted(nearest), letters


def test_reopen_keeps_documents_ids_metadata_and_searches(open_store):
    store = open_store()
    store.add_documents(DOCS + [Document(id="gone", page_content="delta")])
    store.delete(["gone"])
    store.add_documents([Document(id="c", page_content="gamma", metadata={"kind": "word", "n": 3})])
    before = snapshot(store)
    assert before[0] == DOCS
    del store

    store = open_store()
    assert snapshot(store) == before
    generated = store.add_texts(["epsilon"])  # the reopened store goes on writing
    del store
    assert open_store().get_by_ids(generated)[0].page_content == "epsilon"


@pytest.mark.parametrize("metric", ["l2", "inner_product"])
def test_reopen_keeps_the_metric_and_refuses_another(open_store, metric):
    store = open_store(metric=metric)
    store.add_texts(["x"])
    del store
    assert open_store().metric.name.lower() == metric
    gc.collect()
    with pytest.raises(ValueError, match=f"holds a memory with metric {metric}, not cosine"):
        open_store(metric="cosine")


@pytest.mark.parametrize("size_bytes, length", [(8 << 20, 32 << 20), (1 << 30, 1 << 30)])
def test_reopen_with_another_size_raises_the_capacity_and_never_shrinks_it(open_store, db_path, size_bytes,
                                                                          length):
    store = open_store(size_bytes=32 << 20)
    store.add_texts(["x"], ids=["x"])
    del store
    assert open_store(size_bytes=size_bytes).get_by_ids(["x"])[0].page_content == "x"
    assert db_path.stat().st_size == length


def test_query_of_another_dimension_is_refused_after_reopen(open_store):
    store = open_store(embedding=SpelledEmbedding())
    store.add_texts(["1 0 0"])
    del store
    store = open_store(embedding=SpelledEmbedding())
    with pytest.raises(DimensionError, match="vectors have dimension 2, the memory holds dimension 3"):
        store.similarity_search("1 0", k=1)


def test_dropping_the_store_closes_the_file_even_after_vectors_were_read(open_store, db_path):
    store = open_store()
    store.add_texts(["a", "b", "c"])
    store.max_marginal_relevance_search("a", k=2, fetch_k=3)  # reads vectors from the file
    store.similarity_search_with_relevance_scores("a", k=3)
    assert open_references(db_path) > 0
    del store
    gc.collect()
    assert open_references(db_path) == 0


def test_open_tombstones_the_stores_own_unfinished_adds_and_nothing_else(open_store, db_path):
    store = open_store()
    store.add_texts(["kept", "replaced"], ids=["kept", "twice"])
    del store
    gc.collect()

    # What an interrupted add leaves, in the memory's record layout: a node
    # with its first keys but no id (stopped before its last key), a second
    # live node for an id (stopped before the old one was tombstoned; the
    # newer node is the one to keep), and a node without metadata (stopped
    # before its first key), which nothing tells apart from a node another
    # program wrote.
    engine = zc.KVEngine(str(db_path), 64 << 20)
    vector = np.ones(8, np.float32) / np.sqrt(8)
    stray = engine.insert(0, vector, "stray")
    for key, value in records.entries("stray", {"k": 1}, [])[:-1]:
        engine.set_metadata(stray, key, value)
    newer = engine.insert(0, vector, "newer")
    for key, value in records.entries("twice", {}, []):
        engine.set_metadata(newer, key, value)
    bare = engine.insert(0, vector, "bare")
    del engine

    store = open_store()
    assert [d.page_content for d in store.get_by_ids(["kept", "twice"])] == ["kept", "newer"]
    texts = sorted(d.page_content for d in store.similarity_search_by_vector(list(vector), k=10))
    assert texts == ["kept", "newer"]
    assert sorted(d.page_content for d in store.max_marginal_relevance_search_by_vector(list(vector), k=10)) == texts
    del store
    gc.collect()
    engine = zc.KVEngine(str(db_path), 64 << 20)
    assert engine.is_deleted(stray) and not engine.is_deleted(newer) and not engine.is_deleted(bare)
    assert engine.count() == 4  # kept, newer, bare and the journal node; the others are tombstoned
