"""The distance kernel, observed through the distances a search returns.

A search returns exactly the kernel's value for (query, stored vector). The
reference in helpers.py follows the kernel's accumulation order in float32 with
a correctly rounded fused multiply-add, so the comparison is bit for bit: every
branch of the order (16-blocks, the single 8-block, the reduction, every tail
length from 0 to 7) is covered by the dims. A graph of three nodes has the search
compute distances both for its entry node and for neighbours it reaches, which
the compiler inlines as separate copies of the kernel.
"""

import math

import numpy as np
import pytest

import zorvane_core as zc
from helpers import MB, METRIC_COSINE, reference_distance, patch_header

# The dims reach every tail length from 0 to 7 after the blocks; a tail of
# exactly four (4, 12, 20, 44: behind no block, an 8-block, a 16-block and
# both) is the shortest that takes the four separately rounded terms, and 5 to
# 7 go on with fused adds after them.
DIMS = [0, 2, 3, 4, 5, 6, 7, 8, 12, 15, 16, 17, 20, 23, 24, 25, 29, 30, 40, 44, 128]
METRICS = [zc.DistanceMetric.COSINE, zc.DistanceMetric.L2, zc.DistanceMetric.INNER_PRODUCT]


def varied_floats(rng, dim):
    """Normal values spread over several binades, so that rounding differences show."""
    return (rng.standard_normal(dim) * 2.0 ** rng.integers(-6, 7, dim)).astype(np.float32)


def one_node_distance(engine, query):
    [(_, distance)] = engine.search_knn(query, 1)
    return distance


def same_bits(got, expected):
    return np.float32(got).view(np.uint32) == np.float32(expected).view(np.uint32)


@pytest.mark.parametrize("metric", METRICS, ids=lambda m: m.name)
@pytest.mark.parametrize("dim", DIMS)
def test_search_distances_are_the_kernel_bit_for_bit(tmp_path, rng, metric, dim):
    engine = zc.KVEngine(str(tmp_path / "k.db"), 1 * MB, metric)
    stored = {engine.insert(i, vector): vector for i, vector in enumerate(varied_floats(rng, dim) for _ in range(3))}
    for _ in range(8):
        query = varied_floats(rng, dim)
        hits = engine.search_knn(query, 3)
        assert sorted(node for node, _ in hits) == sorted(stored)
        for node, got in hits:
            expected = reference_distance(metric.value, query, stored[node])
            assert same_bits(got, expected), (node, got, expected)


@pytest.mark.parametrize(
    "metric, expected",
    [(zc.DistanceMetric.L2, 0.0), (zc.DistanceMetric.INNER_PRODUCT, -0.0), (zc.DistanceMetric.COSINE, 1.0)],
    ids=lambda v: getattr(v, "name", str(v)),
)
def test_empty_vectors_give_the_metric_identity_with_its_sign(tmp_path, metric, expected):
    engine = zc.KVEngine(str(tmp_path / "k.db"), 1 * MB, metric)
    engine.insert(1, np.empty(0, np.float32))
    got = one_node_distance(engine, np.empty(0, np.float32))
    assert got == expected and math.copysign(1.0, got) == math.copysign(1.0, expected)


@pytest.mark.parametrize(
    "metric, a, b, expected",
    [
        (zc.DistanceMetric.COSINE, [0.6, 0.8], [0.6, 0.8], 0.0),
        (zc.DistanceMetric.INNER_PRODUCT, [0.6, 0.8], [0.6, 0.8], -1.0),
        (zc.DistanceMetric.L2, [0.6, 0.8], [0.6, 0.8], 0.0),
        (zc.DistanceMetric.COSINE, [0.6, 0.8], [-0.6, -0.8], 2.0),
        # no normalisation: one minus the plain dot product (3)
        (zc.DistanceMetric.COSINE, [1.0, 1.0], [2.0, 1.0], -2.0),
        (zc.DistanceMetric.L2, [0.0, 0.0], [3.0, 0.0], 9.0),  # squared, no root
    ],
)
def test_metric_formulas(tmp_path, metric, a, b, expected):
    engine = zc.KVEngine(str(tmp_path / "k.db"), 1 * MB, metric)
    engine.insert(1, np.array(b, np.float32))
    assert one_node_distance(engine, np.array(a, np.float32)) == pytest.approx(expected, abs=1e-6)


@pytest.mark.parametrize("dim", DIMS)
def test_l2_of_small_integer_vectors_is_exact(engine, rng, dim):
    stored = rng.integers(-8, 9, dim).astype(np.float32)
    query = rng.integers(-8, 9, dim).astype(np.float32)
    engine.insert(1, stored)
    exact = int(((query.astype(np.int64) - stored.astype(np.int64)) ** 2).sum())
    assert one_node_distance(engine, query) == exact


@pytest.mark.parametrize("dim", [7, 40])
def test_unknown_metric_value_in_the_header_behaves_like_cosine(db_path, rng, dim):
    engine = zc.KVEngine(db_path, 1 * MB, zc.DistanceMetric.L2)
    stored = varied_floats(rng, dim)
    engine.insert(1, stored)
    del engine
    patch_header(db_path, metric=7)

    engine = zc.KVEngine(db_path, 1 * MB, zc.DistanceMetric.L2)
    assert engine.get_metric() == 7
    for _ in range(4):
        query = varied_floats(rng, dim)
        assert same_bits(one_node_distance(engine, query), reference_distance(METRIC_COSINE, query, stored))


def test_nan_components_propagate_to_the_returned_distance(engine):
    engine.insert(1, np.array([1.0, np.nan, 2.0], np.float32))
    assert math.isnan(one_node_distance(engine, np.zeros(3, np.float32)))
