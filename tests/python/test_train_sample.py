"""max_points_per_centroid: training on a seeded sample of the rows."""

import math

import numpy as np
import pytest

import vemo
from conftest import BLOB_COUNT, BLOB_DIM, BLOB_SIZE

pytestmark = pytest.mark.kernels

DIM = 16
ROWS = 3000
NLIST = 100


@pytest.fixture(scope="module")
def data():
    """3000 rows around 60 centres, in random order."""
    gen = np.random.default_rng(31)
    centres = gen.standard_normal((60, DIM)) * 6
    return (centres[gen.integers(0, 60, ROWS)] + gen.standard_normal((ROWS, DIM))).astype(np.float32)


def ivf_bytes(metric="l2", pq=(4, 16)):
    def train(data, **kw):
        ix = vemo.IVFIndex(DIM, NLIST, metric=metric)
        if pq:
            ix.enable_pq(*pq)
        ix.train(data, max_iters=4, **kw)
        return vemo.dumps(ix)
    return train


def codebook_bytes(data, **kw):
    cb = vemo.PQCodebook(DIM, 4, 16)
    cb.train(data, max_iters=4, **kw)
    return cb.dumps()


# (training that returns the trained bytes, the smallest limit that covers every row of every step)
KINDS = [
    pytest.param(ivf_bytes(pq=None), math.ceil(ROWS / NLIST), id="ivf-raw"),
    pytest.param(ivf_bytes(), math.ceil(ROWS / 16), id="ivf-pq"),
    pytest.param(ivf_bytes("ip"), math.ceil(ROWS / 16), id="ivf-pq-ip"),
    pytest.param(ivf_bytes("cosine"), math.ceil(ROWS / 16), id="ivf-pq-cosine"),
    pytest.param(codebook_bytes, math.ceil(ROWS / 16), id="codebook"),
]


@pytest.mark.parametrize("train, every", KINDS)
def test_limit_covering_every_row_trains_as_none_and_one_less_samples(data, train, every):
    plain = train(data, seed=3)
    for limit in (every, every + 1, 10**6, 2**64 + 5):
        assert train(data, seed=3, max_points_per_centroid=limit) == plain, limit
    assert train(data, seed=3, max_points_per_centroid=None) == plain
    assert train(data, seed=3, max_points_per_centroid=every - 1) != plain


@pytest.mark.parametrize("train, every", KINDS)
def test_sample_is_fixed_by_the_seed_at_any_thread_count(data, train, every):
    vemo.set_num_threads(1)
    one = train(data, seed=5, max_points_per_centroid=3)
    vemo.set_num_threads(2)
    assert train(data, seed=5, max_points_per_centroid=3) == one
    assert train(data, seed=5, max_points_per_centroid=np.int64(3)) == one
    assert train(data, seed=6, max_points_per_centroid=3) != one
    assert train(data, seed=5) != one
    # Without a seed every call draws its own sample.
    assert train(data, max_points_per_centroid=3) != train(data, max_points_per_centroid=3)


def coarse_centroids(index):
    """An L2 IVFIndex's centroids, read from its record: a 9-byte header, four
    u64 fields and two bytes, then the count and the floats."""
    record = vemo.dumps(index)
    count = int(np.frombuffer(record, "<u8", 1, 43)[0])
    return np.frombuffer(record, "<f4", count, 51).reshape(-1, index.dim())


def covered_clusters(centroids, blobs):
    """How many blob clusters have a centroid nearer to their centre than to any other."""
    centres = blobs.reshape(BLOB_COUNT, BLOB_SIZE, -1).mean(1)
    gaps = ((centroids[:, None, :] - centres[None]) ** 2).sum(-1)
    return len(set(gaps.argmin(1).tolist()))


def test_sample_is_drawn_from_the_whole_set(blobs):
    """The rows come cluster by cluster: the first rows alone cover few clusters."""
    ix = vemo.IVFIndex(BLOB_DIM, 100)
    ix.train(blobs, seed=2, max_points_per_centroid=3)  # 300 rows; the first 300 hold 30 clusters
    assert covered_clusters(coarse_centroids(ix), blobs) > 60

    cb = vemo.PQCodebook(BLOB_DIM, 1, 16)
    cb.train(blobs, seed=2, max_points_per_centroid=2)  # 32 rows; the first 32 hold 4 clusters
    codewords = cb.decode_batch(np.arange(16, dtype=np.uint8)[:, None])
    assert covered_clusters(codewords, blobs) > 8


POSITIVE = "max_points_per_centroid must be at least 1, or None"
INTEGER = "max_points_per_centroid must be an int or None"
BAD = [
    pytest.param(0, ValueError, POSITIVE, id="zero"),
    pytest.param(-1, ValueError, POSITIVE, id="negative"),
    pytest.param(-(2**70), ValueError, POSITIVE, id="negative-beyond-64-bits"),
    pytest.param(True, TypeError, INTEGER, id="true"),
    pytest.param(False, TypeError, INTEGER, id="false"),
    pytest.param(np.True_, TypeError, INTEGER, id="numpy-bool"),
    pytest.param(256.0, TypeError, INTEGER, id="float"),
    pytest.param("256", TypeError, INTEGER, id="str"),
    pytest.param([256], TypeError, INTEGER, id="list"),
]


@pytest.mark.parametrize("value, exc, text", BAD)
def test_bad_limit_is_refused_and_nothing_is_trained(data, value, exc, text):
    ix = vemo.IVFIndex(DIM, NLIST)
    ix.enable_pq(4, 16)
    untrained = vemo.dumps(ix)
    cb = vemo.PQCodebook(DIM, 4, 16)
    cb.train(data, max_iters=2, seed=1)
    before = cb.dumps()
    for call in (lambda: ix.train(data, seed=1, max_points_per_centroid=value),
                 lambda: cb.train(data[::-1].copy(), seed=2, max_points_per_centroid=value)):
        with pytest.raises(exc) as info:
            call()
        assert str(info.value) == text
    assert vemo.dumps(ix) == untrained and cb.dumps() == before


@pytest.mark.parametrize("method", [vemo.IVFIndex.train, vemo.PQCodebook.train], ids=["ivf", "codebook"])
def test_limit_is_a_keyword_only_int_or_none(method):
    signature = method.__doc__.split("\n\n", 1)[0]
    assert signature.endswith(", *, progress: bool | collections.abc.Callable[[int, int], object] = False, "
                              "max_points_per_centroid: int | None = None) -> None")


def test_sampled_ivf_pq_recalls_about_as_well_as_full_training():
    gen = np.random.default_rng(77)
    centres = gen.standard_normal((200, DIM)) * 3
    base = (centres[gen.integers(0, 200, 8000)] + gen.standard_normal((8000, DIM))).astype(np.float32)
    queries = (base[:300] + 0.3 * gen.standard_normal((300, DIM))).astype(np.float32)
    gaps = (queries ** 2).sum(1)[:, None] - 2 * queries @ base.T + (base ** 2).sum(1)[None]
    truth = np.argsort(gaps, axis=1, kind="stable")[:, :10]

    def recall(**train):
        ix = vemo.IVFIndex(DIM, NLIST, nprobe=8)
        ix.enable_pq(8, 64)
        ix.train(base, seed=4, **train)  # sampled: 1600 rows for the lists, 1024 for the codebook
        ix.add(base)
        ids, _ = ix.batch_query(queries, 10)
        return np.mean([len(np.intersect1d(i, t)) / 10 for i, t in zip(ids, truth)])

    full, sampled = recall(), recall(max_points_per_centroid=16)
    assert sampled > full - 0.05 and sampled > 0.5
