"""ZorvaneVectorStore: a LangChain vector store on a zorvane.Memory.

Invariants:
- the memory's file is the only state: a store reopened on the same path
  has every document, id and metadata it had; stores on one file in one
  process share one memory (see open_files);
- a document is a record of the memory: its id is the record's id, its
  page content the record's text, its metadata the record's metadata, and
  adding a stored id replaces that record whole (the memory's upsert);
- a document handed out never shares its metadata with the memory, so a
  caller who changes it changes nothing stored;
- every write of a store applies that store's own growth setting, under the
  file's write lock.
"""

import copy
import os
import uuid
from collections.abc import Callable, Iterable, Sequence
from typing import Any, Self

import numpy as np
import zorvane
import zorvane_core as zc
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings
from langchain_core.vectorstores import VectorStore
from numpy.typing import NDArray
from zorvane.records import check_metadata

from . import metrics, mmr
from .open_files import open_file

DEFAULT_EF_SEARCH = 100
DEFAULT_BATCH_SIZE = 1000


def _no_extra(kwargs: dict[str, Any], method: str) -> None:
    if kwargs:
        raise TypeError(f"{method}() got unexpected keyword arguments: {sorted(kwargs)}")


def _where(filter: dict[str, Any] | None) -> dict[str, Any] | None:
    """The memory's `where` for a LangChain filter: {} and None match all."""
    if filter is None:
        return None
    if not isinstance(filter, dict):
        raise TypeError(f"filter must be a dict of metadata conditions, not {type(filter).__name__}")
    return filter or None


def _document(record_id: str | int, text: str, metadata: dict[str, Any]) -> Document:
    # A record another program added by int id still reads as a document.
    return Document(id=str(record_id), page_content=text, metadata=copy.deepcopy(metadata))


class ZorvaneVectorStore(VectorStore):
    """Documents, their ids, metadata and vectors in one zorvane memory file.

    Args:
        path: the database file; created if it does not exist. A file that
            other programs wrote nodes into with zorvane_core may be opened
            too: the store leaves those nodes as they are and never returns
            them.
        embedding: the Embeddings that turn texts and queries into vectors.
        size_bytes: the capacity of a new file, in bytes or as text such as
            "2 GiB" (default 256 MiB; the file is sparse, so a generous size
            costs little disk). An existing file opens at its own size.
        metric: "cosine" (the default for a new file), "l2" or
            "inner_product", a zorvane_core.DistanceMetric or its value. An
            existing file keeps its metric; naming another raises
            ValueError. Under cosine vectors are stored at unit length.
        grow: whether an add that does not fit copies the memory into a
            file of twice the capacity first (the default). With False such
            an add raises zorvane.FullError and changes nothing.
        ef_search: the default beam width of index searches; wider is more
            accurate and slower. Every search method also takes it.
        batch_size: how many texts are embedded and written per batch.

    Searches return min(k, matching documents) results. A filter is the
    memory's `where`: a dict of equalities on top-level metadata values
    ({"topic": "home", "year": 2024}, all of which must hold), and also
    the operators $eq $ne $gt $gte $lt $lte $in $nin and the combinations
    $and and $or ({"year": {"$gte": 2020}}). Values compare as JSON values
    (2 equals 2.0, true does not equal 1).
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        embedding: Embeddings,
        size_bytes: int | str | None = None,
        metric: metrics.Metric | None = None,
        *,
        grow: bool = True,
        ef_search: int = DEFAULT_EF_SEARCH,
        batch_size: int = DEFAULT_BATCH_SIZE,
    ) -> None:
        if batch_size < 1:
            raise ValueError(f"batch_size must be at least 1, not {batch_size}")
        self.path = os.fspath(path)
        self.embedding = embedding
        self.grow = grow
        self.ef_search = ef_search
        self.batch_size = batch_size
        wanted = metrics.parse_metric(metric) if metric is not None else None
        self._file = open_file(self.path, metric=wanted, capacity=size_bytes, grow=grow)

    @property
    def embeddings(self) -> Embeddings:
        return self.embedding

    @property
    def memory(self) -> zorvane.Memory:
        """The memory the store keeps its documents in, shared by every store
        on the file: for links, context, stats and optimize."""
        return self._file.memory

    @property
    def metric(self) -> zc.DistanceMetric:
        return self._file.memory.metric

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

        A text whose id is already stored replaces that document whole: text,
        vector and metadata. Within one call, the last of several texts with
        one id wins. Metadata values may be of any JSON type and read back
        equal; metadata JSON cannot hold is refused before anything is
        stored. Texts are embedded and written `batch_size` at a time
        (default: the store's); each batch is stored whole or not at all, so
        when one fails (a full file with growth off, say) the batches before
        it are stored and the documents it would have replaced are kept.
        """
        _no_extra(kwargs, "add_texts")
        texts = list(texts)
        if metadatas is not None and len(metadatas) != len(texts):
            raise ValueError(f"got {len(metadatas)} metadatas for {len(texts)} texts")
        if ids is not None and len(ids) != len(texts):
            raise ValueError(f"got {len(ids)} ids for {len(texts)} texts")
        doc_ids = [i if i else str(uuid.uuid4()) for i in (ids or [None] * len(texts))]
        metas = [check_metadata(m) for m in metadatas] if metadatas is not None else [{}] * len(texts)
        step = batch_size or self.batch_size
        for start in range(0, len(texts), step):
            rows = slice(start, start + step)
            vectors = self.embedding.embed_documents(texts[rows])
            with self._file.write_lock:
                self.memory.grow = self.grow
                self.memory.upsert(doc_ids[rows], vectors, texts[rows], metas[rows])
        return doc_ids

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
        found = self.memory.get(list(dict.fromkeys(ids)))
        return [_document(r.id, r.text, r.metadata) for r in found if r is not None]

    def delete(self, ids: list[str] | None = None, **kwargs: Any) -> bool:
        """Delete the documents with these ids (unknown ids are ignored), or
        every document when `ids` is None. The file keeps their bytes until
        the memory is optimized."""
        _no_extra(kwargs, "delete")
        with self._file.write_lock:
            self.memory.delete(self.memory.ids() if ids is None else list(ids))
        return True

    # Searching

    def _search(
        self,
        embedding: Sequence[float] | NDArray[np.floating],
        k: int,
        filter: dict[str, Any] | None,
        ef_search: int | None,
    ) -> list[zorvane.Hit]:
        query = np.asarray(embedding, dtype=np.float32)
        return self.memory.search(query, k, where=_where(filter), ef=ef_search or self.ef_search)

    def similarity_search_with_score_by_vector(
        self,
        embedding: Sequence[float] | NDArray[np.floating],
        k: int = 4,
        filter: dict[str, Any] | None = None,
        ef_search: int | None = None,
        **kwargs: Any,
    ) -> list[tuple[Document, float]]:
        """Documents nearest to the vector with the memory's distance, smaller
        is closer: 1 - cosine similarity, squared Euclidean distance, or the
        negated dot product."""
        _no_extra(kwargs, "similarity_search")
        return [(_document(h.id, h.text, h.metadata), h.distance) for h in self._search(embedding, k, filter, ef_search)]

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
        hits = self._search(embedding, max(fetch_k, k), filter, ef_search)
        # A document deleted since the search is no longer a candidate.
        found = [r for r in self.memory.get([h.id for h in hits]) if r is not None]
        if not found:
            return []
        candidates = np.stack([r.vector for r in found])
        picks = mmr.select(np.asarray(embedding, dtype=np.float32), candidates, k, lambda_mult)
        return [_document(found[i].id, found[i].text, found[i].metadata) for i in picks]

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
