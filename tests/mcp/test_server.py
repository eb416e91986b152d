"""`zorvane mcp PATH --embedder hash` driven by the MCP SDK's own clients:
every tool end to end over stdio with the reference's result texts and
structured content, errors as tool results, a file another server holds,
and two HTTP clients writing at once."""

import json
import os
import socket
import subprocess
import sys
import time

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client
from mcp.client.streamable_http import streamable_http_client

ZORVANE = os.path.join(os.path.dirname(sys.executable), "zorvane")
ANN = {"name": "Ann", "entityType": "person", "observations": ["drinks green tea", "ünïcode ✓"]}
BO = {"name": "Bo", "entityType": "person", "observations": []}
KNOWS = {"from": "Ann", "to": "Bo", "relationType": "knows"}


def pretty(value):
    return json.dumps(value, indent=2, ensure_ascii=False)


def done(message):
    return message, {"success": True, "message": message}


# (tool, arguments, text, structured content); run in order on one server.
STEPS = [
    ("create_entities", {"entities": [ANN, BO, {**BO, "entityType": "dup"}]},
     pretty([ANN, BO]), {"entities": [ANN, BO]}),
    ("create_relations", {"relations": [KNOWS, KNOWS]}, pretty([KNOWS]), {"relations": [KNOWS]}),
    ("add_observations", {"observations": [{"entityName": "Bo", "contents": ["rides a bike", "rides a bike"]}]},
     pretty([{"entityName": "Bo", "addedObservations": ["rides a bike"]}]),
     {"results": [{"entityName": "Bo", "addedObservations": ["rides a bike"]}]}),
    ("search_nodes", {"query": "GREEN"}, None, {"entities": [ANN], "relations": [KNOWS]}),
    ("open_nodes", {"names": ["Bo"]}, None,
     {"entities": [{**BO, "observations": ["rides a bike"]}], "relations": [KNOWS]}),
    ("recall", {"query": "tea", "k": 1}, None,
     {"entities": [{"name": "Ann", "entityType": "person", "observations": ["drinks green tea"], "score": "any"}]}),
    ("context", {"names": ["Ann"]}, None,
     {"entities": [{**BO, "observations": ["rides a bike"]}], "relations": [KNOWS]}),
    ("set_relation_weights", {"relations": [{**KNOWS, "weight": 0.5}]}, None,
     {"relations": [{**KNOWS, "weight": 0.5}]}),
    ("delete_observations", {"deletions": [{"entityName": "Ann", "observations": ["ünïcode ✓"]}]},
     *done("Observations deleted successfully")),
    ("delete_relations", {"relations": [KNOWS]}, *done("Relations deleted successfully")),
    ("delete_entities", {"entityNames": ["Bo"]}, *done("Entities deleted successfully")),
    ("read_graph", {}, None, {"entities": [{**ANN, "observations": ["drinks green tea"]}], "relations": []}),
    ("export_jsonl", {"path": "EXPORT"}, None, {"entities": 1, "relations": 0}),
    ("import_jsonl", {"path": "IMPORT"}, None,
     {"entities": 1, "relations": 1, "skipped_entities": 1, "skipped_relations": 0}),
]


def server_params(path, *extra):
    return StdioServerParameters(command=ZORVANE, args=["mcp", str(path), "--embedder", "hash", *extra],
                                 env={**os.environ})


async def with_session(params, body):
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            return await body(session)


def test_every_tool_end_to_end_over_stdio(tmp_path):
    exported, imported = tmp_path / "out.jsonl", tmp_path / "in.jsonl"
    imported.write_text('{"type":"entity","name":"Ann","entityType":"x","observations":[]}\n'
                        '{"type":"entity","name":"Cy","entityType":"cat","observations":["purrs"]}\n'
                        '{"type":"relation","from":"Cy","to":"Ann","relationType":"owns"}')
    paths = {"EXPORT": str(exported), "IMPORT": str(imported)}

    async def body(session):
        listed = await session.list_tools()
        assert sorted(t.name for t in listed.tools) == sorted(s[0] for s in STEPS)
        for tool, arguments, text, structured in STEPS:
            arguments = {k: paths.get(v, v) if isinstance(v, str) else v for k, v in arguments.items()}
            result = await session.call_tool(tool, arguments)
            assert not result.isError, (tool, result.content)
            got = result.structuredContent
            assert result.content[0].text == (text if text is not None else pretty(got)), tool
            if tool == "recall":
                assert got["entities"][0]["score"] > 0
                got["entities"][0]["score"] = "any"
            assert got == structured, tool
        resource = await session.read_resource("memory://knowledge-graph")
        return json.loads(resource.contents[0].text)

    graph = anyio.run(with_session, server_params(tmp_path / "memory.db"), body)
    assert [e["name"] for e in graph["entities"]] == ["Ann", "Cy"]
    assert graph["relations"] == [{"from": "Cy", "to": "Ann", "relationType": "owns"}]
    assert exported.read_text() == \
        '{"type":"entity","name":"Ann","entityType":"person","observations":["drinks green tea"]}'


