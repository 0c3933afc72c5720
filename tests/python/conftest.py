import numpy as np
import pytest

import vemo


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


@pytest.fixture(autouse=True)
def restore_threads():
    yield
    vemo.set_num_threads(0)


# Clustered data shared by the IVF and refine tests.

BLOB_DIM = 8
BLOB_COUNT = 100
BLOB_SIZE = 10


@pytest.fixture(scope="session")
def blobs():
    """1000 float32 rows of dim 8 in 100 tight clusters; rows 10c ... 10c + 9 belong to cluster c.

    Cluster centers lie more than 50 apart and every row lies within a few units
    of its center, so the nearest neighbours of a row are the rows of its own
    cluster. Shared by the whole session: copy before changing.
    """
    gen = np.random.default_rng(20240611)
    centers = gen.uniform(-100, 100, (BLOB_COUNT, BLOB_DIM))
    gaps = np.sqrt(((centers[:, None] - centers[None]) ** 2).sum(-1))
    np.fill_diagonal(gaps, np.inf)
    assert gaps.min() > 50
    noise = gen.normal(0, 0.5, (BLOB_COUNT * BLOB_SIZE, BLOB_DIM))
    return (np.repeat(centers, BLOB_SIZE, axis=0) + noise).astype(np.float32)


@pytest.fixture
def build_ivf(blobs):
    """Builds an IVFIndex (dim 8, nlist 100) trained with a fixed seed on `blobs`.

    pq: (num_subspaces, centroids_per_subspace) to store PQ codes, None for raw.
    fill: add every row of `blobs` (with `ids` when given).
    """
    def build(pq=None, nprobe=100, custom_ids=False, fill=True, ids=None, seed=7):
        index = vemo.IVFIndex(BLOB_DIM, 100, nprobe, custom_ids)
        if pq is not None:
            index.enable_pq(*pq)
        index.train(blobs, seed=seed)
        if fill:
            index.add(blobs, ids=ids)
        return index
    return build


def pytest_configure(config):
    # scripts/test.sh runs these again under VEMO_SIMD=avx2 on a machine
    # with AVX-512, so that both kernel sets pass them.
    config.addinivalue_line("markers", "kernels: results rest on the SIMD kernels (distances, scans, training, "
                                       "saved bytes)")
