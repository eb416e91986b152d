"""Batch insert and update, and the refusal of vectors that do not fit the graph."""

import struct

import numpy as np
import pytest

from helpers import level_table, read_bytes, read_header

FLAG_INSERT_IN_PROGRESS = 2


def node_fields(raw, node):
    """(id, edges, metadata) of the NodeRecord at `node`."""
    node_id, _, edges = struct.unpack_from("<QQQ", raw, node)
    metadata = struct.unpack_from("<Q", raw, node + 0x38)[0]
    return node_id, edges, metadata


def assert_header_sealed(engine, db_path):
    assert engine.is_valid()
    assert read_header(db_path)["flags"] & FLAG_INSERT_IN_PROGRESS == 0


@pytest.fixture
def populated(engine, rng):
    """An L2 graph of 20 nodes of 4 dimensions."""
    points = rng.integers(-10, 11, (20, 4)).astype(np.float32)
    return engine.insert_batch(np.arange(20, dtype=np.uint64), points, [])


# --- insert_batch ------------------------------------------------------------


def test_a_batch_of_zero_rows_creates_nothing_and_seals_the_header(engine, db_path, populated):
    before = read_header(db_path)
    assert engine.insert_batch(np.empty(0, np.uint64), np.empty((0, 4), np.float32), ["ignored"]) == []
    after = read_header(db_path)
    assert (after["total_nodes"], after["arena_used"]) == (before["total_nodes"], before["arena_used"])
    assert_header_sealed(engine, db_path)


LONG_TEXT = "ünïcödé " * 2000


@pytest.mark.parametrize(
    "texts",
    [
        [],
        ["a", LONG_TEXT],                                   # shorter than the rows: the rest are empty
        ["a", "", LONG_TEXT, "b", "c"],                     # one per row
        ["a", "b", "c", "d", "e", "never", "stored", ""],   # extra texts are ignored
    ],
    ids=["none", "shorter", "one per row", "longer"],
)
def test_batch_rows_become_nodes_in_row_order(engine, db_path, rng, texts):
    rows = rng.standard_normal((5, 6)).astype(np.float32)
    ids = np.array([70, 71, 72, 72, 74, 999], np.uint64)  # one id more than rows: ignored
    total_before = engine.total_count()

    offsets = engine.insert_batch(ids, rows, texts)

    assert len(offsets) == 5 and offsets == sorted(set(offsets))
    assert engine.total_count() == total_before + 5
    raw = read_bytes(db_path)
    for i, offset in enumerate(offsets):
        np.testing.assert_array_equal(engine.get_vector(offset), rows[i])
        assert engine.get_text(offset) == (texts[i] if i < len(texts) else "")
        assert node_fields(raw, offset)[0] == ids[i]
        assert engine.search_knn(rows[i], 1) == [(offset, 0.0)]
    # the entry point is the first row of the highest level
    levels = [level_table(raw, offset)[0] for offset in offsets]
    top = max(levels)
    header = read_header(db_path)
    assert (header["entry_point"], header["max_level"]) == (offsets[levels.index(top)], top)
    assert_header_sealed(engine, db_path)


def test_a_batch_with_fewer_ids_than_rows_is_refused_with_nothing_changed(engine, db_path, populated):
    before = read_bytes(db_path)
    with pytest.raises(ValueError):
        engine.insert_batch(np.arange(2, dtype=np.uint64), np.zeros((3, 4), np.float32), [])
    assert read_bytes(db_path) == before


# --- vectors that do not fit the graph -----------------------------------------


WRONG_LENGTH_CALLS = {
    "insert": lambda e, nodes, v: e.insert(99, v),
    "insert_batch": lambda e, nodes, v: e.insert_batch(np.array([99, 98], np.uint64), np.stack([v, v]), []),
    "update_node": lambda e, nodes, v: e.update_node(nodes[3], 99, v),
}


@pytest.mark.parametrize("length", [0, 3, 5])
@pytest.mark.parametrize("call", WRONG_LENGTH_CALLS)
def test_a_vector_of_another_length_than_the_graph_is_refused_before_anything_changes(
    engine, db_path, populated, call, length
):
    before = read_bytes(db_path)
    with pytest.raises(ValueError):
        WRONG_LENGTH_CALLS[call](engine, populated, np.ones(length, np.float32))
    assert read_bytes(db_path) == before  # for update_node: the old node is not tombstoned


