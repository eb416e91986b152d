"""What type checkers see: the stub package accepts every documented use of the
module without an error and reports the usual mistakes.

Both checkers run on small programs in a child process against the installed
package, as a user's editor or CI would.
"""

import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

CORRECT_USE = """
    from typing import TYPE_CHECKING

    import numpy as np
    import zorvane_core as zc

    if TYPE_CHECKING:
        from zorvane_core import NodeOffset

    engine = zc.KVEngine("notes.db", 1 << 20, metric=1)
    other = zc.KVEngine("other.db", 1 << 20, zc.DistanceMetric.L2)
    a = engine.insert(1, np.ones(3), "a float64 vector")
    b = engine.create_node(2, np.ones(3, np.float32))
    c = engine.create_node_list(3, [1.0, 2.0, 3.0], text="from a list")
    batch = engine.insert_batch(np.arange(2, dtype=np.int64), np.ones((2, 3)), ["x", "y"])
    engine.add_edge(a, batch[0], 0.5)
    engine.set_metadata(a, "kind", "note")
    kind: str = engine.get_metadata(a, "kind")
    pairs: list[tuple[str, str]] = engine.get_all_metadata(a)
    hits = engine.search_knn(np.zeros(3, np.float32), 5)
    nearest: NodeOffset = hits[0][0]
    filtered = engine.search_knn_filtered(np.zeros(3), 5, ef_search=80, filters=[("kind", "note")])
    view = engine.get_vector(nearest)
    shape: tuple[int, ...] = view.shape
    text: str = engine.get_text(b)
    d = engine.update_node(c, 4, np.ones(3, np.int32), text="replaced")
    engine.delete_node(d)
    gone: bool = engine.is_deleted(d)
    live: list[NodeOffset] = engine.get_all_node_offsets()
    counts: int = engine.count() + engine.total_count() + engine.get_metric()
    engine.init_hnsw(b)
    engine.add_hnsw_link(b, 0, a, 1.0)
    ok: bool = engine.is_valid()
    engine.sync()
    manager = zc.ContextManager(engine)
    manager.observe(a)
    context: list[NodeOffset] = manager.get_context()
    print(kind, pairs, filtered, shape, text, gone, live, counts, ok, context, other)
"""

# The memory's calls as a user writes them: a 1-D query gives hits, a 2-D one
# a list per row, one id a record or None, a list of ids a list.
MEMORY_USE = """
import numpy as np
import zorvane
from zorvane import Hit, Record

memory = zorvane.open("notes.db", dim=3)
memory.add(["a", "b"], np.eye(2, 3), texts=["x", "y"], metadatas=[{"k": 1}, None])
memory.upsert(7, [1.0, 0.0, 0.0])
for hit in memory.search(np.zeros(3, np.float32), k=2):
    print(hit.id, hit.distance)
for hit in memory.search([1.0, 0.0, 0.0]):
    print(hit.text)
rows: list[list[Hit]] = memory.search([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
many = memory.search(np.eye(2, 3))
one: Record | None = memory.get("a")
if one is not None:
    print(one.vector.shape, one.metadata)
several: list[Record | None] = memory.get(["a", 7])
n: int = memory.delete("a") + len(memory)
memory.link("b", 7, 0.5)
ctx: list[Record] = memory.context("b", k=3)
links: list[tuple[str | int, float]] = memory.links("b")
memory.close()
print(rows, many, several, n, ctx, links)
"""

# One program with a mistake on each line after the prefix; each line must be reported.
MISUSES = {
    "str for k": "engine.search_knn(np.zeros(3, np.float32), '5')",
    "id where an offset belongs": "engine.delete_node(7)",
    "list where an array belongs": "engine.insert(1, [1.0, 2.0, 3.0])",
    "metric of another type": "zc.KVEngine('x.db', 1 << 20, 'l2')",
}
MISUSE_PREFIX = """
    import numpy as np
    import zorvane_core as zc

    engine = zc.KVEngine("notes.db", 1 << 20)
"""


def checker_env():
    # The checkers never load the module; a sanitizer runtime preloaded for
    # the tests has no business inside them.
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


def run_mypy(path):
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
                           path], capture_output=True, text=True, env=checker_env())


def run_basedpyright(path):
    exe = shutil.which("basedpyright", path=os.path.dirname(sys.executable))
    if exe is None:
        pytest.skip("basedpyright is not installed")
    return subprocess.run([exe, "--pythonpath", sys.executable, path], capture_output=True, text=True,
                          env=checker_env(), cwd=os.path.dirname(path))


CHECKERS = {"mypy": run_mypy, "basedpyright": run_basedpyright}


def program(tmp_path, source):
    path = tmp_path / "program.py"
    path.write_text(textwrap.dedent(source).lstrip())
    return str(path)


@pytest.mark.parametrize("source", [CORRECT_USE, MEMORY_USE], ids=["engine", "memory"])
@pytest.mark.parametrize("checker", CHECKERS)
def test_every_documented_call_type_checks_cleanly(tmp_path, checker, source):
    result = CHECKERS[checker](program(tmp_path, source))
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    assert " error" not in output.replace("0 errors", ""), output


@pytest.mark.parametrize("checker", CHECKERS)
def test_common_mistakes_are_reported_on_their_lines(tmp_path, checker):
    prefix = textwrap.dedent(MISUSE_PREFIX).lstrip()
    source = prefix + "".join(line + "\n" for line in MISUSES.values())
    first_line = prefix.count("\n") + 1
    result = CHECKERS[checker](program(tmp_path, source))
    output = result.stdout + result.stderr
    assert result.returncode != 0, output
    reported = {int(n) for n in re.findall(r"program\.py:(\d+):", output)}
    for number, misuse in enumerate(MISUSES, start=first_line):
        assert number in reported, f"{misuse} not reported:\n{output}"
    assert len(reported) == len(MISUSES), output
