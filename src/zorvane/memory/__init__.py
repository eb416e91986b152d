"""Memory: records held by the user's own ids in one zorvane_core file.

A Memory is a handle. Every `open` of one file in one process gives a handle
on the same Core (core.py), which holds the id map, the lock and the engine,
so all handles see one memory; `grow` and `embed` are each handle's own.
Closing a handle ends that handle; the file closes with the last one.
The modules of this package keep the invariants: idmap.py (what the id map
holds and how open reads it back), journal.py (how an unfinished write is
told from another program's node), write.py (what a write that returned, or
did not, leaves), links.py, search.py and space.py.
"""

from __future__ import annotations

import contextlib
import os
import weakref
from collections.abc import Iterable, Iterator, Sequence
from typing import Any, Callable, overload

import numpy as np
import zorvane_core as zc
from numpy.typing import NDArray

from .. import ids as idcodec
from ..capacity import parse_capacity
from ..errors import ClosedError
from ..records import Hit, Record
from . import registry
from .core import DEFAULT_CAPACITY, Core
from .search import EXACT_SCAN_LIMIT
from .width import DEFAULT_EF
from .write import BULK_EF_CONSTRUCTION, LINK_BATCH

__all__ = ["Memory", "open", "DEFAULT_CAPACITY", "DEFAULT_EF", "EXACT_SCAN_LIMIT", "LINK_BATCH",
           "BULK_EF_CONSTRUCTION"]

Id = idcodec.Id
Embed = Callable[[list[str]], Any]
_METRICS = {m.name.lower(): m for m in zc.DistanceMetric}


def _parse_metric(metric: str | zc.DistanceMetric) -> zc.DistanceMetric:
    if isinstance(metric, zc.DistanceMetric):
        return metric
    if isinstance(metric, str) and metric.lower() in _METRICS:
        return _METRICS[metric.lower()]
    raise ValueError(f"metric must be one of {sorted(_METRICS)}, not {metric!r}")


