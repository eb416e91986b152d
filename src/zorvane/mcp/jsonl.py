"""The reference memory server's file: one JSON object a line, entities
({"type": "entity", "name", "entityType", "observations"}) then relations
({"type": "relation", "from", "to", "relationType"}), lines joined by "\\n"
with none after the last. Writing gives those bytes exactly, so a file read
and written back is unchanged; lines of other types are skipped on reading,
as the reference server skips them."""

from __future__ import annotations

import json
import os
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
                relations.append({key: _text(item, key, path, number) for key in ("from", "to", "relationType")})
    return entities, relations


def _text(item: dict[str, Any], key: str, path: Any, number: int) -> str:
    value = item.get(key)
    if not isinstance(value, str):
        raise ValueError(f"{os.fspath(path)} line {number}: {key} must be a string")
    return value


def _texts(values: Any, path: Any, number: int) -> list[str]:
    if not isinstance(values, list) or not all(isinstance(v, str) for v in values):
        raise ValueError(f"{os.fspath(path)} line {number}: observations must be a list of strings")
    return values


def lines(entities: list[dict[str, Any]], relations: list[dict[str, Any]]) -> str:
    def dump(item: dict[str, Any]) -> str:
        return json.dumps(item, ensure_ascii=False, separators=(",", ":"))

    return "\n".join([dump({"type": "entity", "name": e["name"], "entityType": e["entityType"],
                            "observations": e["observations"]}) for e in entities] +
                     [dump({"type": "relation", "from": r["from"], "to": r["to"],
                            "relationType": r["relationType"]}) for r in relations])


def write(path: str | os.PathLike[str], entities: list[dict[str, Any]], relations: list[dict[str, Any]]) -> None:
    """Writes the file whole or not at all: a temporary file, synced, then
    renamed over the destination."""
    target = os.fspath(path)
    temporary = f"{target}.{os.getpid()}.tmp"
    try:
        with open(temporary, "w", encoding="utf-8", newline="") as f:
            f.write(lines(entities, relations))
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, target)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)
    folder = os.open(os.path.dirname(os.path.abspath(target)), os.O_RDONLY)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)
