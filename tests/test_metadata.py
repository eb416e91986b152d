"""String key/value metadata: prepend-only entries, the newest entry for a key decides."""

import struct

import numpy as np
import pytest

import zorvane_core as zc
from helpers import arena_bytes, metadata_entries, node_record, read_header

INVALID_OFFSET = "Invalid node offset"


@pytest.fixture
def node(engine):
    """A node with a 1-value vector: vector block [4096, 4164), record [4224, 4288)."""
    return engine.create_node(1, np.ones(1, np.float32))


def test_each_set_prepends_an_entry_and_the_newest_one_wins(engine, db_path, node):
    for key, value in [("a", "1"), ("b", "2"), ("a", "3")]:
        engine.set_metadata(node, key, value)

    assert (engine.get_metadata(node, "a"), engine.get_metadata(node, "b")) == ("3", "2")
    assert engine.get_all_metadata(node) == [("a", "3"), ("b", "2")]

    # 18-byte entries on 8-byte boundaries, each linking to the one before it.
    raw = arena_bytes(db_path)
    assert node_record(raw, node)["metadata"] == 4336
    assert metadata_entries(raw, node) == [(4336, b"a", b"3"), (4312, b"b", b"2"), (4288, b"a", b"1")]
    assert struct.unpack_from("<QII", raw, 4336) == (4312, 1, 1)
    assert read_header(db_path)["arena_used"] == 4336 + 18

    # Setting the value a key already has still adds an entry.
    engine.set_metadata(node, "a", "3")
    assert len(metadata_entries(arena_bytes(db_path), node)) == 4
    assert engine.get_all_metadata(node) == [("a", "3"), ("b", "2")]


@pytest.mark.parametrize(
    "key, value",
    [
        ("", "the empty key"),
        ("empty value", ""),
        ("", ""),
        ("ключ", "значение 🙂"),
        ("nul", "a\x00b"),
    ],
)
def test_keys_and_values_are_stored_as_their_exact_utf8_bytes(engine, db_path, node, key, value):
    engine.set_metadata(node, key, value)
    assert engine.get_metadata(node, key) == value
    assert engine.get_all_metadata(node) == [(key, value)]
    [(_, stored_key, stored_value)] = metadata_entries(arena_bytes(db_path), node)
    assert (stored_key, stored_value) == (key.encode(), value.encode())


def test_keys_compare_by_exact_bytes(engine, node):
    for key, value in [("a", "lower"), ("A", "upper"), ("ab", "longer")]:
        engine.set_metadata(node, key, value)
    lookups = {key: engine.get_metadata(node, key) for key in ["a", "A", "ab", "b", "", "a\x00"]}
    assert lookups == {"a": "lower", "A": "upper", "ab": "longer", "b": "", "": "", "a\x00": ""}


def test_an_empty_value_shadows_and_differs_from_a_missing_key(engine, node):
    engine.set_metadata(node, "b", "2")
    engine.set_metadata(node, "a", "1")
    engine.set_metadata(node, "a", "")
    assert engine.get_metadata(node, "a") == engine.get_metadata(node, "missing") == ""
    assert engine.get_all_metadata(node) == [("a", ""), ("b", "2")]


def test_metadata_lives_on_after_the_node_is_deleted(engine, node):
    engine.set_metadata(node, "before", "1")
    engine.delete_node(node)
    engine.set_metadata(node, "after", "2")
    assert engine.get_all_metadata(node) == [("after", "2"), ("before", "1")]
    assert engine.get_metadata(node, "before") == "1"


def test_offset_zero_has_no_metadata_and_cannot_get_any(engine, db_path, node):
    before = arena_bytes(db_path)
    with pytest.raises(RuntimeError, match=f"^{INVALID_OFFSET}$"):
        engine.set_metadata(0, "k", "v")
    assert arena_bytes(db_path) == before
    assert engine.get_metadata(0, "k") == ""
    assert engine.get_all_metadata(0) == []


# The node fills [4096, 4224); an entry for ("k", "v") needs 18 bytes.
@pytest.mark.parametrize("capacity, fits", [(4242, True), (4241, False)])
def test_set_metadata_disk_full_leaves_the_list_and_arena_as_they_were(db_path, capacity, fits):
    engine = zc.KVEngine(db_path, capacity, zc.DistanceMetric.L2)
    node = engine.create_node(1, np.zeros(0, np.float32))
    if fits:
        engine.set_metadata(node, "k", "v")
        assert engine.get_all_metadata(node) == [("k", "v")]
        assert read_header(db_path)["arena_used"] == capacity
        return
    with pytest.raises(RuntimeError, match="^Disk Full: Increase file size$"):
        engine.set_metadata(node, "k", "v")
    assert read_header(db_path)["arena_used"] == 4224
    assert node_record(arena_bytes(db_path), node)["metadata"] == 0
    assert engine.get_all_metadata(node) == []
