"""Growth in place: a memory that needs room makes its file longer and raises
the capacity in its header, moving no stored byte and never writing a new
file. A kill at any step leaves a file that opens with every record; a file
system that refuses the longer file, or a file someone else holds, refuses
the growth and leaves the memory working.
"""

import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zorvane_core as zc

import zorvane
from helpers import MB, patch_header, read_header, run_python
from test_disk_full import mounting_allowed, run_on_small_tmpfs
from zorvane import tools

DIM = 16
ROWS = 600


def rows(count=ROWS, seed=7):
    return np.random.default_rng(seed).standard_normal((count, DIM)).astype(np.float32)


def fill(memory, vectors, batch=100):
    """Adds `vectors` as records 0..n-1 in batches, each with a group and a
    link to the record before it. After each batch a filtered search finds
    its last record: the column view, made before a growth, must reach the
    records written after it."""
    for start in range(0, len(vectors), batch):
        ids = list(range(start, min(start + batch, len(vectors))))
        memory.add(ids, vectors[ids], texts=[f"t{i}" for i in ids], metadatas=[{"g": i % 3} for i in ids])
        last = ids[-1]
        assert memory.search(vectors[last], k=1, where={"g": last % 3})[0].id == last
    for i in range(1, len(vectors), 7):
        memory.link(i, i - 1, 0.5)


EVERY_GROUP = {"g": {"$in": [0, 1, 2]}}  # matches every record, few enough that the search reads them all


def assert_whole(memory, vectors):
    """Every record by id, by a search for its own vector (exact: through
    the column view's own mapping of the file), and every link; and the
    index still leads to them (a beam as wide as the file finds nearly all:
    the graph is approximate)."""
    n = len(vectors)
    assert len(memory) == n
    for i in range(n):
        record = memory.get(i)
        assert np.array_equal(record.vector, vectors[i]) and record.text == f"t{i}" and record.metadata == {"g": i % 3}
        assert memory.search(vectors[i], k=1, where=EVERY_GROUP)[0].id == i
        assert memory.links(i) == ([(i - 1, 0.5)] if i % 7 == 1 else [])
    assert sum(memory.search(vectors[i], k=1, ef=n)[0].id == i for i in range(n)) >= 0.99 * n


@pytest.fixture
def filled(path):
    """A memory file made at 1 MiB that had to grow to hold ROWS records; closed."""
    vectors = rows()
    with zorvane.open(path, metric="l2", capacity="1 MiB") as memory:
        inode = os.stat(path).st_ino
        fill(memory, vectors)
        assert_whole(memory, vectors)  # in the session that grew it
        assert memory.stats()["capacity"] > MB and os.stat(path).st_ino == inode  # grown, never replaced
    return vectors


def test_growth_in_place_keeps_every_record_and_link(path, filled):
    header = read_header(path)
    assert header["capacity"] == os.path.getsize(path) and header["capacity"] % MB == 0
    with zorvane.open(path) as memory:
        assert_whole(memory, filled)
        assert memory.stats()["capacity"] == header["capacity"]


# --- a kill at each step ---------------------------------------------------

GROW_SYSCALLS = "ftruncate,mremap,fsync,msync"


def strace_usable():
    if shutil.which("strace") is None:
        return False
    return subprocess.run(["strace", "-o", "/dev/null", "true"], capture_output=True).returncode == 0


def grow_in_child(path, capacity, kill_at=None):
    """Opens the memory at `path` asking for `capacity` in a child under
    strace; with `kill_at` = (syscall, n), the child is killed (SIGKILL) on
    entering its n-th call of that syscall. Returns (returncode, how many
    calls of each of GROW_SYSCALLS the child entered)."""
    code = f"import zorvane; zorvane.open({str(path)!r}, capacity={capacity}).close()"
    trace = os.path.join(os.path.dirname(path), "trace.txt")
    command = ["strace", "-f", "-qq", "-o", trace, "-e", f"trace={GROW_SYSCALLS}"]
    if kill_at is not None:
        command += ["-e", f"inject={kill_at[0]}:signal=KILL:when={kill_at[1]}"]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run(command + [sys.executable, "-c", code], capture_output=True, text=True, env=env,
                            timeout=120)
    entered = dict.fromkeys(GROW_SYSCALLS.split(","), 0)
    with open(trace) as f:
        for line in f:
            name = line.split(maxsplit=1)[-1].split("(", 1)[0]
            if name in entered and "resumed>" not in line:
                entered[name] += 1
    return result.returncode, entered


