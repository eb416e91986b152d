"""Many threads on one engine: every kind of call at once, then the invariants.

Threads mix inserts, batches, updates, deletions, plain nodes, edges,
metadata, both searches, the node listing and `observe` on one database,
with a short switch interval so that the calls that keep the interpreter
lock interleave finely with those that release it. Afterwards the file must
hold exactly what the calls reported, and no search or listing may have
returned a node whose deletion had already returned when it began.
"""

import itertools
import os
import random
import sys
import tempfile
import threading

import numpy as np
import pytest

import zorvane_core as zc
from harness.dbfile import RawDatabase
from helpers import MB, scratch_dir

DIM = 16
THREADS = 6
OPS_PER_THREAD = 400


class Ledger:
    """What the threads were told, with a global order of events."""

    def __init__(self):
        self.lock = threading.Lock()
        self.clock = itertools.count()  # next() is atomic under the interpreter lock
        self.created = {}  # offset -> (kind, id)
        self.known = []  # offsets available as targets, in no particular order
        self.tombstoned_at = {}  # offset -> tick after its delete or update returned
        self.edges = {}  # source -> [(target, weight)] in call order
        self.metadata = {}  # (node, key) -> last value set
        self.seen = set()  # every offset a search or listing returned
        self.violations = []

    def created_node(self, offset, kind, node_id):
        with self.lock:
            assert offset not in self.created, f"offset {offset} handed out twice"
            self.created[offset] = (kind, node_id)
            self.known.append(offset)

    def tombstoned(self, offset):
        tick = next(self.clock)
        with self.lock:
            self.tombstoned_at.setdefault(offset, tick)

    def check_not_stale(self, started, offsets, what):
        with self.lock:
            for offset in offsets:
                tick = self.tombstoned_at.get(offset)
                if tick is not None and tick < started:
                    self.violations.append(f"{what} returned {offset}, deleted before it began")
            self.seen.update(offsets)


def vector(rng):
    return rng.standard_normal(DIM).astype(np.float32)


def worker(engine, manager, ledger, seed, errors):
    rng = np.random.default_rng(seed)
    pick = random.Random(seed)
    try:
        for step in range(OPS_PER_THREAD):
            roll = pick.random()
            node_id = seed * 100_000 + step
            if roll < 0.15:
                ledger.created_node(engine.insert(node_id, vector(rng), f"t{seed}"), "indexed", node_id)
            elif roll < 0.22:
                rows = pick.randint(1, 5)
                ids = np.arange(node_id, node_id + rows, dtype=np.uint64) * 10
                for i, offset in zip(ids, engine.insert_batch(ids, rng.standard_normal((rows, DIM)).astype(np.float32),
                                                              ["b"] * rows)):
                    ledger.created_node(offset, "indexed", int(i))
            elif roll < 0.35:
                ledger.created_node(engine.create_node(node_id, vector(rng), "plain"), "plain", node_id)
            elif roll < 0.40 and ledger.known:
                old = pick.choice(ledger.known)
                new = engine.update_node(old, node_id, vector(rng), "updated")
                ledger.tombstoned(old)
                ledger.created_node(new, "indexed", node_id)
            elif roll < 0.47 and ledger.known:
                victim = pick.choice(ledger.known)
                engine.delete_node(victim)
                ledger.tombstoned(victim)
            elif roll < 0.57 and ledger.known:
                source, target = pick.choice(ledger.known), pick.choice(ledger.known)
                weight = pick.randint(1, 8) / 8
                with ledger.lock:  # add_edge keeps the interpreter lock: record it in the same order
                    engine.add_edge(source, target, weight)
                    ledger.edges.setdefault(source, []).append((target, weight))
            elif roll < 0.64 and ledger.known:
                node, key = pick.choice(ledger.known), f"thread{seed}"
                with ledger.lock:
                    engine.set_metadata(node, key, str(step))
                    ledger.metadata[(node, key)] = str(step)
            elif roll < 0.82:
                started = next(ledger.clock)
                if pick.random() < 0.5:
                    hits = engine.search_knn(vector(rng), pick.randint(1, 20), pick.choice([10, 50]))
                else:
                    hits = engine.search_knn_filtered(vector(rng), 5, 50, [(f"thread{seed}", str(pick.randrange(50)))])
                ledger.check_not_stale(started, [node for node, _ in hits], "a search")
            elif roll < 0.90:
                started = next(ledger.clock)
                ledger.check_not_stale(started, engine.get_all_node_offsets(), "get_all_node_offsets")
            elif ledger.known:
                manager.observe(pick.choice(ledger.known))
                context = manager.get_context()
                assert len(context) <= 5
    except Exception as error:  # reported to the main thread, which fails the test
        errors.append(repr(error))


@pytest.fixture
def fine_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


@pytest.fixture
def memory_db_path():
    """A database path in memory-backed storage where there is one: the header
    flushes of the many inserts then cost microseconds, not disk writes."""
    with tempfile.TemporaryDirectory(dir=scratch_dir()) as folder:
        yield os.path.join(folder, "stress.db")


def test_concurrent_calls_keep_every_invariant(memory_db_path, fine_switching):
    db_path = memory_db_path
    engine = zc.KVEngine(db_path, 128 * MB, zc.DistanceMetric.L2)
    manager = zc.ContextManager(engine)
    ledger, errors = Ledger(), []
    seed_rng = np.random.default_rng(0)
    for i, offset in enumerate(engine.insert_batch(np.arange(20, dtype=np.uint64),
                                                   seed_rng.standard_normal((20, DIM)).astype(np.float32), [])):
        ledger.created_node(offset, "indexed", i)

    threads = [threading.Thread(target=worker, args=(engine, manager, ledger, seed, errors))
               for seed in range(1, THREADS + 1)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert ledger.violations == []

    final = engine.insert(1, np.zeros(DIM, np.float32))  # reseals the header after the unsealed writes
    ledger.created_node(final, "indexed", 1)
    assert engine.is_valid()

    raw = RawDatabase.open(db_path)
    walk = raw.node_offsets()
    tombstones = {n for n in walk if raw.node(n)["node_flags"] & 1}
    assert sorted(walk) == sorted(ledger.created)
    assert ledger.seen <= set(ledger.created)
    assert engine.total_count() == raw.header["total_nodes"] == len(walk)
    assert raw.header["deleted_nodes"] == len(tombstones)
    assert tombstones == set(ledger.tombstoned_at)
    assert engine.count() == len(walk) - len(tombstones)
    assert engine.get_all_node_offsets() == [n for n in walk if n not in tombstones]

    for offset, (kind, node_id) in ledger.created.items():
        assert raw.node(offset)["id"] == node_id
        assert engine.get_vector(offset).shape == (DIM,)
        if kind == "indexed":
            assert raw.level_table(offset) is not None
    for source, edges in ledger.edges.items():
        assert [(t, w) for t, w in raw.edges(source)] == edges
    for (node, key), value in ledger.metadata.items():
        assert engine.get_metadata(node, key) == value

    hits = engine.search_knn(np.zeros(DIM, np.float32), 10, 100)
    assert hits and all(node not in tombstones for node, _ in hits)
    assert [d for _, d in hits] == sorted(d for _, d in hits)