class Memory:
    """Records (id, vector, text, metadata) in one file, found by id, by
    vector or text, by metadata filter, and through weighted links.

    Open one with `zorvane.open`. Use it as a context manager or call
    `close()`; after `close()` every call raises ClosedError."""

    def __init__(self, core: Core, *, grow: bool, embed: Embed | None) -> None:
        self._core = core
        self.grow = grow
        self._embed = embed
        self._closed = False
        core.handles.add(self)

    # -- what the handle shows of its memory ----------------------------------

    @property
    def path(self) -> str:
        return self._core.path

    @property
    def metric(self) -> zc.DistanceMetric:
        return self._core.metric

    @property
    def dim(self) -> int | None:
        return self._core.dim

    @property
    def foreign_nodes(self) -> int:
        return self._core.foreign_nodes

    @property
    def _engine(self) -> Any:  # for tests that stand in for the engine
        return self._core._engine

    @_engine.setter
    def _engine(self, engine: Any) -> None:
        self._core._engine = engine

    def _live(self) -> Core:
        if self._closed:
            raise ClosedError(f"the memory at {self._core.path} is closed")
        core = self._core
        if core.pid != os.getpid():
            raise ClosedError(f"the memory at {core.path} was opened before fork(); open it again in this process")
        return core

    # -- writing ---------------------------------------------------------------

    def add(self, ids: Id | Iterable[Id], vectors: Any = None, texts: str | Sequence[str] | None = None,
            metadatas: dict[str, Any] | Sequence[dict[str, Any] | None] | None = None) -> None:
        """Adds new records; refuses (DuplicateIdError) an id already held or
        repeated, before anything is written. One record: a scalar id, one
        vector, a str and a dict; many: lists of each (texts and metadatas
        optional). With `embed`, vectors may be omitted and the texts
        embedded; a record needs a vector or a text (ValueError). Every id,
        text and metadata value is checked before anything is written."""
        self._live()._write(ids, vectors, texts, metadatas, replace=False, embed=self._embed, grow=self.grow)

    def upsert(self, ids: Id | Iterable[Id], vectors: Any = None, texts: str | Sequence[str] | None = None,
               metadatas: dict[str, Any] | Sequence[dict[str, Any] | None] | None = None) -> None:
        """Adds records, replacing those whose id is held: the new node is
        whole before the old one is tombstoned, and links to and from the
        record carry over. Of one id given twice, the last wins. Given
        neither vectors nor texts, held records keep their vector and text
        and take the new metadata; an id not held then raises ValueError,
        before anything is written."""
        self._live()._write(ids, vectors, texts, metadatas, replace=True, embed=self._embed, grow=self.grow)

    def delete(self, ids: Id | Iterable[Id]) -> int:
        """Tombstones the records with these ids, durably; returns how many
        there were. Ids the memory does not hold are ignored. Links into a
        deleted record go with it: a record added later under its id starts
        without them."""
        return self._live()._delete(ids, grow=self.grow)

    @contextlib.contextmanager
    def batch(self) -> Iterator[Memory]:
        """Group commit: `with memory.batch():` the writes of this thread
        inside the block (add, upsert, delete, link, unlink) are visible at
        once and become durable together when the block ends, with one sync
        instead of one per call. A crash inside the block leaves each record
        as it was before the block or as the block wrote it, whole, never
        half; a record the block replaced or deleted stays on the disk until
        the block ends. Blocks nest: the outermost end commits. Other
        threads' writes outside a block stay durable on return."""
        core = self._live()
        core._begin_batch()
        try:
            yield self
        finally:
            core._end_batch(grow=self.grow)

    # -- reading ---------------------------------------------------------------

    def __len__(self) -> int:
        return len(self._live()._by_id)

    def __contains__(self, record_id: object) -> bool:
        core = self._live()
        try:
            return idcodec.check_id(record_id) in core._by_id
        except (TypeError, ValueError):
            return False  # no such id can be held

    def ids(self) -> list[Id]:
        """Every id held, oldest record first."""
        core = self._live()
        with core._lock.read():
            core._check_open()
            return [core._by_offset[o] for o in sorted(core._by_offset)]

    @overload
    def get(self, ids: Id | np.integer[Any]) -> Record | None: ...  # type: ignore[overload-overlap]
    @overload
    def get(self, ids: Iterable[Id]) -> list[Record | None]: ...

    def get(self, ids: Any) -> Record | None | list[Record | None]:
        """The records with these ids, None for an id not held; one record
        (or None) for a scalar id."""
        from .write import one_or_many

        core = self._live()
        with core._lock.read():
            core._check_open()
            single, id_list = one_or_many(ids)
            out: list[Record | None] = []
            for record_id in id_list:
                offset = core._by_id.get(record_id)
                out.append(None if offset is None else core._record(record_id, offset))
            return out[0] if single else out

    @overload
    def search(self, query: str | Sequence[float] | np.ndarray[tuple[int], np.dtype[Any]],  # type: ignore[overload-overlap]
               k: int = 10, where: dict[str, Any] | None = None, ef: int | None = None) -> list[Hit]: ...
    @overload
    def search(self, query: Sequence[str] | Sequence[Sequence[float]] | np.ndarray[tuple[int, int], np.dtype[Any]],
               k: int = 10, where: dict[str, Any] | None = None, ef: int | None = None) -> list[list[Hit]]: ...
    @overload
    def search(self, query: NDArray[Any], k: int = 10, where: dict[str, Any] | None = None,
               ef: int | None = None) -> list[Any]: ...

    def search(self, query: Any, k: int = 10, where: dict[str, Any] | None = None,
               ef: int | None = None) -> Any:
        """The k records nearest to `query` (a vector, or a text with
        `embed`), closest first, among those matching `where` when given.

        Returns min(k, matching records) hits, filtered or not: k=0 gives
        none and a k beyond the records held gives them all. k is an int
        (TypeError otherwise, bools included) of 0 or more (ValueError
        otherwise); `ef`, the beam width, an int of 1 or more (widened to
        k; by default max(64, k + 0.4 * sqrt(records held)), rounded up). The index is approximate; a filtered search that its
        beam cannot fill, even widened to the whole memory, and every search
        over few matches, reads the matching vectors and is exact. A 2-D
        query (or a list of texts) returns one list per row, searched on
        threads."""
        return self._live()._search(query, k, where, ef, self._embed)

    # -- links and context -------------------------------------------------------

    def link(self, a: Id, b: Id, weight: float = 1.0) -> None:
        """A directed, weighted link from record a to record b (a second link
        from a to b sets its weight)."""
        self._live()._link_many([(a, b, weight)], grow=self.grow)

    def link_many(self, links: Iterable[tuple[Id, Id, float]]) -> None:
        """Makes each (a, b, weight) link as `link` does, with one sync for
        all. The records must be held; a missing one raises KeyError before
        anything is written."""
        self._live()._link_many(links, grow=self.grow)

    def unlink(self, a: Id, b: Id) -> bool:
        """Removes the link from record a to record b; returns whether there
        was one. Context no longer flows from a to b afterwards."""
        return self._live()._unlink_many([(a, b)], grow=self.grow) == 1

    def unlink_many(self, pairs: Iterable[tuple[Id, Id]]) -> int:
        """Removes each (a, b) link; returns how many there were. Record a
        must be held (KeyError otherwise, before anything is written)."""
        return self._live()._unlink_many(pairs, grow=self.grow)

    def links(self, a: Id) -> list[tuple[Id, float]]:
        """The links from record a, oldest first, to records still held."""
        return self._live()._links(a)

    def context(self, focus: Id | Iterable[Id], k: int = 5) -> list[Record]:
        """The records that matter given the ones in focus, most activated
        first: activation spreads from each focus record along the links
        (decay 0.8 a hop, expanded while at least 0.1, two hops deep), and a
        record reached from several takes its highest activation. Returns
        min(k, reachable) records, live only, each once, without the focus;
        equal activations in record order, oldest first."""
        return self._live()._context(focus, k)

    # -- space -------------------------------------------------------------------

    def stats(self) -> dict[str, Any]:
        """capacity, used and free bytes of the file, live records, tombstoned
        nodes, the vector dimension, and other_nodes (live nodes that are not
        records: the memory's journal, another program's)."""
        return self._live()._stats()

    def optimize(self) -> None:
        """Rebuilds the index and rewrites the file packed, under the same
        path, at the same capacity. Ids, vectors, texts, metadata and links
        stay; the file takes about a quarter of the space and a cold first
        query reads far fewer pages."""
        self._live()._optimize()

    def copy_to(self, dst: str | os.PathLike[str], capacity: int | str | None = None) -> None:
        """Writes a packed copy of the memory, with a rebuilt index, to `dst`
        (which must not exist), at `capacity` (default: this file's)."""
        self._live()._copy_to(dst, capacity)

    # -- lifetime ------------------------------------------------------------------

    def close(self) -> None:
        """Closes this handle; later calls on it raise ClosedError. The file
        closes when the last handle on it does. Closing twice is fine."""
        if self._closed:
            return
        self._closed = True
        core = self._core
        if core.pid != os.getpid():
            core.close()  # inherited through fork(): lets go of the child's copy alone
            return
        with registry.lock():  # an open either finds this handle or waits for the core to be gone
            core.handles.discard(self)
            if core.handles or core.closing:
                return
            core.closing = True
        core.close()

    def __enter__(self) -> Memory:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed or self._core._closed else f"{len(self._core._by_id)} records"
        return f"<zorvane.Memory {self._core.path!r}: {state}>"


