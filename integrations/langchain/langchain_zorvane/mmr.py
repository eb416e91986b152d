"""Maximal marginal relevance: picks, one at a time, the candidate that is
most similar to the query and least similar to those already picked.

Similarity here is always the cosine similarity, whatever the store's
metric, so that lambda_mult weighs two quantities on the same scale. A zero
vector has similarity 0 to everything."""

import numpy as np
from numpy.typing import NDArray


def _unit_rows(rows: NDArray[np.float32]) -> NDArray[np.float64]:
    rows = np.asarray(rows, dtype=np.float64)
    norms = np.linalg.norm(rows, axis=-1, keepdims=True)
    return np.divide(rows, norms, out=np.zeros_like(rows), where=norms > 0)


def select(query: NDArray[np.float32], candidates: NDArray[np.float32], k: int, lambda_mult: float) -> list[int]:
    """Indices into `candidates` of up to k picks, in the order picked; the
    first is always the candidate most similar to the query."""
    count = min(k, len(candidates))
    if count <= 0:
        return []
    unit = _unit_rows(candidates)
    to_query = unit @ _unit_rows(query)
    picked = [int(np.argmax(to_query))]
    # The highest similarity of every candidate to any picked one so far.
    redundancy = unit @ unit[picked[0]]
    while len(picked) < count:
        scores = lambda_mult * to_query - (1.0 - lambda_mult) * redundancy
        scores[picked] = -np.inf
        best = int(np.argmax(scores))
        picked.append(best)
        np.maximum(redundancy, unit @ unit[best], out=redundancy)
    return picked
