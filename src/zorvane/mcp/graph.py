"""KnowledgeGraph: entities, relations and observations kept in a zorvane Memory.

Invariants:
- the Memory is the only state. An entity record lists its observations and
  is their source of truth; each distinct (entity, observation) pair also has
  an observation record, a search index written before the entity upsert
  that lists it and deleted after the upsert that drops it. Opening the
  graph reconciles the index, and the links, to the entity and relation
  records, so a kill at any moment leaves nothing inconsistent behind;
- entity names are unique, and so is each (from, relationType, to): the first
  of a batch wins. Relations may name entities that do not exist; they are
  stored, and carry context only while both ends exist;
- between two existing entities the Memory holds one link, weighted with the
  largest weight of the relations from the one to the other, and none when
  there are no such relations;
- every call that returns has made its change durable (the Memory syncs each
  write). Writers hold the graph's lock alone; readers share it;
- entities come back in creation order, relations in creation order,
  observations in the order added.
"""

from __future__ import annotations

import json
import os
from collections.abc import Iterable
from typing import Any

import numpy as np

from .. import memory as memory_module
from ..rwlock import RWLock
from . import embedders, jsonl
from .text_index import TextIndex

CONFIG_ID = json.dumps(["config"])
DEFAULT_EMBEDDER = "fastembed"
SEARCH_REBUILD_MIN = 1024  # entities written since the search haystack was built before it is rebuilt
RECALL_WIDEST = 4096  # records an unfiltered recall reads at most before giving up widening
_SEPARATOR = "\x00"  # between the searchable fields: a match never spans two


class GraphError(Exception):
    """A call the graph refuses; the message is the one the client sees."""


def entity_id(name: str) -> str:
    return json.dumps(["entity", name])


def observation_id(name: str, content: str) -> str:
    return json.dumps(["observation", name, content])


def relation_id(source: str, relation_type: str, target: str) -> str:
    return json.dumps(["relation", source, relation_type, target])


def _entity_view(entity: dict[str, Any]) -> dict[str, Any]:
    return {"name": entity["name"], "entityType": entity["entityType"],
            "observations": list(entity["observations"])}


def _piece(entity: dict[str, Any]) -> str:
    """An entity's searchable fields, lowercased, each followed by the separator."""
    return _SEPARATOR.join([entity["name"], entity["entityType"], *entity["observations"]]).lower() + _SEPARATOR


def _relation_view(relation: dict[str, Any]) -> dict[str, Any]:
    return {"from": relation["from"], "to": relation["to"], "relationType": relation["relationType"]}


def _relation_key(relation: dict[str, Any]) -> tuple[str, str, str]:
    return relation["from"], relation["relationType"], relation["to"]


