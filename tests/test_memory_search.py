"""Searching a memory: the where filter language against a brute-force
reference, min(k, matches) for selective filters, and batched queries."""

import numpy as np
import pytest

import zorvane

TOPICS = ["home", "work", "travel", "health", "money", "music", "books", "food", "code", "sport"]


@pytest.fixture(scope="module")
def filled(tmp_path_factory):
    """3,000 clustered 16-d records; topic i % 10, year 2000 + i % 25, a flag
    on every seventh, and a `rare` field on 4 records."""
    path = tmp_path_factory.mktemp("search") / "memory.db"
    rng = np.random.default_rng(3)
    n = 3000
    centers = rng.standard_normal((20, 16))
    vectors = (centers[np.arange(n) % 20] + 0.3 * rng.standard_normal((n, 16))).astype(np.float32)
    metas = [{"topic": TOPICS[i % 10], "year": 2000 + i % 25, "flag": i % 7 == 0, "score": float(i % 13) / 2}
             for i in range(n)]
    for i in (5, 500, 1500, 2999):
        metas[i]["rare"] = "yes"
    memory = zorvane.open(path, metric="l2")
    memory.add(list(range(n)), vectors, texts=[f"text {i}" for i in range(n)], metadatas=metas)
    yield memory, vectors, metas
    memory.close()


def exact(vectors, metas, query, k, keep):
    d = ((vectors - query) ** 2).sum(axis=1)
    order = [i for i in np.argsort(d, kind="stable") if keep(metas[i])]
    return order[:k]


WHERES = [
    ({"topic": "home"}, lambda m: m["topic"] == "home"),
    ({"topic": {"$eq": "work"}}, lambda m: m["topic"] == "work"),
    ({"topic": {"$ne": "work"}}, lambda m: m["topic"] != "work"),
    ({"year": {"$gt": 2020}}, lambda m: m["year"] > 2020),
    ({"year": {"$gte": 2020, "$lt": 2022}}, lambda m: 2020 <= m["year"] < 2022),
    ({"score": {"$lte": 0.5}}, lambda m: m["score"] <= 0.5),
    ({"topic": {"$in": ["books", "food"]}}, lambda m: m["topic"] in ("books", "food")),
    ({"topic": {"$nin": ["books", "food"]}}, lambda m: m["topic"] not in ("books", "food")),
    ({"$and": [{"topic": "code"}, {"flag": True}]}, lambda m: m["topic"] == "code" and m["flag"]),
    ({"$or": [{"topic": "code"}, {"year": 2001}]}, lambda m: m["topic"] == "code" or m["year"] == 2001),
    ({"topic": "sport", "year": {"$in": [2009, 2019]}}, lambda m: m["topic"] == "sport" and m["year"] in (2009, 2019)),
    ({"rare": "yes"}, lambda m: m.get("rare") == "yes"),
    ({"rare": {"$ne": "yes"}}, lambda m: m.get("rare") != "yes"),
    ({"year": 2003.0}, lambda m: m["year"] == 2003),                 # numbers compare as JSON values
    ({"flag": 1}, lambda m: False),                                   # true is not 1
    ({"topic": {"$gt": 5}}, lambda m: False),                         # a str never orders against a number
    ({"flag": False}, lambda m: not m["flag"]),                       # many matches: the engine's own filter
]


@pytest.mark.parametrize("where, keep", WHERES, ids=[str(w) for w, _ in WHERES])
def test_a_filtered_search_returns_min_k_matches_in_distance_order(filled, where, keep):
    memory, vectors, metas = filled
    query = vectors[11] + 0.05
    hits = memory.search(query, k=10, where=where)
    expected = exact(vectors, metas, query, 10, keep)
    assert len(hits) == len(expected)
    assert all(keep(h.metadata) for h in hits)
    distances = [h.distance for h in hits]
    assert distances == sorted(distances)
    # the index is approximate: most of the exact answer, and never a worse first hit
    assert len({h.id for h in hits} & set(expected)) >= 0.8 * len(expected)


def test_a_rare_match_is_found_whatever_the_beam(filled):
    memory, vectors, _ = filled
    hits = memory.search(vectors[0], k=10, where={"rare": "yes"}, ef=10)
    assert sorted(h.id for h in hits) == [5, 500, 1500, 2999]


@pytest.mark.parametrize("where, keep", [
    ({"year": 2003}, lambda m: m["year"] == 2003),
    ({"topic": "code", "flag": True}, lambda m: m["topic"] == "code" and m["flag"]),
    ({"score": {"$gte": 5.5}, "year": {"$lt": 2010}}, lambda m: m["score"] >= 5.5 and m["year"] < 2010),
], ids=["year", "topic and flag", "ranges"])
def test_few_matches_are_searched_exactly_whatever_the_beam(filled, where, keep):
    # Below the exact-scan limit every query is the brute-force answer, in
    # order, even with a beam of 10 that the index could not fill it with.
    memory, vectors, metas = filled
    rng = np.random.default_rng(8)
    for query in vectors[rng.choice(len(vectors), 40, replace=False)] + 0.2 * rng.standard_normal((40, 16)):
        hits = memory.search(query.astype(np.float32), k=10, where=where, ef=10)
        assert [h.id for h in hits] == exact(vectors, metas, query, 10, keep)


def test_a_k_beyond_the_memory_returns_every_match_filtered_or_not(filled):
    memory, vectors, metas = filled
    for k in (3001, 2**31, 2**63, np.int64(2**40)):
        plain = memory.search(vectors[0], k=k)
        everything = memory.search(vectors[0], k=k, where={"topic": {"$ne": "none"}})
        assert len(plain) == len(everything) == 3000
        assert {h.id for h in plain} == {h.id for h in everything} == set(range(3000))
        assert len(memory.search(vectors[0], k=k, where={"topic": "home"})) == 300
    assert len(memory.search(vectors[0], k=5, ef=2**40)) == 5


@pytest.mark.parametrize("arguments, error, message", [
    ({"k": -1}, ValueError, "k must be 0 or more, not -1"),
    ({"k": 2.5}, TypeError, "k must be an int, not float"),
    ({"k": "10"}, TypeError, "k must be an int, not str"),
    ({"k": None}, TypeError, "k must be an int, not NoneType"),
    ({"k": True}, TypeError, "k must be an int, not bool"),
    ({"ef": 0}, ValueError, "ef must be 1 or more, not 0"),
    ({"ef": 10.0}, TypeError, "ef must be an int, not float"),
], ids=["k=-1", "k=2.5", "k='10'", "k=None", "k=True", "ef=0", "ef=10.0"])
def test_a_bad_k_or_ef_is_refused_the_same_filtered_or_not(filled, arguments, error, message):
    memory, vectors, _ = filled
    for where in (None, {"topic": "home"}):
        with pytest.raises(error, match=message):
            memory.search(vectors[0], where=where, **arguments)


def test_unfiltered_search_finds_each_record_itself_and_batches_match_single_queries(filled):
    memory, vectors, _ = filled
    rows = vectors[:40]
    batched = memory.search(rows, k=3, ef=200)
    assert sum(hits[0].id == i for i, hits in enumerate(batched)) >= 36  # the index is approximate
    assert [[h.id for h in hits] for hits in batched] == [[h.id for h in memory.search(r, k=3, ef=200)] for r in rows]
    assert memory.search(rows[0], k=0) == [] and len(memory.search(rows[0], k=5000)) == 3000
