"""The database file: its header bytes, open, reopen, recovery after an unclean
end, the refusals that leave a file untouched, and the arena's capacity bound."""

import enum
import os
import re
import signal
import struct
import zlib

import numpy as np
import pytest

import zorvane_core as zc
from helpers import (ARENA_START, HEADER_FIELDS, MB, level_table, patch_header, read_bytes, read_durable_point,
                     read_header, run_python)

CLEAN_CLOSE = 1
INSERT_IN_PROGRESS = 2
DISK_FULL = "Disk Full: Increase file size"


def header_crc_of(path):
    return zlib.crc32(read_bytes(path, 0, 56))


def reseal(path):
    """Stores a header_crc that matches the header bytes as they now are."""
    patch_header(path, header_crc=header_crc_of(path))


def align64(n):
    return (n + 63) // 64 * 64


def node_end(dim):
    """Offset of the record and end of the first node of a new file, without
    text: a 64-aligned vector block of 64 + 4*dim bytes, then a 64-aligned
    64-byte record."""
    record = ARENA_START + align64(64 + 4 * dim)
    return record, record + 64


def vec(*values):
    return np.array(values, dtype=np.float32)


@pytest.fixture(scope="module")
def indexed_template(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("template") / "indexed.db")
    engine = zc.KVEngine(path, MB, zc.DistanceMetric.L2)
    offsets = [engine.insert(i, vec(i, i % 3, 1.0, -i)) for i in range(8)]
    engine.create_node(100, vec(0.5, 0.5, 0.5, 0.5))
    del engine
    return read_bytes(path), offsets


@pytest.fixture
def indexed_db(db_path, indexed_template):
    """A cleanly closed 1 MiB L2 database: eight indexed nodes and one plain node.
    Returns the path and the offsets of the indexed nodes."""
    content, offsets = indexed_template
    with open(db_path, "wb") as f:
        f.write(content)
    return db_path, offsets


# --- the header of a new file ------------------------------------------------

@pytest.mark.parametrize("metric, size", [
    (zc.DistanceMetric.COSINE, 4096),
    (zc.DistanceMetric.L2, 64 * 1024),
    (zc.DistanceMetric.INNER_PRODUCT, 64 * 1024 + 1),
])
def test_new_file_header_bytes(db_path, metric, size):
    engine = zc.KVEngine(db_path, size, metric)
    raw = read_bytes(db_path)
    assert len(raw) == size
    assert raw[:4] == b"NVRZ"
    assert read_header(db_path) == {
        "magic": 0x5A52564E, "version": 4, "arena_used": 4096, "capacity": size,
        "entry_point": 0, "max_level": -1, "hnsw_m": 16, "ef_construction": 100,
        "flags": 0, "header_crc": zlib.crc32(raw[:56]),
        "checkpoint_arena_used": 4096, "checkpoint_entry_point": 0, "checkpoint_max_level": -1,
        "metric": metric.value, "total_nodes": 0, "deleted_nodes": 0, "node_list_head": 0,
    }
    # the durable point names the empty list; reserved words, the rest of the
    # header tail and the arena are all zero
    assert read_durable_point(db_path) == {"node_list_head": 0, "arena_used": 4096, "total_nodes": 0, "deleted_nodes": 0}
    for start, end in [(0x18, 0x20), (0x3C, 0x40), (0x54, 0x58), (0x5C, 0x60), (0xA0, size)]:
        assert raw[start:end] == bytes(end - start), hex(start)
    assert engine.is_valid()
    assert (engine.count(), engine.total_count()) == (0, 0)


