"""Adding many rows to a database file on disk: insert_batch against
create_node followed by one bulk_link per batch, and hnswlib's single-thread
add_items on the same rows when hnswlib is importable.

Rows are clustered 128-d float32 vectors (a mixture of Gaussians) added in
batches; the script prints rows/s for each 100,000 rows added, and recall@10
at ef 80 against exact neighbours once all rows are in. Files are written
under --dir (on disk, not in memory) and removed afterwards.

    python bench/bulk_insert.py --rows 200000
"""

from __future__ import annotations

import argparse
import os
import shutil
import tempfile
import time

import numpy as np

import zorvane_core as zc
import zorvane.tools as zt

REPORT_EVERY = 100_000


def clustered(rows: int, dim: int, seed: int, clusters: int = 64) -> np.ndarray:
    rng = np.random.default_rng(seed)
    centers = np.random.default_rng(0).standard_normal((clusters, dim)).astype(np.float32) * 2
    return (centers[rng.integers(0, clusters, rows)] + rng.standard_normal((rows, dim)) * 0.5).astype(np.float32)


def exact_neighbours(base: np.ndarray, queries: np.ndarray, k: int) -> np.ndarray:
    base_norms = (base.astype(np.float64) ** 2).sum(1)
    out = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), 100):
        q = queries[start:start + 100].astype(np.float64)
        d = base_norms[None, :] - 2 * q @ base.T.astype(np.float64)
        part = np.argpartition(d, k, axis=1)[:, :k]
        order = np.take_along_axis(d, part, 1).argsort(1)
        out[start:start + 100] = np.take_along_axis(part, order, 1)
    return out


class Throughput:
    """Rows/s over each REPORT_EVERY rows (batches that straddle a boundary
    count in the chunk where they end)."""

    def __init__(self, name: str):
        self.name, self.rows, self.seconds, self.chunks = name, 0, 0.0, []
        self.total_rows, self.total_seconds = 0, 0.0

    def add(self, rows: int, seconds: float) -> None:
        self.rows += rows
        self.seconds += seconds
        self.total_rows += rows
        self.total_seconds += seconds
        if self.rows >= REPORT_EVERY:
            self.chunks.append(self.rows / self.seconds)
            print(f"  {self.name}: rows up to {self.total_rows:>9,}: {self.chunks[-1]:>9,.0f} rows/s", flush=True)
            self.rows, self.seconds = 0, 0.0

    def summary(self) -> str:
        first, last = self.chunks[0], self.chunks[-1]
        return (f"{self.name}: {self.total_rows / self.total_seconds:,.0f} rows/s overall, first 100k "
                f"{first:,.0f}, last 100k {last:,.0f} ({last / first:.2f}x the first)")


def recall_zorvane(path: str, queries: np.ndarray, truth: np.ndarray, offsets: np.ndarray, ef: int) -> float:
    engine = zc.KVEngine(path, os.path.getsize(path))
    row_of = {int(o): i for i, o in enumerate(offsets)}
    hits = 0
    for query, exact in zip(queries, truth):
        found = {row_of[node] for node, _ in engine.search_knn(query, 10, ef)}
        hits += len(found & set(exact.tolist()))
    del engine
    return hits / truth.size


def run_insert_batch(path, data, size, batch):
    meter = Throughput("insert_batch")
    engine = zc.KVEngine(path, size, zc.DistanceMetric.L2)
    offsets = []
    for start in range(0, len(data), batch):
        rows = data[start:start + batch]
        began = time.perf_counter()
        offsets += engine.insert_batch(np.arange(start, start + len(rows), dtype=np.uint64), rows, [])
        meter.add(len(rows), time.perf_counter() - began)
    del engine
    return meter, np.array(offsets, dtype=np.uint64)


