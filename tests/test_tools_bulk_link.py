"""`bulk_link`: nodes made by create_node joined to a file's graph in one build.

The new nodes are found as well as nodes inserted one by one; the file's
old bytes are never written, except the `hnsw_levels` field of each node
given a new table and the header; a node that does not qualify, or a file
that is open or full, is refused with the file unchanged; and a process
killed at any phase leaves a file that recovers, passes check, and is
finished by linking the nodes still outside the graph.
"""

import contextlib
import os
import struct
from collections import Counter

import numpy as np
import pytest

import zorvane_core as zc
import zorvane.tools as zt
from harness.dbfile import RawDatabase
from helpers import patch_header, read_bytes, read_header, run_python
from tool_files import MB, clustered, held_elsewhere

M = 16
DIM = 16
HNSW_LEVELS = 0x20  # the field's place in a node record


def make_db(path, indexed=1500, new=1500, seed=3, size=64 * MB, insert=False, data=None):
    """`indexed` rows in the graph, then `new` rows made by create_node; closed
    cleanly. The rows are `data`, or clustered ones. The graph is built by one
    bulk_link on one thread, so that it is the same every time, or with
    `insert` by insert_batch. Returns the data (indexed rows first) and the
    new nodes' offsets."""
    data = clustered(indexed + new, DIM, seed) if data is None else data
    engine = zc.KVEngine(path, size, zc.DistanceMetric.L2)
    if insert:
        engine.insert_batch(np.arange(indexed, dtype=np.uint64), data[:indexed], [])
        first = []
    else:
        first = [engine.create_node(i, data[i], "") for i in range(indexed)]
    offsets = [engine.create_node(indexed + i, data[indexed + i], "") for i in range(new)]
    del engine
    if first:
        zt.bulk_link(path, np.array(first, dtype=np.uint64), threads=1)
    return data, np.array(offsets, dtype=np.uint64)


def recall_at_10(path, data, queries, ef):
    engine = zc.KVEngine(path, os.path.getsize(path))
    by_id = {engine.get_vector(o).tobytes(): o for o in engine.get_all_node_offsets()}
    offsets = np.array([by_id[row.tobytes()] for row in data], dtype=np.uint64)
    hits = 0
    for query in queries:
        exact = set(offsets[np.argsort(((data - query) ** 2).sum(1), kind="stable")[:10]].tolist())
        hits += len(exact & {node for node, _ in engine.search_knn(query, 10, ef)})
    del engine
    return hits / (10 * len(queries))


def graph_levels(path):
    """node -> level for every node with a level table."""
    raw = RawDatabase.open(path)
    return {n: raw.level_table(n)[1] for n in raw.node_offsets() if raw.level_table(n) is not None}


def lost_nodes(path):
    """Graph nodes that a search for their own vector does not return."""
    engine = zc.KVEngine(path, os.path.getsize(path))
    in_graph = graph_levels(path)
    lost = {o for o in in_graph if o not in {n for n, _ in engine.search_knn(np.array(engine.get_vector(o)), 10, 100)}}
    del engine
    return lost


def assert_sound_graph(path, new, lost_before=frozenset(), written_from=None, lost_per_node=1 / 1000):
    """Every node is in the graph, the entry is the highest, every list the
    run wrote (all of the new nodes', and all from `written_from` on) is one
    block of distinct neighbours with their true distances, and each node is
    found by its own vector, but for `lost_per_node` of them now and then (an
    outlier hanging off one neighbour may need a wider search; several
    threads interleave differently from run to run)."""
    raw = RawDatabase.open(path)
    levels = graph_levels(path)
    assert len(levels) == len(raw.node_offsets())
    assert levels[raw.header["entry_point"]] == raw.header["max_level"] == max(levels.values())
    new = set(map(int, new))
    for node in levels:
        table = raw.level_table(node)
        if node not in new and (written_from is None or table[0] < written_from):
            continue
        own = np.asarray(raw.vector(node), dtype=np.float64)
        for level, offset in enumerate(table[2]):
            if not offset or (node not in new and offset < written_from):
                continue
            count, capacity = struct.unpack_from("<II", raw.data, offset)
            assert 0 < count == capacity <= M
            neighbours = [nb for nb, _ in raw.link_list(offset)]
            assert node not in neighbours and len(set(neighbours)) == len(neighbours)
            assert all(levels[nb] >= level for nb in neighbours)
            actual = [((np.asarray(raw.vector(nb), dtype=np.float64) - own) ** 2).sum() for nb in neighbours]
            assert np.allclose([d for _, d in raw.link_list(offset)], actual, rtol=1e-5, atol=1e-6)
    assert zt.check(path) == []
    assert len(lost_nodes(path) - set(lost_before)) <= int(len(levels) * lost_per_node)


