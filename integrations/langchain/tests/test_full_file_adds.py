"""An add that runs out of space at any step leaves the store as it was:
the store, and the store reopened, show the old documents or the whole new
one, never a document with part of its metadata."""

import gc
import struct

import numpy as np
import pytest

from langchain_zorvane import ZorvaneVectorStore

SIZE = 1 << 20
OLD = ("old text", {"a": 1})
NEW = ("new text", {"a": 2, "b": "two"})


def fill_to(engine, path, pad_node, free_bytes):
    """Sets one metadata entry so large that exactly `free_bytes` of the file
    stay free. arena_used and capacity are the header's words at 8 and 16."""
    with open(path, "rb") as file:
        used, capacity = struct.unpack_from("<QQ", file.read(24), 8)
    start = (used + 7) & ~7  # metadata entries are 8-aligned
    engine.set_metadata(pad_node, "", "p" * (capacity - start - free_bytes - 16))


class FullAfterNodes:
    """The store's engine, except that the file is full but for `free_bytes`
    as soon as an add has created its nodes: the add then fails while it
    writes their metadata."""

    def __init__(self, engine, path, pad_node, free_bytes):
        self._engine, self._fill = engine, lambda: fill_to(engine, path, pad_node, free_bytes)

    def __getattr__(self, name):
        return getattr(self._engine, name)

    def insert_batch(self, *args):
        offsets = self._engine.insert_batch(*args)
        self._fill()
        return offsets


def visible(store):
    """What a caller sees of the two documents: by id, by each filter and by
    a plain search."""
    by_id = {d.id: (d.page_content, d.metadata) for d in store.get_by_ids(["old", "new"])}
    filters = [{"a": 1}, {"a": 2}, {"b": "two"}]
    found = [sorted(d.id for d in store.similarity_search("text", k=5, filter=f)) for f in filters]
    return by_id, found, sorted(d.id for d in store.similarity_search("text", k=5))


def add(store, new_id):
    store.add_texts([NEW[0]], [NEW[1]], ids=[new_id])


@pytest.fixture(params=["new", "old"], ids=["adding", "replacing"])
def new_id(request):
    return request.param


@pytest.fixture
def before_and_after(tmp_path, embedding, new_id):
    """The two states a caller may see: before the add and after it."""
    store = ZorvaneVectorStore(tmp_path / "roomy.db", embedding, SIZE)
    store.add_texts([OLD[0]], [OLD[1]], ids=["old"])
    before = visible(store)
    add(store, new_id)
    return before, visible(store)


@pytest.mark.parametrize(
    ("fills", "free_bytes"),
    [("after nodes", free) for free in range(0, 144, 8)] + [("before add", free) for free in range(0, 960, 64)],
)
def test_an_add_that_runs_out_of_space_shows_the_old_state_or_the_whole_document(
    open_store, db_path, before_and_after, new_id, fills, free_bytes
):
    store = open_store(size_bytes=SIZE)
    store.add_texts([OLD[0]], [OLD[1]], ids=["old"])
    pad_node = store._engine.create_node(0, np.zeros(0, np.float32))  # never a document of the store
    if fills == "before add":
        fill_to(store._engine, db_path, pad_node, free_bytes)
    else:
        store._engine = FullAfterNodes(store._engine, db_path, pad_node, free_bytes)
    try:
        add(store, new_id)
    except RuntimeError as error:
        assert "Disk Full" in str(error)
    seen = visible(store)
    assert seen in before_and_after
    del store
    gc.collect()
    assert visible(open_store(size_bytes=SIZE)) == seen
