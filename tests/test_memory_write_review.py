"""The write path against a user and a crash: a thread's `batch()` beside
another thread's writes, searches that merge the records waiting for a
build with the graph's hits, a build that needs the file to grow, a power
cut and a kill at every step of a block that builds, and an optimize over
records an older version wrote without a sum."""

import numpy as np
import pytest

import zorvane
import zorvane.memory.write
from helpers import run_python
from test_memory_durability import run_child
from test_memory_review import SIZE, PowerCuts, can_read_page_flags


# -- a block on one thread, writes outside it on another ---------------------------------

# A thread writes x in a block and holds it open; the main thread then
# writes x outside any block (durable on return) and the process is killed
# before the block ends.
DELETE_BESIDE_A_BLOCK = """
    import os, threading, zorvane
    m = zorvane.open({path!r}, metric="l2")
    m.add(["x", "y"], [[1, 0, 0], [0, 1, 0]], texts=["old x", "y"])
    m.link("y", "x", 0.5)
    inside, end = threading.Event(), threading.Event()
    def block():
        with m.batch():
            {inside}
            inside.set()
            end.wait()
    threading.Thread(target=block, daemon=True).start()
    inside.wait()
    {outside}
    os._exit(9)
"""

BESIDE_A_BLOCK = {
    # The block's upsert left the old node for its end to tombstone; the
    # delete tombstoned the new one only, and the old came back.
    "delete after the block's upsert": ('m.upsert("x", [1, 1, 0], texts="new x")', 'm.delete("x")', ["y"]),
    "delete after the block's link": ('m.link("x", "y", 0.5)', 'm.delete("x")', ["y"]),
    "upsert after the block's upsert": ('m.upsert("x", [1, 1, 0], texts="new x")',
                                        'm.upsert("x", [1, 2, 0], texts="third x")', ["x", "y"]),
}


@pytest.mark.parametrize("case", sorted(BESIDE_A_BLOCK))
def test_a_write_outside_a_block_is_durable_on_return_while_another_thread_is_in_one(path, case):
    inside, outside, ids = BESIDE_A_BLOCK[case]
    run_python(DELETE_BESIDE_A_BLOCK.format(path=str(path), inside=inside, outside=outside))
    with zorvane.open(path) as m:
        assert sorted(m.ids()) == ids
        if "x" in m:
            assert m.get("x").text == "third x"
        assert all(t in m for source in m.ids() for t, _ in m.links(source))


# -- searches over the graph and the records waiting beside it ------------------------------

def rows(n, dim=8, seed=0):
    return np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)


def exact(vectors, ids, query, k):
    order = np.argsort(((vectors - query) ** 2).sum(axis=1), kind="stable")[:k]
    return [ids[i] for i in order]


def test_a_broad_filter_finds_the_nearest_linked_matches_beside_waiting_ones(memory):
    # The graph's first hits were thinned by the filter, and the waiting
    # records (far away, all matching) filled the places of nearer linked ones.
    linked = rows(5000)  # more matches than an exact scan reads: the graph is walked
    memory.add(list(range(5000)), linked, metadatas=[{"p": i % 2} for i in range(5000)])  # a build links them
    far = rows(5, seed=1) + 50
    memory.add(list(range(5000, 5005)), far, metadatas=[{"p": 0}] * 5)
    assert len(memory._core._unlinked) == 5
    every, ids = np.vstack([linked, far]), list(range(5005))
    even = [i for i in ids if i % 2 == 0 or i >= 5000]
    for query in rows(20, seed=2):
        found = [h.id for h in memory.search(query, k=10, where={"p": {"$ne": 1}})]
        truth = exact(every[even], even, query, 10)
        assert max(found) < 5000 and len(set(found) & set(truth)) >= 9, (found, truth)