@pytest.mark.parametrize("indexed, new, threads", [
    (1500, 1500, 1),
    (1500, 1500, None),
    (1500, 1500, 4),     # more threads than cores
    (0, 800, 1),         # an empty graph: one of the new nodes becomes the entry
    (1, 400, 1),         # a graph of one node, almost surely outgrown by a new one
    (3000, 1, 1),
])
def test_linked_nodes_join_a_sound_graph(tmp_path, indexed, new, threads):
    path = str(tmp_path / "db.db")
    _, offsets = make_db(path, indexed, new)
    entry_before = read_header(path)["entry_point"]
    lost_before, old_end = lost_nodes(path), read_header(path)["arena_used"]
    report = zt.bulk_link(path, offsets, threads=threads)
    assert report["linked"] == new
    header = read_header(path)
    assert (header["entry_point"], header["max_level"]) == (report["entry_point"], report["max_level"])
    assert header["entry_point"] in ({entry_before} | set(offsets.tolist()) if entry_before else set(offsets.tolist()))
    assert header["flags"] & 1 and not header["flags"] & 2
    assert_sound_graph(path, offsets, lost_before, written_from=old_end,
                       lost_per_node=1 / 1000 if threads == 1 else 1 / 200)


def level_0_incoming(path):
    """node -> how many level-0 lists name it, read from the file."""
    raw = RawDatabase.open(path)
    incoming = Counter()
    for node in raw.node_offsets():
        table = raw.level_table(node)
        if table is not None and table[2][0]:
            incoming.update(neighbour for neighbour, _ in raw.link_list(table[2][0]))
    return incoming


@pytest.mark.parametrize("indexed", [0, 600])
def test_every_new_node_but_the_entry_has_a_way_in_at_level_0(tmp_path, indexed):
    """Groups of more identical vectors than M: within a group every reverse
    link can lose its place to a twin at distance 0, and a node no level-0
    list names is out of reach of every search."""
    path = str(tmp_path / "db.db")
    twins = np.repeat(clustered(5, DIM, seed=8), 3 * M, axis=0)
    data = np.concatenate([clustered(indexed, DIM, seed=3), twins])
    _, offsets = make_db(path, indexed, len(twins), data=data)
    zt.bulk_link(path, offsets, threads=1)
    incoming, entry = level_0_incoming(path), read_header(path)["entry_point"]
    assert [o for o in offsets.tolist() if o != entry and incoming[o] == 0] == []


def test_recall_matches_insert_batch_growing_the_same_graph(tmp_path):
    """Both files start from one graph, built the same every time; one grows
    by insert_batch, the other by create_node and bulk_link."""
    batch_path, bulk_path = str(tmp_path / "batch.db"), str(tmp_path / "bulk.db")
    data = clustered(6000, DIM, seed=7)
    make_db(batch_path, 2000, 0, data=data[:2000])
    with open(batch_path, "rb") as f, open(bulk_path, "wb") as g:
        g.write(f.read())
    engine = zc.KVEngine(batch_path, 64 * MB)
    engine.insert_batch(np.arange(2000, 6000, dtype=np.uint64), data[2000:], [])
    del engine
    engine = zc.KVEngine(bulk_path, 64 * MB)
    offsets = np.array([engine.create_node(i, data[i], "") for i in range(2000, 6000)], dtype=np.uint64)
    del engine
    zt.bulk_link(bulk_path, offsets, ef_construction=100, threads=1)
    queries = clustered(300, DIM, seed=99)
    batch, bulk = recall_at_10(batch_path, data, queries, 80), recall_at_10(bulk_path, data, queries, 80)
    # insert_batch draws its levels from a seed of its own each run (here its
    # recall moves between 0.88 and 0.90); the start and the bulk side, on one
    # thread, are the same every run (0.93). A build that linked badly loses
    # far more than 0.1.
    assert bulk >= batch - 0.1, (bulk, batch)


