"""A process killed at any moment loses nothing whose call returned.

The harness in harness/crash.py starts a child per round that reopens the
database, checks it against everything reported so far, and then writes
until it is SIGKILLed at a random moment (a tenth of the rounds are killed
earlier: during start-up, the open and its recovery, or the checks). A long
run of thousands of kills is `make crash-long`.
"""

import tempfile

import numpy as np

import zorvane_core as zc
from harness.crash import run_rounds
from harness.dbfile import RawDatabase
from helpers import patch_header, read_header, scratch_dir


def test_random_kills_lose_no_reported_write():
    with tempfile.TemporaryDirectory(dir=scratch_dir()) as workdir:
        stats = run_rounds(workdir, rounds=24, seed=20240611)
    assert stats["kills"] == 24
    # Every round not killed early finished its checks, and so did the last one;
    # an early kill may stop a round before them, and the next round repeats them.
    assert stats["checks"] >= stats["kills"] - stats["early_kills"] + 1
    assert stats["reported_nodes"] > 0


def test_recovery_recounts_the_node_list_after_an_unclean_end(db_path):
    # A kill between a node's push onto the list and the increment of
    # total_nodes (or between a tombstone and deleted_nodes) leaves the
    # counters one behind the list; reopening after such an end recounts them.
    engine = zc.KVEngine(db_path, 1 << 20, zc.DistanceMetric.L2)
    nodes = [engine.create_node(i, np.ones(4, np.float32)) for i in range(5)]
    engine.delete_node(nodes[1])
    del engine
    header = read_header(db_path)
    patch_header(db_path, total_nodes=4, deleted_nodes=0, flags=header["flags"] & ~1)

    engine = zc.KVEngine(db_path, 1 << 20)
    assert (engine.total_count(), engine.count()) == (5, 4)
    assert engine.is_valid()
    raw = RawDatabase.open(db_path)
    assert raw.header["total_nodes"] == len(raw.node_offsets()) == 5
    assert raw.header["deleted_nodes"] == 1
