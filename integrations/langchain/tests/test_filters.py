"""A filter is a dict of equality tests on top-level metadata values, all of
which must hold, or any condition of the memory's where language ($ne, $gt,
$in, $or, ...). Values compare as JSON values: 2 and 2.0 are equal, true and
1 are not, strings are compared exactly. Every search method honours it, and
a filter returns every match it should even when matches are rare."""

import pytest

from store_helpers import SpelledEmbedding

CORPUS = {
    "a": {"color": "red", "size": 1, "round": True, "owner": None, "tags": ["x"], "label": "Grüße"},
    "b": {"color": "red", "size": 2, "round": False, "owner": "ana"},
    "c": {"color": "blue", "size": 2.0, "round": True, "owner": "ana"},
    "d": {"color": "Red", "size": "2", "round": 1},
}


@pytest.fixture
def store(open_store):
    store = open_store()
    store.add_texts(list(CORPUS), list(CORPUS.values()), ids=list(CORPUS))
    return store


@pytest.mark.parametrize(
    ("filter", "expected"),
    [
        ({}, "abcd"),
        ({"color": "red"}, "ab"),
        ({"color": "red", "size": 2}, "b"),
        ({"color": "red", "round": False, "owner": "ana"}, "b"),
        ({"color": "blue", "owner": "ana", "size": 2, "round": True}, "c"),
        ({"size": 2}, "bc"),
        ({"size": 2.0}, "bc"),
        ({"size": "2"}, "d"),
        ({"round": True}, "ac"),
        ({"round": 1}, "d"),
        ({"owner": None}, "a"),
        ({"label": "Grüße"}, "a"),
        ({"color": "green"}, ""),
        ({"absent": "x"}, ""),
        ({"color": "red", "size": 3}, ""),
        ({"size": {"$gte": 2}}, "bc"),
        ({"color": {"$in": ["red", "blue"]}, "owner": {"$ne": None}}, "bc"),
        ({"$or": [{"color": "Red"}, {"owner": None}]}, "ad"),
        ({"owner": {"$nin": ["ana"]}}, "ad"),
    ],
)
def test_filter_matches_exactly_the_documents_whose_values_are_equal(store, filter, expected):
    found = store.similarity_search("a", k=10, filter=filter)
    assert "".join(sorted(d.id for d in found)) == expected


@pytest.mark.parametrize(
    "search",
    [
        lambda s, f: s.similarity_search("a", k=10, filter=f),
        lambda s, f: [d for d, _ in s.similarity_search_with_score("a", k=10, filter=f)],
        lambda s, f: [d for d, _ in s.similarity_search_with_relevance_scores("a", k=10, filter=f)],
        lambda s, f: s.max_marginal_relevance_search("a", k=10, fetch_k=10, filter=f),
        lambda s, f: s.as_retriever(search_kwargs={"k": 10, "filter": f}).invoke("a"),
    ],
    ids=["similarity", "with_score", "relevance", "mmr", "retriever"],
)
def test_every_search_method_applies_the_filter(store, search):
    assert sorted(d.id for d in search(store, {"owner": "ana"})) == ["b", "c"]


@pytest.mark.parametrize(
    ("filter", "error"),
    [
        ({"tags": ["x"]}, ValueError),
        ({"owner": {"name": "ana"}}, ValueError),
        ({"$not": {"color": "red"}}, ValueError),
        (lambda doc: True, TypeError),
    ],
)
def test_a_filter_the_where_language_cannot_read_is_refused(store, filter, error):
    with pytest.raises(error):
        store.similarity_search("a", k=1, filter=filter)


def test_a_rare_match_far_from_the_query_is_found(open_store):
    store = open_store(embedding=SpelledEmbedding(), ef_search=8)
    texts = [f"{i} 1" for i in range(400)]
    store.add_texts(texts, [{"rare": i == 399} for i in range(400)])
    found = store.similarity_search("0 1", k=3, filter={"rare": True})
    assert [d.page_content for d in found] == ["399 1"]


def test_a_filter_matching_a_fair_share_returns_the_k_nearest_matches(open_store):
    store = open_store(embedding=SpelledEmbedding(), metric="l2", ef_search=10)
    store.add_texts([f"{i} 0" for i in range(2000)], [{"shard": i % 20} for i in range(2000)])
    found = store.similarity_search("1000 0", k=9, filter={"shard": 0})
    assert [d.page_content for d in found] == [f"{i} 0" for i in (1000, 980, 1020, 960, 1040, 940, 1060, 920, 1080)]
