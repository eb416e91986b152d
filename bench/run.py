"""Benchmark of zorvane_core against hnswlib, FAISS (IndexHNSWFlat) and
USearch, on the same data in one run.

    make bench ARGS="--n 20000"          # or: python bench/run.py --help

For every set: build time (ours also in chunks of 1,000 and one insert at a
time on a smaller set), queries one at a time at each ef_search with QPS and
recall@10 (the libraries take turns, point by point, over a few rounds), open of the saved index plus the first query, bytes on disk per
vector, and 2-thread against 1-thread search throughput. Peers that are not
installed are left out. Writes results.md, results.json and recall_qps.png
into bench/results/ (or --out).

With --stores, runs the section "Against embedded stores" instead
(zorvane.Memory against Chroma, LanceDB and Qdrant's local mode; see
bench/stores_section.py and `python bench/run.py --stores all --help`).
"""

from __future__ import annotations

import os

# One thread everywhere unless a phase asks for more: BLAS (ground truth)
# and OpenMP (FAISS) would otherwise take both cores and disturb timings.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse
import datetime
import importlib.metadata
import platform
import shlex
import shutil
import sys
import tempfile
import time

import numpy as np

import datasets
import libraries
import measure
import report

try:
    from functools import partial

    from tqdm import tqdm as _tqdm

    tqdm = partial(_tqdm, disable=None)  # bars on a terminal, quiet in a log
except ImportError:  # bars are a convenience; the figures do not depend on them
    class tqdm:  # noqa: N801
        def __init__(self, *args, total=None, desc="", **kwargs):
            print(f"  {desc} ...", flush=True)

        def update(self, n=1):
            pass

        def set_postfix_str(self, s):
            pass

        def close(self):
            pass

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.close()

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(datasets.PROJECT_ROOT, "README.md")
README_BEGIN = "<!-- benchmark results: begin -->"
README_END = "<!-- benchmark results: end -->"


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--n", type=int, default=100_000, help="base vectors per set (real sets are cut to it)")
    p.add_argument("--queries", type=int, default=1000, help="queries per set")
    p.add_argument("--dim", type=int, default=128, help="dimension of the synthetic sets")
    p.add_argument("--sets", default=",".join(datasets.DEFAULT_SETS),
                   help="comma-separated sets: " + ", ".join(datasets.SYNTHETIC + datasets.REAL)
                        + "; 'all' for every one (fashion-mnist installs its Debian package if needed)")
    p.add_argument("--data", action="append", default=[],
                   help=".npy or .fvecs file to benchmark (repeatable); alone, it replaces the default sets")
    p.add_argument("--metric", choices=("l2", "cosine"), default="l2", help="metric of the --data files")
    p.add_argument("--libs", default="zorvane_core,zorvane_core after reindex,zorvane_core compacted,hnswlib,faiss,"
                                     "usearch", help="comma-separated libraries")
    p.add_argument("--efs", default="10,20,40,80,160,320", help="ef_search values of the sweep")
    p.add_argument("--chunk", type=int, default=1000, help="rows per insert_batch call in the chunked build")
    p.add_argument("--single-n", type=int, default=2000, help="rows for the one-by-one insert build")
    p.add_argument("--repeats", type=int, default=1, help="timed passes per sweep point (best is kept)")
    p.add_argument("--rounds", type=int, default=3,
                   help="rounds the sweep is spread over, every library timed at each ef in every round")
    p.add_argument("--open-repeats", type=int, default=5, help="fresh interpreters for the open timing (median)")
    p.add_argument("--seed", type=int, default=1234)
    p.add_argument("--workdir", help="where index files go (default: a temporary directory, removed after)")
    p.add_argument("--out", default=os.path.join(BENCH_DIR, "results"), help="output directory")
    p.add_argument("--update-readme", action="store_true",
                   help="put the targets table and the plot into README.md between its benchmark markers")
    args = p.parse_args(argv)
    args.efs = [int(x) for x in args.efs.split(",")]
    names = [s.strip() for s in args.sets.split(",") if s.strip()]
    if names == ["all"]:
        names = list(datasets.SYNTHETIC + datasets.REAL)
    if args.data and "--sets" not in " ".join(argv if argv is not None else sys.argv[1:]):
        names = []
    args.set_names = names
    args.lib_names = [s.strip() for s in args.libs.split(",") if s.strip()]
    return args


