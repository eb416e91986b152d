"""Section "Against embedded stores": zorvane.Memory, Chroma's
PersistentClient, LanceDB and Qdrant's local mode on the same 384-dimensional
set in one run.

    make bench-stores ARGS="--n 20000"    # or: python bench/run.py --stores all --help

Per store: ingest to durable (rows/s, index build included), bytes on disk
(real blocks), reopen plus first query in a fresh interpreter (warm, and
cold when the page cache can be dropped), recall@10 and QPS swept over its
search-width knob unfiltered and with a filter on one of ten groups, and
the latency of one durable upsert. For zorvane also the bytes and the
reopen after optimize(). Stores whose library is missing are left out.
Writes stores.md and stores.json into bench/results/ (or --out) and prints
the summary table.
"""

from __future__ import annotations

import argparse
import datetime
import importlib.metadata
import os
import platform
import shlex
import shutil
import sys
import tempfile
import time

import numpy as np

import datasets
import stores
import stores_phases as phases
import stores_report as report
from stores.common import disk_bytes

GROUPS = 10
SET = "mixture-cosine"


class _Bar:
    """A progress bar when tqdm is there, a no-op otherwise."""

    def __init__(self, total: int, desc: str):
        try:
            from tqdm import tqdm
            self.bar = tqdm(total=total, desc=desc, leave=False, disable=None)
        except ImportError:
            self.bar = None

    def update(self, n=1):
        if self.bar is not None:
            self.bar.update(n)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def parse_args(argv):
    p = argparse.ArgumentParser(prog="bench/run.py --stores", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--stores", default="all", help="comma-separated stores, or all: " + ", ".join(stores.ALL))
    p.add_argument("--n", type=int, default=20_000, help="rows")
    p.add_argument("--queries", type=int, default=500, help="queries (a sweep point may answer fewer, see --point-seconds)")
    p.add_argument("--dim", type=int, default=384, help="dimension of the synthetic clustered set")
    p.add_argument("--batch", type=int, default=1000, help="rows per write call during ingest")
    p.add_argument("--rounds", type=int, default=2, help="rounds of the sweep, stores taking turns in each")
    p.add_argument("--point-seconds", type=float, default=2.0,
                   help="a sweep point stops after this many seconds of queries (and --min-queries)")
    p.add_argument("--min-queries", type=int, default=20)
    p.add_argument("--upserts", type=int, default=100, help="single durable upserts timed (median)")
    p.add_argument("--open-repeats", type=int, default=3, help="fresh interpreters per reopen figure (median)")
    p.add_argument("--no-cold", action="store_true", help="skip the cold reopen (it drops the page cache)")
    p.add_argument("--seed", type=int, default=1234)
    p.add_argument("--workdir", help="where stores are written (default: a temporary directory, removed after)")
    p.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "results"))
    args = p.parse_args(argv)
    names = list(stores.ALL) if args.stores == "all" else [s.strip() for s in args.stores.split(",") if s.strip()]
    unknown = [n for n in names if n not in stores.ALL]
    if unknown:
        p.error(f"unknown stores: {', '.join(unknown)}; known: {', '.join(stores.ALL)}")
    args.store_names = names
    return args


def machine(classes) -> dict:
    versions = {"numpy": np.__version__}
    for cls in classes:
        try:
            versions[cls.dist] = importlib.metadata.version(cls.dist)
        except importlib.metadata.PackageNotFoundError:
            versions[cls.dist] = "source build"
    cpu = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "os": f"{platform.system()} {platform.release()}",
            "python": platform.python_version(), "versions": versions,
            "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M")}


def describe(cls) -> dict:
    return {"index": cls.index, "knob": cls.knob, "durable": cls.durable, "builds_index": cls.builds_index}