def test_one_thread_gives_the_same_bytes_every_time(tmp_path):
    first, second = str(tmp_path / "a.db"), str(tmp_path / "b.db")
    _, offsets = make_db(first, 800, 800)
    with open(first, "rb") as f, open(second, "wb") as g:
        g.write(f.read())
    for path in (first, second):
        zt.bulk_link(path, offsets, threads=1)
    assert read_bytes(first) == read_bytes(second)


def test_old_bytes_change_only_in_the_level_fields_of_relinked_nodes(tmp_path):
    path = str(tmp_path / "db.db")
    _, offsets = make_db(path, 1000, 500)
    before = read_bytes(path)
    old_end = read_header(path)["arena_used"]
    tables_before = {n: RawDatabase(before).node(n)["hnsw_levels"] for n in RawDatabase(before).node_offsets()}
    report = zt.bulk_link(path, offsets, threads=1)
    after = read_bytes(path)

    changed = [i for i in range(4096, old_end) if before[i] != after[i]]
    fields = {node + HNSW_LEVELS + k for node in tables_before for k in range(8)}
    assert set(changed) <= fields
    raw = RawDatabase(after)
    moved = {n for n in tables_before if raw.node(n)["hnsw_levels"] != tables_before[n]}
    assert moved == set(offsets.tolist()) | {n for n in moved if tables_before[n]}
    assert len(moved) - len(offsets) == report["relinked"] > 0
    # a relinked node's new table lies in the new space and keeps its level
    for node in moved - set(offsets.tolist()):
        assert raw.node(node)["hnsw_levels"] >= old_end
        assert raw.level_table(node)[1] == RawDatabase(before).level_table(node)[1]
    assert report["bytes_written"] == raw.header["arena_used"] - old_end


def make_refusal(kind, path, offsets):
    """Makes the call `kind` refuses; returns (offsets to link, a KVEngine to keep alive or None)."""
    good = offsets.tolist()
    if kind == "in the graph":
        return np.array(good + [RawDatabase.open(path).header["entry_point"]], dtype=np.uint64), None
    if kind == "tombstoned":
        engine = zc.KVEngine(path, os.path.getsize(path))
        engine.delete_node(good[-1])
        del engine
        return offsets, None
    if kind == "other length":
        engine = zc.KVEngine(path, os.path.getsize(path))
        odd = engine.create_node(99, np.ones(DIM + 1, dtype=np.float32), "")
        del engine
        return np.array(good + [odd], dtype=np.uint64), None
    if kind == "not a node":
        return np.array(good + [4096 + 64 * 3 + 8], dtype=np.uint64), None
    if kind == "twice":
        return np.array(good + good[:1], dtype=np.uint64), None
    if kind == "open elsewhere":
        return offsets, held_elsewhere(path)
    if kind == "full":
        header = read_header(path)
        patch_header(path, capacity=header["arena_used"] + 64)
        import zlib
        patch_header(path, header_crc=zlib.crc32(read_bytes(path, 0, 56)))
        return offsets, None
    raise AssertionError(kind)


