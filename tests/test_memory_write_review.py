"""The write path against a user and a crash: a thread's `batch()` beside
another thread's writes, searches that merge the records waiting for a
build with the graph's hits, and builds that need the file to grow."""

import numpy as np
import pytest

import zorvane
import zorvane.memory.write
from helpers import run_python


# -- a block on one thread, writes outside it on another ---------------------------------

# Thread "inside" upserts or deletes x in a block and holds it open; the
# main thread then deletes x outside any block (durable on return) and the
# process is killed before the block ends.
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
