"""ZorvaneVectorStore: a LangChain vector store kept in one zorvane_core file.

Invariants:
- the file is the only state: a store reopened on the same path has every
  document, id and metadata it had; stores on one file in one process share
  its engine, id map and write lock;
- every document id maps to exactly one live node, and a node is a stored
  document exactly when the id map holds it (see id_index): nodes of an add
  that is still running, or failed, are never results;
- nodes the store did not write (a file zorvane_core filled itself) are
  never results and never changed: no tombstone, no metadata;
- adding a document with an id that is stored replaces that document, and
  the old node is tombstoned only once the new one is complete;
- no array that views the file (get_vector) outlives the call that read it,
  so dropping the store closes the file.

Writes (add, delete) are serialised by a lock of the store: LangChain runs
async calls in a thread pool, and two adds of one id must not both read the
same old node to replace.
"""

import hashlib
import os
import threading
import uuid
import weakref
from collections.abc import Callable, Iterable, Sequence
from typing import Any, Self

import numpy as np
import zorvane_core as zc
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings
from langchain_core.vectorstores import VectorStore
from numpy.typing import NDArray

from . import exact_scan, id_index, metrics, mmr, node_fields

DEFAULT_SIZE_BYTES = 1 << 30
DEFAULT_EF_SEARCH = 100
DEFAULT_BATCH_SIZE = 1000
_MAX_BEAM = (1 << 31) - 1  # the engine's ef_search is a signed 32-bit int
_MAGIC = b"NVRZ"  # the first bytes of a database file


def _node_id(doc_id: str) -> int:
    """The u64 id the engine stores with a node, which it never looks up: a
    stable hash of the document id, so that a node can be told apart from
    others with zorvane_core alone."""
    return int.from_bytes(hashlib.blake2b(doc_id.encode(), digest_size=8).digest(), "little")


def _is_database(path: str) -> bool:
    try:
        with open(path, "rb") as file:
            return file.read(len(_MAGIC)) == _MAGIC
    except FileNotFoundError:
        return False


class _FileState:
    """What every store on one open file shares: its engine, id map and lock."""

    def __init__(self, engine: zc.KVEngine) -> None:
        self.engine = engine
        self.lock = threading.Lock()
        self.ids = id_index.IdIndex.rebuild(engine)


_open_files: "weakref.WeakValueDictionary[tuple[int, int], _FileState]" = weakref.WeakValueDictionary()
_open_files_lock = threading.Lock()


def _shared_state(path: str, engine: zc.KVEngine) -> _FileState:
    """The state of the file `engine` has open, made once per file while any
    store holds it; the file is named by device and inode, as the engine
    names it, so every path to one file finds the same state."""
    st = os.stat(path)
    with _open_files_lock:
        state = _open_files.get((st.st_dev, st.st_ino))
        if state is None:
            state = _FileState(engine)
            _open_files[(st.st_dev, st.st_ino)] = state
        return state


def _no_extra(kwargs: dict[str, Any], method: str) -> None:
    if kwargs:
        raise TypeError(f"{method}() got unexpected keyword arguments: {sorted(kwargs)}")


