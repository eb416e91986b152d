"""What a memory keeps when things go wrong: a kill at every step of an add,
an upsert and a growth of the file; a full file; a file another program
wrote; and the packed rewrites (optimize, copy_to)."""

import hashlib
import itertools
import os
import random
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
import zorvane_core as zc

import zorvane
from helpers import PublishCalls, read_bytes
from test_power_cut import PAGE, can_read_page_flags, dirty_pages, power_cut_copy

KILL_AT_STEP = """
    import os, sys, numpy as np, zorvane
    path, step = sys.argv[1], int(sys.argv[2])

    class Dying:
        '''Forwards every engine call, and ends the process before call `step`.'''
        def __init__(self, engine):
            self.engine, self.calls = engine, 0
        def __getattr__(self, name):
            method = getattr(self.engine, name)
            if name not in WATCHED:
                return method
            def call(*args):
                self.calls += 1
                if self.calls == step:
                    os._exit(9)
                return method(*args)
            return call

    WATCHED = {"insert_batch", "create_node", "set_metadata", "add_edge", "delete_node", "sync"}
    memory = zorvane.open(path)
    memory._engine = Dying(memory._engine)
"""


def run_child(code, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(KILL_AT_STEP) + textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=120, env=env)


@pytest.fixture
def linked(tmp_path):
    path = tmp_path / "memory.db"
    with zorvane.open(path, metric="l2") as m:
        m.add(["a", "b", "c"], np.eye(3), texts=["old a", "b", "c"], metadatas=[{"v": 1}, {}, {}])
        m.link("a", "b", 0.7)
        m.link("c", "a", 0.9)
    return path


WRITES = {
    "upsert": ('memory.upsert("a", [1, 0.1, 0], texts="new a", metadatas={"v": 2})',
               lambda r: (r.text, r.metadata) in [("old a", {"v": 1}), ("new a", {"v": 2})]),
    "add": ('memory.add("d", [0, 1, 1], texts="d", metadatas={"w": [1, 2]})',
            lambda r: r is None or (r.text, r.metadata) == ("d", {"w": [1, 2]})),
    "upsert-metadata-only": ('memory.upsert("a", metadatas={"v": 3})',
                             lambda r: (r.text, r.metadata) in [("old a", {"v": 1}), ("old a", {"v": 3})]),
}


@pytest.mark.parametrize("write", sorted(WRITES))
def test_a_kill_at_every_step_of_a_write_leaves_each_record_absent_or_whole(linked, write):
    code, whole = WRITES[write]
    pristine = read_bytes(linked)
    for step in range(1, 40):
        linked.write_bytes(pristine)  # each round cuts the same write at another step
        result = run_child(code + "\nprint('done')", linked, step)
        with zorvane.open(linked) as m:
            record = m.get("d" if write == "add" else "a")
            assert whole(record), (step, record)
            assert m.links("a") == [("b", 0.7)] and m.links("c") == [("a", 0.9)]
            assert [r.id for r in m.context("c")][:1] == ["a"]  # links survive the upsert of either end
            assert sorted(map(str, m.ids())) == sorted(["a", "b", "c"] + (["d"] if m.get("d") else []))
            # Nothing the memory wrote is taken for another program's node,
            # and every unfinished node is gone: the journal is the only other.
            assert (m.foreign_nodes, m.stats()["other_nodes"]) == (0, 1), step
            m.optimize()
        if "done" in result.stdout:
            break
    else:
        pytest.fail("the write never completed")
    assert step > 3  # the kill reached several steps before the write completed


def test_links_survive_an_upsert_of_either_end(linked):
    with zorvane.open(linked) as m:
        m.upsert("b", [0, 1, 0.2], texts="new b")
        m.upsert("a", [1, 0.2, 0], texts="new a")
        assert m.links("a") == [("b", 0.7)] and m.links("c") == [("a", 0.9)]
        assert [r.id for r in m.context("c")] == ["a", "b"]
        assert [r.text for r in m.context("a")] == ["new b"]