def test_close_leaves_header_clean_with_checkpoint_equal_to_live_fields(db_path):
    engine = zc.KVEngine(db_path, MB, zc.DistanceMetric.L2)
    for i in range(5):
        engine.insert(i, vec(i, 2 * i, 1.0))
    engine.create_node(9, vec(1.0, 1.0, 1.0))
    while_open = read_header(db_path)
    assert while_open["checkpoint_arena_used"] < while_open["arena_used"]
    del engine

    closed = read_header(db_path)
    assert closed["flags"] == CLEAN_CLOSE
    assert closed["header_crc"] == header_crc_of(db_path)
    for live in ("arena_used", "entry_point", "max_level"):
        assert closed["checkpoint_" + live] == closed[live] == while_open[live]


# --- reopening ----------------------------------------------------------------

def test_reopen_keeps_metric_and_capacity_and_grows_only_the_file(db_path):
    record, end = node_end(16)
    first = zc.KVEngine(db_path, end, zc.DistanceMetric.L2)
    del first

    engine = zc.KVEngine(db_path, 4 * MB, zc.DistanceMetric.INNER_PRODUCT)
    assert os.path.getsize(db_path) == 4 * MB
    assert engine.get_metric() == 1
    assert (read_header(db_path)["capacity"], read_header(db_path)["metric"]) == (end, 1)
    # allocation stays bounded by the stored capacity, not by the larger file
    assert engine.create_node(1, np.ones(16, np.float32)) == record
    with pytest.raises(RuntimeError, match=DISK_FULL):
        engine.create_node(2, np.ones(16, np.float32))
    assert read_header(db_path)["arena_used"] == end


def test_clean_reopen_changes_only_clean_close_and_crc(indexed_db):
    path, _ = indexed_db
    closed = read_bytes(path)
    engine = zc.KVEngine(path, len(closed), zc.DistanceMetric.COSINE)
    opened = read_bytes(path)

    changed = np.flatnonzero(np.frombuffer(closed, np.uint8) != np.frombuffer(opened, np.uint8))
    assert set(changed) <= set(range(0x34, 0x3C))  # flags and header_crc
    flags_before, = struct.unpack_from("<I", closed, 0x34)
    flags_after, = struct.unpack_from("<I", opened, 0x34)
    assert flags_after == flags_before & ~CLEAN_CLOSE
    assert struct.unpack_from("<I", opened, 0x38)[0] == zlib.crc32(opened[:56])

    del engine  # an open and close without writes gives back the same file
    assert read_bytes(path) == closed


def test_is_valid_follows_the_header_checksum(db_path):
    engine = zc.KVEngine(db_path, MB, zc.DistanceMetric.L2)
    assert engine.is_valid()
    engine.create_node(1, vec(1, 2, 3))
    assert not engine.is_valid()  # arena_used moved, the stored CRC did not
    engine.insert(2, vec(3, 2, 1))
    assert engine.is_valid()
    engine.create_node(3, vec(0, 0, 1))
    assert not engine.is_valid()
    del engine
    assert zc.KVEngine(db_path, MB, zc.DistanceMetric.L2).is_valid()


def test_sync_returns_none_and_does_not_reseal_but_moves_the_durable_point(engine, db_path):
    node = engine.create_node(1, vec(1, 2, 3))
    before = read_bytes(db_path, 0, 4096)
    assert engine.sync() is None
    after = read_bytes(db_path, 0, 4096)
    assert after[:0x78] == before[:0x78] and after[0xA0:] == before[0xA0:]
    assert read_durable_point(db_path) == {"node_list_head": node, "arena_used": node + 64,
                                           "total_nodes": 1, "deleted_nodes": 0}
    assert not engine.is_valid()


def test_failed_insert_leaves_insert_in_progress_until_close(db_path):
    _, end = node_end(16)
    engine = zc.KVEngine(db_path, end, zc.DistanceMetric.L2)
    # the vector and the record fit, the node's level table does not
    with pytest.raises(RuntimeError, match=DISK_FULL):
        engine.insert(1, np.ones(16, np.float32))
    header = read_header(db_path)
    assert header["flags"] & INSERT_IN_PROGRESS
    assert not engine.is_valid()
    del engine
    header = read_header(db_path)
    assert header["flags"] == CLEAN_CLOSE
    assert header["header_crc"] == header_crc_of(db_path)