def test_records_deleted_in_an_open_block_take_no_place_from_nearer_ones(memory):
    # Inside a block the deleted records stay in the graph until its end:
    # they took the graph's places, and far waiting records filled them.
    linked = rows(300)
    memory.add(list(range(300)), linked)
    memory._core._link_waiting(grow=False, force=True)
    query = linked[0]
    nearest = exact(linked, list(range(300)), query, 30)
    with memory.batch():
        memory.add([f"far{i}" for i in range(10)], rows(10, seed=3) + 50)
        memory.delete(nearest[:20])
        found = [h.id for h in memory.search(query, k=5)]
    assert found == nearest[20:25]
    assert [h.id for h in memory.search(query, k=5)] == nearest[20:25]


# -- a build that needs the file to grow -------------------------------------------------

def test_a_build_that_found_the_file_full_links_the_records_after_it_grew(path, monkeypatch):
    # The build's retry after the growth named the nodes by their offsets
    # in the file before the rewrite: it was refused, and every record
    # stayed waiting (read at each search) until the next build.
    from zorvane import tools

    monkeypatch.setattr(zorvane.memory.write, "LINK_BATCH", 50)
    real, calls = tools.bulk_link, []

    def full_once(file, offsets, **options):
        calls.append(list(offsets))
        if len(calls) == 1:
            raise RuntimeError("Disk Full: Increase file size: bulk_link needs more arena")
        return real(file, offsets, **options)

    monkeypatch.setattr(tools, "bulk_link", full_once)
    vectors = rows(50)
    with zorvane.open(path, metric="l2", capacity="1MiB") as m:
        for start in range(0, 50, 10):
            m.add(list(range(start, start + 10)), vectors[start:start + 10])
        assert len(calls) == 2 and m.stats()["capacity"] > 1 << 20
        assert len(m._core._unlinked) == 0
        assert [m.search(v, k=1)[0].id for v in vectors] == list(range(50))


# -- a power cut at a block's end, while the build links what it wrote ---------------------

@pytest.mark.skipif(not can_read_page_flags(), reason="reading page flags needs root")
def test_a_power_cut_during_a_blocks_build_keeps_every_record_findable(path, tmp_path, monkeypatch):
    from zorvane import tools

    monkeypatch.setattr(zorvane.memory.write, "LINK_BATCH", 3)
    big = np.random.default_rng(7).random((7, 1500)).astype(np.float32)  # records pages apart
    with zorvane.open(path, metric="l2", capacity=SIZE) as m:
        m.add(["a", "b", "c", "d"], big[:4], texts=list("ABCD"))  # a build's worth: linked
        assert len(m._core._unlinked) == 0
        m._engine = cuts = PowerCuts(m._engine, path, SIZE)
        real_build = tools.bulk_link

        def build(*args, **options):  # a tool: its writes and flushes pass by the engine's wrapper
            cuts.cuts.append((cuts.disk, cuts._track()))  # a cut as the build begins
            try:
                return real_build(*args, **options)
            finally:
                cuts._track()  # what its flushes wrote is on the disk

        monkeypatch.setattr(tools, "bulk_link", build)
        with m.batch():
            m.add(["e", "f", "g"], big[4:7], texts=["E", "F", "G"])
            assert len(m._core._unlinked) == 3  # the block's end links them
        m._engine = cuts.engine
        assert len(m._core._unlinked) == 0
    images = 0
    for lost, image in cuts.images(tmp_path):
        images += 1
        with zorvane.open(image) as m:
            held = set(m.ids())
            assert {"a", "b", "c", "d"} <= held <= set("abcdefg"), lost
            for row, record_id in enumerate("abcdefg"):
                if record_id in held:
                    hit = m.search(big[row], k=1)[0]
                    assert (hit.id, hit.distance, hit.text) == (record_id, 0.0, record_id.upper()), lost
    assert images > 8
    assert images > 8, images  # the block's pages were cut in many ways


# -- a kill at every step of a block that builds, deletes and optimizes -----------------

