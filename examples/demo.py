"""A tour of zorvane_core: build a small memory of notes, link and tag them,
search it with and without a metadata filter, update a note, ask the context
manager what matters now, then close and reopen the file to show that
everything is still there.

No embedding model is needed: `embed` turns a text into a deterministic unit
vector by adding one fixed pseudo-random direction per word, so notes that
share words lie close together.
"""

import hashlib
import os
import tempfile

import numpy as np

import zorvane_core as zc

DIM = 64
FILE_SIZE = 16 << 20  # the file has this size from the start and never grows
STOP_WORDS = {"a", "an", "and", "at", "for", "in", "is", "of", "on", "the", "to"}

# (id, text, topic, status)
NOTES = [
    (1, "Book the train to Lisbon for the conference", "travel", "open"),
    (2, "Pack the laptop charger and the conference badge", "travel", "open"),
    (3, "Lisbon hotel is near the river, check-in after three", "travel", "done"),
    (4, "Sourdough starter needs feeding every morning", "cooking", "open"),
    (5, "Bake sourdough bread on Saturday morning", "cooking", "open"),
    (6, "Fix the flaky test in the search module", "work", "open"),
    (7, "Write the talk slides for the Lisbon conference", "work", "open"),
    (8, "Review the pull request for the search index", "work", "done"),
]

# (from id, to id, weight): "when I look at the first, the second matters this much"
LINKS = [(1, 3, 0.9), (1, 7, 0.6), (7, 2, 0.7), (3, 2, 0.3), (4, 5, 1.0), (6, 8, 0.5)]

QUERY = "conference in Lisbon"


def embed(text):
    vector = np.zeros(DIM, np.float32)
    for word in text.lower().replace(",", " ").split():
        if word in STOP_WORDS:
            continue
        seed = int.from_bytes(hashlib.sha256(word.encode()).digest()[:8], "little")
        vector += np.random.default_rng(seed).standard_normal(DIM, dtype=np.float32)
    return vector / np.linalg.norm(vector)


def describe(memory, offset):
    topic = memory.get_metadata(offset, "topic")
    status = memory.get_metadata(offset, "status")
    return f"[{topic}/{status}] {memory.get_text(offset)}"


def show_search(memory, title, filters=()):
    print(title)
    query = embed(QUERY)
    if filters:
        hits = memory.search_knn_filtered(query, 3, filters=list(filters))
    else:
        hits = memory.search_knn(query, 3)
    for offset, distance in hits:
        print(f"  {distance:6.3f}  {describe(memory, offset)}")


def show_context(memory, focus):
    # A manager keeps its KVEngine (and so the open file) alive while it exists.
    manager = zc.ContextManager(memory)
    manager.observe(focus)
    print(f"Context while looking at: {memory.get_text(focus)}")
    predicted = manager.get_context()  # most activated first, at most five
    for offset in predicted:
        print(f"  - {describe(memory, offset)}")
    if len(set(predicted)) < len(predicted):
        print("  (a note that a stronger path reaches again is listed again)")


def find_note(memory, note_id):
    """Offsets are the handles; this demo keeps its ids in the metadata."""
    return next(o for o in memory.get_all_node_offsets() if memory.get_metadata(o, "id") == str(note_id))


def build(path):
    memory = zc.KVEngine(path, FILE_SIZE, zc.DistanceMetric.COSINE)
    print(f"Created {os.path.basename(path)}: {FILE_SIZE >> 20} MiB, cosine distance")

    ids = np.array([note_id for note_id, *_ in NOTES], dtype=np.uint64)
    vectors = np.stack([embed(text) for _, text, *_ in NOTES])
    texts = [text for _, text, *_ in NOTES]
    offsets = dict(zip(ids.tolist(), memory.insert_batch(ids, vectors, texts)))
    print(f"Stored {memory.count()} notes with one insert_batch call")

    for note_id, _, topic, status in NOTES:
        for key, value in (("id", str(note_id)), ("topic", topic), ("status", status)):
            memory.set_metadata(offsets[note_id], key, value)
    for source, target, weight in LINKS:
        memory.add_edge(offsets[source], offsets[target], weight)
    print(f"Tagged every note with id, topic and status; linked them with {len(LINKS)} weighted edges")

    stored = memory.get_vector(offsets[1])  # a view into the file, not a copy
    print(f"Note 1's vector: {stored.dtype}, {stored.shape[0]} values, equal to its input: "
          f"{bool(np.array_equal(stored, vectors[0]))}")

    # update_node tombstones the old node and inserts a new one; metadata and
    # edges stay with the old node, so they are set again on the new one.
    old = offsets[6]
    new_text = "Fixed the flaky test in the search module"
    new = memory.update_node(old, 6, embed(new_text), new_text)
    for key, value in (("id", "6"), ("topic", "work"), ("status", "done")):
        memory.set_metadata(new, key, value)
    memory.add_edge(new, offsets[8], 0.5)
    print(f"Updated note 6: old node deleted: {memory.is_deleted(old)}, "
          f"{memory.count()} live notes of {memory.total_count()} stored")
    return memory


def explore(memory):
    print()
    show_search(memory, f'Search for "{QUERY}":')
    show_search(memory, f'Search for "{QUERY}" where topic=work:', [("topic", "work")])
    show_search(memory, f'Search for "{QUERY}" where topic=travel and status=open:',
                [("topic", "travel"), ("status", "open")])
    show_context(memory, find_note(memory, 1))
    print()


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "notes.db")
        memory = build(path)
        explore(memory)
        del memory  # the last reference: the file is sealed, flushed and closed
        print("Closed the file.")

        memory = zc.KVEngine(path, FILE_SIZE)
        print(f"Reopened: {memory.count()} live notes of {memory.total_count()} stored, "
              f"header valid: {memory.is_valid()}, metric: {zc.DistanceMetric(memory.get_metric()).name}")
        explore(memory)


if __name__ == "__main__":
    main()
