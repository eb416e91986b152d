"""Benchmark data: synthetic sets drawn from a seed, real sets read at run time
from files outside the project, and the exact neighbours by numpy brute force.

Every set is float32, C-contiguous, with base and queries disjoint. Sets of
the cosine metric hold unit vectors, so that one minus the dot product is
the cosine distance for every library. Nothing here is copied into the
project: the small real sets are read from ../shared/data next to the
project root, and Fashion-MNIST from where its Debian package installs it.
"""

from __future__ import annotations

import gzip
import os
import shutil
import struct
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

PROJECT_ROOT = Path(__file__).resolve().parent.parent
SHARED_DATA = PROJECT_ROOT.parent / "shared" / "data"
FASHION_PACKAGE = "dataset-fashion-mnist"

SYNTHETIC = ("uniform-l2", "mixture-l2", "uniform-cosine", "mixture-cosine")
REAL = ("sift-5k", "glove-25", "fashion-mnist")
DEFAULT_SETS = SYNTHETIC + ("sift-5k", "glove-25")


@dataclass
class Dataset:
    name: str
    metric: str  # "l2" (squared Euclidean) or "cosine" (unit vectors)
    base: np.ndarray
    queries: np.ndarray
    source: str
    truth_distance: np.ndarray | None = field(default=None, repr=False)  # (queries, k), ascending

    @property
    def dim(self) -> int:
        return self.base.shape[1]


class SetUnavailable(Exception):
    """A real set whose files are not on this machine; the run skips it with this note."""


def _unit_rows(x: np.ndarray) -> np.ndarray:
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    norms[norms == 0] = 1.0
    return np.ascontiguousarray(x / norms, dtype=np.float32)


def _mixture(rng: np.random.Generator, rows: int, centers: np.ndarray, spread: float) -> np.ndarray:
    labels = rng.integers(len(centers), size=rows)
    noise = rng.standard_normal((rows, centers.shape[1]), dtype=np.float32) * spread
    return centers[labels] + noise


def synthetic(name: str, n: int, queries: int, dim: int, seed: int) -> Dataset:
    """Uniform points in the unit cube, or a mixture of 64 Gaussian clusters
    (centres N(0, 1), spread 0.5); the cosine sets are the same points scaled
    to unit length. Queries are fresh draws from the same distribution."""
    rng = np.random.default_rng(seed)
    kind, metric = name.split("-")
    if kind == "uniform":
        base = rng.random((n, dim), dtype=np.float32)
        query = rng.random((queries, dim), dtype=np.float32)
        source = f"uniform in [0,1)^{dim}, seed {seed}"
    else:
        centers = rng.standard_normal((64, dim), dtype=np.float32)
        base = _mixture(rng, n, centers, 0.5)
        query = _mixture(rng, queries, centers, 0.5)
        source = f"64 Gaussian clusters (centres N(0,1), spread 0.5) in {dim} dims, seed {seed}"
    if metric == "cosine":
        base, query = _unit_rows(base), _unit_rows(query)
        source += ", scaled to unit length"
    return Dataset(name, metric, np.ascontiguousarray(base), np.ascontiguousarray(query), source)


