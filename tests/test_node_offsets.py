"""Only records on the node list are nodes. Every method that takes a node
offset refuses any other offset, even one that lies inside a link list or a
vector and happens to look like a record, and the file stays as it was."""

import numpy as np
import pytest

import zorvane_core as zc
from helpers import MB, read_bytes, read_header

CALLS = {
    "get_vector": lambda e, o: e.get_vector(o),
    "get_text": lambda e, o: e.get_text(o),
    "is_deleted": lambda e, o: e.is_deleted(o),
    "delete_node": lambda e, o: e.delete_node(o),
    "update_node": lambda e, o: e.update_node(o, 1, np.zeros(8, np.float32)),
    "set_metadata": lambda e, o: e.set_metadata(o, "k", "v"),
    "get_metadata": lambda e, o: e.get_metadata(o, "k"),
    "get_all_metadata": lambda e, o: e.get_all_metadata(o),
    "add_edge": lambda e, o: e.add_edge(o, o, 1.0),
    "init_hnsw": lambda e, o: e.init_hnsw(o),
    "add_hnsw_link as node": lambda e, o: e.add_hnsw_link(o, 0, o, 1.0),
}


@pytest.fixture(scope="module")
def indexed(tmp_path_factory):
    """A 300-node index with texts, metadata, edges and a few tombstones."""
    path = str(tmp_path_factory.mktemp("offsets") / "index.db")
    engine = zc.KVEngine(path, 16 * MB, zc.DistanceMetric.L2)
    rng = np.random.default_rng(3)
    nodes = engine.insert_batch(np.arange(300, dtype=np.uint64), rng.standard_normal((300, 8)).astype(np.float32),
                                [f"note {i}" for i in range(300)])
    for a, b in zip(nodes, nodes[1:]):
        engine.add_edge(a, b, 0.5)
        engine.set_metadata(a, "kind", "note")
    for node in nodes[::50]:
        engine.delete_node(node)
    engine.sync()
    return path, engine, nodes


def test_every_other_aligned_offset_is_refused_by_every_offset_taking_method(indexed):
    path, engine, nodes = indexed
    arena_used = read_header(path)["arena_used"]
    others = sorted(set(range(4096, arena_used + 128, 64)) - set(nodes))
    assert len(others) > 5000
    before = read_bytes(path)
    for name, call in CALLS.items():
        refused = 0
        for offset in others:
            with pytest.raises(RuntimeError, match="^Invalid node offset$"):
                call(engine, offset)
            refused += 1
        assert refused == len(others), name
    manager = zc.ContextManager(engine)
    for offset in others[::7]:
        manager.observe(offset)  # not a node: observed as a node without edges
        assert manager.get_context() == []
    engine.sync()
    assert read_bytes(path) == before
    assert engine.count() == 294 and engine.search_knn(engine.get_vector(nodes[1]), 1) == [(nodes[1], 0.0)]


def test_nodes_created_after_the_first_check_are_accepted(indexed):
    path, engine, nodes = indexed
    assert engine.get_text(nodes[1]) == "note 1"  # the first check has walked the list
    fresh = engine.create_node(7, np.ones(8, np.float32), "fresh")
    inserted = engine.insert(8, np.ones(8, np.float32), "inserted")
    assert [engine.get_text(fresh), engine.get_text(inserted)] == ["fresh", "inserted"]
    engine.add_edge(fresh, inserted, 1.0)
    manager = zc.ContextManager(engine)
    manager.observe(fresh)
    assert manager.get_context() == [inserted]


def test_a_reopened_file_knows_its_nodes_without_walking_at_open(tmp_path):
    path = str(tmp_path / "reopen.db")
    engine = zc.KVEngine(path, MB)
    nodes = [engine.create_node(i, np.full(4, i, np.float32)) for i in range(20)]
    del engine
    engine = zc.KVEngine(path, MB)
    fresh = engine.create_node(99, np.zeros(4, np.float32))  # created before any check: the walk still finds all
    assert [engine.get_vector(n)[0] for n in nodes] == list(range(20))
    assert engine.is_deleted(fresh) is False
    with pytest.raises(RuntimeError, match="^Invalid node offset$"):
        engine.get_text(fresh + 64)
