"""A full file: by default the memory copies itself into a file of twice the
capacity and the add goes through; a store with growth off raises
zorvane.FullError instead, and the store, and the store reopened, show
exactly the documents they showed before. Growth is each store's own
setting, even on a file two stores share."""

import gc
import os

import pytest
import zorvane

from langchain_zorvane import ZorvaneVectorStore

SIZE = 1 << 20


def fill(store):
    """Adds documents one at a time until the file refuses one; returns the
    ids the store holds then."""
    added = []
    with pytest.raises(zorvane.FullError, match="bytes free"):
        for i in range(10_000):
            store.add_texts([f"doc {i // 5} {i % 5}"], [{"i": i // 5}], ids=[f"doc {i // 5} {i % 5}"])
            added.append(f"doc {i // 5} {i % 5}")
    return added


def visible(store, ids):
    """What a caller sees: the documents by id, by a filter and by a search."""
    by_id = {d.id: (d.page_content, d.metadata) for d in store.get_by_ids(ids + ["new"])}
    filtered = sorted(d.id for d in store.similarity_search("doc 0 0", k=10, filter={"i": 0}))
    found = sorted(d.id for d in store.similarity_search("doc 0 0", k=len(ids) + 10))
    return by_id, filtered, found


@pytest.mark.parametrize(
    "pick_ids",
    [lambda added: ["new"], lambda added: added[:5], lambda added: [added[0], "new"] * 40],
    ids=["adding", "replacing", "a-large-mixed-batch"],
)
def test_an_add_on_a_full_file_with_growth_off_raises_and_changes_nothing(open_store, db_path, pick_ids):
    store = open_store(size_bytes=SIZE, grow=False, batch_size=5)
    added = fill(store)
    before = visible(store, added)
    ids = pick_ids(added)
    with pytest.raises(zorvane.FullError):
        store.add_texts([f"replacement {i}" for i in range(len(ids))], [{"i": 0}] * len(ids), ids=ids, batch_size=100)
    assert visible(store, added) == before
    assert db_path.stat().st_size == SIZE
    del store
    assert visible(open_store(size_bytes=SIZE), added) == before


def test_a_store_grows_its_file_by_default_and_keeps_every_document(open_store, db_path):
    store = open_store(size_bytes=SIZE, batch_size=7)
    texts = [f"doc {i} " + "x" * 4000 for i in range(300)]  # more than the file holds
    ids = store.add_texts(texts, [{"i": i % 3} for i in range(300)])
    assert db_path.stat().st_size > SIZE
    del store
    gc.collect()
    store = open_store()
    assert [d.page_content for d in store.get_by_ids(ids)] == texts
    assert len(store.similarity_search(texts[1], k=500, filter={"i": 1})) == 100


def test_growth_is_each_stores_own_setting_on_a_shared_file(tmp_path, embedding):
    path, link = tmp_path / "shared.db", tmp_path / "link.db"
    os.symlink(path, link)
    fixed = ZorvaneVectorStore(link, embedding, SIZE, grow=False, batch_size=5)
    growing = ZorvaneVectorStore(path, embedding)
    added = fill(fixed)
    growing.add_texts(["after growth"], ids=["new"])
    assert path.stat().st_size > SIZE and link.is_symlink()  # the file grew, not a copy beside it
    # The file was replaced by a larger one; stores old and new still share
    # the memory that holds it.
    later = ZorvaneVectorStore(tmp_path / "." / "shared.db", embedding)
    assert later.memory is fixed.memory is growing.memory
    assert [d.id for d in fixed.get_by_ids(added[:1] + ["new"])] == [added[0], "new"]
    grown = path.stat().st_size
    fill(fixed)  # the larger file fills too, and this store still does not grow it
    assert path.stat().st_size == grown
