"""How a document is kept in a node's string metadata.

Every stored document's node carries three kinds of metadata keys, in
separate namespaces so that no user key can collide with a reserved one:

- ``doc:json``: the document's whole metadata dict as JSON, the only source
  the document is read back from;
- ``meta:<key>``: one entry per top-level metadata value that is a JSON
  scalar (str, int, float, bool, None), holding its canonical JSON text;
  these are the keys a ``filter`` is matched against;
- ``doc:id``: the document's string id, written last, so a node that has it
  has all its other keys too.

A node's keys are written once, in that order, right after the node is
created: replacing a document creates a new node, so a key is never shadowed
by a newer value. That order is also how the store tells its own nodes from
those another program wrote into the same file: only a node whose entries,
oldest first, are ``doc:json`` holding a JSON object, then ``meta:`` keys
only, then possibly ``doc:id``, is the store's. Every other node is foreign
and the store neither returns nor changes it.
"""

import json
import math
from collections.abc import Mapping
from typing import Any

ID_KEY = "doc:id"
JSON_KEY = "doc:json"
FILTER_PREFIX = "meta:"


def filter_text(value: Any) -> str | None:
    """The canonical JSON text of a scalar metadata value, or None for a value
    that is not filterable (a list, a dict, anything else).

    Values compare as JSON values: 2 and 2.0 are equal, true and 1 are not."""
    if value is None or isinstance(value, (bool, str)):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if math.isfinite(value) and value.is_integer():
            return str(int(value))
        return json.dumps(value)
    return None


def node_entries(metadata: Mapping[str, Any]) -> list[tuple[str, str]]:
    """The (key, value) pairs to set on a new node, in the order to set them:
    the id key is not among them and goes last."""
    entries = [(JSON_KEY, json.dumps(dict(metadata), ensure_ascii=False))]
    for key, value in metadata.items():
        text = filter_text(value)
        if text is not None:
            entries.append((FILTER_PREFIX + str(key), text))
    return entries


def filter_pairs(filter: Mapping[str, Any] | None) -> list[tuple[str, str]]:
    """The engine's (key, value) equality tests for a filter dict; all must
    match. Raises for a value that no stored document could match."""
    if filter is None:
        return []
    if not isinstance(filter, Mapping):
        raise TypeError(f"filter must be a dict of metadata values, not {type(filter).__name__}")
    pairs = []
    for key, value in filter.items():
        text = filter_text(value)
        if text is None:
            raise ValueError(
                f"filter value for {key!r} must be a str, int, float, bool or None, "
                f"not {type(value).__name__}: only those are matched by equality"
            )
        pairs.append((FILTER_PREFIX + str(key), text))
    return pairs


def store_written(entries: list[tuple[str, str]]) -> tuple[bool, str | None]:
    """Whether the store wrote the node with these get_all_metadata entries
    (newest first), and its document id: None when the add stopped before
    its last key. A node of another writer is (False, None)."""
    if not entries:
        return False, None
    doc_id = None
    if entries[0][0] == ID_KEY:
        doc_id = entries[0][1]
        entries = entries[1:]
    if not entries or entries[-1][0] != JSON_KEY:
        return False, None
    if not all(key.startswith(FILTER_PREFIX) for key, _ in entries[:-1]):
        return False, None
    try:
        is_object = isinstance(json.loads(entries[-1][1]), dict)
    except (ValueError, RecursionError):  # the text may be another writer's
        is_object = False
    return (True, doc_id) if is_object else (False, None)


def read_metadata(entries: list[tuple[str, str]]) -> tuple[str | None, dict[str, Any]]:
    """The id and metadata dict of a node from its get_all_metadata entries;
    the id is None for a node that no completed add wrote."""
    fields = dict(entries)
    doc_id = fields.get(ID_KEY)
    raw = fields.get(JSON_KEY)
    return doc_id, (json.loads(raw) if raw is not None else {})
