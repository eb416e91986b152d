"""Refused arguments change nothing: the database file stays byte-for-byte the same.

Every call below is refused, by the argument conversion (TypeError), by the
engine's own checks (ValueError) or because an offset names no node
(RuntimeError). The file is read before and after each refusal and must not
differ in a single byte: no allocation, no tombstone, no header change.
"""

import numpy as np
import pytest

import zorvane_core as zc
from helpers import read_bytes, read_header

DIM = 4
SIZE = 1 << 20


class OpenDatabase:
    """An open database with 12 indexed nodes (`n` is one of them) and a plain
    node `p` with an edge and metadata; `v` is a fitting embedding, `ro` a
    read-only one, `ids` and `rows` a fitting batch."""

    def __init__(self, path):
        self.path = path
        self.engine = zc.KVEngine(path, SIZE, zc.DistanceMetric.L2)
        rows = np.arange(12 * DIM, dtype=np.float32).reshape(12, DIM)
        self.indexed = self.engine.insert_batch(np.arange(12, dtype=np.uint64), rows, ["row"] * 12)
        self.n = self.indexed[0]
        self.p = self.engine.create_node(99, np.ones(DIM, np.float32), "plain")
        self.engine.add_edge(self.p, self.n, 0.5)
        self.engine.set_metadata(self.p, "k", "v")
        self.manager = zc.ContextManager(self.engine)
        self.arena_used = read_header(path)["arena_used"]
        self.v = np.ones(DIM, np.float32)
        self.ro = np.ones(DIM, np.float32)
        self.ro.flags.writeable = False
        self.ids = np.arange(2, dtype=np.uint64)
        self.rows = np.ones((2, DIM), np.float32)


@pytest.fixture
def db(db_path):
    return OpenDatabase(db_path)


BAD_OFFSETS = {
    "misaligned": lambda db: db.n + 8,
    "inside the header": lambda db: 64,
    "of a vector block": lambda db: 4096,  # the first block of the arena
    "at arena_used": lambda db: (db.arena_used + 63) // 64 * 64,
    "beyond the file": lambda db: 1 << 40,
}

def at_bad_offset(call, offset):
    return lambda db: call(db, offset(db))