@pytest.mark.skipif(not strace_usable(), reason="needs strace and the right to trace a child")
def test_a_kill_at_each_step_of_a_growth_leaves_every_record(path, filled, tmp_path):
    old = read_header(path)["capacity"]
    new = 4 * old
    pristine = tmp_path / "pristine.db"
    shutil.copyfile(path, pristine)
    code, entered = grow_in_child(path, new)
    assert code == 0 and read_header(path)["capacity"] == new and all(entered.values()), entered
    for kill_at in [(name, n) for name, count in entered.items() for n in range(1, count + 1)]:
        shutil.copyfile(pristine, path)
        code, _ = grow_in_child(path, new, kill_at)
        assert code != 0, kill_at  # killed (strace reports the signal as its own exit)
        capacity = read_header(path)["capacity"]
        assert capacity in (old, new) and os.path.getsize(path) >= capacity, kill_at
        with zorvane.open(path) as memory:
            assert memory.stats()["capacity"] == capacity
            assert_whole(memory, filled)
        with zorvane.open(path, capacity=new) as memory:  # a growth after the kill completes
            assert memory.stats()["capacity"] == new
            memory.add(10**6, filled[0] + 1)


# The states a kill leaves, written by hand: what the steps have changed in
# the file when the process dies right after them.
@pytest.mark.parametrize("length, capacity", [
    (4, 1),   # extended (and flushed), header not yet changed
    (4, 4),   # capacity stored, its checksum not yet: the open repairs the header
    (8, 4),   # left longer by an earlier growth to 8x that was killed, then the capacity raised to 4x
], ids=["extended", "capacity-unsealed", "longer-than-capacity"])
def test_each_state_a_kill_leaves_opens_with_every_record(path, filled, length, capacity):
    old = read_header(path)["capacity"]
    os.truncate(path, old * length)
    patch_header(path, capacity=old * capacity, flags=read_header(path)["flags"] & ~1)  # left open
    with zorvane.open(path) as memory:
        assert memory.stats()["capacity"] == old * capacity
        assert_whole(memory, filled)
        memory.add(list(range(10**6, 10**6 + 300)), rows(300, seed=9))  # writes reach the new space
    with zorvane.open(path) as memory:
        assert len(memory) == ROWS + 300
        assert all(np.array_equal(memory.get(i).vector, filled[i]) for i in range(ROWS))
    assert tools.check(str(path)) == []


# --- open(capacity=) -------------------------------------------------------

@pytest.mark.parametrize("asked, expected", [
    ("8 MiB", 8 * MB),
    (3 * MB + 5, 3 * MB + 5),
    ("1 MiB", 2 * MB),   # smaller than the file's: never shrinks
    (None, 2 * MB),
])
@pytest.mark.parametrize("already_open", [False, True], ids=["closed", "already-open"])
def test_open_with_a_capacity_raises_it_in_place(path, asked, expected, already_open):
    vectors = rows(40)
    with zorvane.open(path, metric="l2", capacity="2 MiB") as memory:
        fill(memory, vectors, batch=20)
        inode = os.stat(path).st_ino
        other = zorvane.open(path, capacity=asked) if already_open else None
        if other is not None:
            assert memory.stats()["capacity"] == expected  # the one memory, raised under its lock
            other.close()
    with zorvane.open(path, capacity=asked) as memory:
        assert memory.stats()["capacity"] == expected == read_header(path)["capacity"]
        assert os.stat(path).st_ino == inode and os.path.getsize(path) == expected
        assert_whole(memory, vectors)


# --- refusals --------------------------------------------------------------

def test_a_second_kvengine_of_the_process_refuses_growth_and_the_memory_works(path):
    vectors = rows(300)
    with zorvane.open(path, metric="l2", capacity="1 MiB") as memory:
        fill(memory, vectors[:40], batch=20)
        before = (read_header(path)["capacity"], os.path.getsize(path))
        engine = zc.KVEngine(str(path), before[1])  # shares the memory's engine
        with pytest.raises(zorvane.ZorvaneError, match="another KVEngine"):
            memory.add(list(range(40, 300)), vectors[40:])
        assert (read_header(path)["capacity"], os.path.getsize(path)) == before
        assert_whole(memory, vectors[:40])
        del engine
        memory.add(list(range(40, 300)), vectors[40:])  # let go: it grows
        assert memory.stats()["capacity"] > before[0]


def test_a_file_with_other_names_or_other_programs_nodes_grows_in_place(path):
    """Growth moves nothing: another hard link, and nodes another program
    wrote, stay as they are (a rewrite refuses both)."""
    engine = zc.KVEngine(str(path), MB, zc.DistanceMetric.L2)
    theirs = engine.insert(7, np.ones(DIM, np.float32), "theirs")
    del engine
    os.link(path, path.parent / "other-name.db")
    vectors = rows(300)
    with zorvane.open(path) as memory:
        assert memory.foreign_nodes == 1
        fill(memory, vectors)
        assert memory.stats()["capacity"] > MB
    assert read_header(path.parent / "other-name.db")["capacity"] == read_header(path)["capacity"]
    with zorvane.open(path.parent / "other-name.db") as memory:
        assert_whole(memory, vectors)
    engine = zc.KVEngine(str(path), os.path.getsize(path))
    assert engine.get_text(theirs) == "theirs" and not engine.is_deleted(theirs)


