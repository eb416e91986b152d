"""What a search through zorvane.Memory costs over the engine's own.

    python bench/memory_overhead.py [--set mixture-cosine] [--n 60000] [--dim 384]
        [--queries 1000] [--efs 16,32,64,128] [--passes 5] [--out bench/results/memory_overhead.md]

One memory is filled by one add (the bulk build) with the set's rows, ids
the row numbers and a small metadata object per row; then, on that file and
its graph, the same queries go one at a time (k = 10) to Memory.search(ef=...)
and to the engine's search_knn(query, 10, ef) of the same memory, and in
batches (one 2-D query) to Memory.search. The two take turns pass by pass at
each ef; the figure is the best pass of each, wall clock and CPU time, so a
busy spell of the machine falls on both alike. Recall@10 is against exact
numpy neighbours.
"""

from __future__ import annotations

import argparse
import os
import platform
import shlex
import sys
import tempfile
import time

import numpy as np

import datasets
import zorvane

K = 10


def timed(run, queries: list[np.ndarray]) -> tuple[float, float, list]:
    out = [None] * len(queries)
    cpu = time.process_time()
    start = time.perf_counter()
    for i, q in enumerate(queries):
        out[i] = run(q)
    return time.perf_counter() - start, time.process_time() - cpu, out


def paired(first, second, queries: list[np.ndarray]) -> tuple[float, float]:
    """Seconds each of two searches took over all queries, the two run back
    to back on every query (in turn first), so a busy spell of the machine
    falls on both alike."""
    clock = time.perf_counter_ns
    spent = [0, 0]
    for i, q in enumerate(queries):
        order = ((0, first), (1, second)) if i % 2 == 0 else ((1, second), (0, first))
        for slot, run in order:
            start = clock()
            run(q)
            spent[slot] += clock() - start
    return spent[0] / 1e9, spent[1] / 1e9


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--set", default="mixture-cosine")
    p.add_argument("--n", type=int, default=60_000)
    p.add_argument("--dim", type=int, default=384)
    p.add_argument("--queries", type=int, default=1_000)
    p.add_argument("--efs", default="16,32,64,128")
    p.add_argument("--passes", type=int, default=5)
    p.add_argument("--seed", type=int, default=1234)
    p.add_argument("--dir", default=None)
    p.add_argument("--out", default=None, help="a .md file for the figures")
    args = p.parse_args()
    efs = [int(e) for e in args.efs.split(",")]

    data = datasets.load(args.set, args.n, args.queries, args.dim, args.seed)
    truth = datasets.exact_neighbours(data, K)
    folder = tempfile.mkdtemp(dir=args.dir)
    path = os.path.join(folder, "memory.db")
    n, dim = data.base.shape
    memory = zorvane.open(path, dim=dim, metric=data.metric, capacity=max(256 << 20, n * (dim * 4 + 1024) * 2))
    start = time.perf_counter()
    memory.add(list(range(n)), data.base, texts=[f"row {i}" for i in range(n)],
               metadatas=[{"group": i % 10, "tag": "t"} for i in range(n)])
    build = time.perf_counter() - start
    engine = memory._engine
    offset_to_row = {o: int(i) for o, i in zip((memory._live()._by_id[i] for i in range(n)), range(n))}
    queries = [np.ascontiguousarray(q) for q in data.queries]
    matrix = np.ascontiguousarray(data.queries)

    rows = []
    for ef in efs:
        best = {"engine": [np.inf, np.inf], "memory": [np.inf, np.inf], "batch": [np.inf, np.inf],
                "paired": [np.inf, np.inf]}
        found = {}
        runs = {
            "engine": lambda q, ef=ef: engine.search_knn(q, K, ef),
            "memory": lambda q, ef=ef: memory.search(q, k=K, ef=ef),
        }
        for name, run in runs.items():  # warm-up
            timed(run, queries[:50])
        for _ in range(args.passes):
            for name, run in runs.items():
                wall, cpu, out = timed(run, queries)
                best[name] = [min(best[name][0], wall), min(best[name][1], cpu)]
                found[name] = out
            engine_s, memory_s = paired(runs["engine"], runs["memory"], queries)
            best["paired"] = [min(best["paired"][0], engine_s), min(best["paired"][1], memory_s)]
            cpu = time.process_time()
            start = time.perf_counter()
            batch_out = memory.search(matrix, k=K, ef=ef)
            wall = time.perf_counter() - start
            best["batch"] = [min(best["batch"][0], wall), min(best["batch"][1], time.process_time() - cpu)]
        engine_rows = [np.array([offset_to_row[o] for o, _ in r]) for r in found["engine"]]
        memory_rows = [np.array([int(h.id) for h in r]) for r in found["memory"]]
        same = all(np.array_equal(a, b) for a, b in zip(engine_rows, memory_rows))
        q = len(queries)
        rows.append({
            "ef": ef,
            "engine": q / best["engine"][0], "memory": q / best["memory"][0],
            "engine_cpu": q / best["engine"][1], "memory_cpu": q / best["memory"][1],
            "batch": q / best["batch"][0],
            "paired": best["paired"][0] / best["paired"][1],
            "recall_engine": datasets.recall(data, engine_rows, K),
            "recall_memory": datasets.recall(data, memory_rows, K),
            "same": same,
        })
        r = rows[-1]
        print(f"ef {ef}: engine {r['engine']:,.0f} QPS, memory {r['memory']:,.0f} QPS "
              f"({r['memory'] / r['engine']:.2f}x; CPU {r['memory_cpu'] / r['engine_cpu']:.2f}x; "
              f"paired {r['paired']:.2f}x), "
              f"memory batch {r['batch']:,.0f} QPS, recall {r['recall_memory']:.3f}, same hits {same}",
              flush=True)
    memory.close()
    del truth

    if args.out:
        command = "python " + " ".join(shlex.quote(a) for a in [os.path.relpath(os.path.abspath(sys.argv[0]), datasets.PROJECT_ROOT)] + sys.argv[1:])
        lines = [
            "# Search through the Memory against the engine's own search",
            "",
            f"Command: `{command}`",
            "",
            f"Machine: {platform.processor() or platform.machine()}, {os.cpu_count()} cores shared with other "
            f"work (figures under load are noisy); Python {platform.python_version()}; numpy {np.__version__}. "
            f"Run {time.strftime('%Y-%m-%d %H:%M')}.",
            "",
            f"Data: {data.source}; {n:,} rows of {dim} dimensions, {data.metric}, {q:,} queries, k = {K}. One "
            f"memory filled by one add ({build:.1f} s), ids the row numbers, a text and a two-field metadata "
            "object per row. Single queries one at a time from Python, through `Memory.search(q, k=10, ef=ef)` "
            "and through the same memory's engine `search_knn(q, 10, ef)`, taking turns pass by pass; best of "
            f"{args.passes} passes each (wall clock; CPU time beside it). Batch: the whole query matrix in one "
            "`Memory.search` call (threads). Paired: the two searches back to back on every query (in turn "
            "first), the best pass's total time of each; the steadier figure on a busy machine.",
            "",
            "| ef | engine QPS | Memory QPS | Memory / engine | same, CPU time | same, paired | Memory batch QPS "
            "| recall@10 | hits equal the engine's |",
            "|---:|---:|---:|---:|---:|---:|---:|---:|---|",
        ]
        for r in rows:
            lines.append(f"| {r['ef']} | {r['engine']:,.0f} | {r['memory']:,.0f} | {r['memory'] / r['engine']:.2f} | "
                         f"{r['memory_cpu'] / r['engine_cpu']:.2f} | {r['paired']:.2f} | {r['batch']:,.0f} | {r['recall_memory']:.3f} | "
                         f"{'yes' if r['same'] else 'no'} |")
        with open(args.out, "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
