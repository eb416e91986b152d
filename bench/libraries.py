"""One adapter per library, all with the same small surface, so that the
measuring code treats them alike:

    build(data, chunk=None) -> seconds     build the index over all rows
    set_ef(ef)                             beam width of the following searches
    search(query) -> raw                   one query, k = K, one thread
    rows(raw) -> sequence of row indices   decoded outside the timed loop
    save() -> bytes on disk                the index as a file
    open_script(query_file) -> str         Python code that opens the saved
                                           index, answers one query and prints
                                           the seconds both took
    close()                                drops the index

Peers use their documented parameters: hnswlib M=16, ef_construction=100;
FAISS IndexHNSWFlat M=16, efConstruction=100; USearch connectivity 16,
expansion_add 100; every one of them limited to a single thread.
"""

from __future__ import annotations

import importlib
import os
import struct
import textwrap

import numpy as np

K = 10
M = 16
EF_CONSTRUCTION = 100


def installed(module: str) -> bool:
    try:
        importlib.import_module(module)
        return True
    except ImportError:
        return False


def version(module: str) -> str:
    try:
        return str(importlib.import_module(module).__version__)
    except (ImportError, AttributeError):
        return "?"


def _timed_open(setup: str, open_and_query: str) -> str:
    """A script that imports everything first and times only the open and the first query."""
    return (textwrap.dedent(setup).strip() + "\nimport time\nstart = time.perf_counter()\n"
            + textwrap.dedent(open_and_query).strip() + "\nprint(time.perf_counter() - start)\n")