def test_a_file_another_process_holds_is_refused(path):
    with zorvane.open(path, metric="l2", capacity="1 MiB") as memory:
        memory.add(1, np.ones(DIM))
    size = os.path.getsize(path)
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import sys, zorvane
            m = zorvane.open({str(path)!r})
            print("open", flush=True)
            sys.stdin.read()
        """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    try:
        assert holder.stdout.readline().strip() == "open"
        with pytest.raises(RuntimeError, match="another process"):
            tools.grow(str(path), 8 * MB)
        assert os.path.getsize(path) == size and read_header(path)["capacity"] == MB
    finally:
        holder.communicate("")
    assert tools.grow(str(path), 8 * MB)["capacity"] == 8 * MB  # let go: a closed file grows


def test_a_file_a_kvengine_of_this_process_holds_is_refused_while_its_vectors_may_be_in_use(path):
    engine = zc.KVEngine(str(path), MB, zc.DistanceMetric.L2)
    vector = engine.get_vector(engine.create_node(1, np.ones(DIM, np.float32), ""))
    with pytest.raises(RuntimeError, match="open in a KVEngine of this process"):
        tools.grow(str(path), 8 * MB)
    assert vector.tolist() == [1.0] * DIM and read_header(path)["capacity"] == MB
    del engine, vector
    assert tools.grow(str(path), 8 * MB)["capacity"] == 8 * MB


def test_a_file_system_that_refuses_the_longer_file_leaves_the_memory_working(tmp_path):
    """RLIMIT_FSIZE makes the file system refuse the new length (EFBIG)."""
    result = run_python(f"""
        import errno, os, resource
        import numpy as np
        import zorvane
        path = {str(tmp_path / "memory.db")!r}
        vectors = np.random.default_rng(3).standard_normal((300, {DIM})).astype(np.float32)
        _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (3 << 19, hard))  # files of 1.5 MiB at most
        memory = zorvane.open(path, metric="l2", capacity="1 MiB")
        memory.add(list(range(40)), vectors[:40])
        size, capacity = os.path.getsize(path), memory.stats()["capacity"]
        try:
            memory.add(list(range(40, 300)), vectors[40:])
            raise AssertionError("no OSError")
        except OSError as e:
            assert e.errno == errno.EFBIG, e
        assert os.path.getsize(path) == size and memory.stats()["capacity"] == capacity
        assert len(memory) == 40 and all(memory.search(vectors[i], k=1)[0].id == i for i in range(40))
        resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
        memory.add(list(range(40, 300)), vectors[40:])
        memory.close()
        with zorvane.open(path) as memory:
            assert len(memory) == 300 and memory.stats()["capacity"] > capacity
        print("OK")
    """)
    assert result.returncode == 0 and "OK" in result.stdout, result.stderr[-3000:]


@pytest.mark.skipif(not mounting_allowed(), reason="needs unshare and the right to mount a tmpfs")
@pytest.mark.parametrize("fstype", ["tmpfs", "ramfs"], ids=["full", "no-fallocate"])
def test_growth_on_a_full_or_plain_file_system(tmp_path, fstype):
    """A full tmpfs: the growth itself needs no blocks (the new part is a
    hole); the write that needs them raises ENOSPC and the memory carries on.
    A ramfs (no fallocate): the grown file keeps everything across reopens."""
    if fstype == "ramfs" and not mounting_allowed("ramfs"):
        pytest.skip("needs the right to mount a ramfs")
    result = run_on_small_tmpfs(tmp_path, f"""
        import errno, os, sys
        import numpy as np
        import zorvane
        path = os.path.join(sys.argv[1], "memory.db")
        filler = os.path.join(sys.argv[1], "filler")
        with open(filler, "wb") as f:
            f.write(b"x" * (1 << 20))             # removed later to make room again
        vectors = np.random.default_rng(4).standard_normal((2050, 64)).astype(np.float32)
        memory = zorvane.open(path, metric="l2", capacity="1 MiB")
        stored = 0
        try:
            for start in range(0, 2000, 50):
                memory.add(list(range(start, start + 50)), vectors[start:start + 50], metadatas=[{{"g": 0}}] * 50)
                stored = start + 50
        except OSError as e:
            assert e.errno == errno.ENOSPC and {fstype!r} == "tmpfs", e
        assert stored >= 100 and len(memory) == stored and memory.stats()["capacity"] > 1 << 20
        # a filtered search over this few records reads every vector: exact
        assert all(memory.search(vectors[i], k=1, where={{"g": 0}})[0].id == i for i in range(0, stored, 7))
        os.remove(filler)
        memory.add(list(range(2000, 2050)), vectors[2000:], metadatas=[{{"g": 0}}] * 50)
        memory.close()
        with zorvane.open(path) as memory:
            assert len(memory) == stored + 50
            assert all(np.array_equal(memory.get(i).vector, vectors[i]) for i in list(range(stored)) + [2049])
        print("OK")
    """, size="3m", fstype=fstype)
    assert result.returncode == 0 and "OK" in result.stdout, result.stderr[-3000:]
