"""KnowledgeGraph: the nine operations as the reference server defines them,
with its plain faults mended (unique names, relations and observations stored
once), recall, context along weighted relations, the JSONL file, and what a
reopen finds."""

import json

import pytest
import zorvane
from graph_state import assert_consistent

from zorvane.mcp import graph as graph_module
from zorvane.mcp.graph import GraphError, KnowledgeGraph, entity_id, observation_id


def E(name, entity_type="thing", observations=()):
    return {"name": name, "entityType": entity_type, "observations": list(observations)}


def R(source, target, relation_type="knows"):
    return {"from": source, "to": target, "relationType": relation_type}


def O(name, *contents):
    return {"entityName": name, "contents": list(contents)}


def D(name, *observations):
    return {"entityName": name, "observations": list(observations)}


SEED = [("create_entities", [E("Bo", "person", ["rainy"]), E("Ann", "person", ["likes tea", "Plays Chess"]),
                             E("Oslo", "city", [])]),
        ("create_relations", [R("Ann", "Bo"), R("Bo", "Oslo", "lives in"), R("Ann", "Ghost")])]

CASES = {
    "a name given twice in a batch: the first wins; a held name is skipped": (
        ("create_entities", [E("Cy", "a", ["1"]), E("Cy", "b", ["2"]), E("Ann", "x")]),
        [E("Cy", "a", ["1"])],
        {"entities": ["Bo", "Ann", "Oslo", "Cy"], "Cy": E("Cy", "a", ["1"])}),
    "a relation repeated in a batch or held is stored once; a missing end is accepted": (
        ("create_relations", [R("Oslo", "Nowhere", "near"), R("Oslo", "Nowhere", "near"), R("Ann", "Bo")]),
        [R("Oslo", "Nowhere", "near")],
        {"relations": [R("Ann", "Bo"), R("Bo", "Oslo", "lives in"), R("Ann", "Ghost"),
                       R("Oslo", "Nowhere", "near")]}),
    "add_observations stores a repeated or held content once, in the order added": (
        ("add_observations", [O("Bo", "tall", "tall", "rainy"), O("Bo", "tall", "kind")]),
        [{"entityName": "Bo", "addedObservations": ["tall"]}, {"entityName": "Bo", "addedObservations": ["kind"]}],
        {"Bo": E("Bo", "person", ["rainy", "tall", "kind"])}),
    "delete_observations removes the contents and ignores unknown entities": (
        ("delete_observations", [D("Ann", "likes tea", "never said"), D("Nobody", "x")]),
        None,
        {"Ann": E("Ann", "person", ["Plays Chess"])}),
    "delete_entities drops relations at either end, also to entities never created": (
        ("delete_entities", ["Bo", "Ghost", "Nobody"]),
        None,
        {"entities": ["Ann", "Oslo"], "relations": []}),
    "delete_relations drops exact matches only": (
        ("delete_relations", [R("Bo", "Oslo", "lives in"), R("Ann", "Bo", "likes"), R("Ann", "Ghost")]),
        None,
        {"relations": [R("Ann", "Bo")]}),
}


def seeded(graph):
    for operation, argument in SEED:
        getattr(graph, operation)(argument)
    return graph


@pytest.mark.parametrize("call, returned, expected", list(CASES.values()), ids=list(CASES))
def test_operations_keep_the_reference_semantics_and_survive_a_reopen(db, graph, call, returned, expected):
    seeded(graph)
    operation, argument = call
    assert getattr(graph, operation)(argument) == returned
    graph.close()
    assert_consistent(db)
    with KnowledgeGraph(db) as again:
        shown = again.read_graph()
        by_name = {e["name"]: e for e in shown["entities"]}
        for key, value in expected.items():
            if key == "entities":
                assert [e["name"] for e in shown["entities"]] == value
            elif key == "relations":
                assert shown["relations"] == value
            else:
                assert by_name[key] == value


