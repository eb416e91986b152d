"""The records written but not yet linked into the index's graph.

The memory writes every record unlinked, durable and in the id map at once,
and links them into the graph in batches (write.py). Until then no walk of
the graph reaches them, so every search also reads them here, exactly.

Invariants:
- the set holds exactly the records of the id map whose node has no level
  table: a record enters when it is published and leaves when it is
  replaced, deleted or linked; at open it is read back from the nodes
  (idmap.py), so a batch that a kill interrupted is linked again later;
- each row's vector is the one stored in its node, so distances here are
  the graph's distances;
- `nearest` returns each offset once, closest first, ties by offset.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import zorvane_core as zc
from numpy.typing import NDArray


def distances(rows: NDArray[np.float32], query: NDArray[np.float32], metric: zc.DistanceMetric) -> NDArray[Any]:
    """The engine's distances: squared Euclidean, 1 - a·b, or -a·b."""
    if metric is zc.DistanceMetric.L2:
        diff = rows - query
        return np.einsum("ij,ij->i", diff, diff)
    dots = rows @ query
    return 1.0 - dots if metric is zc.DistanceMetric.COSINE else -dots


class Unlinked:
    def __init__(self) -> None:
        self._slots: dict[int, int] = {}  # offset -> row of the buffers
        self._offsets = np.zeros(0, np.uint64)
        self._matrix: NDArray[np.float32] | None = None
        self._rows = 0  # rows used, the removed ones included
        self._removed = 0

    def __len__(self) -> int:
        return len(self._slots)

    def __contains__(self, offset: int) -> bool:
        return offset in self._slots

    def add(self, offsets: list[int], matrix: NDArray[np.float32]) -> None:
        """Adds nodes with their vectors (one row each, in order)."""
        if not offsets:
            return
        if self._matrix is None or self._matrix.shape[1] != matrix.shape[1]:
            self._matrix = np.zeros((0, matrix.shape[1]), np.float32)
        need = self._rows + len(offsets)
        if need > len(self._offsets):
            self._compact()
            need = self._rows + len(offsets)
            size = max(need, 2 * self._rows, 64)
            grown = np.zeros((size, self._matrix.shape[1]), np.float32)
            grown[:self._rows] = self._matrix[:self._rows]
            self._matrix = grown
            self._offsets = np.resize(self._offsets, size)
            self._offsets[self._rows:] = 0
        self._matrix[self._rows:need] = matrix
        self._offsets[self._rows:need] = offsets
        for row, offset in enumerate(offsets, self._rows):
            self._slots[offset] = row
        self._rows = need

    def discard(self, offset: int) -> None:
        row = self._slots.pop(offset, None)
        if row is not None:
            self._offsets[row] = 0  # offset 0 is no node: the row is skipped
            self._removed += 1
            if not self._slots:
                self.clear()

    def clear(self) -> None:
        self._slots.clear()
        self._offsets = np.zeros(0, np.uint64)
        self._matrix = None
        self._rows = self._removed = 0

    def offsets(self) -> NDArray[np.uint64]:
        """The live nodes, in the order they were added."""
        offsets = self._offsets[:self._rows]
        return offsets[offsets != 0].copy()

    def nearest(self, query: NDArray[np.float32], k: int, metric: zc.DistanceMetric,
                allowed: NDArray[np.uint64] | None = None) -> list[tuple[int, float]]:
        """The k nearest live rows (among `allowed` when given)."""
        if not self._slots or self._matrix is None:
            return []
        offsets = self._offsets[:self._rows]
        found = distances(self._matrix[:self._rows], query, metric).astype(np.float32)
        keep = offsets != 0
        if allowed is not None:
            keep &= np.isin(offsets, allowed)
        rows = np.flatnonzero(keep)
        order = rows[np.lexsort((offsets[rows], found[rows]))][:k]
        return [(int(offsets[i]), float(found[i])) for i in order]

    def _compact(self) -> None:
        """Drops the removed rows, keeping the order of the others."""
        if not self._removed or self._matrix is None:
            return
        live = np.flatnonzero(self._offsets[:self._rows] != 0)
        self._matrix[:len(live)] = self._matrix[live]
        self._offsets[:len(live)] = self._offsets[live]
        self._offsets[len(live):] = 0
        self._rows = len(live)
        self._removed = 0
        self._slots = {int(o): row for row, o in enumerate(self._offsets[:self._rows])}