class ZorvaneVectorStore(VectorStore):
    """Documents, their ids, metadata and vectors in one database file.

    Args:
        path: the database file; created if it does not exist. A file that
            other programs wrote nodes into may be opened too: the store
            leaves those nodes as they are and never returns them.
        embedding: the Embeddings that turn texts and queries into vectors.
        size_bytes: the file's capacity, fixed when the file is created (the
            file is sparse, so a generous size costs little disk). An
            existing database is opened at its own size, whatever this says.
        metric: "cosine" (the default for a new file), "l2" or
            "inner_product", or a zorvane_core.DistanceMetric. An existing
            file keeps the metric it was created with; naming another one
            raises ValueError. Under cosine the store normalises vectors.
        ef_search: the default beam width of index searches; wider is more
            accurate and slower. Every search method also takes it.
        batch_size: how many texts are embedded and inserted per batch.

    Searches return min(k, matching documents) results. The index is
    approximate, and the engine applies a filter to what its beam found
    (max(4k, ef_search) nodes), so one search of the index may return fewer
    than k. When it does, the store searches again with a beam twice as
    wide, until the beam is as wide as the file; a filter that matches a
    fair share of the documents therefore returns k from the first beam or
    two, and the rarer its matches, the wider the searches. When even the
    widest search comes up short (too few matches, or nodes the index does
    not reach, such as many copies of one vector), every matching
    document's vector is read and compared.

    A filter is a dict of equality tests on top-level metadata values, all
    of which must hold; values compare as JSON values (2 equals 2.0, true
    does not equal 1), and lists or dicts cannot be filtered on.
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        embedding: Embeddings,
        size_bytes: int = DEFAULT_SIZE_BYTES,
        metric: metrics.Metric | None = None,
        *,
        ef_search: int = DEFAULT_EF_SEARCH,
        batch_size: int = DEFAULT_BATCH_SIZE,
    ) -> None:
        if batch_size < 1:
            raise ValueError(f"batch_size must be at least 1, not {batch_size}")
        self.path = os.fspath(path)
        self.embedding = embedding
        self.ef_search = ef_search
        self.batch_size = batch_size
        wanted = metrics.parse_metric(metric) if metric is not None else None
        if _is_database(self.path):
            # The capacity was fixed at creation: a smaller size would be
            # refused and a larger one would only lengthen the file.
            size_bytes = os.path.getsize(self.path)
        engine = zc.KVEngine(self.path, size_bytes, zc.DistanceMetric.COSINE if wanted is None else wanted)
        self.metric = zc.DistanceMetric(engine.get_metric())
        if wanted is not None and wanted is not self.metric:
            raise ValueError(f"{self.path} was created with metric {self.metric.name}, not {wanted.name}")
        # Stores on one file in this process share its engine, and with it
        # one id map and one write lock: each sees the others' writes, and
        # two adds of one id never both replace the same old node.
        shared = _shared_state(self.path, engine)
        self._shared = shared
        self._engine, self._lock, self._ids = shared.engine, shared.lock, shared.ids
        self._dim = self._stored_dimension()

    @property
    def embeddings(self) -> Embeddings:
        return self.embedding

    def _stored_dimension(self) -> int | None:
        for offset in self._ids.offsets():
            return len(self._engine.get_vector(offset))
        return None

    # Adding

    def add_texts(
        self,
        texts: Iterable[str],
        metadatas: list[dict[str, Any]] | None = None,
        *,
        ids: list[str | None] | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> list[str]:
        """Embed and store texts; returns their ids, generated where absent.

        A text whose id is already stored replaces that document: a new node
        holds the new text, vector and metadata, and the old node is
        tombstoned once the new one is complete. Within one call, the last
        of several texts with one id wins. Metadata values may be of any
        JSON type and read back equal; top-level str, int, float, bool and
        None values can be filtered on. Texts are embedded and inserted
        `batch_size` at a time (default: the store's). When a batch fails (a
        full file, say), the batches before it are stored and some rows of
        the failing one may be; get_by_ids tells which, and a document that
        a failed row would have replaced is still there.
        """
        _no_extra(kwargs, "add_texts")
        texts = list(texts)
        if metadatas is not None and len(metadatas) != len(texts):
            raise ValueError(f"got {len(metadatas)} metadatas for {len(texts)} texts")
        if ids is not None and len(ids) != len(texts):
            raise ValueError(f"got {len(ids)} ids for {len(texts)} texts")
        doc_ids = [i if i else str(uuid.uuid4()) for i in (ids or [None] * len(texts))]
        metas = metadatas or [{}] * len(texts)
        entries = [node_fields.node_entries(m) for m in metas]  # fails early on metadata JSON cannot hold
        step = batch_size or self.batch_size
        for start in range(0, len(texts), step):
            rows = range(start, min(start + step, len(texts)))
            vectors = self.embedding.embed_documents([texts[i] for i in rows])
            with self._lock:
                self._store_batch(
                    [doc_ids[i] for i in rows],
                    metrics.prepare(vectors, self.metric),
                    [texts[i] for i in rows],
                    [entries[i] for i in rows],
                )
        return doc_ids

    def _store_batch(
        self,
        doc_ids: list[str],
        vectors: NDArray[np.float32],
        texts: list[str],
        entries: list[list[tuple[str, str]]],
    ) -> None:
        offsets = self._engine.insert_batch(
            np.array([_node_id(doc_id) for doc_id in doc_ids], dtype=np.uint64), vectors, texts
        )
        # Rows are completed in order, so of several rows with one id the
        # last one is kept and the others are tombstoned like any replaced one.
        for row, offset in enumerate(offsets):
            # The id goes last, then the map: each is what makes the node a
            # stored document (at the next open, and now), so an add that
            # fails on any write before them leaves no partial document.
            for key, value in entries[row]:
                self._engine.set_metadata(offset, key, value)
            self._engine.set_metadata(offset, node_fields.ID_KEY, doc_ids[row])
            # A replaced document's node is tombstoned only now that its
            # successor is complete: an add that fails or is interrupted
            # before this point leaves the old document in place, where
            # update_node would already have tombstoned it.
            old = self._ids.put(doc_ids[row], offset)
            if old is not None:
                self._engine.delete_node(old)
        if self._dim is None:
            self._dim = vectors.shape[1]

    @classmethod
    def from_texts(
        cls,
        texts: list[str],
        embedding: Embeddings,
        metadatas: list[dict[str, Any]] | None = None,
        *,
        ids: list[str | None] | None = None,
        path: str | os.PathLike[str] | None = None,
        **kwargs: Any,
    ) -> Self:
        """A store on `path` (required) holding `texts` besides whatever the
        file already held; other keyword arguments go to the constructor."""
        if path is None:
            raise TypeError("from_texts() needs path=, the database file of the store")
        store = cls(path, embedding, **kwargs)
        store.add_texts(texts, metadatas, ids=ids)
        return store

    # Reading and deleting

    def get_by_ids(self, ids: Sequence[str], /) -> list[Document]:
        """The stored documents among `ids`, in the order of `ids`, each once;
        unknown ids are skipped."""
        found: list[Document] = []
        for doc_id in dict.fromkeys(ids):
            offset = self._ids.offset(doc_id)
            if offset is not None:
                found.append(self._document(offset))
        return found

    def delete(self, ids: list[str] | None = None, **kwargs: Any) -> bool:
        """Delete the documents with these ids (unknown ids are ignored), or
        every document when `ids` is None. The file keeps their bytes."""
        _no_extra(kwargs, "delete")
        with self._lock:
            for doc_id in list(self._ids) if ids is None else ids:
                offset = self._ids.pop(doc_id)
                if offset is not None:
                    self._engine.delete_node(offset)
        return True

    def _document(self, offset: int) -> Document:
        doc_id, metadata = node_fields.read_metadata(self._engine.get_all_metadata(offset))
        return Document(id=doc_id, page_content=self._engine.get_text(offset), metadata=metadata)

    # Searching

    def _nearest(
        self,
        embedding: Sequence[float] | NDArray[np.floating],
        k: int = 4,
        filter: dict[str, Any] | None = None,
        ef_search: int | None = None,
    ) -> list[tuple[int, float]]:
        """Up to k (node offset, distance) pairs nearest to the vector, closest
        first, among documents whose metadata matches `filter`: min(k,
        matching documents) of them (see the class docstring for how)."""
        if k <= 0 or not self._ids:
            return []
        query = metrics.prepare(embedding, self.metric)[0]
        if self._dim is None:
            self._dim = self._stored_dimension()  # another store on the file may have added the first
        if self._dim is not None and len(query) != self._dim:
            raise ValueError(f"the query has {len(query)} dimensions, the stored vectors {self._dim}")
        pairs = node_fields.filter_pairs(filter)
        beam = min(max(ef_search or self.ef_search, k), _MAX_BEAM)
        # Tombstoned nodes take places in a beam too: only a beam as wide as
        # every node ever stored can have seen every live one.
        widest = min(max(self._engine.total_count(), beam), _MAX_BEAM)
        while True:
            if pairs:
                found = self._engine.search_knn_filtered(query, k, beam, pairs)
            else:
                found = self._engine.search_knn(query, k, beam)
            # A node of an add still running in another thread is not stored
            # until the add maps it; it may take a place, but is no result.
            # The map is read under the lock so that a replacement cannot land
            # between two hits and let the old and the new node of one id in.
            with self._lock:
                hits = [hit for hit in found if self._ids.holds(hit[0])]
            if len(hits) >= k:
                return hits
            if beam >= widest:
                break
            beam = min(beam * 2, widest)
        if not pairs and len(hits) >= len(self._ids):
            return hits
        return exact_scan.nearest(self._engine, self._ids.offsets(), query, k, self.metric, pairs)

    def similarity_search_with_score_by_vector(
        self,
        embedding: Sequence[float] | NDArray[np.floating],
        k: int = 4,
        filter: dict[str, Any] | None = None,
        ef_search: int | None = None,
        **kwargs: Any,
    ) -> list[tuple[Document, float]]:
        """Documents nearest to the vector with the engine's distance, smaller
        is closer: 1 - cosine similarity, squared Euclidean distance, or the
        negated dot product."""
        _no_extra(kwargs, "similarity_search")
        return [(self._document(offset), distance) for offset, distance in self._nearest(embedding, k, filter, ef_search)]

    def similarity_search_with_score(
        self, query: str, k: int = 4, filter: dict[str, Any] | None = None, **kwargs: Any
    ) -> list[tuple[Document, float]]:
        return self.similarity_search_with_score_by_vector(
            self.embedding.embed_query(query), k, filter, **kwargs
        )

    def similarity_search_by_vector(
        self, embedding: list[float], k: int = 4, filter: dict[str, Any] | None = None, **kwargs: Any
    ) -> list[Document]:
        return [doc for doc, _ in self.similarity_search_with_score_by_vector(embedding, k, filter, **kwargs)]

    def similarity_search(
        self, query: str, k: int = 4, filter: dict[str, Any] | None = None, **kwargs: Any
    ) -> list[Document]:
        return self.similarity_search_by_vector(self.embedding.embed_query(query), k, filter, **kwargs)

    def _select_relevance_score_fn(self) -> Callable[[float], float]:
        return metrics.relevance_function(self.metric)

    def max_marginal_relevance_search_by_vector(
        self,
        embedding: list[float],
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        filter: dict[str, Any] | None = None,
        ef_search: int | None = None,
        **kwargs: Any,
    ) -> list[Document]:
        """Up to k of the fetch_k nearest documents (fetch_k rises to k when
        smaller), chosen for similarity to the vector and diversity among
        themselves (lambda_mult 1: similarity only, 0: diversity only)."""
        _no_extra(kwargs, "max_marginal_relevance_search")
        hits = self._nearest(embedding, max(fetch_k, k), filter, ef_search)
        if not hits:
            return []
        # np.stack copies: a view of the file would keep it open after the store.
        candidates = np.stack([self._engine.get_vector(offset) for offset, _ in hits])
        query = metrics.prepare(embedding, self.metric)[0]
        return [self._document(hits[i][0]) for i in mmr.select(query, candidates, k, lambda_mult)]

    def max_marginal_relevance_search(
        self,
        query: str,
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        filter: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> list[Document]:
        return self.max_marginal_relevance_search_by_vector(
            self.embedding.embed_query(query), k, fetch_k, lambda_mult, filter, **kwargs
        )
