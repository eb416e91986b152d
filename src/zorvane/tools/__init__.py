"""Maintenance tools for zorvane_core database files: stat, check, reindex, compact, grow.

`stat` and `check` only read: they map the file read-only, take no lock and
run no recovery, so they also describe a file that is open elsewhere or was
left by a crash. `reindex`, `compact` and `bulk_link` refuse such a file,
except one that a KVEngine of this process has open: they then work through
that engine (under its lock, without progress reports) and it keeps the
file. The command line is `zorvane` (see `zorvane --help`).
"""

from __future__ import annotations

from typing import Any

import numpy as np

from . import _native
from ._progress import progress_callback

__all__ = ["stat", "check", "reindex", "compact", "bulk_link", "grow", "DEFAULT_EF_CONSTRUCTION", "MAX_SIZE_BYTES"]

DEFAULT_EF_CONSTRUCTION = 200
MAX_SIZE_BYTES = 2**63 - 1  # the largest length a file can be given


def stat(path: str) -> dict[str, Any]:
    """Figures of the file: header fields, node counts, space, graph shape.

    `problems` is the number of problems `check` would list."""
    figures, _ = _native.survey(str(path))
    return figures


def check(path: str) -> list[str]:
    """Every problem found in the file, one line each; empty for a sound file."""
    _, problems = _native.survey(str(path))
    return list(problems)


def reindex(path: str, ef_construction: int = DEFAULT_EF_CONSTRUCTION, progress: bool = False,
            threads: int | None = None) -> dict[str, Any]:
    """Rebuilds the file's graph in place; returns what was done.

    `threads` None uses one thread per core; the graph then depends a little
    on how the threads interleave, and `threads=1` builds it reproducibly.
    Raises RuntimeError for a file that was not closed cleanly (and is not
    open in this process), is damaged or has no room ("Disk Full: Increase
    file size"), before changing it."""
    with progress_callback(progress) as callback:
        return _native.reindex(str(path), _positive(ef_construction), callback, _thread_count(threads))


def bulk_link(path: str, offsets: Any, ef_construction: int = DEFAULT_EF_CONSTRUCTION, threads: int | None = None,
              progress: bool = False) -> dict[str, Any]:
    """Links nodes made by `create_node` into the file's graph in one build.

    `offsets` names live nodes of the file that are not in the graph yet, all
    of the graph's vector length. The file must be closed cleanly, or open
    in a KVEngine of this process, whose engine the build then works
    through (keep create_node and add_edge out meanwhile). `threads` as for
    `reindex`. Returns linked, relinked (older nodes
    given new lists), bytes_written, entry_point, max_level. Raises
    ValueError naming a node that does not qualify, RuntimeError for a file
    that is open, damaged or has no room, in each case before changing it."""
    nodes = np.asarray(offsets)
    if nodes.ndim != 1 or (nodes.size and nodes.dtype.kind not in "ui"):
        raise ValueError("offsets must be a one-dimensional array of node offsets")
    if nodes.size and nodes.dtype.kind == "i" and nodes.min() < 0:
        raise ValueError("offsets must not be negative")
    nodes = np.ascontiguousarray(nodes, dtype=np.uint64)
    with progress_callback(progress) as callback:
        return _native.bulk_link(str(path), nodes, _positive(ef_construction), _thread_count(threads), callback)


def compact(src: str, dst: str, size_bytes: int | None = None, progress: bool = False,
            ef_construction: int = DEFAULT_EF_CONSTRUCTION, threads: int | None = None,
            mapping_path: str | None = None) -> np.ndarray:
    """Writes the live nodes of `src` to the new file `dst`; returns an (n, 2)
    uint64 array of (old offset, new offset), oldest node first.

    `size_bytes` None leaves room for the data to double. `src` is never
    changed; `dst` must not exist. Edges whose target is not copied are dropped.
    `threads` as for `reindex`. `mapping_path`, when given, must not exist
    either: it receives the array as a .npy file, on the disk before `dst`
    appears. A call that fails leaves neither file."""
    return compact_report(src, dst, size_bytes, progress, ef_construction, threads, mapping_path)["mapping"]


def compact_report(src: str, dst: str, size_bytes: int | None = None, progress: bool = False,
                   ef_construction: int = DEFAULT_EF_CONSTRUCTION, threads: int | None = None,
                   mapping_path: str | None = None) -> dict[str, Any]:
    """As `compact`, with the counts: mapping, dropped_edges, indexed, size_bytes, arena_used."""
    if size_bytes is not None and (isinstance(size_bytes, bool) or not 0 < int(size_bytes) <= MAX_SIZE_BYTES):
        raise ValueError(f"size_bytes must be a number of bytes from 1 to 2**63-1: {size_bytes!r}")
    with progress_callback(progress) as callback:
        return _native.compact(str(src), str(dst), 0 if size_bytes is None else int(size_bytes),
                               _positive(ef_construction), callback, _thread_count(threads),
                               "" if mapping_path is None else str(mapping_path))


def grow(path: str, capacity: int) -> dict[str, Any]:
    """Raises the file's capacity in place to `capacity` bytes; returns
    old_capacity, capacity and file_length.

    No stored byte moves: the file is made longer (sparse), its length
    flushed, and only then the header's capacity raised and flushed, so a
    kill or power cut at any step leaves a file that opens with everything
    in it, at the old or the new capacity. A capacity at or below the file's
    changes nothing. The file must be closed cleanly: a KVEngine of this
    process holding it is refused (RuntimeError), since growing remaps the
    file and the arrays that engine handed out (get_vector) would point at
    memory no longer mapped; a zorvane Memory grows its own file itself.
    Another process holding it is refused too. A file system that refuses
    the longer file raises OSError naming the file, which is then as it was
    or only longer."""
    if _native.engine_holders(str(path)) > 0:
        raise RuntimeError(f"{path} is open in a KVEngine of this process, whose vectors may be in use; "
                           "close it before growing the file (a zorvane Memory grows its own file)")
    return _grow_held(path, capacity)


def _grow_held(path: str, capacity: int) -> dict[str, Any]:
    """grow, also through the engine of this process that holds the file:
    for a holder that keeps no view of the mapping across the call (the
    Memory, whose reads copy under its lock, which growth holds alone)."""
    if isinstance(capacity, bool) or not 0 < int(capacity) <= MAX_SIZE_BYTES:
        raise ValueError(f"capacity must be a number of bytes from 1 to 2**63-1: {capacity!r}")
    return dict(_native.grow(str(path), int(capacity)))


def _thread_count(threads: int | None) -> int:
    """0 asks the engine for one thread per core."""
    if threads is None:
        return 0
    if isinstance(threads, bool) or int(threads) != threads or not 1 <= int(threads) <= 1024:
        raise ValueError("threads must be a whole number from 1 to 1024")
    return int(threads)


def _positive(ef_construction: int) -> int:
    if isinstance(ef_construction, bool) or int(ef_construction) < 1 or int(ef_construction) > 2**31 - 1:
        raise ValueError("ef_construction must be a whole number from 1 to 2**31-1")
    return int(ef_construction)
