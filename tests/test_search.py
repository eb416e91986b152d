"""k-NN search with and without metadata filters.

Small graphs use integer coordinates under L2, so every distance is exact and
results can be compared with ==.
"""

import math
import threading

import numpy as np
import pytest

import zorvane_core as zc
from helpers import MB, read_header

IDS = np.arange(10_000, dtype=np.uint64)


def exact_l2(query, points):
    diff = np.asarray(points, np.int64) - np.asarray(query, np.int64)
    return (diff * diff).sum(axis=-1).astype(float)


@pytest.fixture
def graph(engine, rng):
    """60 live nodes with integer 4-d points; returns (engine, offsets, points)."""
    points = rng.integers(-20, 21, (60, 4)).astype(np.float32)
    nodes = engine.insert_batch(IDS[:60], points, [])
    return engine, nodes, points


def brute_force(nodes, points, query, live=None):
    """All (node, distance) pairs ascending by distance, ties by offset."""
    pairs = zip(nodes, exact_l2(query, points))
    return sorted(((n, d) for n, d in pairs if live is None or n in live), key=lambda p: (p[1], p[0]))


def make_entry(engine, db_path, node):
    """Redraws the node's level until it is the highest, so that searches start there.

    Each draw gives the node a fresh, link-less table; add links afterwards."""
    while read_header(db_path)["entry_point"] != node:
        engine.init_hnsw(node)


def chain(engine, db_path, points, links, dead=()):
    """Nodes at `points` (the first one the entry) with level-0 links given as index pairs."""
    nodes = [engine.create_node(i, np.array(p, np.float32)) for i, p in enumerate(points)]
    for node in nodes[1:]:
        engine.init_hnsw(node)
    make_entry(engine, db_path, nodes[0])
    for source, target in links:
        engine.add_hnsw_link(nodes[source], 0, nodes[target], 0.0)
    for i in dead:
        engine.delete_node(nodes[i])
    return nodes


# --- what a search returns ---------------------------------------------------


def test_search_returns_the_k_nearest_closest_first(graph):
    engine, nodes, points = graph
    query = np.array([3, -2, 7, 0], np.float32)
    assert engine.search_knn(query, 10, ef_search=100) == brute_force(nodes, points, query)[:10]


@pytest.mark.parametrize("search", ["search_knn", "search_knn_filtered"])
def test_tombstones_are_stepping_stones_but_never_results(engine, db_path, search):
    # A -> T -> C: C is reachable only through the tombstoned T, which is the closest
    a, t, c = chain(engine, db_path, [[0, 0], [1, 0], [2.5, 0]], [(0, 1), (1, 0), (1, 2), (2, 1)], dead=[1])
    hits = getattr(engine, search)(np.array([1, 0], np.float32), 3, 10)
    assert hits == [(a, 1.0), (c, 2.25)]


@pytest.mark.parametrize(
    "dead, ef, expected",
    [
        # B is as far as the entry A: with the beam full it is not queued, so C stays unseen
        ((), 1, ["A"]),
        # with room in the beam B is queued and expanded; of A and B (equal), the later offset goes
        ((), 2, ["C", "A"]),
        # a tombstoned B is queued even when no closer, and expanding it does not stop the search
        ((1,), 1, ["C"]),
    ],
)
def test_beam_admits_and_stops_on_strict_distance_comparisons(engine, db_path, dead, ef, expected):
    nodes = chain(engine, db_path, [[1, 0], [0, 1], [0, 0]], [(0, 1), (1, 2)], dead=dead)
    names = dict(zip(nodes, "ABC"))
    hits = engine.search_knn(np.zeros(2, np.float32), 3, ef)
    assert [names[n] for n, _ in hits] == expected


def test_a_tombstoned_node_is_not_returned_even_as_the_only_or_closest_node(graph):
    engine, nodes, points = graph
    engine.delete_node(nodes[7])
    for search in (engine.search_knn, engine.search_knn_filtered):
        hits = search(points[7], 60, 100)
        assert nodes[7] not in [n for n, _ in hits]
        assert hits == brute_force(nodes, points, points[7], live=set(nodes) - {nodes[7]})


