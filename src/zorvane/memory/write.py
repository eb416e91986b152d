"""The write path: add, upsert and delete.

Invariants:
- every id, vector, text and metadata value of a call is checked before
  anything is written; a call that raises on bad input changes nothing;
- a write that returned is in the file completely: each node is written
  whole (vector, text, metadata, id last) before the id map names it, and
  the ids reach the disk (one sync) before an old node is tombstoned;
- a write that did not return leaves each record absent or whole: a node it
  created is known as the memory's from its first byte (journal.py) and the
  next open tombstones it unless it carries its id; a failure inside the
  call tombstones the nodes it made before it raises;
- deleting a record removes the links into it from the records still held,
  durably, before its tombstone, so `links` and `context` never name it and
  a record added later under its id starts without them, whatever moment a
  crash comes at.
"""

from __future__ import annotations

import json
from typing import Any, Callable

import numpy as np
import zorvane_core as zc
from numpy.typing import NDArray

from .. import ids as idcodec
from .. import records
from ..errors import DimensionError, DuplicateIdError
from . import journal

# A batch this large, and at least a quarter of the records held, is linked
# into the index in one parallel build rather than row by row: measured, it
# pays from about 20,000 rows added to a graph at most four times as large.
BULK_MIN_ROWS = 20_000
BULK_EF_CONSTRUCTION = 100
DISK_FULL = "Disk Full: Increase file size"

Embed = Callable[[list[str]], Any]


def one_or_many(ids: Any) -> tuple[bool, list[idcodec.Id]]:
    """(whether a single id was given, the ids as a checked list)."""
    if idcodec.is_scalar_id(ids):
        return True, [idcodec.check_id(ids)]
    if isinstance(ids, np.ndarray) and ids.ndim == 0:
        return True, [idcodec.check_id(ids.item())]
    if isinstance(ids, (bytes, bytearray, memoryview, float, np.floating, dict)) or not hasattr(ids, "__iter__"):
        raise TypeError(f"an id must be a str or an int (or ids a list of them), not {type(ids).__name__}")
    return False, [idcodec.check_id(i) for i in ids]


def _text_of(value: Any, row: int, what: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"the {what} of row {row} must be a str, not {type(value).__name__}")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError(f"the {what} of row {row} is not valid text: {error.reason} "
                         f"at position {error.start}") from None
    return value


def _metadata_of_row(value: Any, row: int) -> dict[str, Any]:
    try:
        metadata = records.check_metadata(value)
        json.dumps(metadata, ensure_ascii=False, allow_nan=False).encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError(f"the metadata of row {row} holds text that is not valid: {error.reason}") from None
    except (TypeError, ValueError) as error:
        raise type(error)(f"the metadata of row {row}: {error}") from None
    return metadata


