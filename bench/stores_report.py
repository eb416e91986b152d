"""Figures and targets of the "Against embedded stores" section: QPS read off
each recall curve, the ratios against the peers, the summary table printed
at the end of a run, stores.md, stores.json and stores_recall_qps.png.

QPS at a recall: the best of the swept points that reach it, or, where the
curve crosses it between two points, the value interpolated there (log QPS
linear in recall), whichever is higher; a curve that never reaches the
recall has no value there. The best peer is the fastest at that recall.
"""

from __future__ import annotations

import json
import math
import os

OURS = "zorvane"
RECALLS = (0.9, 0.95)
MODES = ("unfiltered", "filtered")
GOALS = {"qps": 3.0, "bytes": 1.0, "reopen_warm": 2.0, "reopen_cold": 1.0, "ingest": 1.5}


def _by_knob(points: list[dict]) -> list[dict]:
    """Points in sweep order: knobs are numbers, tuples of them, or None (one point)."""
    return sorted(points, key=lambda p: [] if p["knob"] is None else list(p["knob"]) if isinstance(
        p["knob"], (list, tuple)) else [p["knob"]])


def qps_at(points: list[dict], recall: float) -> float | None:
    reached = [p["qps"] for p in points if p["recall"] >= recall]
    if not reached:
        return None
    best = max(reached)
    curve = _by_knob(points)
    for lo, hi in zip(curve, curve[1:]):
        if lo["recall"] < recall <= hi["recall"]:
            t = (recall - lo["recall"]) / (hi["recall"] - lo["recall"])
            best = max(best, math.exp(math.log(lo["qps"]) + t * (math.log(hi["qps"]) - math.log(lo["qps"]))))
    return best


def _best_peer(values: dict) -> tuple[str, float] | None:
    peers = [(name, v) for name, v in values.items() if name != OURS and v]
    return max(peers, key=lambda p: p[1]) if peers else None


def _lowest_peer(values: dict) -> tuple[str, float] | None:
    peers = [(name, v) for name, v in values.items() if name != OURS and v]
    return min(peers, key=lambda p: p[1]) if peers else None


def _target(label: str, ours, peer, ratio, goal: float) -> dict:
    return {"label": label, "ours": ours, "peer": peer[0] if peer else None, "peer_value": peer[1] if peer else None,
            "ratio": ratio, "goal": goal, "met": ratio is not None and ratio >= goal}


def targets(result: dict) -> dict:
    """Ratios of ours against the best peer; every one is met when >= its goal."""
    libs = result["stores"]
    ours = libs.get(OURS)
    if not ours:
        return {}
    out = {}
    for mode in MODES:
        for recall in RECALLS:
            values = {n: qps_at(s["sweep"][mode], recall) for n, s in libs.items()}
            peer, mine = _best_peer(values), values[OURS]
            ratio = mine / peer[1] if mine and peer else None
            out[f"qps_{recall}_{mode}"] = _target(f"QPS at recall {recall}, {mode}", mine, peer, ratio, GOALS["qps"])
    after = ours.get("optimized")
    if after:
        peer = _lowest_peer({n: s["bytes"] for n, s in libs.items()})
        out["bytes"] = _target("bytes on disk after optimize(), smallest peer / ours", after["bytes"], peer,
                               peer[1] / after["bytes"] if peer else None, GOALS["bytes"])
        for temp in ("warm", "cold"):
            peer = _lowest_peer({n: s["reopen"][temp] for n, s in libs.items()})
            mine = after["reopen"][temp]
            out[f"reopen_{temp}"] = _target(
                f"reopen + first query after optimize(), {temp} (ms), fastest peer / ours",
                None if mine is None else mine * 1e3, peer and (peer[0], peer[1] * 1e3),
                peer[1] / mine if peer and mine else None, GOALS[f"reopen_{temp}"])
    peer = _best_peer({n: s["ingest"]["synced_rows_per_s"] for n, s in libs.items() if s["builds_index"]})
    mine = ours["ingest"]["synced_rows_per_s"]
    out["ingest"] = _target("ingest to durable (rows/s, files flushed), ours / fastest peer that builds a vector index",
                            mine, peer, mine / peer[1] if peer else None, GOALS["ingest"])
    return out


def _num(x, digits=3) -> str:
    if x is None:
        return "n/a"
    return f"{x:,.0f}" if abs(x) >= 100 else f"{x:.{digits}g}"


def _ms(seconds) -> str:
    return "n/a" if seconds is None else f"{seconds * 1e3:,.1f}"


def _mib(n) -> str:
    return f"{n / 2**20:,.1f}"


