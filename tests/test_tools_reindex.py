"""`reindex`: the graph rebuilt in place, every node's data and offset kept.

A rebuilt file keeps each node's id, vector, text, edges, metadata and level;
tombstoned nodes leave the graph; every list is one block of at most M links;
recall does not drop. A file that is not closed cleanly, or has no room, is
refused with its bytes unchanged, and a SIGKILL at any moment leaves a file
that recovers, passes check and finds what it found before.
"""

import mmap
import os
import signal
import time

import numpy as np
import pytest

import zorvane_core as zc
import zorvane.tools as zt
from harness.dbfile import RawDatabase
from helpers import patch_header, read_bytes, read_header, run_python
from page_guard import PAGE
from test_power_cut import can_read_page_flags, dirty_pages
from tool_files import build_db, clustered, contents, held_elsewhere, leave_unclean, recall, start_tool, zorvane

M = 16


def queries(n=60, dim=12):
    return clustered(n, dim, seed=99)


def graph_shape(path):
    """Checks the rebuilt graph's raw form; returns the entry point's level."""
    raw = RawDatabase.open(path)
    live = {n for n in raw.node_offsets() if not raw.node(n)["node_flags"] & 1}
    for node in raw.node_offsets():
        table = raw.level_table(node)
        if table is None:
            continue
        assert node in live, "a tombstoned node kept its level table"
        for offset in table[2]:
            if offset:
                count, capacity = __import__("struct").unpack_from("<II", raw.data, offset)
                assert count == capacity <= M  # one block sized to its links: no copy chain
                links = raw.link_list(offset)
                neighbours = [nb for nb, _ in links]
                assert all(nb in live for nb in neighbours)
                assert node not in neighbours and len(set(neighbours)) == len(neighbours)
                # each link keeps the L2 distance between the two vectors
                own = np.asarray(raw.vector(node), dtype=np.float64)
                stored = [d for _, d in links]
                actual = [((np.asarray(raw.vector(nb), dtype=np.float64) - own) ** 2).sum() for nb in neighbours]
                assert np.allclose(stored, actual, rtol=1e-5, atol=1e-6)
    return raw


@pytest.mark.parametrize("threads", [1, None, 4])  # one, one per core, more threads than cores
def test_reindex_keeps_every_node_and_rebuilds_the_graph(tmp_path, threads):
    path = str(tmp_path / "db.db")
    build_db(path)
    before, recall_before = contents(path), recall(path, queries())
    report = zt.reindex(path, threads=threads)
    after = contents(path)

    assert after.keys() == before.keys()
    for node, was in before.items():
        now = after[node]
        assert {k: now[k] for k in now if k != "level"} == {k: was[k] for k in was if k != "level"}
        if was["deleted"]:
            assert now["level"] is None
        else:
            assert now["level"] == was["level"]
    raw = graph_shape(path)
    levels = {n: c["level"] for n, c in after.items() if c["level"] is not None}
    assert report["indexed"] == len(levels)
    assert report["left_graph"] == sum(1 for c in before.values() if c["deleted"] and c["level"] is not None)
    assert (raw.header["entry_point"], raw.header["max_level"]) == (report["entry_point"], max(levels.values()))
    assert levels[raw.header["entry_point"]] == raw.header["max_level"]
    assert read_header(path)["flags"] & 1
    assert zt.check(path) == []
    assert recall(path, queries()) >= recall_before


def test_a_tombstoned_entry_point_gives_way_to_the_highest_live_node(tmp_path):
    path = str(tmp_path / "db.db")
    build_db(path, n=300)
    old_entry = read_header(path)["entry_point"]
    engine = zc.KVEngine(path, os.path.getsize(path))
    engine.delete_node(old_entry)
    del engine
    report = zt.reindex(path)
    after = contents(path)
    assert report["entry_point"] != old_entry and after[old_entry]["level"] is None
    live_levels = [c["level"] for c in after.values() if not c["deleted"] and c["level"] is not None]
    assert after[report["entry_point"]]["level"] == max(live_levels) == read_header(path)["max_level"]
    assert zt.check(path) == []


def test_one_thread_rebuilds_the_same_bytes_every_time(tmp_path):
    paths = [str(tmp_path / f"{name}.db") for name in ("a", "b")]
    build_db(paths[0], n=400)
    open(paths[1], "wb").write(read_bytes(paths[0]))
    for path in paths:
        zt.reindex(path, threads=1)
    assert read_bytes(paths[0]) == read_bytes(paths[1])


def test_reindex_twice_gives_a_sound_file_and_the_cli_reports(tmp_path):
    path = str(tmp_path / "db.db")
    build_db(path, n=200)
    zt.reindex(path, ef_construction=50)
    status, out, _ = zorvane("reindex", path, "--quiet", "--json")
    assert status == 0 and '"indexed"' in out
    assert zt.check(path) == []


