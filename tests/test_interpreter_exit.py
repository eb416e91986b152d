"""A program may end while daemon threads are inside calls that released the
interpreter lock. The process must exit normally, not abort, and the file
must open afterwards with everything those threads were told was stored."""

import subprocess
import sys
import textwrap

import pytest

import zorvane_core as zc

PROGRAM = """
    import sys, threading, time
    import numpy as np
    import zorvane_core as zc

    engine = zc.KVEngine(sys.argv[1], 64 << 20, zc.DistanceMetric.L2)
    rng = np.random.default_rng(int(sys.argv[2]))
    engine.insert_batch(np.arange(2000, dtype=np.uint64), rng.standard_normal((2000, 32)).astype(np.float32), [])
    query = np.zeros(32, np.float32)

    def search():
        while True:
            engine.search_knn(query, 10, 200)

    def insert():
        while True:
            rows = rng.standard_normal((50, 32)).astype(np.float32)
            engine.insert_batch(np.arange(50, dtype=np.uint64), rows, [])

    def observe():
        manager = zc.ContextManager(engine)
        nodes = engine.get_all_node_offsets()
        while True:
            manager.observe(nodes[0])

    for work in (search, search, insert, observe):
        threading.Thread(target=work, daemon=True).start()
    time.sleep(float(sys.argv[3]))
    print("main returns", flush=True)
"""


@pytest.mark.parametrize("seed, seconds", [(1, 0.05), (2, 0.2), (3, 0.35), (4, 0.5)])
def test_the_program_ends_normally_with_daemon_threads_inside_the_engine(tmp_path, seed, seconds):
    path = str(tmp_path / "memory.db")
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(PROGRAM), path, str(seed), str(seconds)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, (result.returncode, result.stderr[-2000:])
    assert "main returns" in result.stdout
    engine = zc.KVEngine(path, 64 << 20)
    assert engine.is_valid()
    nodes = engine.get_all_node_offsets()
    assert engine.count() == engine.total_count() == len(nodes) >= 2000
