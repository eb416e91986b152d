"""`compact`: the live nodes copied to a new file with a rebuilt graph.

The copy keeps ids, vectors, texts, effective metadata (each key once),
edges with mapped targets (an edge to a node that is not copied is dropped)
and levels, in the source's metric; the mapping names every old and new
offset; the source never changes. Refusals happen before the destination
exists, and a SIGKILL leaves no destination or a whole one.
"""

import contextlib
import json
import os
import shutil
import signal
import threading
import time

import numpy as np
import pytest

import zorvane_core as zc
import zorvane.tools as zt
from harness.dbfile import RawDatabase
from helpers import read_bytes, read_header
from tool_files import build_db, clustered, contents, held_elsewhere, leave_unclean, recall, start_tool, zorvane

MB = 1 << 20


@pytest.mark.parametrize("metric, first_deleted", [
    (zc.DistanceMetric.L2, 0),
    (zc.DistanceMetric.COSINE, 0),
    (zc.DistanceMetric.L2, 1),  # the oldest node, the last of the node list, is live
])
def test_compact_copies_the_live_nodes(tmp_path, metric, first_deleted):
    src, dst = str(tmp_path / "src.db"), str(tmp_path / "dst.db")
    build_db(src, metric=metric, first_deleted=first_deleted)
    before = read_bytes(src)
    mapping = zt.compact(src, dst)
    assert read_bytes(src) == before

    old, new = contents(src), contents(dst)
    live = [n for n in reversed(RawDatabase.open(src).node_offsets()) if not old[n]["deleted"]]
    assert mapping.dtype == np.uint64 and mapping.shape == (len(live), 2)
    assert mapping[:, 0].tolist() == live  # oldest first
    moved = dict(mapping.tolist())
    assert sorted(new) == sorted(moved.values())
    dropped = 0
    for node, was in ((n, old[n]) for n in live):
        now = new[moved[node]]
        assert (now["id"], now["vector"], now["text"], now["level"]) == (was["id"], was["vector"], was["text"],
                                                                         was["level"])
        assert now["metadata"] == was["metadata"] and not now["deleted"]
        assert len(RawDatabase.open(dst).metadata(moved[node])) == len(was["metadata"])  # each key once
        kept = [(moved[t], w) for t, w in was["edges"] if t in moved]
        assert now["edges"] == kept
        dropped += len(was["edges"]) - len(kept)
    assert dropped >= 2  # edges to tombstoned nodes and to an offset that was never a node

    header, source_header = read_header(dst), read_header(src)
    assert header["metric"] == source_header["metric"] and header["flags"] & 1
    assert header["total_nodes"] == len(live) and header["deleted_nodes"] == 0
    assert zt.check(dst) == []
    figures = zt.stat(dst)
    assert figures["indexed_nodes"] == sum(1 for n in live if old[n]["level"] is not None)
    assert figures["dead_bytes_by_kind"]["deleted_nodes"] == 0
    assert figures["dead_bytes_by_kind"]["shadowed_metadata"] == 0


def test_compacted_file_searches_at_least_as_well_and_is_smaller(tmp_path):
    src, dst = str(tmp_path / "src.db"), str(tmp_path / "dst.db")
    build_db(src, n=1500, size=32 * MB)
    queries = clustered(60, 12, seed=99)
    report = zt.compact_report(src, dst)
    assert recall(dst, queries) >= recall(src, queries)
    header = read_header(dst)
    # The default size leaves room for the data to double, in whole MiB.
    assert header["capacity"] == os.path.getsize(dst) == report["size_bytes"]
    assert header["capacity"] % MB == 0 and header["capacity"] >= 2 * (header["arena_used"] - 4096)
    assert header["arena_used"] < read_header(src)["arena_used"] / 3


def test_the_cli_saves_the_mapping_and_honours_the_size(tmp_path):
    src, dst = str(tmp_path / "src.db"), str(tmp_path / "dst.db")
    build_db(src, n=200)
    status, out, _ = zorvane("compact", src, dst, "--size", "3M", "--mapping", tmp_path / "map.npy", "--json",
                             "--quiet")
    assert status == 0
    report = json.loads(out)
    assert report["size_bytes"] == os.path.getsize(dst) == 3 * MB
    saved = np.load(tmp_path / "map.npy")
    assert saved.shape == (report["nodes"], 2)
    assert saved[:, 1].tolist() == sorted(saved[:, 1].tolist())  # copied in order
    assert zt.check(dst) == []