@pytest.mark.parametrize("kind, error, message", [
    ("in the graph", ValueError, "is already in the graph"),
    ("tombstoned", ValueError, "is tombstoned"),
    ("other length", ValueError, "has 17 values; the graph's vectors have 16"),
    ("not a node", ValueError, "is not a node of this file"),
    ("twice", ValueError, "is given twice"),
    ("open elsewhere", RuntimeError, "is open in another process"),
    ("full", RuntimeError, "Disk Full: Increase file size: bulk_link needs"),
])
def test_refusals_change_nothing(tmp_path, kind, error, message):
    path = str(tmp_path / "db.db")
    _, offsets = make_db(path, 300, 100)
    to_link, holder = make_refusal(kind, path, offsets)
    with holder or contextlib.nullcontext():
        before = read_bytes(path)
        with pytest.raises(error, match=message):
            zt.bulk_link(path, to_link, threads=1)
        assert read_bytes(path) == before


# Damage in what a run reads is refused without a survey of the whole file:
# a node list that loops back on itself, a level table claiming more levels
# than any draw gives. Run in a child with bounded memory: a walk that never
# ends would otherwise take the machine's. The address sanitizer reserves its
# shadow memory as address space, so under it the bound is left off.
DAMAGED = """
import os, resource, numpy as np
import zorvane.tools as zt
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
try:
    zt.bulk_link({path!r}, np.array({offsets!r}, dtype=np.uint64), threads=1)
    print("linked")
except (RuntimeError, MemoryError) as e:
    print(type(e).__name__, e)
"""


def damage(path, kind):
    raw = RawDatabase.open(path)
    nodes = raw.node_offsets()  # newest first
    with open(path, "r+b") as f:
        if kind == "looping node list":
            f.seek(nodes[-1] + 0x08)
            f.write(struct.pack("<Q", nodes[0]))
        else:
            table = raw.level_table(nodes[-1])[0]
            f.seek(table)
            f.write(struct.pack("<i", 300))


