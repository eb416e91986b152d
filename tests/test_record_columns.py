"""`read_fields` and `read_vectors`: the native reads behind a memory's
column view. Values must read back typed as the filter form writes them,
vectors as the engine holds them, and a wrong offset or a damaged file must
raise, never crash or read outside the file."""

import struct

import numpy as np
import pytest

import zorvane_core as zc
from zorvane.tools import _native
from harness.corrupt import build_template
from helpers import MB, patch_header, read_header, run_python

KEY = "zv:f:n"
METADATA = 0x38
ABSENT, NULL, FALSE, TRUE, NUMBER, STRING, OTHER = range(7)

# stored text -> (kind, number or None, text)
FORMS = {
    "null": (NULL, None, ""), "true": (TRUE, None, ""), "false": (FALSE, None, ""),
    "s": (STRING, None, ""), "shome": (STRING, None, "home"), "s\u00e9\u6f22": (STRING, None, "\u00e9\u6f22"),
    "snull": (STRING, None, "null"), "0": (NUMBER, 0.0, ""), "-0": (NUMBER, -0.0, ""), "2020": (NUMBER, 2020.0, ""),
    "-999999999999999": (NUMBER, -999999999999999.0, ""), "1.5": (NUMBER, 1.5, ""), "1e-07": (NUMBER, 1e-07, ""),
    "1.7976931348623157e+308": (NUMBER, 1.7976931348623157e308, ""), "inf": (NUMBER, np.inf, ""),
    "-inf": (NUMBER, -np.inf, ""),
    # ints of 16 digits or more, and texts of no known form, are left whole to the caller
    "1000000000000000": (OTHER, None, "1000000000000000"), "9007199254740993": (OTHER, None, "9007199254740993"),
    "-" + "1" * 400: (OTHER, None, "-" + "1" * 400), "": (OTHER, None, ""), "-": (OTHER, None, "-"),
    "1.5x": (OTHER, None, "1.5x"), "TRUE": (OTHER, None, "TRUE"),
}


def vec(i, dim=4):
    return np.arange(dim, dtype=np.float32) + i


@pytest.fixture
def nodes(tmp_path):
    """One node per stored form, one without the key, one whose key is
    shadowed by a newer entry; returns (view path, engine, offsets)."""
    path = str(tmp_path / "columns.db")
    engine = zc.KVEngine(path, 4 * MB, zc.DistanceMetric.L2)
    offsets = []
    for i, text in enumerate(FORMS):
        offsets.append(engine.create_node(i, vec(i)))
        engine.set_metadata(offsets[-1], "other", "sx")
        engine.set_metadata(offsets[-1], KEY, text)
    bare = engine.create_node(1000, vec(1000))
    shadowed = engine.create_node(1001, vec(1001))
    engine.set_metadata(shadowed, KEY, "sold")
    engine.set_metadata(shadowed, KEY, "7")
    return path, engine, offsets + [bare, shadowed]


def test_each_value_reads_back_typed_as_it_is_stored(nodes):
    path, engine, offsets = nodes
    view = _native.FileView(path)
    (kinds, numbers, texts), (other_kinds, _, other_texts) = _native.read_fields(
        view, np.array(offsets[::-1], np.uint64), [KEY, "other"])
    expected = list(FORMS.values()) + [(ABSENT, None, ""), (NUMBER, 7.0, "")]
    got = list(zip(kinds.tolist(), numbers.tolist(), texts))[::-1]
    for (kind, number, text), (want_kind, want_number, want_text) in zip(got, expected):
        assert (kind, text) == (want_kind, want_text)
        assert number == want_number if want_number is not None else np.isnan(number)
        assert np.signbit(number) == (want_number is not None and np.signbit(want_number))
    assert other_kinds.tolist()[::-1] == [STRING] * len(FORMS) + [ABSENT, ABSENT]
    assert other_texts[::-1][0] == "x"