def test_a_lone_tombstoned_entry_gives_empty_results(engine):
    node = engine.insert(1, np.zeros(2, np.float32))
    engine.delete_node(node)
    assert engine.search_knn(np.zeros(2, np.float32), 5) == []
    assert engine.search_knn_filtered(np.zeros(2, np.float32), 5) == []


def test_a_neighbour_of_another_dimension_is_neither_returned_nor_expanded(engine, db_path):
    # A (2-d, the entry) -> X (3-d) -> C (2-d): C is reachable only through X
    a = engine.create_node(1, np.zeros(2, np.float32))
    x = engine.create_node(2, np.zeros(3, np.float32))
    c = engine.create_node(3, np.ones(2, np.float32))
    engine.init_hnsw(x)
    make_entry(engine, db_path, a)
    engine.add_hnsw_link(a, 0, x, 0.0)
    engine.add_hnsw_link(x, 0, c, 0.0)
    assert engine.search_knn(np.zeros(2, np.float32), 5, 10) == [(a, 0.0)]


def test_an_entry_point_of_another_dimension_than_the_query_finds_nothing(engine, db_path):
    a = engine.create_node(1, np.zeros(3, np.float32))
    b = engine.create_node(2, np.zeros(2, np.float32))
    engine.init_hnsw(b)
    make_entry(engine, db_path, a)
    engine.add_hnsw_link(a, 0, b, 0.0)
    assert engine.search_knn(np.zeros(2, np.float32), 5) == []


@pytest.mark.parametrize("search", ["search_knn", "search_knn_filtered"])
@pytest.mark.parametrize("query_dim", [0, 3, 5])
def test_a_query_of_another_dimension_finds_nothing(graph, search, query_dim):
    engine, _, _ = graph
    assert getattr(engine, search)(np.ones(query_dim, np.float32), 5) == []


def test_equal_distances_come_back_in_ascending_offset_order(engine):
    ring = [[1, 0], [0, 1], [-1, 0], [0, -1], [1, 0], [0, -1]]
    nodes = [engine.insert(i, np.array(p, np.float32)) for i, p in enumerate(ring)]
    engine.insert(99, np.array([5, 5], np.float32))
    hits = engine.search_knn(np.zeros(2, np.float32), 6)
    assert hits == [(n, 1.0) for n in sorted(nodes)]


def test_a_nan_distance_sorts_after_every_number_and_is_returned_as_nan(engine):
    nan_node = engine.insert(1, np.array([np.nan, 0], np.float32))
    near = engine.insert(2, np.array([1, 0], np.float32))
    far = engine.insert(3, np.array([3, 0], np.float32))
    hits = engine.search_knn(np.zeros(2, np.float32), 3)
    assert hits[:2] == [(near, 1.0), (far, 9.0)]
    assert hits[2][0] == nan_node and math.isnan(hits[2][1])


# --- k and ef_search ---------------------------------------------------------


@pytest.mark.parametrize(
    "k, ef, expected_len",
    [
        (0, 50, 0),
        (10, 5, 5),    # the beam is ef_search exactly, not widened to k
        (10, 1, 1),
        (10, 0, 1),
        (10, -3, 1),
        (80, 100, 60),
    ],
)
def test_search_knn_result_length(graph, k, ef, expected_len):
    engine, nodes, points = graph
    query = np.array([1, 2, 3, 4], np.float32)
    hits = engine.search_knn(query, k, ef)
    assert len(hits) == expected_len
    assert hits == sorted(hits, key=lambda p: (p[1], p[0]))


@pytest.mark.parametrize("ef", [0, -5])
@pytest.mark.parametrize("entry_dead, expected", [(False, [(2, 9.0)]), (True, [])])
def test_a_beam_of_zero_or_less_walks_greedily_from_a_live_entry_and_returns_nothing_from_a_dead_one(
        engine, db_path, ef, entry_dead, expected):
    # 0 -> 1 -> 2 leads greedily towards the query; 3 is farther than 1 and never admitted.
    points = [(10, 0), (6, 0), (3, 0), (8, 0)]
    nodes = chain(engine, db_path, points, [(0, 1), (1, 2), (0, 3)], dead=(0,) if entry_dead else ())
    hits = engine.search_knn(np.zeros(2, np.float32), 5, ef_search=ef)
    assert hits == [(nodes[i], d) for i, d in expected]


