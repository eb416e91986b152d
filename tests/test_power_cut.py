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
from helpers import read_bytes, read_header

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
