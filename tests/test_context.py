"""ContextManager: spreading activation along weighted edges, two hops deep,
keeping the five most activated nodes, most activated first."""

import gc
import sys
import threading
import time

import numpy as np
import pytest

import zorvane_core as zc
from helpers import MB, read_header, run_python

CLEAN_CLOSE = 1


def build_graph(engine, edges, deleted=()):
    """Creates X and every node named in `edges` (as (source, target, weight)),
    adds the edges in the order given and tombstones `deleted`. Returns
    name -> offset."""
    names = sorted({"X"} | {name for source, target, _ in edges for name in (source, target)})
    offsets = {name: engine.create_node(i, np.zeros(2, np.float32)) for i, name in enumerate(names)}
    for source, target, weight in edges:
        engine.add_edge(offsets[source], offsets[target], weight)
    for name in deleted:
        engine.delete_node(offsets[name])
    return offsets


def predicted_names(engine, edges, deleted=()):
    offsets = build_graph(engine, edges, deleted)
    names = {offset: name for name, offset in offsets.items()}
    manager = zc.ContextManager(engine)
    manager.observe(offsets["X"])
    return [names[offset] for offset in manager.get_context()]


@pytest.mark.parametrize(
    "edges, deleted, expected",
    [
        pytest.param([("X", "A", 0.5), ("X", "B", 1.0)], (), ["B", "A"], id="higher-weight-first"),
        pytest.param([("X", "A", 0.2), ("X", "B", 1.0), ("B", "A", 1.0)], (), ["B", "A", "A"],
                     id="improved-node-appears-twice"),
        pytest.param([("X", "X", 2.0)], (), ["X", "X"], id="self-loop-above-one-predicts-observed-twice"),
        pytest.param([("X", "X", 1.25)], (), [], id="self-loop-reaching-exactly-one-is-no-improvement"),
        pytest.param([("X", "A", 0.1), ("A", "B", 1.0)], (), ["A"], id="below-threshold-predicted-not-expanded"),
        pytest.param([("X", "A", 0.125), ("A", "B", 1.0)], (), ["A", "B"], id="exactly-threshold-expanded"),
        pytest.param([("X", "A", 0.1), ("X", "A", 1.0), ("A", "B", 1.0)], (), ["A", "B", "A"],
                     id="weak-frontier-entry-not-expanded-although-node-improved"),
        pytest.param([("X", n, w) for n, w in zip("ABCDEF", [0.3, 0.9, 0.1, 0.7, 0.5, 0.8])], (),
                     ["B", "F", "D", "E", "A"], id="six-edges-keep-five-highest"),
        pytest.param([("X", "A", 1.0), ("A", "B", 1.0), ("B", "C", 1.0)], (), ["A", "B"],
                     id="two-hops-predicted-three-hops-never"),
        pytest.param([("X", "A", 1.0), ("A", "B", 1.0)], ("A",), ["A", "B"], id="tombstoned-neighbour-followed"),
        pytest.param([("X", "A", -1.0), ("A", "B", 1.0), ("X", "C", 0.5)], (), ["C", "A"],
                     id="negative-weight-sorts-last-not-expanded"),
        pytest.param([("A", "X", 1.0), ("X", "B", 0.5)], (), ["B"], id="incoming-edges-not-followed"),
        # (0.68 * 0.75) * 0.8 rounds to 0.408, exactly C's first activation
        # (0.51 * 0.8): no improvement. 0.68 * (0.75 * 0.8) would round one
        # step higher and list C twice.
        pytest.param([("X", "A", 0.85), ("X", "C", 0.51), ("A", "C", 0.75)], (), ["A", "C"],
                     id="activation-times-weight-rounded-before-decay"),
        pytest.param([("X", "A", np.nan), ("X", "B", 0.5), ("X", "C", -1.0)], (), ["B", "C", "A"],
                     id="nan-weight-sorts-after-negative"),
    ],
)
def test_spreading_activation(engine, edges, deleted, expected):
    assert predicted_names(engine, edges, deleted) == expected