# --- recovery after an unclean end -------------------------------------------

# flags as left in the file, whether header_crc matches, whether the open
# must treat the file as not closed cleanly
UNCLEAN_ENDS = [
    pytest.param(0, True, True, id="left-open-crc-valid"),
    pytest.param(INSERT_IN_PROGRESS, False, True, id="died-inside-insert"),
    pytest.param(CLEAN_CLOSE | INSERT_IN_PROGRESS, False, True, id="torn-header"),
    pytest.param(CLEAN_CLOSE | 0x10, False, True, id="crc-broken-other-bit-kept"),
    pytest.param(CLEAN_CLOSE, True, False, id="clean-close-no-recovery"),
]


@pytest.mark.parametrize("checkpoint_set", [True, False], ids=["checkpoint", "no-checkpoint"])
@pytest.mark.parametrize("flags, crc_valid, unclean", UNCLEAN_ENDS)
def test_open_recovers_from_patched_unclean_header(indexed_db, flags, crc_valid, unclean, checkpoint_set):
    path, offsets = indexed_db
    closed = read_header(path)
    moved_entry = next(o for o in offsets if o != closed["entry_point"])
    patch_header(path, entry_point=moved_entry, max_level=closed["max_level"] + 1,
                 checkpoint_arena_used=ARENA_START, flags=flags)
    if not checkpoint_set:
        patch_header(path, checkpoint_entry_point=0)
    if crc_valid:
        reseal(path)
    else:
        patch_header(path, header_crc=header_crc_of(path) ^ 0xFFFF)

    engine = zc.KVEngine(path, MB, zc.DistanceMetric.L2)
    header = read_header(path)
    if unclean and checkpoint_set:
        assert (header["entry_point"], header["max_level"]) == (closed["entry_point"], closed["max_level"])
    elif unclean:  # the top level is taken from the entry point's own level table
        assert (header["entry_point"], header["max_level"]) == (moved_entry, level_table(read_bytes(path), moved_entry)[0])
    else:
        assert (header["entry_point"], header["max_level"]) == (moved_entry, closed["max_level"] + 1)
    assert header["arena_used"] == closed["arena_used"]  # never rolled back
    expected_flags = flags & ~CLEAN_CLOSE
    if unclean:
        expected_flags &= ~INSERT_IN_PROGRESS
    assert header["flags"] == expected_flags
    assert header["header_crc"] == header_crc_of(path)
    assert engine.is_valid()
    del engine  # close sets clean_close and clears insert_in_progress only
    assert read_header(path)["flags"] == (flags | CLEAN_CLOSE) & ~INSERT_IN_PROGRESS


def graph_with_entry_above_level_0(path, nodes):
    """A closed L2 file of `nodes` inserted nodes whose entry point sits above
    level 0 (or, for one node, at any level). Returns the vectors and offsets."""
    rng = np.random.default_rng(5)
    while True:
        engine = zc.KVEngine(path, MB, zc.DistanceMetric.L2)
        vectors = rng.standard_normal((nodes, 8)).astype(np.float32)
        offsets = [engine.insert(i, v) for i, v in enumerate(vectors)]
        del engine
        if nodes == 1 or read_header(path)["max_level"] > 0:
            return vectors, offsets
        os.remove(path)


# A process killed inside the end of a checkpoint, after the checkpoint's entry
# point was stored and before its top level was: the first insert of a file
# (old top level -1), or an insert that raised the top level.
@pytest.mark.parametrize("nodes", [1, 60], ids=["first-insert", "insert-raising-the-top"])
def test_recovery_takes_the_top_level_from_the_entry_points_own_table(db_path, nodes):
    vectors, offsets = graph_with_entry_above_level_0(db_path, nodes)
    closed = read_header(db_path)
    patch_header(db_path, flags=0, checkpoint_max_level=closed["max_level"] - 1 if nodes > 1 else -1)
    engine = zc.KVEngine(db_path, MB)
    assert read_header(db_path)["max_level"] == closed["max_level"]
    assert level_table(read_bytes(db_path), closed["entry_point"])[0] == closed["max_level"]
    for vector, offset in zip(vectors, offsets):
        assert engine.search_knn(vector, 1) == [(offset, 0.0)]


