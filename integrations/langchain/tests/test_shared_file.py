"""Stores on one file in one process share it: a second store (a notebook cell
run twice, a retriever kept from a dropped store) opens at once, sees every
write of the first, and replaces rather than duplicates a document."""

import os

import numpy as np
from langchain_core.documents import Document

from langchain_zorvane import ZorvaneVectorStore
from store_helpers import SpelledEmbedding

MB = 1 << 20


def live_nodes_with_id(store, doc_id):
    engine = store._engine
    return [o for o in engine.get_all_node_offsets() if engine.get_metadata(o, "doc:id") == doc_id]


def test_two_stores_on_one_file_see_each_other_and_keep_one_node_per_id(tmp_path):
    path = tmp_path / "store.db"
    os.symlink(path, tmp_path / "link.db")
    first = ZorvaneVectorStore(path, SpelledEmbedding(), size_bytes=8 * MB, metric="l2")
    second = ZorvaneVectorStore(tmp_path / "link.db", SpelledEmbedding(), size_bytes=8 * MB)

    first.add_documents([Document(id="a", page_content="1 0"), Document(id="b", page_content="0 1")])
    second.add_documents([Document(id="a", page_content="1 1", metadata={"v": 2})])

    for store in (first, second):
        assert [d.page_content for d in store.get_by_ids(["a", "b"])] == ["1 1", "0 1"]
        assert [d.id for d in store.similarity_search("1 1", k=5)] == ["a", "b"]
    assert len(live_nodes_with_id(first, "a")) == 1
    first.delete(["b"])
    assert second.get_by_ids(["b"]) == []


def test_a_retriever_kept_after_the_store_is_dropped_does_not_block_a_new_store(tmp_path):
    path = tmp_path / "store.db"
    store = ZorvaneVectorStore(path, SpelledEmbedding(), size_bytes=8 * MB, metric="l2")
    store.add_texts(["3 4"], ids=["x"])
    retriever = store.as_retriever(search_kwargs={"k": 1})
    del store
    again = ZorvaneVectorStore(path, SpelledEmbedding(), size_bytes=8 * MB)
    again.add_texts(["0 0"], ids=["y"])
    assert [d.id for d in retriever.invoke("0 0")] == ["y"]
    assert np.array_equal(again._engine.get_vector(live_nodes_with_id(again, "x")[0]), [3, 4])
