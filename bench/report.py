"""Targets and outputs: the ratios against hnswlib measured in one run, a
Markdown report, the JSON of every figure, and a recall/QPS plot.

Equal recall: the target recall is 0.9, or the highest recall ours reaches
if that is lower; each library is taken at the first ef of the sweep that
reaches it (its highest-recall point if it never does). The same point is
also interpolated along each curve (log QPS linear in recall), which does
not depend on how coarse the ef grid is.
"""

from __future__ import annotations

import json
import math
import os

OURS = "zorvane_core"
PEER = "hnswlib"
RECALL_GOAL = 0.9

TARGETS = {
    "qps_at_equal_recall": ("QPS at equal recall@10, ours / hnswlib", 0.8),
    "build_throughput": ("build throughput, insert_batch / hnswlib add_items", 1.0),
    "open_first_query": ("open + first query, hnswlib time / ours", 50.0),
    "two_thread_scaling": ("2-thread / 1-thread search throughput, ours", 1.7),
}


def target_recall(sweeps: dict) -> float | None:
    if OURS not in sweeps:
        return None
    return min(RECALL_GOAL, max(p["recall"] for p in sweeps[OURS]))


def pick_point(points: list[dict], recall: float) -> dict:
    """The first ef (ascending) whose recall reaches `recall`, else the best-recall point."""
    for p in sorted(points, key=lambda p: p["ef"]):
        if p["recall"] >= recall - 1e-12:
            return p
    return max(points, key=lambda p: (p["recall"], p["qps"]))


def interpolated_qps(points: list[dict], recall: float) -> float | None:
    curve = sorted(points, key=lambda p: p["ef"])
    for lo, hi in zip(curve, curve[1:]):
        if lo["recall"] <= recall <= hi["recall"] and hi["recall"] > lo["recall"]:
            t = (recall - lo["recall"]) / (hi["recall"] - lo["recall"])
            return math.exp(math.log(lo["qps"]) + t * (math.log(hi["qps"]) - math.log(lo["qps"])))
    return next((p["qps"] for p in curve if abs(p["recall"] - recall) < 1e-12), None)


def targets(result: dict) -> dict:
    """Each target as a measured ratio (None when a side is missing)."""
    libs = result["libraries"]
    ours, peer = libs.get(OURS), libs.get(PEER)
    out = {}
    if ours and peer:
        r = result["target_recall"]
        a, b = ours["chosen"], peer["chosen"]
        ia, ib = interpolated_qps(ours["sweep"], r), interpolated_qps(peer["sweep"], r)
        out["qps_at_equal_recall"] = {
            "ratio": a["qps"] / b["qps"], "recall": r,
            "ours": a, "hnswlib": b,
            "interpolated_ratio": ia / ib if ia and ib else None,
        }
        out["build_throughput"] = {"ratio": peer["build"]["seconds"] / ours["build"]["seconds"]}
        out["open_first_query"] = {"ratio": peer["open"]["seconds"] / ours["open"]["seconds"]}
    if ours:
        out["two_thread_scaling"] = {"ratio": ours["threads"]["ratio"]}
    for key, value in out.items():
        value["goal"] = TARGETS[key][1]
        value["met"] = value["ratio"] >= value["goal"]
    return out


REINDEXED = "zorvane_core after reindex"
COMPACTED = "zorvane_core compacted"
MAINTENANCE_GOALS = {"qps": 0.8, "time": 1.0, "bytes": 1.6}


