"""Texts with topics and an embedding shaped like a real one, for searches at
a realistic size without a model.

Each word has a fixed pseudo-random direction in 384 dimensions (seeded by
the word), and a text's vector is the sum of its words' directions: texts
that share words point the same way, texts of one topic share many words,
so the vectors cluster by topic the way sentence embeddings do."""

import hashlib

import numpy as np
from langchain_core.embeddings import Embeddings

DIMENSIONS = 384


class BagOfWordsEmbedding(Embeddings):
    def __init__(self, dimensions: int = DIMENSIONS):
        self.dimensions = dimensions
        self._words: dict[str, np.ndarray] = {}

    def _direction(self, word: str) -> np.ndarray:
        if word not in self._words:
            seed = int.from_bytes(hashlib.blake2b(word.encode(), digest_size=8).digest(), "little")
            self._words[word] = np.random.default_rng(seed).standard_normal(self.dimensions)
        return self._words[word]

    def embed_documents(self, texts):
        return [self.embed_query(text) for text in texts]

    def embed_query(self, text):
        return np.sum([self._direction(w) for w in text.split()], axis=0).tolist()


def texts(count: int, seed: int, topics: int = 40, words_per_topic: int = 60) -> tuple[list[str], list[int]]:
    """`count` texts of 12 words, each mostly from its own topic's vocabulary
    (Zipf-like: a topic's first words are the most frequent) and partly from
    a vocabulary shared by all; returns the texts and their topics."""
    rng = np.random.default_rng(seed)
    weights = 1.0 / np.arange(1, words_per_topic + 1)
    weights /= weights.sum()
    topic_of = rng.integers(0, topics, count)
    out = []
    for topic in topic_of:
        own = rng.choice(words_per_topic, 9, p=weights)
        common = rng.integers(0, 400, 3)
        out.append(" ".join([f"t{topic}w{w}" for w in own] + [f"c{w}" for w in common]))
    return out, topic_of.tolist()