class KnowledgeGraph:
    """The knowledge graph of one memory file. Open it, call the operations,
    close it; a second process opening the same file is refused."""

    def __init__(self, path: str | os.PathLike[str], embedder: str | None = None,
                 default_weight: float = 1.0) -> None:
        self.path = os.fspath(path)
        self.default_weight = float(default_weight)
        self._lock = RWLock()
        self._memory = memory_module.open(self.path)
        try:
            self._open(embedder)
        except BaseException:
            self._memory.close()
            raise

    # -- opening ------------------------------------------------------------------

    def _open(self, embedder_name: str | None) -> None:
        memory = self._memory
        config = memory.get(CONFIG_ID)
        if config is not None:
            stored = config.metadata["embedder"]
            if embedder_name is not None and embedder_name != stored:
                raise GraphError(f"{self.path} was written with the {stored} embedder, not {embedder_name}; "
                                 f"open it with --embedder {stored}")
            self.embedder = embedders.make(stored)
        else:
            self.embedder = embedders.make(embedder_name or DEFAULT_EMBEDDER)
            if len(memory):
                raise GraphError(f"{self.path} holds a memory that is not a knowledge graph")
            unit = np.zeros(self.embedder.dim, dtype=np.float32)
            unit[0] = 1.0
            memory.upsert(CONFIG_ID, unit, texts="", metadatas={
                "kind": "config", "embedder": self.embedder.name, "dim": self.embedder.dim})
        self._load()
        self._reconcile()

    def _load(self) -> None:
        self._entities: dict[str, dict[str, Any]] = {}
        self._relations: dict[tuple[str, str, str], dict[str, Any]] = {}
        indexed: set[tuple[str, str]] = set()
        wanted: list[str] = []
        for record_id in self._memory.ids():
            kind, *parts = json.loads(record_id)
            if kind == "observation":
                indexed.add((parts[0], parts[1]))
            elif kind in ("entity", "relation"):
                wanted.append(record_id)
        entities, relations = [], []
        for record in self._memory.get(wanted):
            meta = record.metadata
            (entities if meta["kind"] == "entity" else relations).append(meta)
        entities.sort(key=lambda e: e["seq"])
        relations.sort(key=lambda r: r["seq"])
        self._entities = {e["name"]: e for e in entities}
        self._relations = {_relation_key(r): r for r in relations}
        self._touching: dict[str, set[tuple[str, str, str]]] = {}  # relations by either end
        for key in self._relations:
            self._index_relation(key)
        self._next_seq = 1 + max([e["seq"] for e in entities] + [r["seq"] for r in relations], default=0)
        self._indexed = indexed
        self._haystack: tuple[TextIndex, list[str]] | None = None
        self._stale: set[str] = set()       # names whose piece of the haystack is out of date or gone
        self._fresh: dict[str, str] = {}     # their current pieces, for entities that exist

    def _reconcile(self) -> None:
        """Brings the observation index and the links to what the entity and
        relation records say (a kill can leave either one step behind)."""
        expected = {(name, content) for name, e in self._entities.items() for content in e["observations"]}
        extra = self._indexed - expected
        if extra:
            self._memory.delete([observation_id(n, c) for n, c in sorted(extra)])
        self._write_observations(sorted(expected - self._indexed), self._entities)
        self._indexed = expected
        self._sync_links(self._entities)

    # -- the pieces every write uses ------------------------------------------------

    def _seq(self) -> int:
        self._next_seq += 1
        return self._next_seq - 1

    def _write_observations(self, pairs: list[tuple[str, str]], entities: dict[str, dict[str, Any]]) -> None:
        if not pairs:
            return
        contents = [c for _, c in pairs]
        self._memory.upsert([observation_id(n, c) for n, c in pairs], self.embedder.embed(contents), texts=contents,
                            metadatas=[{"kind": "observation", "entity": n, "entityType": entities[n]["entityType"]}
                                       for n, _ in pairs])
        self._indexed.update(pairs)

    def _write_entities(self, entities: list[dict[str, Any]], pairs: list[tuple[str, str]] = ()) -> None:
        """Writes the entity records, and with them the observation records
        of `pairs` (new (entity, content) pairs), in one upsert: one
        embedding call and one durable write. Observations go first; a kill
        part way leaves what the next open reconciles."""
        if not entities:
            return
        by_name = {e["name"]: e for e in entities}
        texts = [c for _, c in pairs] + [f"{e['name']} {e['entityType']}" for e in entities]
        self._memory.upsert([observation_id(n, c) for n, c in pairs] + [entity_id(e["name"]) for e in entities],
                            self.embedder.embed(texts),
                            texts=[c for _, c in pairs] + [e["name"] for e in entities],
                            metadatas=[{"kind": "observation", "entity": n, "entityType": by_name[n]["entityType"]}
                                       for n, _ in pairs] + entities)
        self._indexed.update(pairs)
        for entity in entities:
            self._stale.add(entity["name"])
            self._fresh[entity["name"]] = _piece(entity)
        self._settle_search()

    def _write_relations(self, relations: list[dict[str, Any]]) -> None:
        if not relations:
            return
        texts = [f"{r['from']} {r['relationType']} {r['to']}" for r in relations]
        self._memory.upsert([relation_id(*_relation_key(r)) for r in relations], self.embedder.embed(texts),
                            texts=texts, metadatas=relations)

    def _sync_links(self, names: Iterable[str]) -> None:
        """Makes the links from the named entities, and to them, match the
        relations: one link per pair of existing entities, at the largest
        weight of the relations from the one to the other."""
        names = set(names)
        wanted: dict[tuple[str, str], float] = {}
        for key in {k for n in names for k in self._touching.get(n, ())}:
            source, _, target = key
            if source in self._entities and target in self._entities:
                weight = self._relations[key]["weight"]
                wanted[(source, target)] = max(wanted.get((source, target), weight), weight)
        memory = self._memory
        held: dict[tuple[str, str], float] = {}
        for source in {a for a, _ in wanted} | (names & self._entities.keys()):
            held.update({(source, json.loads(t)[1]): w for t, w in memory.links(entity_id(source))})
        memory.unlink_many([(entity_id(a), entity_id(b)) for a, b in held if a in names and (a, b) not in wanted])
        memory.link_many([(entity_id(a), entity_id(b), w) for (a, b), w in wanted.items() if held.get((a, b)) != w])

    def _index_relation(self, key: tuple[str, str, str]) -> None:
        self._touching.setdefault(key[0], set()).add(key)
        self._touching.setdefault(key[2], set()).add(key)

    def _unindex_relation(self, key: tuple[str, str, str]) -> None:
        for end in (key[0], key[2]):
            keys = self._touching.get(end)
            if keys is not None:
                keys.discard(key)
                if not keys:
                    del self._touching[end]

    # -- the nine operations ------------------------------------------------------------

    def create_entities(self, entities: list[dict[str, Any]]) -> list[dict[str, Any]]:
        """Creates the entities whose names are new; of one name given twice
        the first wins. Returns those created."""
        with self._lock.write():
            created: dict[str, dict[str, Any]] = {}
            for entity in entities:
                name = entity["name"]
                if name not in self._entities and name not in created:
                    created[name] = {"kind": "entity", "name": name, "entityType": entity["entityType"],
                                     "observations": list(entity["observations"]), "seq": 0}
            records = list(created.values())
            for record in records:
                record["seq"] = self._seq()
            self._write_entities(records, sorted({(e["name"], c) for e in records for c in e["observations"]}))
            self._entities.update(created)
            self._sync_links(created)
            return [_entity_view(e) for e in records]

    def create_relations(self, relations: list[dict[str, Any]], keep_weights: bool = False) -> list[dict[str, Any]]:
        """Stores the relations not held yet (once each, even if repeated in
        the batch); their ends need not exist. They get the default weight,
        or with `keep_weights` the "weight" each has, if any. Returns those
        stored."""
        with self._lock.write():
            created: dict[tuple[str, str, str], dict[str, Any]] = {}
            for relation in relations:
                key = _relation_key(relation)
                if key not in self._relations and key not in created:
                    weight = relation.get("weight", self.default_weight) if keep_weights else self.default_weight
                    created[key] = {"kind": "relation", "from": key[0], "to": key[2], "relationType": key[1],
                                    "weight": float(weight), "seq": self._seq()}
            self._write_relations(list(created.values()))
            self._relations.update(created)
            for key in created:
                self._index_relation(key)
            self._sync_links({r["from"] for r in created.values()})
            return [_relation_view(r) for r in created.values()]

    def add_observations(self, observations: list[dict[str, Any]]) -> list[dict[str, Any]]:
        """Appends the contents an entity does not hold yet, each once. An
        unknown entity fails the whole call and changes nothing."""
        with self._lock.write():
            updated: dict[str, dict[str, Any]] = {}
            results = []
            for item in observations:
                name = item["entityName"]
                if name not in self._entities:
                    raise GraphError(f"Entity with name {name} not found")
                entity = updated.setdefault(name, {**self._entities[name],
                                                   "observations": list(self._entities[name]["observations"])})
                added = []
                for content in item["contents"]:
                    if content not in entity["observations"]:
                        entity["observations"].append(content)
                        added.append(content)
                results.append({"entityName": name, "addedObservations": added})
            new_pairs = sorted({(n, c) for n, e in updated.items() for c in e["observations"]} - self._indexed)
            self._write_entities(list(updated.values()), new_pairs)
            self._entities.update(updated)
            return results

    def delete_entities(self, names: list[str]) -> None:
        """Deletes the named entities, their observations and every relation
        from or to them. Unknown names are ignored."""
        with self._lock.write():
            doomed = set(names)
            gone = {k for n in doomed for k in self._touching.get(n, ())}
            self._drop_relations(sorted(gone, key=lambda k: self._relations[k]["seq"]))
            present = [n for n in dict.fromkeys(names) if n in self._entities]
            if not present:
                return
            self._memory.delete([entity_id(n) for n in present])
            pairs = sorted({(n, c) for n in present for c in self._entities[n]["observations"]})
            for name in present:
                del self._entities[name]
                self._stale.add(name)
                self._fresh.pop(name, None)
            self._settle_search()
            self._memory.delete([observation_id(n, c) for n, c in pairs])
            self._indexed.difference_update(pairs)

    def delete_observations(self, deletions: list[dict[str, Any]]) -> None:
        """Removes the given contents from the entities; unknown entities and
        contents are ignored."""
        with self._lock.write():
            updated: dict[str, dict[str, Any]] = {}
            for item in deletions:
                name = item["entityName"]
                if name not in self._entities:
                    continue
                entity = updated.get(name, self._entities[name])
                doomed = set(item["observations"])
                kept = [o for o in entity["observations"] if o not in doomed]
                if len(kept) != len(entity["observations"]):
                    updated[name] = {**entity, "observations": kept}
            if not updated:
                return
            held = {(n, c) for n in updated for c in self._entities[n]["observations"]}
            remaining = {(n, c) for n, e in updated.items() for c in e["observations"]}
            self._write_entities(list(updated.values()))
            self._entities.update(updated)
            dropped = sorted(held - remaining)
            self._memory.delete([observation_id(n, c) for n, c in dropped])
            self._indexed.difference_update(dropped)

    def delete_relations(self, relations: list[dict[str, Any]]) -> None:
        """Deletes the given relations; unknown ones are ignored."""
        with self._lock.write():
            self._drop_relations([k for k in dict.fromkeys(map(_relation_key, relations)) if k in self._relations])

    def _drop_relations(self, keys: list[tuple[str, str, str]]) -> None:
        if not keys:
            return
        self._memory.delete([relation_id(*k) for k in keys])
        for key in keys:
            del self._relations[key]
            self._unindex_relation(key)
        self._sync_links({k[0] for k in keys})

    def read_graph(self) -> dict[str, Any]:
        with self._lock.read():
            return {"entities": [_entity_view(e) for e in self._entities.values()],
                    "relations": [_relation_view(r) for r in self._relations.values()]}

    def search_nodes(self, query: str) -> dict[str, Any]:
        """Entities whose name, type or an observation holds `query`, case
        ignored, and the relations with at least one end among them."""
        with self._lock.read():
            return self._subgraph(self._matching(query.lower()))

    def open_nodes(self, names: list[str]) -> dict[str, Any]:
        with self._lock.read():
            return self._subgraph({n for n in names if n in self._entities})

    def _subgraph(self, names: set[str]) -> dict[str, Any]:
        """The named entities and the relations touching them, each in
        creation order; costs what the answer holds, not the graph."""
        entities = sorted((self._entities[n] for n in names), key=lambda e: e["seq"])
        keys = {k for n in names for k in self._touching.get(n, ())}
        relations = sorted((self._relations[k] for k in keys), key=lambda r: r["seq"])
        return {"entities": [_entity_view(e) for e in entities], "relations": [_relation_view(r) for r in relations]}

    def _matching(self, needle: str) -> set[str]:
        if needle == "":
            return set(self._entities)
        if _SEPARATOR in needle:
            return {n for n, e in self._entities.items()
                    if any(needle in f.lower() for f in [n, e["entityType"], *e["observations"]])}
        index, names = self._searchable()
        found = {names[i] for i in index.find(needle)}
        found -= self._stale
        found.update(name for name, piece in self._fresh.items() if needle in piece)
        return found

    def _settle_search(self) -> None:
        """Entities written since the haystack was built are searched from
        pieces of their own; once they are many, the haystack is rebuilt on
        the next search, so that a write never costs a rebuild by itself."""
        if len(self._stale) > max(SEARCH_REBUILD_MIN, len(self._entities) // 8):
            self._haystack = None
            self._stale.clear()
            self._fresh.clear()

    def _searchable(self) -> tuple[TextIndex, list[str]]:
        """An index of every entity's lowercased fields, each followed by a
        separator so that no match spans two, and the entities' names in its
        order. Built on the first search after many writes; readers may build
        it concurrently."""
        haystack = self._haystack
        if haystack is None:
            names = list(self._entities)
            haystack = (TextIndex([_piece(e) for e in self._entities.values()]), names)
            self._haystack = haystack
        return haystack

    # -- beyond the nine ------------------------------------------------------------------

    def recall(self, query: str, k: int = 10, entity_type: str | None = None) -> list[dict[str, Any]]:
        """Up to k entities whose observations are closest in meaning to
        `query`, closest first, each with its matching observations (closest
        first; none with a cosine similarity of 0 or less) and the
        similarity of the best one.

        Approximate, as the index is: the nearest records of every kind are
        read and the observations kept, the search widening until k entities
        are found or RECALL_WIDEST records were read. Only a search for an
        entity type that this leaves short falls back to the Memory's
        filtered search, which reads the matching vectors when few match.
        So a recall right after a write costs no rebuild of the Memory's
        filter columns."""
        with self._lock.read():
            if k <= 0 or len(self._memory) == 0:
                return []
            vector = self.embedder.embed([query])[0]
            held = len(self._memory)
            request = min(max(4 * k, 20), held)
            while True:
                out = self._recalled(self._memory.search(vector, k=request, ef=request), k, entity_type)
                if len(out) >= k or request >= held or request >= RECALL_WIDEST:
                    break
                request = min(request * 4, held, RECALL_WIDEST)
            if len(out) < k and entity_type is not None and request < held:
                where = {"kind": "observation", "entityType": entity_type}
                out = self._recalled(self._memory.search(vector, k=max(4 * k, 20), where=where), k, entity_type)
            return list(out.values())

    def _recalled(self, hits: list[Any], k: int, entity_type: str | None) -> dict[str, dict[str, Any]]:
        """Groups the observation hits by entity, nearest first, at most k."""
        out: dict[str, dict[str, Any]] = {}
        for hit in hits:
            meta = hit.metadata
            if meta.get("kind") != "observation" or hit.distance >= 1.0:
                continue  # another kind of record, or sharing nothing with the query
            if entity_type is not None and meta.get("entityType") != entity_type:
                continue
            name = meta["entity"]
            entity = self._entities.get(name)
            if entity is None or hit.text not in entity["observations"]:
                continue  # gone
            if name not in out:
                if len(out) == k:
                    continue
                out[name] = {"name": name, "entityType": entity["entityType"], "observations": [],
                             "score": round(1.0 - hit.distance, 6)}
            out[name]["observations"].append(hit.text)
        return out

    def context(self, names: list[str], k: int = 5) -> list[dict[str, Any]]:
        """The entities that matter given the named ones, most activated
        first: activation spreads from them along the weighted relations."""
        with self._lock.write():  # the Memory's context holds state of its own
            for name in names:
                if name not in self._entities:
                    raise GraphError(f"Entity with name {name} not found")
            if k <= 0 or not names:
                return []
            found = []
            for record in self._memory.context([entity_id(n) for n in dict.fromkeys(names)], k=len(self._entities)):
                meta = record.metadata
                if meta.get("kind") == "entity" and meta["name"] in self._entities:
                    found.append(_entity_view(self._entities[meta["name"]]))
            return found[:k]

    def set_relation_weights(self, relations: list[dict[str, Any]]) -> list[dict[str, Any]]:
        """Sets the weight of held relations; an unknown one fails the whole
        call and changes nothing. Returns the relations with their weights."""
        with self._lock.write():
            changed: dict[tuple[str, str, str], dict[str, Any]] = {}
            for item in relations:
                key = _relation_key(item)
                if key not in self._relations:
                    raise GraphError(f"Relation from {key[0]} to {key[2]} of type {key[1]} not found")
                changed[key] = {**self._relations[key], "weight": float(item["weight"])}
            self._write_relations(list(changed.values()))
            self._relations.update(changed)
            self._sync_links({k[0] for k in changed})
            return [{**_relation_view(r), "weight": r["weight"]} for r in changed.values()]

    def import_jsonl(self, path: str | os.PathLike[str]) -> dict[str, int]:
        """Adds the entities and relations of a file the reference server
        wrote: new names and relations only, the first of repeats winning.
        A relation's "weight", where the file gives one, is kept."""
        entities, relations = jsonl.read(path)
        created = self.create_entities(entities)
        linked = self.create_relations(relations, keep_weights=True)
        return {"entities": len(created), "relations": len(linked),
                "skipped_entities": len(entities) - len(created), "skipped_relations": len(relations) - len(linked)}

    def export_jsonl(self, path: str | os.PathLike[str], replace: bool = False) -> dict[str, int]:
        """Writes the graph as the reference server's file, whole or not at
        all; a relation whose weight is not the default carries it. An
        existing file is left as it is (FileExistsError) unless `replace`."""
        with self._lock.read():
            entities = [_entity_view(e) for e in self._entities.values()]
            relations = [_relation_view(r) | ({"weight": r["weight"]} if r["weight"] != self.default_weight else {})
                         for r in self._relations.values()]
        jsonl.write(path, entities, relations, replace)
        return {"entities": len(entities), "relations": len(relations)}

    # -- lifetime -----------------------------------------------------------------------

    def close(self) -> None:
        with self._lock.write():
            self._memory.close()

    def __enter__(self) -> KnowledgeGraph:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
