"""The search path's own shortcuts: a query is checked and scaled exactly as
a stored vector is, and a hit made without Hit's constructor is a Hit."""

import copy
import dataclasses
import pickle

import numpy as np
import pytest
import zorvane_core as zc

import zorvane
from zorvane.errors import DimensionError
from zorvane.memory.query import query_matrix
from zorvane.records import Hit

COSINE, L2 = zc.DistanceMetric.COSINE, zc.DistanceMetric.L2
rng = np.random.default_rng(7)

QUERIES = [
    ("row", rng.standard_normal(5).astype(np.float32)),
    ("list", [0.1, -2.0, 3.5, 1e-20, 7.0]),
    ("ints", [1, 2, 3, 4, 5]),
    ("float64", rng.standard_normal(5)),
    ("matrix", rng.standard_normal((4, 5)).astype(np.float32)),
    ("fortran", np.asfortranarray(rng.standard_normal((3, 5)).astype(np.float32))),
    ("zero row", np.zeros(5, np.float32)),
    ("zero among rows", np.vstack([np.zeros(5), np.ones(5)])),
    ("huge finite", np.full(5, 3e38, np.float32)),  # its squared norm overflows
    ("huge among rows", np.vstack([np.full(5, 3e38), np.ones(5)]).astype(np.float32)),
]


class Reference:
    """The write path's own check, as stored vectors meet it."""

    from zorvane.memory.write import WritePath as _Write
    _vectors = _Write._vectors

    def __init__(self, dim, metric):
        self.dim, self.metric = dim, metric


@pytest.mark.parametrize("metric", [COSINE, L2], ids=["cosine", "l2"])
@pytest.mark.parametrize("name, query", QUERIES, ids=[n for n, _ in QUERIES])
def test_a_query_is_scaled_bit_for_bit_as_a_stored_vector(name, query, metric):
    with np.errstate(over="ignore", invalid="ignore"):
        expected = Reference(5, metric)._vectors(query, None)
        got = query_matrix(query, 5, metric)
    assert got.dtype == np.float32 and got.flags.c_contiguous and got.shape == expected.shape
    assert got.tobytes() == expected.tobytes()
    if isinstance(query, np.ndarray):
        assert not np.shares_memory(got, query)


BAD = [
    ("nan", [1.0, np.nan, 0, 0, 0], ValueError, "finite"),
    ("inf", [1.0, 0, np.inf, 0, 0], ValueError, "finite"),
    ("-inf among rows", [[1.0, 0, 0, 0, 0], [0, -np.inf, 0, 0, 0]], ValueError, "finite"),
    ("nan beside huge", [3e38, np.nan, 0, 0, 0], ValueError, "finite"),
    ("dimension", [1.0, 2.0], DimensionError, "dimension 2"),
    ("three axes", np.ones((2, 2, 5)), ValueError, "2-D"),
]


@pytest.mark.parametrize("metric", [COSINE, L2], ids=["cosine", "l2"])
@pytest.mark.parametrize("name, query, error, message", BAD, ids=[b[0] for b in BAD])
def test_a_bad_query_is_refused_as_a_bad_vector_is(name, query, error, message, metric):
    with np.errstate(over="ignore", invalid="ignore"):
        with pytest.raises(error, match=message) as reference:
            Reference(5, metric)._vectors(query, None)
        with pytest.raises(error) as ours:
            query_matrix(query, 5, metric)
    assert str(ours.value) == str(reference.value)


def test_a_hit_is_a_hit_in_every_way(tmp_path):
    meta = {"topic": "home", "tags": ["a"], "n": 2}
    with zorvane.open(tmp_path / "m.db", metric="l2") as memory:
        memory.add(["a", 7], [[1.0, 0.0], [0.0, 1.0]], texts=["first", "second"], metadatas=[meta, {"x": 1.5}])
        hits = memory.search([1.0, 0.0], k=2)
        assert hits == [Hit("a", 0.0, "first", meta), Hit(7, 2.0, "second", {"x": 1.5})]
        assert [type(h.distance) for h in hits] == [float, float]
        assert pickle.loads(pickle.dumps(hits)) == hits and copy.copy(hits[1]) == hits[1]
        assert dataclasses.replace(hits[0], text="other") == Hit("a", 0.0, "other", meta)
        assert dataclasses.asdict(hits[1]) == {"id": 7, "distance": 2.0, "text": "second", "metadata": {"x": 1.5}}
        with pytest.raises(dataclasses.FrozenInstanceError):
            hits[0].text = "changed"  # type: ignore[misc]
        assert repr(hits[1]) == "Hit(id=7, distance=2.0, text='second', metadata={'x': 1.5})"
        # Each hit's metadata is its own, flat or nested, in single and batched searches.
        hits[1].metadata["x"] = 9
        hits[0].metadata["tags"].append("b")
        memory.search(np.eye(2), k=2)[1][0].metadata["x"] = 10
        assert memory.search([1.0, 0.0], k=2) == [Hit("a", 0.0, "first", {"topic": "home", "tags": ["a"], "n": 2}),
                                                  Hit(7, 2.0, "second", {"x": 1.5})]


class BeamSpy:
    """The engine, with the beam of every search it is asked for noted."""

    def __init__(self, engine):
        self.engine, self.beams = engine, []

    def search_knn(self, query, k, ef_search):
        self.beams.append(ef_search)
        return self.engine.search_knn(query, k, ef_search)

    def __getattr__(self, name):
        return getattr(self.engine, name)


@pytest.mark.parametrize("records, k, ef, beam", [
    (3000, 10, None, 64),      # few records: the floor
    (3000, 100, None, 122),    # k + 0.4 * sqrt(records), rounded up
    (3000, 5000, None, 3001),  # never wider than the file's nodes (the journal node is one)
    (3000, 10, 5, 10),         # a caller's ef is widened to k, and only to k
    (3000, 10, 300, 300),
    (40000, 10, None, 90),     # grows with the records: 10 + 0.4 * 200
], ids=["floor", "grows-with-k", "file", "ef-widened", "ef-kept", "grows-with-records"])
def test_the_default_beam_grows_with_k_and_the_records(tmp_path, records, k, ef, beam):
    with zorvane.open(tmp_path / "m.db", metric="l2") as memory:
        memory.add(list(range(records)), rng.standard_normal((records, 2)).astype(np.float32))
        memory._engine = spy = BeamSpy(memory._engine)
        hits = memory.search([0.5, 0.5], k=k, ef=ef)
        assert spy.beams == [beam] and len(hits) == min(k, records)
