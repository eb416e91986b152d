"""How a Memory is filled, and what search it then gives: recall at default
settings for adds of 1, 100, 2,000 and 50,000 rows against the same rows
after optimize(); every record found by its own vector; single-row adds
inside and outside `batch()`; and a large load in 50,000-row adds against
hnswlib on the same rows (rows/s per 100,000-row slice, total time, recall).

    .venv/bin/python bench/memory_load.py recall [--sets ...] [--n 20000]
    .venv/bin/python bench/memory_load.py singles [--n 100000]
    .venv/bin/python bench/memory_load.py large [--n 1000000]

Prints a Markdown section for bench/results/memory_load.md. One run, figures
of a shared 2-core machine: compare within a run only.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import datasets  # noqa: E402

import zorvane  # noqa: E402

ADD_SIZES = (1, 100, 2_000, 50_000)


def recall_of(memory, data: datasets.Dataset, truth: np.ndarray, k: int = 10, ef: int | None = None) -> float:
    found = [np.array([h.id for h in memory.search(q, k=k, ef=ef)]) for q in data.queries]
    return datasets.recall(data, found, k) if truth is None else \
        float(np.mean([len(set(f.tolist()) & set(t[:k].tolist())) / k for f, t in zip(found, truth)]))


def own_vector_rate(memory, data: datasets.Dataset, sample: int = 2000) -> float:
    rng = np.random.default_rng(0)
    rows = rng.choice(len(data.base), size=min(sample, len(data.base)), replace=False)
    return float(np.mean([memory.search(data.base[i], k=1)[0].id == int(i) for i in rows]))


def fill(memory, base: np.ndarray, rows_per_add: int) -> float:
    start = time.perf_counter()
    if rows_per_add == 1:
        # A loop of single adds, committed every 1,000 rows.
        for block in range(0, len(base), 1000):
            with memory.batch():
                for i in range(block, min(block + 1000, len(base))):
                    memory.add(i, base[i])
    else:
        for s in range(0, len(base), rows_per_add):
            memory.add(list(range(s, min(s + rows_per_add, len(base)))), base[s:s + rows_per_add])
    return time.perf_counter() - start


def recall_section(sets: list[str], n: int, folder: str) -> list[str]:
    lines = ["### Recall@10 at default settings, by how the memory was filled", "",
             "| set | rows per add | fill rows/s | recall@10 | after optimize() | own vector found (k 1) |",
             "|---|---|---|---|---|---|"]
    for name in sets:
        try:
            data = datasets.load(name, n, 200, 128, 7)
        except datasets.SetUnavailable as why:
            lines.append(f"| {name} | skipped: {why} | | | | |")
            continue
        truth = datasets.exact_neighbours(data, 10)
        for size in ADD_SIZES:
            if size > len(data.base) and size != ADD_SIZES[-1]:
                continue
            path = os.path.join(folder, f"{name}-{size}.db")
            with zorvane.open(path, metric=data.metric, capacity="2 GiB") as m:
                seconds = fill(m, data.base, size)
                filled, own = recall_of(m, data, truth), own_vector_rate(m, data)
                m.optimize()
                packed = recall_of(m, data, truth)
            os.remove(path)
            lines.append(f"| {name} ({len(data.base):,} x {data.dim}, {data.metric}) | {size:,} | "
                         f"{len(data.base) / seconds:,.0f} | {filled:.3f} | {packed:.3f} | {100 * own:.2f} % |")
            print(lines[-1], flush=True)
    return lines


def singles_section(n: int, folder: str) -> list[str]:
    rng = np.random.default_rng(3)
    rows = rng.standard_normal((n, 128)).astype(np.float32)
    path = os.path.join(folder, "singles.db")
    with zorvane.open(path, metric="l2") as m:
        start = time.perf_counter()
        with m.batch():
            for i in range(n):
                m.add(i, rows[i])
        inside = n / (time.perf_counter() - start)
        outside_rows = min(2000, n)
        start = time.perf_counter()
        for i in range(outside_rows):
            m.add(n + i, rows[i])
        outside = outside_rows / (time.perf_counter() - start)
    os.remove(path)
    return ["### Single-row adds", "",
            "| how | rows | rows/s |", "|---|---|---|",
            f"| inside one `batch()` (durable at the block's end) | {n:,} | {inside:,.0f} |",
            f"| outside (each durable on return) | {outside_rows:,} | {outside:,.0f} |"]


def large_section(n: int, folder: str, threads: int) -> list[str]:
    import hnswlib

    data = datasets.synthetic("mixture-l2", n, 200, 128, 11)
    truth = datasets.exact_neighbours(data, 10)
    chunk, slice_rows = 50_000, 100_000
    path = os.path.join(folder, "large.db")
    slices: list[float] = []
    with zorvane.open(path, metric="l2") as m:
        start = time.perf_counter()
        mark = start
        for s in range(0, n, chunk):
            m.add(list(range(s, min(s + chunk, n))), data.base[s:s + chunk])
            if (s + chunk) % slice_rows == 0 or s + chunk >= n:
                now = time.perf_counter()
                slices.append(min(slice_rows, n - len(slices) * slice_rows) / (now - mark))
                mark = now
                print(f"  zorvane {s + chunk:,} rows: {slices[-1]:,.0f} rows/s", flush=True)
        ours_total = time.perf_counter() - start
        ours_recall = recall_of(m, data, truth, ef=64)
        ours_default = recall_of(m, data, truth)
        size = m.stats()["used"]
    os.remove(path)
    results = {}
    for m_links in (16, 8):
        index = hnswlib.Index(space="l2", dim=128)
        index.init_index(max_elements=n, M=m_links, ef_construction=100)
        index.set_num_threads(threads)
        start = time.perf_counter()
        for s in range(0, n, chunk):
            index.add_items(data.base[s:s + chunk], np.arange(s, min(s + chunk, n)))
        seconds = time.perf_counter() - start
        index.set_ef(64)
        labels, _ = index.knn_query(data.queries, k=10)
        results[m_links] = (seconds, float(np.mean([len(set(l.tolist()) & set(t.tolist())) / 10
                                                    for l, t in zip(labels, truth)])))
        print(f"  hnswlib M {m_links}: {seconds:.1f} s, recall {results[m_links][1]:.3f}", flush=True)
    lines = [f"### {n:,} x 128 clustered rows (L2) in 50,000-row adds, file on disk, {threads} threads", "",
             "| | total s | rows/s | recall@10 at ef 64 | at default |", "|---|---|---|---|---|",
             f"| zorvane Memory | {ours_total:.1f} | {n / ours_total:,.0f} | {ours_recall:.3f} | {ours_default:.3f} |"]
    for m_links, (seconds, rec) in results.items():
        lines.append(f"| hnswlib M {m_links}, ef_construction 100 | {seconds:.1f} | {n / seconds:,.0f} | {rec:.3f} | |")
    lines += ["", "Rows/s per 100,000-row slice (zorvane): " + ", ".join(f"{r:,.0f}" for r in slices),
              f"(lowest / first: {min(slices) / slices[0]:.2f}); bytes used: {size:,}."]
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("part", choices=("recall", "singles", "large"))
    parser.add_argument("--n", type=int)
    parser.add_argument("--sets", nargs="*", default=["mixture-cosine", "mixture-l2", "sift-5k", "glove-25"])
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--dir", default=None, help="where the files go (default: a temporary folder)")
    args = parser.parse_args()
    folder = args.dir or tempfile.mkdtemp(prefix="zorvane-load-", dir=os.getcwd())
    try:
        if args.part == "recall":
            lines = recall_section(args.sets, args.n or 20_000, folder)
        elif args.part == "singles":
            lines = singles_section(args.n or 100_000, folder)
        else:
            lines = large_section(args.n or 1_000_000, folder, args.threads)
    finally:
        if args.dir is None:
            shutil.rmtree(folder, ignore_errors=True)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