@pytest.mark.parametrize("kind, message", [
    ("looping node list", "node list does not end"),
    ("level above any draw", "level table above any level a node can draw"),
])
def test_damage_met_on_the_way_is_refused_and_changes_nothing(tmp_path, kind, message):
    path = str(tmp_path / "db.db")
    _, offsets = make_db(path, 300, 100)
    damage(path, kind)
    before = read_bytes(path)
    result = run_python(DAMAGED.format(path=path, offsets=offsets.tolist()), timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"RuntimeError Corrupt database file: {message}"
    assert read_bytes(path) == before


# A child that links and is killed, or raises, from inside the callback at
# the `at`-th call of phase `phase`.
STOPPED = """
import os, signal, numpy as np
import zorvane.tools as zt
calls = []
def stop(phase, done, total):
    calls.append(phase)
    if phase == {phase!r} and calls.count(phase) == {at}:
        {action}
try:
    zt._native.bulk_link({path!r}, np.array({offsets!r}, dtype=np.uint64), 50, 1, stop)
except RuntimeError as e:
    print("raised", e)
"""
KILL = "os.kill(os.getpid(), signal.SIGKILL)"
RAISE = "raise RuntimeError('stopped')"
PHASES = [("load", 1), ("graph", 1), ("write", 1), ("swap", 1), ("swap", 2), ("swap", 3)]


def unlinked(path, offsets):
    raw = RawDatabase.open(path)
    return [o for o in offsets.tolist() if raw.node(o)["hnsw_levels"] == 0]


@pytest.mark.parametrize("phase, at", PHASES)
def test_a_kill_at_any_phase_leaves_a_file_that_recovers_and_can_be_finished(tmp_path, phase, at):
    path = str(tmp_path / "db.db")
    _, offsets = make_db(path, 600, 400)
    result = run_python(STOPPED.format(phase=phase, at=at, action=KILL, path=path, offsets=offsets.tolist()))
    assert result.returncode == -9, result.stderr
    assert zt.check(path) == []
    engine = zc.KVEngine(path, os.path.getsize(path))  # recovery
    del engine
    assert zt.check(path) == []
    left = unlinked(path, offsets)
    # old nodes take their new tables first, new nodes theirs at the end of the swap
    assert len(left) == (0 if (phase, at) == ("swap", 3) else len(offsets))
    zt.bulk_link(path, np.array(left, dtype=np.uint64), threads=1)
    assert_sound_graph(path, np.array(left, dtype=np.uint64))


@pytest.mark.parametrize("phase, at", PHASES[:4])
def test_raising_before_the_swap_leaves_every_node_as_it_was(tmp_path, phase, at):
    path = str(tmp_path / "db.db")
    _, offsets = make_db(path, 600, 400)
    tables = {n: RawDatabase.open(path).node(n)["hnsw_levels"] for n in RawDatabase.open(path).node_offsets()}
    result = run_python(STOPPED.format(phase=phase, at=at, action=RAISE, path=path, offsets=offsets.tolist()))
    assert "raised stopped" in result.stdout, result.stderr
    raw = RawDatabase.open(path)
    assert {n: raw.node(n)["hnsw_levels"] for n in raw.node_offsets()} == tables
    assert zt.check(path) == []


def test_raising_inside_the_swap_finishes_it_first(tmp_path):
    path = str(tmp_path / "db.db")
    _, offsets = make_db(path, 600, 400)
    result = run_python(STOPPED.format(phase="swap", at=2, action=RAISE, path=path, offsets=offsets.tolist()))
    assert "raised stopped" in result.stdout, result.stderr
    assert unlinked(path, offsets) == []
    assert_sound_graph(path, offsets)


def test_bad_arguments_are_refused_before_the_file_is_read(tmp_path):
    path = str(tmp_path / "db.db")
    _, offsets = make_db(path, 50, 10)
    before = read_bytes(path)
    for call in (lambda: zt.bulk_link(path, offsets.reshape(2, 5)),
                 lambda: zt.bulk_link(path, [-1]),
                 lambda: zt.bulk_link(path, offsets, ef_construction=0),
                 lambda: zt.bulk_link(path, offsets, threads=0)):
        with pytest.raises(ValueError):
            call()
    assert zt.bulk_link(path, np.array([], dtype=np.uint64))["linked"] == 0
    assert unlinked(path, offsets) == offsets.tolist()
    assert read_bytes(path)[4096:] == before[4096:]


def test_a_hand_made_link_to_a_node_below_its_level_is_passed_over(tmp_path):
    """add_hnsw_link may link at level 1 to a node of level 0; linking must
    neither follow it into a list the node does not have nor keep it."""
    path = str(tmp_path / "db.db")
    _, offsets = make_db(path, 600, 400)
    levels = graph_levels(path)
    high = [n for n, level in levels.items() if level >= 1]
    low = [n for n, level in levels.items() if level == 0]
    engine = zc.KVEngine(path, os.path.getsize(path))
    vectors = {n: np.array(engine.get_vector(n)) for n in low}
    for node in high:  # to its nearest level-0 node, which the rule would keep
        own = np.array(engine.get_vector(node))
        engine.add_hnsw_link(node, 1, min(low, key=lambda n: ((vectors[n] - own) ** 2).sum()), 0.0)
    del engine
    lost_before, old_end = lost_nodes(path), read_header(path)["arena_used"]
    zt.bulk_link(path, offsets, threads=1)
    assert_sound_graph(path, offsets, lost_before, written_from=old_end,
                       lost_per_node=1 / 1000)


@pytest.mark.parametrize("more", [False, True])
def test_a_node_above_the_entry_point_becomes_the_entry(tmp_path, more):
    """What a run killed between its last table swap and the entry's move
    leaves; the next run, even with nothing to link, moves the entry."""
    path = str(tmp_path / "db.db")
    _, offsets = make_db(path, 600, 100 if more else 0)
    levels = graph_levels(path)
    top = read_header(path)["entry_point"]
    low = min(n for n, level in levels.items() if level == 0)
    patch_header(path, entry_point=low, max_level=0, checkpoint_entry_point=low, checkpoint_max_level=0)
    import zlib
    patch_header(path, header_crc=zlib.crc32(read_bytes(path, 0, 56)))
    assert zt.check(path) == []
    report = zt.bulk_link(path, offsets, threads=1)
    header = read_header(path)
    assert report["entry_point"] == header["entry_point"] == top
    assert report["max_level"] == header["max_level"] == levels[top] > 0
    assert_sound_graph(path, offsets)
