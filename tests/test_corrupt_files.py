"""Whatever bytes a file holds, the module answers with an exception or a result.

Damaged databases are opened in child processes, which call every read and
search method and `observe` (checking that those leave the arena untouched),
then every write method, then read again. A Python exception is a pass; a
signal, a hang or a sanitizer report fails. The seeded cases come from
harness/corrupt.py (a long run is `make corrupt-long`); the table below aims
at the fields whose damage once hung or could misdirect a walk.
"""

import os
import struct
import tempfile
import zlib

import pytest

from harness.corrupt import build_template, run_cases, run_files
from harness.dbfile import RawDatabase
from helpers import scratch_dir


def test_seeded_damage_never_crashes_hangs_or_changes_the_arena_on_reads():
    with tempfile.TemporaryDirectory(dir=scratch_dir()) as workdir:
        stats, failures = run_cases(workdir, seed=4242, cases=300, per_child=100)
    assert failures == []
    assert stats["cases"] == 300


def _u32(at, value):
    return lambda data, raw: struct.pack_into("<I", data, at(raw), value)


def _u64(at, value):
    return lambda data, raw: struct.pack_into("<Q", data, at(raw), value(raw) if callable(value) else value)


def _i32(at, value):
    return lambda data, raw: struct.pack_into("<i", data, at(raw), value)


def newest(raw):
    return raw.header["node_list_head"]


def oldest(raw):
    return raw.node_offsets()[-1]


def entry(raw):
    return raw.header["entry_point"]


def first_plain(raw):
    return next(n for n in raw.node_offsets() if raw.node(n)["edges"] and raw.node(n)["metadata"])


def first_text(raw):
    return next(n for n in raw.node_offsets() if raw.node(n)["text"])


def entry_links(raw):
    return raw.level_table(entry(raw))[2][0]


# name -> (damage, reseal the header so that open trusts it)
DAMAGES = {
    "max_level at the int32 limit": (_i32(lambda r: 0x28, 2**31 - 1), True),
    "checkpoint max_level at the int32 limit, unclean": (_i32(lambda r: 0x50, 2**31 - 1), False),
    "entry point on a text block": (_u64(lambda r: 0x20, lambda r: r.node(first_text(r))["text"]), True),
    "node list head inside the header": (_u64(lambda r: 0x70, 64), True),
    "node list loops on itself": (_u64(lambda r: newest(r) + 0x08, newest), False),
    "node list loops back to the newest": (_u64(lambda r: oldest(r) + 0x08, newest), False),
    "node vector at its own record": (_u64(lambda r: oldest(r) + 0x18, oldest), False),
    "node vector at 0": (_u64(lambda r: entry(r) + 0x18, 0), False),
    "entry vector dim of all ones": (_u32(lambda r: r.node(entry(r))["vector"], 0xFFFFFFFF), False),
    "text length of all ones": (_u32(lambda r: r.node(first_text(r))["text"], 0xFFFFFFFF), False),
    "edge list at the end of the arena": (_u64(lambda r: first_plain(r) + 0x10, lambda r: r.header["arena_used"] - 8),
                                          False),
    "edge count of all ones": (_u32(lambda r: r.node(first_plain(r))["edges"], 0xFFFFFFFF), False),
    "edge capacity of all ones": (_u32(lambda r: r.node(first_plain(r))["edges"] + 4, 0xFFFFFFFF), False),
    "metadata entry links to itself": (_u64(lambda r: r.node(first_plain(r))["metadata"],
                                            lambda r: r.node(first_plain(r))["metadata"]), False),
    "metadata key length of all ones": (_u32(lambda r: r.node(first_plain(r))["metadata"] + 8, 0xFFFFFFFF), False),
    "level table level at the int32 limit": (_i32(lambda r: r.node(entry(r))["hnsw_levels"], 2**31 - 1), False),
    "level table level negative": (_i32(lambda r: r.node(entry(r))["hnsw_levels"], -5), False),
    "link count above capacity": (_u32(entry_links, 17), False),
    "link capacity of all ones": (_u32(lambda r: entry_links(r) + 4, 0xFFFFFFFF), False),
    "link to the header": (_u64(lambda r: entry_links(r) + 8, 64), False),
    "link to a misaligned offset": (_u64(lambda r: entry_links(r) + 8, lambda r: entry(r) + 8), False),
    "link to arena_used": (_u64(lambda r: entry_links(r) + 8, lambda r: r.header["arena_used"]), False),
    "link to itself": (_u64(lambda r: entry_links(r) + 8, entry), False),
    "second link far beyond the file": (_u64(lambda r: entry_links(r) + 24, 0xA000_0000_0000_0040), False),
    "arena_used beyond capacity": (_u64(lambda r: 0x08, lambda r: r.header["capacity"] + 64), True),
    "hnsw_m of 1": (_u32(lambda r: 0x2C, 1), True),
    "ef_construction of 0": (_u32(lambda r: 0x30, 0), True),
    "metric outside the enumeration": (_u32(lambda r: 0x58, 7), True),
    "magic gone": (_u32(lambda r: 0, 0), False),
}


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("template") / "template.db")
    build_template(path)
    with open(path, "rb") as f:
        return f.read()


def test_targeted_damage_is_refused_or_survived(template, tmp_path):
    raw = RawDatabase(template)
    paths = []
    for name, (damage, reseal) in DAMAGES.items():
        data = bytearray(template)
        damage(data, raw)
        if reseal:
            struct.pack_into("<I", data, 0x34, struct.unpack_from("<I", data, 0x34)[0] | 1)
            struct.pack_into("<I", data, 0x38, zlib.crc32(bytes(data[:56])))
        path = os.path.join(tmp_path, name.replace(" ", "_") + ".db")
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
    assert run_files(paths) == []