def run(args) -> dict:
    classes, skipped = [], {}
    for name in args.store_names:
        why = stores.missing(stores.ALL[name])
        if why:
            skipped[name] = why
            print(f"{name}: skipped ({why})", flush=True)
        else:
            classes.append(stores.ALL[name])
    data = datasets.synthetic(SET, args.n, args.queries, args.dim, args.seed)
    rng = np.random.default_rng(args.seed + 1)
    groups = rng.integers(GROUPS, size=len(data.base))
    query_groups = np.arange(len(data.queries)) % GROUPS
    print(f"{SET}: {len(data.base):,} x {data.dim}, {len(data.queries):,} queries; stores: "
          + ", ".join(c.name for c in classes), flush=True)
    datasets.exact_neighbours(data, phases.K)
    filtered = phases.filtered_truth(data, groups, query_groups)
    ids = np.arange(len(data.base), dtype=np.int64)

    result = {"command": "python bench/run.py " + shlex.join(args.argv), "machine": machine(classes),
              "set": {"name": SET, "n": len(data.base), "dim": data.dim, "metric": data.metric,
                      "queries": len(data.queries), "groups": GROUPS, "source": data.source},
              "stores": {}, "skipped": skipped, "notes": []}
    workdir = args.workdir or tempfile.mkdtemp(prefix="zorvane-stores-")
    os.makedirs(workdir, exist_ok=True)
    built = {}
    try:
        query_file = os.path.join(workdir, "first_query.npy")
        np.save(query_file, data.queries[0])
        for cls in classes:
            store = cls(os.path.join(workdir, cls.name), data.dim)
            print(f"  {cls.name}: ingest", flush=True)
            ingest = phases.ingest(store, ids, data.base, groups, args.batch)
            built[cls.name] = store
            result["stores"][cls.name] = dict(describe(cls), ingest=ingest)
        steps = args.rounds * 2 * sum(len(s.knobs) for s in built.values())
        bar = _Bar(steps, "  recall and QPS sweeps, stores in turn")
        for name, modes in phases.sweeps(built, data, filtered, groups, query_groups, args.rounds,
                                         args.point_seconds, args.min_queries, bar).items():
            result["stores"][name]["sweep"] = modes
        bar.close()
        for name, store in built.items():
            entry = result["stores"][name]
            print(f"  {name}: upserts, bytes on disk, reopen", flush=True)
            entry["upsert"] = phases.upsert_latency(store, data, groups, args.upserts, args.seed)
            if store.default_knob is not None:
                store.set_knob(store.default_knob)  # a reopen sees what a user's would
            store.close()
            entry["bytes"] = disk_bytes(store.path)
            entry["reopen"] = measure_reopen(store, query_file, args, result)
            if hasattr(store, "optimize"):
                start = time.perf_counter()
                store.optimize()
                entry["optimized"] = {"seconds": time.perf_counter() - start,
                                      "bytes": disk_bytes(store.path),
                                      "reopen": measure_reopen(store, query_file, args, result)}
    finally:
        for store in built.values():
            try:
                store.close()
            except Exception:  # noqa: BLE001 - the run's own error matters more
                pass
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    result["targets"] = report.targets(result)
    return result


def measure_reopen(store, query_file, args, result) -> dict:
    warm = phases.reopen(store, query_file, args.open_repeats, cold=False)
    if args.no_cold:
        return {"warm": warm["seconds"], "cold": None}
    cold = phases.reopen(store, query_file, args.open_repeats, cold=True)
    if cold.get("note") and cold["note"] not in result["notes"]:
        result["notes"].append(f"cold reopen not measured: {cold['note']}")
    return {"warm": warm["seconds"], "cold": cold["seconds"], "warm_all": warm["all"], "cold_all": cold["all"]}


def main(argv=None) -> dict:
    argv = list(sys.argv[1:] if argv is None else argv)
    args = parse_args(argv)
    args.argv = argv
    result = run(args)
    paths = report.write(result, args.out)
    print(report.summary(result), flush=True)
    print("wrote " + ", ".join(paths.values()), flush=True)
    return result


if __name__ == "__main__":
    main()
