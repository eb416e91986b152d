"""A column view of the records for filtered search: per metadata field,
typed numpy arrays over the memory's rows, so that a `where` filter is
evaluated as array operations, with the semantics of where.py, instead of
one Python call per record.

Invariants:
- the rows are the memory's live records, one row per node offset: the
  memory reports every node it names (`add`) and every node it lets go
  (`remove`) while it holds its write lock, and a view is never rebuilt
  for a write. An added node gets its row at the next read; a removed row
  stays in the arrays, marked dead, until the dead outnumber the live, when
  the arrays are packed;
- a field is read from the file (the record's filter entries, in the form
  where.canonical gives) the first time a filter names it, in one native
  pass; rows added later are read at the next filter, for the fields read
  so far. No call reads more than the fields it names and the rows that
  are new to them;
- numbers compare exactly, as JSON values: every number a float64 holds
  exactly (all floats, ints up to 2**53 and many beyond) is compared in the
  arrays, against bounds of the operand that are exact for the rows (see
  `_bounds`); an int that a float64 does not hold (2**53 + 1, 10**400) is
  kept as a Python int and compared in Python, in its row alone;
- the vectors an exact search reads are kept, each read once, in segments
  that never move to grow; packing drops them, to be read again as asked;
- row numbers that a read returns hold until the next write (packing
  renumbers), so the memory uses them within the read that got them.
"""

from __future__ import annotations

import math
import operator
import threading
from collections.abc import Callable, Iterable
from typing import Any

import numpy as np
from numpy.typing import NDArray

Mask = NDArray[np.bool_]
Rows = NDArray[np.intp]
Offsets = NDArray[np.uint64]
# (kinds, numbers, texts) per field name, for the given offsets in order.
FieldReader = Callable[[Offsets, list[str]], list[tuple[NDArray[np.uint8], NDArray[np.float64], list[str]]]]
# The vectors of the given offsets, one row each.
VectorReader = Callable[[Offsets], NDArray[np.float32]]

# Kinds of a field's value in a row, as the native reader gives them.
ABSENT, NULL, FALSE, TRUE, NUMBER, STRING, OTHER = range(7)
_COMPARE: dict[str, Callable[[Any, Any], bool]] = {
    "$gt": operator.gt, "$gte": operator.ge, "$lt": operator.lt, "$lte": operator.le}
_PACK_MIN_DEAD = 1024
_MIN_SEGMENT = 1024  # rows of the first segment of cached vectors, at least


def _bounds(value: int | float) -> tuple[float, float]:
    """(lo, hi): the float64 values around `value`, equal when a float64
    holds it exactly; otherwise lo < value < hi are the neighbours (±inf
    beyond the float range). For every float64 x, x < value exactly when
    x < lo, or x <= lo when lo < hi; x > value likewise against hi."""
    if isinstance(value, float):
        return value, value
    try:
        near = float(value)
    except OverflowError:
        near = math.inf if value > 0 else -math.inf
    if near == value:  # int against float: Python compares exact values
        return near, near
    if near > value:
        return math.nextafter(near, -math.inf), near
    return near, math.nextafter(near, math.inf)


def _number_of(text: str) -> tuple[int, float, int | None]:
    """(kind, float64 value, exact int or None) of a stored value the native
    reader left to Python: an int too long for its fast path, or a text of
    no known form, which reads as absent."""
    try:
        value = int(text)
    except ValueError:
        try:
            return NUMBER, float(text), None
        except ValueError:
            return ABSENT, math.nan, None
    try:
        if float(value) == value:
            return NUMBER, float(value), None
    except OverflowError:
        pass
    return OTHER, math.nan, value


def _grown(array: NDArray[Any], size: int) -> NDArray[Any]:
    """`array`, or a copy with room for at least `size` rows."""
    if len(array) >= size:
        return array
    out = np.empty((max(size, 2 * len(array), 16),) + array.shape[1:], dtype=array.dtype)
    out[:len(array)] = array
    return out


