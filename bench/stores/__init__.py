"""The stores of the "Against embedded stores" section, one adapter per file,
all with the same surface so the section treats them alike:

    name, module, dist           label, module to import, distribution for the version
    builds_index, index          whether it builds a vector index, and which
    knob, knobs, default_knob    the search-width setting and the values swept
    durable                      what makes its writes durable
    Store(root, dim)             a store in the directory `root` (created if needed)
    ingest(ids, vectors, groups, batch)   every write up to durable, index included
    set_knob(value); search(query, group=None) -> raw; rows(raw) -> row numbers
    upsert(row, vector, group)   one durable upsert
    close(); path                the file or directory whose blocks are counted
    open_script(query_file, cold) -> Python code printing reopen + first query seconds

An adapter imports its library only when built, so a missing peer is left
out without failing the run.
"""

from __future__ import annotations

import importlib

from .chroma import Chroma
from .lance import Lance
from .qdrant import QdrantLocal
from .zorvane_memory import ZorvaneMemory

ALL = {cls.name: cls for cls in (ZorvaneMemory, Chroma, Lance, QdrantLocal)}


def missing(cls) -> str | None:
    """Why `cls` cannot run here, or None when it can."""
    if hasattr(cls, "before_import"):
        cls.before_import()
    try:
        module = importlib.import_module(cls.module)
    except ImportError as why:
        return f"{cls.module} is not installed ({why})"
    if cls is ZorvaneMemory and not hasattr(module, "open"):
        return "zorvane has no Memory (zorvane.open) in this build"
    return None
