"""Exact nearest neighbours by reading every candidate's vector: the answer
of last resort when the index, searched with a beam as wide as the file, still
returns fewer than k.

That happens when nodes cannot be reached through the index: many nodes with
one identical vector (duplicate texts) link poorly to each other, and
tombstoned nodes keep their place in the graph. The scan returns the same
distances as the engine for the store's metric, ties broken by offset."""

import heapq

import numpy as np
import zorvane_core as zc
from numpy.typing import NDArray

_CHUNK = 4096  # vectors read at a time, so memory stays bounded on big files


def _matches(engine: zc.KVEngine, offset: int, pairs: list[tuple[str, str]]) -> bool:
    if not pairs:
        return True
    fields = dict(engine.get_all_metadata(offset))
    return all(fields.get(key) == value for key, value in pairs)


def _distances(rows: NDArray[np.float32], query: NDArray[np.float32], metric: zc.DistanceMetric) -> NDArray[np.float32]:
    if metric is zc.DistanceMetric.L2:
        diff = rows - query
        return np.einsum("ij,ij->i", diff, diff)
    dots = rows @ query
    return 1.0 - dots if metric is zc.DistanceMetric.COSINE else -dots


def nearest(
    engine: zc.KVEngine,
    offsets: list[int],
    query: NDArray[np.float32],
    k: int,
    metric: zc.DistanceMetric,
    pairs: list[tuple[str, str]],
) -> list[tuple[int, float]]:
    """The k (offset, distance) pairs nearest to `query` among `offsets` whose
    metadata matches every pair, closest first."""
    best: list[tuple[float, int]] = []
    candidates = [o for o in offsets if _matches(engine, o, pairs)]
    for start in range(0, len(candidates), _CHUNK):
        chunk = candidates[start : start + _CHUNK]
        # np.stack copies: no view of the file outlives this call.
        rows = np.stack([engine.get_vector(o) for o in chunk])
        best = heapq.nsmallest(k, best + list(zip(_distances(rows, query, metric).tolist(), chunk)))
    return [(offset, distance) for distance, offset in best]