@pytest.mark.parametrize("case, error, message, status", [
    ("unclean source", RuntimeError, "open it once with KVEngine", 1),
    ("source open in another process", RuntimeError, "open in another process", 1),
    ("no room", RuntimeError, "Disk Full: Increase file size: compact needs", 1),
    ("destination exists", ValueError, "destination exists", 2),
    ("missing source", ValueError, "no such file", 2),
])
def test_refusals_happen_before_the_destination_exists(tmp_path, case, error, message, status):
    src, dst = str(tmp_path / "src.db"), str(tmp_path / "dst.db")
    build_db(src, n=100)
    size, holder = None, contextlib.ExitStack()
    before = read_bytes(src)
    if case == "unclean source":
        leave_unclean(src)
        before = read_bytes(src)
    elif case == "source open in another process":
        holder.enter_context(held_elsewhere(src))
    elif case == "no room":
        size = 16 * 1024
    elif case == "destination exists":
        with open(dst, "wb") as f:
            f.write(b"precious")
    elif case == "missing source":
        src = str(tmp_path / "missing.db")
    if case == "missing source":
        before = None
    dst_before = read_bytes(dst) if os.path.exists(dst) else None

    with holder:
        with pytest.raises(error, match=message):
            zt.compact(src, dst, size_bytes=size)
        args = ["compact", src, dst, "--quiet"] + (["--size", str(size)] if size else [])
        code, _, err = zorvane(*args)
        assert code == status and message in err
    assert (read_bytes(dst) if os.path.exists(dst) else None) == dst_before
    assert (read_bytes(src) if before is not None else None) == before
    assert [p for p in os.listdir(tmp_path) if p.endswith(".partial")] == []


@pytest.mark.parametrize("args", [("--size", "-5"), ("--size", "lots"), ("--size", "16777216T"),
                                  ("--size", str(2**63)), ("--ef-construction", "0"), ()])
def test_bad_arguments_are_usage_errors(tmp_path, args):
    src = str(tmp_path / "src.db")
    build_db(src, n=20)
    extra = [str(tmp_path / "dst.db")] if args else []
    status, _, err = zorvane("compact", src, *extra, *args)
    assert status == 2 and "Traceback" not in err
    if args[:1] == ("--size",):
        assert "argument --size" in err and repr(args[1]) in err
    assert sorted(os.listdir(tmp_path)) == ["src.db"]


def only_the_source_is_left(tmp_path):
    return sorted(os.listdir(tmp_path)) == ["src.db"]


@pytest.mark.parametrize("size", [str(2**63 - 1), "17T"])
def test_a_size_the_file_system_refuses_leaves_nothing_behind(tmp_path, size):
    src, dst = str(tmp_path / "src.db"), str(tmp_path / "dst.db")
    build_db(src, n=20)
    status, _, err = zorvane("compact", src, dst, "--size", size, "--mapping", tmp_path / "map.npy")
    if status == 0:  # a file system that gives sparse files of 17 TiB
        assert size == "17T"
        return
    assert status == 1 and err.startswith(f"zorvane compact: cannot create {dst} of ") and err.count("\n") == 1
    assert only_the_source_is_left(tmp_path)


def test_a_mapping_path_that_cannot_be_created_fails_before_any_work(tmp_path):
    src, dst = str(tmp_path / "src.db"), str(tmp_path / "dst.db")
    build_db(src, n=50)
    bad = tmp_path / "no such folder" / "map.npy"
    status, _, err = zorvane("compact", src, dst, "--mapping", bad, "--quiet")
    assert status == 1 and str(bad) in err
    assert only_the_source_is_left(tmp_path)
    # Nothing was published, so the retry is not refused.
    assert zorvane("compact", src, dst, "--mapping", tmp_path / "map.npy", "--quiet")[0] == 0
    assert np.load(tmp_path / "map.npy")[:, 1].tolist() == sorted(contents(dst))