@pytest.mark.parametrize("length", [0, 3])
def test_an_empty_graph_accepts_any_length_and_then_holds_to_it(engine, length):
    first = engine.insert(1, np.ones(length, np.float32))
    second = engine.insert(2, np.ones(length, np.float32))
    assert engine.search_knn(np.ones(length, np.float32), 2) == [(first, 0.0), (second, 0.0)]
    with pytest.raises(ValueError):
        engine.insert(3, np.ones(length + 1, np.float32))
    engine.create_node(4, np.ones(length + 1, np.float32))  # outside the graph any length is fine


# --- update_node -------------------------------------------------------------


@pytest.mark.parametrize("old_offset", [0, 4096 + 8])
def test_update_of_an_offset_that_is_no_node_fails_with_nothing_changed(engine, db_path, populated, old_offset):
    before = read_bytes(db_path)
    with pytest.raises(RuntimeError, match="^Invalid node offset$"):
        engine.update_node(old_offset, 5, np.zeros(4, np.float32))
    assert read_bytes(db_path) == before
    assert (engine.count(), engine.total_count()) == (20, 20)


def test_update_tombstones_the_old_node_and_inserts_a_fresh_one(engine, db_path, populated):
    old = populated[5]
    engine.set_metadata(old, "k", "v")
    engine.add_edge(old, populated[6], 1.0)
    vector = np.array([0.5, -0.5, 0.5, 1.5], np.float32)

    new = engine.update_node(old, 777, vector)

    assert new != old and engine.is_deleted(old) and not engine.is_deleted(new)
    assert (engine.count(), engine.total_count()) == (20, 21)
    raw = read_bytes(db_path)
    assert node_fields(raw, new) == (777, 0, 0)  # no edges, no metadata carried over
    assert engine.get_all_metadata(new) == [] and engine.get_text(new) == ""
    assert engine.get_metadata(old, "k") == "v"
    assert engine.search_knn(vector, 1) == [(new, 0.0)]
    assert old not in [n for n, _ in engine.search_knn(engine.get_vector(old).copy(), 20, 100)]
    assert_header_sealed(engine, db_path)


def test_update_of_a_tombstoned_node_still_inserts_without_counting_it_twice(engine, db_path, populated):
    old = populated[2]
    engine.delete_node(old)
    deleted_before = read_header(db_path)["deleted_nodes"]

    new = engine.update_node(old, 3, np.zeros(4, np.float32), "again")

    assert read_header(db_path)["deleted_nodes"] == deleted_before == 1
    assert (engine.count(), engine.total_count()) == (20, 21)
    assert engine.get_text(new) == "again"


def test_an_update_that_runs_out_of_space_leaves_the_old_node_live_and_findable(tmp_path, rng):
    # Text lengths around the free space make the update fail at every step:
    # before the new node exists, and while it is being wired into the graph.
    import zorvane_core as zc

    points = rng.integers(-10, 11, (20, 4)).astype(np.float32)
    failed_before_node = failed_while_wiring = 0
    for extra in range(-700, 40, 8):
        path = str(tmp_path / f"full{extra}.db")
        engine = zc.KVEngine(path, 256 << 10, zc.DistanceMetric.L2)
        nodes = engine.insert_batch(np.arange(20, dtype=np.uint64), points, [])
        header = read_header(path)
        free = header["capacity"] - header["arena_used"]
        old = nodes[7]
        before = (engine.count(), engine.total_count(), header["deleted_nodes"])
        try:
            engine.update_node(old, 99, np.full(4, 50, np.float32), "x" * max(free + extra, 1))
        except RuntimeError as error:
            assert str(error) == "Disk Full: Increase file size"
        else:
            continue
        assert not engine.is_deleted(old) and engine.count() == before[0]
        assert read_header(path)["deleted_nodes"] - before[2] == engine.total_count() - before[1]
        assert engine.search_knn(points[7], 1) == [(old, 0.0)]
        assert old in engine.get_all_node_offsets() and len(engine.get_all_node_offsets()) == before[0]
        if engine.total_count() == before[1]:
            failed_before_node += 1
        else:
            failed_while_wiring += 1  # the half-wired node is tombstoned: the live count shows it
        del engine
        reopened = zc.KVEngine(path, 256 << 10)
        assert not reopened.is_deleted(old) and reopened.count() == before[0]
    assert failed_before_node and failed_while_wiring
