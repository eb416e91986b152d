"""What a user's program may do to a memory without freezing, mixing or
losing records: bad strings, ids of the usual Python and numpy types, two
opens of one file, writes on a nearly full file, writes that give neither a
vector nor a text, threads reading ids during writes, and what links and
context show around deleted records."""

import os
import threading

import numpy as np
import pytest
import zorvane_core as zc

import zorvane


def engine_nodes(path):
    engine = zc.KVEngine(str(path), os.path.getsize(path))
    return engine.count()


@pytest.mark.parametrize("ids, texts, metadatas, row, what", [
    (["first", "bad\ud800"], None, None, 1, "id"),
    (["first", "second"], ["fine", "caf\udce9"], None, 1, "text"),
    (["first", "second"], None, [{"k": "caf\udce9"}, None], 0, "metadata"),
    (["first", "second"], None, [None, {"caf\udce9": 1}], 1, "metadata"),
    (["first", "second"], None, [None, {"k": ["deep", {"x": "\udfff"}]}], 1, "metadata"),
], ids=["id", "text", "metadata-value", "metadata-key", "nested-value"])
def test_a_bad_string_is_refused_naming_its_row_before_anything_is_written(path, ids, texts, metadatas, row, what):
    with zorvane.open(path, metric="l2") as m:
        m.add("kept", [0, 0, 1])
        with pytest.raises(ValueError, match=f"{what} of row {row}"):
            m.add(ids, [[1, 0, 0], [0, 1, 0]], texts=texts, metadatas=metadatas)
        assert m.ids() == ["kept"] and m.stats()["deleted"] == 0
    with zorvane.open(path) as m:
        assert m.ids() == ["kept"]
    assert engine_nodes(path) == 2  # the record and the journal: no node of the failed call


@pytest.mark.parametrize("record_id, stored", [(np.int64(5), 5), (np.uint32(7), 7), (np.int8(0), 0), (2**63 - 1, 2**63 - 1)])
def test_numpy_integers_are_ints(memory, record_id, stored):
    memory.add(record_id, [1, 0, 0])
    assert memory.get(record_id).id == stored and type(memory.ids()[0]) is int
    assert record_id in memory and memory.get([record_id])[0].id == stored
    assert memory.delete(np.array([record_id])) == 1


@pytest.mark.parametrize("record_id, name", [(b"bytes-id", "bytes"), (1.5, "float"), (np.float64(2.0), "float64"),
                                             (None, "NoneType"), ({"a": 1}, "dict"), (True, "bool"),
                                             (np.bool_(True), "bool")])
@pytest.mark.parametrize("call", ["add", "get", "delete"])
def test_ids_of_other_types_are_a_type_error_naming_the_type(memory, record_id, name, call):
    do = {"add": lambda: memory.add(record_id, [1, 0, 0]), "get": lambda: memory.get(record_id),
          "delete": lambda: memory.delete(record_id)}[call]
    with pytest.raises(TypeError, match=name):
        do()
    assert len(memory) == 0


def test_every_open_of_one_file_in_a_process_is_one_memory(path, tmp_path, monkeypatch):
    first = zorvane.open(path, metric="l2", capacity="1 MiB")
    os.symlink(path, tmp_path / "link.db")
    monkeypatch.chdir(tmp_path)
    second = zorvane.open("link.db")
    first.add("a", [1, 0, 0])
    assert second.get("a").id == "a" and second.ids() == ["a"]
    with pytest.raises(zorvane.DuplicateIdError):
        second.add("a", [0, 1, 0])
    second.delete("a")
    assert "a" not in first
    # Growth while both are open: the file is rewritten once, both follow.
    rows = np.random.default_rng(1).random((300, 3))
    second.add(list(range(300)), rows)
    assert first.stats()["capacity"] > 1 << 20 and len(first) == 300
    second.close()
    with pytest.raises(zorvane.ClosedError):
        second.get(1)
    assert first.get(299) is not None  # closing one handle leaves the others working
    first.close()
    with zorvane.open(path) as again:
        assert len(again) == 300 and "a" not in again


def test_a_second_open_with_another_metric_or_dim_is_refused(memory, path):
    memory.add("a", [1, 0, 0])
    with pytest.raises(ValueError, match="metric l2, not cosine"):
        zorvane.open(path, metric="cosine")
    with pytest.raises(ValueError, match="dimension 3, not 4"):
        zorvane.open(path, dim=4)
    assert memory.get("a") is not None


def nearly_full(path, grow):
    m = zorvane.open(path, metric="l2", capacity="1 MiB", grow=grow)
    rng = np.random.default_rng(0)
    i = 0
    for start in range(0, 100, 10):
        m.add(list(range(start, start + 10)), rng.random((10, 8)))
    m.link_many([(i, 0, 1.0) for i in range(1, 100)])
    i = 100
    while m.stats()["free"] > 16 << 10:
        try:
            m.add(i, rng.random(8))
        except zorvane.FullError:
            break
        i += 1
    return m


