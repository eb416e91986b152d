"""The writing tools on a file that an engine of this process holds.

compact, bulk_link and reindex work through that engine (its mapping and its
lock) instead of opening the file a second time: the holder keeps its claim
on the file throughout, so another process is refused before, during and
after the run; it sees the result at once; and the file is sound when it
closes. A file that another process holds is refused as before (the refusal
tables of each tool's own tests)."""

import os

import numpy as np
import pytest

import zorvane_core as zc
import zorvane.tools as zt
from helpers import run_python
from tool_files import build_db, clustered, contents

OPEN_ELSEWHERE = """
import zorvane_core as zc
try:
    zc.KVEngine({path!r}, {size})
    print("opened")
except RuntimeError as error:
    print(error)
"""


def opened_elsewhere(path):
    return run_python(OPEN_ELSEWHERE.format(path=path, size=os.path.getsize(path))).stdout.strip()


@pytest.mark.parametrize("tool", ["compact", "bulk_link", "reindex"])
def test_a_tool_works_through_the_engine_this_process_holds(tmp_path, tool):
    path, copy = str(tmp_path / "db.db"), str(tmp_path / "copy.db")
    data, nodes, _ = build_db(path, n=400)
    engine = zc.KVEngine(path, os.path.getsize(path))
    extra = clustered(150, 12, seed=8)
    new = [engine.create_node(20_000 + i, row, "") for i, row in enumerate(extra)]
    live_ids = sorted(n["id"] for n in contents(path).values() if not n["deleted"])

    if tool == "compact":
        zt.compact(path, copy, threads=1)
    elif tool == "bulk_link":
        zt.bulk_link(path, np.array(new, np.uint64), threads=1)
    else:
        zt.reindex(path, threads=1)
    assert opened_elsewhere(path) == f"database is open in another process: {path}"

    # What the run wrote is in the holder's graph at once.
    if tool == "bulk_link":
        assert [engine.search_knn(row, 1, 64)[0][0] for row in extra] == new
    if tool == "reindex":
        live = [node for node in nodes if not engine.is_deleted(node)]
        assert [engine.search_knn(engine.get_vector(node), 1, 64)[0][0] for node in live] == live
    del engine
    assert zt.check(path) == []
    if tool == "compact":
        assert zt.check(copy) == []
        assert sorted(n["id"] for n in contents(copy).values()) == live_ids
