"""Embeddings and probes shared by the tests."""

import os

from langchain_core.embeddings import Embeddings


class SpelledEmbedding(Embeddings):
    """Texts that spell their own vector: "3 4 0" embeds as [3.0, 4.0, 0.0],
    so a test can place documents exactly."""

    def embed_documents(self, texts):
        return [self.embed_query(text) for text in texts]

    def embed_query(self, text):
        return [float(x) for x in text.split()]


def open_references(path):
    """How many descriptors and mappings of this process refer to `path`."""
    target = os.path.realpath(path)
    fds = sum(os.path.realpath(f"/proc/self/fd/{fd}") == target for fd in os.listdir("/proc/self/fd"))
    with open("/proc/self/maps") as maps:
        mapped = sum(line.rstrip("\n").endswith(target) for line in maps)
    return fds + mapped