def machine(lib_classes) -> dict:
    cpu = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            info = f.read()
        cpu = next(line.split(":", 1)[1].strip() for line in info.splitlines() if line.startswith("model name"))
        flags = next(line for line in info.splitlines() if line.startswith("flags")).split()
        cpu += " (AVX-512)" if "avx512f" in flags else " (AVX2)" if "avx2" in flags else ""
    except (OSError, StopIteration):
        pass

    def dist_version(dist, module):
        try:
            return importlib.metadata.version(dist)
        except importlib.metadata.PackageNotFoundError:
            return "source build" if dist == "zorvane_core" else libraries.version(module)

    dists = {"zorvane_core": "zorvane_core", "hnswlib": "hnswlib", "faiss": "faiss-cpu", "usearch": "usearch"}
    versions = {"numpy": np.__version__}
    versions.update({c.name: dist_version(dists[c.name], c.module) for c in lib_classes if c.name in dists})
    return {"cpu": cpu, "cores": os.cpu_count(), "os": f"{platform.system()} {platform.release()}",
            "python": platform.python_version(), "versions": versions,
            "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M")}


def timed_build(lib, rows, **kwargs) -> dict:
    """Wall seconds of the build, and the process's CPU seconds around it."""
    cpu = time.process_time()
    seconds = lib.build(rows, **kwargs)
    cpu = time.process_time() - cpu
    return {"n": len(rows), "seconds": seconds, "rate": len(rows) / seconds, "cpu_seconds": cpu}


def bench_library(cls, data, args, workdir) -> tuple[object, dict]:
    lib = cls(data.dim, data.metric, workdir, len(data.base))
    entry = {"extra_builds": []}
    n = len(data.base)
    if cls is libraries.Ours:
        # The chunked and the one-by-one builds go first; the index that is
        # searched is the one made by a single insert_batch call.
        with tqdm(total=n, desc=f"  {lib.name}: insert_batch in chunks of {args.chunk:,}", leave=False) as bar:
            build = timed_build(lib, data.base, chunk=args.chunk, progress=bar.update)
        entry["extra_builds"].append(dict(build, label=f"insert_batch in chunks of {args.chunk:,}"))
        single = min(args.single_n, n)
        with tqdm(total=single, desc=f"  {lib.name}: insert one by one", leave=False) as bar:
            build = timed_build(lib, data.base[:single], chunk=1, progress=bar.update)
        entry["extra_builds"].append(dict(build, label=f"insert one by one, first {single:,} rows"))
    with tqdm(total=1, desc=f"  {lib.name}: build {n:,}", leave=False) as bar:
        entry["build"] = timed_build(lib, data.base)
        bar.update(1)
    for label, seconds in getattr(lib, "extra_timings", []):
        entry["extra_builds"].append({"n": n, "seconds": seconds, "rate": n / seconds, "label": label})
    if cls is libraries.Ours:
        with tqdm(total=1, desc=f"  {lib.name}: nodes found by their own vector", leave=False) as bar:
            entry["graph"] = lib.graph_health(data.base)
            bar.update(1)
    return lib, entry


def bench_set(data: datasets.Dataset, lib_classes, args, workdir) -> dict:
    print(f"{data.name}: {len(data.base):,} x {data.dim}, {data.metric}, {len(data.queries):,} queries "
          f"({data.source})", flush=True)
    with tqdm(total=1, desc="  exact neighbours (numpy)", leave=False) as bar:
        datasets.exact_neighbours(data, libraries.K)
        bar.update(1)
    result = {"name": data.name, "n": len(data.base), "dim": data.dim, "metric": data.metric,
              "queries": len(data.queries), "source": data.source, "libraries": {}}
    built = {}
    for cls in lib_classes:
        lib, entry = bench_library(cls, data, args, workdir)
        built[cls.name] = lib
        result["libraries"][cls.name] = entry
    with tqdm(total=len(args.efs) * len(built) * args.rounds, desc="  queries at each ef_search, libraries in turn",
              leave=False) as bar:
        for name, points in measure.sweeps(built, data, args.efs, args.repeats, bar, args.rounds).items():
            result["libraries"][name]["sweep"] = points

    sweeps = {name: e["sweep"] for name, e in result["libraries"].items()}
    goal = report.target_recall(sweeps)
    if goal is None:
        goal = report.RECALL_GOAL
    result["target_recall"] = goal
    query_file = os.path.join(workdir, "first_query.npy")
    np.save(query_file, data.queries[0])
    for name, lib in built.items():
        entry = result["libraries"][name]
        entry["chosen"] = report.pick_point(entry["sweep"], goal)
        with tqdm(total=1, desc=f"  {name}: 1 and 2 threads", leave=False) as bar:
            entry["threads"] = measure.thread_scaling(lib, data, entry["chosen"]["ef"], 2, args.repeats)
            bar.update(1)
        disk = lib.save()
        disk["bytes_per_vector"] = disk["bytes"] / len(data.base)
        entry["disk"] = disk
        with tqdm(total=1, desc=f"  {name}: open + first query", leave=False) as bar:
            entry["open"] = measure.open_and_first_query(lib, query_file, args.open_repeats)
            bar.update(1)
        lib.close()
    result["targets"] = report.targets(result)
    for f in os.listdir(workdir):
        os.remove(os.path.join(workdir, f))
    summary = ", ".join(f"{k} {v['ratio']:.2f} ({'met' if v['met'] else 'missed'})"
                        for k, v in result["targets"].items())
    print(f"  targets: {summary or 'n/a'}", flush=True)
    return result


