"""Core: the state one memory file has in a process, shared by every handle
that `zorvane.open` returns for it (registry.py).

Invariants:
- the file is the only state: the id map and everything cached is read back
  from the nodes, and a core is always the open, working memory of its file
  or closed;
- readers share the core's lock and never wait for each other; writers
  (add, upsert, delete, link, unlink, optimize, growth, close) hold it alone;
- the path is made absolute once, at open: changing the working directory
  never changes which file the memory writes.
"""

from __future__ import annotations

import os
import weakref
from typing import Any

import zorvane_core as zc

from ..errors import ClosedError
from ..rwlock import RWLock
from . import journal, registry
from .idmap import IdMap
from .links import Links
from .search import Search
from .space import Space, header_space
from .write import WritePath

DEFAULT_CAPACITY = 256 << 20
_MAGIC = b"NVRZ"


def _is_database(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            return f.read(4) == _MAGIC
    except FileNotFoundError:
        return False


class Core(IdMap, WritePath, Search, Links, Space):
    def __init__(self, path: str, *, dim: int | None, metric: zc.DistanceMetric | None,
                 capacity: int | None) -> None:
        self.path = path
        self._lock = RWLock()
        self._closed = False
        self.handles: weakref.WeakSet[Any] = weakref.WeakSet()
        if _is_database(path):
            _, stored_capacity = header_space(path)
            size = max(os.path.getsize(path), stored_capacity)
            self._engine = zc.KVEngine(path, size, metric or zc.DistanceMetric.COSINE)
            self.metric = zc.DistanceMetric(self._engine.get_metric())
            if metric is not None and metric is not self.metric:
                raise ValueError(f"{path} holds a memory with metric {self.metric.name.lower()}, "
                                 f"not {metric.name.lower()}")
        else:
            self._engine = zc.KVEngine(path, capacity or DEFAULT_CAPACITY, metric or zc.DistanceMetric.COSINE)
            self.metric = metric or zc.DistanceMetric.COSINE
        self._load()
        self.check_shape(dim, metric)
        key = registry.file_key(path)
        assert key is not None
        self.key = key

    def check_shape(self, dim: int | None, metric: zc.DistanceMetric | None) -> None:
        """Refuses a dim or metric other than the memory's; a dim given to a
        memory that holds no vector yet becomes its dimension."""
        if metric is not None and metric is not self.metric:
            raise ValueError(f"{self.path} holds a memory with metric {self.metric.name.lower()}, "
                             f"not {metric.name.lower()}")
        if dim is not None:
            if self.dim is not None and dim != self.dim:
                raise ValueError(f"{self.path} holds vectors of dimension {self.dim}, not {dim}")
            self.dim = dim

    def _check_open(self) -> None:
        if self._closed:
            raise ClosedError(f"the memory at {self.path} is closed")

    def __del__(self) -> None:
        # The last handle was dropped without close(): the engine closes with
        # this object, so the journal's mark goes now, as close() would do.
        if not getattr(self, "_closed", True) and getattr(self, "_journal_armed", False):
            try:
                journal.clear(self._engine, self._journal)
            except Exception:  # noqa: BLE001 - a finaliser must not raise
                pass

    def close(self) -> None:
        with self._lock.write():
            if self._closed:
                return
            if self._journal_armed and self._journal is not None:
                try:
                    journal.clear(self._engine, self._journal)  # the close's flush makes it durable
                except RuntimeError:
                    pass  # a full file keeps the mark, which is only ever safe to keep
            self._release_engine()
            self._closed = True
        registry.forget(self)
