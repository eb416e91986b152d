"""The graph as stored in the file: level tables, link lists and the link rule.

Links are part of the file format, so these tests read them back from the raw
bytes. Vectors have small integer components so that L2 distances are exact
and can be compared with ==.
"""

import struct

import numpy as np
import pytest

import zorvane_core as zc
from helpers import (
    ARENA_START,
    level_table,
    link_list,
    links_at,
    read_bytes,
    read_header,
    read_u64,
)

LINK_LIST_BYTES = 8 + 16 * 16


def l2(a, b):
    return float(((np.asarray(a, np.int64) - np.asarray(b, np.int64)) ** 2).sum())


def integer_points(rng, n, dim, spread=50):
    return rng.integers(-spread, spread + 1, (n, dim)).astype(np.float32)


def test_first_insert_becomes_the_entry_point_with_no_links(engine, db_path):
    node = engine.insert(1, np.array([1, 2, 3], np.float32))
    raw = read_bytes(db_path)
    level, links = level_table(raw, node)
    header = read_header(db_path)
    assert node % 64 == 0 and node >= ARENA_START
    assert (header["entry_point"], header["max_level"]) == (node, level)
    assert level >= 0 and links == [0] * (level + 1)


def test_second_insert_links_both_nodes_at_every_shared_level(engine, db_path):
    a = engine.insert(1, np.array([1, 2, 3], np.float32))
    b = engine.insert(2, np.array([4, 6, 3], np.float32))
    raw = read_bytes(db_path)
    level_a, links_a = level_table(raw, a)
    level_b, links_b = level_table(raw, b)
    shared = min(level_a, level_b)

    for level in range(shared + 1):
        for source, target in [(a, b), (b, a)]:
            count, capacity, entries = link_list(raw, level_table(raw, source)[1][level])
            assert (count, capacity, entries) == (1, 16, [(target, 25.0, 0)])
    assert links_a[shared + 1:] == [0] * (level_a - shared)
    assert links_b[shared + 1:] == [0] * (level_b - shared)

    header = read_header(db_path)
    expected_entry = (b, level_b) if level_b > level_a else (a, level_a)
    assert (header["entry_point"], header["max_level"]) == expected_entry

    # the lists were written top level first, at each level the new node's link before the link back
    table_b = read_u64(raw, b + 0x20)
    next_block = table_b + 16 + 8 * level_b
    for level in range(shared, -1, -1):
        assert (links_b[level], links_a[level]) == (next_block, next_block + LINK_LIST_BYTES)
        next_block += 2 * LINK_LIST_BYTES
    assert header["arena_used"] == next_block


def test_graph_invariants_after_many_inserts(engine, db_path, rng):
    points = integer_points(rng, 600, 6)
    nodes = engine.insert_batch(np.arange(600, dtype=np.uint64), points, [])
    vector_of = dict(zip(nodes, points))
    raw = read_bytes(db_path)
    levels = {node: level_table(raw, node)[0] for node in nodes}

    header = read_header(db_path)
    assert header["max_level"] == max(levels.values())
    assert levels[header["entry_point"]] == header["max_level"]
    for node in nodes:
        for level, offset in enumerate(level_table(raw, node)[1]):
            if offset == 0:
                continue
            count, capacity, entries = link_list(raw, offset)
            assert 1 <= count <= 16 and capacity == 16
            for neighbor, distance, reserved in entries:
                # a link at a level leads to a node present at that level
                assert levels[neighbor] >= level and neighbor != node
                assert distance == l2(vector_of[node], vector_of[neighbor]) and reserved == 0
        assert level_table(raw, node)[1][0] != 0  # every node but a lone first one has level-0 links