def update_readme(paths: dict, markdown_text: str):
    with open(README) as f:
        text = f.read()
    if README_BEGIN not in text or README_END not in text:
        print("README.md has no benchmark markers; not updated", flush=True)
        return
    rel = lambda p: os.path.relpath(p, datasets.PROJECT_ROOT)  # noqa: E731
    head = markdown_text.split("\n## ")
    keep = head[:2] + [h for h in head[2:4] if h.startswith(("Every node findable", "After maintenance"))]
    block = "\n## ".join(keep).replace("# Benchmark results\n", "").strip()
    block = block.replace("## Targets", "### Targets").replace("## Every node", "### Every node")
    block = block.replace("## After maintenance", "### After maintenance")
    body = f"{README_BEGIN}\n{block}\n\nFull tables: [{rel(paths['markdown'])}]({rel(paths['markdown'])})."
    if "plot" in paths:
        body += f"\n\n![recall against queries per second]({rel(paths['plot'])})"
    body += f"\n{README_END}"
    start, end = text.index(README_BEGIN), text.index(README_END) + len(README_END)
    with open(README, "w") as f:
        f.write(text[:start] + body + text[end:])
    print("README.md updated", flush=True)


def main(argv=None):
    given = sys.argv[1:] if argv is None else argv
    if any(a == "--stores" or a.startswith("--stores=") for a in given):
        import stores_section  # the section against embedded stores has options of its own
        stores_section.main(given)
        return
    args = parse_args(argv)
    wanted = {c.name: c for c in libraries.ALL}
    unknown = [n for n in args.lib_names if n not in wanted]
    if unknown:
        sys.exit(f"unknown libraries: {', '.join(unknown)}; known: {', '.join(wanted)}")
    lib_classes, skipped = [], {}
    for name in args.lib_names:
        cls = wanted[name]
        if libraries.installed(cls.module):
            lib_classes.append(cls)
        else:
            skipped[name] = "not installed"
    if libraries.Ours not in lib_classes:
        sys.exit("zorvane_core is not importable: build it or run `make bench`")

    run = {"command": "python bench/run.py " + shlex.join(argv if argv is not None else sys.argv[1:]),
           "machine": machine(lib_classes), "efs": args.efs, "sets": [], "skipped": skipped, "notes": [],
           "args": {k: v for k, v in vars(args).items()}}
    workdir = args.workdir or tempfile.mkdtemp(prefix="zorvane-bench-")
    os.makedirs(workdir, exist_ok=True)
    try:
        sources = [(name, None) for name in args.set_names] + [(None, path) for path in args.data]
        for name, path in sources:
            try:
                data = (datasets.load(name, args.n, args.queries, args.dim, args.seed) if path is None
                        else datasets.from_file(path, args.metric, args.n, args.queries, args.seed))
            except datasets.SetUnavailable as why:
                skipped[name] = str(why)
                print(f"{name}: skipped ({why})", flush=True)
                continue
            run["sets"].append(bench_set(data, lib_classes, args, workdir))
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    paths = report.write(run, args.out)
    print("wrote " + ", ".join(paths.values()), flush=True)
    if args.update_readme:
        with open(paths["markdown"]) as f:
            update_readme(paths, f.read())


if __name__ == "__main__":
    main()
