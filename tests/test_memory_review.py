"""A user's program against the memory's promises, where they meet threads,
fork(), power cuts, copies and damage: opens racing a rewrite or the last
close, a child that inherits an open memory, a cut inside a link change or
the journal's first mark, another program writing into a copy or after a
crash, a damaged journal mark, and a memory dropped without close()."""

import gc
import itertools
import json
import os
import subprocess
import sys
import textwrap
import threading
import weakref

import numpy as np
import pytest
import zorvane_core as zc

import zorvane
from helpers import read_bytes, run_python
from test_power_cut import can_read_page_flags, dirty_pages

PAGE = 4096


def engine_on(path):
    return zc.KVEngine(str(path), os.path.getsize(path))


# -- opens on other threads ----------------------------------------------------

OPEN_DURING_A_REWRITE = """
    import sys, threading, numpy as np, zorvane
    from zorvane import tools
    from zorvane.memory import registry, space
    path, moment = sys.argv[1], sys.argv[2]
    memory = zorvane.open(path, metric="l2")
    memory.add(list(range(50)), np.random.default_rng(0).random((50, 4)))

    looked_up, opened = threading.Event(), []
    real_find = registry.find
    def find(key):
        core = real_find(key)
        looked_up.set()
        return core
    registry.find = find

    def open_on_a_thread():
        # Another thread opens the file and has looked it up before the rewrite goes on.
        threading.Thread(target=lambda: opened.append(zorvane.open(path)), daemon=True).start()
        looked_up.wait()

    if moment == "before the rename":
        real_compact = tools.compact
        def compact(*args, **kwargs):
            open_on_a_thread()
            return real_compact(*args, **kwargs)
        tools.compact = compact
    else:
        real_replace = space.os.replace
        def replace(*args):
            real_replace(*args)
            open_on_a_thread()
        space.os.replace = replace
    memory.optimize()
    while not opened:
        threading.Event().wait(0.01)
    memory.add("new", [1, 1, 1, 1])
    assert "new" in opened[0] and len(opened[0]) == 51, "two memories on one file"
    opened[0].close()
    memory.close()
    print("one memory")
"""


