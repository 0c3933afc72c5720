"""Data sets for the demo and the benchmarks.

Fashion-MNIST comes from Debian's dataset-fashion-mnist package (gzip IDX
files); when it is not installed, a seeded synthetic set of the same shape
stands in, so that everything still runs.
"""
from __future__ import annotations

import gzip
import os
import struct

import numpy as np

FASHION_DIR = "/usr/share/datasets/fashion-mnist"


def _read_idx_images(path: str) -> np.ndarray:
    with gzip.open(path, "rb") as f:
        magic, n, rows, cols = struct.unpack(">IIII", f.read(16))
        if magic != 2051:
            raise ValueError(f"{path}: not an IDX image file")
        data = np.frombuffer(f.read(n * rows * cols), dtype=np.uint8)
    return data.reshape(n, rows * cols).astype(np.float32) / 255.0


def fashion_mnist() -> tuple[np.ndarray, np.ndarray] | None:
    """(60000 x 784 base, 10000 x 784 queries) as float32 in [0, 1], or None."""
    train = os.path.join(FASHION_DIR, "train-images-idx3-ubyte.gz")
    test = os.path.join(FASHION_DIR, "t10k-images-idx3-ubyte.gz")
    if not (os.path.exists(train) and os.path.exists(test)):
        return None
    return _read_idx_images(train), _read_idx_images(test)


def clustered(n: int, nq: int, dim: int, clusters: int = 256, seed: int = 7) -> tuple[np.ndarray, np.ndarray]:
    """A seeded mixture of Gaussian clusters: (n x dim base, nq x dim queries)."""
    rng = np.random.default_rng(seed)
    centers = rng.standard_normal((clusters, dim)).astype(np.float32) * 4.0

    def draw(count: int) -> np.ndarray:
        out = np.empty((count, dim), np.float32)
        step = 100_000
        for s in range(0, count, step):
            m = min(step, count - s)
            out[s:s + m] = centers[rng.integers(0, clusters, m)] + rng.standard_normal((m, dim), np.float32)
        return out

    return draw(n), draw(nq)


def load(name: str = "fashion") -> tuple[str, np.ndarray, np.ndarray]:
    """('fashion-mnist', base, queries), or a synthetic stand-in of the same shape."""
    if name == "fashion":
        data = fashion_mnist()
        if data is not None:
            return "fashion-mnist", data[0], data[1]
        base, queries = clustered(60_000, 10_000, 784)
        return "synthetic 60000x784 (fashion-mnist not installed)", base, queries
    if name == "synthetic-1m":
        base, queries = clustered(1_000_000, 10_000, 128, clusters=1024)
        return "synthetic 1000000x128", base, queries
    raise ValueError(f"unknown data set {name!r}")


def ground_truth(base: np.ndarray, queries: np.ndarray, k: int) -> np.ndarray:
    """Exact k nearest ids by squared L2, computed blockwise in float64 with NumPy."""
    norms = (base.astype(np.float64) ** 2).sum(1)
    out = np.empty((len(queries), k), np.int64)
    for s in range(0, len(queries), 256):
        q = queries[s:s + 256].astype(np.float64)
        d = norms[None, :] - 2.0 * q @ base.T.astype(np.float64)
        part = np.argpartition(d, k, axis=1)[:, :k]
        order = np.take_along_axis(d, part, 1).argsort(1, kind="stable")
        out[s:s + 256] = np.take_along_axis(part, order, 1)
    return out


def recall_at(found: np.ndarray, truth: np.ndarray) -> float:
    """Mean fraction of the true k nearest ids found in each row of `found`."""
    k = truth.shape[1]
    hits = sum(len(np.intersect1d(f[:k], t)) for f, t in zip(found, truth))
    return hits / truth.size
