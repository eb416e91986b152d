"""The distance metrics a store can use, and how the memory's distances
become relevance scores.

The distances (smaller is closer) are 1 - a·b for COSINE, the squared
Euclidean distance for L2 and -a·b for INNER_PRODUCT. Under COSINE the
memory stores and queries unit vectors, so the distance is the true cosine
distance, in [0, 2]. Every relevance score is in [0, 1] and falls as the
distance grows."""

import math
from collections.abc import Callable

import zorvane_core as zc

Metric = zc.DistanceMetric | str | int

_BY_NAME = {m.name.lower(): m for m in zc.DistanceMetric}


def parse_metric(metric: Metric) -> zc.DistanceMetric:
    """A DistanceMetric from a member, its name in any case, or its value."""
    if isinstance(metric, zc.DistanceMetric):
        return metric
    if isinstance(metric, str) and metric.lower() in _BY_NAME:
        return _BY_NAME[metric.lower()]
    if isinstance(metric, int) and not isinstance(metric, bool) and metric in {m.value for m in zc.DistanceMetric}:
        return zc.DistanceMetric(metric)
    raise ValueError(f"metric must be one of {sorted(_BY_NAME)} or a DistanceMetric, not {metric!r}")


def _cosine(distance: float) -> float:
    return min(1.0, max(0.0, 1.0 - distance / 2.0))


def _l2(distance: float) -> float:
    return 1.0 / (1.0 + math.sqrt(max(0.0, distance)))


def _inner_product(distance: float) -> float:
    # The logistic function of the dot product, written to never overflow.
    if distance >= 0:
        z = math.exp(-distance)
        return z / (1.0 + z)
    return 1.0 / (1.0 + math.exp(distance))


def relevance_function(metric: zc.DistanceMetric) -> Callable[[float], float]:
    """The map from the engine's distance to a relevance score in [0, 1]:
    (1 + cosine similarity) / 2 for COSINE, 1 / (1 + Euclidean distance)
    for L2, the logistic function of the dot product for INNER_PRODUCT."""
    return {
        zc.DistanceMetric.COSINE: _cosine,
        zc.DistanceMetric.L2: _l2,
        zc.DistanceMetric.INNER_PRODUCT: _inner_product,
    }[metric]
