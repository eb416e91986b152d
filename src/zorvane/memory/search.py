"""Search: the k records nearest to a query, optionally among those a
`where` filter matches.

Invariants:
- only records the id map names are returned, each once, closest first;
- a search returns min(k, matching records) hits, for any k, filtered or
  not: a filtered search whose beam, widened to the whole file, cannot fill
  k, and every search over few matches, reads the matching vectors and is
  exact. The figures handed to the engine never exceed the file's nodes;
- which records match is decided by the column view (columns.py) alone;
  the engine's equality filter only narrows the index walk. The view is
  made on the first filtered search and then kept up to date by the id map
  (idmap.py) at every write, never rebuilt.
"""

from __future__ import annotations

import importlib
import os
import weakref
from collections.abc import Callable, Container, Iterable
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np
import zorvane_core as zc
from numpy.typing import NDArray

from .. import ids as idcodec
from .. import records, where as wherelang
from ..columns import Columns
from ..errors import ClosedError
from ..records import Hit, Record
from . import hits as hitbuild
from .query import query_matrix
from .unlinked import Unlinked, distances
from .width import default_ef

EXACT_SCAN_LIMIT = 2048  # matching records at or below which a filtered search reads them all
_ENGINE_INT_MAX = 2**31 - 1  # the engine takes k and ef_search as signed 32-bit ints


def _tools_native() -> Any:
    """The tools' native module, imported on first need."""
    return importlib.import_module("..tools._native", __package__)


