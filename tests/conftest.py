import numpy as np
import pytest

import zorvane_core as zc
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