def open(path: str | os.PathLike[str], *, dim: int | None = None, metric: str | zc.DistanceMetric | None = None,  # noqa: A001
         capacity: int | str | None = None, grow: bool = True, embed: Embed | None = None) -> Memory:
    """Opens the memory at `path`, creating it if needed.

    A new file takes `metric` ("cosine" by default, "l2", "inner_product")
    and `capacity` (bytes or a size such as "2 GiB"; default 256 MiB, a
    sparse file that takes disk only as it fills, and that grows in place by
    doubling when full unless grow=False). A `capacity` given for an existing
    file raises its capacity to at least that, in place; a smaller one
    changes nothing. Its dimension is `dim`, or the first
    vector's. Reopening with a metric or dim other than the file's raises
    ValueError naming both; leaving them out takes the file's. `embed`, a
    function from a list of texts to vectors, lets add and search take texts.

    Opening a file this process already has open returns a new handle on the
    same memory: one id map, one lock, whatever path names the file."""
    absolute = os.path.abspath(os.fspath(path))
    parsed_metric = None if metric is None else _parse_metric(metric)
    parsed_capacity = None if capacity is None else parse_capacity(capacity)
    while True:
        with registry.lock():
            core = registry.find(registry.file_key(absolute))
            if core is None:
                core = Core(absolute, dim=dim, metric=parsed_metric, capacity=parsed_capacity)
                registry.add(core)
                return Memory(core, grow=grow, embed=embed)
            if not core.closing:
                handle = Memory(core, grow=grow, embed=embed)  # keeps the core open from here on
                break
            gone = core.gone
            del core
        gone.wait()  # its last handle is closing it: the file is opened anew once it is closed
    # The core's lock is taken without the registry's, which a rewrite that
    # holds the core's lock may need.
    try:
        with core._lock.write():
            core.check_shape(dim, parsed_metric)
            if parsed_capacity is not None:
                core._raise_capacity(parsed_capacity)
    except BaseException:
        handle.close()
        raise
    return handle
