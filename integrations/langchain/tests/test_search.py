"""Searches return the nearest documents with distances of the store's
metric, relevance scores in [0, 1], every live document when k asks for it
(duplicates and tombstones included), and a diverse pick under MMR."""

import numpy as np
import pytest
import zorvane_core as zc

from store_helpers import SpelledEmbedding


@pytest.fixture
def spelled(open_store):
    def open_(**kwargs):
        return open_store(embedding=SpelledEmbedding(), **kwargs)

    return open_


def test_cosine_normalises_so_only_direction_counts(spelled):
    store = spelled()
    store.add_texts(["1 0", "10 1", "0 5", "-3 0", "0 0"])
    scored = store.similarity_search_with_relevance_scores("100 0", k=5)
    order = [d.page_content for d, _ in scored]
    assert order[:2] == ["1 0", "10 1"] and order[-1] == "-3 0"  # "0 5" and "0 0" tie
    score = {d.page_content: s for d, s in scored}
    assert score["1 0"] == pytest.approx(1.0)
    assert score["0 5"] == pytest.approx(0.5) and score["0 0"] == pytest.approx(0.5)
    assert score["-3 0"] == pytest.approx(0.0, abs=1e-6)
    distance = {d.page_content: s for d, s in store.similarity_search_with_score("100 0", k=5)}
    assert distance["1 0"] == pytest.approx(0.0, abs=1e-6) and distance["-3 0"] == pytest.approx(2.0)


@pytest.mark.parametrize(
    ("metric", "distances"),
    [
        ("l2", {"3 4": 0.0, "0 0": 25.0, "300 400": 245025.0}),
        ("inner_product", {"300 400": -2500.0, "3 4": -25.0, "0 0": 0.0, "-300 -400": 2500.0}),
    ],
)
def test_other_metrics_keep_magnitudes_and_scores_stay_in_0_1(spelled, metric, distances):
    store = spelled(metric=metric)
    store.add_texts(list(distances))
    with_scores = store.similarity_search_with_score("3 4", k=10)
    assert [d.page_content for d, _ in with_scores] == list(distances)
    assert [s for _, s in with_scores] == pytest.approx(list(distances.values()))
    scores = [s for _, s in store.similarity_search_with_relevance_scores("3 4", k=10)]
    assert all(0.0 <= s <= 1.0 for s in scores) and scores == sorted(scores, reverse=True)
    assert len(set(scores)) == len(scores)  # the order is visible in the scores too


@pytest.mark.parametrize("k", [0, 1, 3, 10])
def test_k_bounds_the_result_and_a_large_k_returns_every_document(spelled, k):
    store = spelled()
    store.add_texts(["1 0", "0 1", "1 1"])
    assert len(store.similarity_search("1 0", k=k)) == min(k, 3)


@pytest.mark.parametrize("filter", [None, {"copy": True}])
def test_every_live_copy_of_a_duplicate_text_is_found(spelled, filter):
    store = spelled(ef_search=16)
    ids = store.add_texts(["1 2 3"] * 120 + ["3 2 1"], [{"copy": True}] * 120 + [{"copy": False}])
    store.delete(ids[:70])  # tombstones take places in the index's beam
    found = store.similarity_search("1 2 3", k=200, filter=filter)
    expected = set(ids[70:120]) | (set() if filter else {ids[120]})
    assert sorted(d.id for d in found) == sorted(expected)


def test_mostly_deleted_store_returns_k_live_documents(spelled):
    store = spelled(ef_search=8)
    ids = store.add_texts([f"{i} {i % 7}" for i in range(300)])
    store.delete(ids[:290])
    assert sorted(d.id for d in store.similarity_search("0 0", k=10)) == sorted(ids[290:])


def test_mmr_prefers_a_different_direction_over_a_near_duplicate(spelled):
    store = spelled()
    store.add_texts(["1 0", "1 0.01", "1 0.02", "0.7 0.7", "0 1", "-1 0"])
    # Each pick is far from all earlier ones; the opposite of the query never
    # qualifies, and a near-duplicate comes only after the other directions.
    diverse = store.max_marginal_relevance_search("1 0.2", k=4, fetch_k=6, lambda_mult=0.5)
    assert [d.page_content for d in diverse] == ["1 0.02", "0 1", "0.7 0.7", "1 0.01"]
    similar = store.max_marginal_relevance_search("1 0.2", k=3, fetch_k=6, lambda_mult=1.0)
    assert [d.page_content for d in similar] == ["1 0.02", "1 0.01", "1 0"]
    assert len(store.max_marginal_relevance_search("1 0", k=4, fetch_k=2)) == 4  # fetch_k rises to k


def test_mmr_skips_a_document_deleted_between_its_search_and_the_read_of_vectors(spelled, monkeypatch):
    store = spelled()
    store.add_texts(["1 0", "1 1", "0 1"], ids=["a", "b", "c"])
    found_before_the_delete = store.memory.search(np.array([1, 0], np.float32), 3)
    store.delete(["b"])
    monkeypatch.setattr(store.memory, "search", lambda *args, **kwargs: found_before_the_delete)
    assert [d.id for d in store.max_marginal_relevance_search("1 0", k=3)] == ["a", "c"]


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.similarity_search("1 0", k=1, filters={"x": 1}),
        lambda s: s.similarity_search_by_vector([1.0, 0.0], k=1, fliter={"x": 1}),
        lambda s: s.max_marginal_relevance_search("1 0", k=1, filters={"x": 1}),
        lambda s: s.add_texts(["1 0"], metadata=[{}]),
        lambda s: s.delete(["x"], filter={"x": 1}),
    ],
    ids=["search", "by_vector", "mmr", "add", "delete"],
)
def test_a_misspelt_keyword_is_refused_rather_than_ignored(spelled, call):
    store = spelled()
    store.add_texts(["1 0"])
    with pytest.raises(TypeError, match="unexpected keyword"):
        call(store)


@pytest.mark.parametrize(
    "kwargs", [{"metadatas": [{}]}, {"ids": ["only one"]}], ids=["metadatas", "ids"]
)
def test_lists_of_another_length_than_the_texts_are_refused(spelled, kwargs):
    store = spelled()
    with pytest.raises(ValueError):
        store.add_texts(["1 0", "0 1"], **kwargs)
    assert store.similarity_search("1 0", k=5) == []


def test_a_node_whose_add_has_not_finished_is_never_a_result(spelled, db_path):
    store = spelled()
    store.add_texts(["1 0", "0 1"])
    # What an add running in another thread has written so far: an indexed
    # node, nearest to the query, whose record is not yet complete. An engine
    # opened on the file in this process shares the store's.
    engine = zc.KVEngine(str(db_path), 64 << 20)
    engine.insert(0, np.array([1, 0], np.float32), "unfinished")
    assert [d.page_content for d in store.similarity_search("1 0", k=1)] == ["1 0"]
    assert [d.page_content for d in store.similarity_search("1 0", k=5)] == ["1 0", "0 1"]
    assert [d.page_content for d in store.max_marginal_relevance_search("1 0", k=5)] == ["1 0", "0 1"]