def test_each_observe_replaces_the_context_and_returned_lists_are_copies(engine):
    nodes = build_graph(engine, [("X", "A", 1.0), ("A", "B", 0.5), ("B", "C", 1.0)])
    manager = zc.ContextManager(engine)
    assert manager.get_context() == []

    manager.observe(nodes["X"])
    earlier = manager.get_context()
    assert earlier == [nodes["A"], nodes["B"]]
    earlier.append(12345)
    assert manager.get_context() == [nodes["A"], nodes["B"]]

    manager.observe(nodes["B"])
    assert earlier == [nodes["A"], nodes["B"], 12345]
    assert manager.get_context() == [nodes["C"]]

    manager.observe(nodes["C"])  # C has no edges
    assert manager.get_context() == []


def test_managers_on_one_engine_keep_separate_contexts(engine):
    nodes = build_graph(engine, [("X", "A", 1.0), ("A", "B", 1.0)])
    first, second = zc.ContextManager(engine), zc.ContextManager(engine)
    first.observe(nodes["X"])
    second.observe(nodes["A"])
    assert first.get_context() == [nodes["A"], nodes["B"]]
    assert second.get_context() == [nodes["B"]]


def test_new_edges_are_seen_by_the_next_observe(engine):
    nodes = build_graph(engine, [("X", "A", 0.5), ("B", "C", 1.0)])
    manager = zc.ContextManager(engine)
    manager.observe(nodes["X"])
    engine.add_edge(nodes["X"], nodes["B"], 1.0)
    assert manager.get_context() == [nodes["A"]]
    manager.observe(nodes["X"])
    assert manager.get_context() == [nodes["B"], nodes["C"], nodes["A"]]


@pytest.mark.parametrize("bad", [-1, 2**64, 1.5, None, "x"])
def test_observe_refuses_non_u64_arguments_and_keeps_the_context(engine, bad):
    nodes = build_graph(engine, [("X", "A", 1.0)])
    manager = zc.ContextManager(engine)
    manager.observe(nodes["X"])
    with pytest.raises(TypeError):
        manager.observe(bad)
    assert manager.get_context() == [nodes["A"]]


def test_manager_keeps_its_engine_and_file_open(db_path):
    engine = zc.KVEngine(db_path, 16 * MB, zc.DistanceMetric.L2)
    nodes = build_graph(engine, [("X", "A", 1.0)])
    manager = zc.ContextManager(engine)
    del engine
    gc.collect()

    assert read_header(db_path)["flags"] & CLEAN_CLOSE == 0
    manager.observe(nodes["X"])
    assert manager.get_context() == [nodes["A"]]

    del manager
    gc.collect()
    assert read_header(db_path)["flags"] & CLEAN_CLOSE


def test_offsets_that_name_no_node_are_nodes_without_edges(db_path):
    """Garbage offsets, as observed nodes and as edge targets (which add_edge
    stores unchecked), must neither raise nor read outside the mapping. A
    record forged inside a vector is no node either, however well formed; a
    real record pointed at a forged edge list shows that edge lists are
    bounded too. Runs in a child so that a crash is a failure."""
    result = run_python(f"""
        import struct
        import numpy as np
        import zorvane_core as zc

        SIZE = 1 << 20
        e = zc.KVEngine({db_path!r}, SIZE, zc.DistanceMetric.L2)
        x = e.create_node(1, np.zeros(2, np.float32), "x")
        canvas = e.create_node(2, np.zeros(256, np.float32))
        e.sync()
        with open({db_path!r}, "rb") as f:
            raw = f.read(SIZE)
        canvas_vector = struct.unpack_from("<Q", raw, canvas + 0x18)[0]
        arena_used = struct.unpack_from("<Q", raw, 8)[0]
        words = e.get_vector(canvas).view(np.uint64)  # word j sits at canvas_vector + 8 + 8 j

        def word(offset):
            return (offset - canvas_vector - 8) // 8

        # A fake record at canvas_vector + 128 whose vector is x's, and whose
        # edge list lies at canvas_vector + 512.
        forged, forged_list = canvas_vector + 128, canvas_vector + 512
        words[word(forged + 0x18)] = struct.unpack_from("<Q", raw, x + 0x18)[0]
        words[word(forged + 0x10)] = forged_list

        def forge_list(count, capacity, target=0):
            words[word(forged_list)] = count | capacity << 32
            words[word(forged_list + 8)] = target
            words[word(forged_list + 16)] = int(np.float32(1.0).view(np.uint32)) | 1 << 32

        garbage = [0, 1, 63, 4095, 4097, x + 8, x - 64, arena_used, SIZE - 64, SIZE, 2**63, 2**64 - 1]
        manager = zc.ContextManager(e)
        report, forged_report = {{}}, {{}}
        for g in garbage:
            manager.observe(g)
            source = e.create_node(3, np.zeros(2, np.float32))
            e.add_edge(source, g, 1.0)
            seen_alone = manager.get_context()
            manager.observe(source)
            report[g] = (seen_alone, manager.get_context())
        forge_list(1, 1, target=x)
        manager.observe(forged)
        forged_record = manager.get_context()
        real = e.create_node(4, np.zeros(2, np.float32))
        with open({db_path!r}, "r+b") as f:  # the shared mapping sees the write
            f.seek(real + 0x10)
            f.write(struct.pack("<Q", forged_list))
        for count, capacity in [(5, 4), (2**32 - 1, 2**32 - 1), (1, 1)]:
            forge_list(count, capacity, target=x)
            manager.observe(real)
            forged_report[count, capacity] = manager.get_context()
        print(repr((x, report, forged_record, forged_report)))
    """)
    assert result.returncode == 0, result.stderr
    x, report, forged_record, forged_report = eval(result.stdout)
    for g, (observed_alone, observed_through_edge) in report.items():
        assert observed_alone == [], g
        assert observed_through_edge == [g], g
    assert forged_record == []  # not on the node list: no node, its edges are never read
    assert forged_report[5, 4] == []  # more entries than room: no edges
    assert forged_report[2**32 - 1, 2**32 - 1] == []  # list runs past the arena: no edges
    assert forged_report[1, 1] == [x]  # a well-formed list is followed


