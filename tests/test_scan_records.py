"""`scan_records`: one native pass listing live nodes with an id key and a marker.

The scan must agree with the engine's own answers (the live-node list and
the effective metadata values), see what an engine open in this process has
written, and turn every kind of damage into RuntimeError, never a crash.
"""

import os
import struct

import numpy as np
import pytest

import zorvane_core as zc
from zorvane.tools import _native
from harness.corrupt import build_template
from helpers import MB, patch_header, read_header, run_python

ID, MARK = "zv:id", "zv:meta"
NEXT_NODE, METADATA = 0x08, 0x38


def vec(i):
    return np.array([i, 1, 2, 3], dtype=np.float32)


def build(engine):
    """Nodes that cover every case; returns {name: offset}."""
    nodes = {}

    def node(name, *pairs):
        offset = engine.create_node(len(nodes), vec(len(nodes)))
        for key, value in pairs:
            engine.set_metadata(offset, key, value)
        nodes[name] = offset

    node("both", (MARK, "{}"), ("other", "x"), (ID, '"a"'))
    node("id only", (ID, "42"))
    node("marker only", (MARK, '{"k":1}'))
    node("neither", ("zv:i", "short key"), ("zv:idx", "longer key"))
    node("bare")
    node("shadowed", (ID, '"old"'), (MARK, "{}"), (ID, '"new"'))
    node("shadowed unmarked", (ID, '"old"'), (ID, '"new"'))
    node("id before marker", (ID, '"b"'), (MARK, "{}"))
    node("marker not an object", (MARK, "{}"), (MARK, ""), (ID, '"c"'))
    node("empty id", (ID, ""))
    node("non-ascii", (ID, '"\u00e9\u6f22\U0001f600"'))
    node("deleted", (MARK, "{}"), (ID, '"gone"'))
    engine.delete_node(nodes["deleted"])
    return nodes


def engine_view(engine, id_key=ID, marker_key=MARK):
    """The same three lists, from the engine's own calls."""
    offsets = engine.get_all_node_offsets()
    ids, marked = [], []
    for offset in offsets:
        pairs = dict(engine.get_all_metadata(offset))
        ids.append(engine.get_metadata(offset, id_key) if id_key in pairs else None)
        marked.append(marker_key in pairs and engine.get_metadata(offset, marker_key).startswith("{"))
    return offsets, ids, marked


@pytest.fixture
def built(tmp_path):
    path = str(tmp_path / "scan.db")
    engine = zc.KVEngine(path, 4 * MB, zc.DistanceMetric.L2)
    nodes = build(engine)
    return path, engine, nodes


@pytest.fixture
def closed(tmp_path):
    """The same nodes in a file whose engine is closed, and the engine's view of them."""
    path = str(tmp_path / "scan.db")
    engine = zc.KVEngine(path, 4 * MB, zc.DistanceMetric.L2)
    nodes = build(engine)
    expected = engine_view(engine)
    del engine
    return path, nodes, expected


def test_the_scan_agrees_with_the_engine(built):
    path, engine, nodes = built
    offsets, ids, marked = _native.scan_records(path, ID, MARK)
    assert offsets.dtype == np.uint64 and marked.dtype == np.bool_
    assert (offsets.tolist(), ids, marked.tolist()) == engine_view(engine)
    by_name = dict(zip(offsets.tolist(), zip(ids, marked.tolist())))
    assert by_name[nodes["shadowed"]] == ('"new"', True)
    assert by_name[nodes["shadowed unmarked"]] == ('"new"', False)
    assert by_name[nodes["empty id"]] == ("", False)
    assert by_name[nodes["neither"]] == (None, False)
    assert nodes["deleted"] not in by_name


@pytest.mark.parametrize("id_key, marker_key", [("zv:idx", "zv:i"), (MARK, MARK), ("", "other"), ("none", "none")])
def test_any_pair_of_keys_agrees_with_the_engine(built, id_key, marker_key):
    path, engine, _ = built
    offsets, ids, marked = _native.scan_records(path, id_key, marker_key)
    assert (offsets.tolist(), ids, marked.tolist()) == engine_view(engine, id_key, marker_key)


def test_the_scan_sees_writes_of_an_engine_still_open(built):
    path, engine, _ = built
    before = _native.scan_records(path, ID, MARK)[0]
    late = engine.create_node(500, vec(500))
    engine.set_metadata(late, ID, '"late"')
    offsets, ids, marked = _native.scan_records(path, ID, MARK)
    assert offsets[0] == late and ids[0] == '"late"' and not marked[0]
    assert offsets[1:].tolist() == before.tolist()
    engine.delete_node(late)
    assert _native.scan_records(path, ID, MARK)[0].tolist() == before.tolist()


