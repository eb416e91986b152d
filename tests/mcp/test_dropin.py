"""Ours as a drop-in for the reference knowledge-graph server.

Both servers get the same scripted calls on fresh stores and must answer each
call alike: the same texts, structuredContent and isError. Where ours mends a
fault of the reference, KNOWN_DIFFERENCES states what ours answers instead;
every other difference fails."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
from contextlib import AsyncExitStack

import pytest

from peers import connect, our_server, outcome, reference_server, stringify, unpack_reference

SHARED_TOOLS = ["create_entities", "create_relations", "add_observations", "delete_entities",
                "delete_observations", "delete_relations", "read_graph", "search_nodes", "open_nodes"]
TOOL_FIELDS = ["title", "description", "inputSchema", "outputSchema", "annotations", "execution"]


def entity(name, entity_type="person", *observations):
    return {"name": name, "entityType": entity_type, "observations": list(observations)}


def relation(source, relation_type, target):
    return {"from": source, "to": target, "relationType": relation_type}


READ = ("read_graph", {})

SCENARIOS = {
    "create entities": [
        ("create_entities", {"entities": [entity("Ada", "person", "wrote the first program"),
                                          entity("Engine", "machine")]}),
        # An existing name is skipped, whatever its type; the result lists only new entities.
        ("create_entities", {"entities": [entity("Ada", "robot", "other"), entity("Babbage")]}),
        ("create_entities", {"entities": []}),
        # Observations given at creation are kept as given, repeats included, as a file written
        # by the reference holds them.
        ("create_entities", {"entities": [entity("Cy", "person", "x", "x", "y")]}),
        ("add_observations", {"observations": [{"entityName": "Cy", "contents": ["x"]}]}),
        # Keys come back in schema order and unknown keys are dropped.
        ("create_entities", {"entities": [{"observations": ["o"], "extra": 1, "entityType": "T",
                                           "name": "Ä\tb\u0001 ☕ \u2028"}]}),
        READ,
    ],
    "observations": [
        ("create_entities", {"entities": [entity("Ada", "person", "a"), entity("Bob", "person")]}),
        # Contents already held are not added again; a second entry for one entity sees the first.
        ("add_observations", {"observations": [{"entityName": "Ada", "contents": ["a", "b"]},
                                               {"entityName": "Bob", "contents": []},
                                               {"entityName": "Ada", "contents": ["b", "c"]}]}),
        # An unknown entity fails the whole call and changes nothing.
        ("add_observations", {"observations": [{"entityName": "Bob", "contents": ["lost"]},
                                               {"entityName": "Nobody", "contents": ["x"]}]}),
        READ,
        # Unknown entities and contents are ignored.
        ("delete_observations", {"deletions": [{"entityName": "Ada", "observations": ["b", "zzz"]},
                                               {"entityName": "Nobody", "observations": ["a"]}]}),
        ("delete_observations", {"deletions": []}),
        READ,
        ("add_observations", {"observations": [{"entityName": "Ada", "contents": ["b"]}]}),
        READ,
    ],
    "relations": [
        ("create_entities", {"entities": [entity("Ada"), entity("Bob"), entity("Cy")]}),
        ("create_relations", {"relations": [relation("Ada", "knows", "Bob"),
                                            relation("Bob", "knows", "Ada"),
                                            relation("Ada", "admires", "Bob"),
                                            relation("Ada", "knows", "Ghost"),
                                            relation("Cy", "is", "Cy")]}),
        # A relation already held is skipped; keys come back as from, to, relationType.
        ("create_relations", {"relations": [relation("Ada", "knows", "Bob"),
                                            {"relationType": "knows", "to": "Cy", "from": "Ada", "w": 2}]}),
        ("create_relations", {"relations": []}),
        READ,
        ("delete_relations", {"relations": [relation("Ada", "knows", "Bob"),
                                            relation("Ada", "knows", "Nobody")]}),
        READ,
        # A deleted relation can be created again; it goes to the end.
        ("create_relations", {"relations": [relation("Ada", "knows", "Bob")]}),
        READ,
    ],
    "delete entities": [
        ("create_entities", {"entities": [entity("Ada", "person", "a"), entity("Bob"), entity("Cy")]}),
        ("create_relations", {"relations": [relation("Ada", "knows", "Bob"), relation("Bob", "knows", "Cy"),
                                            relation("Ghost", "haunts", "Bob"), relation("Cy", "knows", "Ada")]}),
        # Relations touching a deleted name go with it, dangling ones too; unknown names are ignored.
        ("delete_entities", {"entityNames": ["Bob", "Nobody"]}),
        READ,
        ("delete_entities", {"entityNames": []}),
        # A name deleted and created again starts empty and goes to the end.
        ("create_entities", {"entities": [entity("Bob", "cat")]}),
        ("open_nodes", {"names": ["Bob", "Ada"]}),
        READ,
    ],
    "search nodes": [
        ("create_entities", {"entities": [entity("Ada Lovelace", "Person", "Wrote NOTES on the Engine"),
                                          entity("Analytical Engine", "machine", "never finished"),
                                          entity("Charles", "person"),
                                          entity("Ärger", "Gefühl", "ÜBEL")]}),
        ("create_relations", {"relations": [relation("Ada Lovelace", "described", "Analytical Engine"),
                                            relation("Charles", "built", "Analytical Engine"),
                                            relation("Ghost", "haunts", "Charles")]}),
        ("search_nodes", {"query": "engine"}),
        ("search_nodes", {"query": "PERSON"}),
        ("search_nodes", {"query": "notes on"}),
        ("search_nodes", {"query": "ärg"}),
        ("search_nodes", {"query": "übel"}),
        ("search_nodes", {"query": "ghost"}),
        ("search_nodes", {"query": "nothing like it"}),
        ("search_nodes", {"query": ""}),
    ],
    "open nodes": [
        ("create_entities", {"entities": [entity("Ada"), entity("Bob"), entity("Cy"), entity("Dee")]}),
        ("create_relations", {"relations": [relation("Ada", "knows", "Bob"), relation("Cy", "knows", "Dee"),
                                            relation("Dee", "knows", "Ghost")]}),
        # Entities in creation order, each once; unknown names are left out.
        ("open_nodes", {"names": ["Cy", "Ada", "Cy", "Nobody"]}),
        ("open_nodes", {"names": ["Dee"]}),
        ("open_nodes", {"names": ["Nobody"]}),
        ("open_nodes", {"names": []}),
    ],
    "mended faults": [
        ("create_entities", {"entities": [entity("Ada", "person", "a"), entity("Ada", "robot", "b")]}),
        ("create_entities", {"entities": [entity("Bob", "person", "x", "y")]}),
        ("create_relations", {"relations": [relation("Ada", "knows", "Bob"), relation("Ada", "knows", "Bob")]}),
        ("add_observations", {"observations": [{"entityName": "Bob", "contents": ["z", "z"]}]}),
        READ,
    ],
    "bad arguments": [
        ("create_entities", {"entities": [{"name": "Ada"}]}),
        ("search_nodes", {"query": 5}),
        ("open_nodes", {}),
        ("no_such_tool", {}),
        READ,
    ],
}

ERROR_TEXT = "an error whose text is our own"
MENDED_GRAPH = {
    "entities": [entity("Ada", "person", "a"), entity("Bob", "person", "x", "y", "z")],
    "relations": [relation("Ada", "knows", "Bob")],
}
# (scenario, step index) -> (why ours differs, what ours answers: structuredContent or ERROR_TEXT)
KNOWN_DIFFERENCES = {
    ("mended faults", 0): ("a name given twice in one batch creates one entity: the first wins",
                           {"entities": [entity("Ada", "person", "a")]}),
    ("mended faults", 2): ("a relation given twice in one batch is stored once",
                           {"relations": [relation("Ada", "knows", "Bob")]}),
    ("mended faults", 3): ("a content given twice in one call is added once",
                           {"results": [{"entityName": "Bob", "addedObservations": ["z"]}]}),
    ("mended faults", 4): ("the graph holds no duplicates", MENDED_GRAPH),
    ("bad arguments", 0): ("argument errors are reported by our own schema check", ERROR_TEXT),
    ("bad arguments", 1): ("argument errors are reported by our own schema check", ERROR_TEXT),
    ("bad arguments", 2): ("argument errors are reported by our own schema check", ERROR_TEXT),
    ("bad arguments", 3): ("an unknown tool is reported by our own server", ERROR_TEXT),
}

# The list a tool's text holds, where it is not the whole structuredContent.
TEXT_KEY = {"create_entities": "entities", "create_relations": "relations", "add_observations": "results"}


def expected_outcome(tool: str, structured: dict) -> dict:
    text = structured.get(TEXT_KEY[tool]) if tool in TEXT_KEY else structured
    return {"texts": [stringify(text)], "structuredContent": structured, "isError": False}


@pytest.fixture(scope="module")
def reference_script(tmp_path_factory):
    return unpack_reference(tmp_path_factory.mktemp("reference"))


async def both_servers(stack, reference_script, folder, errlog):
    theirs = connect(stack, reference_server(reference_script, folder / "memory.jsonl"), errlog)
    ours = connect(stack, our_server(folder / "memory.db"), errlog)
    return await theirs, await ours


def run_script(reference_script, folder, steps):
    """Each step's outcome from the reference and from ours."""
    async def drive():
        with open(folder / "servers.log", "w") as errlog:
            async with AsyncExitStack() as stack:
                theirs, ours = await both_servers(stack, reference_script, folder, errlog)
                pairs = []
                for tool, arguments in steps:
                    pairs.append((outcome(await theirs.call_tool(tool, arguments)),
                                  outcome(await ours.call_tool(tool, arguments))))
                return pairs
    return asyncio.run(drive())


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_every_call_answers_as_the_reference(reference_script, tmp_path, scenario):
    steps = SCENARIOS[scenario]
    for index, ((tool, arguments), (theirs, ours)) in enumerate(
            zip(steps, run_script(reference_script, tmp_path, steps))):
        where = f"step {index}: {tool} {arguments}"
        difference = KNOWN_DIFFERENCES.get((scenario, index))
        if difference is None:
            assert ours == theirs, where
        elif difference[1] == ERROR_TEXT:
            assert theirs["isError"] and ours["isError"] and ours["texts"][0], where
        else:
            assert theirs != expected_outcome(tool, difference[1]), f"{where}: the reference now agrees"
            assert ours == expected_outcome(tool, difference[1]), f"{where}: {difference[0]}"