def test_a_mapping_that_cannot_be_written_leaves_no_destination(tmp_path):
    src, dst = str(tmp_path / "src.db"), str(tmp_path / "dst.db")
    build_db(src, n=50)
    folder = tmp_path / "maps"
    folder.mkdir()
    mapping = folder / "map.npy"

    def lose_the_folder(phase, done, total):  # once the copy is under way
        shutil.rmtree(folder, ignore_errors=True)

    with pytest.raises(RuntimeError, match="map.npy"):
        zt._native.compact(src, dst, 0, 20, lose_the_folder, 1, str(mapping))
    assert only_the_source_is_left(tmp_path)


def test_an_existing_mapping_file_is_refused_and_kept(tmp_path):
    src, dst, mapping = str(tmp_path / "src.db"), str(tmp_path / "dst.db"), tmp_path / "map.npy"
    build_db(src, n=20)
    mapping.write_bytes(b"the mapping of an earlier compaction")
    status, _, err = zorvane("compact", src, dst, "--mapping", mapping)
    assert status == 2 and f"mapping file exists: {mapping}" in err
    assert mapping.read_bytes() == b"the mapping of an earlier compaction" and not os.path.exists(dst)


def test_two_compactions_to_one_destination_publish_one_whole_file(tmp_path):
    """The first to finish publishes its own file; the other fails without
    touching it, while it is still writing its own."""
    src, dst = str(tmp_path / "src.db"), str(tmp_path / "dst.db")
    build_db(src, n=300)
    second_started, first_done = threading.Event(), threading.Event()
    outcomes = {}

    def pause(name):
        def callback(phase, done, total):
            if name not in outcomes:
                outcomes[name] = "running"
                if name == "first":
                    assert second_started.wait(60)
                else:
                    second_started.set()
                    assert first_done.wait(60)
        return callback

    def run(name, size, mapping):
        try:
            report = zt._native.compact(src, dst, size, 20, pause(name), 1, str(mapping))
            outcomes[name] = report
        except Exception as error:  # noqa: BLE001 - the outcome is what the test compares
            outcomes[name] = error
        if name == "first":
            first_done.set()

    first = threading.Thread(target=run, args=("first", 2 * MB, tmp_path / "first.npy"))
    second = threading.Thread(target=run, args=("second", 3 * MB, tmp_path / "second.npy"))
    first.start()
    second.start()
    first.join(120)
    second.join(120)

    report = outcomes["first"]
    assert isinstance(report, dict), report
    assert os.path.getsize(dst) == report["size_bytes"] == 2 * MB
    assert zt.check(dst) == [] and zt.stat(dst)["clean"]
    assert sorted(contents(dst)) == sorted(report["mapping"][:, 1].tolist())
    assert np.array_equal(np.load(tmp_path / "first.npy"), report["mapping"])
    assert isinstance(outcomes["second"], ValueError) and "destination exists" in str(outcomes["second"])
    assert sorted(os.listdir(tmp_path)) == ["dst.db", "first.npy", "src.db"]


def start_compact(src, dst):
    return start_tool(f"zt.compact({src!r}, {dst!r})")


def test_a_kill_leaves_the_source_and_no_half_written_destination(tmp_path):
    src = str(tmp_path / "src.db")
    build_db(src, n=5000, size=128 * MB)
    before = read_bytes(src)
    start = time.monotonic()
    child = start_compact(src, str(tmp_path / "timing.db"))
    child.wait()
    duration = time.monotonic() - start
    for i, fraction in enumerate((0.1, 0.4, 0.7, 0.9, 0.97, 1.2)):
        dst = str(tmp_path / f"dst{i}.db")
        child = start_compact(src, dst)
        time.sleep(duration * fraction)
        child.send_signal(signal.SIGKILL)
        child.wait()
        assert read_bytes(src) == before
        if os.path.exists(dst):
            assert zt.check(dst) == [] and zt.stat(dst)["clean"]
    assert zt.check(src) == [] and zt.stat(src)["clean"]  # the kill released the shared lock
    zt.compact(src, str(tmp_path / "final.db"))
    assert zt.check(str(tmp_path / "final.db")) == []
