"""The `zorvane` command: stat, check, reindex and compact a database file,
and `zorvane mcp`, the knowledge-graph memory server (zorvane.mcp.cli).

Exit status: 0 when the command did its work and found nothing wrong, 1 when
it found a problem or refused the file (damaged, not closed cleanly, no
room, not a database), 2 on bad usage (unknown options, bad numbers, a
missing file or one that is not a regular file, an existing destination).
Every error is one line on stderr, "zorvane COMMAND: MESSAGE", and the
message names the file it is about. Output into a pipe that was closed ends
the command quietly with status 1.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Callable
from typing import Any

from . import DEFAULT_EF_CONSTRUCTION, MAX_SIZE_BYTES, _native, compact_report, reindex

EXIT_OK, EXIT_PROBLEM, EXIT_USAGE = 0, 1, 2
UNITS = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40}


def byte_count(text: str) -> int:
    """A size such as 1048576, 512M or 2G (powers of 1024)."""
    number, unit = text.strip(), ""
    if number and number[-1].lower() in UNITS:
        number, unit = number[:-1], number[-1].lower()
    try:
        value = int(number) * UNITS[unit]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size in bytes: {text!r}") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"size must be positive: {text!r}")
    if value > MAX_SIZE_BYTES:
        raise argparse.ArgumentTypeError(f"size is larger than any file can be (2**63-1 bytes): {text!r}")
    return value


def whole_number(name: str, high: int, high_text: str) -> Callable[[str], int]:
    """An argparse type for a whole number from 1 to `high`."""
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if not 1 <= value <= high:
            raise argparse.ArgumentTypeError(f"{name} must be from 1 to {high_text}: {text!r}")
        return value
    return parse


ef_value = whole_number("ef-construction", 2**31 - 1, "2**31-1")
thread_count = whole_number("threads", 1024, "1024")


def add_build_options(command: argparse.ArgumentParser) -> None:
    """The options of the commands that build a graph: reindex and compact."""
    command.add_argument("--ef-construction", type=ef_value, default=DEFAULT_EF_CONSTRUCTION, metavar="N",
                         help=f"beam width while building (default {DEFAULT_EF_CONSTRUCTION})")
    command.add_argument("--threads", type=thread_count, metavar="N",
                         help="threads linking the graph (default: one per core; 1 builds it reproducibly)")
    command.add_argument("--quiet", "-q", action="store_true", help="no progress bar")
    command.add_argument("--json", action="store_true", help="print one JSON object")


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="zorvane", description="Maintenance tools for zorvane_core database files.",
                                  epilog="Exit status: 0 ok, 1 a problem was found or the file was refused, "
                                         "2 bad usage.")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    stat = commands.add_parser("stat", help="figures of a file (read-only)",
                               description="Header fields, node counts, space and graph shape of a database "
                                           "file. Read-only; works on a file that is open elsewhere.")
    stat.add_argument("path", metavar="PATH")
    stat.add_argument("--json", action="store_true", help="print one JSON object")

    check = commands.add_parser("check", help="look for damage (read-only)",
                                description="Checks the header, the node list and every block in bounds and "
                                            "well formed. Read-only. Exit 1 when a problem is found.")
    check.add_argument("path", metavar="PATH")
    check.add_argument("--json", action="store_true", help="print one JSON object")

    rebuild = commands.add_parser("reindex", help="rebuild the graph in place",
                                  description="Rebuilds the HNSW graph of a closed file in place; tombstoned "
                                              "nodes leave it. Offsets and data are kept.")
    rebuild.add_argument("path", metavar="PATH")
    add_build_options(rebuild)

    copy = commands.add_parser("compact", help="copy the live nodes to a new file",
                               description="Writes the live nodes of SRC, with a rebuilt graph, to the new file "
                                           "DST. Node offsets change: --mapping saves the old and new offsets.")
    copy.add_argument("src", metavar="SRC")
    copy.add_argument("dst", metavar="DST")
    copy.add_argument("--size", type=byte_count, metavar="BYTES",
                      help="length of DST, e.g. 512M (default: room for the data to double)")
    copy.add_argument("--mapping", metavar="MAP.npy",
                      help="save the (n, 2) uint64 array of old, new offsets to this new file, on the disk before DST")
    add_build_options(copy)

    commands.add_parser("mcp", help="serve a knowledge-graph memory over MCP (see zorvane mcp --help)",
                        add_help=False)
    return top


def state_note(figures: dict[str, Any]) -> str | None:
    if not figures.get("database") or figures.get("clean"):
        return None
    if figures.get("in_use"):
        return "note: the file is open in another process; figures may change while it is read"
    return ("note: the file was not closed cleanly (left by a crash); "
            "open it once with KVEngine to recover it")


def print_stat(figures: dict[str, Any]) -> None:
    metric = {0: "cosine", 1: "l2", 2: "inner product"}.get(figures["metric"], str(figures["metric"]))
    lines = [
        f"version {figures['version']}, metric {metric}, "
        f"{'closed cleanly' if figures['clean'] else 'NOT closed cleanly'}",
        f"capacity {figures['capacity']} bytes, arena used {figures['arena_used']}",
        f"nodes: {figures['live_nodes']} live, {figures['deleted_nodes']} deleted, "
        f"{figures['indexed_nodes']} indexed, {figures['not_indexed_nodes']} not indexed; "
        f"dims {figures['dims']}",
        f"space: {figures['live_bytes']} live bytes, {figures['dead_bytes']} dead "
        f"({figures['dead_bytes_by_kind']})",
        f"graph: entry {figures['entry_point']}, top level {figures['max_level']}, "
        f"nodes per level {figures['nodes_per_level']}, orphans {figures['orphans']}",
        f"level-0 out-degree: {dict(enumerate(figures['out_degree_histogram']))}",
        f"problems: {figures['problems']} (zorvane check lists them)",
    ]
    print("\n".join(lines))


def run(args: argparse.Namespace) -> int:
    show_progress = not getattr(args, "quiet", True) and sys.stderr.isatty()
    if args.command in ("stat", "check"):
        figures, problems = _native.survey(args.path)
        if not figures["database"]:
            raise NotADatabase(f"not a database file: {args.path}")
        note = state_note(figures)
        if args.command == "stat":
            if args.json:
                print(json.dumps(figures, indent=1))
            else:
                print_stat(figures)
        elif args.json:
            print(json.dumps({"problems": problems, "clean": figures.get("clean", False),
                              "in_use": figures.get("in_use", False)}, indent=1))
        else:
            for problem in problems:
                print(problem)
            print(f"{len(problems)} problem{'s' if len(problems) != 1 else ''} found")
        if note:
            print(note, file=sys.stderr)
        return EXIT_PROBLEM if problems else EXIT_OK

    if args.command == "reindex":
        report = reindex(args.path, args.ef_construction, progress=show_progress, threads=args.threads)
        print(json.dumps(report, indent=1) if args.json else
              f"reindexed {report['indexed']} nodes ({report['left_graph']} left the graph), "
              f"{report['bytes_written']} bytes written, entry {report['entry_point']} "
              f"at level {report['max_level']}")
        return EXIT_OK

    report = compact_report(args.src, args.dst, args.size, progress=show_progress,
                            ef_construction=args.ef_construction, threads=args.threads, mapping_path=args.mapping)
    mapping = report.pop("mapping")
    report["nodes"] = int(mapping.shape[0])
    print(json.dumps(report, indent=1) if args.json else
          f"copied {report['nodes']} nodes to {args.dst} ({report['indexed']} indexed, "
          f"{report['dropped_edges']} edges to nodes not copied dropped), "
          f"{report['arena_used']} of {report['size_bytes']} bytes used")
    return EXIT_OK


class NotADatabase(Exception):
    """A file that stat and check cannot describe."""


def complaint(args: argparse.Namespace, error: BaseException) -> str:
    """The error line: the message, led by the path it is about unless it names one."""
    paths = [args.src, args.dst, args.mapping] if args.command == "compact" else [args.path]
    message = str(error)
    if not any(path and str(path) in message for path in paths):
        message = f"{paths[0]}: {message}"
    return f"zorvane {args.command}: {message}"


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["mcp"]:
        from ..mcp.cli import main as serve

        return serve(argv[1:])
    args = parser().parse_args(argv)
    try:
        status = run(args)
        sys.stdout.flush()  # a closed pipe shows here, not at exit
        return status
    except BrokenPipeError:
        # The reader is gone: no message, and nothing more written to the
        # pipe when the interpreter flushes stdout at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_PROBLEM
    except ValueError as error:  # a missing file, an existing destination, a bad value
        print(complaint(args, error), file=sys.stderr)
        return EXIT_USAGE
    except (NotADatabase, RuntimeError, OSError) as error:
        print(complaint(args, error), file=sys.stderr)
        return EXIT_PROBLEM
    except KeyboardInterrupt:
        print(f"zorvane {args.command}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
