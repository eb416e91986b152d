"""How Python values are accepted into every method's parameters, and what is refused.

A refused argument is a TypeError raised before the engine runs: the file stays
exactly as it was.
"""

import array
import math
from types import SimpleNamespace

import numpy as np
import pytest

import zorvane_core as zc
from helpers import MB, arena_bytes, edge_list, node_record, patch_bytes

F32 = np.float32
VECTOR = np.array([1.0, 2.0, 3.0], dtype=F32)
EIGHT = np.arange(8, dtype=F32)
# In a fresh file a node with 3 values and a 2-byte text has its record here.
NODE = 4224


class Index:
    """An integer-like object that only offers __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntOnly:
    """An object that only offers __int__."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class Text(str):
    pass


class EngineSubclass(zc.KVEngine):
    pass


@pytest.fixture
def bridge(db_path):
    """An L2 database holding one indexed node [1, 2, 3] with text "hi" and metadata k=v."""
    engine = zc.KVEngine(db_path, MB, zc.DistanceMetric.L2)
    assert engine.insert(7, VECTOR, "hi") == NODE
    engine.set_metadata(NODE, "k", "v")
    return SimpleNamespace(e=engine, path=db_path)


def stored_id(c, offset):
    return node_record(arena_bytes(c.path), offset)["id"]


def stored_weight(c, weight):
    """Adds an edge with `weight` and reads the weight back from the file."""
    c.e.add_edge(NODE, NODE, weight)
    raw = arena_bytes(c.path)
    _, _, entries = edge_list(raw, node_record(raw, NODE)["edges"])
    return entries[-1][1]


def stored_vector(c, embedding):
    return c.e.get_vector(c.e.create_node(1, embedding)).tolist()


def stored_list_vector(c, embedding):
    return c.e.get_vector(c.e.create_node_list(1, embedding)).tolist()


def filtered(c, filters):
    return c.e.search_knn_filtered(VECTOR, 5, 50, filters)


def read_only(values):
    values = values.copy()
    values.flags.writeable = False
    return values


IDS = np.array([1, 2], dtype=np.uint64)
ROWS = np.ones((2, 3), dtype=F32)
FOUND = [(NODE, 0.0)]

