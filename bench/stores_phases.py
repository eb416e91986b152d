"""The timed phases of the "Against embedded stores" section. Every clock
covers the store's call and the Python loop driving it; results are turned
into row numbers after the clock stops. A filtered search asks for one of
ten groups, a different group for each query in turn.
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import time

import numpy as np

import datasets
from stores.common import K, REFUSED_EXIT, sync_tree

WARM_UP = 5


def filtered_truth(data: datasets.Dataset, groups: np.ndarray, query_groups: np.ndarray) -> datasets.Dataset:
    """The set seen by filtered queries: the same base and queries, with the
    exact k-th distances taken within each query's own group, so the
    tie-aware recall of `datasets.recall` applies unchanged."""
    truth = np.empty((len(data.queries), K), dtype=np.float64)
    for group in np.unique(query_groups):
        members, asked = groups == group, query_groups == group
        part = datasets.Dataset(data.name, data.metric, data.base[members], data.queries[asked], data.source)
        datasets.exact_neighbours(part, K)
        truth[asked] = part.truth_distance
    return datasets.Dataset(data.name, data.metric, data.base, data.queries, data.source, truth)


def sweep_point(store, queries: list[np.ndarray], query_groups, max_seconds: float, min_queries: int) -> dict:
    """One pass at the current knob: queries in order until `max_seconds`
    have passed (at least `min_queries`, at most all of them)."""
    search = store.search
    for i in range(min(WARM_UP, len(queries))):
        search(queries[i], None if query_groups is None else int(query_groups[i]))
    raw = []
    start = time.perf_counter()
    for i, q in enumerate(queries):
        raw.append(search(q, None if query_groups is None else int(query_groups[i])))
        if i + 1 >= min_queries and time.perf_counter() - start >= max_seconds:
            break
    seconds = time.perf_counter() - start
    return {"qps": len(raw) / seconds, "raw": raw}


def score(store, raw: list, truth: datasets.Dataset, groups: np.ndarray, query_groups) -> float:
    """Recall@K over the queries answered; a row outside the asked group is a miss."""
    found = []
    for i, answer in enumerate(raw):
        rows = np.asarray(store.rows(answer), dtype=np.int64)
        if query_groups is not None:
            rows = np.where(groups[rows] == query_groups[i], rows, -1)
        found.append(rows)
    return datasets.recall(truth, found, K)


def sweeps(built: dict, data, filtered, groups, query_groups, rounds: int, max_seconds: float,
           min_queries: int, bar) -> dict:
    """Every store at every knob value, unfiltered and filtered. The stores
    take turns within each round so a slow spell of the machine falls on
    all of them alike; the best QPS of the rounds is kept, and the recall of
    the last."""
    queries = [data.queries[i] for i in range(len(data.queries))]
    modes = {"unfiltered": (data, None), "filtered": (filtered, query_groups)}
    best: dict = {}
    for _ in range(rounds):
        for name, store in built.items():
            for value in store.knobs:
                if value is not None or store.default_knob is not None:
                    store.set_knob(value if value is not None else store.default_knob)
                for mode, (truth, asked) in modes.items():
                    point = sweep_point(store, queries, asked, max_seconds, min_queries)
                    key = (name, mode, value)
                    recall = score(store, point["raw"], truth, groups, asked)
                    old = best.get(key)
                    best[key] = {"knob": value, "qps": max(point["qps"], old["qps"] if old else 0.0),
                                 "recall": recall, "queries": len(point["raw"])}
                    bar.update(1)
    out: dict = {name: {"unfiltered": [], "filtered": []} for name in built}
    for (name, mode, _), point in best.items():
        out[name][mode].append(point)
    return out


def ingest(store, ids: np.ndarray, vectors: np.ndarray, groups: np.ndarray, batch: int) -> dict:
    """Seconds until the store's write calls (index build included) returned,
    and until its files were then also flushed to disk."""
    start = time.perf_counter()
    store.ingest(ids, vectors, groups, batch)
    returned = time.perf_counter() - start
    sync_tree(store.path)
    synced = time.perf_counter() - start
    return {"seconds": returned, "rows_per_s": len(ids) / returned,
            "synced_seconds": synced, "synced_rows_per_s": len(ids) / synced}


def upsert_latency(store, data: datasets.Dataset, groups: np.ndarray, count: int, seed: int) -> dict:
    """Medians over `count` single upserts of existing rows, each with a fresh
    vector of the same set: until the call returned, and until the store's
    files were then also flushed."""
    rng = np.random.default_rng(seed)
    rows = rng.choice(len(data.base), size=count, replace=False)
    vectors = data.queries[rng.integers(len(data.queries), size=count)]
    returned, synced = [], []
    for row, vector in zip(rows.tolist(), vectors):
        start = time.perf_counter()
        store.upsert(row, vector, int(groups[row]))
        returned.append(time.perf_counter() - start)
        sync_tree(store.path)
        synced.append(time.perf_counter() - start)
    return {"median": statistics.median(returned), "synced_median": statistics.median(synced),
            "synced_p90": float(np.percentile(synced, 90)), "count": count}


def reopen(store, query_file: str, repeats: int, cold: bool) -> dict:
    """Median over `repeats` fresh interpreters of the seconds from opening
    the closed store to its first answer; warm right after the store was
    written, cold after the page cache is dropped. None in `seconds` when
    the cache cannot be dropped here."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    script = store.open_script(query_file, cold)
    times = []
    for _ in range(repeats):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)
        if cold and done.returncode == REFUSED_EXIT:
            return {"seconds": None, "all": [], "note": "dropping the page cache was refused"}
        if done.returncode != 0:
            raise RuntimeError(f"{store.name}: reopening failed:\n{done.stderr.strip()}")
        times.append(float(done.stdout.strip().splitlines()[-1]))
    return {"seconds": statistics.median(times), "all": times}