def test_a_full_file_grows_or_raises_with_the_figures(tmp_path):
    rows = np.random.default_rng(1).standard_normal((600, 32)).astype(np.float32)
    with zorvane.open(tmp_path / "fixed.db", capacity="1 MiB", grow=False) as fixed:
        with pytest.raises(zorvane.FullError, match=r"bytes free of 1048576 .* copy_to\(dst, capacity=\.\.\.\)"):
            fixed.add(list(range(600)), rows)
        assert len(fixed) == 0
    with zorvane.open(tmp_path / "grows.db", capacity="1 MiB") as grows:
        for start in range(0, 600, 100):
            grows.add(list(range(start, start + 100)), rows[start:start + 100], texts=[f"t{i}" for i in range(start, start + 100)])
        assert grows.stats()["capacity"] > 1 << 20 and len(grows) == 600
        assert [grows.search(r, k=1)[0].id for r in rows[::50]] == list(range(0, 600, 50))
        assert grows.get(599).text == "t599"


def test_a_kill_inside_a_rewrite_leaves_the_old_or_the_new_file_whole(tmp_path):
    path = tmp_path / "memory.db"
    rows = np.random.default_rng(2).standard_normal((300, 8)).astype(np.float32)
    with zorvane.open(path, metric="l2") as m:
        m.add(list(range(300)), rows)
        m.delete(list(range(0, 300, 2)))
    for when in ("before-replace", "after-replace"):
        code = f"""
        import os as _os
        real = _os.replace
        def replace(a, b):
            if {when!r} == "after-replace":
                real(a, b)
            _os._exit(9)
        _os.replace = replace
        memory.optimize()
        """
        result = run_child(code, path, 0)
        assert result.returncode == 9, result.stderr
        with zorvane.open(path) as m:
            assert m.ids() == list(range(1, 300, 2))
            # A beam as wide as the file compares every node the index
            # reaches: each record is found unless it fell out of the index.
            assert [m.search(rows[i], k=1, ef=300)[0].id for i in range(1, 300, 2)] == list(range(1, 300, 2))
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".rewrite")]


def test_a_rewrite_syncs_the_folder_after_it_puts_the_new_file_in_place(tmp_path, monkeypatch):
    # The new file's bytes are synced by the tools before it is renamed; the
    # rename itself is durable only once the folder is synced.
    path = tmp_path / "memory.db"
    with zorvane.open(path, capacity="1 MiB") as m:
        m.add(["a", "b", "c"], np.eye(3))
        calls = PublishCalls(monkeypatch)
        m.optimize()
        calls.assert_in_place_durably(path, file_synced_here=False)


def test_optimize_and_copy_to_keep_every_record_and_pack_the_file(linked, tmp_path):
    with zorvane.open(linked) as m:
        m.add(list(range(500)), np.random.default_rng(4).standard_normal((500, 3)), metadatas=[{"i": i} for i in range(500)])
        m.delete(list(range(250)))
        before = m.stats()
        m.optimize()
        after = m.stats()
        assert after["used"] < before["used"] and after["deleted"] == 0 and after["capacity"] == before["capacity"]
        assert m.links("a") == [("b", 0.7)] and m.get(499).metadata == {"i": 499}
        m.copy_to(tmp_path / "copy.db", capacity="8 MiB")
        ids = m.ids()
        assert len(ids) == 253 and ids[0] == "a"  # the oldest record too
    with zorvane.open(tmp_path / "copy.db") as copy:
        assert copy.stats()["capacity"] == 8 << 20 and copy.ids() == ids
        assert copy.links("c") == [("a", 0.9)]