def _count(name: str, value: Any, *, least: int) -> int:
    """`value` as an int of at least `least`; numpy integers are ints, bools are not."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < least:
        raise ValueError(f"{name} must be {least} or more, not {value}")
    return int(value)


def _merge(found: list[tuple[int, float]], waiting: list[tuple[int, float]]) -> list[tuple[int, float]]:
    """The graph's hits and the waiting records' as one list, closest first,
    each node once (a node a killed build left half linked may be in both)."""
    seen = {o for o, _ in found}
    merged = found + [(o, d) for o, d in waiting if o not in seen]
    merged.sort(key=lambda pair: (pair[1], pair[0]))
    return merged


def _weakly(method: Callable[..., Any]) -> Callable[..., Any]:
    if not hasattr(method, "__self__"):
        return method  # not bound to the memory: holds no cycle through it
    ref = weakref.WeakMethod(method)  # type: ignore[arg-type]

    def call(*args: Any) -> Any:
        bound = ref()
        if bound is None:
            raise ClosedError("the memory this view read from is gone")
        return bound(*args)

    return call


class Search:
    _file: str
    _fd: int | None
    metric: zc.DistanceMetric
    _engine: Any
    _by_id: dict[idcodec.Id, int]
    _by_offset: dict[int, idcodec.Id]
    _meta: dict[int, dict[str, Any]]
    dim: int | None
    _columns: Columns | None
    _file_view: Any
    _unlinked: Unlinked
    foreign_nodes: int

    def _search(self, query: Any, k: int, where: dict[str, Any] | None, ef: int | None, embed: Any) -> Any:
        k = _count("k", k, least=0)
        if ef is not None:
            ef = _count("ef", ef, least=1)
        with self._lock.read():
            self._check_open()
            if isinstance(query, str) or (isinstance(query, list) and query and isinstance(query[0], str)):
                if embed is None:
                    raise ValueError("a text query needs a memory opened with embed")
                texts = [query] if isinstance(query, str) else query
                matrix = self._vectors(embed(texts), len(texts))
                many = not isinstance(query, str)
            else:
                matrix = query_matrix(query, self.dim, self.metric)
                many = (query.ndim if isinstance(query, np.ndarray) else np.ndim(query)) == 2
            _, equalities = wherelang.compile_where(where) if where is not None else (None, [])
            if k == 0 or not self._by_id:
                return [[] for _ in matrix] if many else []
            # A beam wider than the file, or than the records a k asks for,
            # finds nothing more: the engine's figures stay within the file.
            widest = min(max(self._engine.total_count(), 1), _ENGINE_INT_MAX)
            width = default_ef(k, len(self._by_id)) if ef is None else ef
            beam = min(max(width, min(k, len(self._by_id))), widest)
            # One view for every row of the query: its row numbers are its own.
            columns = None if where is None else self._view()

            def search(row: NDArray[np.float32]) -> list[Hit]:
                return self._search_one(row, k, where, columns, equalities, beam, widest)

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
            # The view calls back into the memory weakly: a memory dropped
            # without close() lets its file go at once, not at the next
            # collection of reference cycles.
            columns = Columns(self._by_offset, _weakly(self._read_fields), _weakly(self._read_vectors))
            self._columns = columns
        return columns

    def _mapped_file(self) -> Any:
        """The column view reads through a read-only mapping of its own, of
        the file the memory holds open (never looked up by name again), kept
        until the memory moves to another file or closes, so that repeated
        reads find their pages mapped. Readers may race to make it; each
        keeps the one it made."""
        view = self._file_view
        if view is None:
            held = self._fd
            view = self._file_view = _tools_native().FileView(
                self._file if held is None else f"/proc/self/fd/{held}")
        return view

    def _read_fields(self, offsets: NDArray[np.uint64], names: list[str]) -> Any:
        keys = [records.filter_key(name) for name in names]
        return _tools_native().read_fields(self._mapped_file(), offsets, keys)

    def _read_vectors(self, offsets: NDArray[np.uint64]) -> NDArray[np.float32]:
        matrix: NDArray[np.float32] = _tools_native().read_vectors(self._mapped_file(), offsets)
        return matrix

    def _search_one(self, query: NDArray[np.float32], k: int, where: dict[str, Any] | None,
                    columns: Columns | None, equalities: list[tuple[str, Any]], beam: int,
                    widest: int) -> list[Hit]:
        engine = self._engine
        rows = None
        if where is None or columns is None:
            want = min(k, len(self._by_offset))
        else:
            rows = columns.matches(where)
            want = min(k, len(rows))
            if want == 0:
                return []
            if len(rows) <= max(EXACT_SCAN_LIMIT, beam):
                return self._hits(self._exact(query, columns, rows, k))
        # The engine's own filter only narrows what it walks: every hit is
        # checked against the matching rows, which decide.
        pairs = [(records.filter_key(key), wherelang.canonical(value)) for key, value in equalities]
        matching = None if rows is None else columns.offsets(rows)
        allowed = None if matching is None else set(matching.tolist())
        # Records not linked into the graph yet are read exactly, beside it.
        waiting = self._unlinked.nearest(query, k, self.metric, matching) if self._unlinked else []
        # Nodes that are not records (another program's, the journal) may take places.
        request = min(k + self.foreign_nodes + 1, widest)
        while True:
            found = engine.search_knn_filtered(query, request, beam, pairs) if pairs else \
                engine.search_knn(query, request, beam)
            if waiting:
                graph = [(o, d) for o, d in found if o in self._by_offset and (allowed is None or o in allowed)]
                merged = _merge(graph, waiting)[:k]
                # The graph's next hits lie past the last node it gave (the
                # ones the filter or the map refused included): the waiting
                # records decide the places before that only.
                if len(found) >= request and merged and merged[-1][1] > found[-1][1]:
                    merged = []
                hits = self._hits(merged, limit=k)
            else:
                hits = self._hits(found, limit=k, allowed=allowed)
            if len(hits) >= want:
                return hits
            if beam >= widest:
                break
            beam = min(beam * 2, widest)
            request = min(max(request, beam), widest)
        return self._hits(self._exact(query, columns or self._view(), rows, k))

    def _exact(self, query: NDArray[np.float32], columns: Columns, rows: NDArray[np.intp] | None,
               k: int) -> list[tuple[int, float]]:
        """The k nearest of the view's given rows (every record for None) by
        reading their vectors: exact, ties broken by offset."""
        if rows is None:
            rows = columns.rows()
        if len(rows) == 0:
            return []
        offsets = columns.offsets(rows)
        found = distances(columns.vectors(rows), query, self.metric).astype(np.float32)
        order = np.lexsort((offsets, found))[:k]
        return [(int(offsets[i]), float(found[i])) for i in order]

    def _hits(self, pairs: Iterable[tuple[int, float]], *, limit: int | None = None,
              allowed: Container[int] | None = None) -> list[Hit]:
        return hitbuild.build(pairs, self._by_offset, self._meta, self._metadata_of, self._engine.get_text,
                              limit=limit, allowed=allowed)

    def _record(self, record_id: idcodec.Id, offset: int) -> Record:
        engine = self._engine
        return Record(record_id, np.array(engine.get_vector(offset)), engine.get_text(offset),
                      hitbuild.own_metadata(self._metadata_of(offset)))
