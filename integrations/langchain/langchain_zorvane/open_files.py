"""One zorvane.Memory per database file in this process, shared by every
store on that file.

Invariants:
- while any store holds a file's memory, every store opened on that file,
  by whatever path names it (a symlink, a relative path), gets the same
  memory and the same write lock: all of them see one id map, so two
  stores never both keep a document with one id;
- memories are held weakly: dropping the last store that holds one closes
  its file;
- a file is named by device and inode, read from its path at each lookup,
  so a memory that replaced its file (growth rewrites it under the same
  path) is still found, and a memory that was closed is never handed out.
"""

import os
import threading
import weakref

import zorvane
import zorvane_core as zc


class OpenFile:
    """A file's memory, and the lock that keeps one store's write (with its
    own growth setting) from interleaving with another's."""

    __slots__ = ("memory", "write_lock", "__weakref__")

    def __init__(self, memory: zorvane.Memory) -> None:
        self.memory = memory
        self.write_lock = threading.Lock()


_open: "weakref.WeakSet[OpenFile]" = weakref.WeakSet()
_registry_lock = threading.Lock()


def _identity(path: str) -> tuple[int, int] | None:
    try:
        status = os.stat(path)
    except FileNotFoundError:
        return None
    return status.st_dev, status.st_ino


def _is_open(memory: zorvane.Memory) -> bool:
    try:
        len(memory)
    except zorvane.ClosedError:
        return False
    return True


def open_file(path: str, *, metric: zc.DistanceMetric | None, capacity: int | str | None, grow: bool) -> OpenFile:
    """The open file at `path`: the one this process already has, or a new
    one. The memory is opened by the file's real path, so that growth
    replaces the file itself rather than a symlink to it."""
    real = os.path.realpath(path)
    with _registry_lock:
        wanted = _identity(real)
        if wanted is not None:
            for entry in list(_open):
                if _identity(entry.memory.path) == wanted and _is_open(entry.memory):
                    held = entry.memory.metric
                    if metric is not None and metric is not held:
                        raise ValueError(f"{path} holds a memory with metric {held.name.lower()}, "
                                         f"not {metric.name.lower()}")
                    return entry
        entry = OpenFile(zorvane.open(real, metric=metric, capacity=capacity, grow=grow))
        _open.add(entry)
        return entry
