"""Core: the state one memory file has in a process, shared by every handle
that `zorvane.open` returns for it (registry.py).

Invariants:
- the file is the only state: the id map and everything cached is read back
  from the nodes, and a core is always the open, working memory of its file
  or closed;
- readers share the core's lock and never wait for each other; writers
  (add, upsert, delete, link, unlink, optimize, growth, close) hold it alone;
- the file is found once, at open: its absolute real path and a descriptor
  held open on it (space.py) name it from then on, so changing the working
  directory never changes which file the memory writes;
- a core belongs to the process that opened it: in a child of fork() every
  call on it is refused and closing it touches neither the file nor a lock,
  which a thread of the parent may have held at the fork.
"""

from __future__ import annotations

import os
import threading
import weakref
from typing import Any

import zorvane_core as zc

from ..errors import ClosedError
from ..rwlock import RWLock
from . import journal, registry
from .idmap import IdMap
from .links import Links
from .search import Search
from .space import Space, file_key, header_space, is_database, open_file
from .write import WritePath

DEFAULT_CAPACITY = 256 << 20


class Core(IdMap, WritePath, Search, Links, Space):
    def __init__(self, path: str, *, dim: int | None, metric: zc.DistanceMetric | None,
                 capacity: int | None) -> None:
        self.path = path
        self._file = os.path.realpath(path)
        self._lock = RWLock()
        self._closed = False
        self.closing = False  # set, under the registry's lock, when the last handle closes
        self.gone = threading.Event()  # set once the file is closed and the registry has let go
        self.pid = os.getpid()
        self.handles: weakref.WeakSet[Any] = weakref.WeakSet()
        self._batches = threading.local()
        self._deferred: list[int] = []
        self._fd = open_file(self._file)
        try:
            if self._fd is not None and is_database(self._fd):
                _, stored_capacity = header_space(self._fd)
                size = max(os.fstat(self._fd).st_size, stored_capacity)
                self._engine = zc.KVEngine(self._file, size, metric or zc.DistanceMetric.COSINE)
                self.metric = zc.DistanceMetric(self._engine.get_metric())
                if metric is not None and metric is not self.metric:
                    raise ValueError(f"{path} holds a memory with metric {self.metric.name.lower()}, "
                                     f"not {metric.name.lower()}")
            else:
                self._engine = zc.KVEngine(self._file, capacity or DEFAULT_CAPACITY,
                                           metric or zc.DistanceMetric.COSINE)
                self.metric = metric or zc.DistanceMetric.COSINE
                if self._fd is None:
                    self._fd = os.open(self._file, os.O_RDONLY | os.O_CLOEXEC)
            self._load()
            self.check_shape(dim, metric)
            if capacity is not None:
                self._raise_capacity(capacity)  # a file made smaller than asked, or an older one
            self.key = file_key(self._fd)
        except BaseException:
            self._release_file()
            raise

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
        # An open that finds this core meanwhile waits for it to be gone.
        if getattr(self, "_closed", True):
            return
        self.closing = True
        try:
            if getattr(self, "_journal_armed", False) and self.pid == os.getpid():
                journal.clear(self._engine, self._journal)
        except Exception:  # noqa: BLE001 - a finaliser must not raise
            pass
        fd = getattr(self, "_fd", None)
        if fd is not None:
            self._fd = None
            os.close(fd)
        self._closed = True
        self.gone.set()

    def close(self) -> None:
        if self.pid != os.getpid():
            # Inherited through fork(): the parent has the file, and a lock of
            # this core may be held by a parent thread that the child lacks.
            self._release_file()
            self._closed = True
            return
        try:
            with self._lock.write():
                if self._closed:
                    return
                try:
                    self._apply_deferred()
                except RuntimeError:
                    pass  # what stays untombstoned is replaced by a newer node, or was deleted in a block
                if self._journal_armed and self._journal is not None:
                    try:
                        journal.clear(self._engine, self._journal)  # the close's flush makes it durable
                    except RuntimeError:
                        pass  # a full file keeps the mark, which is only ever safe to keep
                self._release_file()
                self._closed = True
        finally:
            registry.forget(self)
            self.gone.set()
