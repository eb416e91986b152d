"""zorvane.Memory as a store: one file, ids are the row numbers, the group
is a metadata field, the search width is `ef`. `add` and `upsert` return
after their writes are durable, so ingest needs no further call."""

from __future__ import annotations

import os

import numpy as np

from .common import K, open_script


class ZorvaneMemory:
    name = "zorvane"
    module = "zorvane"
    dist = "zorvane_core"
    builds_index = True
    knob = "ef"
    knobs = (10, 20, 40, 80, 160, 320)
    default_knob = None  # the library's own default width
    index = "HNSW (M 16, ef_construction 100), in the one file"
    durable = "add() and upsert() return after their writes are durable"

    def __init__(self, root: str, dim: int):
        import zorvane
        self.zorvane = zorvane
        os.makedirs(root, exist_ok=True)
        self.path = os.path.join(root, "memory.db")
        self.dim = dim
        self.mem = None
        self.ef = None

    def ingest(self, ids: np.ndarray, vectors: np.ndarray, groups: np.ndarray, batch: int) -> None:
        self.mem = self.zorvane.open(self.path, dim=self.dim, metric="cosine")
        for start in range(0, len(ids), batch):
            stop = start + batch
            self.mem.add(ids[start:stop].tolist(), vectors[start:stop],
                         metadatas=[{"group": int(g)} for g in groups[start:stop]])

    def set_knob(self, value) -> None:
        self.ef = value

    def search(self, query: np.ndarray, group: int | None = None):
        return self.mem.search(query, k=K, where=None if group is None else {"group": group}, ef=self.ef)

    def rows(self, raw) -> list[int]:
        return [int(hit.id) for hit in raw]

    def upsert(self, row: int, vector: np.ndarray, group: int) -> None:
        self.mem.upsert(row, vector, metadatas={"group": group})

    def close(self) -> None:
        if self.mem is not None:
            self.mem.close()
            self.mem = None

    def optimize(self) -> None:
        """Rebuild and pack the closed file in place."""
        with self.zorvane.open(self.path) as mem:
            mem.optimize()

    def open_script(self, query_file: str, cold: bool) -> str:
        return open_script(f"""
            import numpy as np
            import zorvane
            query = np.load({query_file!r})
        """, f"""
            mem = zorvane.open({self.path!r}); mem.search(query, k={K})
        """, cold)
