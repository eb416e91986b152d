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


@pytest.fixture
def path(tmp_path):
    return tmp_path / "memory.db"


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
