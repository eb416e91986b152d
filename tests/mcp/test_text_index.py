"""TextIndex finds exactly the texts that `needle in text` finds, whether it
narrows by trigrams or scans: short needles, needles spanning two texts,
non-ASCII text, and text sets too large to index."""

import random

import pytest

from zorvane.mcp import text_index
from zorvane.mcp.text_index import TextIndex

ALPHABET = "abcé中ß \x00"


def random_texts(rng, n):
    return ["".join(rng.choice(ALPHABET) for _ in range(rng.randrange(0, 12))) for _ in range(n)]


def needles(rng, texts):
    joined = "".join(texts)
    out = ["", "a", "é", "中ß", "zzz", joined[:20]]
    for _ in range(300):
        start = rng.randrange(len(joined))
        out.append(joined[start:start + rng.randrange(1, 7)])  # often spans two texts
        out.append("".join(rng.choice(ALPHABET) for _ in range(rng.randrange(1, 6))))
    return out


@pytest.mark.parametrize("indexed", [True, False], ids=["trigram keys", "scanned"])
def test_find_matches_in_on_every_text(monkeypatch, indexed):
    if not indexed:
        monkeypatch.setattr(text_index, "MAX_BYTES", 0)
    rng = random.Random(11)
    texts = random_texts(rng, 400)
    index = TextIndex(texts)
    assert (index.keys is not None) == indexed
    for needle in needles(rng, texts):
        assert index.find(needle) == [i for i, t in enumerate(texts) if needle in t], needle


@pytest.mark.parametrize("texts", [[], [""], ["ab"], ["abc"]])
def test_tiny_text_sets(texts):
    index = TextIndex(texts)
    for needle in ["", "a", "abc", "abcd"]:
        assert index.find(needle) == [i for i, t in enumerate(texts) if needle in t]
