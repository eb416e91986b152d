"""A tour of zorvane_core: build a small memory of notes, search it, filter
it, update it, ask the context manager what matters now, then close and
reopen the file to show that everything is still there."""

import os
import tempfile

import numpy as np

import zorvane_core as zc


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "notes.db")
        memory = zc.KVEngine(path, 16 << 20, zc.DistanceMetric.COSINE)
        print(f"opened {path}: {memory.count()} nodes, header valid: {memory.is_valid()}")


if __name__ == "__main__":
    main()
