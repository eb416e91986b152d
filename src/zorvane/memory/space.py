"""The file's space: figures, growth, optimize and copies.

Invariants:
- the memory keeps its claim on the file from open to close: no rewrite,
  copy or bulk build lets go of its engine (the tools work through it), so
  no other process can open the file at any moment in between;
- the file is found once, at open: `_file` is its absolute real path and
  `_fd` a descriptor held open on it, through which the header's figures are
  read. No later step looks a name up relative to the working directory;
- growth never rewrites: the file is made longer and its header's capacity
  raised in place (zorvane.tools.grow, through the memory's own engine),
  each step durable before the next, so a kill at any moment leaves the
  file whole at the old or the new capacity; a growth that fails leaves the
  memory working at the old one. The column view's own mapping is dropped
  (made again at its next read) so that it reaches the new space;
- a rewrite (optimize) replaces the file by a packed copy with a
  rebuilt index under the same path. The copy is written beside the file,
  opened (and so claimed) by a new engine and its id map read, all before it
  is renamed over the path; only then does the old engine go. A kill at any
  moment leaves the old or the new file whole there; a failure before the
  rename leaves the memory as it was (its engine, its maps) and removes the
  copy;
- a rewrite needs the file to itself: one with other hard links (which would
  keep the old copy) or open through another KVEngine of the process (which
  would go on writing the old copy) is refused;
- nodes another program wrote are never moved: a file that holds some is
  refused by optimize and copy_to (growth moves nothing);
- a copy (copy_to) carries no journal mark: the session's mark is a
  position in this file, which in the copy would take nodes another program
  writes there for the memory's unfinished writes;
- the process's registry of open memories knows the memory by the new file
  from before the rename on (registry.py).
"""

from __future__ import annotations

import os
import stat
import struct
from typing import Any

import zorvane_core as zc

from ..capacity import parse_capacity
from ..errors import FullError, ZorvaneError
from . import journal, registry
from .idmap import LoadedMap

_MAGIC = b"NVRZ"
_ROUND = 1 << 20  # a growth to what a write needs rounds up to whole MiB


def open_file(path: str) -> int | None:
    """A read-only descriptor of the file at `path`, None when there is none.
    O_NONBLOCK: a FIFO is refused by the engine, not waited on here."""
    try:
        return os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except FileNotFoundError:
        return None


def is_database(fd: int) -> bool:
    """A regular file that starts with the magic (anything else is the engine's to refuse)."""
    return stat.S_ISREG(os.fstat(fd).st_mode) and os.pread(fd, 4, 0) == _MAGIC


def header_space(fd: int) -> tuple[int, int]:
    """(arena_used, capacity) as the header of the file open as `fd` holds them now."""
    used, capacity = struct.unpack_from("<QQ", os.pread(fd, 0x18, 0).ljust(0x18, b"\0"), 8)
    return used, capacity


def header_entry_point(fd: int) -> int:
    """The index's entry point as the header of the file open as `fd` holds it (0: no graph)."""
    (entry,) = struct.unpack_from("<Q", os.pread(fd, 8, 0x20).ljust(8, b"\0"))
    return int(entry)


def file_key(fd: int) -> tuple[int, int]:
    st = os.fstat(fd)
    return st.st_dev, st.st_ino


