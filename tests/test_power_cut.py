"""A power cut loses the pages the kernel had not yet written to the disk. The
file it leaves must open and search, whatever the insert that was last
reported done had changed.

The cut is simulated exactly: the kernel's own dirty bits (read through
/proc/self/pagemap and /proc/kpageflags, which need root) tell which pages of
the mapping were not on the disk when the insert returned, and a copy of the
file gets those pages as they were before the insert.
"""

import os
import struct

import numpy as np
import pytest

import zorvane_core as zc
from zorvane import tools
from helpers import patch_header, read_bytes, read_header

PAGE = 4096


def mapping_of(path):
    for line in open("/proc/self/maps"):
        if line.rstrip().endswith(path):
            start, end = (int(x, 16) for x in line.split()[0].split("-"))
            return start, end
    raise AssertionError("the file is not mapped")


def dirty_pages(path):
    """Indexes of the mapping's pages that are in memory and not yet written back."""
    start, end = mapping_of(path)
    count = (end - start) // PAGE
    with open("/proc/self/pagemap", "rb") as f:
        f.seek(start // PAGE * 8)
        entries = struct.unpack(f"<{count}Q", f.read(8 * count))
    dirty = []
    with open("/proc/kpageflags", "rb") as flags:
        for index, entry in enumerate(entries):
            if entry >> 63 & 1:
                flags.seek((entry & ((1 << 55) - 1)) * 8)
                if struct.unpack("<Q", flags.read(8))[0] >> 4 & 1:
                    dirty.append(index)
    return dirty


def can_read_page_flags():
    try:
        with open("/proc/kpageflags", "rb") as f:
            return len(f.read(8)) == 8
    except OSError:
        return False


def graph_of_one_node_at_level_0(path, size):
    """An engine whose graph is one node at level 0, so that any insert drawing
    level 1 or more becomes the entry point named by the header."""
    while True:
        engine = zc.KVEngine(path, size, zc.DistanceMetric.L2)
        engine.insert(0, np.zeros(16, np.float32))
        if read_header(path)["max_level"] == 0:
            return engine
        del engine
        os.remove(path)


@pytest.mark.skipif(not can_read_page_flags(), reason="reading page flags needs root")
def test_a_power_cut_after_an_insert_leaves_a_file_that_opens_and_finds_it(tmp_path):
    path = str(tmp_path / "memory.db")
    size = 4 << 20
    engine = graph_of_one_node_at_level_0(path, size)
    rng = np.random.default_rng(11)
    for attempt in range(1, 400):  # one in 16 inserts moves the entry point
        engine.sync()
        before = read_bytes(path, 0, read_header(path)["arena_used"] + PAGE)
        vector = rng.standard_normal(16).astype(np.float32)
        node = engine.insert(attempt, vector)
        lost = dirty_pages(path)
        after = read_bytes(path, 0, read_header(path)["arena_used"] + PAGE)
        if read_header(path)["entry_point"] == node:
            break
    else:
        pytest.fail("no insert became the entry point")
    assert 0 not in lost  # the header naming the new node was written out

    image = bytearray(after)
    before = before.ljust(len(image), b"\0")
    for page in lost:
        image[page * PAGE:(page + 1) * PAGE] = before[page * PAGE:(page + 1) * PAGE]
    copy = str(tmp_path / "after-power-cut.db")
    with open(copy, "wb") as f:
        f.write(image)
        f.truncate(size)

    survivor = zc.KVEngine(copy, size)
    assert survivor.is_valid()
    assert survivor.search_knn(vector, 1) == [(node, 0.0)]
    offsets = survivor.get_all_node_offsets()
    assert len(offsets) == survivor.count() == attempt + 1
    for offset in offsets:
        survivor.search_knn(survivor.get_vector(offset), 3)


def power_cut_copy(path, copy, before, lost_pages, size):
    """A copy of the file as a power cut leaves it: the pages in `lost_pages` as
    they were in `before`, every other page as the file holds it now."""
    image = bytearray(read_bytes(path, 0, size))
    before = before.ljust(size, b"\0")
    for page in lost_pages:
        image[page * PAGE:(page + 1) * PAGE] = before[page * PAGE:(page + 1) * PAGE]
    with open(copy, "wb") as f:
        f.write(image)
    return copy


def synced_memory(path, size, rng, n=200):
    engine = zc.KVEngine(path, size, zc.DistanceMetric.L2)
    vectors = rng.standard_normal((n, 16)).astype(np.float32)
    for i, v in enumerate(vectors):
        engine.insert(i, v)
    engine.sync()
    return engine, vectors


def assert_synced_nodes_intact(copy, size, vectors):
    survivor = zc.KVEngine(copy, size)
    offsets = survivor.get_all_node_offsets()
    assert survivor.count() == len(offsets) >= len(vectors)
    for vector in vectors:
        node, distance = survivor.search_knn(vector, 1)[0]
        assert distance == 0.0 and node in offsets
    return survivor


def synced_then_plain_writes(path, size, rng):
    """200 inserts and a sync, then 50 create_node; returns the engine, the
    synced vectors and the file as the sync left it on the disk."""
    engine, vectors = synced_memory(path, size, rng)
    before = read_bytes(path, 0, size)
    for i in range(50):
        engine.create_node(1000 + i, rng.standard_normal(16).astype(np.float32))
    return engine, vectors, before


@pytest.mark.skipif(not can_read_page_flags(), reason="reading page flags needs root")
def test_a_power_cut_after_plain_writes_and_an_insert_keeps_every_older_node(tmp_path, rng):
    path, size = str(tmp_path / "memory.db"), 8 << 20
    engine, vectors, before = synced_then_plain_writes(path, size, rng)
    last = rng.standard_normal(16).astype(np.float32)
    node = engine.insert(2000, last)
    lost = dirty_pages(path)
    copy = power_cut_copy(path, str(tmp_path / "cut.db"), before, lost, size)
    survivor = assert_synced_nodes_intact(copy, size, vectors)
    # the insert returned: it and the plain nodes before it are durable
    assert survivor.count() == 251 and survivor.search_knn(last, 1) == [(node, 0.0)]


@pytest.mark.skipif(not can_read_page_flags(), reason="reading page flags needs root")
def test_a_power_cut_after_the_header_alone_was_written_back_keeps_every_synced_node(tmp_path, rng):
    path, size = str(tmp_path / "memory.db"), 8 << 20
    engine, vectors, before = synced_then_plain_writes(path, size, rng)
    # the kernel wrote the header page back, naming records it had not written
    lost = [page for page in dirty_pages(path) if page != 0]
    assert lost, "the plain writes must still be in memory only"
    copy = power_cut_copy(path, str(tmp_path / "cut.db"), before, lost, size)
    assert tools.check(copy) == []  # judged as the next open leaves it
    survivor = assert_synced_nodes_intact(copy, size, vectors)
    assert survivor.count() == 200


def test_space_written_after_the_header_went_to_disk_is_never_handed_out_again(tmp_path, rng):
    # Edges added after a sync live in new lists above the synced arena; the
    # record that points to them may reach the disk while the header that
    # counts them does not. Reopening must not allocate over those lists.
    path, size = str(tmp_path / "memory.db"), 8 << 20
    engine, _ = synced_memory(path, size, rng, n=20)
    a, *others = engine.get_all_node_offsets()
    header_page = read_bytes(path, 0, PAGE)
    for target in others[:5]:
        engine.add_edge(a, target, 0.5)
    engine.sync()
    del engine
    edges = struct.unpack_from("<Q", read_bytes(path, a + 0x10, 8))[0]
    live_list = read_bytes(path, edges, 8 + 16 * 5)
    with open(path, "r+b") as f:  # the header as the sync before the edges left it
        f.write(header_page)
    patch_header(path, flags=0)
    assert tools.check(path) == []
    survivor = zc.KVEngine(path, size)
    for i in range(20):
        survivor.create_node(100 + i, rng.standard_normal(16).astype(np.float32))
    assert read_bytes(path, edges, 8 + 16 * 5) == live_list
    context = zc.ContextManager(survivor)
    context.observe(a)
    assert sorted(context.get_context()) == sorted(others[:5])