def maintenance(result: dict) -> dict | None:
    """After `zorvane reindex` and `zorvane compact`, against hnswlib: QPS at
    recall 0.9 and 0.95 (interpolated), reindex time over hnswlib's build time,
    compacted bytes per vector over hnswlib's."""
    libs = result["libraries"]
    peer, reindexed, compacted = libs.get(PEER), libs.get(REINDEXED), libs.get(COMPACTED)
    if not peer or not (reindexed or compacted):
        return None
    out = {}
    if reindexed:
        for recall in (0.9, 0.95):
            a, b = interpolated_qps(reindexed["sweep"], recall), interpolated_qps(peer["sweep"], recall)
            out[f"qps_at_{recall}"] = a / b if a and b else None
        out["reindex_time"] = reindexed["build"]["seconds"] / peer["build"]["seconds"]
        for extra in reindexed.get("extra_builds", []):
            if extra["label"] == "reindex on one thread":
                out["reindex_time_1"] = extra["seconds"] / peer["build"]["seconds"]
    if compacted:
        out["compact_time"] = compacted["build"]["seconds"] / peer["build"]["seconds"]
        out["bytes"] = compacted["disk"]["bytes_per_vector"] / peer["disk"]["bytes_per_vector"]
    return out


def _fmt(x, digits=3):
    if x is None:
        return "n/a"
    if x >= 100:
        return f"{x:,.0f}"
    return f"{x:.{digits}g}"


def _ms(seconds):
    return f"{seconds * 1e3:.2f}"


def markdown(run: dict) -> str:
    m = run["machine"]
    lines = [
        "# Benchmark results",
        "",
        f"Machine: {m['cpu']}, {m['cores']} cores, {m['os']}; Python {m['python']}; "
        + ", ".join(f"{k} {v}" for k, v in m["versions"].items()) + f". Run {m['date']}.",
        "",
        f"Command: `{run['command']}`. Every library single-threaded, queries one at a time from Python, "
        f"k = 10; recall@10 against exact numpy neighbours (a tie with the 10th neighbour counts as a hit). "
        f"pip compiles hnswlib on the machine for its own processor (-march=native); FAISS and USearch choose "
        f"their kernels at run time; zorvane_core uses AVX2 and FMA.",
        "",
        "## Targets (ratios measured in the same run)",
        "",
        "| set | " + " | ".join(f"{TARGETS[k][0]} (goal {TARGETS[k][1]:g})" for k in TARGETS) + " |",
        "|---|" + "---|" * len(TARGETS),
    ]
    for result in run["sets"]:
        cells = []
        for key in TARGETS:
            t = result["targets"].get(key)
            if t is None:
                cells.append("n/a")
                continue
            text = f"{t['ratio']:.2f} ({'met' if t['met'] else 'missed'})"
            if key == "qps_at_equal_recall":
                text += f" at recall {t['recall']:.3f}, ef {t['ours']['ef']} vs {t['hnswlib']['ef']}"
                if t["interpolated_ratio"]:
                    text += f"; interpolated {t['interpolated_ratio']:.2f}"
            cells.append(text)
        lines.append(f"| {result['name']} | " + " | ".join(cells) + " |")
    healthy = [(r["name"], r["libraries"][OURS]["graph"]) for r in run["sets"]
               if "graph" in r["libraries"].get(OURS, {})]
    if healthy:
        lines += ["", "## Every node findable (ours)", "",
                  "| set | nodes with no incoming level-0 link | nodes found by a search for their own vector "
                  "(k 1, ef 50) |", "|---|---:|---:|"]
        lines += [f"| {name} | {g['no_incoming_link']:.1%} | {g['found_by_own_vector']:.1%} |" for name, g in healthy]
    kept = [(r["name"], maintenance(r)) for r in run["sets"] if maintenance(r)]
    if kept:
        ratio = lambda x: "n/a" if x is None else f"{x:.2f}"  # noqa: E731
        lines += ["", "## After maintenance (ours against hnswlib, same run)", "",
                  "| set | QPS at recall 0.9, after reindex / hnswlib (goal 0.8) | same at recall 0.95 | "
                  "reindex time / hnswlib build (goal at most 1) | same, reindex on one thread | "
                  "compact time / hnswlib build | compacted bytes per vector / hnswlib (goal at most 1.6) |",
                  "|---|---:|---:|---:|---:|---:|---:|"]
        for name, m in kept:
            lines.append(f"| {name} | {ratio(m.get('qps_at_0.9'))} | {ratio(m.get('qps_at_0.95'))} | "
                         f"{ratio(m.get('reindex_time'))} | {ratio(m.get('reindex_time_1'))} | "
                         f"{ratio(m.get('compact_time'))} | {ratio(m.get('bytes'))} |")
    for note in run.get("notes", []):
        lines += ["", f"Note: {note}"]

    for result in run["sets"]:
        libs = result["libraries"]
        lines += [
            "",
            f"## {result['name']}: {result['n']:,} vectors of {result['dim']} dimensions, {result['metric']}, "
            f"{result['queries']:,} queries",
            "",
            f"Data: {result['source']}.",
            "",
            "| library | build (s) | vectors/s | bytes per vector | open + first query (ms) | "
            "search QPS 1 thread / 2 threads (ef) | 2 / 1 |",
            "|---|---:|---:|---:|---:|---:|---:|",
        ]
        for name, lib in libs.items():
            t = lib["threads"]
            lines.append(
                f"| {name} | {lib['build']['seconds']:.2f} | {_fmt(lib['build']['rate'])} | "
                f"{_fmt(lib['disk']['bytes_per_vector'])} | {_ms(lib['open']['seconds'])} | "
                f"{_fmt(t['qps_1'])} / {_fmt(t['qps_2'])} ({t['ef']}) | {t['ratio']:.2f} |")
            for extra in lib.get("extra_builds", []):
                lines.append(f"| {name}, {extra['label']} | {extra['seconds']:.2f} | {_fmt(extra['rate'])} | | | | |")
        efs = [p["ef"] for p in next(iter(libs.values()))["sweep"]] if libs else []
        lines += ["", "| ef_search | " + " | ".join(f"{n} recall / QPS" for n in libs) + " |",
                  "|---:|" + "---:|" * len(libs)]
        for i, ef in enumerate(efs):
            row = [f"{lib['sweep'][i]['recall']:.3f} / {_fmt(lib['sweep'][i]['qps'])}" for lib in libs.values()]
            lines.append(f"| {ef} | " + " | ".join(row) + " |")
    for name, reason in run.get("skipped", {}).items():
        lines += ["", f"Skipped {name}: {reason}."]
    return "\n".join(lines) + "\n"