@pytest.mark.parametrize("write", [
    lambda m: m.link(0, 1, 0.5),
    lambda m: m.link_many([(i, j, 1.0) for i in range(100) for j in range(1, 100, 7)]),
    lambda m: (m.link_many([(0, i, 1.0) for i in range(1, 100)]), m.unlink(0, 5)),
    lambda m: m.upsert(list(range(60)), np.ones((60, 8))),
    lambda m: m.delete(list(range(1, 100))),
], ids=["link", "link_many", "unlink", "upsert", "delete-with-links"])
def test_every_write_on_a_nearly_full_file_grows_it(path, write):
    m = nearly_full(path, grow=False)
    m.grow = True
    write(m)
    held = len(m)
    m.close()
    with zorvane.open(path) as again:
        assert len(again) == held and again.foreign_nodes == 0


def test_an_upsert_without_vectors_or_texts_keeps_them_and_an_add_needs_one(path):
    embed = lambda texts: [[len(t), 1.0, 0.0] for t in texts]  # noqa: E731
    with zorvane.open(path, metric="l2", embed=embed) as m:
        m.add("doc", texts="hello", metadatas={"v": 1})
        before = m.get("doc")
        m.upsert("doc", metadatas={"v": 2})
        after = m.get("doc")
        assert (after.text, after.vector.tolist(), after.metadata) == ("hello", before.vector.tolist(), {"v": 2})
        with pytest.raises(ValueError, match="add needs vectors"):
            m.add("e")
        with pytest.raises(ValueError, match="'new', which the memory does not hold"):
            m.upsert(["doc", "new"], metadatas=[{}, {}])
        assert m.ids() == ["doc"] and m.get("doc").metadata == {"v": 2}


@pytest.fixture
def star(memory):
    """Hub 0 links to 1..8 with weights 0.9, 0.8, ... 0.2; 1 links on to 9."""
    memory.add(list(range(10)), np.eye(10, 3))
    memory.link_many([(0, i, 1.0 - i / 10) for i in range(1, 9)] + [(1, 9, 1.0)])
    return memory


@pytest.mark.parametrize("k, expected", [
    (5, [1, 2, 9, 3, 4]),                   # 9 through 1: 0.72 * 1.0 * 0.8 = 0.576, between 2 (0.64) and 3 (0.56)
    (8, [1, 2, 9, 3, 4, 5, 6, 7]),
    (20, [1, 2, 9, 3, 4, 5, 6, 7, 8]),      # min(k, reachable)
    (0, []),
])
def test_context_returns_min_k_reachable_records_by_activation(star, k, expected):
    assert [r.id for r in star.context(0, k=k)] == expected


def test_context_over_several_foci_keeps_each_records_highest_activation(star):
    assert [r.id for r in star.context([1, 0], k=3)] == [9, 2, 3]


def test_links_into_a_deleted_record_go_with_it_and_do_not_come_back(memory, path):
    memory.add(["a", "b", "c"], np.eye(3))
    memory.link_many([("a", "b", 1.0), ("c", "b", 0.5), ("a", "c", 0.5)])
    memory.delete("b")
    memory.add("b", [0, 1, 0])
    for m in (memory, zorvane.open(path)):
        assert m.links("a") == [("c", 0.5)] and m.links("c") == []
        assert [r.id for r in m.context("a")] == ["c"]


def test_ids_can_be_read_on_threads_while_records_are_upserted(memory):
    memory.add(list(range(50)), np.random.default_rng(0).random((50, 3)))
    errors = []
    done = threading.Event()

    def read():
        while not done.is_set():
            try:
                assert len(memory.ids()) == 50
            except BaseException as error:  # noqa: BLE001 - any failure counts
                errors.append(error)
                return

    readers = [threading.Thread(target=read) for _ in range(3)]
    for t in readers:
        t.start()
    for i in range(150):
        memory.upsert(i % 50, np.random.default_rng(i).random(3))
    done.set()
    for t in readers:
        t.join()
    assert errors == []


@pytest.mark.parametrize("let_go", ["close", "drop"])
def test_a_node_another_program_writes_after_the_memory_let_go_stays_theirs(path, let_go):
    import gc

    m = zorvane.open(path, metric="l2")
    m.add("mine", [1, 0, 0])
    if let_go == "close":
        m.close()
    del m
    gc.collect()
    engine = zc.KVEngine(str(path), os.path.getsize(path))
    theirs = engine.insert(1, np.ones(3, np.float32), "theirs")
    del engine
    with zorvane.open(path) as again:
        assert again.ids() == ["mine"] and again.foreign_nodes == 1
    engine = zc.KVEngine(str(path), os.path.getsize(path))
    assert not engine.is_deleted(theirs) and engine.get_text(theirs) == "theirs"
