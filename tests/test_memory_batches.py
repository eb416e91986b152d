"""How records reach the index and the disk: every write is durable and
findable at once, records wait outside the graph until a build links them in
a batch, and `batch()` shares one sync among many writes without ever
leaving a record half written."""

import numpy as np
import pytest

import zorvane
import zorvane.memory.write
from test_memory_durability import linked, run_child  # noqa: F401 - linked is a fixture
from test_memory_review import PowerCuts, can_read_page_flags


def clustered(n, dim=32, clusters=20, spread=0.3, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim)).astype(np.float32)
    return (centres[rng.integers(0, clusters, n)] + spread * rng.standard_normal((n, dim))).astype(np.float32)


def recall_at_10(memory, rows, queries):
    """Under cosine: rows and queries of unit length."""
    truth = np.argsort(-(queries @ rows.T), axis=1)[:, :10]
    found = [[hit.id for hit in memory.search(q, k=10)] for q in queries]
    return np.mean([len(set(f) & set(t.tolist())) / 10 for f, t in zip(found, truth)])


def test_records_waiting_for_a_build_are_found_exactly_and_follow_every_change(memory, monkeypatch):
    monkeypatch.setattr(zorvane.memory.write, "LINK_BATCH", 40)
    rows = clustered(150, dim=8)
    memory.add(list(range(50)), rows[:50])  # a build's worth: linked at once
    memory.add(list(range(50, 80)), rows[50:80], metadatas=[{"even": i % 2 == 0} for i in range(50, 80)])
    waiting = memory._core._unlinked
    assert len(waiting) == 30  # fewer than a build's worth: not in the graph yet
    assert [memory.search(rows[i], k=1)[0].id for i in range(80)] == list(range(80))
    assert {h.id for h in memory.search(rows[53], k=30, where={"even": False})} == set(range(51, 80, 2))
    memory.upsert(53, rows[100])
    memory.delete(54)
    hits = [h.id for h in memory.search(rows[53], k=80)]
    assert 54 not in hits and len(hits) == len(set(hits)) == 79
    assert memory.search(rows[100], k=1)[0].id == 53
    memory.add(list(range(80, 100)), rows[80:100])  # past a build's worth: all are linked
    assert len(memory._core._unlinked) == 0
    assert [memory.search(rows[i], k=1)[0].id for i in range(55, 100)] == list(range(55, 100))
    memory.add(list(range(100, 110)), rows[100:110] + 0.01)
    memory.optimize()  # links what waits once it has packed
    assert len(memory._core._unlinked) == 0
    assert [memory.search(rows[i] + 0.01, k=1)[0].id for i in range(100, 110)] == list(range(100, 110))


def test_a_record_keeps_the_metadata_it_was_written_with_when_the_callers_dict_changes(memory):
    given = {"x": 1, "tags": ["a"]}
    memory.add("a", [1.0, 0], metadatas=given)
    given["x"], given["tags"][0] = 2, "b"
    assert memory.get("a").metadata == {"x": 1, "tags": ["a"]}


@pytest.mark.parametrize("rows_per_add", [1, 100, 2000])
def test_recall_does_not_depend_on_how_the_records_were_added(tmp_path, monkeypatch, rows_per_add):
    for name in ("LINK_BATCH", "LINK_BATCH_MAX"):  # several builds even for single rows
        monkeypatch.setattr(zorvane.memory.write, name, 200)
    # Overlapping clusters in 128 dimensions: the engine's row-by-row insert
    # (the 16 nearest, no diversity) gives 0.95 here, a batch build 0.998.
    every = clustered(5200, dim=128, spread=0.5)
    every /= np.linalg.norm(every, axis=1, keepdims=True)
    rows, queries = every[:5000], every[5000:]
    with zorvane.open(tmp_path / "m.db", metric="cosine") as m:
        with m.batch():
            for start in range(0, len(rows), rows_per_add):
                m.add(list(range(start, min(start + rows_per_add, len(rows)))), rows[start:start + rows_per_add])
        filled = recall_at_10(m, rows, queries)
        own = np.mean([m.search(rows[i], k=1)[0].id == i for i in range(0, 5000, 5)])
        m.optimize()
        packed = recall_at_10(m, rows, queries)
    assert filled >= 0.95 and filled >= packed - 0.01, (filled, packed)
    assert own >= 0.995


class CountSyncs:
    def __init__(self, engine):
        self.engine, self.syncs = engine, 0

    def sync(self):
        self.syncs += 1
        self.engine.sync()

    def __getattr__(self, name):
        return getattr(self.engine, name)


