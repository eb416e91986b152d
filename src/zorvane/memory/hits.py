"""Hits from (offset, distance) pairs: the per-hit work of every search,
kept to a few dict reads and one small object each.

Invariants:
- a pair whose offset the id map does not name gives no hit; the others
  keep their order and distance;
- a hit's metadata is the caller's own: a copy of the cached object, never
  the object itself, nested values included (a metadata object of scalar
  values alone, the common case, is copied shallowly, which is a full copy);
- a hit is an ordinary `Hit`, equal to one made by its constructor.
"""

from __future__ import annotations

import copy
from collections.abc import Callable, Container, Iterable
from typing import Any

from .. import ids as idcodec
from ..records import Hit

_SCALARS = frozenset({str, int, float, bool, type(None)})
_new = object.__new__
_set = object.__setattr__


def own_metadata(meta: dict[str, Any]) -> dict[str, Any]:
    """A copy of `meta` that shares nothing mutable with it."""
    for value in meta.values():
        if value.__class__ not in _SCALARS:
            return copy.deepcopy(meta)
    return meta.copy()


def _hit(record_id: idcodec.Id, distance: float, text: str, metadata: dict[str, Any]) -> Hit:
    # What Hit's frozen __init__ does, in one step instead of one guarded
    # setattr per field: half the cost of each hit.
    hit: Hit = _new(Hit)
    _set(hit, "__dict__", {"id": record_id, "distance": distance, "text": text, "metadata": metadata})
    return hit


def build(pairs: Iterable[tuple[int, float]], by_offset: dict[int, idcodec.Id],
          cached_meta: dict[int, dict[str, Any]], metadata_of: Callable[[int], dict[str, Any]],
          text_of: Callable[[int], str], *, limit: int | None = None,
          allowed: Container[int] | None = None) -> list[Hit]:
    """One hit per pair the id map names (and `allowed` holds, when given),
    the first `limit` of them. `cached_meta` is the id map's metadata cache,
    read directly when it holds the offset; `metadata_of` reads and caches
    it otherwise."""
    out: list[Hit] = []
    if limit is not None and limit <= 0:
        return out
    for offset, distance in pairs:
        record_id = by_offset.get(offset)
        if record_id is None or (allowed is not None and offset not in allowed):
            continue
        meta = cached_meta.get(offset)
        if meta is None:
            meta = metadata_of(offset)
        # own_metadata and _hit, inlined: this loop runs once per hit.
        for value in meta.values():
            if value.__class__ not in _SCALARS:
                meta = copy.deepcopy(meta)
                break
        else:
            meta = meta.copy()
        hit: Hit = _new(Hit)
        _set(hit, "__dict__", {"id": record_id, "distance": float(distance), "text": text_of(offset),
                               "metadata": meta})
        out.append(hit)
        if len(out) == limit:
            break
    return out