def test_vectors_read_back_as_the_engine_holds_them_and_writes_are_seen(nodes):
    path, engine, offsets = nodes
    view = _native.FileView(path)
    late = engine.create_node(2000, vec(2000))
    engine.set_metadata(late, KEY, "true")
    rows = np.array(offsets + [late], np.uint64)
    matrix = _native.read_vectors(view, rows)
    assert matrix.dtype == np.float32 and matrix.shape == (len(rows), 4)
    assert all((matrix[i] == engine.get_vector(int(o))).all() for i, o in enumerate(rows))
    assert _native.read_fields(view, rows[-1:], [KEY])[0][0].tolist() == [TRUE]
    assert _native.read_vectors(view, np.zeros(0, np.uint64)).shape == (0, 0)
    other = engine.create_node(2001, np.ones(8, np.float32))
    with pytest.raises(ValueError, match=f"node {other} has a vector of dimension 8, not 4"):
        _native.read_vectors(view, np.array([offsets[0], other], np.uint64))


@pytest.mark.parametrize("offset", [0, 1, 4096, 4096 + 8, 1 << 40, 2**64 - 64], ids=str)
def test_an_offset_that_is_no_node_record_is_refused(nodes, offset):
    path, _, offsets = nodes
    view = _native.FileView(path)
    rows = np.array([offsets[0], offset], np.uint64)
    with pytest.raises(ValueError, match="Invalid node offset"):
        _native.read_fields(view, rows, [KEY])
    with pytest.raises(ValueError, match="Invalid node offset"):
        _native.read_vectors(view, rows)


def read_u64(path, offset):
    with open(path, "rb") as f:
        f.seek(offset)
        return struct.unpack("<Q", f.read(8))[0]


def patch(path, offset, fmt, value):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack(fmt, value))


def point_metadata_past_the_arena(path, node, used):
    patch(path, node + METADATA, "<Q", used)


def stretch_a_metadata_value(path, node, used):
    patch(path, read_u64(path, node + METADATA) + 12, "<I", used)


def loop_a_metadata_chain(path, node, used):
    newest = read_u64(path, node + METADATA)
    patch(path, read_u64(path, newest), "<Q", newest)


def clear_the_magic(path, node, used):
    patch_header(path, magic=0)


@pytest.mark.parametrize("damage", [point_metadata_past_the_arena, stretch_a_metadata_value, loop_a_metadata_chain,
                                    clear_the_magic], ids=lambda f: f.__name__)
def test_damage_raises_corrupt_database_file(nodes, damage):
    path, engine, offsets = nodes
    del engine
    node = offsets[-1]  # its chain holds two entries of the key: the walk meets the older
    damage(path, node, read_header(path)["arena_used"])
    view = _native.FileView(path)
    with pytest.raises(RuntimeError, match="^Corrupt database file: "):
        _native.read_fields(view, np.array([node], np.uint64), ["absent key"])


def test_seeded_damage_never_crashes_or_hangs(tmp_path):
    # Every node offset of the sound file is read from each damaged copy in
    # one child, so a crash shows as its exit status and a hang as the timeout.
    template_path = str(tmp_path / "template.db")
    build_template(template_path)
    result = run_python(f"""
        import numpy as np
        from zorvane.tools import _native
        from harness.corrupt import mutate
        from harness.dbfile import RawDatabase
        template = open({template_path!r}, "rb").read()
        regions = RawDatabase(template).regions()
        offsets = np.array(_native.scan_records({template_path!r}, "kind", "n")[0], np.uint64)
        refused = 0
        for case in range(400):
            data, _ = mutate(template, regions, 37, case)
            path = {str(tmp_path)!r} + "/case.db"
            with open(path, "wb") as f:
                f.write(data)
            try:
                view = _native.FileView(path)
                _native.read_fields(view, offsets, ["kind", "n", "zv:f:x"])
                _native.read_vectors(view, offsets)
            except RuntimeError as e:
                assert str(e).startswith("Corrupt database file: "), e
                refused += 1
            except ValueError as e:
                assert str(e).startswith(("Invalid node offset", "node ")), e
                refused += 1
        print(refused)
    """, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    assert int(result.stdout) > 20
