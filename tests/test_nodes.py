"""Nodes, their vectors and texts, edges, tombstones, counts and the node list."""

import gc

import numpy as np
import pytest

import zorvane_core as zc
from helpers import (
    ARENA_START,
    arena_bytes,
    MB,
    edge_list,
    node_record,
    read_header,
    run_python_json,
    text_block,
    vector_block,
)

F32 = np.float32
CLEAN_CLOSE = 1
DISK_FULL = "Disk Full: Increase file size"
INVALID_OFFSET = "Invalid node offset"


def vec(*values):
    return np.array(values, dtype=F32)


@pytest.mark.parametrize(
    "dim, text, vector_at, text_at, record_at",
    [
        (3, "ab", ARENA_START, ARENA_START + 80, ARENA_START + 128),
        (3, "", ARENA_START, 0, ARENA_START + 128),
        (0, "", ARENA_START, 0, ARENA_START + 64),
        (128, "hello", ARENA_START, ARENA_START + 576, ARENA_START + 640),
    ],
    ids=["3 values, 2-char text", "3 values, no text", "empty vector, no text", "128 values, 5-byte text"],
)
def test_first_node_blocks_lie_in_allocation_order(engine, db_path, dim, text, vector_at, text_at, record_at):
    values = np.arange(dim, dtype=F32) + F32(0.5)
    node = engine.create_node(7, values, text)

    assert node == record_at
    header = read_header(db_path)
    assert (header["arena_used"], header["node_list_head"], header["total_nodes"]) == (record_at + 64, node, 1)
    raw = arena_bytes(db_path)
    assert node_record(raw, node) == {
        "id": 7, "next_node": 0, "edges": 0, "vector": vector_at, "hnsw_levels": 0,
        "node_flags": 0, "reserved": 0, "text": text_at, "metadata": 0,
    }
    assert vector_block(raw, vector_at) == (dim, values.tolist())
    if text:
        assert text_block(raw, text_at) == (len(text), 0, text.encode(), 0)
    assert engine.get_vector(node).tolist() == values.tolist()
    assert engine.get_text(node) == text


@pytest.mark.parametrize("text", ["a\x00b", "\x00", "grüße, ça va", "日本語のテキスト", "emoji 🙂 and \x00 together"])
def test_text_comes_back_unchanged_and_is_stored_as_utf8(engine, db_path, text):
    node = engine.create_node(1, vec(1.0), text)
    assert engine.get_text(node) == text
    encoded = text.encode("utf-8")
    text_at = node_record(arena_bytes(db_path), node)["text"]
    assert text_block(arena_bytes(db_path), text_at) == (len(encoded), 0, encoded, 0)


def test_nodes_are_listed_newest_first_and_tombstones_only_hide_them(engine, db_path):
    # The id is never looked up: three nodes may share it.
    a, b, c = (engine.create_node(7, vec(i, i), f"text {i}") for i in range(3))
    assert len({a, b, c}) == 3
    assert engine.get_all_node_offsets() == [c, b, a]
    assert (engine.count(), engine.total_count()) == (3, 3)

    engine.delete_node(b)
    assert engine.get_all_node_offsets() == [c, a]
    assert (engine.count(), engine.total_count()) == (2, 3)
    assert [engine.is_deleted(n) for n in (a, b, c)] == [False, True, False]
    assert engine.get_vector(b).tolist() == [1.0, 1.0]
    assert engine.get_text(b) == "text 1"

    # In the file the deleted record stays on the node list, marked.
    raw = arena_bytes(db_path)
    header = read_header(db_path)
    assert (header["node_list_head"], header["total_nodes"], header["deleted_nodes"]) == (c, 3, 1)
    assert [node_record(raw, n)["next_node"] for n in (c, b, a)] == [b, a, 0]
    assert [node_record(raw, n)["node_flags"] for n in (a, b, c)] == [0, 1, 0]

    engine.delete_node(b)
    assert (engine.count(), engine.total_count()) == (2, 3)
    assert read_header(db_path)["deleted_nodes"] == 1


