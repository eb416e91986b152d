"""The reference memory server's file: one JSON object a line, entities
({"type": "entity", "name", "entityType", "observations"}) then relations
({"type": "relation", "from", "to", "relationType"}), lines joined by "\\n"
with none after the last. Writing gives those bytes exactly, so a file read
and written back is unchanged; lines of other types are skipped on reading,
as the reference server skips them.

A relation may carry one more field, "weight" (a finite number, after
relationType); the reference server reads such a file and ignores it.

Writing never shows a half-written file and never writes through a file or
link someone else put in place: the bytes go to a new file of a name nobody
can guess, created exclusively beside the target and synced, which is then
published under the target's name only if that name is free (or replaces
it, when asked to).
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import secrets
from typing import Any


def read(path: str | os.PathLike[str]) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
    """(entities, relations) of the file, in file order."""
    entities: list[dict[str, Any]] = []
    relations: list[dict[str, Any]] = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f.read().split("\n"), 1):
            if not line.strip():
                continue
            try:
                item = json.loads(line)
            except ValueError as error:
                raise ValueError(f"{os.fspath(path)} line {number} is not JSON: {error}") from None
            if not isinstance(item, dict):
                continue
            if item.get("type") == "entity":
                entities.append({"name": _text(item, "name", path, number),
                                 "entityType": _text(item, "entityType", path, number),
                                 "observations": _texts(item.get("observations", []), path, number)})
            elif item.get("type") == "relation":
                relation: dict[str, Any] = {key: _text(item, key, path, number)
                                            for key in ("from", "to", "relationType")}
                if "weight" in item:
                    relation["weight"] = _weight(item["weight"], path, number)
                relations.append(relation)
    return entities, relations


def _text(item: dict[str, Any], key: str, path: Any, number: int) -> str:
    value = item.get(key)
    if not isinstance(value, str):
        raise ValueError(f"{os.fspath(path)} line {number}: {key} must be a string")
    return value


def _weight(value: Any, path: Any, number: int) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ValueError(f"{os.fspath(path)} line {number}: weight must be a finite number, not {value!r}")
    return float(value)


def _texts(values: Any, path: Any, number: int) -> list[str]:
    if not isinstance(values, list) or not all(isinstance(v, str) for v in values):
        raise ValueError(f"{os.fspath(path)} line {number}: observations must be a list of strings")
    return values


def lines(entities: list[dict[str, Any]], relations: list[dict[str, Any]]) -> str:
    """The file's text; a relation's "weight" is written when it has one."""
    def dump(item: dict[str, Any]) -> str:
        return json.dumps(item, ensure_ascii=False, separators=(",", ":"))

    def relation(r: dict[str, Any]) -> dict[str, Any]:
        line = {"type": "relation", "from": r["from"], "to": r["to"], "relationType": r["relationType"]}
        return line | {"weight": r["weight"]} if "weight" in r else line

    return "\n".join([dump({"type": "entity", "name": e["name"], "entityType": e["entityType"],
                            "observations": e["observations"]}) for e in entities] +
                     [dump(relation(r)) for r in relations])


def write(path: str | os.PathLike[str], entities: list[dict[str, Any]], relations: list[dict[str, Any]],
          replace: bool = False) -> None:
    """Writes the file whole or not at all. Raises FileExistsError, leaving
    the file as it is, when `path` exists and `replace` is false."""
    target = os.fspath(path)
    descriptor, temporary = _create_beside(target)
    try:
        with open(descriptor, "w", encoding="utf-8", newline="") as f:
            f.write(lines(entities, relations))
            f.flush()
            os.fsync(f.fileno())
        if replace:
            os.replace(temporary, target)
        else:
            try:
                os.link(temporary, target)  # fails, atomically, if anything holds the name
            except FileExistsError:
                raise FileExistsError(f"{target} already exists; it was left as it is") from None
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
    folder = os.open(os.path.dirname(os.path.abspath(target)), os.O_RDONLY)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)


def _create_beside(target: str) -> tuple[int, str]:
    """A new, empty file in the target's folder under a random hidden name,
    created with O_EXCL (so never an existing file or link); with the
    permissions of any new file."""
    folder, name = os.path.split(os.path.abspath(target))
    while True:
        temporary = os.path.join(folder, f".{name}.{secrets.token_hex(8)}.tmp")
        try:
            return os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666), temporary
        except FileExistsError:
            continue
