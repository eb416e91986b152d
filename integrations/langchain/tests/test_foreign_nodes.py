"""A file that zorvane_core itself wrote into, as its own quick start does,
can be opened by the store: the store never returns, tombstones or changes a
node it did not write, however much that node's keys look like its own."""

import gc

import numpy as np
import pytest
import zorvane_core as zc
from langchain_core.documents import Document

# Metadata of the nodes another program wrote, oldest entry first. Only a
# node with the memory's record key "zv:meta" is the memory's; each of these
# lacks it, however close its other keys come to a record's.
FOREIGN_METADATA = [
    [],
    [("topic", "travel")],
    [("zv:id", '"x"')],
    [("zv:id", '"y"'), ("zv:f:a", "1"), ("zv:links", "[]")],
    [("zv:meta", ""), ("zv:id", '"z"')],
    [("zv:meta:", "{}"), ("zv:id", '"w"')],
    [("doc:json", "{}"), ("doc:id", "v")],
    [("doc:id", "a user's own id key")],
    [("zv:id", '"' + "[" * 100_000 + '"')],
]
FOREIGN_IDS = ["a user's own id key", "x", "y", "z", "w", "v", "[" * 100_000]


def write_foreign_file(path, dim):
    engine = zc.KVEngine(str(path), 64 << 20)
    rng = np.random.default_rng(7)
    for i in range(100):
        offset = engine.insert(i, rng.standard_normal(dim).astype(np.float32), f"note {i}")
        for key, value in FOREIGN_METADATA[i % len(FOREIGN_METADATA)]:
            engine.set_metadata(offset, key, value)
    offsets = engine.get_all_node_offsets()
    del engine
    return offsets


def foreign_state(path, offsets):
    """Everything zorvane_core reads of the foreign nodes."""
    gc.collect()
    engine = zc.KVEngine(str(path), 64 << 20)
    return [
        (engine.is_deleted(o), engine.get_all_metadata(o), engine.get_text(o), engine.get_vector(o).tolist())
        for o in offsets
    ]


def test_foreign_nodes_stay_live_unchanged_and_are_never_results(open_store, db_path):
    offsets = write_foreign_file(db_path, dim=8)
    before = foreign_state(db_path, offsets)

    store = open_store()
    assert store.get_by_ids(FOREIGN_IDS) == []
    assert store.similarity_search("note 1", k=10) == []
    store.add_texts(["alpha", "beta", "gamma"], [{"a": 1}, {"a": 1}, {"a": 2}], ids=["x", "b", "c"])
    store.add_texts(["beta again"], [{"a": 1}], ids=["b"])
    store.delete(["c"])
    mine = [Document(id="x", page_content="alpha", metadata={"a": 1}), Document(id="b", page_content="beta again", metadata={"a": 1})]
    assert store.get_by_ids(["x", "b", "c", *FOREIGN_IDS]) == mine
    assert sorted(d.id for d in store.similarity_search("alpha", k=200)) == ["b", "x"]
    assert sorted(d.id for d in store.similarity_search("alpha", k=200, filter={"a": 1})) == ["b", "x"]
    del store

    store = open_store()
    assert store.get_by_ids(["x", "b", "c", *FOREIGN_IDS]) == mine
    assert sorted(d.id for d in store.similarity_search("alpha", k=200)) == ["b", "x"]
    del store

    assert foreign_state(db_path, offsets) == before
    gc.collect()
    assert zc.KVEngine(str(db_path), 64 << 20).count() == len(offsets) + 3  # theirs, x, b and the journal node


def test_a_file_indexing_another_dimension_refuses_adds_and_keeps_its_nodes(open_store, db_path):
    offsets = write_foreign_file(db_path, dim=5)
    before = foreign_state(db_path, offsets)
    store = open_store()
    with pytest.raises(ValueError, match="the index holds vectors of 5"):  # the engine refuses it
        store.add_texts(["alpha"], ids=["x"])
    assert store.get_by_ids(["x", *FOREIGN_IDS]) == []
    assert store.similarity_search("alpha", k=10) == []
    del store
    assert foreign_state(db_path, offsets) == before