def test_add_observations_to_an_unknown_entity_changes_nothing(db, graph):
    seeded(graph)
    before = graph.read_graph()
    with pytest.raises(GraphError, match="^Entity with name Nobody not found$"):
        graph.add_observations([O("Ann", "new"), O("Nobody", "x")])
    assert graph.read_graph() == before
    graph.close()
    assert_consistent(db)


@pytest.mark.parametrize("query, names", [
    ("TEA", ["Ann"]),  # observations, case ignored
    ("PERSON", ["Bo", "Ann"]),  # types, in creation order
    ("os", ["Oslo"]),  # names
    ("", ["Bo", "Ann", "Oslo"]),
    ("annperson", []),  # a match never spans two fields
    ("rainyann", []),  # nor two entities
    ("ann\x00", []),
])
def test_search_nodes_matches_names_types_and_observations(graph, query, names):
    seeded(graph)
    found = graph.search_nodes(query)
    assert [e["name"] for e in found["entities"]] == names
    assert found["relations"] == [r for r in graph.read_graph()["relations"] if r["from"] in names or r["to"] in names]


@pytest.mark.parametrize("rebuild_after", [0, 10**9], ids=["rebuilt every write", "written entities searched apart"])
def test_search_nodes_sees_every_write(graph, monkeypatch, rebuild_after):
    monkeypatch.setattr(graph_module, "SEARCH_REBUILD_MIN", rebuild_after)
    seeded(graph)
    assert graph.search_nodes("chess")["entities"][0]["name"] == "Ann"
    graph.add_observations([O("Oslo", "chess capital")])
    graph.create_entities([E("Kasparov", "Chess player")])
    assert [e["name"] for e in graph.search_nodes("chess")["entities"]] == ["Ann", "Oslo", "Kasparov"]
    graph.delete_observations([D("Ann", "Plays Chess")])
    graph.delete_entities(["Oslo"])
    assert [e["name"] for e in graph.search_nodes("chess")["entities"]] == ["Kasparov"]
    assert graph.search_nodes("tea")["entities"][0]["name"] == "Ann"


def test_open_nodes_returns_relations_with_one_end_among_them(graph):
    seeded(graph)
    opened = graph.open_nodes(["Oslo", "Ghost", "Oslo"])
    assert opened == {"entities": [E("Oslo", "city")], "relations": [R("Bo", "Oslo", "lives in")]}


def test_recall_finds_entities_by_their_observations_closest_first(graph):
    graph.create_entities([E("Ann", "person", ["drinks green tea every morning", "owns a bicycle"]),
                           E("Bo", "person", ["repairs bicycles for a living"]),
                           E("Kyoto", "city", ["famous for green tea ceremonies"])])
    found = graph.recall("green tea", k=2)
    assert [e["name"] for e in found] == ["Ann", "Kyoto"] or [e["name"] for e in found] == ["Kyoto", "Ann"]
    assert found[0]["observations"][0] in ("drinks green tea every morning", "famous for green tea ceremonies")
    assert found[0]["score"] >= found[1]["score"]
    assert [e["name"] for e in graph.recall("bicycle repairs", k=1)] == ["Bo"]
    assert [e["name"] for e in graph.recall("green tea", k=5, entity_type="city")] == ["Kyoto"]
    graph.delete_observations([D("Kyoto", "famous for green tea ceremonies")])
    assert [e["name"] for e in graph.recall("green tea", k=5, entity_type="city")] == []


def context_names(graph, *names):
    return [e["name"] for e in graph.context(list(names))]


def test_context_spreads_along_weighted_relations_and_stops_when_they_go(db, graph):
    graph.create_entities([E(n) for n in ("A", "B", "C", "D")])
    graph.create_relations([R("A", "B"), R("B", "C"), R("A", "D", "likes")])
    graph.set_relation_weights([{**R("A", "D", "likes"), "weight": 0.5}])
    assert context_names(graph, "A") == ["B", "C", "D"]  # 0.8, 0.64, 0.4
    graph.create_relations([R("A", "D", "admires")])  # a second type: the larger weight counts
    graph.set_relation_weights([{**R("A", "D", "likes"), "weight": 0.9}, {**R("A", "D", "admires"), "weight": 0.5}])
    assert context_names(graph, "A") == ["B", "D", "C"]  # 0.8, 0.72, 0.64
    graph.delete_relations([R("A", "D", "likes")])
    assert context_names(graph, "A") == ["B", "C", "D"]
    graph.delete_relations([R("A", "B")])
    assert context_names(graph, "A") == ["D"]
    graph.create_relations([R("A", "B")])
    graph.delete_entities(["B"])  # context flowed through B to C
    assert context_names(graph, "A") == ["D"]
    graph.close()
    assert_consistent(db)


