"""`zorvane mcp`: serve a knowledge-graph memory over MCP, and move graphs
between a memory file and the reference server's memory.jsonl.

    zorvane mcp PATH [--embedder hash|fastembed] [--default-weight W] [--http HOST:PORT]
    zorvane mcp import SRC.jsonl DB [--embedder hash|fastembed] [--default-weight W]
    zorvane mcp export DB DST.jsonl [--force] [--default-weight W]

Exit status as the other commands: 0 done, 1 the file was refused (in use
by another process, written with another embedder, damaged) or the embedder
cannot be had, 2 bad usage. Errors are one line on stderr, "zorvane mcp:
MESSAGE". Serving writes nothing to stdout but the protocol.
"""

from __future__ import annotations

import argparse
import json
import os
import sys

from . import access, embedders

EXIT_OK, EXIT_PROBLEM, EXIT_USAGE = 0, 1, 2
_IN_USE = "open in another process"

_EPILOG = """\
commands:
  zorvane mcp PATH                    serve the memory at PATH over stdio (created if missing)
  zorvane mcp import SRC.jsonl DB     add the graph of a memory.jsonl to the memory DB
  zorvane mcp export DB DST.jsonl     write the graph of the memory DB as a new memory.jsonl

Client configuration:
  {"mcpServers": {"memory": {"command": "zorvane", "args": ["mcp", "/path/memory.db"]}}}

HTTP: with ZORVANE_MCP_TOKEN set in the environment, every request must carry the header
"Authorization: Bearer $ZORVANE_MCP_TOKEN" (401 otherwise); it is required to serve on a HOST
other than 127.0.0.1, ::1 or localhost. A loopback server refuses requests whose Host or Origin
header is not a loopback one (a web page rebound to 127.0.0.1 cannot call it).

Embedders: fastembed (default for a new memory; BAAI/bge-small-en-v1.5, downloaded once;
pip install ".[mcp]" in a checkout) or hash (lexical, no download). A memory keeps the embedder it was
made with; leaving --embedder out takes it. A file named import or export is given as ./import.
Exit status: 0 ok, 1 the file was refused or the embedder cannot be had, 2 bad usage."""


class _UsageError(Exception):
    """The command line asks for something the command will not do."""


def _weight(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value == value or value in (float("inf"), float("-inf")):
        raise argparse.ArgumentTypeError(f"weight must be finite: {text!r}")
    return value


def _address(text: str) -> tuple[str, int]:
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise argparse.ArgumentTypeError(f"not HOST:PORT: {text!r}")
    return host.strip("[]"), int(port)


def _graph_options(command: argparse.ArgumentParser) -> None:
    command.add_argument("--embedder", choices=embedders.NAMES,
                         help="text embedder of a new memory (default fastembed; an existing one keeps its own)")
    command.add_argument("--default-weight", type=_weight, default=1.0, metavar="W",
                         help="weight of new relations, how strongly context flows along them (default 1.0)")


def parser(command: str | None) -> argparse.ArgumentParser:
    if command == "import":
        top = argparse.ArgumentParser(prog="zorvane mcp import",
                                      description="Adds the entities and relations of a memory.jsonl file of the "
                                                  "reference memory server to the memory DB (created if missing). "
                                                  "Names and relations already held are kept.")
        top.add_argument("src", metavar="SRC.jsonl")
        top.add_argument("db", metavar="DB")
        _graph_options(top)
        return top
    if command == "export":
        top = argparse.ArgumentParser(prog="zorvane mcp export",
                                      description="Writes the graph of the memory DB as a new memory.jsonl file "
                                                  "of the reference memory server, whole or not at all. A relation "
                                                  "whose weight is not the default carries it in a \"weight\" field. "
                                                  "An existing DST is left as it is, unless --force.")
        top.add_argument("db", metavar="DB")
        top.add_argument("dst", metavar="DST.jsonl")
        top.add_argument("--force", action="store_true", help="replace DST if it exists, atomically")
        top.add_argument("--default-weight", type=_weight, default=1.0, metavar="W",
                         help="the weight relations are given when no weight is written (default 1.0); "
                              "relations of another weight carry theirs")
        return top
    top = argparse.ArgumentParser(prog="zorvane mcp", epilog=_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter,
                                  description="Serves a knowledge-graph memory to agents over the Model Context "
                                              "Protocol: the reference memory server's nine tools, plus recall, "
                                              "context, set_relation_weights, import_jsonl and export_jsonl.")
    top.add_argument("path", metavar="PATH", help="the memory file (created if missing)")
    _graph_options(top)
    top.add_argument("--http", type=_address, metavar="HOST:PORT",
                     help="serve streamable HTTP at http://HOST:PORT/mcp, shared by every client, instead of stdio; "
                          "a HOST other than loopback needs the token variable (see below)")
    return top


def _open(path: str, embedder: str | None, default_weight: float = 1.0):
    from .graph import KnowledgeGraph

    return KnowledgeGraph(path, embedder, default_weight)


def run(command: str | None, args: argparse.Namespace) -> int:
    if command == "import":
        if not os.path.isfile(args.src):
            raise FileNotFoundError(f"no such file: {args.src}")
        with _open(args.db, args.embedder, args.default_weight) as graph:
            print(json.dumps(graph.import_jsonl(args.src)))
        return EXIT_OK
    if command == "export":
        if not os.path.isfile(args.db):
            raise FileNotFoundError(f"no such file: {args.db}")
        with _open(args.db, None, args.default_weight) as graph:
            print(json.dumps(graph.export_jsonl(args.dst, replace=args.force)))
        return EXIT_OK
    token = access.token_from_environment()
    if args.http and token is None and not access.is_loopback(args.http[0]):
        raise _UsageError(access.missing_token_message(args.http[0]))
    graph = _open(args.path, args.embedder, args.default_weight)
    try:
        from . import server  # imported here: the MCP SDK is only needed to serve

        if args.http:
            host, port = args.http
            server.serve_http(graph, host, port, token)
        else:
            import anyio

            anyio.run(server.serve_stdio, graph)
    finally:
        graph.close()
    return EXIT_OK


def main(argv: list[str]) -> int:
    command = argv[0] if argv and argv[0] in ("import", "export") else None
    args = parser(command).parse_args(argv[1:] if command else argv)
    label = f"zorvane mcp{' ' + command if command else ''}"
    from .graph import GraphError

    try:
        return run(command, args)
    except (FileNotFoundError, _UsageError) as error:
        print(f"{label}: {error}", file=sys.stderr)
        return EXIT_USAGE
    except (GraphError, embedders.EmbedderError) as error:
        print(f"{label}: {error}", file=sys.stderr)
        return EXIT_PROBLEM
    except ModuleNotFoundError as error:
        print(f"{label}: serving needs the MCP SDK ({error}): install zorvane with its mcp extra", file=sys.stderr)
        return EXIT_PROBLEM
    except FileExistsError as error:
        print(f"{label}: {error} (--force replaces it)", file=sys.stderr)
        return EXIT_PROBLEM
    except (RuntimeError, ValueError, OSError) as error:
        message = str(error)
        if _IN_USE in message:
            path = args.db if command else args.path
            message = f"{path} is in use by another process; stop the server that holds it or use another file"
        print(f"{label}: {message}", file=sys.stderr)
        return EXIT_PROBLEM
    except KeyboardInterrupt:
        return 130
