"""A search's query vectors: checked and scaled as the write path checks and
scales stored vectors, with less work for the common case.

Invariants:
- accepts and refuses exactly what the write path's vector check does for
  a query (one row or a 2-D array, the memory's dimension, finite values),
  with its errors;
- returns a new C-contiguous float32 matrix holding, bit for bit, what that
  check returns: under cosine each row divided by its float32 norm
  (sqrt of the sum of squares, as numpy's vector norm reduces it), rows of
  norm 0 left as they are.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import zorvane_core as zc
from numpy.typing import NDArray

from ..errors import DimensionError

_sqrt = np.sqrt
_sum = np.add.reduce
_mul = np.multiply
_div = np.divide
_finite = np.isfinite


def query_matrix(query: Any, dim: int | None, metric: zc.DistanceMetric) -> NDArray[np.float32]:
    matrix = np.array(query, dtype=np.float32, ndmin=2, copy=True)
    if matrix.ndim != 2:
        raise ValueError(f"vectors must be one row or a 2-D array, not shape {matrix.shape}")
    if dim is not None and matrix.shape[1] != dim:
        raise DimensionError(f"vectors have dimension {matrix.shape[1]}, the memory holds dimension {dim}")
    if matrix.shape[1] == 0:
        raise DimensionError("vectors must have at least one dimension")
    if metric is not zc.DistanceMetric.COSINE:
        if not _finite(matrix).all():
            raise ValueError("vectors must hold finite values")
        return np.ascontiguousarray(matrix)
    norms = _sqrt(_sum(_mul(matrix, matrix), axis=1, keepdims=True))
    # A NaN or an infinity makes its row's norm one too; a norm that is not
    # finite may also come of large finite values, so only then is every
    # value looked at.
    if len(norms) == 1:
        norm = float(norms[0, 0])
        if not math.isfinite(norm) and not _finite(matrix).all():
            raise ValueError("vectors must hold finite values")
        if norm > 0:
            _div(matrix, norms, out=matrix)
        return np.ascontiguousarray(matrix)
    if not _finite(norms).all() and not _finite(matrix).all():
        raise ValueError("vectors must hold finite values")
    _div(matrix, norms, out=matrix, where=norms > 0)
    return np.ascontiguousarray(matrix)
