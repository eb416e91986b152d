"""What a closed knowledge-graph file holds, read through the Memory alone:
the entities, relations, observation index and links, and whether they
agree with each other."""

import json

import zorvane


def read_state(path):
    """(entities by name, relation weights by (from, type, to), indexed
    (entity, content) pairs, links {(a, b): weight})."""
    with zorvane.open(path) as memory:
        entities, relations, indexed, links = {}, {}, set(), {}
        for record_id in memory.ids():
            kind, *parts = json.loads(record_id)
            if kind == "observation":
                indexed.add(tuple(parts))
            elif kind == "entity":
                entities[parts[0]] = memory.get(record_id).metadata
                links.update({(parts[0], json.loads(t)[1]): w for t, w in memory.links(record_id)})
            elif kind == "relation":
                relations[tuple(parts)] = memory.get(record_id).metadata["weight"]
        return entities, relations, indexed, links


def assert_consistent(path):
    """The observation index matches the entity records, and the links the
    relations between existing entities (the largest weight of a pair)."""
    entities, relations, indexed, links = read_state(path)
    assert indexed == {(n, c) for n, e in entities.items() for c in e["observations"]}
    expected = {}
    for (source, _, target), weight in relations.items():
        if source in entities and target in entities:
            expected[(source, target)] = max(weight, expected.get((source, target), weight))
    assert links == expected
    return entities, relations
