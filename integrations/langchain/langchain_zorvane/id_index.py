"""The in-memory map between document ids and node offsets, rebuilt from the
file at open.

The engine has no lookup by id, so the id lives in each node's metadata
(see node_fields) and the map is read back from every live node at open.
The map is what the store holds: a node is a stored document exactly when
the map has its offset, so a node whose add is still running, or failed, is
never a result.

The file may also hold nodes another program wrote (with zorvane_core
itself, say): a node is the store's only when its metadata has the shape
the store writes (see node_fields.store_written). Foreign nodes are never in
the map and are never changed: no tombstone, no metadata.

After `IdIndex.rebuild`, every id maps to exactly one live node and every
live node of the store with an id is in the map. Two kinds of the store's
own nodes are tombstoned to get there:

- a live node with the store's first keys but no id: an add that was
  interrupted (a crash, a full file) between writing its first key and its
  id. That add never returned, so nothing the caller was told is stored is
  lost.
- an older live node with the same id as a newer one: a replacement
  interrupted after its new node was complete and before the old one was
  tombstoned. The newest (the highest offset, since the arena hands out
  offsets in increasing order) wins.

An add interrupted before its first key leaves a node without metadata.
Nothing proves that node the store's, so it stays live, as foreign, and is
never a result.
"""

from collections.abc import Iterator

import zorvane_core as zc

from .node_fields import store_written


class IdIndex:
    def __init__(self) -> None:
        self._offsets: dict[str, int] = {}
        self._ids: dict[int, str] = {}

    @classmethod
    def rebuild(cls, engine: zc.KVEngine) -> "IdIndex":
        index = cls()
        for offset in sorted(engine.get_all_node_offsets(), reverse=True):
            own, doc_id = store_written(engine.get_all_metadata(offset))
            if not own:
                continue
            if doc_id is None or doc_id in index._offsets:
                engine.delete_node(offset)
            else:
                index.put(doc_id, offset)
        return index

    def __len__(self) -> int:
        return len(self._offsets)

    def __iter__(self) -> Iterator[str]:
        return iter(list(self._offsets))

    def offset(self, doc_id: str) -> int | None:
        return self._offsets.get(doc_id)

    def holds(self, offset: int) -> bool:
        return offset in self._ids

    def offsets(self) -> list[int]:
        return list(self._ids)

    def put(self, doc_id: str, offset: int) -> int | None:
        """Maps the id to `offset`; returns the offset it had, if any. The old
        offset is let go first, so that a reader (searches take no lock)
        never sees two nodes of one id."""
        old = self._offsets.get(doc_id)
        if old is not None:
            del self._ids[old]
        self._offsets[doc_id] = offset
        self._ids[offset] = doc_id
        return old

    def pop(self, doc_id: str) -> int | None:
        offset = self._offsets.pop(doc_id, None)
        if offset is not None:
            del self._ids[offset]
        return offset
