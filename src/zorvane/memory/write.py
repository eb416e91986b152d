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

import copy
import json
from typing import Any, Callable

import numpy as np
import zorvane_core as zc
from numpy.typing import NDArray

from .. import ids as idcodec
from .. import records
from ..errors import DimensionError, DuplicateIdError
from . import journal

# Records wait outside the graph until this many are there, then one
# parallel build links them all (LINK_BATCH_MAX inside `batch()`).
LINK_BATCH = 1024
LINK_BATCH_MAX = 50_000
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
    if value is None:
        return {}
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
    _fd: int | None
    metric: zc.DistanceMetric
    dim: int | None
    _engine: Any
    _by_id: dict[idcodec.Id, int]
    _by_offset: dict[int, idcodec.Id]
    _node_ids: dict[int, idcodec.Id] | None
    _meta: dict[int, dict[str, Any]]
    _journal: int | None
    _journal_armed: bool
    _batches: Any  # threading.local: how deep this thread is in `batch()` blocks
    _deferred: list[int]  # nodes to tombstone once the writes of open blocks are durable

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
            self._link_waiting(grow=grow)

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
            used = self._space()[0]  # a rewrite may have packed the file
        for attempt in range(2):
            before = used if attempt == 0 else self._space()[0]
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
        """Writes each node whole and unlinked, id last: vector and text,
        its metadata and the links of the record it replaces, then the id.
        Only then does the map name the new nodes and are the old ones
        tombstoned. The index links them later, in a batch (`_link_waiting`):
        until then searches read them exactly (unlinked.py)."""
        if self.dim is None:
            self._check_graph_dim(matrix.shape[1])
        self._arm_journal(matrix.shape[1])
        engine = self._engine
        offsets = [engine.create_node(idcodec.node_id(id_list[r]), matrix[r], text_list[r]) for r in rows]
        self._write_fields(rows, offsets, id_list, meta_list)
        self._publish(rows, offsets, id_list, meta_list, matrix)

    def _check_graph_dim(self, dim: int) -> None:
        """The first records of a memory must fit the index the file holds:
        a file whose graph another program built over vectors of another
        length could never link them."""
        from .space import header_entry_point

        entry = header_entry_point(self._fd) if self._fd is not None else 0
        if entry:
            try:
                held = len(self._engine.get_vector(entry))
            except (ValueError, RuntimeError):
                return  # no node there: the graph is empty or damaged, and the build will say so
            if held != dim:
                raise DimensionError(f"the index holds vectors of {held}; these have {dim}")

    def _link_waiting(self, *, grow: bool, force: bool = False) -> None:
        """Links the records waiting outside the graph into it, in one
        build, once there are enough of them to pay for it (or `force`).
        Their ids are durable already, so a kill during the build leaves
        them waiting, and findable, at the next open. A build that cannot
        run leaves them waiting: searches still read them."""
        waiting = len(self._unlinked)
        if waiting == 0 or (not force and waiting < self._link_batch()):
            return
        from .. import tools

        for attempt in range(2):
            # Read at each attempt: a growth in between rewrites the file, and the offsets with it.
            offsets = self._unlinked.offsets()
            try:
                tools.bulk_link(self._file, offsets, ef_construction=BULK_EF_CONSTRUCTION)
                self._unlinked.clear()
                return
            except RuntimeError as error:
                if not str(error).startswith(DISK_FULL) or attempt == 1 or not grow:
                    break
                used, capacity = self._space()
                try:
                    self._make_room(self._link_bytes(len(offsets)), capacity - used, grow=grow)
                except Exception:  # noqa: BLE001 - the records stay waiting and findable
                    break
            except (ValueError, OSError):
                break
        # Whatever the build left: the nodes it linked leave the set.
        self._unlinked = self._read_unlinked(self._file, sorted(self._by_offset))

    def _link_batch(self) -> int:
        """Records that wait before a build links them: enough that the
        build's fixed cost (reading the graph) is shared, few enough that
        reading them at every search stays cheap. Inside `batch()` the
        block's end links them, unless they grow past LINK_BATCH_MAX."""
        return LINK_BATCH_MAX if self._in_batch() else LINK_BATCH

    @staticmethod
    def _link_bytes(rows: int) -> int:
        return rows * 10 * 1024 + (1 << 20)

    def _write_fields(self, rows: list[int], offsets: list[int], id_list: list[idcodec.Id],
                      meta_list: list[dict[str, Any]]) -> None:
        """Each new node's metadata, the outgoing links of the record it
        replaces and the sum that shows it whole, all but the id."""
        engine = self._engine
        for row, offset in zip(rows, offsets):
            record_id = id_list[row]
            old = self._by_id.get(record_id)
            links = self._read_links(old) if old is not None else []
            entries = records.entries(record_id, meta_list[row], links)
            for key, value in entries[:-1]:
                engine.set_metadata(offset, key, value)
            # The sum is made of the fields as the node holds them.
            engine.set_metadata(offset, records.SUM_KEY, records.record_sum(
                engine.get_vector(offset), engine.get_text(offset), entries))

    def _publish(self, rows: list[int], offsets: list[int], id_list: list[idcodec.Id],
                 meta_list: list[dict[str, Any]], matrix: NDArray[np.float32]) -> None:
        """Writes the ids, makes everything durable, then names the new nodes
        in the map and tombstones the ones they replace."""
        engine = self._engine
        for row, offset in zip(rows, offsets):
            engine.set_metadata(offset, records.ID_KEY, idcodec.encode(id_list[row]))
        # The ids reach the disk before the call returns or an old node goes
        # (inside `batch()`, before the block ends): a power cut then leaves
        # each record whole, or the old one in place.
        self._commit_point()
        if self.dim is None:
            self.dim = matrix.shape[1]
        for row, offset in zip(rows, offsets):
            old = self._put(id_list[row], offset)
            self._meta[offset] = copy.deepcopy(meta_list[row])  # the caller's dict stays theirs
            if old is not None:
                self._tombstone(old)
        self._unlinked.add(offsets, matrix[rows])

    # Group commit. A thread inside `batch()` writes without a sync per call;
    # the block's end makes everything durable at once. Each record stays
    # whole through any crash: its id is written last, after a sum of its
    # fields (records.py), which the next open checks for every node written
    # since the journal's mark (idmap.py). What a write would tombstone (a
    # replaced or deleted record) waits for the block's end, after the sync,
    # so a crash before it leaves the old record in place.

    def _in_batch(self) -> bool:
        return bool(getattr(self._batches, "depth", 0))

    def _commit_point(self) -> None:
        """Where a write outside `batch()` becomes durable. Its sync makes
        the writes of other threads' open blocks durable too, so what they
        replaced or deleted goes now: an old node left for a block's end
        would come back after a crash over this write (a delete of the id)."""
        if not self._in_batch():
            self._apply_deferred()

    def _tombstone(self, offset: int) -> None:
        """Tombstones a node the map no longer names: now, after the write's
        commit point, or at the end of the thread's batch."""
        if self._in_batch():
            self._deferred.append(offset)
        else:
            self._engine.delete_node(offset)

    def _apply_deferred(self) -> None:
        """Makes every finished write durable, then tombstones what writes
        inside blocks replaced or deleted (any thread's: their new state is
        on the disk after this sync), durably. Under the write lock."""
        self._engine.sync()
        if self._deferred:
            deferred, self._deferred = self._deferred, []
            for offset in deferred:
                self._engine.delete_node(offset)
            self._engine.sync()

    def _begin_batch(self) -> None:
        self._batches.depth = getattr(self._batches, "depth", 0) + 1

    def _end_batch(self, *, grow: bool) -> None:
        """Ends the thread's block; the outermost end commits it: links what
        waits, syncs, then tombstones what the block replaced or deleted,
        and syncs again, so that all of it is durable on return."""
        self._batches.depth -= 1
        if self._batches.depth:
            return
        with self._lock.write():
            if self._closed:
                return
            self._link_waiting(grow=grow)
            self._apply_deferred()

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
                self._tombstone(offset)
                for target, _ in self._read_links(offset):
                    incoming.get(target, set()).discard(record_id)
                incoming.pop(record_id, None)
            self._commit_point()
            return len(gone)
