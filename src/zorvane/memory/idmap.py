"""The id map: which live node holds each record, read back from the file.

Invariants:
- every id maps to exactly one live node of the memory's own, and
  `_by_offset` is its exact inverse;
- the map is rebuilt from the nodes at open (records.py gives their layout):
  a node of the memory's without its id is a write that did not finish and
  is tombstoned, of two nodes with one id the newer is kept, and a node the
  memory did not write is counted as foreign and never read as a record;
- a node is known as the memory's from the first byte written of it: a
  write that creates nodes first marks, durably, in the memory's journal
  node, the arena position where its nodes begin (journal.py). So after a
  kill at any moment every node at or past a pending mark is the memory's.
"""

from __future__ import annotations

import dataclasses
import json
from typing import Any

import numpy as np

from .. import ids as idcodec
from .. import records
from ..columns import Columns
from . import journal
from .unlinked import Unlinked


@dataclasses.dataclass
class LoadedMap:
    """What open reads back from a file: the id map, the journal and the figures."""
    by_id: dict[idcodec.Id, int]
    by_offset: dict[int, idcodec.Id]
    journal: int | None
    foreign_nodes: int
    dim: int | None
    unlinked: Unlinked


class IdMap:
    _file: str
    _engine: Any
    dim: int | None

    def _load(self) -> None:
        """Reads the id map back from the nodes (see the module's invariants)."""
        self._install(self._read_map(self._engine, self._file))

    def _read_map(self, engine: Any, path: str) -> LoadedMap:
        """The id map of the file that `engine` holds at `path`; tombstones the
        memory's own unfinished writes and clears the journal's mark there.
        Changes nothing of this object: a rewrite reads the new file with it
        before that file takes the path."""
        offsets, values, marked = self._scan(engine, path, records.ID_KEY, records.META_KEY)
        unmarked = [o for o, m in zip(offsets, marked) if not m]
        journal_node, pending, sums, spare_journals = journal.find(engine, unmarked)
        # Nodes without the marker: the journal, the memory's own unfinished
        # writes (at or past a pending mark) and other programs' nodes.
        unfinished = list(spare_journals)
        if unmarked:
            others = set(spare_journals) | {journal_node}
            unfinished += [o for o in unmarked if o not in others and pending is not None and o >= pending]
            skip = set(unmarked)
            kept = [(o, v) for o, v in zip(offsets, values) if o not in skip]
            offsets, values = [o for o, _ in kept], [v for _, v in kept]
        foreign_nodes = len(unmarked) - len(unfinished) - (journal_node is not None)
        if sums:
            # The session's records, written since the mark: only whole ones stay.
            broken = {o for o in offsets if o >= pending and not records.is_whole(engine, o)}
            if broken:
                unfinished += sorted(broken)
                kept = [(o, v) for o, v in zip(offsets, values) if o not in broken]
                offsets, values = [o for o, _ in kept], [v for _, v in kept]
        offsets.reverse()  # the scan lists newest first; the map is built oldest first
        values.reverse()
        decode = idcodec.decode
        # Plain JSON strings and small ints, the common cases, are read inline.
        decoded = [None if v is None else v[1:-1] if v[:1] == '"' and "\\" not in v
                   else int(v) if v.isascii() and v.isdigit() and len(v) < 19 and (v[0] != "0" or v == "0")
                   else decode(v) for v in values]
        # Of several nodes with one id the newest wins: dict() keeps the last.
        by_id = {i: o for o, i in zip(offsets, decoded) if i is not None}
        by_offset = dict(zip(by_id.values(), by_id.keys()))
        if len(by_offset) < len(offsets):  # nodes without their id, or replaced by a newer one
            unfinished += [o for o in offsets if o not in by_offset]
        for offset in unfinished:
            engine.delete_node(offset)  # an add or upsert that did not finish
        if pending is not None:
            # The tombstones reach the disk before the mark goes, so a power
            # cut in between finds the mark and does this again.
            engine.sync()
            journal.clear(engine, journal_node)
        dim = len(engine.get_vector(next(iter(by_offset)))) if by_offset else None
        return LoadedMap(by_id, by_offset, journal_node, foreign_nodes, dim,
                         self._read_unlinked(path, sorted(by_offset)))

    @staticmethod
    def _read_unlinked(path: str, offsets: list[int]) -> Unlinked:
        """The records (`offsets`, oldest first) that no level table links
        into the graph yet, with their vectors."""
        unlinked = Unlinked()
        if not offsets:
            return unlinked
        from ..tools import _native
        view = _native.FileView(path)
        nodes = np.array(offsets, np.uint64)
        waiting = nodes[~_native.read_linked(view, nodes)]
        if len(waiting):
            unlinked.add(waiting.tolist(), _native.read_vectors(view, waiting))
        return unlinked

    def _install(self, loaded: LoadedMap) -> None:
        """Makes `loaded` the map, with every cache of the file before it let go."""
        self._by_id = loaded.by_id
        self._by_offset = loaded.by_offset
        self._node_ids: dict[int, idcodec.Id] | None = None  # built on the first write that needs it
        self._meta: dict[int, dict[str, Any]] = {}
        self._links_in: dict[idcodec.Id, set[idcodec.Id]] | None = None
        self._columns: Columns | None = None
        self._file_view: Any = None  # the column view's own mapping of the file (search.py)
        self._journal = loaded.journal
        self._journal_armed = False
        self.foreign_nodes = loaded.foreign_nodes
        self.dim = loaded.dim
        self._unlinked = loaded.unlinked

    @staticmethod
    def _scan(engine: Any, path: str, id_key: str,
              marker_key: str) -> tuple[list[int], list[str | None], list[bool]]:
        try:
            from ..tools import _native
            scan = _native.scan_records
        except (ImportError, AttributeError):
            scan = None
        if scan is not None:
            offsets, values, marked = scan(path, id_key, marker_key)
            return offsets.tolist(), values, marked.tolist()
        offsets = engine.get_all_node_offsets()
        values = [engine.get_metadata(o, id_key) or None for o in offsets]
        marked = [engine.get_metadata(o, marker_key).startswith("{") for o in offsets]
        return offsets, values, marked

    def _put(self, record_id: idcodec.Id, offset: int) -> int | None:
        """Maps the id to `offset`, returning the offset it had. The old offset
        is let go first, so no reader sees two nodes of one id. The column
        view, once made, learns of both."""
        old = self._by_id.get(record_id)
        if old is not None:
            self._unlinked.discard(old)
            del self._by_offset[old]
            self._meta.pop(old, None)
            if self._columns is not None:
                self._columns.remove(old)
        if self._columns is not None:
            self._columns.add(offset)
        self._by_id[record_id] = offset
        self._by_offset[offset] = record_id
        if self._node_ids is not None:
            self._node_ids[idcodec.node_id(record_id)] = record_id
        return old

    def _drop(self, record_id: idcodec.Id) -> int | None:
        offset = self._by_id.pop(record_id, None)
        if offset is not None:
            self._unlinked.discard(offset)
            if self._columns is not None:
                self._columns.remove(offset)
            del self._by_offset[offset]
            self._meta.pop(offset, None)
            if self._node_ids is not None:
                self._node_ids.pop(idcodec.node_id(record_id), None)
        return offset

    def _metadata_of(self, offset: int) -> dict[str, Any]:
        meta = self._meta.get(offset)
        if meta is None:
            meta = json.loads(self._engine.get_metadata(offset, records.META_KEY) or "{}")
            self._meta[offset] = meta
        return meta

    def _incoming(self) -> dict[idcodec.Id, set[idcodec.Id]]:
        """Who links to whom, by id, targets held or not; read on first need."""
        if self._links_in is None:
            incoming: dict[idcodec.Id, set[idcodec.Id]] = {}
            for offset, source in self._by_offset.items():
                for target, _ in self._read_links(offset):
                    incoming.setdefault(target, set()).add(source)
            self._links_in = incoming
        return self._links_in

    def _read_links(self, offset: int) -> list[tuple[idcodec.Id, float]]:
        text = self._engine.get_metadata(offset, records.LINKS_KEY)
        return records.decode_links(text) if text else []

