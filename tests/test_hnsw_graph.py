"""The graph as stored in the file: level tables, link lists and the link rule.

Links are part of the file format, so these tests read them back from the raw
bytes. Vectors have small integer components so that L2 distances are exact
and can be compared with ==.
"""

import struct

import numpy as np
import pytest

from helpers import (
    ARENA_START,
    level_table,
    link_list,
    links_at,
    read_bytes,
    read_header,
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

    new = engine.insert(99, new_point)
    raw = read_bytes(db_path)
    chosen = links_at(raw, new, 0)
    assert len(chosen) == 16
    assert [(d, nb) for nb, d in chosen] == sorted(live)[:16]

    for nb, distance in chosen:
        back = links_at(raw, nb, 0)
        # the link back exists, unless the neighbour's list was full of entries no farther
        assert (new, distance) in back or (len(back) == 16 and max(d for _, d in back) <= distance)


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


def test_init_hnsw_twice_gives_the_node_a_fresh_table_without_its_old_links(engine, db_path):
    node = engine.create_node(1, np.zeros(2, np.float32))
    other = engine.create_node(2, np.zeros(2, np.float32))
    engine.init_hnsw(node)
    engine.add_hnsw_link(node, 0, other, 1.0)
    raw = read_bytes(db_path)
    first_table = struct.unpack_from("<Q", raw, node + 0x20)[0]

    arena_used = read_header(db_path)["arena_used"]
    engine.init_hnsw(node)
    raw = read_bytes(db_path)
    second_table = struct.unpack_from("<Q", raw, node + 0x20)[0]
    level, links = level_table(raw, node)
    assert second_table == arena_used != first_table
    assert links == [0] * (level + 1)
    assert read_header(db_path)["arena_used"] == arena_used + 16 + 8 * level
