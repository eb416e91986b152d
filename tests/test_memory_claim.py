"""A memory keeps its file: no rewrite, growth or build lets go of it, a
failed one leaves the memory as it was, a file with other hard links is not
replaced (and grows in place),
and the file is the one found at open whatever the working directory or a
symbolic link becomes.

Another process is asked to open the file at every step of optimize(), a
growth and a bulk add (a child that answers each request with the result of
one open, and that tries in a loop between requests): it must be refused
every time."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import zorvane_core as zc

import zorvane
import zorvane.memory.write
from zorvane import tools
from helpers import read_bytes

DIM = 8
ROWS = np.random.default_rng(11).standard_normal((400, DIM)).astype(np.float32)

PROBE = """
    import sys, threading, time, zorvane_core as zc
    path = sys.argv[1]
    refused = "database is open in another process: " + path

    def attempt():
        # Below any capacity: an open that gets the file is refused after
        # its claim, by the size check, and changes nothing.
        try:
            zc.KVEngine(path, 4096)
        except RuntimeError as error:
            return str(error)
        except ValueError:
            pass
        return "opened"

    stop, loop_results = threading.Event(), set()
    def loop():
        while not stop.is_set():
            loop_results.add(attempt())
            time.sleep(0.001)

    thread = threading.Thread(target=loop)
    thread.start()
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() == "loop":
            stop.set()
            thread.join()
            print(sorted(loop_results - {refused}), flush=True)
        else:
            print(attempt(), flush=True)
