"""Memory: records held by the user's own ids in one zorvane_core file.

Invariants:
- the file is the only state. At open the id map is read back from the
  nodes (records.py gives their layout); after that, every id maps to
  exactly one live node of the memory's own, and a search, get or context
  returns nothing else;
- nodes another program wrote are never read as records, returned or
  changed; a file that holds some is refused by optimize, copy_to and growth,
  which would move them;
- a write that returned is in the file completely: `add` and `upsert` write
  each node whole (vector, text, metadata, id last) before the id map names
  it, and `upsert` tombstones the old node only after the new one is whole.
  A write that did not return leaves each record absent or whole: the next
  open tombstones the memory's nodes that lack their id, and of two nodes
  with one id keeps the newer;
- readers share a lock and never wait for each other; writers (add, upsert,
  delete, link, unlink, optimize, growth, close) hold it alone.
"""

from __future__ import annotations

import builtins
import copy
import json
import os
import struct
from collections.abc import Iterable, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable

import numpy as np
import zorvane_core as zc
from numpy.typing import NDArray

from . import ids as idcodec
from . import records, where as wherelang
from .capacity import parse_capacity
from .columns import Columns
from .errors import ClosedError, DimensionError, DuplicateIdError, FullError, ZorvaneError
from .records import Hit, Record
from .rwlock import RWLock

DEFAULT_CAPACITY = 256 << 20
DEFAULT_EF = 64
EXACT_SCAN_LIMIT = 2048  # matching records at or below which a filtered search reads them all
# A batch this large, and at least a quarter of the records held, is linked
# into the index in one parallel build rather than row by row: measured, it
# pays from about 20,000 rows added to a graph at most four times as large.
BULK_MIN_ROWS = 20_000
BULK_EF_CONSTRUCTION = 100
_MAGIC = b"NVRZ"
_DISK_FULL = "Disk Full: Increase file size"
_METRICS = {m.name.lower(): m for m in zc.DistanceMetric}


def _parse_metric(metric: str | zc.DistanceMetric) -> zc.DistanceMetric:
    if isinstance(metric, zc.DistanceMetric):
        return metric
    if isinstance(metric, str) and metric.lower() in _METRICS:
        return _METRICS[metric.lower()]
    raise ValueError(f"metric must be one of {sorted(_METRICS)}, not {metric!r}")


def _header(path: str) -> tuple[int, int]:
    """(arena_used, capacity) as the file's header holds them now."""
    with builtins.open(path, "rb") as f:
        raw = f.read(0x18)
    return struct.unpack_from("<QQ", raw, 8)


def _is_database(path: str) -> bool:
    try:
        with builtins.open(path, "rb") as f:
            return f.read(4) == _MAGIC
    except FileNotFoundError:
        return False


def _distances(rows: NDArray[np.float32], query: NDArray[np.float32], metric: zc.DistanceMetric) -> NDArray:
    """The engine's distances: squared Euclidean, 1 - a·b, or -a·b."""
    if metric is zc.DistanceMetric.L2:
        diff = rows - query
        return np.einsum("ij,ij->i", diff, diff)
    dots = rows @ query
    return 1.0 - dots if metric is zc.DistanceMetric.COSINE else -dots


def _one_or_many(ids: Any) -> tuple[bool, list[Any]]:
    """(whether a single id was given, the ids as a list)."""
    if isinstance(ids, (str, int)):
        return True, [ids]
    return False, list(ids)