# (what, call, exception): every refused form, one row each
REFUSALS = [
    # unsigned 64-bit integers: negative, too large, float, None, keyword on positional-only
    ("delete_node(-1)", lambda db: db.engine.delete_node(-1), TypeError),
    ("delete_node(2**64)", lambda db: db.engine.delete_node(2**64), TypeError),
    ("delete_node(float)", lambda db: db.engine.delete_node(float(db.n)), TypeError),
    ("delete_node(None)", lambda db: db.engine.delete_node(None), TypeError),
    ("delete_node(node=n)", lambda db: db.engine.delete_node(node=db.n), TypeError),
    ("set_metadata(-1, ...)", lambda db: db.engine.set_metadata(-1, "k", "v"), TypeError),
    ("create_node(-1, v)", lambda db: db.engine.create_node(-1, db.v), TypeError),
    ("insert(2**64, v)", lambda db: db.engine.insert(2**64, db.v), TypeError),
    ("insert(1.0, v)", lambda db: db.engine.insert(1.0, db.v), TypeError),
    ("update_node(-1, ...)", lambda db: db.engine.update_node(-1, 1, db.v), TypeError),
    ("update_node(n, None, v)", lambda db: db.engine.update_node(db.n, None, db.v), TypeError),
    ("init_hnsw(-1)", lambda db: db.engine.init_hnsw(-1), TypeError),
    ("add_edge(-1, n, w)", lambda db: db.engine.add_edge(-1, db.n, 1.0), TypeError),
    # floats
    ("add_edge weight str", lambda db: db.engine.add_edge(db.p, db.n, "0.5"), TypeError),
    ("add_edge weight None", lambda db: db.engine.add_edge(db.p, db.n, None), TypeError),
    ("add_edge weight beyond double", lambda db: db.engine.add_edge(db.p, db.n, 2**1100), TypeError),
    ("add_edge(weight=...)", lambda db: db.engine.add_edge(db.p, db.n, weight=0.5), TypeError),
    ("add_hnsw_link distance str", lambda db: db.engine.add_hnsw_link(db.n, 0, db.p, "x"), TypeError),
    # signed 32-bit integers
    ("add_hnsw_link level 2**31", lambda db: db.engine.add_hnsw_link(db.n, 2**31, db.p, 0.5), TypeError),
    # strings: None, bytes, lone surrogate
    ("create_node text None", lambda db: db.engine.create_node(1, db.v, None), TypeError),
    ("create_node text bytes", lambda db: db.engine.create_node(1, db.v, b"x"), TypeError),
    ("insert text surrogate", lambda db: db.engine.insert(1, db.v, "\ud800"), TypeError),
    ("update_node text surrogate", lambda db: db.engine.update_node(db.n, 1, db.v, "\udfff"), TypeError),
    ("set_metadata value None", lambda db: db.engine.set_metadata(db.p, "k", None), TypeError),
    ("set_metadata key bytes", lambda db: db.engine.set_metadata(db.p, b"k", "v"), TypeError),
    ("set_metadata key surrogate", lambda db: db.engine.set_metadata(db.p, "\ud800", "v"), TypeError),
    # arrays: a list, two dimensions, read-only, a read-only memoryview, None
    ("create_node list", lambda db: db.engine.create_node(1, [0.0, 1.0]), TypeError),
    ("create_node 2-d", lambda db: db.engine.create_node(1, np.zeros((2, 2), np.float32)), TypeError),
    ("create_node read-only", lambda db: db.engine.create_node(1, db.ro), TypeError),
    ("create_node read-only memoryview", lambda db: db.engine.create_node(1, memoryview(b"abcd")), TypeError),
    ("insert list", lambda db: db.engine.insert(1, [1.0] * DIM), TypeError),
    ("insert read-only", lambda db: db.engine.insert(1, db.ro), TypeError),
    ("insert None", lambda db: db.engine.insert(1, None), TypeError),
    ("update_node 2-d", lambda db: db.engine.update_node(db.n, 1, db.rows), TypeError),
    ("update_node read-only", lambda db: db.engine.update_node(db.n, 1, db.ro), TypeError),
    # float sequences
    ("create_node_list str", lambda db: db.engine.create_node_list(1, "abc"), TypeError),
    ("create_node_list str element", lambda db: db.engine.create_node_list(1, [0.0, "x"]), TypeError),
    ("create_node_list None", lambda db: db.engine.create_node_list(1, None), TypeError),
    # batches
    ("insert_batch without texts", lambda db: db.engine.insert_batch(db.ids, db.rows), TypeError),
    ("insert_batch texts with an int", lambda db: db.engine.insert_batch(db.ids, db.rows, ["a", 1]), TypeError),
    ("insert_batch texts None", lambda db: db.engine.insert_batch(db.ids, db.rows, None), TypeError),
    ("insert_batch ids list", lambda db: db.engine.insert_batch([0, 1], db.rows, []), TypeError),
    ("insert_batch ids 2-d", lambda db: db.engine.insert_batch(db.ids.reshape(1, 2), db.rows, []), TypeError),
    ("insert_batch data 1-d", lambda db: db.engine.insert_batch(db.ids, db.v, []), TypeError),
    ("insert_batch data 3-d", lambda db: db.engine.insert_batch(db.ids, db.rows.reshape(1, 2, DIM), []), TypeError),
    ("insert_batch data read-only", lambda db: db.engine.insert_batch(
        db.ids, np.lib.stride_tricks.as_strided(db.rows, writeable=False), []), TypeError),
    # searches and the context manager (they write nothing, refused or not)
    ("search_knn k 2**31", lambda db: db.engine.search_knn(db.v, 2**31), TypeError),
    ("search_knn list query", lambda db: db.engine.search_knn([1.0] * DIM, 5), TypeError),
    ("search_knn_filtered 1-tuple", lambda db: db.engine.search_knn_filtered(db.v, 5, 50, [("k",)]), TypeError),
    ("search_knn_filtered int value", lambda db: db.engine.search_knn_filtered(db.v, 5, 50, [("k", 1)]), TypeError),
    ("observe(-1)", lambda db: db.manager.observe(-1), TypeError),
    ("ContextManager(None)", lambda db: zc.ContextManager(None), TypeError),
    # the engine's own refusals
    ("insert of another dimension", lambda db: db.engine.insert(1, np.ones(DIM + 1, np.float32)), ValueError),
    ("insert of an empty vector", lambda db: db.engine.insert(1, np.ones(0, np.float32)), ValueError),
    ("insert_batch of another dimension",
     lambda db: db.engine.insert_batch(db.ids, np.ones((2, DIM + 1), np.float32), []), ValueError),
    ("insert_batch with fewer ids than rows",
     lambda db: db.engine.insert_batch(db.ids[:1], db.rows, []), ValueError),
    ("update_node of another dimension",
     lambda db: db.engine.update_node(db.n, 1, np.ones(DIM - 1, np.float32)), ValueError),
    # offsets that name no node
    ("delete_node(0)", lambda db: db.engine.delete_node(0), RuntimeError),
    ("set_metadata(0, ...)", lambda db: db.engine.set_metadata(0, "k", "v"), RuntimeError),
    ("add_edge(0, n, w)", lambda db: db.engine.add_edge(0, db.n, 1.0), RuntimeError),
    ("update_node(0, ...)", lambda db: db.engine.update_node(0, 1, db.v), RuntimeError),
    ("init_hnsw(0)", lambda db: db.engine.init_hnsw(0), RuntimeError),
    ("add_hnsw_link(0, ...)", lambda db: db.engine.add_hnsw_link(0, 0, db.n, 0.5), RuntimeError),
    ("get_vector(0)", lambda db: db.engine.get_vector(0), RuntimeError),
] + [
    (f"{method} at an offset {where}", at_bad_offset(call, offset), RuntimeError)
    for where, offset in BAD_OFFSETS.items()
    for method, call in {
        "delete_node": lambda db, o: db.engine.delete_node(o),
        "set_metadata": lambda db, o: db.engine.set_metadata(o, "k", "v"),
        "add_edge": lambda db, o: db.engine.add_edge(o, db.n, 1.0),
        "update_node": lambda db, o: db.engine.update_node(o, 1, db.v),
        "init_hnsw": lambda db, o: db.engine.init_hnsw(o),
        "add_hnsw_link": lambda db, o: db.engine.add_hnsw_link(o, 0, db.n, 0.5),
    }.items()
]


