"""Opens that must fail leave the file system as they found it: a file the
open created is gone, a file it lengthened has its old length and bytes, and
a path that is no regular file is refused at once, unchanged and without
waiting on it. A file of written zeros too large to read within the probe's
budget is refused without being read to its end."""

import hashlib
import os
import stat

import numpy as np
import pytest

import zorvane_core as zc
from helpers import MB, read_header, run_python

PROBE_BUDGET = 64 * MB


def file_state(path):
    """What a failed open must not change: the kind of file, its length and its bytes."""
    if not os.path.lexists(path):
        return None
    st = os.stat(path)
    digest = hashlib.sha256()
    if stat.S_ISREG(st.st_mode) and st.st_size <= 64 * MB:
        with open(path, "rb") as f:
            digest.update(f.read())
    return stat.S_IFMT(st.st_mode), st.st_size, digest.hexdigest()


def no_file(path):
    pass


def empty_file(path):
    open(path, "wb").close()


def small_database(path):
    engine = zc.KVEngine(path, 4 * MB, zc.DistanceMetric.L2)
    for i in range(20):
        engine.insert(i, np.full(8, i, np.float32), f"note {i}")
    del engine


# Each failure is forced in a child process, through a limit that only that
# step of the open meets.
FAILURES = {
    "size beyond any file": ("", 1 << 63, "ftruncate failed"),
    "file size limit": (
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))\n",
        8 * MB, "ftruncate failed"),
    "address space limit": (
        "vm_kib = next(int(line.split()[1]) for line in open('/proc/self/status') if line.startswith('VmSize:'))\n"
        "resource.setrlimit(resource.RLIMIT_AS, ((vm_kib << 10) + (256 << 30),) * 2)\n",
        1 << 40, "mmap failed"),
}


@pytest.mark.parametrize("failure", FAILURES)
@pytest.mark.parametrize("make", [no_file, empty_file, small_database])
def test_a_failed_open_leaves_the_file_as_it_was(tmp_path, make, failure):
    path = str(tmp_path / "memory.db")
    make(path)
    before = file_state(path)
    limit, size, message = FAILURES[failure]
    result = run_python("import resource, signal\nimport zorvane_core as zc\n" + limit +
                        f"try:\n    zc.KVEngine({path!r}, {size})\n"
                        "except RuntimeError as e:\n    print(e)\nelse:\n    print('opened')\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == message
    assert file_state(path) == before


@pytest.mark.parametrize("make", [
    lambda path: os.mkfifo(path),
    lambda path: os.symlink("/dev/null", path),
], ids=["fifo", "character-device"])
def test_a_path_that_is_no_regular_file_is_refused_at_once(tmp_path, make):
    path = str(tmp_path / "memory.db")
    make(path)
    before = file_state(path)
    # A child, so that an open that waits on the FIFO fails the test by its timeout.
    result = run_python(f"""
        import zorvane_core as zc
        try:
            zc.KVEngine({path!r}, 1 << 20)
        except RuntimeError as e:
            print(e)
    """, timeout=60)
    assert result.stdout.strip() == "Not a database file: " + path, result.stderr
    assert file_state(path) == before


def bytes_read_by_this_process():
    with open("/proc/self/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))


@pytest.mark.parametrize("tail", [b"", b"\x01"], ids=["only-zeros", "one-byte-at-the-end"])
def test_written_zeros_beyond_the_probe_budget_are_refused_unread(tmp_path, tail):
    # Every byte is written (no holes), so the probe would have to read them
    # all to prove the file holds nothing; it stops at its budget instead.
    path = str(tmp_path / "memory.db")
    with open(path, "wb") as f:
        for _ in range(PROBE_BUDGET // MB + 32):
            f.write(bytes(MB))
        f.write(tail)
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        digest = hashlib.file_digest(f, "sha256").hexdigest()

    read_before = bytes_read_by_this_process()
    with pytest.raises(RuntimeError) as excinfo:
        zc.KVEngine(path, size)
    read = bytes_read_by_this_process() - read_before

    assert str(excinfo.value) == "Not a database file: " + path
    assert read <= PROBE_BUDGET + 4 * MB
    with open(path, "rb") as f:
        assert os.path.getsize(path) == size and hashlib.file_digest(f, "sha256").hexdigest() == digest
    assert read_header(path)["magic"] == 0
