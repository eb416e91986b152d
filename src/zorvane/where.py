"""The `where` filter language over a record's metadata, as the embedded
stores users know write it:

    {"topic": "home"}                       equality (shorthand for $eq)
    {"year": {"$gte": 2020, "$lt": 2025}}   several operators on one key: all hold
    {"$and": [...]}, {"$or": [...]}          combinations; a dict of several keys is an $and
    $eq $ne $gt $gte $lt $lte $in $nin

Values compare as JSON values: 2 equals 2.0, true does not equal 1, numbers
compare by exact value (ints of any size; 2**53 + 1 > 2.0**53), and
ordering operators compare numbers with numbers and strings with strings
(any other pair does not match). A key the record lacks, or holds a list or
an object, matches only $ne and $nin. Keys name top-level metadata fields.
This module is the reference; columns.py evaluates the same semantics over
arrays.

`compile_where` checks the whole filter once and returns a predicate over a
metadata dict, and the equality tests that every match must pass, which the
engine can apply to its own search (see records.filter_key)."""

import math
from collections.abc import Callable
from typing import Any

Where = dict[str, Any]
Predicate = Callable[[dict[str, Any]], bool]

_MISSING = object()
_COMPARISONS = {"$gt", "$gte", "$lt", "$lte"}
_OPERATORS = {"$eq", "$ne", "$in", "$nin"} | _COMPARISONS


def is_scalar(value: Any) -> bool:
    return value is None or isinstance(value, (str, bool, int, float))


def canonical(value: Any) -> str:
    """One text per JSON scalar value, equal exactly when the values are
    equal: an int is its digits, whatever its size, and so is a float that
    is a whole number (2.0**53 and 2**53 give one text, 2**53 + 1 another);
    any other float is its shortest round-trip repr, which no int shares.

    The text is stored in files (records.filter_key entries): the engine's
    equality filter matches on it, and the column view reads fields back
    from it (tools/record_columns.cc gives each text its type). This form is
    the one every file holds, so it must never change: a new form would
    leave files whose texts the engine filter no longer matches, so that an
    index walk would miss true matches."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and math.isfinite(value) and value.is_integer():
        return str(int(value))
    if isinstance(value, (int, float)):
        return repr(value)
    return "s" + value


def _equal(a: Any, b: Any) -> bool:
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    return a == b


def _ordered(a: Any, b: Any) -> bool:
    numbers = (int, float)
    if isinstance(a, bool) or isinstance(b, bool):
        return False
    return (isinstance(a, numbers) and isinstance(b, numbers)) or (isinstance(a, str) and isinstance(b, str))


def _test(op: str, operand: Any) -> Callable[[Any], bool]:
    if op == "$eq":
        return lambda v: v is not _MISSING and _equal(v, operand)
    if op == "$ne":
        return lambda v: v is _MISSING or not _equal(v, operand)
    if op in ("$in", "$nin"):
        if not isinstance(operand, (list, tuple)) or not all(is_scalar(x) for x in operand):
            raise ValueError(f"{op} takes a list of str, number, bool or None values, not {operand!r}")
        values = list(operand)
        if op == "$in":
            return lambda v: v is not _MISSING and any(_equal(v, x) for x in values)
        return lambda v: v is _MISSING or not any(_equal(v, x) for x in values)
    if not isinstance(operand, (str, int, float)) or isinstance(operand, bool):
        raise ValueError(f"{op} takes a number or a str, not {operand!r}")
    compare = {"$gt": lambda v: v > operand, "$gte": lambda v: v >= operand,
               "$lt": lambda v: v < operand, "$lte": lambda v: v <= operand}[op]
    return lambda v: v is not _MISSING and _ordered(v, operand) and compare(v)


def _field(key: str, condition: Any, equalities: list[tuple[str, Any]] | None) -> Predicate:
    if isinstance(condition, dict):
        if not condition:
            raise ValueError(f"the condition on {key!r} is empty")
        tests = []
        for op, operand in condition.items():
            if op not in _OPERATORS:
                raise ValueError(f"unknown operator {op!r} on {key!r}; use one of {sorted(_OPERATORS)}")
            if op == "$eq" and not is_scalar(operand):
                raise ValueError(f"$eq on {key!r} takes a str, number, bool or None, not {operand!r}")
            tests.append(_test(op, operand))
            if op == "$eq" and equalities is not None:
                equalities.append((key, operand))
    elif is_scalar(condition):
        tests = [_test("$eq", condition)]
        if equalities is not None:
            equalities.append((key, condition))
    else:
        raise ValueError(f"the condition on {key!r} must be a value or a dict of operators, not {condition!r}")
    return lambda meta: all(test(meta.get(key, _MISSING)) for test in tests)


def _compile(where: Any, equalities: list[tuple[str, Any]] | None) -> Predicate:
    if not isinstance(where, dict) or not where:
        raise ValueError(f"a where filter is a non-empty dict, not {where!r}")
    parts: list[Predicate] = []
    for key, condition in where.items():
        if key in ("$and", "$or"):
            if not isinstance(condition, (list, tuple)) or not condition:
                raise ValueError(f"{key} takes a non-empty list of filters, not {condition!r}")
            subs = [_compile(c, equalities if key == "$and" else None) for c in condition]
            parts.append((lambda s: lambda m: all(p(m) for p in s))(subs) if key == "$and"
                         else (lambda s: lambda m: any(p(m) for p in s))(subs))
        elif key.startswith("$"):
            raise ValueError(f"unknown operator {key!r}; a filter combines fields with $and and $or")
        else:
            parts.append(_field(key, condition, equalities))
    return parts[0] if len(parts) == 1 else (lambda m: all(p(m) for p in parts))


def compile_where(where: Where) -> tuple[Predicate, list[tuple[str, Any]]]:
    """The predicate, and the (key, value) equalities every match satisfies."""
    equalities: list[tuple[str, Any]] = []
    return _compile(where, equalities), equalities