@pytest.mark.parametrize("call, exception", [pytest.param(c, e, id=what) for what, c, e in REFUSALS])
def test_refused_call_leaves_the_file_unchanged(db, call, exception):
    before = read_bytes(db.path)
    with pytest.raises(exception):
        call(db)
    assert read_bytes(db.path) == before
    assert db.engine.count() == 13


@pytest.mark.parametrize("size_bytes, metric, exception", [
    (1 << 19, zc.DistanceMetric.L2, ValueError),  # smaller than the stored capacity
    (100, zc.DistanceMetric.L2, ValueError),
    (-1, zc.DistanceMetric.L2, TypeError),
    (SIZE, 3, TypeError),
    (SIZE, "L2", TypeError),
    (SIZE, None, TypeError),
])
def test_refused_open_leaves_an_existing_file_unchanged(db, size_bytes, metric, exception):
    del db.manager, db.engine  # closes the database cleanly
    before = read_bytes(db.path)
    with pytest.raises(exception):
        zc.KVEngine(db.path, size_bytes, metric)
    assert read_bytes(db.path) == before


@pytest.mark.parametrize("size_bytes, metric, exception", [
    (4095, zc.DistanceMetric.L2, ValueError),
    (1 << 64, zc.DistanceMetric.L2, TypeError),
    (SIZE, 7, TypeError),
])
def test_refused_open_creates_no_file(tmp_path, size_bytes, metric, exception):
    path = tmp_path / "never.db"
    with pytest.raises(exception):
        zc.KVEngine(str(path), size_bytes, metric)
    assert not path.exists()