@pytest.mark.parametrize("moment", ["before the rename", "after the rename"])
def test_an_open_on_another_thread_during_a_rewrite_is_the_same_memory_and_waits_for_it(path, moment):
    # Before the rename the open waited for the memory's lock while holding
    # the registry's, which the rewrite needed: both waited for ever. After
    # the rename, until the rewrite told the registry, the open found no
    # memory for the new file and made a second one, with its own id map.
    code = textwrap.dedent(OPEN_DURING_A_REWRITE)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    try:
        result = subprocess.run([sys.executable, "-c", code, str(path), moment], capture_output=True, text=True,
                                timeout=90, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail("the open and the rewrite wait for each other")
    assert "one memory" in result.stdout, result.stderr[-2000:]


def test_an_open_while_the_last_handle_closes_gives_a_working_memory(path, monkeypatch):
    from zorvane.memory import registry
    from zorvane.memory.core import Core

    embedding, go = threading.Event(), threading.Event()

    def slow_embed(texts):  # a search in progress holds the memory while it embeds
        embedding.set()
        go.wait()
        return np.ones((len(texts), 3))

    memory = zorvane.open(path, metric="l2", embed=slow_embed)
    memory.add("a", [1, 0, 0])
    closing, looked_up, opened = threading.Event(), threading.Event(), []
    real_close, real_find = Core.close, registry.find
    monkeypatch.setattr(Core, "close", lambda core: (closing.set(), real_close(core))[1])
    monkeypatch.setattr(registry, "find", lambda key: (real_find(key), looked_up.set())[0])
    searcher = threading.Thread(target=memory.search, args=("query",))
    searcher.start()
    embedding.wait()
    closer = threading.Thread(target=memory.close)
    closer.start()
    closing.wait()  # the last handle is closing: it waits for the search
    opener = threading.Thread(target=lambda: opened.append(zorvane.open(path)))
    opener.start()
    looked_up.wait()
    go.set()
    for thread in (searcher, closer, opener):
        thread.join()
    with opened[0] as again:
        assert again.get("a").id == "a" and len(again) == 1


# -- fork ------------------------------------------------------------------------

@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork() with threads is the point
def test_a_child_of_fork_is_refused_the_inherited_memory_and_closes_it_without_waiting(path):
    writing, go = threading.Event(), threading.Event()

    def slow_embed(texts):  # a write in progress on a thread holds the memory at the fork
        writing.set()
        go.wait()
        return np.ones((len(texts), 3))

    memory = zorvane.open(path, metric="l2", embed=slow_embed)
    memory.add("a", [1, 0, 0])
    writer = threading.Thread(target=memory.add, args=("b",), kwargs={"texts": "b"})
    writer.start()
    writing.wait()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        outcome = {}
        for name, call in [("get", lambda: memory.get("a")), ("in", lambda: "a" in memory),
                           ("close", memory.close)]:
            try:
                call()
                outcome[name] = "answered"
            except Exception as error:  # noqa: BLE001 - reported to the parent
                outcome[name] = f"{type(error).__name__}: {error}"
        os.write(write_end, json.dumps(outcome).encode())
        os._exit(0)
    os.close(write_end)
    go.set()
    writer.join()
    waited = 0
    while True:  # a child that hangs is killed after a generous while
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done or waited > 1200:
            break
        threading.Event().wait(0.1)
        waited += 1
    if not done:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    with os.fdopen(read_end, "rb") as pipe:
        reply = pipe.read()
    assert done, "the child hangs on the lock a parent thread held at the fork"
    outcome = json.loads(reply)
    assert outcome["close"] == "answered"
    for name in ("get", "in"):
        assert outcome[name].startswith("ClosedError") and "fork()" in outcome[name], outcome
    assert memory.get("b").text == "b" and len(memory) == 2  # the parent goes on
    memory.close()


# -- power cuts ------------------------------------------------------------------

class PowerCuts:
    """Forwards every engine call and keeps what the disk holds: after each
    call, every page the kernel holds clean is on the disk as it is now. At
    each sync of the memory it keeps (disk, memory) as a power cut then
    would find them; `images()` gives the file as each cut leaves it, for
    every subset of the pages written since the disk last held them."""

    def __init__(self, engine, path, size):
        self.engine, self.path, self.size, self.cuts = engine, str(path), size, []
        self.disk = read_bytes(self.path, 0, size)

    def _track(self):
        dirty, now = set(dirty_pages(self.path)), read_bytes(self.path, 0, self.size)
        disk = bytearray(self.disk)
        for page in range(self.size // PAGE):
            if page not in dirty:
                disk[page * PAGE:(page + 1) * PAGE] = now[page * PAGE:(page + 1) * PAGE]
        self.disk = bytes(disk)
        return now

    def sync(self):
        self.cuts.append((self.disk, self._track()))
        self.engine.sync()
        self._track()

    def __getattr__(self, name):
        method = getattr(self.engine, name)

        def call(*args):
            result = method(*args)
            self._track()
            return result
        return call

    def images(self, folder):
        for disk, now in self.cuts:
            written = [p for p in range(self.size // PAGE) if disk[p * PAGE:(p + 1) * PAGE] != now[p * PAGE:(p + 1) * PAGE]]
            for count in range(len(written) + 1):
                for lost in itertools.combinations(written, count):
                    image = bytearray(now)
                    for page in lost:
                        image[page * PAGE:(page + 1) * PAGE] = disk[page * PAGE:(page + 1) * PAGE]
                    copy = folder / "cut.db"
                    copy.write_bytes(image)
                    yield lost, copy
                    copy.unlink()


SIZE = 1 << 20
ROWS = np.random.default_rng(3).random((4, 600)).astype(np.float32)  # a record a page or so: changes land apart


def cut_inside(path, write, *, prefill=True):
    with zorvane.open(path, metric="l2", capacity=SIZE) as m:
        if prefill:
            m.add(["a", "b", "c"], ROWS[:3], texts=["A", "B", "C"], metadatas=[{"k": 1}, {"k": 2}, {"k": 3}])
            m.link("c", "a", 0.5)
            m.add(["pad1", "pad2"], ROWS[:2])  # what the change writes lands pages away from the records
        m._engine = cuts = PowerCuts(m._engine, path, SIZE)
        write(m)
        m._engine = cuts.engine
    return cuts


LINK_CHANGES = {"link": lambda m: m.link("a", "b", 0.5), "unlink": lambda m: m.unlink("c", "a"),
                "delete": lambda m: m.delete("a")}


@pytest.mark.skipif(not can_read_page_flags(), reason="reading page flags needs root")
@pytest.mark.xfail(strict=True, reason="set_metadata on a node the disk holds stores the new entry's offset in "
                   "the node's record, whose page may reach the disk before the entry's: the node then reads "
                   "with no metadata at all, and the memory takes it for an unfinished write. Needs the engine "
                   "to keep a node's metadata chain whole across a power cut")
@pytest.mark.parametrize("change", sorted(LINK_CHANGES))
def test_a_power_cut_inside_a_link_change_keeps_every_record(path, tmp_path, change):
    cuts = cut_inside(path, LINK_CHANGES[change])
    for lost, image in cuts.images(tmp_path):
        with zorvane.open(image) as m:
            held = set(m.ids())
            assert held >= ({"b", "c"} if change == "delete" else {"a", "b", "c"}), (lost, held)
            assert m.foreign_nodes == 0 and m.get("b").metadata == {"k": 2}


@pytest.mark.skipif(not can_read_page_flags(), reason="reading page flags needs root")
def test_a_power_cut_inside_a_delete_never_leaves_a_link_to_the_id(path, tmp_path):
    # The tombstone and the links' rewrite shared one sync: the tombstone
    # could reach the disk without the rewrite, and the link came back to a
    # record added later under the id.
    cuts = cut_inside(path, LINK_CHANGES["delete"])
    for lost, image in cuts.images(tmp_path):
        with zorvane.open(image) as m:
            if "a" not in m:
                m.add("a", ROWS[3])
                assert all(t != "a" for source in m.ids() for t, _ in m.links(source)), lost


@pytest.mark.skipif(not can_read_page_flags(), reason="reading page flags needs root")
@pytest.mark.xfail(strict=True, reason="the journal node is known by its text, which lies on the page before "
                   "its record at this dimension: a cut that keeps the record and loses that page leaves a node "
                   "taken for another program's, and optimize and copy_to are refused for good")
def test_a_power_cut_inside_the_journals_first_mark_takes_nothing_for_another_programs(path, tmp_path):
    rows = np.random.default_rng(4).random((1, 1000)).astype(np.float32)
    cuts = cut_inside(path, lambda m: m.add("d", rows[0]), prefill=False)
    for lost, image in cuts.images(tmp_path):
        with zorvane.open(image) as m:
            assert m.foreign_nodes == 0, lost


# -- other programs' nodes --------------------------------------------------------

def insert_theirs(path, count=3):
    engine = engine_on(path)
    theirs = [engine.insert(1000 + i, np.full(3, i + 2.0, np.float32), f"theirs {i}") for i in range(count)]
    del engine
    return theirs


def assert_theirs_kept(path, theirs):
    with zorvane.open(path) as m:
        assert m.foreign_nodes == len(theirs)
    engine = engine_on(path)
    assert [engine.is_deleted(n) for n in theirs] == [False] * len(theirs)
    assert [engine.get_text(n) for n in theirs] == [f"theirs {i}" for i in range(len(theirs))]


def test_nodes_another_program_writes_into_a_copy_stay_theirs(path, tmp_path):
    # The copy carried the journal's mark of the session that made it, so
    # the first open of the copy took every later node for an unfinished write.
    copy = tmp_path / "copy.db"
    with zorvane.open(path, metric="l2") as m:
        m.add(list(range(30)), np.random.default_rng(5).random((30, 3)))
        m.delete(list(range(20)))
        m.copy_to(copy)
    assert_theirs_kept(copy, insert_theirs(copy))


@pytest.mark.xfail(strict=True, reason="a limitation the README states: a kill leaves the journal's mark set, and "
                   "nothing in the file tells the memory's unfinished nodes from nodes another program wrote after "
                   "the kill; needs the engine to count its opens in the header, for the mark to name its open")
def test_nodes_another_program_writes_after_the_memory_was_killed_stay_theirs(path):
    run_python(f"""
        import os, zorvane
        m = zorvane.open({str(path)!r}, metric="l2")
        m.add(["a", "b"], [[1, 0, 0], [0, 1, 0]])
        os._exit(9)
    """)
    assert_theirs_kept(path, insert_theirs(path))


# -- damage ----------------------------------------------------------------------------

@pytest.mark.parametrize("damage", [b"\xff", "²".encode()], ids=["not UTF-8", "not an ASCII digit"])
def test_a_memory_whose_journal_mark_is_damaged_still_opens(path, damage):
    run_python(f"""
        import os, zorvane
        m = zorvane.open({str(path)!r}, metric="l2")
        m.add(["a", "b"], [[1, 0, 0], [0, 1, 0]])
        os._exit(9)  # the mark stays set
    """, check=False)
    raw = bytearray(read_bytes(path))
    at = raw.rfind(b"zv:pending") + len(b"zv:pending")
    assert raw[at:at + 2].isdigit()
    raw[at:at + len(damage)] = damage
    path.write_bytes(raw)
    with zorvane.open(path) as m:
        assert m.ids() == ["a", "b"] and m.foreign_nodes == 0


# -- a memory dropped without close() ------------------------------------------------

def test_a_memory_dropped_after_a_filtered_search_lets_the_file_go_at_once(path):
    gc.disable()  # what a program sees between two collections, every time
    try:
        m = zorvane.open(path, metric="l2")
        m.add(["a", "b"], [[1, 0, 0], [0, 1, 0]], metadatas=[{"t": 1}, {"t": 2}])
        assert [h.id for h in m.search([1, 0, 0], k=1, where={"t": 2})] == ["b"]
        core = weakref.ref(m._core)
        del m
        assert core() is None, "the memory outlives its last reference"
    finally:
        gc.enable()
    assert run_python(f"import zorvane; zorvane.open({str(path)!r}).close(); print('opened')").stdout == "opened\n"


# -- ids ----------------------------------------------------------------------------

@pytest.mark.parametrize("write", ["add", "upsert"])
def test_two_new_str_ids_of_one_call_with_one_engine_id_are_refused(path, monkeypatch, write):
    # Each id was checked against those held only, so two that met in one call were both stored.
    from zorvane import ids as idcodec
    monkeypatch.setattr(idcodec, "node_id", lambda record_id: 1 << 63)
    with zorvane.open(path, metric="l2") as m:
        with pytest.raises(ValueError, match="'first' and 'second' hash to one 64-bit node id"):
            getattr(m, write)(["first", "second"], [[1, 0, 0], [0, 1, 0]])
        assert len(m) == 0
        getattr(m, write)("first", [0, 1, 0])
        assert m.ids() == ["first"]
