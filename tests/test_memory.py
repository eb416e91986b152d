"""zorvane.Memory: records held by the user's own ids, their round trip
through the file, the errors a user meets, and reopening."""

import os
import pathlib

import numpy as np
import pytest
import zorvane_core as zc

import zorvane
from zorvane import ids as idcodec


RECORDS = [
    ("note-1", [1.0, 0.0, 0.0], "first", {"topic": "home", "n": 1, "tags": ["a", "b"], "deep": {"x": [1.5, None]}}),
    (42, [0.0, 1.0, 0.0], "answer", {"topic": "work", "flag": True, "none": None}),
    ("ünïcode ✓", [0.0, 0.0, 1.0], "", {}),
]


def add_all(memory):
    for record_id, vector, text, meta in RECORDS:
        memory.add(record_id, vector, texts=text, metadatas=meta)


def test_records_round_trip_by_id_through_a_reopen(path, memory):
    add_all(memory)
    memory.close()
    with zorvane.open(pathlib.Path(path)) as again:
        assert len(again) == 3 and again.ids() == [r[0] for r in RECORDS]
        for record_id, vector, text, meta in RECORDS:
            record = again.get(record_id)
            assert (record.id, record.text, record.metadata) == (record_id, text, meta)
            assert record.vector.tolist() == vector and record_id in again
        assert again.get(["missing", 42])[0] is None and "missing" not in again


def test_a_batch_add_and_the_engine_ids_of_str_and_int_ids(path, memory):
    memory.add(["x", 5], np.eye(2, 3), texts=["t1", "t2"], metadatas=[{"k": 1}, None])
    engine_ids = {}
    memory.close()  # let the file go so the raw engine can read it
    engine = zc.KVEngine(str(path), os.path.getsize(path))
    for offset in engine.get_all_node_offsets():
        if engine.get_metadata(offset, "zv:id"):  # the memory's journal node holds no record
            engine_ids[engine.get_metadata(offset, "zv:id")] = offset
    assert set(engine_ids) == {'"x"', "5"}
    assert engine.get_text(engine_ids["5"]) == "t2"


@pytest.mark.parametrize("call, error, message", [
    (lambda m: m.add("note-1", [1, 1, 1]), zorvane.DuplicateIdError, "already holds id 'note-1'"),
    (lambda m: m.add(["n", "n"], [[1, 1, 1]] * 2), zorvane.DuplicateIdError, "given more than once"),
    (lambda m: m.add("z", [1, 1]), zorvane.DimensionError, "dimension 2, the memory holds dimension 3"),
    (lambda m: m.upsert(["z"], [[1, 1, 1]] * 2), ValueError, "got 2 vectors for 1 ids"),
    (lambda m: m.add(-1, [1, 1, 1]), ValueError, r"\[0, 2\*\*63\)"),
    (lambda m: m.add(True, [1, 1, 1]), TypeError, "str or an int"),
    (lambda m: m.add("z", [1, 1, 1], metadatas={"k": object()}), ValueError, "JSON values"),
    (lambda m: m.add("z", [np.nan, 1, 1]), ValueError, "finite"),
    (lambda m: m.search([1, 1, 1], where={"k": {"$regex": "x"}}), ValueError, "unknown operator"),
    (lambda m: m.link("note-1", "nobody"), KeyError, "nobody"),
], ids=["duplicate", "repeated", "dimension", "count", "negative-id", "bool-id", "metadata", "nan", "operator",
        "link"])
def test_errors_name_what_is_wrong_and_change_nothing(memory, call, error, message):
    add_all(memory)
    with pytest.raises(error, match=message):
        call(memory)
    assert memory.ids() == [r[0] for r in RECORDS] and memory.stats()["live"] == 3


