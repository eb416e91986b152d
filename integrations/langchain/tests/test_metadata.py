"""Metadata of any JSON type reads back equal, through every way a document
is read and across reopen; user keys never collide with the memory's own."""

import pytest
from langchain_core.documents import Document

VALUES = {
    "nested": {"a": {"b": [1, 2.5, None, True, "x"]}, "empty": {}},
    "list": [[], [{}], ["é", "日本"]],
    "big_int": 2**63 + 5,
    "negative": -(2**70),
    "float": 0.1,
    "tiny": 5e-324,
    "huge": 1.7976931348623157e308,
    "none": None,
    "false": False,
    "text": 'quotes " and \\ and \n newline and \x00 nul',
    "": "the empty key",
    "zv:id": "a user key named like the memory's id key",
    "zv:meta": "{not json",
    "zv:f:color": "a user key named like a filter key",
}


@pytest.mark.parametrize("metadata", [VALUES, {}, {"only": "one"}], ids=["every-kind", "empty", "one-key"])
def test_metadata_round_trips_through_every_read_and_reopen(open_store, metadata):
    doc = Document(id="doc", page_content="text", metadata=metadata)
    store = open_store()
    store.add_documents([doc])
    assert store.get_by_ids(["doc"]) == [doc]
    assert store.similarity_search("text", k=1) == [doc]
    assert store.max_marginal_relevance_search("text", k=1) == [doc]
    del store
    assert open_store().get_by_ids(["doc"]) == [doc]


def test_user_keys_named_like_the_stores_own_are_plain_metadata(open_store):
    store = open_store()
    store.add_texts(["x", "y"], [VALUES, {"color": "red"}], ids=["x", "y"])
    assert [d.id for d in store.similarity_search("x", k=2, filter={"zv:meta": VALUES["zv:meta"]})] == ["x"]
    assert [d.id for d in store.similarity_search("x", k=2, filter={"color": "red"})] == ["y"]
    assert [d.id for d in store.similarity_search("x", k=2, filter={"zv:id": VALUES["zv:id"]})] == ["x"]
    assert [d.id for d in store.similarity_search("x", k=2, filter={"zv:f:color": VALUES["zv:f:color"]})] == ["x"]


def test_metadata_json_cannot_hold_is_refused_before_anything_is_stored(open_store):
    store = open_store()
    with pytest.raises(ValueError, match="JSON"):
        store.add_texts(["fine", "not fine"], [{}, {"when": object()}], ids=["fine", "not fine"], batch_size=1)
    assert store.get_by_ids(["fine", "not fine"]) == []


def test_changing_a_returned_documents_metadata_changes_nothing_stored(open_store):
    store = open_store()
    store.add_texts(["text"], [{"tags": ["a"], "n": 1}], ids=["doc"])
    for doc in [*store.get_by_ids(["doc"]), *store.similarity_search("text", k=1),
                *store.max_marginal_relevance_search("text", k=1)]:
        doc.metadata["n"] = 2
        doc.metadata["tags"].append("b")
    assert store.get_by_ids(["doc"])[0].metadata == {"tags": ["a"], "n": 1}
    assert store.similarity_search("text", k=1, filter={"n": 1})[0].id == "doc"