class WritePath:
    path: str
    _file: str
    metric: zc.DistanceMetric
    dim: int | None
    _engine: Any
    _by_id: dict[idcodec.Id, int]
    _by_offset: dict[int, idcodec.Id]
    _node_ids: dict[int, idcodec.Id] | None
    _meta: dict[int, dict[str, Any]]
    _journal: int | None
    _journal_armed: bool

    def _vectors(self, vectors: Any, rows: int | None) -> NDArray[np.float32]:
        matrix = np.array(vectors, dtype=np.float32, ndmin=2, copy=True)
        if matrix.ndim != 2:
            raise ValueError(f"vectors must be one row or a 2-D array, not shape {matrix.shape}")
        if rows is not None and matrix.shape[0] != rows:
            raise ValueError(f"got {matrix.shape[0]} vectors for {rows} ids")
        if self.dim is not None and matrix.shape[1] != self.dim:
            raise DimensionError(f"vectors have dimension {matrix.shape[1]}, the memory holds dimension {self.dim}")
        if matrix.shape[1] == 0:
            raise DimensionError("vectors must have at least one dimension")
        if not np.isfinite(matrix).all():
            raise ValueError("vectors must hold finite values")
        if self.metric is zc.DistanceMetric.COSINE:
            norms = np.linalg.norm(matrix, axis=1, keepdims=True)
            np.divide(matrix, norms, out=matrix, where=norms > 0)
        return np.ascontiguousarray(matrix)

    def _rows(self, ids: Any, vectors: Any, texts: Any, metadatas: Any, *, replace: bool,
              embed: Embed | None) -> tuple[list[idcodec.Id], NDArray[np.float32], list[str], list[dict[str, Any]]]:
        single, id_list = one_or_many(ids)
        for row, record_id in enumerate(id_list):
            if isinstance(record_id, str):
                _text_of(record_id, row, "id")
        n = len(id_list)
        text_list = ([texts] if single else list(texts)) if texts is not None else None
        meta_list = ([metadatas] if single else list(metadatas)) if metadatas is not None else [None] * n
        if (text_list is not None and len(text_list) != n) or len(meta_list) != n:
            raise ValueError(f"got {n} ids, {n if text_list is None else len(text_list)} texts "
                             f"and {len(meta_list)} metadatas")
        if text_list is not None:
            text_list = [_text_of(t, row, "text") for row, t in enumerate(text_list)]
        meta_list = [_metadata_of_row(m, row) for row, m in enumerate(meta_list)]
        if vectors is not None:
            return id_list, self._vectors(vectors, n), text_list or [""] * n, meta_list
        if text_list is not None:
            if embed is None:
                raise ValueError("vectors are required: this memory was opened without embed")
            return id_list, self._vectors(embed(text_list), n), text_list, meta_list
        # Neither vectors nor texts: only an upsert of held records, which keep theirs.
        if not replace:
            raise ValueError("add needs vectors, or texts with a memory opened with embed")
        missing = [i for i in id_list if i not in self._by_id]
        if missing:
            raise ValueError(f"upsert of id {missing[0]!r}, which the memory does not hold, needs a vector "
                             "or a text; held records given neither keep theirs")
        offsets = [self._by_id[i] for i in id_list]
        kept = np.stack([np.array(self._engine.get_vector(o), dtype=np.float32) for o in offsets]) if n else \
            np.zeros((0, self.dim or 1), np.float32)
        return id_list, kept, [self._engine.get_text(o) for o in offsets], meta_list

    def _write(self, ids: Any, vectors: Any, texts: Any, metadatas: Any, *, replace: bool,
               embed: Embed | None, grow: bool) -> None:
        with self._lock.write():
            self._check_open()
            id_list, matrix, text_list, meta_list = self._rows(ids, vectors, texts, metadatas,
                                                               replace=replace, embed=embed)
            if not id_list:
                return
            last = {record_id: row for row, record_id in enumerate(id_list)}
            if not replace:
                held = [i for i in last if i in self._by_id]
                if held or len(last) != len(id_list):
                    repeated = held or [i for i in id_list if id_list.count(i) > 1]
                    raise DuplicateIdError(f"the memory already holds id {repeated[0]!r}" if held
                                           else f"id {repeated[0]!r} is given more than once")
            rows = sorted(last.values())
            if self._node_ids is None:
                self._node_ids = {idcodec.node_id(i): i for i in self._by_id}
            batch: dict[int, idcodec.Id] = {}  # two new ids of one call may meet too
            for row in rows:
                record_id = id_list[row]
                node_id = idcodec.node_id(record_id)
                other = self._node_ids.get(node_id)
                if other is None:
                    other = batch.setdefault(node_id, record_id)
                if other != record_id:
                    raise ValueError(f"ids {other!r} and {record_id!r} hash to one 64-bit node id; "
                                     "use another id for one of them")
            self._store(rows, id_list, matrix, text_list, meta_list, grow=grow)

    def _estimate(self, rows: list[int], text_list: list[str], meta_list: list[dict[str, Any]], dim: int) -> int:
        """Generous bytes a batch takes: the node and its index links (about
        9 KB each as inserted), its text and its metadata written once, and
        the journal's mark."""
        per_row = 64 + 4 * dim + 64 + 64 + 10 * 1024
        extra = sum(len(text_list[r].encode()) + 4 * len(json.dumps(meta_list[r])) + 256 for r in rows)
        return len(rows) * per_row + extra + 4 * dim + 1024

    def _store(self, rows: list[int], id_list: list[idcodec.Id], matrix: NDArray[np.float32],
               text_list: list[str], meta_list: list[dict[str, Any]], *, grow: bool) -> None:
        dim = matrix.shape[1]
        needed = self._estimate(rows, text_list, meta_list, dim)
        used, capacity = self._space()
        if capacity - used < needed:
            self._make_room(needed, capacity - used, grow=grow)
        for attempt in range(2):
            before, _ = self._space()
            try:
                self._store_rows(rows, id_list, matrix, text_list, meta_list)
                return
            except BaseException as error:
                self._undo_unfinished(before)
                if attempt == 1 or not isinstance(error, RuntimeError) or str(error) != DISK_FULL:
                    raise
            used, capacity = self._space()
            self._make_room(needed * 2, capacity - used, grow=grow)

    def _arm_journal(self, dim: int) -> None:
        """Makes every node created from now until close known as the
        memory's: one durable mark per session (see journal.py)."""
        if self._journal_armed:
            return
        if self._journal is None:
            self._journal = journal.create(self._engine, dim)
        journal.mark(self._engine, self._journal, self._space()[0])
        self._engine.sync()
        self._journal_armed = True

    def _store_rows(self, rows: list[int], id_list: list[idcodec.Id], matrix: NDArray[np.float32],
                    text_list: list[str], meta_list: list[dict[str, Any]]) -> None:
        """Writes each node whole, id last: its metadata and the links of the
        record it replaces, then the id. Only then does the map name the new
        nodes and are the old ones tombstoned."""
        self._arm_journal(matrix.shape[1])
        if len(rows) >= BULK_MIN_ROWS and 4 * len(rows) >= len(self._by_id) and \
                self._store_rows_bulk(rows, id_list, matrix, text_list, meta_list):
            return
        batch = np.ascontiguousarray(matrix[rows])
        node_ids = np.array([idcodec.node_id(id_list[r]) for r in rows], dtype=np.uint64)
        offsets = self._engine.insert_batch(node_ids, batch, [text_list[r] for r in rows])
        self._write_fields(rows, offsets, id_list, meta_list)
        self._publish(rows, offsets, id_list, meta_list, matrix)

    def _store_rows_bulk(self, rows: list[int], id_list: list[idcodec.Id], matrix: NDArray[np.float32],
                         text_list: list[str], meta_list: list[dict[str, Any]]) -> bool:
        """The bulk path: the nodes are created unlinked, with their fields,
        then linked into the index in one parallel build that writes each
        list once (zorvane.tools.bulk_link, which works through the memory's
        own engine, so the memory keeps its claim on the file), and only then
        get their ids. A kill before the ids leaves the batch absent. False
        when the build cannot run (no room): the nodes are then tombstoned
        and the caller inserts the rows itself."""
        from .. import tools

        engine = self._engine
        offsets = [engine.create_node(idcodec.node_id(id_list[r]), matrix[r], text_list[r]) for r in rows]
        self._write_fields(rows, offsets, id_list, meta_list)
        try:
            tools.bulk_link(self._file, np.array(offsets, np.uint64), ef_construction=BULK_EF_CONSTRUCTION)
        except (RuntimeError, ValueError, OSError):
            for offset in offsets:
                engine.delete_node(offset)
            return False
        self._publish(rows, offsets, id_list, meta_list, matrix)
        return True

    def _write_fields(self, rows: list[int], offsets: list[int], id_list: list[idcodec.Id],
                      meta_list: list[dict[str, Any]]) -> None:
        """Each new node's metadata and the outgoing links of the record it
        replaces, all but the id."""
        engine = self._engine
        for row, offset in zip(rows, offsets):
            record_id = id_list[row]
            old = self._by_id.get(record_id)
            links = self._read_links(old) if old is not None else []
            for key, value in records.entries(record_id, meta_list[row], links)[:-1]:
                engine.set_metadata(offset, key, value)

    def _publish(self, rows: list[int], offsets: list[int], id_list: list[idcodec.Id],
                 meta_list: list[dict[str, Any]], matrix: NDArray[np.float32]) -> None:
        """Writes the ids, makes everything durable, then names the new nodes
        in the map and tombstones the ones they replace."""
        engine = self._engine
        for row, offset in zip(rows, offsets):
            engine.set_metadata(offset, records.ID_KEY, idcodec.encode(id_list[row]))
        # The ids reach the disk before the call returns or an old node goes:
        # a power cut then leaves each record whole, or the old one in place.
        engine.sync()
        if self.dim is None:
            self.dim = matrix.shape[1]
        for row, offset in zip(rows, offsets):
            old = self._put(id_list[row], offset)
            self._meta[offset] = meta_list[row]
            if old is not None:
                engine.delete_node(old)

    def _undo_unfinished(self, arena_before: int) -> None:
        """Tombstones the nodes a failed write created: live, not in the map,
        not the journal, and made after the write began."""
        for offset in self._engine.get_all_node_offsets():
            if offset >= arena_before and offset not in self._by_offset and offset != self._journal:
                self._engine.delete_node(offset)

    def _delete(self, ids: Any, *, grow: bool) -> int:
        with self._lock.write():
            self._check_open()
            _, id_list = one_or_many(ids)
            gone = [i for i in dict.fromkeys(id_list) if i in self._by_id]
            if not gone:
                return 0
            # Links into the deleted records go first, durably: a tombstone
            # that reached the disk before them would leave links that a
            # record added later under the id would take for its own.
            incoming = self._incoming()
            gone_set = set(gone)
            sources = {s for i in gone for s in incoming.get(i, ()) if s in self._by_id and s not in gone_set}
            if sources:
                self._set_links({s: [(t, w) for t, w in self._read_links(self._by_id[s]) if t not in gone_set]
                                 for s in sources}, grow=grow)
            for record_id in gone:
                offset = self._drop(record_id)
                assert offset is not None
                self._engine.delete_node(offset)
                for target, _ in self._read_links(offset):
                    incoming.get(target, set()).discard(record_id)
                incoming.pop(record_id, None)
            self._engine.sync()
            return len(gone)