def test_two_str_ids_with_one_engine_id_are_refused(memory, monkeypatch):
    monkeypatch.setattr(idcodec, "node_id", lambda record_id: 1 << 63)
    memory.add("first", [1, 0, 0])
    with pytest.raises(ValueError, match="'first' and 'second' hash to one 64-bit node id"):
        memory.add("second", [0, 1, 0])
    memory.upsert("first", [0, 0, 1])  # the same id may be replaced
    assert memory.ids() == ["first"]


def test_upsert_replaces_completely_and_delete_ignores_unknown_ids(memory):
    add_all(memory)
    memory.upsert(["note-1", "new"], [[0.5, 0.5, 0.0], [1, 1, 1]], texts=["second", "fresh"])
    assert memory.get("note-1").text == "second" and memory.get("note-1").metadata == {}
    assert memory.delete(["new", "never", 42]) == 2
    assert memory.ids() == ["ünïcode ✓", "note-1"] and memory.stats()["deleted"] == 3


@pytest.mark.parametrize("given, stored, message", [
    ({"metric": "cosine"}, {"metric": "l2"}, "metric l2, not cosine"),
    ({"dim": 4}, {"metric": "l2"}, "dimension 3, not 4"),
])
def test_reopening_with_another_metric_or_dim_names_both(path, given, stored, message):
    with zorvane.open(path, **stored) as m:
        m.add("a", [1, 2, 3])
    with pytest.raises(ValueError, match=message):
        zorvane.open(path, **given)
    with zorvane.open(path) as m:  # leaving them out takes the file's
        assert m.metric is zc.DistanceMetric.L2 and m.dim == 3


def test_every_call_after_close_raises(memory):
    add_all(memory)
    memory.close()
    memory.close()
    for call in (len, lambda m: m.get("a"), lambda m: m.search([1, 0, 0]), lambda m: m.add("q", [1, 1, 1]),
                 lambda m: m.stats(), lambda m: m.ids(), lambda m: m.delete("a"), lambda m: m.optimize()):
        with pytest.raises(zorvane.ClosedError, match="is closed"):
            call(memory)


@pytest.mark.parametrize("text, size", [("2 GiB", 2 << 30), ("512MiB", 512 << 20), ("1.5 GB", 1_500_000_000),
                                        (3 << 20, 3 << 20)])
def test_capacity_takes_sizes_as_text(path, text, size):
    with zorvane.open(path, capacity=text) as m:
        assert m.stats()["capacity"] == size


def test_cosine_stores_unit_vectors_and_text_queries_use_embed(path):
    embed = lambda texts: [[len(t), 1.0] for t in texts]  # noqa: E731
    with zorvane.open(path, embed=embed) as m:
        m.add(["short", "long"], texts=["ab", "abcdefgh"])
        assert np.isclose(np.linalg.norm(m.get("long").vector), 1.0)
        assert [h.id for h in m.search("abcdefg", k=1)] == ["long"]
        assert [[h.id for h in hits] for hits in m.search(["a", "abcdefgh"], k=1)] == [["short"], ["long"]]


def test_close_lets_the_file_go_whatever_was_read(path, memory):
    add_all(memory)
    memory.search([1, 0, 0], k=2, where={"topic": "home"})
    memory.context("note-1")
    memory.close()
    target = os.path.realpath(path)
    fds = [fd for fd in os.listdir("/proc/self/fd") if os.path.realpath(f"/proc/self/fd/{fd}") == target]
    with open("/proc/self/maps") as maps:
        mapped = [line for line in maps if line.rstrip("\n").endswith(target)]
    assert fds == [] and mapped == []


def test_metadata_read_back_is_the_callers_to_change(memory):
    add_all(memory)
    memory.get("note-1").metadata["topic"] = "changed"
    memory.search([1, 0, 0], k=1)[0].metadata["tags"].append("c")
    assert memory.get("note-1").metadata == RECORDS[0][3]
    assert [h.id for h in memory.search([1, 0, 0], k=3, where={"topic": "home"})] == ["note-1"]
