"""`stat` and `check`: read-only figures and problems of a database file.

The figures are compared with an independent walk of the raw bytes; damage
(targeted and seeded, as the corrupt-file harness makes it) must become
problems, never a crash, a hang or a changed byte; a file that is open or was
left by a crash is read as it is and said to be so.
"""

import json
import os
import random
import struct
import zlib

import pytest

import zorvane_core as zc
import zorvane.tools as zt
from harness.corrupt import build_template, mutate
from harness.dbfile import RawDatabase
from helpers import patch_header, read_bytes, read_header, run_python
from test_corrupt_files import DAMAGES
from tool_files import build_db, leave_unclean, zorvane


@pytest.fixture(scope="module")
def small_db(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("stat") / "small.db")
    build_db(path)
    return path


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("template") / "template.db")
    build_template(path)
    return read_bytes(path)


def expected_figures(path):
    """The graph and node figures, from harness/dbfile.py's walk."""
    raw = RawDatabase.open(path)
    nodes = raw.node_offsets()
    live = [n for n in nodes if not raw.node(n)["node_flags"] & 1]
    tables = {n: raw.level_table(n) for n in nodes}
    indexed = [n for n in live if tables[n]]
    incoming, degrees, per_level = set(), [], {}
    for n in nodes:
        if tables[n] and tables[n][2][0]:
            links = raw.link_list(tables[n][2][0])
            incoming.update(nb for nb, _ in links)
            if n in indexed:
                degrees.append(len(links))
        elif n in indexed:
            degrees.append(0)
    for n in indexed:
        for level in range(tables[n][1] + 1):
            per_level[level] = per_level.get(level, 0) + 1
    shadowed = sum(len(raw.metadata(n)) - len(dict(raw.metadata(n))) for n in live)
    entry = raw.header["entry_point"]
    return {
        "live_nodes": len(live), "deleted_nodes": len(nodes) - len(live), "indexed_nodes": len(indexed),
        "arena_used": raw.header["arena_used"], "capacity": raw.header["capacity"],
        "orphans": sum(1 for n in indexed if n not in incoming and n != entry),
        "out_degree_histogram": [degrees.count(d) for d in range(max(degrees) + 1)],
        "nodes_per_level": [per_level[level] for level in sorted(per_level)],
        "shadowed_metadata_entries": shadowed,
    }


def test_stat_figures_match_the_raw_walk(small_db):
    figures = zt.stat(small_db)
    expected = expected_figures(small_db)
    assert {key: figures[key] for key in expected} == expected
    assert figures["clean"] and not figures["in_use"] and figures["problems"] == 0
    assert figures["not_indexed_nodes"] == 5  # the plain nodes
    assert figures["edges_to_deleted"] >= 1 and figures["edges_to_non_nodes"] == 1
    # Live and dead bytes split the arena in use; the copy-on-append link blocks make most of it dead.
    assert figures["live_bytes"] + figures["dead_bytes"] == figures["arena_used"] - 4096
    assert sum(figures["live_bytes_by_kind"].values()) == figures["live_bytes"]
    assert sum(figures["dead_bytes_by_kind"].values()) == figures["dead_bytes"]


def test_stat_json_and_check_of_a_sound_file(small_db):
    status, out, _ = zorvane("stat", small_db, "--json")
    assert status == 0
    figures = json.loads(out)
    for key in ("live_nodes", "deleted_nodes", "indexed_nodes", "arena_used", "capacity", "dead_bytes", "orphans",
                "version", "metric", "clean", "nodes_per_level", "out_degree_histogram"):
        assert key in figures
    assert zt.check(small_db) == []
    assert zorvane("check", small_db)[0] == 0


@pytest.mark.parametrize("name", [n for n in DAMAGES if n not in (
    "edge list at the end of the arena",  # an empty list there is well formed
    "link to itself",                     # a self link is wasteful, not damage
)])
def test_targeted_damage_is_reported(template, tmp_path, name):
    damage, reseal = DAMAGES[name]
    data = bytearray(template)
    damage(data, RawDatabase(template))
    if reseal:
        struct.pack_into("<I", data, 0x34, struct.unpack_from("<I", data, 0x34)[0] | 1)
        struct.pack_into("<I", data, 0x38, zlib.crc32(bytes(data[:56])))
    path = str(tmp_path / "damaged.db")
    with open(path, "wb") as f:
        f.write(data)
    assert zt.check(path) != []
    assert zt.stat(path)["problems"] > 0
    status, out, _ = zorvane("check", path)
    assert status == 1 and "problem" in out
    assert read_bytes(path) == bytes(data)