class _Field:
    """One metadata field over the rows [0, filled): kinds, float64 values
    of the numbers, strings, and the ints a float64 does not hold."""

    def __init__(self) -> None:
        self.filled = 0
        self.kinds: NDArray[np.uint8] = np.zeros(0, np.uint8)
        self.numbers: NDArray[np.float64] = np.zeros(0, np.float64)
        self.texts: NDArray[np.object_] = np.zeros(0, object)
        self.big: dict[int, int] = {}  # row -> an int of kind OTHER

    def extend(self, kinds: NDArray[np.uint8], numbers: NDArray[np.float64], texts: list[str]) -> None:
        start, end = self.filled, self.filled + len(kinds)
        self.kinds, self.numbers, self.texts = (_grown(a, end) for a in (self.kinds, self.numbers, self.texts))
        self.kinds[start:end] = kinds
        self.numbers[start:end] = numbers
        self.texts[start:end] = texts
        for row in (np.flatnonzero(kinds == OTHER) + start).tolist():
            kind, number, exact = _number_of(self.texts[row])
            self.kinds[row], self.numbers[row], self.texts[row] = kind, number, ""
            if exact is not None:
                self.big[row] = exact
        self.filled = end

    def pack(self, new_row: NDArray[np.intp], keep: NDArray[np.intp]) -> None:
        """Keeps the rows `keep` (sorted) of those filled, renumbered by `new_row`."""
        kept = keep[keep < self.filled]
        self.kinds, self.numbers, self.texts = self.kinds[kept], self.numbers[kept], self.texts[kept]
        self.big = {int(new_row[r]): v for r, v in self.big.items() if new_row[r] >= 0}
        self.filled = len(kept)

    def equal(self, value: Any, size: int) -> Mask:
        kinds = self.kinds[:size]
        hit: Mask
        if value is None:
            hit = kinds == NULL
        elif isinstance(value, bool):
            hit = kinds == (TRUE if value else FALSE)
        elif isinstance(value, (int, float)):
            hit = self.numeric("$eq", value, size)
        else:
            hit = (kinds == STRING) & (self.texts[:size] == value).astype(bool)
        return hit

    def order(self, op: str, value: Any, size: int) -> Mask:
        if isinstance(value, str):
            compare = {"$gt": np.greater, "$gte": np.greater_equal, "$lt": np.less, "$lte": np.less_equal}[op]
            hit: Mask = (self.kinds[:size] == STRING) & compare(self.texts[:size], value).astype(bool)
            return hit
        return self.numeric(op, value, size)

    def numeric(self, op: str, value: int | float, size: int) -> Mask:
        """Rows whose number stands in relation `op` to `value`, exactly."""
        lo, hi = _bounds(value)
        x = self.numbers[:size]
        hit: Mask
        with np.errstate(invalid="ignore"):
            if op == "$eq":
                hit = x == lo if lo == hi else np.zeros(size, bool)
            elif op == "$gt":
                hit = x > hi if lo == hi else x >= hi
            elif op == "$gte":
                hit = x >= hi
            elif op == "$lt":
                hit = x < lo if lo == hi else x <= lo
            else:
                hit = x <= lo
        hit &= self.kinds[:size] == NUMBER
        for row, big in self.big.items():
            hit[row] = big == value if op == "$eq" else _COMPARE[op](big, value)
        return hit


