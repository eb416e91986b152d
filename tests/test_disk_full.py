"""A file system that runs out of space: the call that needed the space raises
OSError(ENOSPC) and nothing else happens; the process lives on, everything
stored before reads back, and writing works again once space is freed. And a
file system without fallocate (ramfs): the database survives being reopened.

Each scenario runs in a child process inside a private mount namespace with a
small file system of its own, so nothing outside the test sees the full disk.
"""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

def run_on_small_tmpfs(tmp_path, code, size="4m", fstype="tmpfs"):
    """Runs `code` in a child Python whose argv[1] is a fresh file system of
    `fstype` (of `size`, where the type has a size)."""
    mount_point = tmp_path / "mnt"
    mount_point.mkdir()
    shell = f'mount -t {fstype} -o size={size} {fstype} "$2" && exec "$0" -c "$1" "$2"'
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", shell,
                           sys.executable, textwrap.dedent(code), str(mount_point)],
                          capture_output=True, text=True, timeout=300)


def mounting_allowed(fstype="tmpfs"):
    if shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                            f"mount -t {fstype} -o size=1m {fstype} /mnt"], capture_output=True)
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

    def fill_to_the_last_byte(name):
        fd = os.open(os.path.join(mnt, name), os.O_WRONLY | os.O_CREAT)
        for piece in (1 << 20, 4096, 1):
            try:
                while os.write(fd, b"x" * piece):
                    pass
            except OSError as e:
                assert e.errno == errno.ENOSPC, e
        os.close(fd)
        assert os.statvfs(mnt).f_bavail == 0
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


def test_a_block_that_crosses_the_reserved_end_waits_for_its_blocks(tmp_path):
    # Nothing is free beyond the blocks the open reserved, so the first block
    # that reaches past them must fail its call rather than be written
    # through the mapping into space the file system does not have (SIGBUS).
    result = run_on_small_tmpfs(tmp_path, PRELUDE + """
    engine = zc.KVEngine(path, 64 << 20, zc.DistanceMetric.L2)
    fill_to_the_last_byte("filler")
    rng = np.random.default_rng(9)
    stored = {}
    try:
        while True:
            vector = rng.standard_normal(1000).astype(np.float32)  # blocks of 4064 bytes straddle pages
            stored[engine.insert(len(stored), vector, "n" * (len(stored) % 50))] = vector
    except OSError as e:
        assert e.errno == errno.ENOSPC and e.filename == path, e
    assert len(stored) > 20, len(stored)
    expect_enospc(lambda: engine.create_node(1, np.ones(1000, np.float32)))
    count = engine.count()  # a node whose linking failed stays on the list
    queries = list(stored.values())[::10]
    found = [engine.search_knn(q, 3, 100) for q in queries]
    del engine

    os.remove(os.path.join(mnt, "filler"))
    engine = zc.KVEngine(path, 64 << 20)
    assert engine.is_valid() and engine.count() == count
    for i, (offset, v) in enumerate(stored.items()):
        assert np.array_equal(engine.get_vector(offset), v) and engine.get_text(offset) == "n" * (i % 50)
    assert [engine.search_knn(q, 3, 100) for q in queries] == found
    print("OK")
    """)
    assert result.returncode == 0 and "OK" in result.stdout, (result.returncode, result.stderr[-3000:])


@pytest.mark.skipif(not mounting_allowed("ramfs"), reason="needs the right to mount a ramfs in a private namespace")
def test_a_file_system_without_fallocate_keeps_the_database_across_reopens(tmp_path):
    # ramfs has no fallocate and reports every byte of a file as data: the
    # reservation then writes zeros only beyond arena_used.
    result = run_on_small_tmpfs(tmp_path, PRELUDE + """
    rng = np.random.default_rng(3)
    vectors = rng.standard_normal((1500, 128)).astype(np.float32)
    engine = zc.KVEngine(path, 32 << 20, zc.DistanceMetric.L2)
    nodes = [(engine.insert(i, v, f"note {i}"), v, f"note {i}") for i, v in enumerate(vectors[:1000])]
    nodes += [(engine.create_node(i, v, f"plain {i}"), v, f"plain {i}") for i, v in enumerate(vectors[1000:], 1000)]
    engine.set_metadata(nodes[7][0], "kind", "seven")
    queries = vectors[::100]
    found = [engine.search_knn(q, 5, 100) for q in queries]
    del engine
    assert int.from_bytes(open(path, "rb").read(16)[8:16], "little") > 2 << 20  # past the open's reservation

    for reopen in range(2):
        engine = zc.KVEngine(path, 32 << 20)
        assert engine.is_valid() and engine.count() == len(nodes)
        for offset, v, text in nodes:
            assert np.array_equal(engine.get_vector(offset), v) and engine.get_text(offset) == text
        if reopen == 0:
            assert [engine.search_knn(q, 5, 100) for q in queries] == found
        assert engine.get_metadata(nodes[7][0], "kind") == "seven"
        v = np.full(128, 10.0 + reopen, np.float32)
        nodes.append((engine.insert(10**6 + reopen, v, "after a reopen"), v, "after a reopen"))
        del engine
    print("OK")
    """, fstype="ramfs")
    assert result.returncode == 0 and "OK" in result.stdout, (result.returncode, result.stderr[-3000:])