class Memory:
    """Records (id, vector, text, metadata) in one file, found by id, by
    vector or text, by metadata filter, and through weighted links.

    Open one with `zorvane.open`. Use it as a context manager or call
    `close()`; after `close()` every call raises ClosedError."""

    def __init__(self, path: str, *, dim: int | None, metric: zc.DistanceMetric | None, capacity: int | None,
                 grow: bool, embed: Callable[[list[str]], Any] | None) -> None:
        self.path = path
        self.grow = grow
        self._embed = embed
        self._lock = RWLock()
        self._closed = False
        if _is_database(path):
            _, stored_capacity = _header(path)
            size = max(os.path.getsize(path), stored_capacity)
            self._engine = zc.KVEngine(path, size, metric or zc.DistanceMetric.COSINE)
            self.metric = zc.DistanceMetric(self._engine.get_metric())
            if metric is not None and metric is not self.metric:
                raise ValueError(f"{path} holds a memory with metric {self.metric.name.lower()}, "
                                 f"not {metric.name.lower()}")
        else:
            self._engine = zc.KVEngine(path, capacity or DEFAULT_CAPACITY, metric or zc.DistanceMetric.COSINE)
            self.metric = metric or zc.DistanceMetric.COSINE
        self._load()
        if dim is not None:
            if self.dim is not None and dim != self.dim:
                raise ValueError(f"{path} holds vectors of dimension {self.dim}, not {dim}")
            self.dim = dim

    # -- the id map ---------------------------------------------------------

    def _load(self) -> None:
        """Reads the id map back from the nodes; tombstones the memory's own
        unfinished writes (see the module's invariants)."""
        self._by_id: dict[idcodec.Id, int] = {}
        self._by_offset: dict[int, idcodec.Id] = {}
        self._node_ids: dict[int, idcodec.Id] | None = None  # built on the first write that needs it
        self._meta: dict[int, dict[str, Any]] = {}
        self._links_in: dict[idcodec.Id, set[idcodec.Id]] | None = None
        self._context: zc.ContextManager | None = None
        self._columns: Columns | None = None
        offsets, values, marked = self._scan(records.ID_KEY, records.META_KEY)
        self.foreign_nodes = len(offsets) - sum(marked)
        if self.foreign_nodes:
            kept = [(o, v) for o, v, m in zip(offsets, values, marked) if m]
            offsets, values = [o for o, _ in kept], [v for _, v in kept]
        offsets.reverse()  # the scan lists newest first; the map is built oldest first
        values.reverse()
        decode = idcodec.decode
        # Plain JSON strings and small ints, the common cases, are read inline.
        decoded = [None if v is None else v[1:-1] if v[:1] == '"' and "\\" not in v
                   else int(v) if v.isascii() and v.isdigit() and len(v) < 19 and (v[0] != "0" or v == "0")
                   else decode(v) for v in values]
        unfinished = [o for o, i in zip(offsets, decoded) if i is None] if None in decoded else []
        # Of several nodes with one id the newest wins: dict() keeps the last.
        if unfinished:
            self._by_id = {i: o for o, i in zip(offsets, decoded) if i is not None}
        else:
            self._by_id = dict(zip(decoded, offsets))
        self._by_offset = dict(zip(self._by_id.values(), self._by_id.keys()))
        if len(self._by_offset) + len(unfinished) < len(offsets):
            unfinished += [o for o, i in zip(offsets, decoded) if i is not None and o not in self._by_offset]
        for offset in unfinished:
            self._engine.delete_node(offset)  # an add or upsert that did not finish
        self.dim = None
        for offset in self._by_offset:
            self.dim = len(self._engine.get_vector(offset))
            break

    def _scan(self, id_key: str, marker_key: str) -> tuple[list[int], list[str | None], list[bool]]:
        try:
            from .tools import _native
            scan = _native.scan_records
        except (ImportError, AttributeError):
            scan = None
        if scan is not None:
            offsets, values, marked = scan(self.path, id_key, marker_key)
            return offsets.tolist(), values, marked.tolist()
        offsets = self._engine.get_all_node_offsets()
        values = [self._engine.get_metadata(o, id_key) or None for o in offsets]
        marked = [self._engine.get_metadata(o, marker_key).startswith("{") for o in offsets]
        return offsets, values, marked

    def _put(self, record_id: idcodec.Id, offset: int) -> int | None:
        """Maps the id to `offset`, returning the offset it had. The old offset
        is let go first, so no reader sees two nodes of one id."""
        self._columns = None
        old = self._by_id.get(record_id)
        if old is not None:
            del self._by_offset[old]
            self._meta.pop(old, None)
        self._by_id[record_id] = offset
        self._by_offset[offset] = record_id
        if self._node_ids is not None:
            self._node_ids[idcodec.node_id(record_id)] = record_id
        return old

    def _drop(self, record_id: idcodec.Id) -> int | None:
        offset = self._by_id.pop(record_id, None)
        if offset is not None:
            self._columns = None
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
        """Who links to whom, by id; read from the file on first need."""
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

    # -- guards ---------------------------------------------------------------

    def _check_open(self) -> None:
        if self._closed:
            raise ClosedError(f"the memory at {self.path} is closed")

    def _vectors(self, vectors: Any, rows: int | None) -> NDArray[np.float32]:
        matrix = np.array(vectors, dtype=np.float32, ndmin=2, copy=True)
        if matrix.ndim != 2:
            raise ValueError(f"vectors must be one row or a 2-D array, not shape {matrix.shape}")
        if rows is not None and matrix.shape[0] != rows:
            raise ValueError(f"got {matrix.shape[0]} vectors for {rows} ids")
        if self.dim is not None and matrix.shape[1] != self.dim:
            raise DimensionError(f"vectors have dimension {matrix.shape[1]}, the memory holds dimension {self.dim}")
        if not np.isfinite(matrix).all():
            raise ValueError("vectors must hold finite values")
        if self.metric is zc.DistanceMetric.COSINE:
            norms = np.linalg.norm(matrix, axis=1, keepdims=True)
            np.divide(matrix, norms, out=matrix, where=norms > 0)
        return np.ascontiguousarray(matrix)

    # -- writing --------------------------------------------------------------

    def add(self, ids: Any, vectors: Any = None, texts: Any = None, metadatas: Any = None) -> None:
        """Adds new records; refuses (DuplicateIdError) an id already held or
        repeated, before anything is written. One record: a scalar id, one
        vector, a str and a dict; many: lists of each (texts and metadatas
        optional). With `embed`, vectors may be omitted and the texts embedded."""
        self._write(ids, vectors, texts, metadatas, replace=False)

    def upsert(self, ids: Any, vectors: Any = None, texts: Any = None, metadatas: Any = None) -> None:
        """Adds records, replacing completely those whose id is held: the new
        node is whole before the old one is tombstoned, and links to and from
        the record carry over. Of one id given twice, the last wins."""
        self._write(ids, vectors, texts, metadatas, replace=True)

    def _rows(self, ids: Any, vectors: Any, texts: Any, metadatas: Any):
        single, id_list = _one_or_many(ids)
        id_list = [idcodec.check_id(i) for i in id_list]
        n = len(id_list)
        text_list = ([texts] if single else list(texts)) if texts is not None else [""] * n
        meta_list = ([metadatas] if single else list(metadatas)) if metadatas is not None else [None] * n
        if len(text_list) != n or len(meta_list) != n:
            raise ValueError(f"got {n} ids, {len(text_list)} texts and {len(meta_list)} metadatas")
        if not all(isinstance(t, str) for t in text_list):
            raise TypeError("texts must be str")
        meta_list = [records.check_metadata(m) for m in meta_list]
        if vectors is None:
            if self._embed is None:
                raise ValueError("vectors are required: this memory was opened without embed")
            vectors = self._embed(text_list)
        matrix = self._vectors(vectors, n)
        return id_list, matrix, text_list, meta_list

    def _write(self, ids: Any, vectors: Any, texts: Any, metadatas: Any, *, replace: bool) -> None:
        with self._lock.write():
            self._check_open()
            id_list, matrix, text_list, meta_list = self._rows(ids, vectors, texts, metadatas)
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
            for row in rows:
                record_id = id_list[row]
                other = self._node_ids.get(idcodec.node_id(record_id))
                if other is not None and other != record_id:
                    raise ValueError(f"ids {other!r} and {record_id!r} hash to one 64-bit node id; "
                                     "use another id for one of them")
            self._store(rows, id_list, matrix, text_list, meta_list)

    def _estimate(self, rows, text_list, meta_list, dim: int) -> int:
        """Generous bytes a batch takes: the node and its index links (about
        9 KB each as inserted), its text and its metadata written once."""
        per_row = 64 + 4 * dim + 64 + 64 + 10 * 1024
        extra = sum(len(text_list[r].encode()) + 4 * len(json.dumps(meta_list[r])) + 256 for r in rows)
        return len(rows) * per_row + extra

    def _store(self, rows, id_list, matrix, text_list, meta_list, new_links=None) -> None:
        dim = matrix.shape[1]
        needed = self._estimate(rows, text_list, meta_list, dim)
        used, capacity = _header(self.path)
        if capacity - used < needed:
            self._make_room(needed, capacity - used)
        for attempt in range(2):
            before, _ = _header(self.path)
            try:
                self._store_rows(rows, id_list, matrix, text_list, meta_list, new_links)
                return
            except RuntimeError as error:
                if str(error) != _DISK_FULL:
                    raise
                self._undo_unfinished(before)
                used, capacity = _header(self.path)
                if attempt == 1:
                    raise
                self._make_room(needed * 2, capacity - used)

    def _store_rows(self, rows, id_list, matrix, text_list, meta_list, new_links=None) -> None:
        """Writes each node whole, id last: its metadata, its links in both
        directions (carried over from the record it replaces, resolved to the
        new nodes of this batch where there are some), then the id. Only then
        does the map name the new nodes and are the old ones tombstoned."""
        if len(rows) >= BULK_MIN_ROWS and 4 * len(rows) >= len(self._by_id) and \
                self._store_rows_bulk(rows, id_list, matrix, text_list, meta_list, new_links):
            return
        batch = np.ascontiguousarray(matrix[rows])
        node_ids = np.array([idcodec.node_id(id_list[r]) for r in rows], dtype=np.uint64)
        offsets = self._engine.insert_batch(node_ids, batch, [text_list[r] for r in rows])
        self._write_fields(rows, offsets, id_list, meta_list, new_links)
        self._publish(rows, offsets, id_list, meta_list, matrix)

    def _store_rows_bulk(self, rows, id_list, matrix, text_list, meta_list, new_links=None) -> bool:
        """The bulk path: the nodes are created unlinked, with their fields,
        then linked into the index in one parallel build that writes each
        list once (zorvane.tools.bulk_link), and only then get their ids. A
        kill before the ids leaves the batch absent. False when the build
        cannot run (the file is held elsewhere, or has no room): the nodes
        are then tombstoned and the caller inserts the rows itself."""
        from . import tools

        engine = self._engine
        offsets = [engine.create_node(idcodec.node_id(id_list[r]), matrix[r], text_list[r]) for r in rows]
        self._write_fields(rows, offsets, id_list, meta_list, new_links)
        self._release_engine()
        del engine
        try:
            tools.bulk_link(os.path.realpath(self.path), np.array(offsets, np.uint64),
                            ef_construction=BULK_EF_CONSTRUCTION)
            linked = True
        except (RuntimeError, ValueError, OSError):
            linked = False
        finally:
            _, capacity = _header(self.path)
            self._engine = zc.KVEngine(self.path, max(os.path.getsize(self.path), capacity), self.metric)
        if not linked:
            for offset in offsets:
                self._engine.delete_node(offset)
            return False
        self._publish(rows, offsets, id_list, meta_list, matrix)
        return True

    def _write_fields(self, rows, offsets, id_list, meta_list, new_links=None) -> None:
        """Each new node's metadata and links in both directions, all but the id.
        A record named in `new_links` takes those outgoing links instead of
        the ones of the node it replaces."""
        engine = self._engine
        pending = {id_list[row]: offset for row, offset in zip(rows, offsets)}

        def resolve(record_id: idcodec.Id) -> int | None:
            return pending.get(record_id, self._by_id.get(record_id))

        replacing = any(i in self._by_id for i in pending)
        incoming = self._incoming() if replacing else {}
        for row, offset in zip(rows, offsets):
            record_id = id_list[row]
            old = self._by_id.get(record_id)
            links = self._read_links(old) if old is not None else []
            if new_links is not None and record_id in new_links:
                links = new_links[record_id]
            for key, value in records.entries(record_id, meta_list[row], links)[:-1]:
                engine.set_metadata(offset, key, value)
            for target, weight in links:
                target_offset = resolve(target)
                if target_offset is not None:
                    engine.add_edge(offset, target_offset, weight)
            for source in incoming.get(record_id, ()) if old is not None else ():
                source_offset = self._by_id.get(source)
                if source_offset is None or source in pending:
                    continue  # gone, or re-linked by its own row of this batch
                for target, weight in self._read_links(source_offset):
                    if target == record_id:
                        engine.add_edge(source_offset, offset, weight)

    def _publish(self, rows, offsets, id_list, meta_list, matrix) -> None:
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
        and made after the write began."""
        for offset in self._engine.get_all_node_offsets():
            if offset >= arena_before and offset not in self._by_offset:
                if self._engine.get_metadata(offset, records.META_KEY) or not self._engine.get_all_metadata(offset):
                    self._engine.delete_node(offset)

    def delete(self, ids: Any) -> int:
        """Tombstones the records with these ids; returns how many there were.
        Ids the memory does not hold are ignored."""
        with self._lock.write():
            self._check_open()
            _, id_list = _one_or_many(ids)
            count = 0
            for record_id in id_list:
                offset = self._drop(idcodec.check_id(record_id))
                if offset is not None:
                    self._engine.delete_node(offset)
                    count += 1
            if count:
                self._engine.sync()
            return count

    # -- reading --------------------------------------------------------------

    def __len__(self) -> int:
        self._check_open()
        return len(self._by_id)

    def __contains__(self, record_id: object) -> bool:
        self._check_open()
        return record_id in self._by_id

    def ids(self) -> list[idcodec.Id]:
        """Every id held, oldest record first."""
        self._check_open()
        return [self._by_offset[o] for o in sorted(self._by_offset)]

    def _record(self, record_id: idcodec.Id, offset: int) -> Record:
        engine = self._engine
        return Record(record_id, np.array(engine.get_vector(offset)), engine.get_text(offset),
                      copy.deepcopy(self._metadata_of(offset)))

    def get(self, ids: Any) -> Any:
        """The records with these ids, None for an id not held; one record
        (or None) for a scalar id."""
        with self._lock.read():
            self._check_open()
            single, id_list = _one_or_many(ids)
            out = []
            for record_id in id_list:
                offset = self._by_id.get(record_id)
                out.append(None if offset is None else self._record(record_id, offset))
            return out[0] if single else out

    # -- search ---------------------------------------------------------------

    def search(self, query: Any, k: int = 10, where: dict[str, Any] | None = None,
               ef: int | None = None) -> list[Hit] | list[list[Hit]]:
        """The k records nearest to `query` (a vector, or a text with
        `embed`), closest first, among those matching `where` when given.

        Returns min(k, matching records) hits. The index is approximate; a
        filtered search that its beam cannot fill, even widened to the whole
        memory, and every search over few matches, reads the matching
        vectors and is exact. A 2-D query (or a list of texts) returns one
        list per row, searched on threads."""
        with self._lock.read():
            self._check_open()
            if isinstance(query, str) or (isinstance(query, list) and query and isinstance(query[0], str)):
                if self._embed is None:
                    raise ValueError("a text query needs a memory opened with embed")
                texts = [query] if isinstance(query, str) else query
                matrix = self._vectors(self._embed(texts), len(texts))
                many = not isinstance(query, str)
            else:
                raw = np.asarray(query, dtype=np.float32)
                many = raw.ndim == 2
                matrix = self._vectors(raw, None)
            _, equalities = wherelang.compile_where(where) if where is not None else (None, [])
            if k <= 0 or not self._by_id:
                return [[] for _ in matrix] if many else []
            beam = max(ef or DEFAULT_EF, k)
            search = lambda row: self._search_one(row, k, where, equalities, beam)  # noqa: E731
            if not many:
                return search(matrix[0])
            workers = min(len(matrix), os.cpu_count() or 1)
            if workers <= 1:
                return [search(row) for row in matrix]
            with ThreadPoolExecutor(max_workers=workers) as pool:
                return list(pool.map(search, matrix))

    def _view(self) -> Columns:
        columns = self._columns
        if columns is None:
            columns = Columns(sorted(self._by_offset), self._metadata_of, self._engine.get_vector)
            self._columns = columns
        return columns

    def _search_one(self, query, k, where, equalities, beam) -> list[Hit]:
        engine = self._engine
        columns = self._view()
        if where is None:
            rows = None
            want = min(k, len(columns))
        else:
            rows = np.flatnonzero(columns.mask(where))
            want = min(k, len(rows))
            if want == 0:
                return []
            if len(rows) <= max(EXACT_SCAN_LIMIT, beam):
                return self._hits(self._exact(columns, query, rows, k))
        pairs = [(records.filter_key(key), wherelang.canonical(value)) for key, value in equalities]
        allowed = None if rows is None else set(columns.offsets[rows].tolist())
        widest = max(engine.total_count(), beam)
        request = min(k + self.foreign_nodes, widest)
        while True:
            found = engine.search_knn_filtered(query, request, beam, pairs) if pairs else \
                engine.search_knn(query, request, beam)
            hits = [(o, d) for o, d in found if o in self._by_offset and (allowed is None or o in allowed)][:k]
            if len(hits) >= want:
                return self._hits(hits)
            if beam >= widest:
                break
            beam = min(beam * 2, widest)
            request = min(max(request, beam), widest)
        return self._hits(self._exact(columns, query, rows, k))

    def _exact(self, columns: Columns, query, rows, k: int) -> list[tuple[int, float]]:
        """The k nearest of the given rows (all rows for None) by reading
        their vectors: exact, ties broken by offset."""
        matrix = columns.matrix()
        offsets = columns.offsets
        if rows is not None:
            matrix, offsets = matrix[rows], offsets[rows]
        if len(offsets) == 0:
            return []
        distances = _distances(matrix, query, self.metric).astype(np.float32)
        order = np.lexsort((offsets, distances))[:k]
        return [(int(offsets[i]), float(distances[i])) for i in order]

    def _hits(self, pairs: Iterable[tuple[int, float]]) -> list[Hit]:
        out = []
        for offset, distance in pairs:
            record_id = self._by_offset.get(offset)
            if record_id is not None:
                out.append(Hit(record_id, float(distance), self._engine.get_text(offset),
                               copy.deepcopy(self._metadata_of(offset))))
        return out

    # -- links and context ------------------------------------------------------

    def link(self, a: idcodec.Id, b: idcodec.Id, weight: float = 1.0) -> None:
        """A directed, weighted link from record a to record b (a second link
        from a to b sets its weight)."""
        self.link_many([(a, b, weight)])

    def link_many(self, links: Iterable[tuple[idcodec.Id, idcodec.Id, float]]) -> None:
        """Makes each (a, b, weight) link as `link` does, with one sync for
        all. The records must be held; a missing one raises KeyError before
        anything is written."""
        with self._lock.write():
            self._check_open()
            links = [(a, b, float(w)) for a, b, w in links]
            for a, b, _ in links:
                if a not in self._by_id or b not in self._by_id:
                    raise KeyError(f"the memory holds no record with id {a if a not in self._by_id else b!r}")
            relink: dict[idcodec.Id, list[tuple[idcodec.Id, float]]] = {}
            written = False
            for a, b, weight in links:
                old = relink[a] if a in relink else self._read_links(self._by_id[a])
                new = [(t, w) for t, w in old if t != b] + [(b, weight)]
                if a in relink or any(t == b and w > weight for t, w in old):
                    # Context follows the strongest of a node's edges to b, and
                    # edges are never removed: a lower weight needs a new node.
                    relink[a] = new
                else:
                    self._engine.add_edge(self._by_id[a], self._by_id[b], weight)
                    self._engine.set_metadata(self._by_id[a], records.LINKS_KEY, records.encode_links(new))
                    written = True
                self._incoming().setdefault(b, set()).add(a)
            if written:
                self._engine.sync()
            if relink:
                self._relink(relink)

    def unlink(self, a: idcodec.Id, b: idcodec.Id) -> bool:
        """Removes the link from record a to record b; returns whether there
        was one. Context no longer flows from a to b afterwards."""
        return self.unlink_many([(a, b)]) == 1

    def unlink_many(self, pairs: Iterable[tuple[idcodec.Id, idcodec.Id]]) -> int:
        """Removes each (a, b) link; returns how many there were. Record a
        must be held (KeyError otherwise, before anything is written)."""
        with self._lock.write():
            self._check_open()
            pairs = list(pairs)
            for a, _ in pairs:
                if a not in self._by_id:
                    raise KeyError(f"the memory holds no record with id {a!r}")
            relink: dict[idcodec.Id, list[tuple[idcodec.Id, float]]] = {}
            removed = 0
            for a, b in pairs:
                old = relink[a] if a in relink else self._read_links(self._by_id[a])
                if any(t == b for t, _ in old):
                    relink[a] = [(t, w) for t, w in old if t != b]
                    removed += 1
            if relink:
                self._relink(relink)
            for a, b in pairs:
                self._incoming().get(b, set()).discard(a)
            return removed

    def _relink(self, new_links: dict[idcodec.Id, list[tuple[idcodec.Id, float]]]) -> None:
        """Gives the records in `new_links` those outgoing links. An engine
        node's edges only grow, and context also flows through tombstoned
        nodes, so each record is rewritten as a new node, and so is every
        record linking to one of them: then no live node keeps an edge to a
        node that still holds the old links, and within the two hops context
        spreads, nothing reaches a dropped target."""
        incoming = self._incoming()
        rewrite = list(new_links)
        for record_id in new_links:
            rewrite += [s for s in incoming.get(record_id, ()) if s in self._by_id and s not in rewrite]
        engine = self._engine
        offsets = [self._by_id[i] for i in rewrite]
        matrix = np.stack([np.array(engine.get_vector(o), dtype=np.float32) for o in offsets])
        texts = [engine.get_text(o) for o in offsets]
        metas = [copy.deepcopy(self._metadata_of(o)) for o in offsets]
        self._store(list(range(len(rewrite))), rewrite, matrix, texts, metas, new_links)

    def links(self, a: idcodec.Id) -> list[tuple[idcodec.Id, float]]:
        """The links from record a, oldest first, to records still held."""
        with self._lock.read():
            self._check_open()
            offset = self._by_id.get(a)
            if offset is None:
                raise KeyError(f"the memory holds no record with id {a!r}")
            return [(t, w) for t, w in self._read_links(offset) if t in self._by_id]

    def context(self, focus: Any, k: int = 5) -> list[Record]:
        """The records that matter given the ones in focus, most activated
        first: activation spreads from each focus record along the links, two
        hops deep. Live records only, without repeats and without the focus."""
        with self._lock.write():  # the context manager holds state of its own
            self._check_open()
            _, focus_ids = _one_or_many(focus)
            if self._context is None:
                self._context = zc.ContextManager(self._engine)
            seen = set(focus_ids)
            out: list[Record] = []
            for record_id in focus_ids:
                offset = self._by_id.get(record_id)
                if offset is None:
                    raise KeyError(f"the memory holds no record with id {record_id!r}")
                self._context.observe(offset)
                for node in self._context.get_context():
                    found = self._by_offset.get(node)
                    if found is not None and found not in seen:
                        seen.add(found)
                        out.append(self._record(found, node))
            return out[:k]

    # -- space ------------------------------------------------------------------

    def stats(self) -> dict[str, Any]:
        """capacity, used and free bytes of the file, live records, tombstoned
        nodes, and the vector dimension."""
        with self._lock.read():
            self._check_open()
            used, capacity = _header(self.path)
            return {"capacity": capacity, "used": used, "free": capacity - used, "live": len(self._by_id),
                    "deleted": self._engine.total_count() - self._engine.count(), "dims": self.dim}

    def _refuse_foreign(self, what: str) -> None:
        if self.foreign_nodes:
            raise ZorvaneError(f"{self.path} holds {self.foreign_nodes} nodes another program wrote; "
                               f"{what} would move them, so it is refused")

    def _make_room(self, needed: int, free: int) -> None:
        _, capacity = _header(self.path)
        if not self.grow:
            raise FullError(f"{self.path} has {free} bytes free of {capacity} and the write needs about {needed}; "
                            f"copy the memory to a larger file with copy_to(dst, capacity=...)")
        self._refuse_foreign("growing the file")
        new_capacity = capacity * 2
        while new_capacity - capacity + free < needed * 2:
            new_capacity *= 2
        self._rewrite(new_capacity)

    def _rewrite(self, capacity: int) -> None:
        """Replaces the file by a packed copy of the given capacity, with a
        rebuilt index, under the same path: a kill at any moment leaves the
        old or the new file whole there."""
        from . import tools

        # Through a symlink the file it names is rewritten, and the link stays.
        target = os.path.realpath(self.path)
        folder, name = os.path.split(target)
        temporary = os.path.join(folder, f".{name}.rewrite")
        if os.path.exists(temporary):
            os.remove(temporary)  # left by a rewrite that was killed
        self._release_engine()
        try:
            tools.compact(target, temporary, size_bytes=capacity)
            os.replace(temporary, target)
            directory = os.open(folder, os.O_RDONLY)
            try:
                os.fsync(directory)
            finally:
                os.close(directory)
        finally:
            if os.path.exists(temporary):
                os.remove(temporary)
            self._reopen()

    def _release_engine(self) -> None:
        # Everything that holds the engine lets it go, so the file closes.
        self._context = None
        self._columns = None
        self._engine = None

    def _reopen(self) -> None:
        _, capacity = _header(self.path)
        self._engine = zc.KVEngine(self.path, max(os.path.getsize(self.path), capacity), self.metric)
        dim = self.dim
        self._load()
        if self.dim is None:
            self.dim = dim

    def optimize(self) -> None:
        """Rebuilds the index and rewrites the file packed, under the same
        path, at the same capacity. Ids, vectors, texts, metadata and links
        stay; the file takes about a quarter of the space and a cold first
        query reads far fewer pages."""
        with self._lock.write():
            self._check_open()
            self._refuse_foreign("optimize")
            _, capacity = _header(self.path)
            self._rewrite(capacity)

    def copy_to(self, dst: str | os.PathLike[str], capacity: int | str | None = None) -> None:
        """Writes a packed copy of the memory, with a rebuilt index, to `dst`
        (which must not exist), at `capacity` (default: this file's)."""
        from . import tools

        with self._lock.write():
            self._check_open()
            self._refuse_foreign("copy_to")
            _, own_capacity = _header(self.path)
            size = parse_capacity(capacity) if capacity is not None else own_capacity
            self._release_engine()
            try:
                tools.compact(self.path, os.fspath(dst), size_bytes=size)
            finally:
                self._reopen()

    # -- lifetime -----------------------------------------------------------------

    def close(self) -> None:
        """Closes the file; later calls raise ClosedError. Closing twice is fine."""
        with self._lock.write():
            if not self._closed:
                self._release_engine()
                self._closed = True

    def __enter__(self) -> Memory:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"{len(self._by_id)} records"
        return f"<zorvane.Memory {self.path!r}: {state}>"


def open(path: str | os.PathLike[str], *, dim: int | None = None, metric: str | zc.DistanceMetric | None = None,  # noqa: A001
         capacity: int | str | None = None, grow: bool = True,
         embed: Callable[[list[str]], Any] | None = None) -> Memory:
    """Opens the memory at `path`, creating it if needed.

    A new file takes `metric` ("cosine" by default, "l2", "inner_product")
    and `capacity` (bytes or a size such as "2 GiB"; default 256 MiB, a
    sparse file that takes disk only as it fills, and that grows by doubling
    when full unless grow=False). Its dimension is `dim`, or the first
    vector's. Reopening with a metric or dim other than the file's raises
    ValueError naming both; leaving them out takes the file's. `embed`, a
    function from a list of texts to vectors, lets add and search take texts."""
    return Memory(os.fspath(path), dim=dim, metric=None if metric is None else _parse_metric(metric),
                  capacity=None if capacity is None else parse_capacity(capacity), grow=grow, embed=embed)