CHILD_PRELUDE = """
    import os, signal, numpy as np, zorvane_core as zc
    path = {path!r}
    engine = zc.KVEngine(path, 64 << 20, zc.DistanceMetric.L2)
    rng = np.random.default_rng(7)
    for i in range(20):
        engine.insert(i, rng.random(16, dtype=np.float32))
"""

CHILD_ENDINGS = {
    # leaves the process after complete inserts and a plain node: the header
    # was sealed by the last insert, then arena_used moved
    "exit-after-writes": """
    engine.create_node(99, rng.random(16, dtype=np.float32))
    os._exit(0)
    """,
    # killed while a batch holds the checkpoint open and has allocated past it
    "killed-inside-batch": """
    import struct, threading
    rows = 20000
    batch = threading.Thread(target=engine.insert_batch, args=(
        np.arange(100, 100 + rows, dtype=np.uint64), rng.random((rows, 16), dtype=np.float32), [""] * rows))
    batch.start()
    fd = os.open(path, os.O_RDONLY)
    while batch.is_alive():
        raw = os.pread(fd, 0x48, 0)
        arena_used, = struct.unpack_from("<Q", raw, 0x08)
        flags, = struct.unpack_from("<I", raw, 0x34)
        checkpoint_arena_used, = struct.unpack_from("<Q", raw, 0x40)
        if flags & 2 and arena_used > checkpoint_arena_used:
            os.kill(os.getpid(), signal.SIGKILL)
    os._exit(3)  # the batch ended before its checkpoint was seen
    """,
}


@pytest.mark.parametrize("ending", sorted(CHILD_ENDINGS))
def test_open_recovers_after_process_ends_without_close(db_path, ending):
    child = run_python(CHILD_PRELUDE.format(path=db_path) + CHILD_ENDINGS[ending])
    expected_rc = -signal.SIGKILL if ending == "killed-inside-batch" else 0
    assert child.returncode == expected_rc, child.stderr

    left = read_header(db_path)
    assert not left["flags"] & CLEAN_CLOSE
    if ending == "killed-inside-batch":
        assert left["flags"] & INSERT_IN_PROGRESS
    assert left["checkpoint_entry_point"] != 0
    assert left["arena_used"] > left["checkpoint_arena_used"]

    engine = zc.KVEngine(db_path, 64 * MB, zc.DistanceMetric.L2)
    header = read_header(db_path)
    assert header["flags"] & (CLEAN_CLOSE | INSERT_IN_PROGRESS) == 0
    assert header["entry_point"] == left["checkpoint_entry_point"]
    assert header["max_level"] == left["checkpoint_max_level"]
    assert header["arena_used"] == left["arena_used"]
    # the counters are recounted from the node list: a kill between a push and
    # its count leaves the stored counter one behind
    assert header["total_nodes"] == len(engine.get_all_node_offsets()) + header["deleted_nodes"]
    assert left["total_nodes"] <= header["total_nodes"] <= left["total_nodes"] + 1
    assert engine.is_valid()
    # space written before the end is never handed out again
    assert engine.create_node(1000, np.ones(16, np.float32)) >= left["arena_used"]


# --- refusals -------------------------------------------------------------------

def test_open_failure_names_the_path(tmp_path):
    missing_dir = str(tmp_path / "no" / "such" / "dir" / "memory.db")
    with pytest.raises(RuntimeError) as excinfo:
        zc.KVEngine(missing_dir, MB)
    assert str(excinfo.value) == "open() failed: " + missing_dir

    with pytest.raises(RuntimeError) as excinfo:
        zc.KVEngine(str(tmp_path), MB)  # a directory
    assert str(excinfo.value) == "open() failed: " + str(tmp_path)


