"""Filters compare values exactly, as JSON values: ints of any size against
ints and floats by their exact value, the range operators at the operand
itself, the engine's equality filter text, and the column view kept up to
date through writes without reading the whole memory again."""

import itertools
import os
from fractions import Fraction

import numpy as np
import pytest

import zorvane
from zorvane.where import canonical

MISSING = object()

# The value of "n" in each record; one record has no "n" at all.
VALUES = {
    "2**53": 2**53, "2**53+1": 2**53 + 1, "2**53-1": 2**53 - 1, "2.0**53": 2.0**53, "2.0**53+2": 2.0**53 + 2,
    "2**63+1": 2**63 + 1, "10**400": 10**400, "-10**400": -10**400, "1e308": 1e308,
    "2": 2, "2.0": 2.0, "2.5": 2.5, "true": True, "str": "9007199254740993", "null": None, "list": [2**53 + 1],
}
OPERANDS = {"2**53": 2**53, "2**53+1": 2**53 + 1, "2.0**53": 2.0**53, "2**53-1": 2**53 - 1, "2**63+1": 2**63 + 1,
            "10**400": 10**400, "-10**400": -10**400, "2**1024": 2**1024, "10**308": 10**308, "1e308": 1e308,
            "2": 2, "2.0": 2.0}
OPERATORS = ["$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$nin"]


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def holds(op, value, operand):
    """The filter's meaning for a number operand, by exact arithmetic."""
    equal = is_number(value) and Fraction(value) == Fraction(operand)
    if op in ("$eq", "$in"):
        return equal
    if op in ("$ne", "$nin"):
        return not equal
    if not is_number(value):
        return False
    a, b = Fraction(value), Fraction(operand)
    return {"$gt": a > b, "$gte": a >= b, "$lt": a < b, "$lte": a <= b}[op]


@pytest.fixture(scope="module")
def numbers(tmp_path_factory):
    """The records of VALUES, written in two batches with a filtered search
    between them, so that the second batch reaches a column view already
    built; "2**53+1" is upserted and one record deleted after that."""
    memory = zorvane.open(tmp_path_factory.mktemp("numbers") / "memory.db", metric="l2")
    names = list(VALUES) + ["missing"]
    metas = [{"n": VALUES[name]} if name in VALUES else {"other": 1} for name in names]
    rows = np.eye(len(names) + 1, dtype=np.float32)[:len(names)]
    memory.add(names[:8], rows[:8], metadatas=metas[:8])
    memory.search(rows[0], k=1, where={"n": 0})
    memory.add(names[8:] + ["gone"], np.vstack([rows[8:], np.ones(len(names) + 1, np.float32)]),
               metadatas=metas[8:] + [{"n": 2**53}])
    memory.upsert("2**53+1", rows[1], metadatas={"n": 2**53 + 1})
    memory.delete("gone")
    yield memory, rows[0]
    memory.close()


@pytest.mark.parametrize("operand", OPERANDS.values(), ids=OPERANDS.keys())
def test_numbers_compare_by_exact_value(numbers, operand):
    memory, query = numbers
    for op in OPERATORS:
        condition = {op: [operand] if op in ("$in", "$nin") else operand}
        found = {h.id for h in memory.search(query, k=100, where={"n": condition})}
        expected = {name for name, value in VALUES.items() if holds(op, value, operand)}
        if op in ("$ne", "$nin"):
            expected.add("missing")
        assert found == expected, op


YEARS = {"2019": 2019, "2020": 2020, "2020.0": 2020.0, "2021": 2021}
TEXTS = {"2019": "2019", "2020": "2020", "2020.0": "2020", "2021": "2021"}


@pytest.mark.parametrize("years, operand", [(YEARS, 2020), (YEARS, 2020.0), (TEXTS, "2020")],
                         ids=["int", "float", "str"])
def test_range_operators_include_the_operand_exactly_when_they_should(tmp_path, years, operand):
    memory = zorvane.open(tmp_path / "years.db", metric="l2")
    memory.add(list(years), np.eye(4, dtype=np.float32), metadatas=[{"year": y} for y in years.values()])
    expected = {"$gt": {"2021"}, "$gte": {"2020", "2020.0", "2021"},
                "$lt": {"2019"}, "$lte": {"2019", "2020", "2020.0"}}
    for op, ids in expected.items():
        assert {h.id for h in memory.search(np.ones(4), k=10, where={"year": {op: operand}})} == ids, op
    memory.close()