def run_bulk_link(path, data, size, batch, ef_construction, threads):
    """Per batch, as a caller would: create the nodes, close the engine,
    bulk_link them, open the engine again; all of it timed."""
    meter = Throughput("create_node + bulk_link")
    engine = zc.KVEngine(path, size, zc.DistanceMetric.L2)
    offsets = []
    for start in range(0, len(data), batch):
        rows = data[start:start + batch]
        began = time.perf_counter()
        new = np.array([engine.create_node(start + i, row, "") for i, row in enumerate(rows)], dtype=np.uint64)
        del engine
        zt.bulk_link(path, new, ef_construction=ef_construction, threads=threads)
        engine = zc.KVEngine(path, size)
        meter.add(len(rows), time.perf_counter() - began)
        offsets.append(new)
    del engine
    return meter, np.concatenate(offsets)


def run_hnswlib(hnswlib, data, batch, ef_construction, queries, truth, ef, m):
    """hnswlib keeps 2*M links at level 0: M=8 gives the 16 our lists hold."""
    meter = Throughput(f"hnswlib add_items M={m} (1 thread)")
    index = hnswlib.Index(space="l2", dim=data.shape[1])
    index.init_index(max_elements=len(data), ef_construction=ef_construction, M=m, random_seed=100)
    index.set_num_threads(1)
    for start in range(0, len(data), batch):
        rows = data[start:start + batch]
        began = time.perf_counter()
        index.add_items(rows, np.arange(start, start + len(rows)), num_threads=1)
        meter.add(len(rows), time.perf_counter() - began)
    index.set_ef(ef)
    labels, _ = index.knn_query(queries, k=10, num_threads=1)
    hits = sum(len(set(found.tolist()) & set(exact.tolist())) for found, exact in zip(labels, truth))
    return meter, hits / truth.size


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--batch", type=int, default=50_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--ef", type=int, default=80, help="ef of the recall searches")
    parser.add_argument("--ef-construction", type=int, default=100)
    parser.add_argument("--threads", type=int, default=None, help="bulk_link threads (default: one per core)")
    parser.add_argument("--bytes-per-row", type=int, default=9000, help="file size per row for insert_batch")
    parser.add_argument("--hnswlib-m", type=int, action="append", default=None,
                        help="hnswlib's M, repeatable (default 16)")
    parser.add_argument("--skip", action="append", default=[], choices=["insert_batch", "bulk_link", "hnswlib"])
    parser.add_argument("--dir", default=".", help="where the files go; must be on disk")
    args = parser.parse_args()

    data = clustered(args.rows, args.dim, seed=1)
    queries = clustered(args.queries, args.dim, seed=2)
    truth = exact_neighbours(data, queries, 10)
    size = args.rows * args.bytes_per_row + (64 << 20)
    work = tempfile.mkdtemp(prefix="bulk_insert.", dir=args.dir)
    print(f"{args.rows:,} rows of {args.dim}-d in batches of {args.batch:,}; ef_construction "
          f"{args.ef_construction}; recall@10 at ef {args.ef} over {args.queries} queries; files in {work}")
    results = []
    try:
        if "insert_batch" not in args.skip:
            path = os.path.join(work, "insert_batch.db")
            meter, offsets = run_insert_batch(path, data, size, args.batch)
            recall = recall_zorvane(path, queries, truth, offsets, args.ef)
            results.append((meter, recall, os.path.getsize(path), zt.stat(path)["arena_used"]))
            os.remove(path)
        if "bulk_link" not in args.skip:
            path = os.path.join(work, "bulk_link.db")
            meter, offsets = run_bulk_link(path, data, size, args.batch, args.ef_construction, args.threads)
            recall = recall_zorvane(path, queries, truth, offsets, args.ef)
            results.append((meter, recall, os.path.getsize(path), zt.stat(path)["arena_used"]))
            os.remove(path)
        if "hnswlib" not in args.skip:
            try:
                import hnswlib
            except ImportError:
                print("hnswlib is not importable: its run is left out")
            else:
                for m in args.hnswlib_m or [16]:
                    meter, recall = run_hnswlib(hnswlib, data, args.batch, args.ef_construction, queries, truth,
                                                args.ef, m)
                    results.append((meter, recall, None, None))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print()
    for meter, recall, _, used in results:
        space = "" if used is None else f"; arena {used / args.rows:,.0f} bytes/row"
        print(f"{meter.summary()}; recall@10 {recall:.4f}{space}")


if __name__ == "__main__":
    main()