@pytest.mark.parametrize(
    "call, outcome",
    [
        (lambda e, n: e.get_text(0), ""),
        (lambda e, n: e.is_deleted(0), True),
        (lambda e, n: e.get_vector(0), (RuntimeError, "Node has no vector")),
        (lambda e, n: e.delete_node(0), (RuntimeError, INVALID_OFFSET)),
        (lambda e, n: e.add_edge(0, n, 1.0), (RuntimeError, INVALID_OFFSET)),
    ],
    ids=["get_text", "is_deleted", "get_vector", "delete_node", "add_edge source"],
)
def test_offset_zero_names_no_node(engine, db_path, call, outcome):
    node = engine.create_node(1, vec(1.0))
    before = arena_bytes(db_path)
    if isinstance(outcome, tuple):
        error, message = outcome
        with pytest.raises(error) as raised:
            call(engine, node)
        assert str(raised.value) == message
    else:
        assert call(engine, node) == outcome
    assert arena_bytes(db_path) == before
    assert engine.count() == 1


def test_every_edge_builds_a_grown_copy_of_the_list(engine, db_path):
    source = engine.create_node(1, vec(1, 2, 3))
    other = engine.create_node(2, vec(4, 5, 6))
    # Targets are stored as given: another node, the source itself, a repeat, and an offset that names no node.
    edges = [(other, 0.5), (source, 1.0), (other, 0.1), (123, -2.0), (0, 3.25)]
    first_copy = read_header(db_path)["arena_used"]
    for target, weight in edges:
        engine.add_edge(source, target, weight)

    raw = arena_bytes(db_path)
    expected = [(target, float(F32(weight)), 1) for target, weight in edges]
    offset = first_copy
    for copy, capacity in enumerate([4, 2, 4, 6, 8], start=1):
        assert edge_list(raw, offset) == (copy, capacity, expected[:copy])
        live, offset = offset, offset + 8 + 16 * capacity
    assert node_record(raw, source)["edges"] == live
    assert read_header(db_path)["arena_used"] == offset
    assert node_record(raw, other)["edges"] == 0


# A node with an empty vector and the text "ab": vector block [4096, 4160),
# text block [4160, 4171), record [4224, 4288).
@pytest.mark.parametrize(
    "text, capacity, arena_used_after",
    [
        ("ab", 4288, None),  # the record ends exactly at capacity
        ("ab", 4287, 4171),  # the record does not fit; vector and text blocks stay as dead space
        ("ab", 4170, 4160),  # the text block does not fit; the vector block stays
        ("", 4159, 4096),  # not even the vector block fits
    ],
)
def test_create_node_disk_full_at_the_exact_capacity_bound(db_path, text, capacity, arena_used_after):
    engine = zc.KVEngine(db_path, capacity, zc.DistanceMetric.L2)
    if arena_used_after is None:
        node = engine.create_node(1, vec(), text)
        assert node == capacity - 64
        assert read_header(db_path)["arena_used"] == capacity
        assert engine.get_text(node) == text
        return
    with pytest.raises(RuntimeError, match=f"^{DISK_FULL}$"):
        engine.create_node(1, vec(), text)
    header = read_header(db_path)
    assert header["arena_used"] == arena_used_after
    assert (header["node_list_head"], header["total_nodes"]) == (0, 0)
    assert engine.get_all_node_offsets() == []


# The node fills [4096, 4224), its first edge list [4224, 4296); the second list needs 40 bytes.
@pytest.mark.parametrize("capacity, fits", [(4336, True), (4335, False)])
def test_add_edge_disk_full_keeps_the_old_list(db_path, capacity, fits):
    engine = zc.KVEngine(db_path, capacity, zc.DistanceMetric.L2)
    node = engine.create_node(1, vec())
    engine.add_edge(node, 4096, 0.5)
    if fits:
        engine.add_edge(node, 8192, 0.25)
        raw = arena_bytes(db_path)
        assert edge_list(raw, node_record(raw, node)["edges"]) == (2, 2, [(4096, 0.5, 1), (8192, 0.25, 1)])
        return
    with pytest.raises(RuntimeError, match=f"^{DISK_FULL}$"):
        engine.add_edge(node, 8192, 0.25)
    raw = arena_bytes(db_path)
    assert read_header(db_path)["arena_used"] == 4296
    assert node_record(raw, node)["edges"] == 4224
    assert edge_list(raw, 4224) == (1, 4, [(4096, 0.5, 1)])


