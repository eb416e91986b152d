"""Qdrant's local mode (`QdrantClient(path=...)`) as a store. Local mode keeps
the points in a SQLite file and searches them exactly, by brute force: it
builds no vector index and ignores `hnsw_ef`, so it has one point on the
recall curve. Every upsert with wait=True is committed to the SQLite file
before it returns, which is its point of durability."""

from __future__ import annotations

import numpy as np

from .common import K, open_script

COLLECTION = "bench"


class QdrantLocal:
    name = "qdrant"
    module = "qdrant_client"
    dist = "qdrant-client"
    builds_index = False
    knob = "hnsw_ef (ignored in local mode)"
    knobs = (None,)
    default_knob = None
    index = "none: local mode searches exactly"
    durable = "upsert(wait=True) returns after the points are committed to SQLite"

    def __init__(self, root: str, dim: int):
        from qdrant_client import QdrantClient, models
        self.QdrantClient, self.models = QdrantClient, models
        self.path = root
        self.dim = dim
        self.client = None

    def ingest(self, ids: np.ndarray, vectors: np.ndarray, groups: np.ndarray, batch: int) -> None:
        models = self.models
        self.client = self.QdrantClient(path=self.path)
        self.client.create_collection(COLLECTION, vectors_config=models.VectorParams(
            size=self.dim, distance=models.Distance.COSINE))
        for start in range(0, len(ids), batch):
            stop = start + batch
            self.client.upsert(COLLECTION, points=models.Batch(
                ids=ids[start:stop].tolist(), vectors=vectors[start:stop],
                payloads=[{"group": int(g)} for g in groups[start:stop]]), wait=True)

    def set_knob(self, value) -> None:
        pass

    def search(self, query: np.ndarray, group: int | None = None):
        models = self.models
        where = None if group is None else models.Filter(
            must=[models.FieldCondition(key="group", match=models.MatchValue(value=group))])
        return self.client.query_points(COLLECTION, query=query, limit=K, query_filter=where,
                                        with_payload=False).points

    def rows(self, raw) -> list[int]:
        return [int(point.id) for point in raw]

    def upsert(self, row: int, vector: np.ndarray, group: int) -> None:
        self.client.upsert(COLLECTION, points=[self.models.PointStruct(
            id=row, vector=vector.tolist(), payload={"group": group})], wait=True)

    def close(self) -> None:
        if self.client is not None:
            self.client.close()
            self.client = None

    def open_script(self, query_file: str, cold: bool) -> str:
        return open_script(f"""
            import numpy as np
            from qdrant_client import QdrantClient
            query = np.load({query_file!r})
        """, f"""
            client = QdrantClient(path={self.path!r}); client.query_points({COLLECTION!r}, query=query, limit={K}, with_payload=False)
        """, cold)
