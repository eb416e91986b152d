"""The file's space: figures, growth, optimize and copies.

Invariants:
- a rewrite (growth, optimize) replaces the file by a packed copy with a
  rebuilt index under the same path, and a kill at any moment leaves the old
  or the new file whole there;
- nodes another program wrote are never moved: a file that holds some is
  refused by optimize, copy_to and growth;
- after a rewrite the id map is read back from the new file, and the
  process's registry of open memories knows the memory by the new file.
"""

from __future__ import annotations

import builtins
import os
import struct
from typing import Any

import zorvane_core as zc

from ..capacity import parse_capacity
from ..errors import FullError, ZorvaneError
from . import registry


def header_space(path: str) -> tuple[int, int]:
    """(arena_used, capacity) as the file's header holds them now."""
    with builtins.open(path, "rb") as f:
        raw = f.read(0x18)
    used, capacity = struct.unpack_from("<QQ", raw, 8)
    return used, capacity


class Space:
    path: str
    dim: int | None
    metric: zc.DistanceMetric
    foreign_nodes: int
    _engine: Any

    def _space(self) -> tuple[int, int]:
        """(arena_used, capacity) of the open file."""
        return header_space(self.path)

    def _space_from_file(self) -> tuple[int, int]:
        return header_space(self.path)

    def _stats(self) -> dict[str, Any]:
        with self._lock.read():
            self._check_open()
            used, capacity = self._space()
            not_records = self._engine.count() - len(self._by_id)
            return {"capacity": capacity, "used": used, "free": capacity - used, "live": len(self._by_id),
                    "deleted": self._engine.total_count() - self._engine.count(), "dims": self.dim,
                    "other_nodes": not_records}

    def _refuse_foreign(self, what: str) -> None:
        if self.foreign_nodes:
            raise ZorvaneError(f"{self.path} holds {self.foreign_nodes} nodes another program wrote; "
                               f"{what} would move them, so it is refused")

    def _make_room(self, needed: int, free: int, *, grow: bool) -> None:
        _, capacity = self._space()
        if not grow:
            raise FullError(f"{self.path} has {free} bytes free of {capacity} and the write needs about {needed}; "
                            f"copy the memory to a larger file with copy_to(dst, capacity=...)")
        self._refuse_foreign("growing the file")
        new_capacity = capacity * 2
        while new_capacity - capacity + free < needed * 2:
            new_capacity *= 2
        self._rewrite(new_capacity)

    def _rewrite(self, capacity: int) -> None:
        """Replaces the file by a packed copy of the given capacity, with a
        rebuilt index, under the same path: a kill at any moment leaves the
        old or the new file whole there."""
        from .. import tools

        # Through a symlink the file it names is rewritten, and the link stays.
        target = os.path.realpath(self.path)
        folder, name = os.path.split(target)
        temporary = os.path.join(folder, f".{name}.rewrite")
        if os.path.exists(temporary):
            os.remove(temporary)  # left by a rewrite that was killed
        self._release_engine()
        try:
            tools.compact(target, temporary, size_bytes=capacity)
            os.replace(temporary, target)
            directory = os.open(folder, os.O_RDONLY)
            try:
                os.fsync(directory)
            finally:
                os.close(directory)
        finally:
            if os.path.exists(temporary):
                os.remove(temporary)
            self._reopen()

    def _release_engine(self) -> None:
        # Everything that holds the engine lets it go, so the file closes.
        self._columns = None
        self._engine = None

    def _reopen(self) -> None:
        _, capacity = self._space_from_file()
        self._engine = zc.KVEngine(self.path, max(os.path.getsize(self.path), capacity), self.metric)
        dim = self.dim
        self._load()
        if self.dim is None:
            self.dim = dim
        registry.rekey(self)

    def _optimize(self) -> None:
        with self._lock.write():
            self._check_open()
            self._refuse_foreign("optimize")
            _, capacity = self._space()
            self._rewrite(capacity)

    def _copy_to(self, dst: str | os.PathLike[str], capacity: int | str | None) -> None:
        from .. import tools

        with self._lock.write():
            self._check_open()
            self._refuse_foreign("copy_to")
            _, own_capacity = self._space()
            size = parse_capacity(capacity) if capacity is not None else own_capacity
            self._release_engine()
            try:
                tools.compact(self.path, os.fspath(dst), size_bytes=size)
            finally:
                self._reopen()
