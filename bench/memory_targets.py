"""The memory against its own engine: what the id layer costs.

    python bench/memory_targets.py [--records 1000000] [--rows 100000] [--dim 384] [--dir DIR]

- open: a memory of --records records (written in the memory's layout with
  the engine's create_node, which is fast) opened in a fresh process, the id
  map built from the file;
- get: one record by id, median over 10,000 calls;
- add: --rows × --dim rows with Memory.add against zorvane_core's
  insert_batch alone, same data, same batch size, each into a new file.
Prints one line per figure with its target."""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import zorvane_core as zc

import zorvane

OPEN_CHILD = """
import sys, time, zorvane
start = time.perf_counter()
memory = zorvane.open(sys.argv[1])
print(time.perf_counter() - start, len(memory))
"""


def write_records(path: str, count: int) -> None:
    engine = zc.KVEngine(path, max(1 << 30, count * 512), zc.DistanceMetric.L2)
    vector = np.zeros(4, np.float32)
    for i in range(count):
        node = engine.create_node(i, vector)
        engine.set_metadata(node, "zv:meta", "{}")
        engine.set_metadata(node, "zv:id", f'"record-{i}"')


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--batch", type=int, default=10_000)
    parser.add_argument("--dir", default=None, help="where the files go (default: a temporary folder)")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(dir=args.dir)

    path = os.path.join(folder, "open.db")
    write_records(path, args.records)
    out = subprocess.run([sys.executable, "-c", OPEN_CHILD, path], capture_output=True, text=True, check=True)
    seconds, held = out.stdout.split()
    print(f"open of {int(held):,} records: {float(seconds):.2f} s (target <= 1 s)")
    with zorvane.open(path) as memory:
        times = []
        for i in range(10_000):
            start = time.perf_counter()
            memory.get(f"record-{i * 37 % args.records}")
            times.append(time.perf_counter() - start)
        print(f"get of one id: {statistics.median(times) * 1e6:.1f} us median (target <= 20 us)")
    os.remove(path)

    rng = np.random.default_rng(0)
    rows = rng.standard_normal((args.rows, args.dim)).astype(np.float32)
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    size = args.rows * (args.dim * 4 + 12 * 1024) * 2
    engine = zc.KVEngine(os.path.join(folder, "engine.db"), size)
    start = time.perf_counter()
    batches = [(s, min(s + args.batch, args.rows)) for s in range(0, args.rows, args.batch)]
    for s, e in batches:
        engine.insert_batch(np.arange(s, e, dtype=np.uint64), rows[s:e], [])
    engine_seconds = time.perf_counter() - start
    del engine
    with zorvane.open(os.path.join(folder, "memory.db"), capacity=size) as memory:
        start = time.perf_counter()
        for s, e in batches:
            memory.add(list(range(s, e)), rows[s:e])
        memory_seconds = time.perf_counter() - start
    print(f"add of {args.rows:,} x {args.dim}: {args.rows / memory_seconds:,.0f} rows/s against insert_batch's "
          f"{args.rows / engine_seconds:,.0f}: {memory_seconds / engine_seconds:.2f}x the time (target <= 1.2x)")


if __name__ == "__main__":
    main()