def test_an_empty_database_gives_empty_results(tmp_path):
    path = str(tmp_path / "empty.db")
    zc.KVEngine(path, MB)
    offsets, ids, marked = _native.scan_records(path, ID, MARK)
    assert offsets.shape == (0,) and ids == [] and marked.shape == (0,)


def test_an_invalid_utf8_id_round_trips_through_surrogateescape(tmp_path):
    path = str(tmp_path / "bytes.db")
    engine = zc.KVEngine(path, MB)
    node = engine.create_node(1, vec(1))
    engine.set_metadata(node, ID, '"abc"')
    del engine
    data = bytearray(open(path, "rb").read())
    at = data.index(b'"abc"')
    data[at + 1] = 0xFF
    open(path, "wb").write(data)
    [value] = _native.scan_records(path, ID, MARK)[1]
    assert value.encode("utf-8", "surrogateescape") == b'"\xffbc"'


# ------------------------------------------------------------- damage

def patch_u64(path, offset, value):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack("<Q", value))


def read_u64(path, offset):
    with open(path, "rb") as f:
        f.seek(offset)
        return struct.unpack("<Q", f.read(8))[0]


def break_next_pointer(path, nodes, used):
    patch_u64(path, nodes["both"] + NEXT_NODE, used + 64)


def break_next_into_misalignment(path, nodes, used):
    patch_u64(path, nodes["bare"] + NEXT_NODE, nodes["neither"] + 8)


def loop_the_node_list(path, nodes, used):
    patch_u64(path, nodes["both"] + NEXT_NODE, nodes["non-ascii"])


def point_metadata_past_the_arena(path, nodes, used):
    patch_u64(path, nodes["id only"] + METADATA, used)


def stretch_a_metadata_value(path, nodes, used):
    entry = read_u64(path, nodes["id only"] + METADATA)
    with open(path, "r+b") as f:
        f.seek(entry + 12)
        f.write(struct.pack("<I", used))


def loop_a_metadata_chain(path, nodes, used):
    # The older entry leads back to the newer: a loop the walk must refuse.
    # Neither key is on this node, so the walk reaches the end of its chain.
    newest = read_u64(path, nodes["neither"] + METADATA)
    patch_u64(path, read_u64(path, newest), newest)


def shrink_the_arena_below_the_head(path, nodes, used):
    patch_header(path, arena_used=nodes["deleted"])


def claim_an_arena_beyond_the_file(path, nodes, used):
    patch_header(path, arena_used=1 << 62)
    patch_u64(path, nodes["id only"] + METADATA, os.path.getsize(path) + 4096)


def clear_the_magic(path, nodes, used):
    patch_header(path, magic=0)


def cut_the_file_inside_the_header(path, nodes, used):
    os.truncate(path, 100)


@pytest.mark.parametrize("damage", [
    break_next_pointer, break_next_into_misalignment, loop_the_node_list, point_metadata_past_the_arena,
    stretch_a_metadata_value, loop_a_metadata_chain, shrink_the_arena_below_the_head, claim_an_arena_beyond_the_file, clear_the_magic,
    cut_the_file_inside_the_header,
], ids=lambda f: f.__name__)
def test_damage_raises_corrupt_database_file(closed, damage):
    path, nodes, _ = closed
    damage(path, nodes, read_header(path)["arena_used"])
    before = open(path, "rb").read()
    with pytest.raises(RuntimeError, match="^Corrupt database file: "):
        _native.scan_records(path, ID, MARK)
    assert open(path, "rb").read() == before


def test_an_arena_end_beyond_the_file_is_capped_to_its_length(closed):
    path, _, expected = closed
    patch_header(path, arena_used=1 << 62)
    offsets, ids, marked = _native.scan_records(path, ID, MARK)
    assert (offsets.tolist(), ids, marked.tolist()) == expected


def test_seeded_damage_never_crashes_or_hangs(tmp_path):
    # One child runs every case, so a crash shows as its exit status and a
    # hang as the timeout.
    template_path = str(tmp_path / "template.db")
    build_template(template_path)
    result = run_python(f"""
        from zorvane.tools import _native
        from harness.corrupt import mutate
        from harness.dbfile import RawDatabase
        template = open({template_path!r}, "rb").read()
        regions = RawDatabase(template).regions()
        refused = 0
        for case in range(400):
            data, _ = mutate(template, regions, 31, case)
            path = {str(tmp_path)!r} + "/case.db"
            with open(path, "wb") as f:
                f.write(data)
            try:
                _native.scan_records(path, "kind", "n")
            except RuntimeError as e:
                assert str(e).startswith("Corrupt database file: "), e
                refused += 1
        print(refused)
    """, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    assert int(result.stdout) > 50
