"""A full link list rewritten in place (re-selection on a reverse link) never
lets its `count` name a slot that is being rewritten: a reader, or a process
stopped part-way, sees only whole entries below `count`.

The list is placed so that `count` ends one page and its slots begin the
next; the slots' page is made read-only, so the insert stops at the first
slot it writes, and the file shows the `count` that was published then.
"""

import struct


from helpers import read_bytes, run_python
from page_guard import PAGE

CHILD = """
import numpy as np
import zorvane_core as zc
from harness.dbfile import RawDatabase
from helpers import read_header
from page_guard import PAGE, protect_pages

path = {path!r}
engine = zc.KVEngine(path, 1 << 20, zc.DistanceMetric.L2)
owner = engine.create_node(1, np.zeros(4, np.float32))
engine.init_hnsw(owner)  # the only table: every search starts at the owner
neighbours = [engine.create_node(100 + i, np.array([0, 0, 1 + i, i % 3], np.float32)) for i in range(16)]
for i, node in enumerate(neighbours[:15]):
    engine.add_hnsw_link(owner, 0, node, float(1 + i))
# The 16th link copies the list to a new block at arena_used: pad the arena
# so that the block starts 8 bytes before a page ends.
arena = read_header(path)["arena_used"]
gap = (PAGE - 8 - arena) % PAGE
gap += PAGE if gap < 24 else 0
engine.set_metadata(neighbours[0], "pad", "p" * (gap - 16 - 3))
engine.add_hnsw_link(owner, 0, neighbours[15], 16.0)
engine.create_node(2, np.ones(4, np.float32), "later blocks start past the slots' page" * 300)
table = RawDatabase.open(path).level_table(owner)
print(table[2][0], flush=True)
protect_pages(path, table[2][0] // PAGE + 1, 1)
engine.insert(3, np.array([0.01, 0, 0, 0], np.float32))  # nearest to the owner: slot 0 is rewritten first
print("the insert wrote no slot", flush=True)
"""


def test_a_rewritten_slot_is_outside_count_while_it_is_written(tmp_path):
    path = str(tmp_path / "memory.db")
    result = run_python(CHILD.format(path=path))
    stopped = result.returncode != 0 and "Traceback" not in result.stderr and "wrote no slot" not in result.stdout
    assert stopped, result.stderr[-2000:]
    list_at = int(result.stdout.split()[0])
    assert list_at % PAGE == PAGE - 8  # `count` and `capacity` end one page, the slots fill the next

    count, capacity = struct.unpack("<II", read_bytes(path, list_at, 8))
    entries = [struct.unpack_from("<Qf", read_bytes(path, list_at + 8 + 16 * i, 12)) for i in range(16)]
    assert capacity == 16
    assert count == 0  # slot 0, the one being written, is not named by count
    assert [distance for _, distance in entries] == [float(1 + i) for i in range(16)]  # no slot written yet