def json_equal(a, b):
    if a is None or b is None or isinstance(a, (bool, str)) or isinstance(b, (bool, str)):
        return type(a) is type(b) and a == b
    return Fraction(a) == Fraction(b)


SCALARS = [0, -0.0, 0.0, 1, 1.0, True, False, None, 2, 2.5, 2**53, 2**53 + 1, 2.0**53, 2.0**53 + 2, 2**63 + 1,
           10**300, 1e300, 10**400, -10**400, 1e-7, "", "1", "null", "true", "s", "9007199254740993"]


def test_the_engine_filter_text_is_equal_exactly_when_the_values_are():
    # The engine's equality filter narrows an index walk before the columns
    # decide: a text that differed for equal values would drop true matches
    # from the walk, so that k hits could come back without them.
    wrong = [(a, b) for a, b in itertools.combinations_with_replacement(SCALARS, 2)
             if (canonical(a) == canonical(b)) != json_equal(a, b)]
    assert wrong == []


def test_filters_stay_right_through_writes_and_read_only_what_is_new(tmp_path, monkeypatch):
    """A stream of adds, upserts and deletes (enough to pack the view, and a
    bulk add) with filtered searches between, each against a reference; and
    after the first search, each read of fields covers only the new rows."""
    rng = np.random.default_rng(5)
    memory = zorvane.open(tmp_path / "stream.db", metric="l2")
    model: dict[int, tuple[np.ndarray, dict]] = {}
    reads = []
    core = memory._core
    read_fields = core._read_fields
    core._read_fields = lambda offsets, names: reads.append(len(offsets)) or read_fields(offsets, names)

    def write(ids, replace):
        vectors = rng.standard_normal((len(ids), 8)).astype(np.float32)
        metas = [{"g": int(rng.integers(5)), "x": float(rng.integers(4)) if rng.random() < 0.5 else
                  int(rng.integers(4)) + 2**53 * int(rng.integers(2))} for _ in ids]
        (memory.upsert if replace else memory.add)(ids, vectors, metadatas=metas)
        model.update({i: (v, m) for i, v, m in zip(ids, vectors, metas)})

    def check():
        query = rng.standard_normal(8).astype(np.float32)
        for where, keep in [
                ({"g": 1}, lambda m: m["g"] == 1),
                ({"g": {"$in": [2, 3]}, "x": {"$gte": 2**53}}, lambda m: m["g"] in (2, 3) and m["x"] >= 2**53),
                ({"x": {"$lt": 2}}, lambda m: m["x"] < 2)]:
            distance = {i: float(((v - query) ** 2).sum()) for i, (v, m) in model.items() if keep(m)}
            hits = memory.search(query, k=5000, where=where)
            assert {h.id for h in hits} == set(distance) and len(hits) == len(distance)
            assert [h.distance for h in hits] == sorted(h.distance for h in hits)
            assert all(h.distance == pytest.approx(distance[h.id], rel=1e-5) for h in hits)
            assert [h.id for h in memory.search(query, k=10, where=where)] == [h.id for h in hits[:10]]

    write(list(range(3000)), replace=False)
    check()
    for round in range(6):
        reads.clear()
        held = list(model)
        replaced = [int(i) for i in rng.choice(held, 150, replace=False)]
        write(replaced, replace=True)
        gone = [int(i) for i in rng.choice(held, 400, replace=False)]
        memory.delete(gone)
        for i in gone:
            model.pop(i, None)
        write(list(range(10_000 + 50 * round, 10_050 + 50 * round)), replace=False)
        check()
        # Only the live new nodes are new to the view: each field is read
        # for them alone (g by the first filter, x by the second).
        fresh = len(set(replaced) - set(gone)) + 50
        assert reads == [fresh, fresh]
    # A large add is linked in one build, for which the file is let go.
    monkeypatch.setattr(zorvane.memory.write, "LINK_BATCH", 50)
    write(list(range(20_000, 20_400)), replace=False)
    check()
    memory.close()


def test_filters_read_the_file_the_memory_holds_whatever_its_path_names_now(tmp_path):
    first = zorvane.open(tmp_path / "a.db", metric="l2")
    first.add("x", [1, 0], metadatas={"t": "first"})
    os.rename(tmp_path / "a.db", tmp_path / "moved.db")
    second = zorvane.open(tmp_path / "a.db", metric="l2")
    second.add("y", [1, 0], metadatas={"t": "second"})
    assert [h.id for h in first.search([1, 0], k=5, where={"t": "first"})] == ["x"]
    assert [h.id for h in second.search([1, 0], k=5, where={"t": "second"})] == ["y"]
    first.close()
    second.close()
