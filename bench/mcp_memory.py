"""The MCP memory server against the reference knowledge-graph server, one agent workload.

    make bench-mcp ARGS="--sizes 1000"      # or: python bench/mcp_memory.py --help

For each size, one generated memory.jsonl (entities with 3 observations each and one relation
per entity) fills both stores, untimed: the reference reads it as its file, ours imports it
with `zorvane mcp import`. Both servers then get the same calls over stdio through the MCP
SDK's client, taking turns call by call so that a slow spell of the machine falls on both:
create_entities (batches of 10 new entities), add_observations (one new content), search_nodes
(an entity's name), open_nodes (5 names); ours also recall and context (hash embedder). Each
latency is the client's wall time of one call, round trip included. The reference gets fewer
calls when its time budget per tool runs out; the counts are in the table. Writes
bench/results/mcp.md (or --out)."""

from __future__ import annotations

import argparse
import asyncio
import datetime
import json
import math
import os
import platform
import random
import shutil
import subprocess
import sys
import tempfile
import time
from contextlib import AsyncExitStack
from pathlib import Path

from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

REPO = Path(__file__).resolve().parents[1]
ARCHIVE = REPO.parent / "shared" / "peers" / "mcp-server-memory-2026.7.4.tgz"
SCRIPT = Path("node_modules/@modelcontextprotocol/server-memory/dist/index.js")
TYPES = ["person", "project", "place", "tool", "event", "idea"]
WARM_UP = 5
BIG = 100_000


def words(rng: random.Random, vocabulary: list[str], count: int) -> str:
    return " ".join(rng.choice(vocabulary) for _ in range(count))


def name_of(i: int) -> str:
    return f"entity-{i:07d}"


def write_memory_file(path: Path, size: int, seed: int) -> None:
    """The reference's JSONL layout: entities, then relations."""
    rng = random.Random(seed)
    vocabulary = [f"w{i}" for i in range(5000)]
    with open(path, "w") as f:
        lines = []
        for i in range(size):
            lines.append(json.dumps({"type": "entity", "name": name_of(i), "entityType": TYPES[i % len(TYPES)],
                                     "observations": [words(rng, vocabulary, 8) for _ in range(3)]}))
        for i in range(size):
            lines.append(json.dumps({"type": "relation", "from": name_of(i),
                                     "to": name_of(rng.randrange(size)), "relationType": "relates to"}))
        f.write("\n".join(lines))


def workload(size: int, calls: int, seed: int) -> dict[str, list[tuple[str, dict]]]:
    """The calls of each tool, the same for both servers."""
    rng = random.Random(seed + 1)
    vocabulary = [f"w{i}" for i in range(5000)]
    count = calls + WARM_UP
    fresh = iter(range(size, size + 10 * count))
    return {
        "create_entities": [("create_entities", {"entities": [
            {"name": name_of(next(fresh)), "entityType": "note", "observations": [words(rng, vocabulary, 8)]}
            for _ in range(10)]}) for _ in range(count)],
        "add_observations": [("add_observations", {"observations": [
            {"entityName": name_of(rng.randrange(size)), "contents": [f"new {i} " + words(rng, vocabulary, 6)]}]})
            for i in range(count)],
        "search_nodes": [("search_nodes", {"query": name_of(rng.randrange(size))}) for _ in range(count)],
        "open_nodes": [("open_nodes", {"names": [name_of(rng.randrange(size)) for _ in range(5)]})
                       for _ in range(count)],
        "recall": [("recall", {"query": words(rng, vocabulary, 4), "k": 10}) for _ in range(count)],
        "context": [("context", {"names": [name_of(rng.randrange(size))], "k": 10}) for _ in range(count)],
    }


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[max(0, math.ceil(q * len(ordered)) - 1)]


async def timed(session: ClientSession, tool: str, arguments: dict) -> float:
    start = time.perf_counter()
    result = await session.call_tool(tool, arguments)
    elapsed = time.perf_counter() - start
    if result.isError:
        raise RuntimeError(f"{tool} failed: {result.content[0].text}")
    return elapsed


async def run_size(size: int, args, folder: Path, reference_script: Path) -> dict:
    memory_file = folder / "memory.jsonl"
    write_memory_file(memory_file, size, args.seed)
    db_path = folder / "memory.db"
    start = time.perf_counter()
    subprocess.run([sys.executable, "-m", "zorvane.tools", "mcp", "import", str(memory_file), str(db_path),
                    "--embedder", "hash"], check=True)
    print(f"{size:,} entities: import {time.perf_counter() - start:.1f} s", flush=True)
    reference = StdioServerParameters(command="node", args=[str(reference_script)],
                                      env={**os.environ, "MEMORY_FILE_PATH": str(memory_file)})
    ours = StdioServerParameters(command=sys.executable, env=dict(os.environ),
                                 args=["-m", "zorvane.tools", "mcp", str(db_path), "--embedder", "hash"])
    latencies: dict[str, dict[str, list[float]]] = {}
    with open(folder / "servers.log", "w") as errlog:
        async with AsyncExitStack() as stack:
            sessions = {}
            for label, params in (("reference", reference), ("ours", ours)):
                read, write = await stack.enter_async_context(stdio_client(params, errlog=errlog))
                sessions[label] = await stack.enter_async_context(ClientSession(read, write))
                await sessions[label].initialize()
            for tool, steps in workload(size, args.calls, args.seed).items():
                shared = tool not in ("recall", "context")
                times = {"reference": [], "ours": []}
                budget_end = time.perf_counter() + args.reference_budget
                for i, (name, arguments) in enumerate(steps):
                    labels = ["ours"]
                    if shared and time.perf_counter() < budget_end:
                        labels.insert(0, "reference")
                    for label in labels:
                        elapsed = await timed(sessions[label], name, arguments)
                        if i >= WARM_UP:
                            times[label].append(elapsed)
                latencies[tool] = times
                print(f"  {tool}: " + ", ".join(
                    f"{label} p50 {percentile(t, 0.5) * 1e3:.2f} ms ({len(t)})" for label, t in times.items() if t),
                    flush=True)
    return latencies


