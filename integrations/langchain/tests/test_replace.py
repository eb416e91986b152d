"""An id names one document: adding it again replaces the text, vector and
metadata and tombstones the old node, within one call, across batches,
across reopen and under concurrent adds; a replace that fails on a full file
keeps the old document."""

import gc
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest
import zorvane_core as zc
from langchain_core.documents import Document

from langchain_zorvane.node_fields import ID_KEY
from store_helpers import SpelledEmbedding


def live_nodes(db_path):
    gc.collect()
    return zc.KVEngine(str(db_path), 64 << 20).count()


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


class SignallingLock:
    """The store's lock, made to say when the searching thread reaches it:
    the point where, with the lock, the search waits for the replacement."""

    def __init__(self, lock, searcher, reached):
        self._lock, self._searcher, self._reached = lock, searcher, reached

    def __enter__(self):
        if threading.current_thread() is self._searcher:
            self._reached.set()
        self._lock.acquire()

    def __exit__(self, *exc):
        self._lock.release()


def test_a_search_never_sees_the_old_and_the_new_node_of_a_replaced_id(open_store):
    # The one interleaving that matters, forced: the search finds both nodes
    # of "x" live in the index and tests the old one against the id map just
    # before the replacement moves the id to the new node, the new one just
    # after. Reading the map under the store's lock rules that out.
    store = open_store(embedding=SpelledEmbedding())
    store.add_texts(["1 0"], ids=["x"])
    new_node_complete, search_at_map, id_moved = threading.Event(), threading.Event(), threading.Event()
    ids = store._ids
    put, holds = ids.put, ids.holds

    def put_when_the_search_is_at_the_map(doc_id, offset):
        new_node_complete.set()
        search_at_map.wait()
        old = put(doc_id, offset)
        id_moved.set()
        return old

    def holds_then_let_the_replacement_go(offset):
        held = holds(offset)
        search_at_map.set()
        id_moved.wait()
        return held

    def replace():
        try:
            store.add_texts(["1 1"], ids=["x"])
        finally:  # whatever happens, nobody waits for this thread
            new_node_complete.set()
            id_moved.set()

    ids.put, ids.holds = put_when_the_search_is_at_the_map, holds_then_let_the_replacement_go
    store._lock = SignallingLock(store._lock, threading.current_thread(), search_at_map)
    replacing = threading.Thread(target=replace)
    replacing.start()
    try:
        new_node_complete.wait()
        found = store.similarity_search("1 0", k=2)  # the old node is the nearer
    finally:
        search_at_map.set()
        replacing.join()
    assert [(d.id, d.page_content) for d in found] == [("x", "1 1")]


def test_a_full_file_keeps_every_finished_add_and_the_documents_a_replace_failed_on(open_store, db_path):
    store = open_store(size_bytes=1 << 20, batch_size=5)
    added, batch = [], []
    with pytest.raises(RuntimeError, match="Disk Full"):
        for i in range(10_000):
            batch = [f"doc {i} {j}" for j in range(5)]
            store.add_texts(batch, [{"i": i}] * 5, ids=batch)
            added += batch
    with pytest.raises(RuntimeError, match="Disk Full"):
        store.add_texts(["replacement"] * 5, ids=added[:5])
    # Rows of the failing batch may be stored; every stored one is complete.
    kept = {d.id: d.page_content for d in store.similarity_search("doc 0 0", k=len(added) + 10)}
    assert set(added) <= set(kept) <= set(added + batch)
    assert all(kept[i] == i for i in added)
    assert {d.id: d.page_content for d in store.get_by_ids(added + batch)} == kept
    # Rows of the failing batch that are not stored are never results.
    assert all(len(store.similarity_search(text, k=5)) == 5 for text in batch)
    del store
    assert {d.id: d.page_content for d in open_store(size_bytes=1 << 20).get_by_ids(added + batch)} == kept
    # Live in the file: the stored documents, and rows the full file stopped
    # before their first key, which carry no metadata and are never results.
    gc.collect()
    engine = zc.KVEngine(str(db_path), 1 << 20)
    live_ids = [engine.get_metadata(o, ID_KEY) for o in engine.get_all_node_offsets()]
    assert sorted(i for i in live_ids if i) == sorted(kept)
    assert all(engine.get_all_metadata(o) == [] for o, i in zip(engine.get_all_node_offsets(), live_ids) if not i)


def test_delete_without_ids_removes_every_document(open_store, db_path):
    store = open_store()
    store.add_texts(["a", "b", "c"])
    store.delete()
    assert store.similarity_search("a", k=5) == []
    store.add_texts(["d"], ids=["d"])
    del store
    assert [d.id for d in open_store().similarity_search("a", k=5)] == ["d"]
