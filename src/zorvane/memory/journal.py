"""The memory's journal node: how a node the memory wrote is known as its
own before any metadata of it exists.

Engine nodes get their metadata in calls after the one that creates them, so
a kill in between leaves a live node without any. Before the first write of
a session that creates nodes, the memory records in its journal node the
arena position where its new nodes begin (PENDING_KEY) and syncs; every node
the session creates lies at or past that position, since the arena only
grows. Closing clears the mark. At open, a node without the memory's
metadata marker that lies at or past a mark still set was written by the
memory and never finished, and is tombstoned; one before it (or with no mark
set) belongs to another program. A mark that does not read as a position (a
damaged one) counts as none: such nodes are then kept as another program's,
which stops rewrites but loses nothing.

A mark written with SUMS_FLAG also says that every record the session wrote
carries its sum (records.py): the open then keeps only those of them that
are whole, since writes inside `batch()` reach the disk without a sync
each, and a power cut may keep some of a record's pages and not others.
A mark without the flag (an older session's) is read as before.

The journal node is recognised by its text and its all-zero vector, which it
has from the call that creates it; it is never a record and is never
returned. Its vector has the memory's dimension, so tools that index every
live node accept it.
"""

from __future__ import annotations

from typing import Any

import numpy as np

TEXT = "zorvane memory journal: where the memory's unfinished writes begin"
NODE_ID = 0xFFFF_FFFF_FFFF_FFFF  # for other programs only: the memory reads no node id
PENDING_KEY = "zv:pending"
SUMS_FLAG = " sums"


def is_journal(engine: Any, offset: int) -> bool:
    try:
        if engine.get_text(offset) != TEXT:
            return False
    except UnicodeDecodeError:  # another program's text, or a damaged one
        return False
    vector = engine.get_vector(offset)
    return not np.any(vector)


def find(engine: Any, unmarked: list[int]) -> tuple[int | None, int | None, bool, list[int]]:
    """(the journal node, the pending mark or None, whether the mark's
    records carry sums, other journal nodes) among the nodes without the
    memory's marker, newest first."""
    journals = [o for o in unmarked if is_journal(engine, o)]
    if not journals:
        return None, None, False, []
    node = journals[0]
    try:
        text = engine.get_metadata(node, PENDING_KEY)
    except UnicodeDecodeError:
        text = ""
    sums = text.endswith(SUMS_FLAG)
    if sums:
        text = text[:-len(SUMS_FLAG)]
    pending = int(text) if text.isascii() and text.isdigit() else None
    return node, pending, sums and pending is not None, journals[1:]


def create(engine: Any, dim: int) -> int:
    offset: int = engine.create_node(NODE_ID, np.zeros(dim, np.float32), TEXT)
    return offset


def mark(engine: Any, node: int, position: int) -> None:
    """Every node created from here on lies at or past `position`."""
    engine.set_metadata(node, PENDING_KEY, f"{position}{SUMS_FLAG}")


def clear(engine: Any, node: int) -> None:
    engine.set_metadata(node, PENDING_KEY, "")