def cell(values: list[float]) -> str:
    if not values:
        return "-"
    return f"{percentile(values, 0.5) * 1e3:.2f} / {percentile(values, 0.99) * 1e3:.2f} ({len(values)})"


def ratio(theirs: list[float], ours: list[float]) -> float | None:
    if not theirs or not ours:
        return None
    return percentile(theirs, 0.5) / percentile(ours, 0.5)


def targets(results: dict[int, dict]) -> list[str]:
    at = results.get(BIG)
    lines = []
    for tool, goal in (("search_nodes", 50), ("open_nodes", 50), ("create_entities", 10), ("add_observations", 10)):
        value = ratio(at[tool]["reference"], at[tool]["ours"]) if at else None
        verdict = "not measured" if value is None else f"{value:.1f}x, {'met' if value >= goal else 'missed'}"
        lines.append(f"- `{tool}` at {BIG:,} entities, p50 reference / ours >= {goal}x: {verdict}")
    recall = at["recall"]["ours"] if at else []
    verdict = "not measured" if not recall else (
        f"{percentile(recall, 0.5) * 1e3:.2f} ms, {'met' if percentile(recall, 0.5) <= 0.010 else 'missed'}")
    lines.append(f"- `recall` p50 at {BIG:,} entities (hash embedder) <= 10 ms: {verdict}")
    return lines


def report(results: dict[int, dict], args, command: str) -> str:
    node = subprocess.run(["node", "--version"], capture_output=True, text=True).stdout.strip()
    out = ["# MCP memory server against the reference knowledge-graph server", "",
           f"Machine: {platform.machine()}, {os.cpu_count()} cores, {platform.system()} {platform.release()}; "
           f"Python {platform.python_version()}, node {node}; reference server-memory 2026.7.4. "
           f"Run {datetime.datetime.now():%Y-%m-%d %H:%M}.", "",
           f"Command: `{command}`. Each size starts from one generated memory.jsonl: N entities with 3 "
           "observations of 8 words and N relations (the reference reads the file, ours imports it, "
           "untimed). Calls one at a time over stdio through the MCP SDK's client, the two servers "
           "taking turns call by call; latency is the client's wall time of one call. create_entities "
           "sends 10 new entities, add_observations one new content, search_nodes an entity's name, "
           "open_nodes 5 names, recall 4 words with k 10, context one name with k 10. "
           f"The reference stops taking calls of a tool after {args.reference_budget:.0f} s.", "",
           "## Targets", "", *targets(results), "",
           "## Latency, p50 / p99 in ms (calls)", "",
           "| entities | tool | reference | ours | p50 ratio |", "|---:|---|---:|---:|---:|"]
    for size, latencies in results.items():
        for tool, times in latencies.items():
            value = ratio(times["reference"], times["ours"])
            out.append(f"| {size:,} | {tool} | {cell(times['reference'])} | {cell(times['ours'])} | "
                       f"{'-' if value is None else f'{value:.1f}x'} |")
    return "\n".join(out) + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1000,10000,100000", help="entity counts, comma-separated")
    parser.add_argument("--calls", type=int, default=300, help="timed calls per tool and size")
    parser.add_argument("--reference-budget", type=float, default=120.0,
                        help="seconds of reference calls per tool and size before it stops taking them")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--dir", default=None, help="where the files go (default: a temporary folder)")
    parser.add_argument("--out", default=str(REPO / "bench" / "results" / "mcp.md"))
    args = parser.parse_args()
    if shutil.which("node") is None or not ARCHIVE.exists():
        sys.exit(f"the reference needs node and {ARCHIVE}")
    root = Path(tempfile.mkdtemp(dir=args.dir))
    subprocess.run(["tar", "xzf", str(ARCHIVE), "-C", str(root)], check=True)
    results = {}
    try:
        for size in (int(s) for s in args.sizes.split(",")):
            folder = root / str(size)
            folder.mkdir()
            results[size] = asyncio.run(run_size(size, args, folder, root / SCRIPT))
            shutil.rmtree(folder)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    command = "python bench/mcp_memory.py " + " ".join(sys.argv[1:])
    Path(args.out).write_text(report(results, args, command.strip()))
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
