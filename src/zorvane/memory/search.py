"""Search: the k records nearest to a query, optionally among those a
`where` filter matches.

Invariants:
- only records the id map names are returned, each once, closest first;
- a search returns min(k, matching records) hits: a filtered search whose
  beam, widened to the whole file, cannot fill k, and every search over few
  matches, reads the matching vectors and is exact.
"""

from __future__ import annotations

import copy
import os
from collections.abc import Iterable
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np
import zorvane_core as zc
from numpy.typing import NDArray

from .. import ids as idcodec
from .. import records, where as wherelang
from ..columns import Columns
from ..records import Hit, Record

DEFAULT_EF = 64
EXACT_SCAN_LIMIT = 2048  # matching records at or below which a filtered search reads them all


def _distances(rows: NDArray[np.float32], query: NDArray[np.float32], metric: zc.DistanceMetric) -> NDArray[Any]:
    """The engine's distances: squared Euclidean, 1 - a·b, or -a·b."""
    if metric is zc.DistanceMetric.L2:
        diff = rows - query
        return np.einsum("ij,ij->i", diff, diff)
    dots = rows @ query
    return 1.0 - dots if metric is zc.DistanceMetric.COSINE else -dots


class Search:
    metric: zc.DistanceMetric
    _engine: Any
    _by_id: dict[idcodec.Id, int]
    _by_offset: dict[int, idcodec.Id]
    _columns: Columns | None
    foreign_nodes: int

    def _search(self, query: Any, k: int, where: dict[str, Any] | None, ef: int | None, embed: Any) -> Any:
        with self._lock.read():
            self._check_open()
            if isinstance(query, str) or (isinstance(query, list) and query and isinstance(query[0], str)):
                if embed is None:
                    raise ValueError("a text query needs a memory opened with embed")
                texts = [query] if isinstance(query, str) else query
                matrix = self._vectors(embed(texts), len(texts))
                many = not isinstance(query, str)
            else:
                raw = np.asarray(query, dtype=np.float32)
                many = raw.ndim == 2
                matrix = self._vectors(raw, None)
            _, equalities = wherelang.compile_where(where) if where is not None else (None, [])
            if k <= 0 or not self._by_id:
                return [[] for _ in matrix] if many else []
            beam = max(ef or DEFAULT_EF, k)

            def search(row: NDArray[np.float32]) -> list[Hit]:
                return self._search_one(row, k, where, equalities, beam)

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

    def _search_one(self, query: NDArray[np.float32], k: int, where: dict[str, Any] | None,
                    equalities: list[tuple[str, Any]], beam: int) -> list[Hit]:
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
        # Nodes that are not records (another program's, the journal) may take places.
        request = min(k + self.foreign_nodes + 1, widest)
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

    def _exact(self, columns: Columns, query: NDArray[np.float32], rows: Any, k: int) -> list[tuple[int, float]]:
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

    def _record(self, record_id: idcodec.Id, offset: int) -> Record:
        engine = self._engine
        return Record(record_id, np.array(engine.get_vector(offset)), engine.get_text(offset),
                      copy.deepcopy(self._metadata_of(offset)))
