"""memory.jsonl files written and read by the graph: an export never writes
over or through what is at its path (unless asked to replace it), and
relation weights other than the default survive an export and an import."""

import os
import subprocess
import sys
from contextlib import AsyncExitStack

import anyio
import pytest

from helpers import PublishCalls
from peers import connect, our_server, reference_server, unpack_reference
from zorvane.mcp.graph import KnowledgeGraph

ZORVANE = os.path.join(os.path.dirname(sys.executable), "zorvane")
ENTITIES = [{"name": "Ann", "entityType": "person", "observations": ["likes tea"]},
            {"name": "Bo", "entityType": "person", "observations": []}]
EXPORTED = ('{"type":"entity","name":"Ann","entityType":"person","observations":["likes tea"]}\n'
            '{"type":"entity","name":"Bo","entityType":"person","observations":[]}\n'
            '{"type":"relation","from":"Ann","to":"Bo","relationType":"knows"}')


@pytest.fixture
def filled(graph):
    graph.create_entities(ENTITIES)
    graph.create_relations([{"from": "Ann", "to": "Bo", "relationType": "knows"}])
    return graph


# What is at the export's path beforehand, made in a folder holding "victim".
PLACED = {
    "a file": lambda dst: dst.write_text("precious"),
    "a link to a file": lambda dst: dst.symlink_to(dst.parent / "victim"),
    "a dangling link": lambda dst: dst.symlink_to(dst.parent / "nowhere"),
}


def snapshot(folder):
    return {p.name: (os.readlink(p) if p.is_symlink() else p.read_text()) for p in sorted(folder.iterdir())}


@pytest.mark.parametrize("placed", PLACED)
def test_an_export_leaves_whatever_is_at_its_path_as_it_is(tmp_path, filled, placed):
    folder = tmp_path / "out"
    folder.mkdir()
    (folder / "victim").write_text("precious")
    dst = folder / "memory.jsonl"
    PLACED[placed](dst)
    before = snapshot(folder)
    with pytest.raises(FileExistsError, match=f"{dst} already exists"):
        filled.export_jsonl(dst)
    assert snapshot(folder) == before


@pytest.mark.parametrize("placed", PLACED)
def test_an_export_asked_to_replace_puts_a_new_file_in_place_of_the_old(tmp_path, filled, placed):
    folder = tmp_path / "out"
    folder.mkdir()
    (folder / "victim").write_text("precious")
    dst = folder / "memory.jsonl"
    PLACED[placed](dst)
    filled.export_jsonl(dst, replace=True)
    assert not dst.is_symlink()
    assert snapshot(folder) == {"memory.jsonl": EXPORTED, "victim": "precious"}


def test_an_export_writes_through_no_link_planted_beside_it(tmp_path, filled):
    victim, dst = tmp_path / "victim", tmp_path / "memory.jsonl"
    victim.write_text("precious")
    for name in (f"memory.jsonl.{os.getpid()}.tmp", f".memory.jsonl.{os.getpid()}.0.partial"):
        (tmp_path / name).symlink_to(victim)
    filled.export_jsonl(dst)
    assert (victim.read_text(), dst.read_text()) == ("precious", EXPORTED)


@pytest.mark.parametrize("replace", [False, True])
def test_an_export_syncs_the_file_before_it_puts_it_in_place_and_the_folder_after(tmp_path, filled, monkeypatch,
                                                                                   replace):
    dst = tmp_path / "memory.jsonl"
    if replace:
        dst.write_text("precious")
    calls = PublishCalls(monkeypatch)
    filled.export_jsonl(dst, replace=replace)
    calls.assert_in_place_durably(dst)
    assert dst.read_text() == EXPORTED


@pytest.mark.parametrize("extra, status, left", [([], 1, "precious"), (["--force"], 0, EXPORTED)])
def test_the_export_command_replaces_a_file_only_when_forced(tmp_path, db, extra, status, left):
    with KnowledgeGraph(db, "hash") as graph:
        graph.create_entities(ENTITIES)
        graph.create_relations([{"from": "Ann", "to": "Bo", "relationType": "knows"}])
    dst = tmp_path / "memory.jsonl"
    dst.write_text("precious")
    done = subprocess.run([ZORVANE, "mcp", "export", db, str(dst), *extra], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    assert (done.returncode, dst.read_text()) == (status, left)
    if status:
        assert str(dst) in done.stderr and "--force" in done.stderr and done.stdout == ""


def test_the_export_tool_answers_an_existing_file_with_an_error_naming_it(tmp_path):
    dst = tmp_path / "memory.jsonl"
    dst.write_text("precious")

    async def export():
        async with AsyncExitStack() as stack:
            session = await connect(stack, our_server(tmp_path / "memory.db"), sys.stderr)
            return await session.call_tool("export_jsonl", {"path": str(dst)})

    result = anyio.run(export)
    assert result.isError and str(dst) in result.content[0].text
    assert dst.read_text() == "precious"


WEIGHTED = ('{"type":"entity","name":"Ann","entityType":"person","observations":["likes tea"]}\n'
            '{"type":"entity","name":"Bo","entityType":"person","observations":[]}\n'
            '{"type":"relation","from":"Ann","to":"Bo","relationType":"knows"}\n'
            '{"type":"relation","from":"Ann","to":"Bo","relationType":"trusts","weight":0.25}\n'
            '{"type":"relation","from":"Bo","to":"Cy","relationType":"owes","weight":3.0}')


@pytest.mark.parametrize("default, exported", [
    (1.0, WEIGHTED),
    (0.25, WEIGHTED.replace(',"weight":0.25}', "}")),  # the default is written as no weight
])
def test_weights_other_than_the_default_survive_an_import_and_an_export(tmp_path, default, exported):
    (tmp_path / "in.jsonl").write_text(WEIGHTED)
    for name in ("a", "b"):  # the file, then the export of its export
        with KnowledgeGraph(tmp_path / f"{name}.db", "hash", default_weight=default) as graph:
            graph.import_jsonl(tmp_path / "in.jsonl")
            graph.export_jsonl(tmp_path / f"{name}.jsonl")
        assert (tmp_path / f"{name}.jsonl").read_text() == exported
        os.replace(tmp_path / f"{name}.jsonl", tmp_path / "in.jsonl")


@pytest.mark.parametrize("weight", ['"heavy"', "true", "null", "[1]", "1e999", "-Infinity", "NaN"])
def test_an_import_refuses_a_weight_that_is_not_a_finite_number(tmp_path, graph, weight):
    source = tmp_path / "in.jsonl"
    source.write_text(WEIGHTED.replace("0.25", weight))
    with pytest.raises(ValueError, match=f"{source} line 4: weight must be a finite number"):
        graph.import_jsonl(source)
    assert graph.read_graph() == {"entities": [], "relations": []}


def test_the_reference_server_reads_a_file_with_weights(tmp_path):
    script = unpack_reference(tmp_path)
    (tmp_path / "memory.jsonl").write_text(WEIGHTED)

    async def read():
        async with AsyncExitStack() as stack:
            session = await connect(stack, reference_server(script, tmp_path / "memory.jsonl"), sys.stderr)
            return (await session.call_tool("read_graph", {})).structuredContent

    graph = anyio.run(read)
    assert graph["entities"] == ENTITIES
    assert graph["relations"] == [{"from": f, "to": t, "relationType": r}
                                  for f, r, t in [("Ann", "knows", "Bo"), ("Ann", "trusts", "Bo"), ("Bo", "owes", "Cy")]]