"""


class Prober:
    """Another process that tries to open `path` when asked, and in a loop."""

    def __init__(self, path):
        self.path = str(path)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        self.child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(PROBE), self.path], env=env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.child.stdout.readline().strip() == "ready"
        self.answers = []

    def ask(self, line):
        self.child.stdin.write(line + "\n")
        self.child.stdin.flush()
        return self.child.stdout.readline().strip()

    def probe(self, moment):
        self.answers.append((moment, self.ask("open")))

    def close(self):
        """Stops the loop; returns what it met other than the refusal."""
        try:
            return self.ask("loop")
        finally:
            self.child.stdin.close()
            self.child.wait()


def refusal(path):
    return f"database is open in another process: {path}"


def open_elsewhere(path):
    """What one open of `path` by another process gives."""
    prober = Prober(path)
    prober.probe("now")
    prober.close()
    return prober.answers[0][1]


def watch_every_step(monkeypatch, prober):
    """Probes before and after each step of a rewrite, a growth and a bulk build."""
    def around(owner, name, label):
        real = getattr(owner, name)

        def step(*args, **kwargs):
            prober.probe(f"before {label}")
            result = real(*args, **kwargs)
            prober.probe(f"after {label}")
            return result
        monkeypatch.setattr(owner, name, step)

    around(tools, "compact", "the copy")
    around(zc, "KVEngine", "opening the copy")
    around(os, "replace", "the rename")
    around(tools, "bulk_link", "the build")
    around(tools, "_grow_held", "the growth")


def add_in_batches(m):
    for start in range(50, 400, 175):
        m.add(list(range(start, start + 175)), ROWS[start:start + 175],
              texts=[f"t{i}" for i in range(start, start + 175)])


def add_at_once(m):
    m.add(list(range(50, 400)), ROWS[50:], texts=[f"t{i}" for i in range(50, 400)])


# operation -> (what it does, steps it must go through, records after it)
OPERATIONS = {
    "optimize": (lambda m: m.optimize(), {"before the copy", "after the rename"}, 50),
    "growth": (add_in_batches, {"before the growth", "after the growth"}, 400),
    "bulk add": (add_at_once, {"before the build", "after the build"}, 400),
}


def start_memory(path):
    """50 records in a file of 1 MiB, too small for what writing the next 350
    in two adds may need."""
    m = zorvane.open(path, metric="l2", capacity="1 MiB")
    m.add(list(range(50)), ROWS[:50], texts=[f"t{i}" for i in range(50)])
    m.link(1, 2, 0.5)
    return m


def still_works(m, path, records):
    """Every record there, found, linked; and so after a reopen."""
    assert m.ids() == list(range(records)) and m.get(records - 1).text == f"t{records - 1}"
    assert m.links(1) == [(2, 0.5)]
    assert sorted(hit.id for hit in m.search(ROWS[0], k=records)) == list(range(records))
    m.close()
    with zorvane.open(path) as again:
        assert again.ids() == list(range(records)) and again.links(1) == [(2, 0.5)]


@pytest.mark.parametrize("operation", sorted(OPERATIONS))
def test_another_process_never_opens_the_file_during_a_rewrite_or_build(tmp_path, monkeypatch, operation):
    monkeypatch.setattr(zorvane.memory.write, "LINK_BATCH", 50)
    path = tmp_path / "memory.db"
    run, steps, records = OPERATIONS[operation]
    m = start_memory(path)
    capacity = m.stats()["capacity"]
    prober = Prober(path)
    try:
        with monkeypatch.context() as watching:
            watch_every_step(watching, prober)
            run(m)
        assert steps <= {moment for moment, _ in prober.answers}
        assert [(moment, answer) for moment, answer in prober.answers if answer != refusal(path)] == []
    finally:
        assert prober.close() == "[]"
    if operation != "bulk add":
        assert (m.stats()["capacity"] > capacity) == (operation == "growth")
    still_works(m, path, records)
    assert open_elsewhere(path) == "opened"  # the probe can tell


class Injected(Exception):
    pass


def raising(error):
    def fail(*args, **kwargs):
        raise error
    return fail


FAILURES = {
    "the copy": (tools, "compact", Injected("the copy failed")),
    "the disk full during the copy": (tools, "compact", OSError(28, "No space left on device")),
    "opening the copy": (zc, "KVEngine", Injected("the open failed")),
    "reading the copy": (zorvane.memory.core.Core, "_read_map", Injected("the read failed")),
    "the rename": (os, "replace", OSError(1, "Operation not permitted")),
    "the growth": (tools, "_grow_held", OSError(27, "File too large")),
}


@pytest.mark.parametrize("rewrite, step", [("optimize", step) for step in sorted(FAILURES) if step != "the growth"]
                         + [("growth", "the growth")])
def test_a_rewrite_that_fails_leaves_the_memory_as_it_was(tmp_path, monkeypatch, rewrite, step):
    path = tmp_path / "memory.db"
    m = start_memory(path)
    core = m._core
    engine, by_id, before = core._engine, core._by_id, read_bytes(path)
    owner, name, error = FAILURES[step]
    with monkeypatch.context() as failing:
        failing.setattr(owner, name, raising(error))
        with pytest.raises(type(error)):
            m.optimize() if rewrite == "optimize" else add_at_once(m)

    assert core._engine is engine and core._by_id is by_id and read_bytes(path) == before
    assert sorted(os.listdir(tmp_path)) == ["memory.db"]
    assert open_elsewhere(path) == refusal(path)
    add_at_once(m)  # the rewrite that failed runs now
    still_works(m, path, 400)


def hard_link(path):
    """Makes another name of the file; returns what removes it."""
    os.link(path, path.parent / "other-name.db")
    return lambda: os.unlink(path.parent / "other-name.db")


def engine_of_its_own(path):
    """Opens the file in a KVEngine of this process; returns what lets it go."""
    held = [zc.KVEngine(str(path), os.path.getsize(path))]
    return held.clear


# what else keeps the file -> (make it so, what the refusal says)
KEEPERS = {
    "a hard link": (hard_link, ["has 2 hard links", "copy_to(dst)"]),
    "another KVEngine": (engine_of_its_own, ["is also open through another KVEngine", "let that KVEngine go"]),
}


@pytest.mark.parametrize("rewrite, keeper", [("optimize", keeper) for keeper in sorted(KEEPERS)]
                         + [("growth", "another KVEngine")])
def test_a_file_that_something_else_keeps_is_not_replaced(tmp_path, rewrite, keeper):
    """A rewrite puts a new file under the name: another name of the old
    file, or another engine on it, would be left on the old copy. A growth
    maps the file anew, under any other engine on it."""
    path = tmp_path / "memory.db"
    m = start_memory(path)
    make, phrases = KEEPERS[keeper]
    let_go = make(path)
    before = read_bytes(path)
    with pytest.raises(zorvane.ZorvaneError) as refused:
        m.optimize() if rewrite == "optimize" else add_at_once(m)
    message = str(refused.value)
    assert str(path) in message and all(phrase in message for phrase in phrases)
    assert read_bytes(path) == before and len(m) == 50
    m.copy_to(tmp_path / "copy.db")  # works on such a file
    let_go()
    add_at_once(m)
    still_works(m, path, 400)
    with zorvane.open(tmp_path / "copy.db") as copy:
        assert copy.ids() == list(range(50))


def move_by_chdir(tmp_path, decoy):
    os.chdir(decoy.parent)


def move_by_retargeting_the_link(tmp_path, decoy):
    os.remove(tmp_path / "link.db")
    os.symlink(decoy, tmp_path / "link.db")


@pytest.mark.parametrize("move", [move_by_chdir, move_by_retargeting_the_link])
def test_the_file_is_the_one_found_at_open_whatever_its_name_comes_to_mean(tmp_path, monkeypatch, move):
    """After the name the memory was opened by comes to mean another memory
    file (the working directory changed, the symbolic link retargeted),
    every write, growth, optimize, bulk build and figure is still of the
    original file, and the other file is left byte for byte."""
    monkeypatch.setattr(zorvane.memory.write, "LINK_BATCH", 50)
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    original, decoy = tmp_path / "a" / "memory.db", tmp_path / "b" / "memory.db"
    with zorvane.open(decoy, metric="l2") as other:
        other.add(["decoy"], [np.ones(DIM)])
    decoy_bytes = read_bytes(decoy)
    os.symlink(original, tmp_path / "link.db")
    monkeypatch.chdir(tmp_path / "a")
    m = start_memory("memory.db" if move is move_by_chdir else str(tmp_path / "link.db"))

    move(tmp_path, decoy)
    m.add([50], ROWS[50:51], texts=["t50"])
    capacity = m.stats()["capacity"]
    assert m.stats()["live"] == 51
    m.add(list(range(51, 350)), ROWS[51:350], texts=[f"t{i}" for i in range(51, 350)])  # bulk, and a growth
    assert m.stats()["capacity"] > capacity
    m.optimize()
    m.upsert(list(range(350, 400)), ROWS[350:400], texts=[f"t{i}" for i in range(350, 400)])
    assert m.stats()["live"] == 400
    assert read_bytes(decoy) == decoy_bytes
    still_works(m, original, 400)


def test_after_a_rewrite_the_engine_names_the_file_by_its_path(tmp_path):
    """The new file was opened under a temporary name; the engine's messages
    (here the one a child of fork() gets) name it as it is called now."""
    m = start_memory(tmp_path / "memory.db")
    m.optimize()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            m._engine.count()
            message = "no error"
        except RuntimeError as error:
            message = str(error)
        os.write(write, message.encode())
        os._exit(0)
    os.close(write)
    os.waitpid(pid, 0)
    with os.fdopen(read) as answer:
        assert answer.read() == f"database was opened before fork(); open it again in this process: {m._core._file}"
    m.close()