def test_vector_is_a_writable_view_of_the_file(engine, db_path):
    node = engine.create_node(1, vec(1, 2, 3))
    view = engine.get_vector(node)
    assert (view.dtype, view.shape, view.flags.writeable, view.flags.c_contiguous) == (F32, (3,), True, True)

    view[0] = 5.0
    assert engine.get_vector(node).tolist() == [5.0, 2.0, 3.0]
    assert np.shares_memory(view, engine.get_vector(node))
    raw = arena_bytes(db_path)
    assert vector_block(raw, node_record(raw, node)["vector"]) == (3, [5.0, 2.0, 3.0])


def test_vector_view_keeps_the_engine_open_until_it_goes(db_path):
    engine = zc.KVEngine(db_path, MB, zc.DistanceMetric.L2)
    node = engine.create_node(1, vec(1, 2))
    view = engine.get_vector(node)
    del engine
    gc.collect()
    assert read_header(db_path)["flags"] & CLEAN_CLOSE == 0

    view[1] = 9.0  # still the live mapping
    del view
    gc.collect()
    assert read_header(db_path)["flags"] & CLEAN_CLOSE
    assert zc.KVEngine(db_path, MB, zc.DistanceMetric.L2).get_vector(node).tolist() == [1.0, 9.0]


# --- offsets that name no record, and records damaged in the file -------------
#
# Each case runs in a child interpreter so that a crash fails the test instead
# of killing pytest. The child builds a small database, picks the offset, calls
# every method that takes a node offset and reports, per method, what it
# raised and whether any byte of the file changed.

_DATABASE = """
import json, struct
import numpy as np
import zorvane_core as zc

path = {path!r}
SIZE = 1 << 18
e = zc.KVEngine(path, SIZE, zc.DistanceMetric.L2)
wide = e.create_node(1, np.ones(128, np.float32), "text")  # its vector block spans [4096, 4672)
node = e.insert(2, np.ones(128, np.float32))
e.add_edge(node, wide, 1.0)
victim = e.create_node(3, np.ones(128, np.float32))
e.add_edge(victim, node, 1.0)
e.set_metadata(victim, "key", "v" * 200)
cm = zc.ContextManager(e)

def raw():
    with open(path, "rb") as f:
        return f.read()

def patch(offset, fmt, value):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack(fmt, value))

def outcome(call):
    before = raw()
    try:
        result = ["returned", repr(call())]
    except Exception as error:
        result = [type(error).__name__, str(error)]
    return result + [raw() != before]
"""

_PICK_OFFSET = {
    # A copy of a live record, 8-aligned inside a metadata value above it.
    "not a multiple of 64": """
entry = struct.unpack_from("<Q", raw(), victim + 0x38)[0]
offset = entry + 32 if (entry + 32) % 64 else entry + 40
with open(path, "r+b") as f:
    f.seek(offset)
    f.write(raw()[victim:victim + 64])
""",
    "inside the header": "offset = 64",
    "just below the arena": "offset = 4096 - 64",
    "inside a vector block": "offset = 4096 + 64",
    # A perfect copy of a live record, placed where nothing has been handed out yet.
    "a record copy at arena_used": """
arena_used = struct.unpack_from("<Q", raw(), 8)[0]
offset = (arena_used + 63) // 64 * 64
with open(path, "r+b") as f:
    f.seek(offset)
    f.write(raw()[victim:victim + 64])
""",
    "beyond the mapping": "offset = SIZE + 4096",
    "2**64 - 64": "offset = 2**64 - 64",
    "vector field 0": "offset = victim; patch(victim + 0x18, '<Q', 0)",
    "vector field beyond the file": "offset = victim; patch(victim + 0x18, '<Q', 2**63)",
    "vector field at the record itself": "offset = victim; patch(victim + 0x18, '<Q', victim)",
    "vector field not 64-aligned": "offset = victim; patch(victim + 0x18, '<Q', victim - 576 + 8)",
    "vector dim running into the record": "offset = victim; patch(victim - 576, '<I', 200)",
}

