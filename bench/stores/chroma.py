"""Chroma's PersistentClient as a store: one collection with its HNSW index
(cosine, max_neighbors 16 and ef_construction 100, its defaults), ids as
strings, the group as metadata, the search width `ef_search` changed
through the collection's configuration. A changed `ef_search` is stored at
once but reaches the index only when the collection is loaded again, so a
new width reopens the client. Chroma commits every add and upsert
to its SQLite write-ahead log before the call returns, which is its point
of durability."""

from __future__ import annotations

import numpy as np

from .common import K, open_script

COLLECTION = "bench"


class Chroma:
    name = "chroma"
    module = "chromadb"
    dist = "chromadb"
    builds_index = True
    knob = "ef_search"
    knobs = (10, 20, 40, 80, 160, 320)
    default_knob = 100
    index = "HNSW (max_neighbors 16, ef_construction 100)"
    durable = "add() and upsert() return after the write-ahead log in SQLite is committed"

    def __init__(self, root: str, dim: int):
        import chromadb
        self.chromadb = chromadb
        self.path = root
        self.client = None
        self.collection = None

    def _settings(self):
        from chromadb.config import Settings
        return Settings(anonymized_telemetry=False)

    def _connect(self):
        self.client = self.chromadb.PersistentClient(path=self.path, settings=self._settings())

    def ingest(self, ids: np.ndarray, vectors: np.ndarray, groups: np.ndarray, batch: int) -> None:
        self._connect()
        self.collection = self.client.create_collection(
            COLLECTION, configuration={"hnsw": {"space": "cosine"}}, embedding_function=None)
        batch = min(batch, self.client.get_max_batch_size())
        for start in range(0, len(ids), batch):
            stop = start + batch
            self.collection.add(ids=[str(i) for i in ids[start:stop]], embeddings=vectors[start:stop],
                                metadatas=[{"group": int(g)} for g in groups[start:stop]])

    def set_knob(self, value) -> None:
        if self.collection.configuration["hnsw"]["ef_search"] == value:
            return
        self.collection.modify(configuration={"hnsw": {"ef_search": value}})
        self.close()
        self._connect()
        self.collection = self.client.get_collection(COLLECTION, embedding_function=None)

    def search(self, query: np.ndarray, group: int | None = None):
        return self.collection.query(query_embeddings=query.reshape(1, -1), n_results=K,
                                     where=None if group is None else {"group": group}, include=[])

    def rows(self, raw) -> list[int]:
        return [int(i) for i in raw["ids"][0]]

    def upsert(self, row: int, vector: np.ndarray, group: int) -> None:
        self.collection.upsert(ids=[str(row)], embeddings=vector.reshape(1, -1), metadatas=[{"group": group}])

    def close(self) -> None:
        if self.client is not None:
            self.client.close()
            self.client = self.collection = None

    def open_script(self, query_file: str, cold: bool) -> str:
        return open_script(f"""
            import numpy as np
            import chromadb
            from chromadb.config import Settings
            query = np.load({query_file!r}).reshape(1, -1)
        """, f"""
            client = chromadb.PersistentClient(path={self.path!r}, settings=Settings(anonymized_telemetry=False))
            client.get_collection({COLLECTION!r}, embedding_function=None).query(query_embeddings=query, n_results={K}, include=[])
        """, cold)