def test_negative_k_is_a_length_error_on_a_non_empty_graph_only(engine):
    query = np.zeros(2, np.float32)
    assert engine.search_knn(query, -1) == []
    node = engine.insert(1, query)
    with pytest.raises(ValueError, match="^vector::reserve$"):
        engine.search_knn(query, -1)
    engine.insert(2, query)  # the read lock was released: a writer gets in
    assert engine.search_knn(query, 1) == [(node, 0.0)]


@pytest.mark.parametrize("k", [0, -1, -(2**31)])
def test_filtered_search_with_k_below_one_returns_the_closest_match_alone(graph, k):
    engine, nodes, points = graph
    for node in nodes[::3]:
        engine.set_metadata(node, "kind", "third")
    query = np.array([4, 4, 4, 4], np.float32)
    closest = [p for p in brute_force(nodes, points, query) if p[0] in set(nodes[::3])][0]
    assert engine.search_knn_filtered(query, k, 100, [("kind", "third")]) == [closest]
    assert engine.search_knn_filtered(query, k, 100, [("kind", "none")]) == []


@pytest.mark.parametrize("k", [5, 0, -1])
def test_searches_of_an_empty_graph_return_nothing(engine, k):
    engine.create_node(1, np.zeros(2, np.float32))  # a node outside the graph
    assert engine.search_knn_filtered(np.zeros(2, np.float32), k) == []
    if k >= 0:
        assert engine.search_knn(np.zeros(2, np.float32), k) == []


# --- filters -----------------------------------------------------------------


@pytest.mark.parametrize(
    "k, ef, plain_ef",
    [
        (10, 20, 40),           # the over-fetch 4k wins
        (3, 50, 50),            # ef_search wins
        (2**30, 7, 7),          # 4k wraps to 0 in 32 bits
        (2**29 + 1, 9, 9),      # 4k wraps negative
    ],
)
def test_no_filters_equals_search_knn_with_the_over_fetch_beam(graph, k, ef, plain_ef):
    engine, _, _ = graph
    query = np.array([-5, 0, 5, 2], np.float32)
    assert engine.search_knn_filtered(query, k, ef, []) == engine.search_knn(query, k, plain_ef)


def test_filters_compare_with_the_newest_value_of_each_key(graph):
    engine, nodes, points = graph
    first, second, third, fourth = nodes[:4]
    engine.set_metadata(first, "color", "red")
    engine.set_metadata(first, "color", "blue")  # shadows red
    engine.set_metadata(second, "color", "red")
    engine.set_metadata(third, "tag", "")          # present but empty
    engine.set_metadata(fourth, "a", "1")
    engine.set_metadata(fourth, "b", "2")
    engine.set_metadata(third, "a", "1")
    engine.set_metadata(third, "b", "3")

    def matches(filters):
        return {n for n, _ in engine.search_knn_filtered(np.zeros(4, np.float32), 60, 100, filters)}

    assert matches([("color", "blue")]) == {first}
    assert matches([("color", "red")]) == {second}
    assert matches([("color", "Red")]) == set()
    assert matches([("tag", "")]) == {third}
    assert matches([("a", "1"), ("b", "2")]) == {fourth}
    assert matches([("b", "2"), ("a", "1")]) == {fourth}
    assert matches([("a", "1")]) == {third, fourth}
    assert matches([("a", "1"), ("missing", "")]) == set()


def test_filtering_happens_after_the_beam_and_never_widens_it(graph):
    engine, nodes, points = graph
    for node in nodes:
        engine.set_metadata(node, "all", "yes")
    query = np.array([0, 0, 0, 0], np.float32)
    # k = 2, ef_search = 3: the beam holds max(8, 3) = 8 nodes
    assert engine.search_knn_filtered(query, 2, 3, [("all", "yes")]) == engine.search_knn(query, 2, 8)
    beam = [n for n, _ in engine.search_knn(query, 8, 8)]
    for node in nodes:
        if node not in beam:
            engine.set_metadata(node, "far", "yes")
    assert engine.search_knn_filtered(query, 2, 3, [("far", "yes")]) == []