def test_relations_to_missing_entities_carry_context_once_both_ends_exist(graph):
    graph.create_entities([E("A")])
    graph.create_relations([R("A", "Later")])
    assert context_names(graph, "A") == []
    graph.create_entities([E("Later")])
    assert context_names(graph, "A") == ["Later"]


@pytest.mark.parametrize("call, message", [
    (lambda g: g.context(["Nobody"]), "Entity with name Nobody not found"),
    (lambda g: g.set_relation_weights([{**R("A", "Z"), "weight": 2.0}]), "Relation from A to Z of type knows not found"),
])
def test_extra_operations_refuse_what_is_not_there(graph, call, message):
    with pytest.raises(GraphError, match=f"^{message}$"):
        call(graph)


REFERENCE_FILE = "\n".join([
    '{"type":"entity","name":"Zoë ✓","entityType":"person","observations":["naïve \\"quoted\\"","x","x"]}',
    '{"type":"entity","name":"empty","entityType":"thing","observations":[]}',
    '{"type":"entity","name":"line\\nbreak","entityType":"日本","observations":["tab\\there","\\u0001"]}',
    '{"type":"relation","from":"Zoë ✓","to":"empty","relationType":"knows"}',
    '{"type":"relation","from":"empty","to":"missing","relationType":"points at"}',
])


def test_a_reference_file_round_trips_byte_for_byte(tmp_path, graph):
    source, copy = tmp_path / "memory.jsonl", tmp_path / "copy.jsonl"
    source.write_text(REFERENCE_FILE, encoding="utf-8")
    assert graph.import_jsonl(source) == {"entities": 3, "relations": 2, "skipped_entities": 0,
                                          "skipped_relations": 0}
    assert graph.export_jsonl(copy) == {"entities": 3, "relations": 2}
    assert copy.read_bytes() == source.read_bytes()


def test_an_import_keeps_the_first_of_repeated_entities_and_relations(tmp_path, graph):
    lines = REFERENCE_FILE.split("\n")
    source = tmp_path / "memory.jsonl"
    source.write_text("\n".join(lines + [lines[1].replace("thing", "other"), lines[3], '{"type":"other"}', ""]))
    assert graph.import_jsonl(source) == {"entities": 3, "relations": 2, "skipped_entities": 1,
                                          "skipped_relations": 1}
    graph.export_jsonl(tmp_path / "copy.jsonl")
    assert (tmp_path / "copy.jsonl").read_text() == REFERENCE_FILE


def test_reopening_with_another_embedder_is_refused_and_omitting_it_takes_the_stored_one(db):
    KnowledgeGraph(db, "hash").close()
    with pytest.raises(GraphError, match="written with the hash embedder, not fastembed"):
        KnowledgeGraph(db, "fastembed")
    with KnowledgeGraph(db) as again:
        assert again.embedder.name == "hash"


def test_an_open_reconciles_the_observation_index_a_kill_left_behind(db, graph):
    seeded(graph)
    graph.close()
    with zorvane.open(db) as memory:  # as a kill between the index and the entity record leaves it
        memory.delete(observation_id("Ann", "likes tea"))
        memory.upsert(observation_id("Bo", "dropped"), [1.0] + [0.0] * 255, texts="dropped",
                      metadatas={"kind": "observation", "entity": "Bo", "entityType": "person"})
        memory.unlink(entity_id("Ann"), entity_id("Bo"))
    KnowledgeGraph(db).close()
    assert_consistent(db)
