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


class Fixture:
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
def f(db_path):
    return Fixture(db_path)


BAD_OFFSETS = {
    "misaligned": lambda f: f.n + 8,
    "inside the header": lambda f: 64,
    "of a vector block": lambda f: 4096,  # the first block of the arena
    "at arena_used": lambda f: (f.arena_used + 63) // 64 * 64,
    "beyond the file": lambda f: 1 << 40,
}

# (what, call, exception): every refused form, one row each
REFUSALS = [
    # unsigned 64-bit integers: negative, too large, float, None, keyword on positional-only
    ("delete_node(-1)", lambda f: f.engine.delete_node(-1), TypeError),
    ("delete_node(2**64)", lambda f: f.engine.delete_node(2**64), TypeError),
    ("delete_node(float)", lambda f: f.engine.delete_node(float(f.n)), TypeError),
    ("delete_node(None)", lambda f: f.engine.delete_node(None), TypeError),
    ("delete_node(node=n)", lambda f: f.engine.delete_node(node=f.n), TypeError),
    ("set_metadata(-1, ...)", lambda f: f.engine.set_metadata(-1, "k", "v"), TypeError),
    ("create_node(-1, v)", lambda f: f.engine.create_node(-1, f.v), TypeError),
    ("insert(2**64, v)", lambda f: f.engine.insert(2**64, f.v), TypeError),
    ("insert(1.0, v)", lambda f: f.engine.insert(1.0, f.v), TypeError),
    ("update_node(-1, ...)", lambda f: f.engine.update_node(-1, 1, f.v), TypeError),
    ("update_node(n, None, v)", lambda f: f.engine.update_node(f.n, None, f.v), TypeError),
    ("init_hnsw(-1)", lambda f: f.engine.init_hnsw(-1), TypeError),
    ("add_edge(-1, n, w)", lambda f: f.engine.add_edge(-1, f.n, 1.0), TypeError),
    # floats
    ("add_edge weight str", lambda f: f.engine.add_edge(f.p, f.n, "0.5"), TypeError),
    ("add_edge weight None", lambda f: f.engine.add_edge(f.p, f.n, None), TypeError),
    ("add_edge weight beyond double", lambda f: f.engine.add_edge(f.p, f.n, 2**1100), TypeError),
    ("add_edge(weight=...)", lambda f: f.engine.add_edge(f.p, f.n, weight=0.5), TypeError),
    ("add_hnsw_link distance str", lambda f: f.engine.add_hnsw_link(f.n, 0, f.p, "x"), TypeError),
    # signed 32-bit integers
    ("add_hnsw_link level 2**31", lambda f: f.engine.add_hnsw_link(f.n, 2**31, f.p, 0.5), TypeError),
    # strings: None, bytes, lone surrogate
    ("create_node text None", lambda f: f.engine.create_node(1, f.v, None), TypeError),
    ("create_node text bytes", lambda f: f.engine.create_node(1, f.v, b"x"), TypeError),
    ("insert text surrogate", lambda f: f.engine.insert(1, f.v, "\ud800"), TypeError),
    ("update_node text surrogate", lambda f: f.engine.update_node(f.n, 1, f.v, "\udfff"), TypeError),
    ("set_metadata value None", lambda f: f.engine.set_metadata(f.p, "k", None), TypeError),
    ("set_metadata key bytes", lambda f: f.engine.set_metadata(f.p, b"k", "v"), TypeError),
    ("set_metadata key surrogate", lambda f: f.engine.set_metadata(f.p, "\ud800", "v"), TypeError),
    # arrays: a list, two dimensions, read-only, a read-only memoryview, None
    ("create_node list", lambda f: f.engine.create_node(1, [0.0, 1.0]), TypeError),
    ("create_node 2-d", lambda f: f.engine.create_node(1, np.zeros((2, 2), np.float32)), TypeError),
    ("create_node read-only", lambda f: f.engine.create_node(1, f.ro), TypeError),
    ("create_node read-only memoryview", lambda f: f.engine.create_node(1, memoryview(b"abcd")), TypeError),
    ("insert list", lambda f: f.engine.insert(1, [1.0] * DIM), TypeError),
    ("insert read-only", lambda f: f.engine.insert(1, f.ro), TypeError),
    ("insert None", lambda f: f.engine.insert(1, None), TypeError),
    ("update_node 2-d", lambda f: f.engine.update_node(f.n, 1, f.rows), TypeError),
    ("update_node read-only", lambda f: f.engine.update_node(f.n, 1, f.ro), TypeError),
    # float sequences
    ("create_node_list str", lambda f: f.engine.create_node_list(1, "abc"), TypeError),
    ("create_node_list str element", lambda f: f.engine.create_node_list(1, [0.0, "x"]), TypeError),
    ("create_node_list None", lambda f: f.engine.create_node_list(1, None), TypeError),
    # batches
    ("insert_batch without texts", lambda f: f.engine.insert_batch(f.ids, f.rows), TypeError),
    ("insert_batch texts with an int", lambda f: f.engine.insert_batch(f.ids, f.rows, ["a", 1]), TypeError),
    ("insert_batch texts None", lambda f: f.engine.insert_batch(f.ids, f.rows, None), TypeError),
    ("insert_batch ids list", lambda f: f.engine.insert_batch([0, 1], f.rows, []), TypeError),
    ("insert_batch ids 2-d", lambda f: f.engine.insert_batch(f.ids.reshape(1, 2), f.rows, []), TypeError),
    ("insert_batch data 1-d", lambda f: f.engine.insert_batch(f.ids, f.v, []), TypeError),
    ("insert_batch data 3-d", lambda f: f.engine.insert_batch(f.ids, f.rows.reshape(1, 2, DIM), []), TypeError),
    ("insert_batch data read-only", lambda f: f.engine.insert_batch(
        f.ids, np.lib.stride_tricks.as_strided(f.rows, writeable=False), []), TypeError),
    # searches and the context manager (they write nothing, refused or not)
    ("search_knn k 2**31", lambda f: f.engine.search_knn(f.v, 2**31), TypeError),
    ("search_knn list query", lambda f: f.engine.search_knn([1.0] * DIM, 5), TypeError),
    ("search_knn_filtered 1-tuple", lambda f: f.engine.search_knn_filtered(f.v, 5, 50, [("k",)]), TypeError),
    ("search_knn_filtered int value", lambda f: f.engine.search_knn_filtered(f.v, 5, 50, [("k", 1)]), TypeError),
    ("observe(-1)", lambda f: f.manager.observe(-1), TypeError),
    ("ContextManager(None)", lambda f: zc.ContextManager(None), TypeError),
    # the engine's own refusals
    ("insert of another dimension", lambda f: f.engine.insert(1, np.ones(DIM + 1, np.float32)), ValueError),
    ("insert of an empty vector", lambda f: f.engine.insert(1, np.ones(0, np.float32)), ValueError),
    ("insert_batch of another dimension",
     lambda f: f.engine.insert_batch(f.ids, np.ones((2, DIM + 1), np.float32), []), ValueError),
    ("insert_batch with fewer ids than rows",
     lambda f: f.engine.insert_batch(f.ids[:1], f.rows, []), ValueError),
    ("update_node of another dimension",
     lambda f: f.engine.update_node(f.n, 1, np.ones(DIM - 1, np.float32)), ValueError),
    # offsets that name no node
    ("delete_node(0)", lambda f: f.engine.delete_node(0), RuntimeError),
    ("set_metadata(0, ...)", lambda f: f.engine.set_metadata(0, "k", "v"), RuntimeError),
    ("add_edge(0, n, w)", lambda f: f.engine.add_edge(0, f.n, 1.0), RuntimeError),
    ("update_node(0, ...)", lambda f: f.engine.update_node(0, 1, f.v), RuntimeError),
    ("init_hnsw(0)", lambda f: f.engine.init_hnsw(0), RuntimeError),
    ("add_hnsw_link(0, ...)", lambda f: f.engine.add_hnsw_link(0, 0, f.n, 0.5), RuntimeError),
    ("get_vector(0)", lambda f: f.engine.get_vector(0), RuntimeError),
] + [
    (f"{method} at an offset {where}", (lambda call: lambda f: call(f, offset(f)))(call), RuntimeError)
    for where, offset in BAD_OFFSETS.items()
    for method, call in {
        "delete_node": lambda f, o: f.engine.delete_node(o),
        "set_metadata": lambda f, o: f.engine.set_metadata(o, "k", "v"),
        "add_edge": lambda f, o: f.engine.add_edge(o, f.n, 1.0),
        "update_node": lambda f, o: f.engine.update_node(o, 1, f.v),
        "init_hnsw": lambda f, o: f.engine.init_hnsw(o),
        "add_hnsw_link": lambda f, o: f.engine.add_hnsw_link(o, 0, f.n, 0.5),
    }.items()
]


@pytest.mark.parametrize("call, exception", [pytest.param(c, e, id=what) for what, c, e in REFUSALS])
def test_refused_call_leaves_the_file_unchanged(f, call, exception):
    before = read_bytes(f.path)
    with pytest.raises(exception):
        call(f)
    assert read_bytes(f.path) == before
    assert f.engine.count() == 13


@pytest.mark.parametrize("size_bytes, metric, exception", [
    (1 << 19, zc.DistanceMetric.L2, ValueError),  # smaller than the stored capacity
    (100, zc.DistanceMetric.L2, ValueError),
    (-1, zc.DistanceMetric.L2, TypeError),
    (SIZE, 3, TypeError),
    (SIZE, "L2", TypeError),
    (SIZE, None, TypeError),
])
def test_refused_open_leaves_an_existing_file_unchanged(f, size_bytes, metric, exception):
    del f.manager, f.engine  # closes the database cleanly
    before = read_bytes(f.path)
    with pytest.raises(exception):
        zc.KVEngine(f.path, size_bytes, metric)
    assert read_bytes(f.path) == before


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