def test_node_joining_a_larger_graph_links_its_16_nearest_live_nodes_in_ascending_order(engine, db_path, rng):
    points = integer_points(rng, 60, 4, spread=12)
    nodes = engine.insert_batch(np.arange(60, dtype=np.uint64), points, [])
    new_point = np.zeros(4, np.float32)
    nearest_three = sorted(range(60), key=lambda i: l2(points[i], new_point))[:3]
    for i in nearest_three:
        engine.delete_node(nodes[i])
    live = [(l2(p, new_point), node) for p, node in zip(points, nodes) if node not in {nodes[i] for i in nearest_three}]

    vectors = dict(zip(nodes, points)) | {0: None}
    before = read_bytes(db_path)
    new = engine.insert(99, new_point)
    vectors[new] = new_point
    raw = read_bytes(db_path)
    chosen = links_at(raw, new, 0)
    assert len(chosen) == 16
    assert [(d, nb) for nb, d in chosen] == sorted(live)[:16]

    reselected = 0
    for nb, distance in chosen:
        old = links_at(before, nb, 0)
        if len(old) < 16:
            expected = old + [(new, distance)]  # appended by copy
        else:
            expected = reselect(old + [(new, distance)], vectors)
            reselected += 1
        assert links_at(raw, nb, 0) == expected
    assert reselected > 0  # the case under test: some neighbours were full


def reselect(candidates, vectors, m=16):
    """A full list's new entries: nearest first, each kept unless a kept one is strictly closer to it."""
    kept = []
    for nb, distance in sorted(candidates, key=lambda c: (c[1], c[0])):
        if len(kept) < m and not any(l2(vectors[nb], vectors[k]) < distance for k, _ in kept):
            kept.append((nb, distance))
    return kept


def hand_made_graph(engine, points, lists):
    """Nodes at integer `points`, each in the graph, with level-0 links {source: [targets]} at their true distances."""
    nodes = [engine.create_node(i, np.array(p, np.float32)) for i, p in enumerate(points)]
    for node in nodes:
        engine.init_hnsw(node)
    for source, targets in lists.items():
        for target in targets:
            engine.add_hnsw_link(nodes[source], 0, nodes[target], l2(points[source], points[target]))
    return nodes


def axis(dim, i, length):
    point = [0] * dim
    point[i] = length
    return point