def _hold_out(name, metric, rows, n, queries, seed, source) -> Dataset:
    """Seeded split of one matrix into disjoint queries and base (base cut to n rows)."""
    rng = np.random.default_rng(seed)
    order = rng.permutation(len(rows))
    q = min(queries, max(1, len(rows) // 10))
    query, base = rows[order[:q]], rows[order[q:]][:n]
    if metric == "cosine":
        base, query = _unit_rows(base), _unit_rows(query)
    return Dataset(name, metric, np.ascontiguousarray(base, dtype=np.float32),
                   np.ascontiguousarray(query, dtype=np.float32), source)


def _shared_file(name: str) -> Path:
    path = SHARED_DATA / name
    if not path.is_file():
        raise SetUnavailable(f"{path} is absent")
    return path


def sift_5k(n: int, queries: int, seed: int) -> Dataset:
    path = _shared_file("sift-dataset-5k.tsv")
    rows = np.loadtxt(path, delimiter="\t", usecols=range(128), dtype=np.float32)  # column 129 is a row id
    return _hold_out("sift-5k", "l2", rows, n, queries, seed, f"{path} (SIFT descriptors, L2)")


def glove_25(n: int, queries: int, seed: int) -> Dataset:
    path = _shared_file("glove_twitter_25d.npy")
    rows = np.load(path).astype(np.float32)
    return _hold_out("glove-25", "cosine", rows, n, queries, seed, f"{path} (GloVe Twitter words, cosine)")


def _read_idx_images(path: str) -> np.ndarray:
    with gzip.open(path, "rb") as f:
        raw = f.read()
    magic, count, rows, cols = struct.unpack_from(">IIII", raw, 0)
    if magic != 0x803:
        raise ValueError(f"{path} is not an IDX image file")
    pixels = np.frombuffer(raw, dtype=np.uint8, count=count * rows * cols, offset=16)
    return pixels.reshape(count, rows * cols).astype(np.float32)


def _fashion_files() -> dict[str, str]:
    listing = subprocess.run(["dpkg", "-L", FASHION_PACKAGE], capture_output=True, text=True)
    if listing.returncode != 0:
        return {}
    files = {}
    for line in listing.stdout.splitlines():
        for part in ("train-images-idx3-ubyte", "t10k-images-idx3-ubyte"):
            if os.path.basename(line).startswith(part) and os.path.isfile(line):
                files[part] = line
    return files


def _install_fashion() -> None:
    """Installs the Debian package, as root or through passwordless sudo."""
    prefix = [] if os.geteuid() == 0 else (["sudo", "-n"] if shutil.which("sudo") else None)
    if prefix is None or shutil.which("apt-get") is None:
        raise SetUnavailable(f"{FASHION_PACKAGE} is not installed and apt-get cannot be run here")
    print(f"installing {FASHION_PACKAGE} with apt-get (asked for the fashion-mnist set)", flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for command in (["apt-get", "update", "-q"], ["apt-get", "install", "-y", "-q", FASHION_PACKAGE]):
        if subprocess.run(prefix + command, env=env).returncode != 0:
            raise SetUnavailable(f"'{' '.join(command)}' failed")


def fashion_mnist(n: int, queries: int, seed: int) -> Dataset:
    """The 60,000 training images as base and a seeded sample of the 10,000
    test images as queries, 784 raw pixel values each, L2."""
    files = _fashion_files()
    if len(files) < 2:
        _install_fashion()
        files = _fashion_files()
        if len(files) < 2:
            raise SetUnavailable(f"{FASHION_PACKAGE} does not list both image files")
    base = _read_idx_images(files["train-images-idx3-ubyte"])[:n]
    test = _read_idx_images(files["t10k-images-idx3-ubyte"])
    pick = np.random.default_rng(seed).choice(len(test), size=min(queries, len(test)), replace=False)
    return Dataset("fashion-mnist", "l2", np.ascontiguousarray(base), np.ascontiguousarray(test[np.sort(pick)]),
                   f"{files['train-images-idx3-ubyte']} + t10k test sample, L2")


def _read_fvecs(path: Path) -> np.ndarray:
    raw = np.fromfile(path, dtype=np.int32)
    if raw.size == 0:
        raise ValueError(f"{path} is empty")
    dim = int(raw[0])
    if dim <= 0 or raw.size % (dim + 1) != 0:
        raise ValueError(f"{path} is not an .fvecs file")
    rows = raw.reshape(-1, dim + 1)
    if np.any(rows[:, 0] != dim):
        raise ValueError(f"{path} mixes vector lengths")
    return rows[:, 1:].view(np.float32).copy()


def from_file(path: str, metric: str, n: int, queries: int, seed: int) -> Dataset:
    """A user's .npy (two-dimensional) or .fvecs file, split into queries and base."""
    file = Path(path)
    if file.suffix == ".fvecs":
        rows = _read_fvecs(file)
    elif file.suffix == ".npy":
        rows = np.load(file)
        if rows.ndim != 2:
            raise ValueError(f"{path} must hold a two-dimensional array, not shape {rows.shape}")
    else:
        raise ValueError(f"{path}: only .npy and .fvecs files are read")
    return _hold_out(file.name, metric, rows.astype(np.float32), n, queries, seed, f"{path}, {metric}")


def load(name: str, n: int, queries: int, dim: int, seed: int) -> Dataset:
    if name in SYNTHETIC:
        return synthetic(name, n, queries, dim, seed)
    loaders = {"sift-5k": sift_5k, "glove-25": glove_25, "fashion-mnist": fashion_mnist}
    if name not in loaders:
        raise ValueError(f"unknown set {name!r}; known: {', '.join(SYNTHETIC + REAL)}")
    return loaders[name](n, queries, seed)


def _distances(metric: str, queries: np.ndarray, base: np.ndarray, base_norms: np.ndarray) -> np.ndarray:
    """Exact distances in float64, up to a per-query constant for L2."""
    products = queries @ base.T
    return base_norms[None, :] - 2.0 * products if metric == "l2" else -products


def exact_neighbours(data: Dataset, k: int, chunk_bytes: int = 1 << 28) -> np.ndarray:
    """Row indices of the k nearest base vectors of every query (ascending),
    by brute force in double precision; also stores their exact distances
    in `data.truth_distance` for the tie-aware recall."""
    base = data.base.astype(np.float64)
    norms = np.einsum("ij,ij->i", base, base) if data.metric == "l2" else np.zeros(len(base))
    queries = data.queries.astype(np.float64)
    step = max(1, chunk_bytes // (8 * len(base)))
    neighbours = np.empty((len(queries), k), dtype=np.int64)
    distances = np.empty((len(queries), k), dtype=np.float64)
    for start in range(0, len(queries), step):
        q = queries[start:start + step]
        d = _distances(data.metric, q, base, norms)
        part = np.argpartition(d, k - 1, axis=1)[:, :k]
        part_d = np.take_along_axis(d, part, axis=1)
        order = np.argsort(part_d, axis=1, kind="stable")
        neighbours[start:start + step] = np.take_along_axis(part, order, axis=1)
        offset = np.einsum("ij,ij->i", q, q)[:, None] if data.metric == "l2" else 1.0
        distances[start:start + step] = np.take_along_axis(part_d, order, axis=1) + offset
    data.truth_distance = distances
    return neighbours


def recall(data: Dataset, found: list[np.ndarray], k: int) -> float:
    """Mean recall@k. A returned row counts when its exact distance is within
    that of the true k-th neighbour (so a tie at rank k is not a miss); each
    row counts once and rows beyond the first k are ignored."""
    base = data.base.astype(np.float64)
    hits = 0
    for qi, rows in enumerate(found):
        rows = np.unique(np.asarray(rows, dtype=np.int64)[:k])
        rows = rows[(rows >= 0) & (rows < len(base))]
        if rows.size == 0:
            continue
        q = data.queries[qi].astype(np.float64)
        vectors = base[rows]
        if data.metric == "l2":
            d = np.einsum("ij,ij->i", vectors - q, vectors - q)
        else:
            d = 1.0 - vectors @ q
        bound = data.truth_distance[qi, k - 1]
        hits += int(np.count_nonzero(d <= bound + 1e-6 * max(1.0, abs(bound))))
    return hits / (k * len(found))