class Ours:
    name = "zorvane_core"
    module = "zorvane_core"

    def __init__(self, dim: int, metric: str, workdir: str, n: int):
        import zorvane_core as zc
        self.zc = zc
        self.dim, self.metric_name = dim, metric
        self.metric = zc.DistanceMetric.L2 if metric == "l2" else zc.DistanceMetric.COSINE
        self.workdir = workdir
        self.size_bytes = self.file_size(n, dim)
        self.path = None
        self.engine = None
        self.ef = 50
        self.serial = 0

    @staticmethod
    def file_size(n: int, dim: int) -> int:
        """Room for n nodes with margin: record, vector block and level table,
        and at every level twice 16 link-list copies of 264 bytes each (a list
        is copied on every append until it is full, and grows again after a
        re-selection has shrunk it)."""
        vector_block = (64 + 4 * dim + 63) // 64 * 64
        per_node = 64 + vector_block + 32 + 2 * 16 * 264 * 17 // 15
        return int(n * per_node * 1.2) + (64 << 20)

    def _new_file(self):
        self.close()  # the last reference: the engine seals and flushes the file
        if self.path and os.path.exists(self.path):
            os.remove(self.path)
        self.serial += 1
        self.path = os.path.join(self.workdir, f"{self.name.replace(' ', '-')}-{self.serial}.db")
        if os.path.exists(self.path):
            os.remove(self.path)
        self.engine = self.zc.KVEngine(self.path, self.size_bytes, self.metric)

    def build(self, data: np.ndarray, chunk: int | None = None, progress=None) -> float:
        import time
        self._new_file()
        ids = np.arange(len(data), dtype=np.uint64)
        engine = self.engine
        start = time.perf_counter()
        if chunk is None:
            offsets = engine.insert_batch(ids, data, [])
        elif chunk == 1:
            offsets = []
            for i in range(len(data)):
                offsets.append(engine.insert(int(ids[i]), data[i]))
                if progress is not None and i % 1000 == 999:
                    progress(1000)
        else:
            offsets = []
            for begin in range(0, len(data), chunk):
                offsets += engine.insert_batch(ids[begin:begin + chunk], data[begin:begin + chunk], [])
                if progress is not None:
                    progress(min(chunk, len(data) - begin))
        seconds = time.perf_counter() - start
        # Flushed outside the clock, so that the kernel's write-back of the
        # mapping does not run during the timings that follow.
        engine.sync()
        self._index_offsets(offsets)
        return seconds

    def _index_offsets(self, offsets):
        self.offsets = np.asarray(offsets, dtype=np.uint64)
        # The arena hands out increasing offsets, so rows come back by binary search.
        self.sorted = bool(np.all(self.offsets[1:] > self.offsets[:-1]))
        if not self.sorted:
            self.lookup = {int(o): i for i, o in enumerate(self.offsets)}

    def set_ef(self, ef: int):
        self.ef = ef

    def search(self, query: np.ndarray):
        return self.engine.search_knn(query, K, self.ef)

    def rows(self, raw):
        found = np.fromiter((offset for offset, _ in raw), dtype=np.uint64, count=len(raw))
        if self.sorted:
            return np.searchsorted(self.offsets, found)
        return np.array([self.lookup.get(int(o), -1) for o in found], dtype=np.int64)

    def graph_health(self, data: np.ndarray, ef: int = 50) -> dict:
        """Share of nodes with no incoming level-0 link, read from the file, and
        share found by a search for their own vector (k 1, ef 50; another node
        with an identical vector returned first also counts as found)."""
        self.engine.sync()
        raw = np.fromfile(self.path, dtype=np.uint8, count=int(struct.unpack(
            "<Q", open(self.path, "rb").read(16)[8:16])[0]))
        u64, u32 = raw.view(np.uint64)[: len(raw) // 8], raw.view(np.uint32)[: len(raw) // 4]
        offsets = self.offsets.astype(np.int64)
        tables = u64[(offsets + 0x20) // 8].astype(np.int64)
        lists = np.where(tables != 0, u64[(np.maximum(tables, 8) + 8) // 8], 0).astype(np.int64)
        counts = np.where(lists != 0, u32[lists // 4], 0).astype(np.int64)
        slot = np.arange(int(counts.max(initial=0)))
        entry = (lists[:, None] + 8) // 8 + 2 * slot[None, :]
        valid = slot[None, :] < counts[:, None]
        targets = u64[np.where(valid, entry, 0)][valid]
        orphans = int(np.isin(self.offsets, targets, invert=True).sum())
        found = 0
        for offset, row in zip(self.offsets.tolist(), data):
            hits = self.engine.search_knn(row, 1, ef)
            if hits and (hits[0][0] == offset or np.array_equal(self.engine.get_vector(hits[0][0]), row)):
                found += 1
        n = len(self.offsets)
        return {"no_incoming_link": orphans / n, "found_by_own_vector": found / n, "ef": ef}

    def save(self) -> dict:
        """Closing seals the header and flushes the mapping; the file is then
        all there is. The arena in use is what the nodes and the graph take;
        the file's length is only the size it was created with."""
        self.engine = None
        with open(self.path, "rb") as f:
            arena_used = struct.unpack("<Q", f.read(16)[8:16])[0]
        blocks = os.stat(self.path).st_blocks * 512
        return {"bytes": arena_used, "allocated_bytes": blocks, "file_length": os.path.getsize(self.path)}

    def open_script(self, query_file: str) -> str:
        metric = "L2" if self.metric_name == "l2" else "COSINE"
        return _timed_open(f"""
            import numpy as np
            import zorvane_core as zc
            query = np.load({query_file!r})
        """, f"""
        engine = zc.KVEngine({self.path!r}, {self.size_bytes}, zc.DistanceMetric.{metric}); engine.search_knn(query, {K}, {self.ef})
        """)

    def close(self):
        self.engine = None


class OursReindexed(Ours):
    """The index built by insert_batch, then rebuilt by `zorvane reindex`; the
    build time reported is the reindex alone, on one thread per core (its
    default). A reindex on one thread is timed first, on the same file, and
    reported beside it (`extra_timings`)."""
    name = "zorvane_core after reindex"
    module = "zorvane.tools"

    def build(self, data: np.ndarray, chunk: int | None = None, progress=None) -> float:
        import time
        from zorvane import tools
        Ours.build(self, data)
        self.engine = None  # the tools need the file closed
        start = time.perf_counter()
        tools.reindex(self.path, threads=1)
        self.extra_timings = [("reindex on one thread", time.perf_counter() - start)]
        start = time.perf_counter()
        tools.reindex(self.path)
        seconds = time.perf_counter() - start
        self.engine = self.zc.KVEngine(self.path, self.size_bytes)
        return seconds


class OursCompacted(Ours):
    """The index built by insert_batch, then copied by `zorvane compact` into a
    new file of the default size; the build time reported is the compact alone."""
    name = "zorvane_core compacted"
    module = "zorvane.tools"

    def build(self, data: np.ndarray, chunk: int | None = None, progress=None) -> float:
        import time
        from zorvane import tools
        Ours.build(self, data)
        self.engine = None
        source, self.path = self.path, self.path + ".compact"
        if os.path.exists(self.path):
            os.remove(self.path)
        start = time.perf_counter()
        mapping = tools.compact(source, self.path)
        seconds = time.perf_counter() - start
        os.remove(source)
        new_offset = dict(zip(mapping[:, 0].tolist(), mapping[:, 1].tolist()))
        self._index_offsets([new_offset[int(o)] for o in self.offsets])
        self.size_bytes = os.path.getsize(self.path)
        self.engine = self.zc.KVEngine(self.path, self.size_bytes)
        return seconds


class Hnswlib:
    name = "hnswlib"
    module = "hnswlib"

    def __init__(self, dim: int, metric: str, workdir: str, n: int):
        import hnswlib
        self.hnswlib = hnswlib
        self.dim, self.n = dim, n
        self.space = "l2" if metric == "l2" else "cosine"
        self.path = os.path.join(workdir, "hnswlib.bin")
        self.index = None
        self.ef = 50

    def build(self, data, chunk=None, progress=None) -> float:
        import time
        index = self.hnswlib.Index(space=self.space, dim=self.dim)
        index.init_index(max_elements=len(data), M=M, ef_construction=EF_CONSTRUCTION, random_seed=100)
        index.set_num_threads(1)
        start = time.perf_counter()
        index.add_items(data, np.arange(len(data)), num_threads=1)
        seconds = time.perf_counter() - start
        self.index = index
        return seconds

    def set_ef(self, ef):
        self.ef = ef
        self.index.set_ef(ef)

    def search(self, query):
        return self.index.knn_query(query, k=K, num_threads=1)[0]

    def rows(self, raw):
        return raw[0]

    def save(self) -> dict:
        self.index.save_index(self.path)
        return {"bytes": os.path.getsize(self.path)}

    def open_script(self, query_file):
        return _timed_open(f"""
            import numpy as np
            import hnswlib
            query = np.load({query_file!r})
        """, f"""
        index = hnswlib.Index(space={self.space!r}, dim={self.dim}); index.load_index({self.path!r}, max_elements={self.n}); index.set_ef({self.ef}); index.knn_query(query, k={K}, num_threads=1)
        """)

    def close(self):
        self.index = None


class Faiss:
    name = "faiss"
    module = "faiss"

    def __init__(self, dim, metric, workdir, n):
        import faiss
        faiss.omp_set_num_threads(1)
        self.faiss = faiss
        self.dim = dim
        self.metric = faiss.METRIC_L2 if metric == "l2" else faiss.METRIC_INNER_PRODUCT
        self.path = os.path.join(workdir, "faiss.index")
        self.index = None
        self.ef = 50

    def build(self, data, chunk=None, progress=None) -> float:
        import time
        index = self.faiss.IndexHNSWFlat(self.dim, M, self.metric)
        index.hnsw.efConstruction = EF_CONSTRUCTION
        start = time.perf_counter()
        index.add(data)
        seconds = time.perf_counter() - start
        self.index = index
        return seconds

    def set_ef(self, ef):
        self.ef = ef
        self.index.hnsw.efSearch = ef

    def search(self, query):
        return self.index.search(query.reshape(1, -1), K)[1]

    def rows(self, raw):
        return raw[0]

    def save(self) -> dict:
        self.faiss.write_index(self.index, self.path)
        return {"bytes": os.path.getsize(self.path)}

    def open_script(self, query_file):
        return _timed_open(f"""
            import numpy as np
            import faiss
            faiss.omp_set_num_threads(1)
            query = np.load({query_file!r}).reshape(1, -1)
        """, f"""
        index = faiss.read_index({self.path!r}); index.hnsw.efSearch = {self.ef}; index.search(query, {K})
        """)

    def close(self):
        self.index = None


class Usearch:
    name = "usearch"
    module = "usearch"

    def __init__(self, dim, metric, workdir, n):
        from usearch.index import Index
        self.Index = Index
        self.dim = dim
        self.metric = "l2sq" if metric == "l2" else "cos"
        self.path = os.path.join(workdir, "usearch.index")
        self.index = None
        self.ef = 50

    def build(self, data, chunk=None, progress=None) -> float:
        import time
        index = self.Index(ndim=self.dim, metric=self.metric, dtype="f32", connectivity=M,
                           expansion_add=EF_CONSTRUCTION)
        start = time.perf_counter()
        index.add(np.arange(len(data)), data, threads=1)
        seconds = time.perf_counter() - start
        self.index = index
        return seconds

    def set_ef(self, ef):
        self.ef = ef
        self.index.expansion_search = ef

    def search(self, query):
        return self.index.search(query, K, threads=1).keys

    def rows(self, raw):
        return raw

    def save(self) -> dict:
        self.index.save(self.path)
        return {"bytes": os.path.getsize(self.path)}

    def open_script(self, query_file):
        return _timed_open(f"""
            import numpy as np
            from usearch.index import Index
            query = np.load({query_file!r})
        """, f"""
        index = Index.restore({self.path!r}, view=True); index.expansion_search = {self.ef}; index.search(query, {K}, threads=1)
        """)

    def close(self):
        self.index = None


ALL = (Ours, OursReindexed, OursCompacted, Hnswlib, Faiss, Usearch)