# Node 0 is the owner of the full list; the others are its 16 entries; every
# entry links back to it so that the inserted node reaches all of them.
CLUSTER = [(0, 0)] + [(10 + i % 4, i // 4) for i in range(16)]
DIRECTIONS = [[0] * 17] + [axis(17, i, 10 + i % 4) for i in range(16)]
TIGHT = [(0, 0, 0)] + [(a, b, c) for a in (1, 2) for b in (-1, 0, 1) for c in (-1, 0, 1)][:16]


@pytest.mark.parametrize(
    "points, lists, new_point, expected",
    [
        pytest.param(  # closer than the cluster: kept, and the cluster shrinks to its nearest member
            CLUSTER, {0: range(1, 17)} | {i: [0] for i in range(1, 17)}, (0, 5), ["new", 1],
            id="new node kept, clustered entries dropped"),
        pytest.param(  # closer than the farthest entry, but right beside entry 1: dropped
            DIRECTIONS, {0: range(1, 17)} | {i: [0] for i in range(1, 17)}, [10, 1] + [0] * 15,
            [1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16], id="new node dropped although closer"),
        pytest.param(  # entry 1 is exactly as close to the new node as the owner is: not shadowing, kept
            DIRECTIONS, {0: range(1, 17)} | {i: [0] for i in range(1, 17)}, [5, 9] + [0] * 15,
            [1, 5, 9, 13, "new", 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16], id="a tie does not shadow"),
        pytest.param(  # seventeen directions: the farthest entry goes
            DIRECTIONS, {0: range(1, 17)} | {i: [0] for i in range(1, 17)}, axis(17, 16, 9),
            ["new", 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12], id="no room for a seventeenth"),
    ],
)
def test_a_full_list_taking_a_reverse_link_reselects_its_entries(engine, db_path, points, lists, new_point, expected):
    nodes = hand_made_graph(engine, points, lists)
    owner_list = level_table(read_bytes(db_path), nodes[0])[1][0]

    new = engine.insert(99, np.array(new_point, np.float32))

    raw = read_bytes(db_path)
    assert level_table(raw, nodes[0])[1][0] == owner_list  # rewritten in place: no new block
    by_name = {"new": new} | dict(enumerate(nodes))
    vectors = {n: p for n, p in zip(nodes, points)} | {new: new_point}
    kept = [(by_name[e], l2(points[0], vectors[by_name[e]])) for e in expected]
    count, capacity, entries = link_list(raw, owner_list)
    assert (count, capacity) == (len(expected), 16)
    assert [(nb, d) for nb, d, _ in entries] == kept


def test_a_node_every_full_list_refused_under_replace_worst_now_gets_a_link_and_is_found(engine, db_path):
    # Every list is full of entries nearer than the new node would be: replacing
    # a farther entry would take it nowhere. Re-selection keeps it in the
    # owner's list because it lies in a direction no kept entry covers.
    everyone = range(len(TIGHT))
    nodes = hand_made_graph(engine, TIGHT, {s: [t for t in everyone if t != s][:16] for s in everyone})
    new_point = np.array([-3, 0, 0], np.float32)

    new = engine.insert(99, new_point)

    raw = read_bytes(db_path)
    incoming = [n for n in nodes if any(nb == new for nb, _ in links_at(raw, n, 0))]
    assert nodes[0] in incoming
    assert links_at(raw, nodes[0], 0) == [(nodes[TIGHT.index((1, 0, 0))], 1.0), (new, 9.0)]
    assert engine.search_knn(new_point, 1) == [(new, 0.0)]


def test_every_append_copies_the_list_into_a_new_264_byte_block(engine, db_path):
    node = engine.create_node(1, np.zeros(2, np.float32))
    engine.init_hnsw(node)
    targets = [engine.create_node(10 + i, np.zeros(2, np.float32)) for i in range(15)]
    targets.append(targets[0])  # the same link twice is two entries

    blocks = []
    for i, target in enumerate(targets):
        before = read_header(db_path)["arena_used"]
        engine.add_hnsw_link(node, 0, target, float(i))
        raw = read_bytes(db_path)
        assert read_header(db_path)["arena_used"] == before + LINK_LIST_BYTES
        assert level_table(raw, node)[1][0] == before
        blocks.append(before)

    raw = read_bytes(db_path)
    assert link_list(raw, blocks[-1]) == (16, 16, [(t, float(i), 0) for i, t in enumerate(targets)])
    # a published block is never written again
    assert link_list(raw, blocks[0]) == (1, 16, [(targets[0], 0.0, 0)])
    assert link_list(raw, blocks[6]) == (7, 16, [(t, float(i), 0) for i, t in enumerate(targets[:7])])


FULL_LIST_DISTANCES = [1.0, 5.0, 3.0, 5.0, 2.0, 0.5, 4.0, 1.5, 2.5, 3.5, 0.0, 4.5, 1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize(
    "distance, replaced",
    [
        (4.0, 1),     # strictly smaller than the largest: the earlier of the two 5.0 entries goes
        (-1.0, 1),
        (5.0, None),  # equal to the largest: nothing changes
        (6.0, None),
    ],
)
def test_a_full_list_replaces_its_worst_entry_in_place(engine, db_path, distance, replaced):
    node = engine.create_node(1, np.zeros(2, np.float32))
    engine.init_hnsw(node)
    targets = [engine.create_node(10 + i, np.zeros(2, np.float32)) for i in range(17)]
    for target, d in zip(targets, FULL_LIST_DISTANCES):
        engine.add_hnsw_link(node, 0, target, d)
    raw = read_bytes(db_path)
    block = level_table(raw, node)[1][0]
    before = link_list(raw, block)
    arena_used = read_header(db_path)["arena_used"]

    engine.add_hnsw_link(node, 0, targets[16], distance)

    raw = read_bytes(db_path)
    expected = list(before[2])
    if replaced is not None:
        expected[replaced] = (targets[16], distance, 0)
    assert level_table(raw, node)[1][0] == block
    assert link_list(raw, block) == (16, 16, expected)
    assert read_header(db_path)["arena_used"] == arena_used


@pytest.mark.parametrize("case", ["not in the graph", "above its level", "negative level"])
def test_add_hnsw_link_silently_ignores_links_the_node_cannot_hold(engine, db_path, case):
    node = engine.create_node(1, np.zeros(2, np.float32))
    other = engine.create_node(2, np.zeros(2, np.float32))
    level = 0
    if case != "not in the graph":
        engine.init_hnsw(node)
        table_level = level_table(read_bytes(db_path), node)[0]
        level = table_level + 1 if case == "above its level" else -1
    before = read_bytes(db_path)
    assert engine.add_hnsw_link(node, level, other, 1.0) is None
    assert read_bytes(db_path) == before


@pytest.mark.parametrize("bad_offset", [0, ARENA_START + 8])
@pytest.mark.parametrize("call", ["init_hnsw", "add_hnsw_link"])
def test_graph_maintenance_refuses_an_offset_that_is_no_node(engine, db_path, call, bad_offset):
    other = engine.create_node(2, np.zeros(2, np.float32))
    before = read_bytes(db_path)
    args = (bad_offset,) if call == "init_hnsw" else (bad_offset, 0, other, 1.0)
    with pytest.raises(RuntimeError, match="^Invalid node offset$"):
        getattr(engine, call)(*args)
    assert read_bytes(db_path) == before


def test_links_to_no_node_to_itself_and_to_tombstones_are_stored_as_given(engine, db_path):
    node = engine.create_node(1, np.zeros(2, np.float32))
    dead = engine.create_node(2, np.ones(2, np.float32))
    engine.delete_node(dead)
    engine.init_hnsw(node)
    for neighbor in [0, node, dead]:
        engine.add_hnsw_link(node, 0, neighbor, 2.0)
    assert links_at(read_bytes(db_path), node, 0) == [(0, 2.0), (node, 2.0), (dead, 2.0)]
    # the search steps over all three and still finds the node itself
    assert engine.search_knn(np.zeros(2, np.float32), 5) == [(node, 0.0)]


def test_init_hnsw_moves_the_entry_point_only_for_a_strictly_higher_level(engine, db_path):
    nodes = [engine.create_node(i, np.zeros(2, np.float32)) for i in range(40)]
    entry, top = 0, -1
    for node in nodes:
        engine.init_hnsw(node)
        level = level_table(read_bytes(db_path), node)[0]
        if level > top:
            entry, top = node, level
        header = read_header(db_path)
        assert (header["entry_point"], header["max_level"]) == (entry, top)


def test_init_hnsw_again_gives_a_fresh_table_that_keeps_the_links_and_never_lowers_the_node(engine, db_path):
    node = engine.create_node(1, np.zeros(2, np.float32))
    other = engine.create_node(2, np.zeros(2, np.float32))
    engine.init_hnsw(node)
    engine.add_hnsw_link(node, 0, other, 1.0)
    first_level, first_links = level_table(read_bytes(db_path), node)
    for _ in range(40):  # one draw in 16 reaches level 1: some draws fall below the first
        arena_used = read_header(db_path)["arena_used"]
        before_level, before_links = level_table(read_bytes(db_path), node)
        engine.init_hnsw(node)
        raw = read_bytes(db_path)
        level, links = level_table(raw, node)
        assert read_u64(raw, node + 0x20) == arena_used
        assert read_header(db_path)["arena_used"] == arena_used + 16 + 8 * level
        assert level >= before_level
        assert links[:before_level + 1] == before_links and links[before_level + 1:] == [0] * (level - before_level)
    assert links[0] == first_links[0] != 0


def test_init_hnsw_on_the_entry_point_keeps_every_node_findable(engine, db_path, rng):
    points = rng.standard_normal((300, 8)).astype(np.float32)
    nodes = engine.insert_batch(np.arange(300, dtype=np.uint64), points, [])
    engine.init_hnsw(read_header(db_path)["entry_point"])
    found = [n for n in nodes if engine.search_knn(engine.get_vector(n), 1, 100)[0][0] == n]
    assert len(found) == 300


def test_a_node_that_reaches_no_live_node_becomes_the_entry_point_at_its_own_level(engine, db_path, rng):
    points = integer_points(rng, 30, 3)
    nodes = engine.insert_batch(np.arange(30, dtype=np.uint64), points, [])
    for node in nodes:
        engine.delete_node(node)

    new = engine.insert(99, np.zeros(3, np.float32))
    raw = read_bytes(db_path)
    level, links = level_table(raw, new)
    header = read_header(db_path)
    assert (header["entry_point"], header["max_level"]) == (new, level)  # even below the old top
    assert links == [0] * (level + 1)
    assert engine.search_knn(np.zeros(3, np.float32), 5) == [(new, 0.0)]


def test_levels_follow_the_geometric_distribution_of_base_16(tmp_path):
    path = str(tmp_path / "levels.db")
    engine = zc.KVEngine(path, 4 * 1024 * 1024, zc.DistanceMetric.L2)
    nodes = [engine.create_node(i, np.empty(0, np.float32)) for i in range(8000)]
    for node in nodes:
        engine.init_hnsw(node)
    raw = read_bytes(path)
    levels = np.array([level_table(raw, node)[0] for node in nodes])
    # P(level >= l) = 16**-l: 1/16 reach level 1, 1/256 level 2
    assert abs((levels >= 1).mean() - 1 / 16) < 0.015
    assert 0.001 < (levels >= 2).mean() < 0.01
    assert read_header(path)["max_level"] == levels.max()


def patch_u(path, offset, fmt, value):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack(fmt, value))


# (what is damaged, how to find the field from (raw, entry node), format, bad value)
CORRUPTIONS = [
    ("neighbour misaligned", lambda raw, e: level_table(raw, e)[1][0] + 8, "<Q", ARENA_START + 8),
    ("neighbour beyond the arena", lambda raw, e: level_table(raw, e)[1][0] + 8, "<Q", 15 * 1024 * 1024),
    ("list beyond the arena", lambda raw, e: read_u64(raw, e + 0x20) + 8, "<Q", 15 * 1024 * 1024),
    ("list count above capacity", lambda raw, e: level_table(raw, e)[1][0], "<I", 17),
    ("table beyond the file", lambda raw, e: e + 0x20, "<Q", 2**63),
    ("table level too high", lambda raw, e: read_u64(raw, e + 0x20), "<i", 2**31 - 1),
    ("table level negative", lambda raw, e: read_u64(raw, e + 0x20), "<i", -5),
]


@pytest.mark.parametrize("where, locate, fmt, value", CORRUPTIONS, ids=[c[0] for c in CORRUPTIONS])
def test_a_corrupt_graph_raises_instead_of_reading_outside_the_arena(db_path, where, locate, fmt, value):
    engine = zc.KVEngine(db_path, 16 * 1024 * 1024, zc.DistanceMetric.L2)
    for i in range(3):
        engine.insert(i, np.array([i, 0], np.float32))
    del engine
    raw = read_bytes(db_path)
    entry = read_header(db_path)["entry_point"]
    patch_u(db_path, locate(raw, entry), fmt, value)

    engine = zc.KVEngine(db_path, 16 * 1024 * 1024, zc.DistanceMetric.L2)
    with pytest.raises(RuntimeError, match="^Corrupt database file"):
        engine.search_knn(np.zeros(2, np.float32), 3)
    with pytest.raises(RuntimeError, match="^Corrupt database file"):
        engine.insert(9, np.zeros(2, np.float32))
