"""Times one native scan of a file of small records, as an open of it would run it.

Builds N records (default 1,000,000) of dimension 4 with create_node, each
with a "zv:meta" entry and then a "zv:id" entry, the order the package
writes them, and prints how long scan_records takes, with the engine open
(a warm page cache, as right after an open) and again after it closed.

    python bench/scan_records.py [N] [--path FILE]
"""

import argparse
import os
import tempfile
import time

import numpy as np

import zorvane_core as zc
from zorvane.tools import _native

ID, MARK = "zv:id", "zv:meta"


def build(path, n):
    # Per record: a 64-byte vector block and record, two small metadata entries, some slack.
    engine = zc.KVEngine(path, 4096 + n * 320 + (1 << 20), zc.DistanceMetric.COSINE)
    vector = np.zeros(4, dtype=np.float32)
    for i in range(n):
        offset = engine.create_node(i, vector)
        engine.set_metadata(offset, MARK, "{}")
        engine.set_metadata(offset, ID, f'"r{i}"')
    return engine


def timed_scan(path):
    start = time.perf_counter()
    offsets, ids, marked = _native.scan_records(path, ID, MARK)
    return time.perf_counter() - start, offsets, ids, marked


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("n", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--path")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        path = args.path or os.path.join(directory, "scan.db")
        start = time.perf_counter()
        engine = build(path, args.n)
        print(f"built {args.n} records in {time.perf_counter() - start:.1f} s")
        seconds, offsets, ids, marked = timed_scan(path)
        assert len(offsets) == len(ids) == args.n and marked.all() and ids[0] == f'"r{args.n - 1}"'
        print(f"scan with the engine open: {seconds * 1000:.0f} ms")
        del engine
        seconds, *_ = timed_scan(path)
        print(f"scan after close:          {seconds * 1000:.0f} ms")


if __name__ == "__main__":
    main()
