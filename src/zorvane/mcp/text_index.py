"""Substring search over many short texts, as `needle in text` would find,
without reading them all: a sorted array of (trigram, text) keys over the
UTF-8 bytes of the texts.

Invariants:
- `find(needle)` returns exactly the indices of the texts holding `needle`:
  the trigram keys only narrow the candidates, and each candidate is then
  tested with `in`; needles shorter than three bytes, and needles whose
  rarest trigrams still leave many candidates, are answered by scanning;
- UTF-8 is self-synchronising, so a byte match of an encoded needle is a
  character match; a trigram may span two texts, which only adds keys that
  a candidate test then discards;
- an index is immutable once built: readers share it without locks."""

from __future__ import annotations

import numpy as np

_LOW32 = np.uint64(0xFFFFFFFF)
MAX_BYTES = 256 << 20  # larger text sets are scanned: the keys would take 8 bytes a byte of text


class TextIndex:
    def __init__(self, texts: list[str]) -> None:
        self.texts = texts
        encoded = [t.encode("utf-8") for t in texts]
        lengths = np.fromiter((len(b) for b in encoded), np.int64, len(encoded))
        total = int(lengths.sum())
        self.keys: np.ndarray | None = None
        if total < 3 or total > MAX_BYTES:
            return
        data = np.frombuffer(b"".join(encoded), np.uint8)
        codes = (data[:-2].astype(np.uint64) << np.uint64(16)) | (data[1:-1].astype(np.uint64) << np.uint64(8)) | \
            data[2:].astype(np.uint64)
        owners = np.repeat(np.arange(len(texts), dtype=np.uint64), lengths)[:-2]
        keys = (codes << np.uint64(32)) | owners
        keys.sort()  # np.unique would sort too, but costs many times more here
        distinct = np.empty(len(keys), bool)
        distinct[:1] = True
        np.not_equal(keys[1:], keys[:-1], out=distinct[1:])
        self.keys = keys[distinct]

    def _owners(self, trigram: int) -> np.ndarray:
        assert self.keys is not None
        low, high = np.searchsorted(self.keys, np.array([trigram << 32, (trigram + 1) << 32], np.uint64))
        return (self.keys[low:high] & _LOW32).astype(np.int64)

    def find(self, needle: str) -> list[int]:
        """Indices of the texts that hold `needle`, ascending."""
        raw = needle.encode("utf-8")
        if self.keys is None or len(raw) < 3:
            return self._scan(needle)
        trigrams = {raw[i] << 16 | raw[i + 1] << 8 | raw[i + 2] for i in range(len(raw) - 2)}
        postings = sorted((self._owners(t) for t in trigrams), key=len)
        candidates = postings[0]
        for more in postings[1:]:
            if len(candidates) <= 16:
                break
            candidates = np.intersect1d(candidates, more, assume_unique=True)
        texts = self.texts
        return [int(i) for i in candidates if needle in texts[i]]

    def _scan(self, needle: str) -> list[int]:
        return [i for i, text in enumerate(self.texts) if needle in text]