def table(result: dict) -> list[str]:
    """One row per store: every headline figure."""
    n = result["set"]["n"]
    head = ("| store | index | ingest rows/s: calls returned / files flushed | on disk (MiB) | bytes/row | "
            "reopen + first query warm / cold (ms) | QPS at 0.9 / 0.95 | filtered QPS at 0.9 / 0.95 | "
            "one upsert, median ms: returned / flushed |")
    lines = [head, "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
    for name, s in result["stores"].items():
        qps = {m: " / ".join(_num(qps_at(s["sweep"][m], r)) for r in RECALLS) for m in MODES}
        ingest, upsert = s["ingest"], s["upsert"]
        lines.append(f"| {name} | {s['index']} | {_num(ingest['rows_per_s'])} / {_num(ingest['synced_rows_per_s'])} | "
                     f"{_mib(s['bytes'])} | {_num(s['bytes'] / n)} | {_ms(s['reopen']['warm'])} / "
                     f"{_ms(s['reopen']['cold'])} | {qps['unfiltered']} | {qps['filtered']} | "
                     f"{_ms(upsert['median'])} / {_ms(upsert['synced_median'])} |")
        after = s.get("optimized")
        if after:
            lines.append(f"| {name} after optimize() ({after['seconds']:.1f} s) | | | {_mib(after['bytes'])} | "
                         f"{_num(after['bytes'] / n)} | {_ms(after['reopen']['warm'])} / "
                         f"{_ms(after['reopen']['cold'])} | | | |")
    return lines


def target_lines(result: dict) -> list[str]:
    lines = ["| target | ours | best peer | ratio | goal | |", "|---|---:|---|---:|---:|---|"]
    for t in result["targets"].values():
        peer = f"{t['peer']} {_num(t['peer_value'])}" if t["peer"] else "n/a"
        lines.append(f"| {t['label']} | {_num(t['ours'])} | {peer} | {_num(t['ratio'])} | >= {t['goal']:g} | "
                     f"{'met' if t['met'] else 'not met'} |")
    return lines


def summary(result: dict) -> str:
    return "\n".join(table(result) + [""] + target_lines(result))


def markdown(result: dict) -> str:
    m, data = result["machine"], result["set"]
    lines = [
        "# Against embedded stores", "",
        f"Machine: {m['cpu']}, {m['cores']} cores, {m['os']}; Python {m['python']}; "
        + ", ".join(f"{k} {v}" for k, v in m["versions"].items()) + f". Run {m['date']}.", "",
        f"Command: `{result['command']}`. Data: {data['source']}, {data['n']:,} rows of {data['dim']} dimensions, "
        f"cosine, {data['queries']:,} queries; every row has a field `group` drawn uniformly from "
        f"{data['groups']} values, and a filtered query asks for one of them (10 % of the rows). Queries one at "
        f"a time from Python, k = 10; recall@10 against exact numpy neighbours (within the group when filtered; "
        f"a tie with the 10th counts as a hit, a row outside the group as a miss). 'files flushed' adds an fsync of every "
        f"file and folder of the store after its calls return, so that the figure means durable for every store "
        f"alike. Bytes are the blocks the store's files hold on disk. Reopen is the median over fresh interpreters of the time from opening to "
        f"the first answer, with every module already imported; cold drops the page cache first.", "",
        "## Targets", "",
    ] + target_lines(result) + ["", "## Stores", ""] + table(result) + [""]
    lines += ["| store | vector index | search-width knob | durable when |", "|---|---|---|---|"]
    lines += [f"| {n} | {s['index']} | {s['knob']} | {s['durable']} |" for n, s in result["stores"].items()]
    for mode in MODES:
        lines += ["", f"## Recall@10 and QPS, {mode}", "", "| store | knob | recall | QPS | queries timed |",
                  "|---|---:|---:|---:|---:|"]
        for name, s in result["stores"].items():
            for p in s["sweep"][mode]:
                knob = "default" if p["knob"] is None else p["knob"]
                lines.append(f"| {name} | {knob} | {p['recall']:.3f} | {_num(p['qps'])} | {p['queries']} |")
    for note in result.get("notes", []):
        lines += ["", f"Note: {note}."]
    for name, why in result.get("skipped", {}).items():
        lines += ["", f"Skipped {name}: {why}."]
    return "\n".join(lines) + "\n"


def plot(result: dict, path: str) -> bool:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    fig, axes = plt.subplots(1, 2, figsize=(10.4, 4.2), squeeze=False)
    for ax, mode in zip(axes.flat, MODES):
        for name, s in result["stores"].items():
            pts = _by_knob(s["sweep"][mode])
            ax.plot([p["recall"] for p in pts], [p["qps"] for p in pts], marker="o", markersize=3, label=name)
        ax.set_yscale("log")
        ax.set_xlabel("recall@10")
        ax.set_ylabel("queries per second (1 query at a time)")
        ax.set_title(f"{mode}, n={result['set']['n']:,}, d={result['set']['dim']}", fontsize=10)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def write(result: dict, out_dir: str) -> dict:
    os.makedirs(out_dir, exist_ok=True)
    paths = {"markdown": os.path.join(out_dir, "stores.md"), "json": os.path.join(out_dir, "stores.json")}
    if plot(result, os.path.join(out_dir, "stores_recall_qps.png")):
        paths["plot"] = os.path.join(out_dir, "stores_recall_qps.png")
    with open(paths["markdown"], "w") as f:
        f.write(markdown(result))
    with open(paths["json"], "w") as f:
        json.dump(result, f, indent=1)
    return paths
