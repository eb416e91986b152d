"""A column view of the records for filtered search: per field, typed numpy
arrays over the records in one fixed row order, and the records' vectors as
one matrix. A `where` filter is evaluated as array operations over them,
with the semantics of where.py, instead of one Python call per record.

A Columns object is a snapshot: the memory drops it at every write and
builds a new one on the first filtered search after it. Fields are read
from the metadata on first use."""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import NDArray

Mask = NDArray[np.bool_]


class _Field:
    """One metadata field over all rows, split by JSON type."""

    def __init__(self, values: list[Any], missing: object) -> None:
        n = len(values)
        self.present = np.fromiter((v is not missing for v in values), bool, n)
        self.null = np.fromiter((v is None for v in values), bool, n)
        self.is_bool = np.fromiter((isinstance(v, bool) for v in values), bool, n)
        self.bool_value = np.fromiter((v is True for v in values), bool, n)
        self.is_number = np.fromiter((isinstance(v, (int, float)) and not isinstance(v, bool) for v in values), bool, n)
        self.number = np.fromiter((float(v) if isinstance(v, (int, float)) and not isinstance(v, bool)
                                   and math.isfinite(float(v)) else math.nan for v in values), np.float64, n)
        self.is_str = np.fromiter((isinstance(v, str) for v in values), bool, n)
        self.text = np.array([v if isinstance(v, str) else "" for v in values], dtype=object)

    def equal(self, value: Any) -> Mask:
        if value is None:
            return self.null.copy()
        if isinstance(value, bool):
            return self.is_bool & (self.bool_value == value)
        if isinstance(value, (int, float)):
            return self.is_number & (self.number == float(value))
        return self.is_str & (self.text == value)

    def order(self, op: str, value: Any) -> Mask:
        compare = {"$gt": np.greater, "$gte": np.greater_equal, "$lt": np.less, "$lte": np.less_equal}[op]
        if isinstance(value, str):
            return self.is_str & compare(self.text, value).astype(bool)
        with np.errstate(invalid="ignore"):
            return self.is_number & compare(self.number, float(value))


class Columns:
    def __init__(self, offsets: list[int], metadata_of: Callable[[int], dict[str, Any]],
                 vector_of: Callable[[int], NDArray[np.float32]]) -> None:
        self.offsets = np.array(offsets, dtype=np.uint64)
        self._metadata_of = metadata_of
        self._vector_of = vector_of
        self._fields: dict[str, _Field] = {}
        self._matrix: NDArray[np.float32] | None = None

    def __len__(self) -> int:
        return len(self.offsets)

    def field(self, name: str) -> _Field:
        found = self._fields.get(name)
        if found is None:
            missing = object()
            values = [self._metadata_of(int(o)).get(name, missing) for o in self.offsets]
            found = self._fields[name] = _Field(values, missing)
        return found

    def matrix(self) -> NDArray[np.float32]:
        """Every row's vector, copied once into one array."""
        if self._matrix is None:
            self._matrix = np.stack([self._vector_of(int(o)) for o in self.offsets]) if len(self.offsets) else \
                np.zeros((0, 0), np.float32)
        return self._matrix

    def mask(self, where: dict[str, Any]) -> Mask:
        """The rows matching an already checked filter (where.compile_where)."""
        result = np.ones(len(self.offsets), bool)
        for key, condition in where.items():
            if key == "$and":
                for sub in condition:
                    result &= self.mask(sub)
            elif key == "$or":
                any_of = np.zeros(len(self.offsets), bool)
                for sub in condition:
                    any_of |= self.mask(sub)
                result &= any_of
            else:
                result &= self._condition(key, condition)
        return result

    def _condition(self, key: str, condition: Any) -> Mask:
        field = self.field(key)
        if not isinstance(condition, dict):
            return field.equal(condition)
        result = np.ones(len(self.offsets), bool)
        for op, operand in condition.items():
            if op == "$eq":
                result &= field.equal(operand)
            elif op == "$ne":
                result &= ~field.equal(operand)
            elif op in ("$in", "$nin"):
                hit = np.zeros(len(self.offsets), bool)
                for value in operand:
                    hit |= field.equal(value)
                result &= hit if op == "$in" else ~hit
            else:
                result &= field.order(op, operand)
        return result
