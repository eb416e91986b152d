"""One engine per file. Within a process a second KVEngine on an open file
shares the engine that has it open, whatever path names the file: one
mapping, one lock, one recovery, and the file is sealed clean only when the
last holder (a KVEngine, a get_vector view, a ContextManager) is gone.
Another process is refused before it reads or changes anything."""

import os
import re
import signal
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

import zorvane_core as zc
from helpers import MB, read_bytes, read_header

CLEAN_CLOSE = 1


def sealed_clean(path):
    header = read_header(path)
    return bool(header["flags"] & CLEAN_CLOSE) and header["header_crc"] == zlib.crc32(read_bytes(path, 0, 56))


def second_path(db_path, how):
    """Another name for db_path: the same string, a link, or a relative path."""
    if how == "same":
        return db_path
    if how == "hard link":
        os.link(db_path, db_path + ".hard")
        return db_path + ".hard"
    if how == "symbolic link":
        os.symlink(db_path, db_path + ".sym")
        return db_path + ".sym"
    os.chdir(os.path.dirname(db_path))
    return os.path.basename(db_path)


@pytest.mark.parametrize("how", ["same", "hard link", "symbolic link", "relative"])
def test_a_second_engine_on_an_open_file_shares_it_and_changes_nothing(db_path, how, monkeypatch):
    monkeypatch.chdir(os.getcwd())  # restored after a relative open
    first = zc.KVEngine(db_path, MB, zc.DistanceMetric.L2)
    a = first.insert(1, np.ones(4, np.float32))
    before = read_bytes(db_path)

    second = zc.KVEngine(second_path(db_path, how), 2 * MB, zc.DistanceMetric.COSINE)
    assert read_bytes(db_path) == before  # no recovery, no resize, no new metric
    assert second.get_metric() == zc.DistanceMetric.L2.value and second.count() == 1

    b = second.insert(2, np.zeros(4, np.float32))
    first.set_metadata(b, "k", "v")
    assert first.count() == second.count() == 2
    assert second.get_metadata(b, "k") == "v" and first.get_vector(b).tolist() == [0.0] * 4
    assert [n for n, _ in first.search_knn(np.ones(4, np.float32), 2)] == [a, b]


@pytest.mark.parametrize("drop_first", [True, False], ids=["first goes first", "second goes first"])
def test_the_file_is_sealed_clean_only_when_the_last_engine_goes(db_path, drop_first):
    engines = [zc.KVEngine(db_path, MB, zc.DistanceMetric.L2) for _ in range(2)]
    engines[0].insert(1, np.ones(4, np.float32))
    gone, kept = (engines.pop(0), engines.pop()) if drop_first else (engines.pop(), engines.pop())
    del gone
    assert not sealed_clean(db_path)
    assert kept.insert(2, np.ones(4, np.float32)) and kept.count() == 2
    del kept
    assert sealed_clean(db_path)
    assert zc.KVEngine(db_path, MB).count() == 2


@pytest.mark.parametrize("holder", ["get_vector view", "ContextManager"])
def test_a_holder_left_behind_keeps_the_file_open_and_a_new_engine_shares_it(db_path, holder):
    engine = zc.KVEngine(db_path, MB, zc.DistanceMetric.L2)
    a, b = (engine.insert(i, np.full(4, i, np.float32)) for i in range(2))
    engine.add_edge(a, b, 1.0)
    kept = engine.get_vector(a) if holder == "get_vector view" else zc.ContextManager(engine)
    del engine
    assert not sealed_clean(db_path)

    again = zc.KVEngine(db_path, MB)  # as a notebook cell run a second time
    if holder == "get_vector view":
        kept[0] = 5.0
        assert again.get_vector(a)[0] == 5.0
    else:
        kept.observe(a)
        assert kept.get_context() == [b]
    del again
    assert not sealed_clean(db_path)
    del kept
    assert sealed_clean(db_path)


@pytest.mark.parametrize("size", [0, 100, 4096, MB - 1])
def test_a_shared_open_refuses_a_size_as_a_reopen_does(db_path, size):
    engine = zc.KVEngine(db_path, MB, zc.DistanceMetric.L2)
    engine.insert(1, np.ones(4, np.float32))
    before = read_bytes(db_path)
    with pytest.raises((RuntimeError, ValueError)) as shared:
        zc.KVEngine(db_path, size)
    assert read_bytes(db_path) == before and engine.count() == 1
    del engine
    with pytest.raises((RuntimeError, ValueError)) as reopen:
        zc.KVEngine(db_path, size)
    assert (type(shared.value), str(shared.value)) == (type(reopen.value), str(reopen.value))


HOLDER = """
    import sys, numpy as np, zorvane_core as zc
    engine = zc.KVEngine(sys.argv[1], 1 << 20, zc.DistanceMetric.L2)
    engine.insert(1, np.ones(4, np.float32))
    print("open", flush=True)
    sys.stdin.read()
"""


def test_a_file_open_in_another_process_is_refused_until_that_process_ends(db_path):
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLDER), db_path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "open"
        before = read_bytes(db_path)
        with pytest.raises(RuntimeError, match="^database is open in another process: " + re.escape(db_path)):
            zc.KVEngine(db_path, MB)
        assert read_bytes(db_path) == before
    finally:
        holder.send_signal(signal.SIGKILL)  # the kernel drops the lock of a killed process
        holder.wait()
    engine = zc.KVEngine(db_path, MB)
    assert engine.is_valid() and engine.count() == 1
