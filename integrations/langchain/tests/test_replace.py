"""An id names one document: adding it again replaces the text, vector and
metadata and tombstones the old node, within one call, across batches,
across reopen and under concurrent adds and searches."""

import gc
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest
import zorvane_core as zc
from langchain_core.documents import Document

from store_helpers import SpelledEmbedding


def live_nodes(db_path):
    """Live nodes that hold a document (the memory's journal node holds none)."""
    gc.collect()
    engine = zc.KVEngine(str(db_path), 64 << 20)
    return sum(1 for o in engine.get_all_node_offsets() if engine.get_metadata(o, "zv:id"))


def test_replacing_changes_text_vector_and_metadata(open_store, db_path):
    store = open_store(embedding=SpelledEmbedding())
    store.add_texts(["1 0", "0 1"], [{"v": "old", "only_old": True}, {"v": "other"}], ids=["x", "y"])
    store.add_texts(["-1 0"], [{"v": "new"}], ids=["x"])

    assert store.get_by_ids(["x"]) == [Document(id="x", page_content="-1 0", metadata={"v": "new"})]
    assert [d.id for d in store.similarity_search("-1 0", k=1)] == ["x"]  # the new vector
    assert [d.id for d in store.similarity_search("1 0", k=2)] == ["y", "x"]  # the old one is gone
    assert store.similarity_search("1 0", k=2, filter={"v": "old"}) == []
    assert store.similarity_search("1 0", k=2, filter={"only_old": True}) == []  # keys do not carry over
    del store
    assert live_nodes(db_path) == 2


@pytest.mark.parametrize("batch_size", [1, 2, 10])
def test_an_id_repeated_in_one_call_keeps_its_last_text(open_store, db_path, batch_size):
    store = open_store(embedding=SpelledEmbedding(), batch_size=batch_size)
    ids = store.add_texts(["1 0", "0 1", "1 1", "2 1", "0 2"], ids=["a", "b", "a", "c", "a"])
    assert ids == ["a", "b", "a", "c", "a"]
    assert [d.page_content for d in store.get_by_ids(["a", "b", "c"])] == ["0 2", "0 1", "2 1"]
    assert len(store.similarity_search("0 2", k=10)) == 3
    del store
    assert live_nodes(db_path) == 3


def test_replacing_after_reopen(open_store, db_path):
    store = open_store()
    store.add_texts(["first", "other"], ids=["x", "y"])
    del store
    store = open_store()
    store.add_texts(["second"], ids=["x"])
    assert [d.page_content for d in store.get_by_ids(["x", "y"])] == ["second", "other"]
    del store
    assert live_nodes(db_path) == 2


@pytest.fixture
def frequent_thread_switches():
    """Threads hand over the interpreter every microsecond, so that steps a
    lock should keep together do interleave when it does not."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_concurrent_adds_of_the_same_ids_keep_one_document_each(open_store, db_path, frequent_thread_switches):
    # Threads, as LangChain's async methods run the sync ones in a pool.
    store = open_store(embedding=SpelledEmbedding())
    ids = [f"id{i}" for i in range(5)]
    adding = threading.Event()
    adding.set()

    def add_repeatedly(task):
        for round_ in range(100):
            store.add_texts([f"{task} {round_}"] * 5, ids=ids)

    def search_repeatedly():
        while adding.is_set():
            found = [d.id for d in store.similarity_search("1 1", k=10)]
            assert len(found) == len(set(found)) <= 5  # never two documents of one id

    with ThreadPoolExecutor(9) as pool:
        searching = pool.submit(search_repeatedly)
        try:
            for added in [pool.submit(add_repeatedly, task) for task in range(8)]:
                added.result()
        finally:
            adding.clear()
        searching.result()
    assert sorted(d.id for d in store.similarity_search("1 1", k=10)) == ids
    del store
    assert live_nodes(db_path) == 5


def test_delete_without_ids_removes_every_document(open_store, db_path):
    store = open_store()
    store.add_texts(["a", "b", "c"])
    store.delete()
    assert store.similarity_search("a", k=5) == []
    store.add_texts(["d"], ids=["d"])
    del store
    assert [d.id for d in open_store().similarity_search("a", k=5)] == ["d"]