def squeeze(path):
    """Leaves the file, still clean, with only 64 bytes free in its arena."""
    header = read_header(path)
    patch_header(path, capacity=header["arena_used"] + 64)
    import zlib
    raw = bytearray(read_bytes(path, 0, 56))
    patch_header(path, header_crc=zlib.crc32(bytes(raw)))


@pytest.mark.parametrize("make_unusable, message", [
    (leave_unclean, "open it once with KVEngine to recover it"),
    (squeeze, "Disk Full: Increase file size: reindex needs"),
])
def test_refusals_leave_the_file_as_it_was(tmp_path, make_unusable, message):
    path = str(tmp_path / "db.db")
    build_db(path, n=200)
    make_unusable(path)
    before = read_bytes(path)
    with pytest.raises(RuntimeError, match=message):
        zt.reindex(path)
    status, _, err = zorvane("reindex", path, "--quiet")
    assert status == 1 and message in err
    assert err.startswith("zorvane reindex: ") and path in err and err.count("\n") == 1
    assert read_bytes(path) == before


def test_a_file_open_in_another_process_is_refused(tmp_path):
    path = str(tmp_path / "db.db")
    build_db(path, n=50)
    with held_elsewhere(path):
        before = read_bytes(path)
        with pytest.raises(RuntimeError, match="is open in another process; close it there first"):
            zt.reindex(path)
        assert read_bytes(path) == before


@pytest.mark.parametrize("args", [("--ef-construction", "0"), ("--ef-construction", "many"), ("--threads", "0"),
                                  ("--bogus",)])
def test_bad_arguments_are_usage_errors(tmp_path, args):
    path = str(tmp_path / "db.db")
    build_db(path, n=20)
    before = read_bytes(path)
    assert zorvane("reindex", path, *args)[0] == 2
    assert read_bytes(path) == before
    with pytest.raises(ValueError):
        zt.reindex(path, ef_construction=0)
    with pytest.raises(ValueError):
        zt.reindex(path, threads=0)
    assert zorvane("reindex", str(tmp_path / "missing.db"))[0] == 2


def start_reindex(path):
    return start_tool(f"zt.reindex({path!r})")


def test_a_kill_at_any_moment_leaves_a_sound_file_that_finds_as_much(tmp_path):
    original = str(tmp_path / "original.db")
    build_db(original, n=5000, dim=12, size=128 << 20)
    recall_before = recall(original, queries())
    path = str(tmp_path / "db.db")
    with open(original, "rb") as f:
        template = f.read()

    with open(path, "wb") as f:
        f.write(template)
    start = time.monotonic()
    child = start_reindex(path)
    child.wait()
    duration = time.monotonic() - start
    assert child.returncode == 0

    for fraction in (0.2, 0.5, 0.8, 0.9, 0.95, 0.99):
        with open(path, "wb") as f:
            f.write(template)
        child = start_reindex(path)
        time.sleep(duration * fraction)
        child.send_signal(signal.SIGKILL)
        child.wait()
        assert zt.check(path) == [], fraction
        del_engine = zc.KVEngine(path, os.path.getsize(path))  # recovery
        del del_engine
        assert zt.check(path) == [], fraction
        assert recall(path, queries()) >= recall_before - 0.01, fraction
        zt.reindex(path)  # running it again finishes the job
        assert zt.check(path) == []
        assert recall(path, queries()) >= recall_before


REINDEX_STOPPED_AT_THE_SWAP = """
import zorvane.tools as zt
from helpers import read_header
from page_guard import PAGE, protect_pages

path = {path!r}
arena = read_header(path)["arena_used"]
print(arena, flush=True)

guarded = []

def guard_the_old_blocks(phase, done, total):
    # While the graph is built in memory nothing in the file is written; from
    # now on the first store below the arena's old end is the first swap.
    if not guarded:
        guarded.append(phase)
        protect_pages(path, 1, arena // PAGE - 1)

zt._native.reindex(path, 20, guard_the_old_blocks, 1)
print("reindex wrote nothing below the old arena", flush=True)
"""


@pytest.mark.skipif(not can_read_page_flags(), reason="reading page flags needs root")
def test_the_new_graph_is_on_the_disk_before_any_node_leads_to_it(tmp_path):
    """A power cut after the first table swap must find every new block
    written: the swap happens only once the new graph is flushed."""
    path = str(tmp_path / "memory.db")
    build_db(path, n=400)
    result = run_python(REINDEX_STOPPED_AT_THE_SWAP.format(path=path))
    stopped = result.returncode != 0 and "Traceback" not in result.stderr and "wrote nothing" not in result.stdout
    assert stopped, result.stderr[-2000:]
    old_end = int(result.stdout.split()[0])
    new_end = read_header(path)["arena_used"]
    assert new_end // PAGE - old_end // PAGE > 4  # the new graph was written before the stop

    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ) as view:
        for page in range(0, len(view), PAGE):
            view[page]  # brings the page into this mapping, so that its flags can be read
        dirty = dirty_pages(path)
    assert [p for p in dirty if old_end // PAGE < p < new_end // PAGE] == []
