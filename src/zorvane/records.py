"""How a record lies in an engine node.

The node's text is the record's text, its vector the record's vector (unit
length under cosine) and its 64-bit id the one ids.node_id gives. Its
metadata entries are written in this order, each once:

1. META_KEY: the record's metadata as a JSON object. A node with this key is
   the memory's own; every other node belongs to someone else and is never
   read as a record, returned or changed.
2. filter_key(k) for each top-level scalar field k: the value in
   where.canonical form, for the engine's own equality filter and read back
   by the column view that evaluates filters (columns.py). A field whose
   value is a list or an object has none: for every filter it is as absent.
3. LINKS_KEY (only when the record has links): its outgoing links as a JSON
   list of [target id, weight].
4. SUM_KEY: a CRC-32 of the vector, the text and every entry above but the
   links, with the id: what lets an open tell a whole record from one that a
   power cut left with some of its pages unwritten (nodes written before
   the sum existed have none).
5. ID_KEY: the id as JSON. Written last, it makes the record complete: a node
   of the memory's without it is an add that did not finish, and the next
   open tombstones it.

Later link changes add a newer LINKS_KEY entry, which shadows the older."""

import json
import zlib
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from . import ids, where

META_KEY = "zv:meta"
ID_KEY = "zv:id"
LINKS_KEY = "zv:links"
SUM_KEY = "zv:sum"
_FILTER_PREFIX = "zv:f:"


def filter_key(name: str) -> str:
    return _FILTER_PREFIX + name


@dataclass(frozen=True)
class Record:
    """One stored record: its id, vector, text and metadata."""

    id: ids.Id
    vector: NDArray[np.float32] = field(repr=False)
    text: str = ""
    metadata: dict[str, Any] = field(default_factory=dict)


@dataclass(frozen=True)
class Hit:
    """One search result, closest first: smaller distances are closer."""

    id: ids.Id
    distance: float
    text: str = ""
    metadata: dict[str, Any] = field(default_factory=dict)


def check_metadata(metadata: Any) -> dict[str, Any]:
    if metadata is None:
        return {}
    if not isinstance(metadata, dict) or not all(isinstance(k, str) for k in metadata):
        raise TypeError(f"metadata must be a dict with str keys, not {metadata!r}")
    try:
        json.dumps(metadata, allow_nan=False)
    except (TypeError, ValueError) as error:
        raise ValueError(f"metadata must hold JSON values (str, int, float, bool, None, lists, dicts): {error}") from None
    return metadata


def entries(record_id: ids.Id, metadata: dict[str, Any], links: list[tuple[ids.Id, float]]) -> list[tuple[str, str]]:
    """The metadata entries of a record, in the order they are written."""
    out = [(META_KEY, json.dumps(metadata, ensure_ascii=False, allow_nan=False))]
    out += [(filter_key(k), where.canonical(v)) for k, v in metadata.items() if where.is_scalar(v)]
    if links:
        out.append((LINKS_KEY, encode_links(links)))
    out.append((ID_KEY, ids.encode(record_id)))
    return out


def record_sum(vector: NDArray[np.float32], text: str, entries: list[tuple[str, str]]) -> str:
    """The sum a record's SUM_KEY holds, from its vector, text and entries
    (as `entries` gives them, the links left out)."""
    crc = zlib.crc32(np.ascontiguousarray(vector, dtype=np.float32).tobytes())
    crc = zlib.crc32(text.encode("utf-8", "surrogatepass"), crc)
    for key, value in entries:
        if key != LINKS_KEY:
            crc = zlib.crc32(f"{len(key)}:{key}{len(value)}:".encode() + value.encode("utf-8", "surrogatepass"), crc)
    return f"{crc:08x}"


def is_whole(engine: Any, offset: int) -> bool:
    """Whether the node's vector, text and entries are the ones its sum was
    made of; a node without a sum, or whose fields do not read, is not."""
    try:
        stored = engine.get_metadata(offset, SUM_KEY)
        id_text = engine.get_metadata(offset, ID_KEY)
        meta_text = engine.get_metadata(offset, META_KEY)
        if not stored or not id_text or not meta_text:
            return False
        metadata = json.loads(meta_text)
        if not isinstance(metadata, dict):
            return False
        expected = [(META_KEY, meta_text)]
        expected += [(filter_key(k), engine.get_metadata(offset, filter_key(k)))
                     for k, v in metadata.items() if where.is_scalar(v)]
        expected.append((ID_KEY, id_text))
        return record_sum(np.asarray(engine.get_vector(offset), np.float32), engine.get_text(offset),
                          expected) == stored
    except (ValueError, UnicodeDecodeError, RuntimeError):
        return False


def encode_links(links: list[tuple[ids.Id, float]]) -> str:
    return json.dumps([[target, weight] for target, weight in links], ensure_ascii=False)


def decode_links(text: str) -> list[tuple[ids.Id, float]]:
    try:
        return [(target, float(weight)) for target, weight in json.loads(text)]
    except (ValueError, TypeError):
        return []
