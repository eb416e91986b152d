"""A child made by fork() inherits the parent's engines detached: it never
writes to the parent's file, its finaliser leaves the file alone, it holds no
lock on it, and every call on an inherited engine tells it to open the file
itself. The parent goes on as if the child did not exist."""

import json
import multiprocessing
import os
import re
import signal
import zlib

import numpy as np
import pytest

import zorvane_core as zc
from helpers import MB, patch_header, read_bytes, read_header, run_python

CLEAN_CLOSE = 1


def fork_and_run(work):
    """Runs `work()` in a forked child and returns what it returned (JSON)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            result = {"value": work()}
        except BaseException as error:  # reported to the parent, never raised past the fork
            result = {"error": f"{type(error).__name__}: {error}"}
        os.write(write_end, json.dumps(result).encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        reply = json.loads(pipe.read())
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert "error" not in reply, reply["error"]
    return reply["value"]


def inherited_message(path):
    return "^" + re.escape(f"database was opened before fork(); open it again in this process: {path}") + "$"


@pytest.fixture
def parent(db_path):
    engine = zc.KVEngine(db_path, MB, zc.DistanceMetric.L2)
    nodes = [engine.insert(i, np.full(4, i, np.float32), f"text {i}") for i in range(3)]
    engine.set_metadata(nodes[0], "k", "v")
    engine.add_edge(nodes[0], nodes[1], 1.0)
    return engine, nodes


CALLS = {
    "create_node": lambda e, m, n: e.create_node(9, np.ones(4, np.float32)),
    "create_node_list": lambda e, m, n: e.create_node_list(9, [1.0] * 4),
    "add_edge": lambda e, m, n: e.add_edge(n, n, 1.0),
    "get_vector": lambda e, m, n: e.get_vector(n),
    "get_text": lambda e, m, n: e.get_text(n),
    "search_knn": lambda e, m, n: e.search_knn(np.ones(4, np.float32), 1),
    "search_knn_filtered": lambda e, m, n: e.search_knn_filtered(np.ones(4, np.float32), 1, 50, [("k", "v")]),
    "insert": lambda e, m, n: e.insert(9, np.ones(4, np.float32)),
    "insert_batch": lambda e, m, n: e.insert_batch(np.arange(2, dtype=np.uint64), np.ones((2, 4), np.float32), []),
    "delete_node": lambda e, m, n: e.delete_node(n),
    "is_deleted": lambda e, m, n: e.is_deleted(n),
    "update_node": lambda e, m, n: e.update_node(n, 9, np.ones(4, np.float32)),
    "set_metadata": lambda e, m, n: e.set_metadata(n, "k", "w"),
    "get_metadata": lambda e, m, n: e.get_metadata(n, "k"),
    "get_all_metadata": lambda e, m, n: e.get_all_metadata(n),
    "count": lambda e, m, n: e.count(),
    "total_count": lambda e, m, n: e.total_count(),
    "get_all_node_offsets": lambda e, m, n: e.get_all_node_offsets(),
    "get_metric": lambda e, m, n: e.get_metric(),
    "init_hnsw": lambda e, m, n: e.init_hnsw(n),
    "add_hnsw_link": lambda e, m, n: e.add_hnsw_link(n, 0, n, 0.0),
    "is_valid": lambda e, m, n: e.is_valid(),
    "sync": lambda e, m, n: e.sync(),
    "ContextManager.observe": lambda e, m, n: m.observe(n),
}


def test_every_call_on_an_inherited_engine_is_refused_and_the_file_is_untouched(db_path, parent):
    engine, nodes = parent
    manager = zc.ContextManager(engine)
    assert set(CALLS) - {"ContextManager.observe"} == {
        name for name, value in vars(zc.KVEngine).items() if hasattr(value, "__nb_signature__")} - {"__init__"}
    before = read_bytes(db_path)

    def call_each():
        outcomes = {}
        for name, call in CALLS.items():
            try:
                call(engine, manager, nodes[0])
                outcomes[name] = "returned"
            except RuntimeError as error:
                outcomes[name] = str(error)
        return outcomes

    outcomes = fork_and_run(call_each)
    assert {name: bool(re.match(inherited_message(db_path), text)) for name, text in outcomes.items()} == \
        dict.fromkeys(CALLS, True)
    assert read_bytes(db_path) == before
    assert engine.count() == 3 and engine.get_metadata(nodes[0], "k") == "v"  # the parent goes on
    manager.observe(nodes[0])
    assert manager.get_context() == [nodes[1]]


def test_the_child_cannot_open_the_file_while_the_parent_has_it(db_path, parent):
    def open_again():
        try:
            zc.KVEngine(db_path, MB)
        except RuntimeError as error:
            return str(error)
        return "opened"

    assert fork_and_run(open_again) == f"database is open in another process: {db_path}"


def test_a_view_taken_before_the_fork_reads_the_old_values_and_writes_stay_in_the_child(db_path, parent):
    engine, nodes = parent
    view = engine.get_vector(nodes[2])
    before = read_bytes(db_path)

    def read_then_write():
        seen = view.tolist()
        view[:] = 7.0
        return seen, view.tolist()

    seen, written = fork_and_run(read_then_write)
    assert seen == [2.0] * 4 and written == [7.0] * 4
    assert read_bytes(db_path) == before
    assert engine.get_vector(nodes[2]).tolist() == [2.0] * 4


CHILD_EXITS_THEN_PARENT_DIES = """
    import os, signal, sys
    import numpy as np
    import zorvane_core as zc

    path = {path!r}
    engine = zc.KVEngine(path, 1 << 20, zc.DistanceMetric.L2)
    for i in range(3):
        engine.insert(i, np.full(4, i, np.float32))
    before = open(path, "rb").read()
    if os.fork() == 0:
        del engine  # the child's finaliser runs here, and again at a normal exit
        sys.exit(0)
    _, status = os.wait()
    print(os.waitstatus_to_exitcode(status), open(path, "rb").read() == before, flush=True)
    engine.insert(3, np.full(4, 3, np.float32))
    os.kill(os.getpid(), signal.SIGKILL)