BUILD_IN_A_BLOCK = """
    import zorvane.memory.write as write
    from zorvane import tools
    write.LINK_BATCH = 3
    dying, real_build = memory._engine, tools.bulk_link
    def build(*args, **options):  # a step before the build and one after it
        dying.calls += 1
        if dying.calls == step:
            os._exit(9)
        result = real_build(*args, **options)
        dying.calls += 1
        if dying.calls == step:
            os._exit(9)
        return result
    def optimize():  # the rewrite's new engine is watched too
        global dying
        memory.optimize()
        watched = Dying(memory._engine)
        watched.calls = dying.calls
        memory._engine = dying = watched
    tools.bulk_link = build
    with memory.batch():
        memory.add(["d", "e"], [[0, 1, 1], [1, 1, 0]], texts=["d", "e"])
        memory.delete("b")
        memory.upsert("a", [1, 0.5, 0], texts="new a")
        {middle}
        memory.add("f", [1, 1, 1], texts="f")
    print("block ended")
    assert "b" not in memory
    memory.add("g", [2, 0, 0], texts="g")
    print("done")
"""


@pytest.mark.parametrize("middle", ["pass", "optimize()"], ids=["build", "optimize inside"])
def test_a_kill_at_every_step_of_a_block_that_builds_keeps_what_returned(tmp_path, middle):
    path = tmp_path / "memory.db"
    vectors = {"a": [1, 0, 0], "b": [0, 1, 0], "c": [0, 0, 1]}
    with zorvane.open(path, metric="l2") as m:
        m.add(list(vectors), list(vectors.values()), texts=["old a", "b", "c"])
        m.link("c", "b", 0.5)
    pristine = path.read_bytes()
    later = {"d": [0, 1, 1], "e": [1, 1, 0], "f": [1, 1, 1], "g": [2, 0, 0]}
    for step in range(1, 80):
        path.write_bytes(pristine)
        result = run_child(BUILD_IN_A_BLOCK.format(middle=middle), path, step)
        with zorvane.open(path) as m:
            held = set(m.ids())
            assert {"a", "c"} <= held, (step, held)
            if "block ended" in result.stdout:
                assert held >= {"a", "c", "d", "e", "f"} and "b" not in held, (step, held)
            assert m.get("a").text in ("old a", "new a")
            assert all(t in held for source in held for t, _ in m.links(source)), step
            for record_id in held:
                vector = m.get(record_id).vector
                hit = m.search(vector, k=1)[0]
                assert hit.distance == 0.0 and m.get(hit.id).text == m.get(record_id).text, (step, record_id)
            assert m.foreign_nodes == 0
        if "done" in result.stdout:
            break
    else:
        pytest.fail("the child never finished: " + result.stderr[-2000:])
    assert step > 10


# -- records an older version wrote, without a sum ---------------------------------------

@pytest.fixture
def written_without_sums(path, monkeypatch):
    """A memory whose records a version before the sums wrote: their
    entries as now, but no SUM_KEY."""
    from zorvane import records
    from zorvane.memory.write import WritePath

    def without_sum(self, rows, offsets, id_list, meta_list):
        for row, offset in zip(rows, offsets):
            for key, value in records.entries(id_list[row], meta_list[row], [])[:-1]:
                self._engine.set_metadata(offset, key, value)

    ids = [f"old {i} " + "x" * 200 for i in range(30)]
    with monkeypatch.context() as patch:
        patch.setattr(WritePath, "_write_fields", without_sum)
        with zorvane.open(path, metric="l2") as m:
            m.add(ids, rows(30, dim=4))
    return ids


def test_an_optimize_keeps_the_records_an_older_version_wrote(path, written_without_sums):
    # The packed copy carried this session's journal mark, a position in
    # the old file; reading the copy with it took the old records that the
    # packing moved past it (their link entries now beside them) for torn
    # ones, and tombstoned them.
    ids = written_without_sums
    with zorvane.open(path) as m:
        m.add("new", [1, 1, 1, 1])
        for source in ids:
            for target in ids[:20]:
                if target != source:
                    m.link(source, target, 0.5)
        m.optimize()
        assert len(m) == 31
    with zorvane.open(path) as m:
        assert sorted(m.ids()) == sorted(ids + ["new"]) and len(m.links(ids[-1])) == 20