def test_path_with_nul_is_refused_without_touching_the_prefix(tmp_path):
    prefix = tmp_path / "notes.txt"
    prefix.write_bytes(b"not a database")
    with pytest.raises(RuntimeError, match="^open\\(\\) failed: "):
        zc.KVEngine(str(prefix) + "\0.db", MB)
    assert prefix.read_bytes() == b"not a database"


@pytest.mark.parametrize("size, error, message", [
    (0, RuntimeError, "^mmap failed$"),
    (1, ValueError, "4096-byte header"),
    (4095, ValueError, "4096-byte header"),
])
def test_size_below_header_creates_no_file(db_path, size, error, message):
    with pytest.raises(error, match=message):
        zc.KVEngine(db_path, size)
    assert not os.path.exists(db_path)


@pytest.mark.parametrize("size, error, message", [
    (0, RuntimeError, "^mmap failed$"),
    (4095, ValueError, "4096-byte header"),
    (4096, ValueError, "capacity"),
    (MB - 1, ValueError, "capacity"),
])
def test_reopen_smaller_than_capacity_leaves_file_unchanged(indexed_db, size, error, message):
    path, _ = indexed_db
    before = read_bytes(path)
    with pytest.raises(error, match=message):
        zc.KVEngine(path, size)
    assert read_bytes(path) == before


# field to patch, value computed from (closed header, indexed offsets), name the error must carry
UNTRUSTED_HEADERS = [
    ("capacity", lambda h, o: 0, "capacity"),
    ("capacity", lambda h, o: 4095, "capacity"),
    ("capacity", lambda h, o: MB + 1, "capacity"),
    ("arena_used", lambda h, o: 4095, "arena_used"),
    ("arena_used", lambda h, o: MB + 64, "arena_used"),
    ("checkpoint_arena_used", lambda h, o: 0, "checkpoint_arena_used"),
    ("checkpoint_arena_used", lambda h, o: MB + 1, "checkpoint_arena_used"),
    ("entry_point", lambda h, o: o[0] + 8, "entry_point"),
    ("entry_point", lambda h, o: 4096, "entry_point"),  # the first vector block
    ("entry_point", lambda h, o: align64(h["arena_used"]), "entry_point"),
    ("entry_point", lambda h, o: 2**64 - 64, "entry_point"),
    ("checkpoint_entry_point", lambda h, o: o[0] + 8, "checkpoint_entry_point"),
    ("checkpoint_entry_point", lambda h, o: align64(h["arena_used"]), "checkpoint_entry_point"),
    ("checkpoint_entry_point", lambda h, o: 2**64 - 64, "checkpoint_entry_point"),
    ("max_level", lambda h, o: -2, "max_level"),
    ("checkpoint_max_level", lambda h, o: -(2**31), "checkpoint_max_level"),
    ("hnsw_m", lambda h, o: 0, "hnsw_m"),
    ("hnsw_m", lambda h, o: 1, "hnsw_m"),
    ("hnsw_m", lambda h, o: 1025, "hnsw_m"),
    ("ef_construction", lambda h, o: 0, "ef_construction"),
]


@pytest.mark.parametrize("field, value_of, named", UNTRUSTED_HEADERS,
                         ids=[f"{f}-{i}" for i, (f, _, _) in enumerate(UNTRUSTED_HEADERS)])
def test_untrusted_header_is_refused_and_file_unchanged(indexed_db, field, value_of, named):
    path, offsets = indexed_db
    patch_header(path, **{field: value_of(read_header(path), offsets)})
    reseal(path)  # a clean header: nothing at open replaces the value
    before = read_bytes(path)
    with pytest.raises(RuntimeError, match=rf"(?<!\w){re.escape(named)}(?!\w)"):
        zc.KVEngine(path, len(before))
    assert read_bytes(path) == before