_CALL_EVERY_METHOD = """
calls = {
    "get_vector": lambda: e.get_vector(offset),
    "get_text": lambda: e.get_text(offset),
    "add_edge source": lambda: e.add_edge(offset, node, 0.5),
    "delete_node": lambda: e.delete_node(offset),
    "is_deleted": lambda: e.is_deleted(offset),
    "set_metadata": lambda: e.set_metadata(offset, "key", "value"),
    "get_metadata": lambda: e.get_metadata(offset, "key"),
    "get_all_metadata": lambda: e.get_all_metadata(offset),
    "update_node": lambda: e.update_node(offset, 9, np.ones(128, np.float32)),
    "init_hnsw": lambda: e.init_hnsw(offset),
    "add_hnsw_link node": lambda: e.add_hnsw_link(offset, 0, node, 1.0),
    "add_hnsw_link neighbour": lambda: e.add_hnsw_link(node, 0, offset, 1.0),
    "ContextManager.observe": lambda: (cm.observe(offset), cm.get_context()),
}
print(json.dumps({name: outcome(call) for name, call in calls.items()}))
"""


@pytest.mark.parametrize("kind", list(_PICK_OFFSET))
def test_offsets_that_name_no_record_are_refused_by_every_method(db_path, kind):
    code = _DATABASE.format(path=db_path) + _PICK_OFFSET[kind] + _CALL_EVERY_METHOD
    outcomes = run_python_json(code)
    refused = ["RuntimeError", INVALID_OFFSET, False]
    expected = {name: refused for name in outcomes}
    expected["ContextManager.observe"] = ["returned", "(None, [])", False]
    assert outcomes == expected


# Damage to an offset or length inside the file is reported, never followed.
_DAMAGE = {
    "text offset beyond the arena": ("patch(victim + 0x30, '<Q', 2**40)", "e.get_text(victim)"),
    "text offset above its record": ("patch(victim + 0x30, '<Q', victim + 64)", "e.get_text(victim)"),
    "text length running into the record": (
        "patch(struct.unpack_from('<Q', raw(), wide + 0x30)[0], '<I', 1000)", "e.get_text(wide)"),
    "edges offset beyond the arena": ("patch(victim + 0x10, '<Q', 2**40)", "e.add_edge(victim, node, 1.0)"),
    "edge count above capacity": (
        "patch(struct.unpack_from('<Q', raw(), victim + 0x10)[0], '<I', 5)", "e.add_edge(victim, node, 1.0)"),
    "edge capacity beyond the arena": (
        "patch(struct.unpack_from('<Q', raw(), victim + 0x10)[0] + 4, '<I', 2**31)", "e.add_edge(victim, node, 1.0)"),
    "node list cycle": ("patch(victim + 0x08, '<Q', victim)", "e.get_all_node_offsets()"),
    "node list leading outside the arena": ("patch(victim + 0x08, '<Q', 2**40)", "e.get_all_node_offsets()"),
    "node list head not a record": ("patch(0x70, '<Q', 4096 + 8)", "e.get_all_node_offsets()"),
    "metadata offset beyond the arena": ("patch(victim + 0x38, '<Q', 2**40)", "e.get_metadata(victim, 'x')"),
    "metadata entry linking to itself": (
        "m = struct.unpack_from('<Q', raw(), victim + 0x38)[0]; patch(m, '<Q', m)", "e.get_all_metadata(victim)"),
    "metadata key length running past the arena": (
        "patch(struct.unpack_from('<Q', raw(), victim + 0x38)[0] + 8, '<I', 2**20)", "e.get_metadata(victim, 'x')"),
}


@pytest.mark.parametrize("kind", list(_DAMAGE))
def test_damaged_records_raise_instead_of_being_followed(db_path, kind):
    damage, call = _DAMAGE[kind]
    code = _DATABASE.format(path=db_path) + damage + f"\nprint(json.dumps(outcome(lambda: {call})))\n"
    error, message, changed = run_python_json(code)
    assert (error, changed) == ("RuntimeError", False)
    assert message.startswith("Corrupt database file")


def test_context_manager_skips_a_damaged_edge_list(db_path):
    code = _DATABASE.format(path=db_path) + """
patch(victim + 0x10, '<Q', 2**40)
print(json.dumps(outcome(lambda: (cm.observe(victim), cm.get_context()))))
"""
    assert run_python_json(code) == ["returned", "(None, [])", False]