# --- recall ------------------------------------------------------------------


def recall_at_10(search, data, queries, metric):
    """Mean share of the true 10 nearest rows that `search(query)` returns."""
    if metric is zc.DistanceMetric.L2:
        dist = ((queries[:, None, :] - data[None, :, :]) ** 2).sum(-1)
    else:
        dist = 1.0 - queries @ data.T
    truth = np.argsort(dist, axis=1)[:, :10]
    hits = 0
    for query, true_rows in zip(queries, truth):
        found = set(search(query))
        hits += len(found & set(true_rows.tolist()))
    return hits / (10 * len(queries))


@pytest.mark.parametrize("metric", [zc.DistanceMetric.L2, zc.DistanceMetric.COSINE], ids=lambda m: m.name)
def test_recall_at_10_against_brute_force(tmp_path, rng, metric):
    data = rng.random((5000, 32), dtype=np.float32)
    queries = rng.random((200, 32), dtype=np.float32)
    if metric is zc.DistanceMetric.COSINE:
        data /= np.linalg.norm(data, axis=1, keepdims=True)
        queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    engine = zc.KVEngine(str(tmp_path / "recall.db"), 64 * MB, metric)
    offsets = engine.insert_batch(IDS[:5000], data, [])
    row_of = {offset: row for row, offset in enumerate(offsets)}

    def search(query):
        return [row_of[node] for node, _ in engine.search_knn(query, 10, 100)]

    assert recall_at_10(search, data, queries, metric) >= 0.9


# --- concurrency -------------------------------------------------------------


def test_searches_run_while_inserts_run(engine, db_path, rng):
    dim = 8
    seed_points = rng.integers(-100, 101, (50, dim)).astype(np.float32)
    single_points = rng.integers(-100, 101, (120, dim)).astype(np.float32)
    batch_points = rng.integers(-100, 101, (8, 40, dim)).astype(np.float32)
    queries = rng.integers(-100, 101, (64, dim)).astype(np.float32)
    seed_nodes = engine.insert_batch(IDS[:50], seed_points, [])

    vectors = dict(zip(seed_nodes, seed_points))
    inserted = []
    errors = []
    writers_done = threading.Event()

    def insert_singly():
        for i, p in enumerate(single_points):
            inserted.append((engine.insert(1000 + i, p), p))

    def insert_batches():
        for b, rows in enumerate(batch_points):
            inserted.extend(zip(engine.insert_batch(IDS[2000 + 40 * b:], rows, ["t"] * 40), rows))

    def search(filtered):
        known = dict(vectors)
        searches = 0
        while not writers_done.is_set() or searches < 20:
            query = queries[searches % len(queries)]
            hits = (engine.search_knn_filtered(query, 10, 40) if filtered else engine.search_knn(query, 10, 40))
            searches += 1
            if len(hits) != 10 or hits != sorted(hits, key=lambda p: (p[1], p[0])):
                errors.append(("malformed", hits))
            for node, distance in hits:
                stored = known.get(node)
                if stored is None:
                    stored = known[node] = np.array(engine.get_vector(node))
                if distance != exact_l2(query, stored):
                    errors.append(("distance", node, distance))

    writers = [threading.Thread(target=insert_singly), threading.Thread(target=insert_batches)]
    readers = [threading.Thread(target=search, args=(f,)) for f in (False, True)]
    for thread in writers + readers:
        thread.start()
    for thread in writers:
        thread.join()
    writers_done.set()
    for thread in readers:
        thread.join()

    assert errors == []
    expected = 50 + 120 + 8 * 40
    assert engine.count() == engine.total_count() == expected
    all_nodes = seed_nodes + [n for n, _ in inserted]
    assert sorted(engine.get_all_node_offsets()) == sorted(all_nodes) and len(set(all_nodes)) == expected
    assert engine.is_valid() and read_header(db_path)["flags"] & 2 == 0
    # the nodes are wired in: a search for a node's own vector finds it at distance 0 (the
    # link rule can leave the odd node without in-links, so a few misses are no fault)
    found = sum(engine.search_knn(point, 1, 100)[0][1] == 0.0 for _, point in inserted)
    assert found >= 0.98 * len(inserted)
