"""Database files for the tests of the maintenance tools, and what the tests
compare: each node's contents read from the raw bytes, recall against exact
neighbours, and a file left unclean by a killed process."""

import contextlib
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np

import zorvane_core as zc
from harness.dbfile import RawDatabase

MB = 1 << 20


def clustered(n, dim, seed, clusters=8):
    rng = np.random.default_rng(seed)
    centers = rng.standard_normal((clusters, dim)).astype(np.float32) * 3
    return (centers[rng.integers(0, clusters, n)] + rng.standard_normal((n, dim))).astype(np.float32)


def build_db(path, n=600, dim=12, seed=5, size=16 * MB, metric=zc.DistanceMetric.L2, first_deleted=0):
    """Indexed nodes (every 7th tombstoned, from the `first_deleted`-th, so the
    oldest node is live unless it is 0), plain nodes, texts, edges to live,
    deleted and non-node targets, and overwritten metadata. Closed cleanly."""
    data = clustered(n, dim, seed)
    engine = zc.KVEngine(path, size, metric)
    nodes = engine.insert_batch(np.arange(n, dtype=np.uint64), data, [f"text {i}" for i in range(0, n, 2)])
    plain = [engine.create_node(10_000 + i, data[i], "plain") for i in range(5)]
    for i in range(1, min(40, n - 1)):
        engine.add_edge(nodes[i], nodes[i + 1], float(i))
        engine.set_metadata(nodes[i], "colour", "red")
        engine.set_metadata(nodes[i], "colour", f"blue {i}")
        engine.set_metadata(nodes[i], "size", str(i))
    engine.add_edge(nodes[1], 4096 + 8, 9.0)  # a target that never was a node
    engine.add_edge(plain[0], nodes[3], 1.5)
    for node in nodes[first_deleted::7]:
        engine.delete_node(node)
    del engine
    return data, nodes, plain


def contents(path):
    """offset -> what a node holds, from the raw bytes: id, vector, text,
    edges, effective metadata, tombstone, and its level (None outside the graph)."""
    raw = RawDatabase.open(path)
    out = {}
    for node in raw.node_offsets():
        record = raw.node(node)
        metadata = {}
        for key, value in raw.metadata(node):
            metadata.setdefault(key, value)
        table = raw.level_table(node)
        out[node] = {"id": record["id"], "vector": raw.vector(node), "text": raw.text(node), "edges": raw.edges(node),
                     "metadata": metadata, "deleted": bool(record["node_flags"] & 1),
                     "level": None if table is None else table[1]}
    return out


def recall(path, queries, k=10, ef=20):
    """Mean recall@k of search_knn against exact neighbours among live indexed nodes."""
    engine = zc.KVEngine(path, os.path.getsize(path))
    offsets = np.array(engine.get_all_node_offsets(), dtype=np.uint64)
    vectors = np.stack([np.array(engine.get_vector(int(o))) for o in offsets])
    hits = 0
    for query in queries:
        exact = set(offsets[np.argsort(((vectors - query) ** 2).sum(1), kind="stable")[:k]].tolist())
        hits += len(exact & {node for node, _ in engine.search_knn(query, k, ef)})
    del engine
    return hits / (k * len(queries))


def open_in_a_child(path):
    """A child process that holds `path` open with a KVEngine until its stdin
    closes; returned once the file is open."""
    code = textwrap.dedent(f"""
        import sys, zorvane_core as zc
        engine = zc.KVEngine({path!r}, {os.path.getsize(path)})
        print("open", flush=True)
        sys.stdin.read()
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                             text=True)
    assert child.stdout.readline().strip() == "open"
    return child


def leave_unclean(path):
    """Opens `path` in a child that is SIGKILLed while it holds it open."""
    child = open_in_a_child(path)
    child.send_signal(signal.SIGKILL)
    child.wait()


@contextlib.contextmanager
def held_elsewhere(path):
    """`path` held open by another process for the block; closed cleanly after."""
    child = open_in_a_child(path)
    try:
        yield
    finally:
        child.stdin.close()
        child.wait()


def zorvane(*args, timeout=300):
    """Runs the console script; returns (exit status, stdout, stderr)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run([sys.executable, "-m", "zorvane.tools", *map(str, args)], capture_output=True,
                            text=True, env=env, timeout=timeout)
    return result.returncode, result.stdout, result.stderr


def start_tool(call):
    """A child process that runs `call` (source using `zt`), started once it
    is about to; returns the Popen, for a test that kills it part-way."""
    code = textwrap.dedent(f"""
        import zorvane.tools as zt
        print("go", flush=True)
        {call}
        print("done", flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, env=env)
    assert child.stdout.readline().strip() == "go"
    return child
