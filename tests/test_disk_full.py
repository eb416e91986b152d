"""A file system that runs out of space: the call that needed the space raises
OSError(ENOSPC) and nothing else happens; the process lives on, everything
stored before reads back, and writing works again once space is freed.

Each scenario runs in a child process inside a private mount namespace with a
small tmpfs of its own, so nothing outside the test sees the full disk.
"""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

def run_on_small_tmpfs(tmp_path, code, size="4m"):
    """Runs `code` in a child Python whose argv[1] is a fresh tmpfs of `size`."""
    mount_point = tmp_path / "mnt"
    mount_point.mkdir()
    shell = f'mount -t tmpfs -o size={size} tmpfs "$2" && exec "$0" -c "$1" "$2"'
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", shell,
                           sys.executable, textwrap.dedent(code), str(mount_point)],
                          capture_output=True, text=True, timeout=300)


def mounting_allowed():
    if shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs -o size=1m tmpfs /mnt"], capture_output=True)
    return probe.returncode == 0


pytestmark = pytest.mark.skipif(not mounting_allowed(),
                                reason="needs unshare and the right to mount a tmpfs in a private namespace")

PRELUDE = """
    import errno, os, sys
    import numpy as np
    import zorvane_core as zc

    mnt = sys.argv[1]
    path = os.path.join(mnt, "memory.db")

    def fill(name, nbytes):
        with open(os.path.join(mnt, name), "wb") as f:
            f.write(b"x" * nbytes)

    def expect_enospc(call):
        try:
            call()
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
            assert e.filename == path, e.filename
            return
        raise AssertionError("no OSError")
"""


def test_a_full_file_system_fails_the_call_and_the_engine_carries_on(tmp_path):
    result = run_on_small_tmpfs(tmp_path, PRELUDE + """
    fill("filler", 1536 * 1024)                  # freed later to make room again
    engine = zc.KVEngine(path, 64 << 20, zc.DistanceMetric.L2)
    rng = np.random.default_rng(5)
    stored = {}
    try:
        while True:
            vector = rng.standard_normal(64).astype(np.float32)
            if len(stored) % 2:
                for offset, v in zip(engine.insert_batch(np.arange(3, dtype=np.uint64), np.stack([vector] * 3), []),
                                     [vector] * 3):
                    stored[offset] = v
            else:
                stored[engine.insert(len(stored), vector, "note")] = vector
    except OSError as e:
        assert e.errno == errno.ENOSPC and e.filename == path, e
    assert len(stored) > 100
    arena_used = int.from_bytes(open(path, "rb").read(16)[8:16], "little")

    # nothing was allocated by the failed call; reads and searches go on
    expect_enospc(lambda: engine.create_node(1, np.ones(64, np.float32)))
    assert int.from_bytes(open(path, "rb").read(16)[8:16], "little") == arena_used
    for offset, v in stored.items():
        assert np.array_equal(engine.get_vector(offset), v)
    some = next(iter(stored))
    assert engine.search_knn(stored[some], 1, 100)[0][1] == 0.0

    os.remove(os.path.join(mnt, "filler"))       # space again: writes succeed
    more = [engine.insert(10**6 + i, np.full(64, i, np.float32)) for i in range(20)]
    engine.sync()
    count = engine.count()
    del engine

    engine = zc.KVEngine(path, 64 << 20)
    assert engine.is_valid() and engine.count() == count
    for offset, v in stored.items():
        assert np.array_equal(engine.get_vector(offset), v)
    assert [engine.get_text(o) for o in more] == [""] * 20
    assert engine.search_knn(np.full(64, 3, np.float32), 1)[0] == (more[3], 0.0)
    print("OK")
    """)
    assert result.returncode == 0 and "OK" in result.stdout, result.stderr[-3000:]


def test_creating_a_database_on_a_full_file_system_leaves_no_file(tmp_path):
    result = run_on_small_tmpfs(tmp_path, PRELUDE + """
    try:
        fill("filler", 8 << 20)                  # more than fits: the file system is now full
    except OSError:
        pass
    expect_enospc(lambda: zc.KVEngine(path, 64 << 20))
    assert not os.path.exists(path)

    with open(path, "wb"):                       # an empty file of the caller's stays, empty
        pass
    expect_enospc(lambda: zc.KVEngine(path, 64 << 20))
    assert os.path.getsize(path) == 0
    print("OK")
    """)
    assert result.returncode == 0 and "OK" in result.stdout, result.stderr[-3000:]