def test_the_shared_tools_and_the_graph_resource_are_listed_alike(reference_script, tmp_path):
    async def listings():
        with open(tmp_path / "servers.log", "w") as errlog:
            async with AsyncExitStack() as stack:
                servers = await both_servers(stack, reference_script, tmp_path, errlog)
                return [((await s.list_tools()).tools, (await s.list_resources()).resources) for s in servers]
    (theirs, their_resources), (ours, our_resources) = asyncio.run(listings())
    assert [r.model_dump(mode="json") for r in our_resources] == [r.model_dump(mode="json") for r in their_resources]
    theirs = {tool.name: tool.model_dump(mode="json") for tool in theirs}
    ours = {tool.name: tool.model_dump(mode="json") for tool in ours}
    assert sorted(theirs) == sorted(SHARED_TOOLS)
    for name in SHARED_TOOLS:
        for field in TOOL_FIELDS:
            assert ours[name][field] == theirs[name][field], f"{name}.{field}"


def test_a_reference_file_imports_to_the_same_graph(reference_script, tmp_path):
    """The reference's own file, written by its calls, imports into ours unchanged."""
    steps = SCENARIOS["relations"] + SCENARIOS["search nodes"][:2]
    theirs_file = tmp_path / "memory.jsonl"

    async def reference_graph():
        with open(tmp_path / "servers.log", "w") as errlog:
            async with AsyncExitStack() as stack:
                theirs = await connect(stack, reference_server(reference_script, theirs_file), errlog)
                for tool, arguments in steps:
                    await theirs.call_tool(tool, arguments)
                return outcome(await theirs.call_tool("read_graph", {}))

    async def our_graph(db_path):
        with open(tmp_path / "servers.log", "a") as errlog:
            async with AsyncExitStack() as stack:
                ours = await connect(stack, our_server(db_path), errlog)
                return outcome(await ours.call_tool("read_graph", {}))

    expected = asyncio.run(reference_graph())
    db_path = tmp_path / "imported.db"
    subprocess.run([sys.executable, "-m", "zorvane.tools", "mcp", "import", str(theirs_file), str(db_path),
                    "--embedder", "hash"], check=True, capture_output=True, env=dict(os.environ))
    assert asyncio.run(our_graph(db_path)) == expected
