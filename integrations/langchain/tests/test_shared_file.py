"""Stores on one file in one process share it: a second store (a notebook cell
run twice, a retriever kept from a dropped store) opens at once, sees every
write of the first, and replaces rather than duplicates a document."""

import gc
import os

import numpy as np
import pytest
import zorvane_core as zc
from langchain_core.documents import Document

from langchain_zorvane import ZorvaneVectorStore
from store_helpers import SpelledEmbedding, open_references

MB = 1 << 20


def live_nodes(path):
    """Live nodes that hold a document (the memory's journal node holds none)."""
    gc.collect()
    engine = zc.KVEngine(str(path), 8 * MB)
    return sum(1 for o in engine.get_all_node_offsets() if engine.get_metadata(o, "zv:id"))


def test_two_stores_on_one_file_see_each_other_and_keep_one_node_per_id(tmp_path):
    path = tmp_path / "store.db"
    os.symlink(path, tmp_path / "link.db")
    first = ZorvaneVectorStore(path, SpelledEmbedding(), size_bytes=8 * MB, metric="l2")
    second = ZorvaneVectorStore(tmp_path / "link.db", SpelledEmbedding(), size_bytes=8 * MB)

    first.add_documents([Document(id="a", page_content="1 0"), Document(id="b", page_content="0 1")])
    second.add_documents([Document(id="a", page_content="1 1", metadata={"v": 2})])

    os.link(path, tmp_path / "hard.db")
    third = ZorvaneVectorStore(tmp_path / "hard.db", SpelledEmbedding())
    for store in (first, second, third):
        assert [d.page_content for d in store.get_by_ids(["a", "b"])] == ["1 1", "0 1"]
        assert [d.id for d in store.similarity_search("1 1", k=5)] == ["a", "b"]
    first.delete(["b"])
    third.add_texts(["2 2"], ids=["c"])
    assert [d.id for d in second.get_by_ids(["a", "b", "c"])] == ["a", "c"]
    del first, second, third
    assert live_nodes(path) == 2
    assert os.path.islink(tmp_path / "link.db")


def test_a_second_store_naming_another_metric_is_refused(tmp_path):
    first = ZorvaneVectorStore(tmp_path / "store.db", SpelledEmbedding(), metric="l2")
    with pytest.raises(ValueError, match="holds a memory with metric l2, not cosine"):
        ZorvaneVectorStore(tmp_path / "store.db", SpelledEmbedding(), metric="cosine")
    assert ZorvaneVectorStore(tmp_path / "store.db", SpelledEmbedding()).memory is first.memory


def test_a_retriever_kept_after_the_store_is_dropped_does_not_block_a_new_store(tmp_path):
    path = tmp_path / "store.db"
    store = ZorvaneVectorStore(path, SpelledEmbedding(), size_bytes=8 * MB, metric="l2")
    store.add_texts(["3 4"], ids=["x"])
    retriever = store.as_retriever(search_kwargs={"k": 1})
    del store
    again = ZorvaneVectorStore(path, SpelledEmbedding(), size_bytes=8 * MB)
    again.add_texts(["0 0"], ids=["y"])
    assert [d.id for d in retriever.invoke("0 0")] == ["y"]
    assert np.array_equal(again.memory.get("x").vector, [3, 4])


def test_a_closed_memory_is_never_handed_to_a_new_store(tmp_path):
    path = tmp_path / "store.db"
    store = ZorvaneVectorStore(path, SpelledEmbedding(), size_bytes=8 * MB)
    store.add_texts(["3 4"], ids=["x"])
    store.memory.close()
    assert open_references(path) == 0
    again = ZorvaneVectorStore(path, SpelledEmbedding())
    assert again.memory is not store.memory
    assert again.get_by_ids(["x"])[0].page_content == "3 4"