@pytest.mark.parametrize("entry_point", [lambda o: o[0] + 8, lambda o: 4096, lambda o: 2**64 - 64])
def test_after_an_unclean_end_an_entry_point_that_names_no_node_gives_way_to_the_checkpoint(indexed_db, entry_point):
    # What a power cut can leave: the header written out naming a new entry
    # point whose record never reached the disk.
    path, offsets = indexed_db
    checkpoint = read_header(path)["checkpoint_entry_point"]
    patch_header(path, entry_point=entry_point(offsets), flags=INSERT_IN_PROGRESS)
    engine = zc.KVEngine(path, MB)
    assert read_header(path)["entry_point"] == checkpoint
    assert engine.search_knn(vec(3, 0, 1, -3), 1) == [(offsets[3], 0.0)]


@pytest.mark.parametrize("length", [MB // 2, 4096, 100])
def test_truncated_database_is_refused_and_file_unchanged(indexed_db, length):
    path, _ = indexed_db
    os.truncate(path, length)
    before = read_bytes(path)
    with pytest.raises(RuntimeError, match="capacity"):
        zc.KVEngine(path, MB)
    assert read_bytes(path) == before


def unfinished_creation(size, fields):
    """The header a creation leaves when killed after writing `fields` (in the
    order a new header is written, magic last), the file already at its size."""
    new_values = {"version": 4, "arena_used": 4096, "capacity": size, "max_level": -1,
                  "checkpoint_arena_used": 4096, "checkpoint_max_level": -1, "flags": CLEAN_CLOSE, "metric": 1,
                  "hnsw_m": 16, "ef_construction": 100}
    data = bytearray(size)
    for name in list(new_values)[:fields]:
        off, fmt = HEADER_FIELDS[name]
        struct.pack_into(fmt, data, off, new_values[name])
    return bytes(data)


def sparse(size, writes=()):
    def make(path):
        with open(path, "wb") as f:
            f.truncate(size)
            for offset, data in writes:
                f.seek(offset)
                f.write(data)
    return make


@pytest.mark.parametrize("content", [
    b"",
    bytes(8192),
    sparse(64 * MB),
    sparse(64 * MB, [(40 * MB, bytes(4096))]),  # zeros written in the middle of holes
    unfinished_creation(8192, 1),
    unfinished_creation(8192, 10),
], ids=["empty", "zeros", "sparse", "sparse-with-written-zeros", "creation-killed-early", "creation-killed-before-magic"])
def test_file_that_holds_nothing_becomes_a_new_database(db_path, content):
    if callable(content):
        content(db_path)
    else:
        with open(db_path, "wb") as f:
            f.write(content)
    engine = zc.KVEngine(db_path, 8192, zc.DistanceMetric.L2)
    header = read_header(db_path)
    assert (header["magic"], header["arena_used"], header["capacity"], header["metric"]) == (0x5A52564E, 4096, 8192, 1)
    assert read_bytes(db_path, 0xA0, 4096 - 0xA0) == bytes(4096 - 0xA0)
    assert os.path.getsize(db_path) == 8192
    assert engine.is_valid() and engine.total_count() == 0


def damaged_magic(path, indexed_template):
    data = bytearray(indexed_template[0])
    data[0] ^= 0x01
    with open(path, "wb") as f:
        f.write(data)


def written(content):
    def make(path, _):
        with open(path, "wb") as f:
            f.write(content)
    return make


def sparse_with(writes):
    def make(path, _):
        sparse(8 * MB, writes)(path)
    return make


@pytest.mark.parametrize("make, message", [
    (written(b"my notes\nbuy milk\n"), "Not a database file"),
    (written(b"NVR"), "Not a database file"),
    (written(b"nvrz" + bytes(8188)), "Not a database file"),
    (written(os.urandom(8192)), "Not a database file"),
    # a header without magic but with data beyond it, or a value no creation writes
    (written(unfinished_creation(8192, 10)[:-1] + b"\x01"), "Corrupt database header: the magic number is damaged"),
    (written(unfinished_creation(8192, 10).replace(struct.pack("<I", 100), struct.pack("<I", 99), 1)),
     "Corrupt database header: the magic number is damaged"),
    (sparse_with([(7 * MB, b"x")]), "Not a database file"),  # one byte far out in a sparse file
    (damaged_magic, "Corrupt database header: the magic number is damaged"),
], ids=["text", "three-bytes", "lowercase-magic", "random", "byte-after-unfinished-header",
        "foreign-header-value", "sparse-with-data", "damaged-magic"])
def test_file_that_holds_data_is_refused_and_left_unchanged(db_path, indexed_template, make, message):
    make(db_path, indexed_template)
    before, size = read_bytes(db_path), os.path.getsize(db_path)
    with pytest.raises(RuntimeError, match=re.escape(message) + ".*" + re.escape(db_path)):
        zc.KVEngine(db_path, MB, zc.DistanceMetric.L2)
    assert os.path.getsize(db_path) == size and read_bytes(db_path) == before


# --- the arena's capacity bound ------------------------------------------------

@pytest.mark.parametrize("dim", [0, 3, 16, 33])
def test_block_ending_exactly_at_capacity_fits(db_path, dim):
    record, end = node_end(dim)
    engine = zc.KVEngine(db_path, end, zc.DistanceMetric.L2)
    assert engine.create_node(1, np.ones(dim, np.float32)) == record
    assert read_header(db_path)["arena_used"] == end
    with pytest.raises(RuntimeError, match=DISK_FULL):
        engine.create_node(2, np.ones(0, np.float32))
    assert read_header(db_path)["arena_used"] == end


@pytest.mark.parametrize("dim", [0, 3, 16, 33])
def test_one_byte_short_of_capacity_is_disk_full(db_path, dim):
    _, end = node_end(dim)
    engine = zc.KVEngine(db_path, end - 1, zc.DistanceMetric.L2)
    with pytest.raises(RuntimeError, match=DISK_FULL):
        engine.create_node(1, np.ones(dim, np.float32))
    # the vector block obtained first stays allocated; the record was refused
    vector_end = ARENA_START + 64 + 4 * dim
    assert read_header(db_path)["arena_used"] == vector_end
    with pytest.raises(RuntimeError, match=DISK_FULL):
        engine.create_node(2, np.ones(dim, np.float32))
    assert read_header(db_path)["arena_used"] == vector_end
    assert engine.total_count() == 0


# --- the metric argument ----------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, 0),
    ((zc.DistanceMetric.L2,), {}, 1),
    ((1,), {}, 1),
    ((), {"metric": zc.DistanceMetric.L2}, 1),
    ((zc.DistanceMetric.INNER_PRODUCT,), {}, 2),
])
def test_metric_argument_forms(db_path, args, kwargs, expected):
    engine = zc.KVEngine(db_path, MB, *args, **kwargs)
    metric = engine.get_metric()
    assert type(metric) is int and metric == expected
    assert read_header(db_path)["metric"] == expected


@pytest.mark.parametrize("metric", [3, "L2"])
def test_bad_metric_is_refused_before_the_file_is_touched(db_path, metric):
    with pytest.raises(TypeError):
        zc.KVEngine(db_path, MB, metric)
    assert not os.path.exists(db_path)


def test_distance_metric_is_a_plain_enum():
    assert issubclass(zc.DistanceMetric, enum.Enum) and not issubclass(zc.DistanceMetric, int)
    assert [(m.name, m.value) for m in zc.DistanceMetric] == [("COSINE", 0), ("L2", 1), ("INNER_PRODUCT", 2)]
    assert zc.DistanceMetric(0) is zc.DistanceMetric.COSINE
    assert (zc.DistanceMetric.COSINE == 0) is False