# Makes fallocate fail with EOPNOTSUPP in this process, as on a file system
# without it, while the tmpfs below still keeps real holes.
WITHOUT_FALLOCATE = """
    import ctypes
    class Instruction(ctypes.Structure):
        _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8), ("k", ctypes.c_uint32)]
    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Instruction))]
    FALLOCATE = 285  # x86-64
    instructions = (Instruction * 4)(
        Instruction(0x20, 0, 0, 0),                             # load the system call number
        Instruction(0x15, 0, 1, FALLOCATE),                     # fallocate?
        Instruction(0x06, 0, 0, 0x00050000 | errno.EOPNOTSUPP),  # then fail with EOPNOTSUPP
        Instruction(0x06, 0, 0, 0x7FFF0000))                    # else allow
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(38, 1, 0, 0, 0) == 0                      # PR_SET_NO_NEW_PRIVS
    assert libc.prctl(22, 2, ctypes.byref(Program(4, instructions)), 0, 0) == 0  # SECCOMP_MODE_FILTER
    assert libc.fallocate(os.open(mnt, os.O_RDONLY), 0, ctypes.c_long(0), ctypes.c_long(1)) == -1
    assert ctypes.get_errno() == errno.EOPNOTSUPP
"""


def test_without_fallocate_only_the_holes_inside_the_data_are_filled(tmp_path):
    result = run_on_small_tmpfs(tmp_path, PRELUDE + """
    rng = np.random.default_rng(11)
    vectors = rng.standard_normal((30, 2048)).astype(np.float32)
    vectors[13] = 0                              # 8 KiB of zeros: at least one whole page
    engine = zc.KVEngine(path, 16 << 20, zc.DistanceMetric.L2)
    offsets = [engine.insert(i, v, f"note {i}") for i, v in enumerate(vectors)]
    del engine
    arena_used = int.from_bytes(open(path, "rb").read(16)[8:16], "little")
    original = open(path, "rb").read()
    os.remove(path)
    with open(path, "wb") as f:                  # a sparse copy: every page of zeros is a hole
        for at in range(0, len(original), 4096):
            if any(original[at:at + 4096]):
                f.seek(at)
                f.write(original[at:at + 4096])
        f.truncate(len(original))
    fd = os.open(path, os.O_RDONLY)
    assert os.lseek(fd, 0, os.SEEK_HOLE) < arena_used
    """ + WITHOUT_FALLOCATE + """
    engine = zc.KVEngine(path, 16 << 20)
    assert os.lseek(fd, 0, os.SEEK_HOLE) >= arena_used  # filled up to the end of the data
    assert open(path, "rb").read()[4096:] == original[4096:]
    for i, (offset, v) in enumerate(zip(offsets, vectors)):
        assert np.array_equal(engine.get_vector(offset), v) and engine.get_text(offset) == f"note {i}"

    # Running out of space while writing the zeros fails the call, as fallocate would.
    stored = dict(zip(offsets, vectors))
    try:
        while True:
            vector = rng.standard_normal(2048).astype(np.float32)
            stored[engine.insert(len(stored), vector)] = vector
    except OSError as e:
        assert e.errno == errno.ENOSPC and e.filename == path, e
    count = engine.count()
    del engine
    engine = zc.KVEngine(path, 16 << 20)
    assert engine.is_valid() and engine.count() == count
    for offset, v in stored.items():
        assert np.array_equal(engine.get_vector(offset), v)
    print("OK")
    """)
    assert result.returncode == 0 and "OK" in result.stdout, (result.returncode, result.stderr[-3000:])