def _sync_directory(folder: str) -> None:
    directory = os.open(folder, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


class Space:
    path: str
    dim: int | None
    metric: zc.DistanceMetric
    foreign_nodes: int
    key: tuple[int, int]
    _file: str
    _fd: int | None
    _engine: Any
    _journal: int | None
    _journal_armed: bool

    def _space(self) -> tuple[int, int]:
        """(arena_used, capacity) of the open file."""
        assert self._fd is not None
        return header_space(self._fd)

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

    def _refuse_shared_file(self, what: str) -> None:
        """A rewrite puts a new file under the path: refused while anything
        else would stay on the old one."""
        from ..tools import _native

        assert self._fd is not None
        links = os.fstat(self._fd).st_nlink
        if links > 1:
            raise ZorvaneError(f"{self.path} has {links} hard links; {what} replaces the file by a new one under "
                               "this name and would leave the other names on the old copy, so it is refused. "
                               "Write a copy with copy_to(dst) and open that, or remove the other links")
        if _native.engine_holders(self._file) > 1:
            raise ZorvaneError(f"{self.path} is also open through another KVEngine of this process; {what} "
                               "would leave it on the old copy of the file, so it is refused: let that "
                               "KVEngine go first")

    def _make_room(self, needed: int, free: int, *, grow: bool) -> None:
        _, capacity = self._space()
        if not grow:
            raise FullError(f"{self.path} has {free} bytes free of {capacity} and the write needs about {needed}; "
                            f"raise its capacity with zorvane.open(path, capacity=...), or copy the memory to a "
                            f"larger file with copy_to(dst, capacity=...)")
        # Doubling, or to what the write needs, whichever is more.
        wanted = capacity - free + needed
        self._raise_capacity(max(capacity * 2, (wanted + _ROUND - 1) // _ROUND * _ROUND))

    def _raise_capacity(self, capacity: int) -> None:
        """Raises the file's capacity in place to at least `capacity` (never
        lowers it); the caller holds the writers' lock."""
        from .. import tools

        assert self._fd is not None
        if capacity <= self._space()[1]:
            return
        # The descriptor the memory holds names the file, whatever became of its path.
        try:
            tools._grow_held(f"/proc/self/fd/{self._fd}", capacity)
        except RuntimeError as error:  # held elsewhere; OSError (a full disk) stays as it is
            raise ZorvaneError(f"{self.path} cannot grow to {capacity} bytes: {error}") from error
        finally:
            self._file_view = None  # mapped at the old length: made again at its next read

    def _rewrite(self, capacity: int) -> None:
        """Replaces the file by a packed copy of the given capacity, with a
        rebuilt index, under the same path (see the module's invariants)."""
        from .. import tools

        self._apply_deferred()  # the offsets they name are this file's
        # Through a symlink the file it names is rewritten, and the link stays.
        folder, name = os.path.split(self._file)
        temporary = os.path.join(folder, f".{name}.rewrite")
        if os.path.lexists(temporary):
            os.remove(temporary)  # left by a rewrite that was killed
        engine: Any = None
        fd: int | None = None
        named: tuple[int, int] | None = None
        try:
            mapping = tools.compact(self._file, temporary, size_bytes=capacity)
            engine = zc.KVEngine(temporary, capacity, self.metric)
            if self._journal_armed and self._journal is not None:
                self._clear_rewritten_mark(engine, mapping)
            fd = os.open(temporary, os.O_RDONLY | os.O_CLOEXEC)
            loaded = self._read_map(engine, temporary)
            # An open that finds the new file under the path finds this memory.
            named = file_key(fd)
            registry.name(self, named)
            os.replace(temporary, self._file)
        except BaseException:
            if named is not None:
                registry.unname(self, named)
            engine = None  # the copy closes before it is removed
            if fd is not None:
                os.close(fd)
            if os.path.lexists(temporary):
                os.remove(temporary)
            raise
        # The path names the new file now: the memory moves to it, whatever follows.
        if loaded.dim is None:
            loaded.dim = self.dim
        self._switch_file(engine, fd, loaded)
        tools._native.engine_renamed(self._file)  # its messages name the file as it is called now
        _sync_directory(folder)

    def _clear_rewritten_mark(self, engine: Any, mapping: Any) -> None:
        """The packed copy holds the journal with this session's mark, a
        position in this file: read in the copy, it would take the records
        that packing moved past it for unfinished writes (older ones, without
        a sum, for torn ones). It goes, durably, before the copy is read;
        the session's writes are all finished, and the next one marks anew."""
        moved = mapping[mapping[:, 0] == self._journal]
        if len(moved):
            journal.clear(engine, int(moved[0, 1]))
            engine.sync()

    def _switch_file(self, engine: Any, fd: int, loaded: LoadedMap) -> None:
        old_fd = self._fd
        self._engine = engine
        self._fd = fd
        self._install(loaded)  # lets go of every cache that holds the old engine
        registry.rekey(self, file_key(fd))
        if old_fd is not None:
            os.close(old_fd)

    def _release_file(self) -> None:
        # Everything that holds the engine lets it go, so the file closes.
        self._columns = None
        self._file_view = None
        self._engine = None
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def _optimize(self) -> None:
        with self._lock.write():
            self._check_open()
            self._refuse_foreign("optimize")
            self._refuse_shared_file("optimize")
            _, capacity = self._space()
            self._rewrite(capacity)
            self._link_waiting(grow=False, force=True)  # packing keeps waiting records waiting

    def _copy_to(self, dst: str | os.PathLike[str], capacity: int | str | None) -> None:
        from .. import tools

        with self._lock.write():
            self._check_open()
            self._refuse_foreign("copy_to")
            _, own_capacity = self._space()
            size = parse_capacity(capacity) if capacity is not None else own_capacity
            self._apply_deferred()
            mapping = tools.compact(self._file, os.fspath(dst), size_bytes=size)
            if self._journal_armed and self._journal is not None:
                self._clear_copied_mark(os.fspath(dst), mapping)

    def _clear_copied_mark(self, dst: str, mapping: Any) -> None:
        """The copy holds the journal with this session's mark, a position
        in this file: it goes, so that the copy's first open takes no node
        that another program writes into the copy for an unfinished write of
        the memory's. The copy is closed and claimed by no one else yet."""
        node = int(mapping[mapping[:, 0] == self._journal][0, 1])
        engine: Any = zc.KVEngine(dst, os.path.getsize(dst), self.metric)
        try:
            journal.clear(engine, node)
        except RuntimeError:
            engine.delete_node(node)  # a copy with no room left: without its journal, a new one is made
