"""Recall through zorvane.Memory against the search width: the figures the
default `ef` is chosen from.

    python bench/default_ef.py [--sets mixture-l2:100000:128,sift-5k,...] [--ks 1,10,100]
        [--efs 16,24,32,48,64,96,128,192,256] [--queries 500] [--out bench/results/default_ef.md]

Each set (name[:rows[:dim]]) fills one memory by one add (the write path
links its records with the graph builder) and is searched at every ef and
k, then again after optimize(). Recall@k is against exact numpy neighbours (a tie
with the k-th counts as a hit); `default` is what the memory gives with
ef=None. A search's time is not measured here: it grows roughly with ef.
"""

from __future__ import annotations

import argparse
import os
import shlex
import sys
import tempfile
import time

import numpy as np

import datasets
import zorvane
import zorvane.memory.search as memory_search


def recall_at(data: datasets.Dataset, memory, k: int, ef: int | None) -> float:
    found = [np.array([int(h.id) for h in memory.search(q, k=k, ef=ef)]) for q in data.queries]
    return datasets.recall(data, found, k)


def measure(data: datasets.Dataset, ks: list[int], efs: list[int], folder: str) -> dict:
    n, dim = data.base.shape
    path = os.path.join(folder, f"{data.name}-{n}.db")
    truth = {}
    for k in ks:
        datasets.exact_neighbours(data, k)
        truth[k] = data.truth_distance.copy()
    out = {}
    with zorvane.open(path, dim=dim, metric=data.metric,
                      capacity=max(256 << 20, 4 * n * (dim * 4 + 700))) as memory:
        start = time.perf_counter()
        memory.add(list(range(n)), data.base)
        build = time.perf_counter() - start
        for phase in ("one add", "after optimize()"):
            if phase == "after optimize()":
                memory.optimize()
            for k in ks:
                data.truth_distance = truth[k]
                row = {ef: recall_at(data, memory, k, ef) for ef in efs if ef >= k}
                row["default"] = recall_at(data, memory, k, None)
                row["default_ef"] = memory_search.default_ef(k, n)
                out[phase, k] = row
                print(f"{data.name} n={n} {phase} k={k}: "
                      + ", ".join(f"ef {e} {r:.3f}" for e, r in row.items() if isinstance(e, int))
                      + f"; default (ef {row['default_ef']}) {row['default']:.3f}", flush=True)
    os.remove(path)
    return {"n": n, "dim": dim, "metric": data.metric, "source": data.source, "build": build, "rows": out}


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--sets", default="mixture-l2:20000:128,mixture-l2:100000:128,mixture-cosine:20000:128,"
                   "mixture-cosine:100000:128,mixture-cosine:60000:384,sift-5k,glove-25")
    p.add_argument("--ks", default="1,10,100")
    p.add_argument("--efs", default="16,24,32,48,64,96,128,192,256")
    p.add_argument("--queries", type=int, default=500)
    p.add_argument("--seed", type=int, default=1234)
    p.add_argument("--dir", default=None)
    p.add_argument("--out", default=None, help="a .md file for the figures")
    args = p.parse_args()
    ks = [int(k) for k in args.ks.split(",")]
    efs = [int(e) for e in args.efs.split(",")]
    folder = tempfile.mkdtemp(dir=args.dir)
    results = []
    for entry in args.sets.split(","):
        name, *rest = entry.split(":")
        n = int(rest[0]) if rest else 100_000
        dim = int(rest[1]) if len(rest) > 1 else 128
        data = datasets.load(name, n, args.queries, dim, args.seed)
        results.append((data.name, measure(data, ks, efs, folder)))

    if args.out:
        command = "python " + " ".join(shlex.quote(a) for a in [os.path.relpath(os.path.abspath(sys.argv[0]), datasets.PROJECT_ROOT)] + sys.argv[1:])
        lines = ["# Recall through the Memory against the search width", "", f"Command: `{command}`", "",
                 f"Run {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores shared with other work. "
                 f"{args.queries} queries per set. Each memory is filled by one add linked by the bulk build, "
                 "then searched at every ef, then again after optimize(). Recall@k against exact numpy "
                 "neighbours (a tie with the k-th counts as a hit). 'default' is `search(q, k)` with no ef.", ""]
        for name, r in results:
            lines += [f"## {name}: {r['n']:,} rows of {r['dim']} dimensions, {r['metric']}", "",
                      f"{r['source']}; one add took {r['build']:.1f} s.", "",
                      "| filled by | k | " + " | ".join(f"ef {e}" for e in efs) + " | default (its ef) |",
                      "|---|---:|" + "---:|" * len(efs) + "---:|"]
            for (phase, k), row in r["rows"].items():
                cells = [f"{row[e]:.3f}" if e in row else "" for e in efs]
                lines.append(f"| {phase} | {k} | " + " | ".join(cells)
                             + f" | {row['default']:.3f} ({row['default_ef']}) |")
            lines.append("")
        with open(args.out, "w") as f:
            f.write("\n".join(lines))


if __name__ == "__main__":
    main()
