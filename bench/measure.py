"""The timed phases. Every timer covers the library call and the Python loop
that drives it, nothing else: results are decoded to row indices after the
clock stops, and opening an index is timed in a fresh interpreter that has
already imported everything it needs.
"""

from __future__ import annotations

import math
import os
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

import datasets
from libraries import K

WARM_UP = 20


def query_rows(queries: np.ndarray) -> list[np.ndarray]:
    """One contiguous 1-D view per query, made before any clock starts."""
    return [queries[i] for i in range(len(queries))]


def sweeps(libs: dict, data: datasets.Dataset, efs, repeats: int, bar, rounds: int = 3,
           min_seconds: float = 0.5) -> dict[str, list[dict]]:
    """Queries one at a time at every ef, for every library in `libs` (name:
    library): the best queries per second over at least `repeats` passes and
    `min_seconds` of timing per point, and recall@K of the last pass.

    The libraries take turns. Each point's passes are spread over `rounds`
    rounds (one pass at least in each), and within a round every library is
    timed at one ef before the next ef begins; a slow spell of the machine
    then falls on all of them alike instead of on whichever ran during it.
    `cpu_qps` counts the process's CPU time instead of the wall clock: on a
    quiet machine the two agree, on a busy one the CPU figure is the
    steadier."""
    queries = query_rows(data.queries)
    state = {(name, ef): {"best": float("inf"), "best_cpu": float("inf"), "spent": 0.0, "passes": 0, "raw": None}
             for name in libs for ef in efs}
    for done_rounds in range(1, rounds + 1):
        want_passes = math.ceil(repeats * done_rounds / rounds)
        want_seconds = min_seconds * done_rounds / rounds
        for ef in efs:
            for name, lib in libs.items():
                point = state[name, ef]
                search = lib.search
                lib.set_ef(ef)
                for q in queries[:WARM_UP]:
                    search(q)
                first = True
                while first or point["passes"] < want_passes or point["spent"] < want_seconds:
                    raw = [None] * len(queries)
                    cpu = time.process_time()
                    start = time.perf_counter()
                    for i, q in enumerate(queries):
                        raw[i] = search(q)
                    seconds = time.perf_counter() - start
                    point["best_cpu"] = min(point["best_cpu"], time.process_time() - cpu)
                    point["best"] = min(point["best"], seconds)
                    point["spent"] += seconds
                    point["passes"] += 1
                    point["raw"], first = raw, False
                bar.update(1)
    results = {}
    for name, lib in libs.items():
        results[name] = []
        for ef in efs:
            point = state[name, ef]
            found = [lib.rows(r) for r in point["raw"]]
            results[name].append({"ef": ef, "qps": len(queries) / point["best"],
                                  "recall": datasets.recall(data, found, K),
                                  "cpu_qps": len(queries) / max(point["best_cpu"], 1e-9),
                                  "passes": point["passes"]})
    return results


def thread_scaling(lib, data: datasets.Dataset, ef: int, threads: int = 2, repeats: int = 1,
                   min_seconds: float = 1.0) -> dict:
    """Search throughput of `threads` Python threads, each answering the
    queries the same number of times, against one thread doing the same
    alone. The query list is repeated until one thread needs at least
    `min_seconds`, so thread start-up does not count."""
    queries = query_rows(data.queries)
    lib.set_ef(ef)
    search = lib.search

    start = time.perf_counter()
    for q in queries:  # warm-up, and the time of one pass
        search(q)
    passes = max(1, math.ceil(min_seconds / max(time.perf_counter() - start, 1e-6)))

    def work():
        for _ in range(passes):
            for q in queries:
                search(q)

    def timed(count: int) -> float:
        barrier = threading.Barrier(count + 1)

        def worker():
            barrier.wait()
            work()

        pool = [threading.Thread(target=worker) for _ in range(count)]
        for t in pool:
            t.start()
        barrier.wait()
        start = time.perf_counter()
        for t in pool:
            t.join()
        return time.perf_counter() - start

    total = passes * len(queries)
    qps_one = total / min(timed(1) for _ in range(repeats))
    qps_many = threads * total / min(timed(threads) for _ in range(repeats))
    return {"ef": ef, "threads": threads, "passes": passes, "qps_1": qps_one, f"qps_{threads}": qps_many,
            "ratio": qps_many / qps_one}


def open_and_first_query(lib, query_file: str, repeats: int) -> dict:
    """Median over `repeats` fresh interpreters of the seconds from opening
    the saved index to the first answer. The file was just written, so it is
    in the page cache for every library alike."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    script = lib.open_script(query_file)
    times = []
    for _ in range(repeats):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)
        if done.returncode != 0:
            raise RuntimeError(f"{lib.name}: opening the saved index failed:\n{done.stderr.strip()}")
        times.append(float(done.stdout.strip().splitlines()[-1]))
    return {"seconds": statistics.median(times), "all": times}
