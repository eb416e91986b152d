import numpy as np
import pytest

import zorvane_core as zc

import zorvane
from helpers import MB


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "memory.db")


@pytest.fixture
def engine(db_path):
    """A fresh L2 database of 16 MiB."""
    return zc.KVEngine(db_path, 16 * MB, zc.DistanceMetric.L2)


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


@pytest.fixture
def path(tmp_path):
    """Where a test's memory file lives."""
    return tmp_path / "memory.db"


@pytest.fixture
def memory(path):
    """An open, empty L2 memory at `path`, closed after the test."""
    with zorvane.open(path, metric="l2") as m:
        yield m