def test_a_file_written_with_the_engine_alone_keeps_its_nodes_untouched(tmp_path):
    path = str(tmp_path / "engine.db")
    engine = zc.KVEngine(path, 8 << 20, zc.DistanceMetric.L2)
    nodes = [engine.insert(i, np.full(4, i, np.float32), f"node {i}") for i in range(20)]
    engine.set_metadata(nodes[3], "zv:id", '"looks like ours"')
    del engine
    before = open(path, "rb").read()
    with zorvane.open(path) as m:
        assert len(m) == 0 and m.foreign_nodes == 20
        assert open(path, "rb").read()[4096:] == before[4096:]  # nothing tombstoned or written
        m.add("mine", np.ones(4))
        assert [h.id for h in m.search(np.full(4, 3.0), k=5)] == ["mine"]
        with pytest.raises(zorvane.ZorvaneError, match="20 nodes another program wrote"):
            m.optimize()
    engine = zc.KVEngine(path, 8 << 20)
    # Theirs, the record, and the memory's journal node.
    assert engine.count() == 22 and all(not engine.is_deleted(n) for n in nodes)
    assert engine.get_all_metadata(nodes[5]) == [] and engine.get_text(nodes[5]) == "node 5"


def test_readers_and_writers_on_threads(tmp_path):
    rows = np.random.default_rng(5).standard_normal((400, 16)).astype(np.float32)
    errors = []
    with zorvane.open(tmp_path / "memory.db", metric="l2") as m:
        m.add(list(range(200)), rows[:200])

        def read():
            try:
                for i in range(200):
                    hits = m.search(rows[i], k=5)
                    assert len({h.id for h in hits}) == len(hits) == 5
            except Exception as error:  # noqa: BLE001
                errors.append(error)

        readers = [threading.Thread(target=read) for _ in range(3)]
        for t in readers:
            t.start()
        for i in range(200, 400, 20):
            m.upsert(list(range(i - 200, i - 180)), rows[i:i + 20])
            m.add(list(range(i, i + 20)), rows[i:i + 20])
        for t in readers:
            t.join()
        assert not errors and len(m) == 400


def test_growth_through_a_symlink_grows_the_file_it_names(tmp_path):
    real = tmp_path / "real.db"
    link = tmp_path / "link.db"
    zorvane.open(real, capacity="1 MiB").close()
    link.symlink_to(real)
    rows = np.random.default_rng(6).standard_normal((300, 16)).astype(np.float32)
    with zorvane.open(link) as m:
        for start in range(0, 300, 150):
            m.add(list(range(start, start + 150)), rows[start:start + 150])
        assert m.stats()["capacity"] > 1 << 20
    assert link.is_symlink() and os.path.samefile(link, real)
    with zorvane.open(real) as m:
        assert len(m) == 300


class SnapshotAtSync:
    """Forwards every engine call and keeps the file's bytes as each sync
    left them: what the disk holds of every page dirtied after it."""

    def __init__(self, engine, path, size):
        self.engine, self.path, self.size = engine, path, size
        self.disk = read_bytes(path, 0, size)

    def sync(self):
        self.engine.sync()
        self.disk = read_bytes(self.path, 0, self.size)

    def __getattr__(self, name):
        return getattr(self.engine, name)


@pytest.mark.skipif(not can_read_page_flags(), reason="reading page flags needs root")
def test_a_power_cut_after_any_write_returned_keeps_that_write(tmp_path):
    path = tmp_path / "memory.db"
    size = 256 << 20
    writes = [
        (lambda m: m.add(["a", "b"], np.eye(2), texts=["a", "b"], metadatas=[{"k": 1}, {"k": 2}]),
         lambda m: m.get("b").metadata == {"k": 2}),
        (lambda m: m.upsert("a", [1, 1], texts="a2", metadatas={"k": 3}),
         lambda m: (m.get("a").text, m.get("a").metadata) == ("a2", {"k": 3})),
        (lambda m: m.link("a", "b", 0.5), lambda m: m.links("a") == [("b", 0.5)]),
        (lambda m: m.delete("b"), lambda m: "b" not in m and "a" in m),
    ]
    with zorvane.open(path, metric="l2", capacity=size) as m:
        for number, (write, kept) in enumerate(writes):
            m.add(f"filler{number}", [0.5, 0.5])  # the write below starts from a synced file
            m._engine = engine = SnapshotAtSync(m._engine, str(path), size)
            write(m)
            m._engine = engine.engine
            copy = power_cut_copy(str(path), str(tmp_path / f"cut{number}.db"), engine.disk, dirty_pages(str(path)),
                                  size)
            with zorvane.open(copy) as survivor:
                assert kept(survivor), number