@pytest.mark.parametrize("tool, arguments, message", [
    ("add_observations", {"observations": [{"entityName": "Nobody", "contents": ["x"]}]},
     "Entity with name Nobody not found"),
    ("context", {"names": ["Nobody"]}, "Entity with name Nobody not found"),
    ("create_entities", {"entities": [{"name": "x", "entityType": "y"}]},
     "MCP error -32602: Input validation error: Invalid arguments for tool create_entities: "
     "'observations' is a required property"),
    ("import_jsonl", {"path": "/nonexistent/memory.jsonl"}, "No such file or directory"),
])
def test_a_failed_call_is_a_tool_result_with_the_message(tmp_path, tool, arguments, message):
    async def body(session):
        result = await session.call_tool(tool, arguments)
        graph = await session.call_tool("read_graph", {})
        return result, graph.structuredContent

    result, graph = anyio.run(with_session, server_params(tmp_path / "memory.db"), body)
    assert result.isError and message in result.content[0].text
    assert graph == {"entities": [], "relations": []}


def test_a_second_server_on_a_held_file_fails_at_start(tmp_path):
    path = tmp_path / "memory.db"

    async def body(session):
        await session.call_tool("create_entities", {"entities": [ANN]})
        return subprocess.run([ZORVANE, "mcp", str(path)], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True)

    second = anyio.run(with_session, server_params(path), body)
    assert second.returncode == 1
    assert "in use by another process" in second.stderr and str(path) in second.stderr
    assert second.stdout == ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_two_http_clients_writing_at_once_lose_nothing(tmp_path):
    port = free_port()
    server = subprocess.Popen([ZORVANE, "mcp", str(tmp_path / "memory.db"), "--embedder", "hash",
                               "--http", f"127.0.0.1:{port}"], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    url = f"http://127.0.0.1:{port}/mcp"
    try:
        for _ in range(600):  # waits for the server to listen; no assertion on the time it takes
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", port)) == 0:
                    break
            assert server.poll() is None, server.stderr.read()
            time.sleep(0.05)

        async def writer(prefix, count):
            async with streamable_http_client(url) as (read, write, _):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    for i in range(count):
                        name = f"{prefix}{i}"
                        await session.call_tool("create_entities", {"entities": [
                            {"name": name, "entityType": prefix, "observations": [f"{name} first"]}]})
                        await session.call_tool("add_observations", {"observations": [
                            {"entityName": name, "contents": [f"{name} second"]}]})
                        await session.call_tool("add_observations", {"observations": [
                            {"entityName": "shared", "contents": [name]}]})
                    return (await session.call_tool("read_graph", {})).structuredContent

        async def both():
            async with streamable_http_client(url) as (read, write, _):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    await session.call_tool("create_entities", {"entities": [
                        {"name": "shared", "entityType": "log", "observations": []}]})
            async with anyio.create_task_group() as group:
                for prefix in ("a", "b"):
                    group.start_soon(writer, prefix, 15)
            async with streamable_http_client(url) as (read, write, _):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    return (await session.call_tool("read_graph", {})).structuredContent

        graph = anyio.run(both)
    finally:
        server.terminate()
        server.wait()
    by_name = {e["name"]: e for e in graph["entities"]}
    names = [f"{p}{i}" for p in "ab" for i in range(15)]
    assert set(by_name) == {"shared", *names}
    for name in names:
        assert by_name[name]["observations"] == [f"{name} first", f"{name} second"]
    assert sorted(by_name["shared"]["observations"]) == sorted(names)


def zorvane(*args):
    return subprocess.run([ZORVANE, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True)


def test_the_import_and_export_commands_move_a_reference_file_both_ways(tmp_path):
    source, copy, db = tmp_path / "memory.jsonl", tmp_path / "copy.jsonl", str(tmp_path / "memory.db")
    source.write_text('{"type":"entity","name":"Ann","entityType":"person","observations":["a","b"]}\n'
                      '{"type":"relation","from":"Ann","to":"Bo","relationType":"knows"}')
    imported = zorvane("mcp", "import", str(source), db, "--embedder", "hash")
    assert (imported.returncode, json.loads(imported.stdout)) == (0, {
        "entities": 1, "relations": 1, "skipped_entities": 0, "skipped_relations": 0})
    exported = zorvane("mcp", "export", db, str(copy))
    assert (exported.returncode, json.loads(exported.stdout)) == (0, {"entities": 1, "relations": 1})
    assert copy.read_text() == source.read_text()


@pytest.mark.parametrize("args, status, message", [
    (["mcp", "import", "MISSING", "DB"], 2, "no such file"),
    (["mcp", "export", "MISSING", "OUT"], 2, "no such file"),
    (["mcp", "DB", "--embedder", "word2vec"], 2, "invalid choice"),
    (["mcp", "DB", "--http", "nohost"], 2, "not HOST:PORT"),
    (["mcp", "import", "BAD", "DB", "--embedder", "hash"], 1, "line 2 is not JSON"),
    (["mcp", "import", "GOOD", "DB", "--embedder", "fastembed"], 1, "written with the hash embedder, not fastembed"),
])
def test_the_commands_refuse_bad_input_with_the_usual_exit_status(tmp_path, args, status, message):
    (tmp_path / "BAD").write_text('{"type":"entity","name":"a","entityType":"b","observations":[]}\n{oops')
    (tmp_path / "GOOD").write_text("")
    zorvane("mcp", "import", str(tmp_path / "GOOD"), str(tmp_path / "DB"), "--embedder", "hash")
    done = zorvane(*[str(tmp_path / a) if a in ("MISSING", "DB", "BAD", "GOOD", "OUT") else a for a in args])
    assert done.returncode == status and message in done.stderr and done.stdout == ""