class Columns:
    def __init__(self, offsets: Iterable[int], read_fields: FieldReader, read_vectors: VectorReader) -> None:
        self._read_fields = read_fields
        self._read_vectors = read_vectors
        self._offsets: Offsets = np.fromiter(offsets, np.uint64)
        self._size = len(self._offsets)
        self._live: Mask = np.ones(self._size, bool)
        self._row = dict(zip(self._offsets.tolist(), range(self._size)))
        self._pending: dict[int, None] = {}  # added since the last read, in order
        self._fields: dict[str, _Field] = {}
        # Vectors of the rows in `_cached`, in segments made on first need:
        # segment 0 holds rows [0, base), segment i rows [base·2^(i-1),
        # base·2^i), so a read gathers from a few segments at most.
        self._base = max(self._size, _MIN_SEGMENT)
        self._segments: list[NDArray[np.float32] | None] = []
        self._cached: Mask = np.zeros(self._size, bool)
        self._dim = 0
        self._reading = threading.Lock()  # readers share the memory's lock; one brings the view up to date

    # -- writes: called under the memory's write lock, one node at a time -----

    def add(self, offset: int) -> None:
        """A new live node; its row and fields are made at the next read."""
        self._pending[offset] = None

    def remove(self, offset: int) -> None:
        """A node no longer live; its row goes dead and is packed away in time."""
        if offset in self._pending:
            del self._pending[offset]
            return
        row = self._row.pop(offset, None)
        if row is not None:
            self._live[row] = False
            dead = self._size - len(self._row)
            if dead >= _PACK_MIN_DEAD and dead > len(self._row):
                self._pack()

    def _pack(self) -> None:
        keep = np.flatnonzero(self._live[:self._size])
        new_row = np.full(self._size, -1, np.intp)
        new_row[keep] = np.arange(len(keep))
        for field in self._fields.values():
            field.pack(new_row, keep)
        # The vectors are read again as asked for: packing copies no vector.
        self._base = max(len(keep), _MIN_SEGMENT)
        self._segments, self._cached = [], np.zeros(len(keep), bool)
        self._offsets, self._live = self._offsets[keep], np.ones(len(keep), bool)
        self._size = len(keep)
        self._row = dict(zip(self._offsets.tolist(), range(self._size)))

    # -- reads: called under the memory's read lock. Row numbers hold until
    # -- the next write, so a caller uses them within one read.

    def rows(self) -> Rows:
        """Every live row."""
        with self._reading:
            self._absorb()
        return np.flatnonzero(self._live[:self._size])

    def matches(self, where: dict[str, Any]) -> Rows:
        """The live rows matching an already checked filter (where.compile_where)."""
        with self._reading:
            self._absorb()
            self._fill(_names(where))
        return np.flatnonzero(self._mask(where) & self._live[:self._size])

    def offsets(self, rows: Rows) -> Offsets:
        return self._offsets[rows]

    def vectors(self, rows: Rows) -> NDArray[np.float32]:
        """The vectors of the given rows (ascending), each read from the file
        the first time it is asked for."""
        with self._reading:
            need = rows[~self._cached[rows]]
            if len(need):
                read = self._read_vectors(self._offsets[need])
                self._dim = read.shape[1]
                for segment, local, part in self._by_segment(need):
                    while len(self._segments) <= segment:
                        self._segments.append(None)
                    if self._segments[segment] is None:
                        length = self._base if segment == 0 else self._base << (segment - 1)
                        self._segments[segment] = np.empty((length, self._dim), np.float32)
                    self._segments[segment][local] = read[part]  # type: ignore[index]
                self._cached[need] = True
            segments = list(self._segments)
        parts = [segments[segment][local] for segment, local, _ in self._by_segment(rows)]  # type: ignore[index]
        return parts[0] if len(parts) == 1 else np.concatenate(parts)

    def _by_segment(self, rows: Rows) -> Iterable[tuple[int, Rows, slice]]:
        """(segment, rows within it, slice of `rows`) for each segment the
        ascending `rows` touch."""
        segments = np.frexp(rows // self._base)[1].astype(np.int64)  # the bit length: 0 below base
        starts = np.where(segments == 0, 0, self._base << np.maximum(segments - 1, 0))
        cuts = (np.flatnonzero(np.diff(segments)) + 1).tolist()
        for start, end in zip([0] + cuts, cuts + [len(rows)]):
            yield int(segments[start]), rows[start:end] - starts[start:end], slice(start, end)

    def _absorb(self) -> None:
        """Rows for the nodes added since the last read."""
        if not self._pending:
            return
        added = list(self._pending)
        start, end = self._size, self._size + len(added)
        self._offsets, self._live, self._cached = (_grown(a, end) for a in (self._offsets, self._live, self._cached))
        self._offsets[start:end] = added
        self._live[start:end] = True
        self._cached[start:end] = False
        self._row.update(zip(added, range(start, end)))
        self._size = end
        self._pending.clear()

    def _fill(self, names: set[str]) -> None:
        """Reads the named fields over the rows they lack, in one native pass."""
        size = self._size
        for name in names:
            self._fields.setdefault(name, _Field())
        wanted = [name for name in names if self._fields[name].filled < size]
        if not wanted:
            return
        start = min(self._fields[name].filled for name in wanted)
        values = self._read_fields(self._offsets[start:size], wanted)
        for name, (kinds, numbers, texts) in zip(wanted, values):
            field = self._fields[name]
            skip = field.filled - start
            field.extend(kinds[skip:], numbers[skip:], texts[skip:])

    def _mask(self, where: dict[str, Any]) -> Mask:
        size = self._size
        result = np.ones(size, bool)
        for key, condition in where.items():
            if key == "$and":
                for sub in condition:
                    result &= self._mask(sub)
            elif key == "$or":
                any_of = np.zeros(size, bool)
                for sub in condition:
                    any_of |= self._mask(sub)
                result &= any_of
            else:
                result &= _condition(self._fields[key], condition, size)
        return result


def _condition(field: _Field, condition: Any, size: int) -> Mask:
    if not isinstance(condition, dict):
        return field.equal(condition, size)
    result = np.ones(size, bool)
    for op, operand in condition.items():
        if op == "$eq":
            result &= field.equal(operand, size)
        elif op == "$ne":
            result &= ~field.equal(operand, size)
        elif op in ("$in", "$nin"):
            hit = np.zeros(size, bool)
            for value in operand:
                hit |= field.equal(value, size)
            result &= hit if op == "$in" else ~hit
        else:
            result &= field.order(op, operand, size)
    return result


def _names(where: dict[str, Any]) -> set[str]:
    """The field names a checked filter reads."""
    names: set[str] = set()
    for key, condition in where.items():
        if key in ("$and", "$or"):
            for sub in condition:
                names |= _names(sub)
        else:
            names.add(key)
    return names