class CutAfterEveryWrite(SnapshotAtSync):
    """Also keeps, after every engine call that writes, what a power cut
    there may leave: the bytes of the last durable point (a sync, or the end
    of an insert_batch) and the file as it is, whose changed pages may each
    have reached the disk or not."""

    WRITES = {"insert_batch", "create_node", "set_metadata", "add_edge", "delete_node", "update_node"}

    def __init__(self, engine, path, size):
        super().__init__(engine, path, size)
        self.cuts = []

    def __getattr__(self, name):
        method = getattr(self.engine, name)
        if name not in self.WRITES:
            return method

        def call(*args):
            result = method(*args)
            now = read_bytes(self.path, 0, self.size)
            if name == "insert_batch":
                self.disk = now
            self.cuts.append((self.disk, now))
            return result
        return call


def power_cut_images(disk, now, most=256):
    """`disk` with each subset of the pages where `now` differs from it taken
    from `now`: every subset when there are at most `most`, else a seeded
    sample of that many."""
    pages = np.flatnonzero((np.frombuffer(disk, np.uint8).reshape(-1, PAGE) !=
                            np.frombuffer(now, np.uint8).reshape(-1, PAGE)).any(axis=1)).tolist()
    if 2 ** len(pages) <= most:
        subsets = [[p for p, bit in zip(pages, bits) if bit] for bits in itertools.product((0, 1), repeat=len(pages))]
    else:
        rng = random.Random(len(pages))
        subsets = [[p for p in pages if rng.random() < 0.5] for _ in range(most)]
    for subset in subsets:
        image = bytearray(disk)
        for page in subset:
            image[page * PAGE:(page + 1) * PAGE] = now[page * PAGE:(page + 1) * PAGE]
        yield bytes(image)


def test_a_power_cut_inside_an_upsert_leaves_each_record_old_or_new(tmp_path):
    path, size = tmp_path / "memory.db", 1 << 20
    rows = np.random.default_rng(10).standard_normal((40, 4))
    with zorvane.open(path, metric="l2", capacity=size) as m:
        m.add(list(range(40)), rows, texts=["old"] * 40, metadatas=[{"v": 1}] * 40)
        m._engine = engine = CutAfterEveryWrite(m._engine, str(path), os.path.getsize(path))
        m.upsert([0, 20], rows[[0, 20]] + 1, texts=["new"] * 2, metadatas=[{"v": 2}] * 2)
        m._engine = engine.engine
    copy, seen = tmp_path / "cut.db", set()
    for disk, now in engine.cuts:
        for image in power_cut_images(disk, now):
            digest = hashlib.blake2b(image).digest()
            if digest in seen:
                continue
            seen.add(digest)
            copy.write_bytes(image)
            with zorvane.open(copy) as survivor:
                assert sorted(survivor.ids()) == list(range(40))  # none absent, none twice
                for record in survivor.get([0, 20]):
                    assert (record.text, record.metadata) in [("old", {"v": 1}), ("new", {"v": 2})], record
    assert len(seen) > 2 * len(engine.cuts)  # the cuts left pages to lose


@pytest.fixture
def bulk_from_50(monkeypatch):
    import zorvane.memory
    monkeypatch.setattr(zorvane.memory.write, "LINK_BATCH", 50)


def test_a_large_add_is_linked_in_one_build_and_every_record_is_found(tmp_path, bulk_from_50, monkeypatch):
    from zorvane import tools
    builds = []
    real = tools.bulk_link
    monkeypatch.setattr(tools, "bulk_link", lambda *a, **k: builds.append(len(a[1])) or real(*a, **k))
    rows = np.random.default_rng(8).standard_normal((400, 16)).astype(np.float32)
    with zorvane.open(tmp_path / "memory.db", metric="l2") as m:
        m.add(list(range(100)), rows[:100], texts=[f"t{i}" for i in range(100)])
        arena_before = m.stats()["used"]
        m.upsert(list(range(50, 400)), rows[50:], metadatas=[{"i": i} for i in range(50, 400)])
        assert len(m) == 400 and m.get(399).metadata == {"i": 399} and m.get(10).text == "t10"
        assert builds == [100, 350]  # the first add is at least a quarter of an empty memory too
        found = sum(m.search(rows[i], k=1, ef=100)[0].id == i for i in range(400))
        assert found >= 396
        # one build writes each list once: far less than row-by-row linking
        assert m.stats()["used"] - arena_before < 350 * 6 * 1024


