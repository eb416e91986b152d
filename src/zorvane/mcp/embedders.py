"""Text embedders for the memory server, chosen by name.

Every embedder maps a list of texts to a float32 matrix with one row per
text, of its fixed dimension, each row of unit length (or zero for a text
with no features). The name and dimension are stored with a memory, so a
memory is always searched with the embedder that wrote it.

- "hash": signed feature hashing of the lowercased word unigrams, word
  bigrams and character trigrams into 256 dimensions. Deterministic, needs
  no download; lexical only: it finds shared words and spellings, not
  synonyms.
- "fastembed": the ONNX model BAAI/bge-small-en-v1.5 (384 dimensions)
  through the fastembed library, downloaded once into the user's cache.
"""

from __future__ import annotations

import hashlib
import re
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

HASH_DIM = 256
FASTEMBED_MODEL = "BAAI/bge-small-en-v1.5"
FASTEMBED_DIM = 384
NAMES = ("hash", "fastembed")
_WORD = re.compile(r"\w+")
_MISSING_FASTEMBED = ("the fastembed embedder needs the fastembed package and its model: install zorvane "
                      "with its mcp extra (pip install \".[mcp]\" in a checkout), or use --embedder hash")


class EmbedderError(Exception):
    """An embedder that cannot be made: unknown, or its library or model missing."""


@dataclass(frozen=True)
class Embedder:
    name: str
    dim: int
    embed: Callable[[list[str]], NDArray[np.float32]]


def _features(text: str) -> list[str]:
    lowered = text.lower()
    words = _WORD.findall(lowered)
    out = [f"w:{w}" for w in words]
    out += [f"b:{a} {b}" for a, b in zip(words, words[1:])]
    for word in words:
        padded = f" {word} "
        out += [f"c:{padded[i:i + 3]}" for i in range(len(padded) - 2)]
    return out


def _bucket(feature: str) -> tuple[int, float]:
    digest = hashlib.blake2b(feature.encode("utf-8", "surrogatepass"), digest_size=8).digest()
    value = int.from_bytes(digest, "little")
    return value % HASH_DIM, 1.0 if value >> 63 else -1.0


def hash_embed(texts: list[str]) -> NDArray[np.float32]:
    matrix = np.zeros((len(texts), HASH_DIM), dtype=np.float32)
    for row, text in enumerate(texts):
        for feature in _features(text):
            index, sign = _bucket(feature)
            matrix[row, index] += sign
    norms = np.linalg.norm(matrix, axis=1, keepdims=True)
    np.divide(matrix, norms, out=matrix, where=norms > 0)
    return matrix


def _fastembed() -> Embedder:
    try:
        from fastembed import TextEmbedding  # imported on use: a large optional dependency
    except ImportError:
        raise EmbedderError(_MISSING_FASTEMBED) from None
    try:
        model = TextEmbedding(model_name=FASTEMBED_MODEL)
    except Exception as error:  # a download that failed, a cache that is damaged
        raise EmbedderError(f"{_MISSING_FASTEMBED} ({FASTEMBED_MODEL} could not be loaded: {error})") from None

    def embed(texts: list[str]) -> NDArray[np.float32]:
        rows = list(model.embed(list(texts)))
        matrix = np.array(rows, dtype=np.float32).reshape(len(texts), FASTEMBED_DIM)
        norms = np.linalg.norm(matrix, axis=1, keepdims=True)
        np.divide(matrix, norms, out=matrix, where=norms > 0)
        return matrix

    return Embedder("fastembed", FASTEMBED_DIM, embed)


def make(name: str) -> Embedder:
    """The embedder of this name; EmbedderError when it cannot be had."""
    if name == "hash":
        return Embedder("hash", HASH_DIM, hash_embed)
    if name == "fastembed":
        return _fastembed()
    raise EmbedderError(f"unknown embedder {name!r}: choose one of {', '.join(NAMES)}")
