"""Memory.unlink and lowering a link's weight: context stops flowing along a
removed link, also through records that link to it and after an upsert left
older nodes behind, and follows a lowered weight; the other links stay."""

import pytest

import zorvane

VECTORS = {"a": [1, 0, 0], "b": [0, 1, 0], "c": [0, 0, 1], "d": [1, 1, 0], "e": [0, 1, 1]}


@pytest.fixture
def memory(tmp_path):
    with zorvane.open(tmp_path / "links.db", metric="l2") as m:
        m.add(list(VECTORS), list(VECTORS.values()), texts=list(VECTORS))
        yield m


def context_ids(memory, focus):
    return [r.id for r in memory.context(focus)]


@pytest.mark.parametrize("links, unlink, focus, before, after", [
    # a direct link goes, the other one stays
    ([("a", "b", 1.0), ("a", "c", 0.5)], ("a", "b"), "a", ["b", "c"], ["c"]),
    # two hops: d reaches c through a, and no longer once a lets c go
    ([("d", "a", 1.0), ("a", "c", 1.0)], ("a", "c"), "d", ["a", "c"], ["a"]),
    # the source was upserted first: its older node still holds the link
    ([("a", "b", 1.0), ("a", "c", 0.5), ("upsert", "a", None)], ("a", "b"), "a", ["b", "c"], ["c"]),
    ([("e", "a", 1.0), ("a", "b", 1.0), ("upsert", "a", None), ("upsert", "e", None)], ("a", "b"), "e",
     ["a", "b"], ["a"]),
])
def test_unlink_stops_context_flowing_along_the_link(memory, links, unlink, focus, before, after):
    for source, target, weight in links:
        if source == "upsert":
            memory.upsert(target, VECTORS[target], texts=f"new {target}")
        else:
            memory.link(source, target, weight)
    assert context_ids(memory, focus) == before
    assert memory.unlink(*unlink) is True
    assert context_ids(memory, focus) == after
    assert unlink[1] not in [t for t, _ in memory.links(unlink[0])]
    assert memory.unlink(*unlink) is False
    assert memory.get(unlink[0]).text in (unlink[0], f"new {unlink[0]}")


def test_unlinked_state_and_other_links_survive_a_reopen(tmp_path, memory):
    memory.link("c", "a", 0.9)
    memory.link("a", "b", 1.0)
    memory.link("a", "d", 0.5)
    memory.unlink("a", "b")
    memory.close()
    with zorvane.open(tmp_path / "links.db") as again:
        assert again.links("a") == [("d", 0.5)] and again.links("c") == [("a", 0.9)]
        assert context_ids(again, "c") == ["a", "d"]


def test_lowering_a_weight_lowers_the_activation_it_gives(memory):
    memory.link("a", "b", 1.0)
    memory.link("a", "c", 0.5)
    assert context_ids(memory, "a") == ["b", "c"]
    memory.link("a", "b", 0.25)
    assert context_ids(memory, "a") == ["c", "b"]
    assert memory.links("a") == [("c", 0.5), ("b", 0.25)]


def test_unlink_of_an_unknown_record_raises(memory):
    with pytest.raises(KeyError, match="nobody"):
        memory.unlink("nobody", "a")