CONVERSIONS = [
    # unsigned 64-bit integers: whatever int() converts, held to [0, 2**64)
    pytest.param(lambda c: c.e.get_text(np.uint64(NODE)), "hi", id="offset numpy.uint64"),
    pytest.param(lambda c: c.e.get_text(str(NODE)), "hi", id="offset str parsed by int()"),
    pytest.param(lambda c: c.e.get_text(Index(NODE)), "hi", id="offset __index__ object"),
    pytest.param(lambda c: c.e.get_text(IntOnly(NODE)), "hi", id="offset __int__ object"),
    pytest.param(lambda c: stored_id(c, c.e.create_node(True, VECTOR)), 1, id="id bool"),
    pytest.param(lambda c: stored_id(c, c.e.create_node(2**64 - 1, VECTOR)), 2**64 - 1, id="id 2**64-1"),
    pytest.param(lambda c: c.e.get_text(float(NODE)), TypeError, id="offset float"),
    pytest.param(lambda c: c.e.get_text(np.float64(NODE)), TypeError, id="offset float subclass"),
    pytest.param(lambda c: c.e.get_text(-1), TypeError, id="offset -1"),
    pytest.param(lambda c: c.e.get_text(2**64), TypeError, id="offset 2**64"),
    pytest.param(lambda c: c.e.get_text(None), TypeError, id="offset None"),
    pytest.param(lambda c: c.e.get_text("node"), TypeError, id="offset str int() rejects"),
    pytest.param(lambda c: c.e.create_node(-1, VECTOR), TypeError, id="id -1"),
    # signed 32-bit integers
    pytest.param(lambda c: c.e.search_knn(VECTOR, np.int32(1)), FOUND, id="k numpy.int32"),
    pytest.param(lambda c: c.e.search_knn(VECTOR, 5, ef_search=-1), FOUND, id="ef_search -1 reaches the engine"),
    pytest.param(lambda c: c.e.search_knn(VECTOR, 2**31), TypeError, id="k 2**31"),
    pytest.param(lambda c: c.e.search_knn(VECTOR, 5, -(2**31) - 1), TypeError, id="ef_search below -2**31"),
    # 32-bit floats
    pytest.param(lambda c: stored_weight(c, 0.1), float(F32(0.1)), id="weight rounded to float32"),
    pytest.param(lambda c: stored_weight(c, 2), 2.0, id="weight int"),
    pytest.param(lambda c: stored_weight(c, Index(3)), 3.0, id="weight __index__ object"),
    pytest.param(lambda c: stored_weight(c, np.float64(0.25)), 0.25, id="weight numpy.float64"),
    pytest.param(lambda c: stored_weight(c, 1e300), math.inf, id="weight beyond float32 becomes inf"),
    pytest.param(lambda c: math.isnan(stored_weight(c, math.nan)), True, id="weight NaN passes"),
    pytest.param(lambda c: c.e.add_edge(NODE, NODE, 2**1100), TypeError, id="weight int too large for a double"),
    pytest.param(lambda c: c.e.add_edge(NODE, NODE, "0.5"), TypeError, id="weight str"),
    pytest.param(lambda c: c.e.add_edge(NODE, NODE, None), TypeError, id="weight None"),
    # strings
    pytest.param(lambda c: c.e.get_text(c.e.create_node(1, VECTOR, Text("sub"))), "sub", id="text str subclass"),
    pytest.param(lambda c: c.e.create_node(1, VECTOR, "\ud800"), TypeError, id="text lone surrogate"),
    pytest.param(lambda c: c.e.set_metadata(NODE, "\udfff", "v"), TypeError, id="key lone surrogate"),
    pytest.param(lambda c: c.e.set_metadata(NODE, "k", "\ud800x"), TypeError, id="value lone surrogate"),
    pytest.param(lambda c: c.e.create_node(1, VECTOR, b"hi"), TypeError, id="text bytes"),
    pytest.param(lambda c: c.e.set_metadata(NODE, "key", None), TypeError, id="value None"),
    # arrays: any numeric dtype converted, any layout copied in index order
    pytest.param(lambda c: stored_vector(c, np.zeros(4, np.float64)), [0.0] * 4, id="array float64 converted"),
    pytest.param(lambda c: stored_vector(c, np.arange(3)), [0.0, 1.0, 2.0], id="array int64 converted"),
    pytest.param(lambda c: stored_vector(c, EIGHT[::-1]), EIGHT[::-1].tolist(), id="array reversed view"),
    pytest.param(lambda c: stored_vector(c, EIGHT[::2]), EIGHT[::2].tolist(), id="array strided view"),
    pytest.param(lambda c: stored_vector(c, np.zeros(0, F32)), [], id="array zero-length"),
    pytest.param(lambda c: stored_vector(c, array.array("f", [1, 2])), [1.0, 2.0], id="array.array"),
    pytest.param(
        lambda c: stored_vector(c, memoryview(bytearray(8)).cast("f")), [0.0, 0.0], id="writable memoryview"),
    pytest.param(lambda c: c.e.search_knn(VECTOR.astype(np.float64), 1), FOUND, id="query float64 converted"),
    pytest.param(lambda c: c.e.create_node(1, [0.0, 1.0]), TypeError, id="array given a list"),
    pytest.param(lambda c: c.e.create_node(1, np.zeros((2, 2), F32)), TypeError, id="array 2-D"),
    pytest.param(lambda c: c.e.create_node(1, read_only(VECTOR)), TypeError, id="array read-only"),
    pytest.param(
        lambda c: c.e.create_node(1, memoryview(bytes(8)).cast("f")), TypeError, id="read-only memoryview"),
    pytest.param(lambda c: c.e.search_knn(read_only(VECTOR), 1), TypeError, id="query read-only"),
    # float sequences
    pytest.param(lambda c: stored_list_vector(c, [0.0, 1.0]), [0.0, 1.0], id="float list"),
    pytest.param(lambda c: stored_list_vector(c, (0, 1)), [0.0, 1.0], id="float tuple of ints"),
    pytest.param(lambda c: stored_list_vector(c, np.arange(3.0)), [0.0, 1.0, 2.0], id="float numpy array"),
    pytest.param(lambda c: c.e.create_node_list(1, "abc"), TypeError, id="float sequence str"),
    pytest.param(lambda c: c.e.create_node_list(1, b"ab"), TypeError, id="float sequence bytes"),
    pytest.param(lambda c: c.e.create_node_list(1, [0.0, "1"]), TypeError, id="float sequence with a str"),
    # filter pairs
    pytest.param(lambda c: filtered(c, [("k", "v")]), FOUND, id="filters list of tuples"),
    pytest.param(lambda c: filtered(c, [["k", "v"]]), FOUND, id="filters list of lists"),
    pytest.param(lambda c: filtered(c, (("k", "v"),)), FOUND, id="filters tuple of tuples"),
    pytest.param(lambda c: filtered(c, [("k",)]), TypeError, id="filter of one item"),
    pytest.param(lambda c: filtered(c, [("k", "v", "w")]), TypeError, id="filter of three items"),
    pytest.param(lambda c: filtered(c, [("k", 1)]), TypeError, id="filter value int"),
    pytest.param(lambda c: filtered(c, None), TypeError, id="filters None"),
    # string sequences and the uint64 vector
    pytest.param(
        lambda c: [c.e.get_text(n) for n in c.e.insert_batch(IDS, ROWS, ("a", "b"))], ["a", "b"], id="texts tuple"),
    pytest.param(
        lambda c: [stored_id(c, n) for n in c.e.insert_batch(np.array([5, 6]), ROWS, [])], [5, 6],
        id="ids int64 converted"),
    pytest.param(lambda c: c.e.insert_batch(IDS, ROWS, ["a", 1]), TypeError, id="texts with an int"),
    # the engine of a ContextManager
    pytest.param(lambda c: zc.ContextManager(EngineSubclass(c.path + ".2", MB)).get_context(), [], id="engine subclass"),
    pytest.param(lambda c: zc.ContextManager(c.path), TypeError, id="engine given a str"),
    # matching the signature
    pytest.param(lambda c: c.e.get_text(c.e.create_node(id=7, embedding=VECTOR)), "", id="keywords, text default"),
    pytest.param(lambda c: c.e.insert_batch(IDS, ROWS), TypeError, id="texts missing"),
    pytest.param(lambda c: c.e.delete_node(node=NODE), TypeError, id="keyword on positional-only"),
    pytest.param(lambda c: c.e.add_edge(NODE, NODE, weight=0.5), TypeError, id="keyword weight on add_edge"),
    pytest.param(lambda c: c.e.get_vector(NODE, 0), TypeError, id="surplus argument"),
    pytest.param(lambda c: c.e.create_node(1, VECTOR, text=None), TypeError, id="None for a defaulted text"),
]


@pytest.mark.parametrize("call, expected", CONVERSIONS)
def test_argument_conversion(bridge, call, expected):
    if expected is TypeError:
        before = arena_bytes(bridge.path)
        with pytest.raises(TypeError):
            call(bridge)
        assert arena_bytes(bridge.path) == before
    else:
        assert call(bridge) == expected


def test_a_result_that_cannot_be_decoded_raises_the_decoding_error(bridge):
    text_block = node_record(arena_bytes(bridge.path), NODE)["text"]
    patch_bytes(bridge.path, text_block + 8, "<B", 0xFF)
    with pytest.raises(UnicodeDecodeError):
        bridge.e.get_text(NODE)

    entry = node_record(arena_bytes(bridge.path), NODE)["metadata"]
    patch_bytes(bridge.path, entry + 16 + 1, "<B", 0xFF)  # the first byte of the value
    with pytest.raises(UnicodeDecodeError):
        bridge.e.get_metadata(NODE, "k")
    with pytest.raises(UnicodeDecodeError):
        bridge.e.get_all_metadata(NODE)