"""


def test_a_child_that_exits_normally_leaves_the_parent_file_open_and_a_crash_of_the_parent_is_recovered(db_path):
    result = run_python(CHILD_EXITS_THEN_PARENT_DIES.format(path=db_path))
    assert result.returncode == -signal.SIGKILL, result.stderr
    assert result.stdout.split() == ["0", "True"]  # the child changed no byte of the file
    header = read_header(db_path)
    assert header["flags"] & CLEAN_CLOSE == 0
    # A kill between a node's push and the count's increment: only recovery,
    # which runs after an unclean end, recounts the list.
    patch_header(db_path, total_nodes=1)
    raw = bytearray(read_bytes(db_path, 0, 56))
    patch_header(db_path, header_crc=zlib.crc32(bytes(raw)))
    engine = zc.KVEngine(db_path, MB)
    assert engine.total_count() == engine.count() == 4 and engine.is_valid()


def count_in_own_engine(path):
    return zc.KVEngine(path, MB).count()


@pytest.mark.parametrize("child", ["sleeping forked child", "idle fork pool worker"])
def test_a_live_child_holds_no_lock_once_the_parent_lets_the_file_go(db_path, child):
    engine = zc.KVEngine(db_path, MB, zc.DistanceMetric.L2)
    engine.insert(1, np.ones(4, np.float32))
    # Reopened at once, each time: fork() returns only once the child has
    # let go of what it inherited, however late the child gets to run.
    for _ in range(50 if child == "sleeping forked child" else 1):
        if child == "sleeping forked child":
            read_end, write_end = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(write_end)
                os.read(read_end, 1)  # until the parent closes its end
                os._exit(0)
            os.close(read_end)
        else:
            pool = multiprocessing.get_context("fork").Pool(1)
        try:
            del engine
            engine = zc.KVEngine(db_path, MB)
            assert engine.count() == 1
            if child == "idle fork pool worker":
                del engine
                assert pool.apply(count_in_own_engine, (db_path,)) == 1  # the worker opens it itself
                engine = zc.KVEngine(db_path, MB)
                assert engine.count() == 1
        finally:
            if child == "sleeping forked child":
                os.close(write_end)
                os.waitpid(pid, 0)
            else:
                pool.terminate()
                pool.join()