def test_two_observers_and_a_reader_see_only_whole_contexts(engine):
    spokes = 200
    hubs = {
        "X": [("X", f"x{i}", 0.3 + i / 1000) for i in range(spokes)],
        "Y": [("Y", f"y{i}", 0.9 - i / 1000) for i in range(spokes)],
    }
    edges = hubs["X"] + hubs["Y"] + [(f"x{i}", f"y{i}", 0.1) for i in range(spokes)]
    nodes = build_graph(engine, edges)
    expected = {}
    for hub in hubs:
        manager = zc.ContextManager(engine)
        manager.observe(nodes[hub])
        expected[hub] = tuple(manager.get_context())
        assert len(expected[hub]) == 5
    valid = {(), *expected.values()}

    manager = zc.ContextManager(engine)
    done = threading.Event()
    seen = set()

    def observe(order):
        for i in range(200):
            manager.observe(nodes[order[i % 2]])

    def read():
        while not done.is_set():
            seen.add(tuple(manager.get_context()))
            time.sleep(0)

    observers = [threading.Thread(target=observe, args=(order,)) for order in ("XY", "YX")]
    reader = threading.Thread(target=read)
    reader.start()
    for t in observers:
        t.start()
    for t in observers:
        t.join()
    done.set()
    reader.join()

    assert seen <= valid
    assert tuple(manager.get_context()) in set(expected.values())


@pytest.fixture
def quick_switching():
    """A short switch interval: a thread that keeps the interpreter lock hands
    it over within a tenth of a millisecond whenever it runs Python code."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    yield
    sys.setswitchinterval(interval)


def test_other_threads_run_while_observe_works(engine, quick_switching):
    """observe releases the interpreter lock: while it works through a dense
    graph, another Python thread counts on at about the pace it keeps while the
    caller sleeps for as long. Had observe kept the lock, the count would stand
    still for the whole call and move only in the instants around it."""
    # X reaches A 500 times, each time more strongly, so A's 500 edges are
    # followed 500 times over: a quarter of a million edges per observe.
    fan = 500
    nodes = build_graph(engine, [("X", "A", 0.5 + i / (4 * fan)) for i in range(fan)]
                        + [("A", f"b{j}", 1.0) for j in range(fan)])
    manager = zc.ContextManager(engine)
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    counter = threading.Thread(target=count)
    counter.start()
    while_observing = while_sleeping = 0
    try:
        for _ in range(3):
            before, started = ticks, time.perf_counter()
            manager.observe(nodes["X"])
            took = time.perf_counter() - started
            while_observing += ticks - before
            before = ticks
            time.sleep(took)
            while_sleeping += ticks - before
    finally:
        stop.set()
        counter.join()
    assert len(manager.get_context()) == 5
    assert while_observing > while_sleeping / 4, (while_observing, while_sleeping)