@pytest.mark.parametrize("when", ["inside-the-build", "after-the-build"])
def test_a_kill_around_the_build_leaves_every_record_of_the_add_whole_and_found(tmp_path, when):
    """The records of an add are durable before the build links them: a
    kill inside or after it leaves all of them, each found by its own
    vector at the default width (waiting ones are searched exactly)."""
    path = tmp_path / "memory.db"
    rows = np.random.default_rng(9).standard_normal((300, 8)).astype(np.float32)
    with zorvane.open(path, metric="l2") as m:
        m.add(list(range(100)), rows[:100])
    code = f"""
    import zorvane.memory.write, zorvane.tools as tools
    zorvane.memory.write.LINK_BATCH = 50
    real = tools.bulk_link
    def dying(*args, **kwargs):
        if {when!r} == "after-the-build":
            real(*args, **kwargs)
        os._exit(9)
    tools.bulk_link = dying
    memory._engine = memory._engine.engine
    memory.add(list(range(100, 300)), np.random.default_rng(9).standard_normal((300, 8)).astype(np.float32)[100:])
    """
    assert run_child(code, path, 0).returncode == 9
    with zorvane.open(path) as m:
        assert m.ids() == list(range(300)) and m.stats()["live"] == 300
        assert [m.search(rows[i], k=1)[0].id for i in range(300)] == list(range(300))
        # The open reads back which records no build linked: they wait for the next.
        assert len(m._core._unlinked) == (300 if when == "inside-the-build" else 0)


STREAM = """
    import sys, numpy as np, zorvane
    path, start = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(start)
    with zorvane.open(path, metric="l2", capacity="1 MiB") as memory:
        for i in range(start, start + 100_000):
            memory.add(i, rng.random(4), texts=f"t{i}", metadatas={"i": i, "pad": "x" * 3000})
            if i % 3 == 0:
                memory.upsert(i, rng.random(4), texts=f"u{i}", metadatas={"i": i, "u": True})
            if i % 5 == 0:
                memory.link(i, i - 1 if i - 1 in memory else i, 0.5)
            print(i, flush=True)
"""


def test_a_stream_of_writes_killed_at_random_moments_keeps_every_acknowledged_record(tmp_path):
    path = tmp_path / "memory.db"
    rng = np.random.default_rng(7)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    acknowledged: list[int] = []
    in_flight: set[int] = set()
    start = 0
    for _ in range(20):
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(STREAM), str(path), str(start)],
                                 stdout=subprocess.PIPE, text=True, env=env)
        # Wait for a few acknowledgements, then kill at a moment the child picks itself.
        wanted = int(rng.integers(3, 40))
        for line in child.stdout:
            acknowledged.append(int(line))
            if len(acknowledged) - start >= wanted:
                break
        child.kill()
        acknowledged += [int(line) for line in child.stdout]
        child.wait()
        with zorvane.open(path) as m:
            held = set(m.ids())
            assert set(acknowledged) <= held, sorted(set(acknowledged) - held)[:5]
            # At most the one in flight, and those kept from earlier kills.
            assert held <= set(acknowledged) | {max(acknowledged) + 1} | in_flight
            in_flight |= held - set(acknowledged)
            assert m.foreign_nodes == 0 and m.stats().get("other_nodes", 1) == 1
            for i in acknowledged[-3:]:
                record = m.get(i)
                assert record.metadata["i"] == i and record.text in (f"t{i}", f"u{i}")
            start = max(held) + 1
    with zorvane.open(path) as m:
        m.optimize()
        m.copy_to(tmp_path / "copy.db")
        assert set(m.ids()) >= set(acknowledged)
        assert m.stats()["capacity"] > 1 << 20  # the stream outgrew the first megabyte