def plot(run: dict, path: str) -> str | None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "matplotlib is not installed; no plot"
    sets = [s for s in run["sets"] if s["libraries"]]
    if not sets:
        return "no results to plot"
    cols = min(3, len(sets))
    rows = (len(sets) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(5.2 * cols, 4.2 * rows), squeeze=False)
    for ax, result in zip(axes.flat, sets):
        for name, lib in result["libraries"].items():
            pts = sorted(lib["sweep"], key=lambda p: p["ef"])
            ax.plot([p["recall"] for p in pts], [p["qps"] for p in pts], marker="o", markersize=3, label=name)
        ax.set_yscale("log")
        ax.set_xlabel("recall@10")
        ax.set_ylabel("queries per second (1 thread)")
        ax.set_title(f"{result['name']} (n={result['n']:,}, d={result['dim']}, {result['metric']})", fontsize=10)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    for ax in list(axes.flat)[len(sets):]:
        ax.axis("off")
    fig.suptitle(f"Recall against queries per second, ef_search {run['efs'][0]} to {run['efs'][-1]}; "
                 f"{run['machine']['cpu']}", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return None


def write(run: dict, out_dir: str) -> dict:
    os.makedirs(out_dir, exist_ok=True)
    paths = {k: os.path.join(out_dir, f) for k, f in
             (("markdown", "results.md"), ("json", "results.json"), ("plot", "recall_qps.png"))}
    problem = plot(run, paths["plot"])
    if problem:
        run.setdefault("notes", []).append(problem)
        paths.pop("plot")
    with open(paths["markdown"], "w") as f:
        f.write(markdown(run))
    with open(paths["json"], "w") as f:
        json.dump(run, f, indent=1)
    return paths
