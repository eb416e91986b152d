"""A store of 10,000 documents with 384-dimensional embeddings finds the
true nearest neighbours, with and without a filter, as an exact search over
the same vectors shows."""

import numpy as np
import pytest

from langchain_zorvane import ZorvaneVectorStore
from topic_corpus import BagOfWordsEmbedding, texts

COUNT, QUERIES, K = 10_000, 100, 10


@pytest.fixture(scope="module")
def corpus():
    embedding = BagOfWordsEmbedding()
    docs, topics = texts(COUNT, seed=1)
    vectors = np.array(embedding.embed_documents(docs), dtype=np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    queries, _ = texts(QUERIES, seed=2)
    return embedding, docs, topics, vectors, queries


@pytest.fixture(scope="module")
def store(corpus, tmp_path_factory):
    embedding, docs, topics, _, _ = corpus
    store = ZorvaneVectorStore(tmp_path_factory.mktemp("recall") / "store.db", embedding, 256 << 20)
    store.add_texts(docs, [{"topic": t, "shard": i % 10} for i, t in enumerate(topics)], ids=[str(i) for i in range(COUNT)])
    return store


def recall(store, corpus, filter=None, member=lambda i: True):
    """Mean share of the exact K nearest (among documents that pass `member`)
    that the store returns; a document tied with the K-th counts as a hit."""
    embedding, _, _, vectors, queries = corpus
    allowed = np.array([member(i) for i in range(COUNT)])
    hits = []
    for query in queries:
        q = np.array(embedding.embed_query(query), dtype=np.float32)
        q /= np.linalg.norm(q)
        distances = np.where(allowed, 1.0 - vectors @ q, np.inf)
        kth = np.sort(distances)[K - 1]
        found = store.similarity_search(query, k=K, filter=filter)
        assert len(found) == K
        assert all(allowed[int(d.id)] for d in found)
        hits.append(sum(distances[int(d.id)] <= kth + 1e-5 for d in found) / K)
    return float(np.mean(hits))


def test_recall_against_exact_search(store, corpus):
    assert recall(store, corpus) >= 0.9


def test_filtered_recall(store, corpus):
    assert recall(store, corpus, {"shard": 3}, lambda i: i % 10 == 3) >= 0.9