def test_a_batch_makes_its_writes_visible_at_once_and_durable_with_one_sync(memory):
    memory.add("first", [1, 0, 0])  # the session's journal mark is made once, before the block
    memory._engine = counter = CountSyncs(memory._engine)
    with memory.batch():
        with memory.batch():  # nested: only the outermost end commits
            for i in range(50):
                memory.add(i, [0, 1, i])
                assert memory.get(i) is not None and memory.search([0, 1, i], k=1)[0].id == i
            memory.link(1, 2, 0.5)
        assert counter.syncs == 0
    assert counter.syncs == 1
    memory.add("after", [1, 1, 1])  # outside a block each write is durable on return
    assert counter.syncs == 2
    memory._engine = counter.engine


def test_a_block_that_replaces_or_deletes_syncs_before_the_old_records_go(memory):
    memory.add(["a", "b"], [[1, 0], [0, 1]])
    memory._engine = counter = CountSyncs(memory._engine)
    order = []
    real_delete = counter.engine.delete_node
    counter.delete_node = lambda offset: order.append(("tombstone", counter.syncs)) or real_delete(offset)
    with memory.batch():
        memory.upsert("a", [1, 1])
        memory.delete("b")
        assert order == [] and memory.ids() == ["a"]
    assert order == [("tombstone", 1), ("tombstone", 1)] and counter.syncs == 2
    memory._engine = counter.engine


BATCH = """
    memory.add("x", [1, 0, 0])
    with memory.batch():
        memory.upsert("a", [1, 0.1, 0], texts="new a", metadatas={"v": 2})
        memory.add("d", [0, 1, 1], texts="d", metadatas={"w": [1, 2]})
        memory.delete("b")
    print("done")
"""


def test_a_kill_at_every_step_inside_a_batch_leaves_each_record_as_before_or_whole(linked):
    pristine = linked.read_bytes()
    for step in range(1, 60):
        linked.write_bytes(pristine)
        result = run_child(BATCH, linked, step)
        with zorvane.open(linked) as m:
            a, d = m.get("a"), m.get("d")
            assert (a.text, a.metadata) in [("old a", {"v": 1}), ("new a", {"v": 2})], step
            assert d is None or (d.text, d.metadata) == ("d", {"w": [1, 2]}), step
            assert (m.foreign_nodes, m.stats()["other_nodes"]) == (0, 1), step
            # The delete takes the link first; its tombstone waits for the block's end.
            assert m.links("a") in ([("b", 0.7)], []) and ("b" in m or m.links("a") == []), step
        if "done" in result.stdout:
            break
    else:
        pytest.fail("the block never completed")
    assert step > 5


SIZE = 1 << 20
BIG = np.random.default_rng(5).random((4, 1500)).astype(np.float32)  # a record spans pages: a cut can split it


@pytest.mark.skipif(not can_read_page_flags(), reason="reading page flags needs root")
def test_a_power_cut_inside_a_batch_leaves_each_record_as_before_or_whole(path, tmp_path):
    with zorvane.open(path, metric="l2", capacity=SIZE) as m:
        m.add(["a", "b"], BIG[:2], texts=["A", "B"], metadatas=[{"k": 1}, {"k": 2}])
        m._engine = cuts = PowerCuts(m._engine, path, SIZE)
        with m.batch():
            m.upsert("a", BIG[2], texts="A2", metadatas={"k": 10})
            m.add("c", BIG[3], texts="C", metadatas={"k": 3})
        m._engine = cuts.engine
    versions = {"a": [(0, "A", {"k": 1}), (2, "A2", {"k": 10})], "b": [(1, "B", {"k": 2})],
                "c": [(3, "C", {"k": 3})]}
    images = 0
    for lost, image in cuts.images(tmp_path):
        images += 1
        with zorvane.open(image) as m:
            assert {"a", "b"} <= set(m.ids()) <= {"a", "b", "c"}, lost
            for record_id in m.ids():
                r = m.get(record_id)
                assert any(np.array_equal(r.vector, BIG[row]) and (r.text, r.metadata) == (text, meta)
                           for row, text, meta in versions[record_id]), (lost, record_id)
            assert m.foreign_nodes == 0, lost
    assert images > 8  # the block's pages were cut in many ways


def test_the_first_records_must_fit_the_index_another_program_built(path):
    import zorvane_core as zc
    engine = zc.KVEngine(str(path), 1 << 20, zc.DistanceMetric.L2)
    engine.insert_batch(np.array([1, 2], np.uint64), np.eye(2, 5, dtype=np.float32), ["", ""])
    del engine
    with zorvane.open(path) as m:
        with pytest.raises(zorvane.DimensionError, match="the index holds vectors of 5; these have 3"):
            m.add("x", [1.0, 0, 0])
        assert len(m) == 0 and m.foreign_nodes == 2
        m.add("y", np.ones(5))  # of the index's length: linked in with the others' nodes
        assert m.search(np.ones(5), k=1)[0].id == "y"