def test_seeded_damage_never_crashes_hangs_or_writes(template, tmp_path):
    # One child runs every case, so a crash shows as its exit status and a
    # hang as the timeout; each case must leave the file's bytes as they were.
    template_path = str(tmp_path / "template.db")
    with open(template_path, "wb") as f:
        f.write(template)
    result = run_python(f"""
        import os
        import zorvane.tools as zt
        from harness.corrupt import mutate
        from harness.dbfile import RawDatabase
        template = open({template_path!r}, "rb").read()
        regions = RawDatabase(template).regions()
        found = 0
        for case in range(400):
            data, _ = mutate(template, regions, 77, case)
            path = {str(tmp_path)!r} + "/case.db"
            with open(path, "wb") as f:
                f.write(data)
            figures = zt.stat(path)
            problems = zt.check(path)
            assert figures["problems"] == len(problems)
            found += bool(problems)
            assert open(path, "rb").read() == data, case
        print(found)
    """, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    assert int(result.stdout) > 200  # most seeded damage is visible to the walk


def test_a_crashed_file_is_read_and_said_unclean(tmp_path):
    path = str(tmp_path / "crashed.db")
    build_db(path, n=100)
    before = read_bytes(path)
    leave_unclean(path)
    after_kill = read_bytes(path)
    figures = zt.stat(path)
    assert not figures["clean"] and not figures["in_use"]
    assert figures["live_nodes"] == expected_figures(path)["live_nodes"]
    assert zt.check(path) == []
    status, _, err = zorvane("check", path)
    assert status == 0 and "not closed cleanly" in err and "KVEngine" in err
    assert read_bytes(path) == after_kill and len(before) == len(after_kill)


@pytest.mark.parametrize("closed_cleanly", [False, True])
def test_a_top_level_that_disagrees_with_the_entry_is_damage_only_where_no_open_repairs_it(
        small_db, tmp_path, closed_cleanly):
    path = str(tmp_path / "edited.db")
    data = bytearray(read_bytes(small_db))
    with open(path, "wb") as f:
        f.write(data)
    entry = read_header(path)["entry_point"]
    level = RawDatabase.open(path).level_table(entry)[1]
    if closed_cleanly:
        # A sealed header whose top level is not its entry's: nothing repairs it.
        patch_header(path, max_level=level - 1, checkpoint_max_level=level - 1)
        raw = bytearray(read_bytes(path, 0, 56))
        patch_header(path, header_crc=zlib.crc32(bytes(raw)))
    else:
        # An insert that raised the top level, killed while it ended its
        # checkpoint: the new entry point is in the checkpoint, its level not
        # yet. The next open takes the level from the entry's table.
        patch_header(path, flags=0, checkpoint_max_level=level - 1)
    problems = zt.check(path)
    status, out, _ = zorvane("check", path)
    if closed_cleanly:
        assert f"has level {level} but the header's level is {level - 1}" in " ".join(problems)
        assert status == 1
    else:
        assert problems == [] and zt.stat(path)["problems"] == 0
        assert status == 0 and out.strip() == "0 problems found"


def test_a_file_open_in_an_engine_is_said_in_use(tmp_path):
    path = str(tmp_path / "open.db")
    build_db(path, n=50)
    engine = zc.KVEngine(path, os.path.getsize(path))
    figures = zt.stat(path)
    assert figures["in_use"] and not figures["clean"]
    status, _, err = zorvane("stat", path)
    assert status == 0 and "open in another process" in err
    del engine
    assert zt.stat(path)["clean"] and not zt.stat(path)["in_use"]


@pytest.mark.parametrize("args, status", [
    ((), 2),
    (("stat",), 2),
    (("stat", "/nonexistent/file.db"), 2),
    (("check", "/nonexistent/file.db"), 2),
    (("frobnicate", "x"), 2),
    (("--help",), 0),
    (("check", "--help"), 0),
])
def test_usage_exit_codes(args, status):
    assert zorvane(*args)[0] == status


@pytest.mark.parametrize("args", [("stat",), ("stat", "--json"), ("check",), ("check", "--json")])
def test_a_file_that_is_not_a_database_is_an_error_naming_it(tmp_path, args):
    path = tmp_path / "notes_app.py"
    path.write_text("print('hello')\n" * 1000)
    assert zt.check(str(path)) == ["not a database file: the magic number is missing"]
    assert zorvane(*args, path) == (1, "", f"zorvane {args[0]}: not a database file: {path}\n")


@pytest.mark.parametrize("command", ["stat", "check", "reindex", "compact"])
def test_a_fifo_is_refused_without_waiting_for_a_writer(tmp_path, command):
    path = tmp_path / "pipe.db"
    os.mkfifo(path)
    extra = [tmp_path / "copy.db"] if command == "compact" else []
    status, out, err = zorvane(command, path, *extra, timeout=60)
    assert (status, out, err) == (2, "", f"zorvane {command}: not a regular file: {path}\n")
    assert sorted(os.listdir(tmp_path)) == ["pipe.db"]


def test_output_into_a_closed_pipe_ends_quietly(small_db):
    import subprocess
    import sys
    read_end, write_end = os.pipe()
    os.close(read_end)  # the reader is gone before the first byte is written
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    try:
        result = subprocess.run([sys.executable, "-m", "zorvane.tools", "stat", "--json", small_db], stdout=write_end,
                                stderr=subprocess.PIPE, text=True, env=env, timeout=60)
    finally:
        os.close(write_end)
    assert (result.returncode, result.stderr) == (1, "")


def test_a_database_whose_magic_was_damaged_is_still_surveyed(small_db, tmp_path):
    # The engine refuses to open it; the tools still show what it holds.
    path = str(tmp_path / "damaged.db")
    data = bytearray(read_bytes(small_db))
    data[0] ^= 0x01
    with open(path, "wb") as f:
        f.write(data)
    figures = zt.stat(path)
    assert figures["live_nodes"] == zt.stat(small_db)["live_nodes"] > 0
    assert "the magic number is damaged; the rest of the header looks like a database" in zt.check(path)
    assert zorvane("check", path)[0] == 1
    assert read_bytes(path) == bytes(data)


def test_the_tools_extension_exports_only_its_module_entry():
    import shutil
    import subprocess

    from zorvane.tools import _native
    if shutil.which("nm") is None:
        pytest.skip("needs nm")
    listing = subprocess.run(["nm", "-D", "--defined-only", _native.__file__], capture_output=True, text=True,
                             check=True).stdout
    assert {line.split()[-1] for line in listing.splitlines() if " T " in line} == {"PyInit__native"}
