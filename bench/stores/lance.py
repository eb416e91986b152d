"""LanceDB (embedded) as a store: one table of id, group and vector, with the
vector index its documentation starts from and `create_index` makes by
default, IVF_PQ (cosine; partitions and sub-vectors at their defaults).
Queries re-rank the PQ candidates on the full vectors (refine_factor) as
its documentation advises for high recall. The sweep widens `nprobes` at
refine_factor 10, then, with every partition probed, the refine_factor:
on a small table there are few partitions, and recall is then bounded by
how many PQ candidates are re-ranked. Every add, the index build and every merge_insert commit a new
table version before returning, which is LanceDB's point of durability; the
index build is part of the ingest."""

from __future__ import annotations

import sys

import numpy as np

from .common import K, open_script

TABLE = "bench"
REFINE = 10


def _unregister_foreign_datasets() -> None:
    """LanceDB takes any module registered as `datasets` for Hugging Face's
    and imports its classes on every write; the bench has a module of that
    name. Dropping it from the registry leaves every importer's reference
    intact."""
    module = sys.modules.get("datasets")
    if module is not None and not hasattr(module, "DatasetDict"):
        del sys.modules["datasets"]


class Lance:
    name = "lancedb"
    module = "lancedb"
    dist = "lancedb"
    builds_index = True
    knob = "(nprobes, refine_factor)"
    knobs = ((1, REFINE), (4, REFINE), (16, REFINE), (64, REFINE), (64, 4 * REFINE), (64, 16 * REFINE))
    default_knob = None
    index = "IVF_PQ (its create_index default)"
    durable = "add(), create_index() and merge_insert() return after committing a new table version"

    before_import = staticmethod(_unregister_foreign_datasets)

    def __init__(self, root: str, dim: int):
        _unregister_foreign_datasets()
        import lancedb
        import pyarrow as pa
        self.lancedb, self.pa = lancedb, pa
        self.path = root
        self.dim = dim
        self.table = None
        self.nprobes, self.refine = None, REFINE

    def _rows(self, ids: np.ndarray, vectors: np.ndarray, groups: np.ndarray):
        pa = self.pa
        flat = pa.array(np.ascontiguousarray(vectors, dtype=np.float32).ravel())
        return pa.table({"id": pa.array(np.asarray(ids, dtype=np.int64)),
                         "group": pa.array(np.asarray(groups, dtype=np.int64)),
                         "vector": pa.FixedSizeListArray.from_arrays(flat, self.dim)})

    def ingest(self, ids: np.ndarray, vectors: np.ndarray, groups: np.ndarray, batch: int) -> None:
        from lancedb.index import IvfPq
        db = self.lancedb.connect(self.path)
        for start in range(0, len(ids), batch):
            rows = self._rows(ids[start:start + batch], vectors[start:start + batch], groups[start:start + batch])
            if self.table is None:
                self.table = db.create_table(TABLE, rows)
            else:
                self.table.add(rows)
        self.table.create_index("vector", config=IvfPq(distance_type="cosine"))

    def set_knob(self, value) -> None:
        self.nprobes, self.refine = value

    def search(self, query: np.ndarray, group: int | None = None):
        # Naming _distance in the selection keeps the scanner from logging a warning per query.
        q = (self.table.search(query).distance_type("cosine").refine_factor(self.refine).limit(K)
             .select(["id", "_distance"]))
        if self.nprobes is not None:
            q = q.nprobes(self.nprobes)
        if group is not None:
            q = q.where(f"group = {int(group)}", prefilter=True)
        return q.to_arrow()

    def rows(self, raw) -> list[int]:
        return raw["id"].to_pylist()

    def upsert(self, row: int, vector: np.ndarray, group: int) -> None:
        (self.table.merge_insert("id").when_matched_update_all().when_not_matched_insert_all()
         .execute(self._rows([row], vector.reshape(1, -1), [group])))

    def close(self) -> None:
        self.table = None

    def open_script(self, query_file: str, cold: bool) -> str:
        return open_script(f"""
            import numpy as np
            import lancedb
            query = np.load({query_file!r})
        """, f"""
            table = lancedb.connect({self.path!r}).open_table({TABLE!r})
            table.search(query).distance_type("cosine").refine_factor({REFINE}).limit({K}).select(["id", "_distance"]).to_arrow()
        """, cold)
