"""Batch search against one query at a time, for every index kind.

Batch paths rank through matrix products and error bounds; single queries
use the distance kernel alone. The two must give the same rows, bit for bit,
at every magnitude a float32 can hold (products that underflow below about
1e-19, squares that overflow above about 1e19), with NaN and infinity in the
training data, the stored vectors and the queries, and at any thread count.
"""
import numpy as np
import pytest

import vemo

pytestmark = pytest.mark.kernels

ROWS, QUERIES, K, NLIST = 600, 40, 5, 100


def build(kind, data, training, metric="l2"):
    """An index of the given kind and metric holding `data`, trained on `training`."""
    dim = data.shape[1]
    if kind in ("flat", "refine-flat"):
        index = vemo.FlatIndex(dim, metric=metric)
    else:
        index = vemo.IVFIndex(dim, NLIST, nprobe=NPROBE.get(kind, 8), metric=metric)
        if kind.startswith("ivf-pq"):
            index.enable_pq(8 if dim % 8 == 0 else 1, 16)
        if kind == "ivf-pq-sdc":
            index.pq_distance = vemo.PQDistance.SDC
        index.train(training, max_iters=4, seed=3)
        if kind == "ivf-pq-adc-per-list":
            index.precomputed_tables = False
    if kind.startswith("refine"):
        index = vemo.RefineIndex(index, k_factor=3)
    index.add(data)
    return index


def same_rows(batch, single, where):
    ids, dist = batch
    one_ids, one_dist = single
    n = len(one_ids)
    np.testing.assert_array_equal(ids[:n], one_ids, err_msg=where)
    np.testing.assert_array_equal(dist[:n].view(np.uint32), one_dist.view(np.uint32), err_msg=where)
    assert (ids[n:] == -1).all() and np.isposinf(dist[n:]).all(), where


# With 40 queries, nprobe 8 scans list by list; from nprobe 10 on the queries
# share enough lists that raw batches bound their entries through one matrix
# product per list, and "ivf-raw-grouped" probes only some of them.
NPROBE = {"ivf-raw-all": NLIST, "ivf-raw-grouped": 25}
KINDS = ["flat", "ivf-raw", "ivf-raw-all", "ivf-raw-grouped", "ivf-pq-adc", "ivf-pq-adc-per-list", "ivf-pq-sdc",
         "refine-flat", "refine-ivf"]
# SDC compares codes by squared L2 only: ip refuses it.
KIND_METRICS = [(kind, metric) for kind in KINDS for metric in ("l2", "ip", "cosine")
                if metric != "ip" or kind != "ivf-pq-sdc"]
SCALES = [1e-30, 1e-22, 1e-12, 1.0, 1e12, 1e19]
DIMS = [1, 16, 784]


def sample(dim, scale, query_scale):
    """Clustered rows at `scale` (with NaN, infinity, an overflowing square and a
    zero row), the same training rows with NaN and infinity of their own, and
    queries at `query_scale` among which stored rows, non-finite ones and zero."""
    gen = np.random.default_rng(dim)
    centers = gen.standard_normal((30, dim)) * 4
    data = ((centers[gen.integers(0, 30, ROWS)] + gen.standard_normal((ROWS, dim))) * scale).astype(np.float32)
    training = data.copy()
    training[11, 0] = np.nan
    training[12, -1] = np.inf
    queries = ((centers[gen.integers(0, 30, QUERIES)] + gen.standard_normal((QUERIES, dim))) * query_scale)
    queries = queries.astype(np.float32)
    queries[::4] = data[7:7 + 4 * len(queries[::4]):4]  # stored rows: exact zero distances
    queries[1, 0] = np.nan
    queries[2, -1] = np.inf
    queries[3, 0] = -np.inf
    queries[5] = 0.0
    data[5, 0] = np.nan
    data[9] = 0.0
    data[6, -1] = np.inf
    data[8, 0] = 3e30  # finite, but its squared norm overflows
    return data, training, queries


def batches_at_one_and_two_threads_equal_single_queries(index, queries, where):
    runs = []
    for threads in (1, 2):
        vemo.set_num_threads(threads)
        runs.append(index.batch_query(queries, K))
    for got in runs:
        for i, q in enumerate(queries):
            same_rows((got[0][i], got[1][i]), index.query(q, K), f"{where} query {i}")
    return runs[0]


@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("kind, metric", KIND_METRICS)
def test_batch_rows_equal_single_queries(kind, metric, scale, dim):
    data, training, queries = sample(dim, scale, scale)
    index = build(kind, data, training, metric)
    got = batches_at_one_and_two_threads_equal_single_queries(index, queries,
                                                              f"{kind} {metric} scale {scale} dim {dim}")

    if kind == "ivf-raw-all":
        # Every list probed: the distances of exact search, which alone also
        # returns rows at NaN or infinite distance.
        flat = vemo.FlatIndex(dim, metric=metric)
        flat.add(data)
        want = flat.batch_query(queries, K)[1]
        finite = np.isfinite(want)
        np.testing.assert_array_equal(got[1][finite], want[finite])


# Queries far larger or smaller than the rows: the products then underflow
# while one norm is huge, or the other way round.
MIXED_SCALES = [(1e-30, 1e19), (1e-22, 1e12), (1e12, 1e-22), (1e19, 1e-30)]


@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("scale, query_scale", MIXED_SCALES)
@pytest.mark.parametrize("kind", ["flat", "ivf-raw-all", "ivf-raw-grouped"])
@pytest.mark.parametrize("metric", ["l2", "ip"])
def test_batch_rows_equal_single_queries_at_other_magnitudes(kind, metric, scale, query_scale, dim):
    data, training, queries = sample(dim, scale, query_scale)
    index = build(kind, data, training, metric)
    batches_at_one_and_two_threads_equal_single_queries(
        index, queries, f"{kind} {metric} rows at {scale} queries at {query_scale} dim {dim}")


# Unit rows and queries a hair apart around a few directions: their distances
# differ by a few units in the last place, about as much as a matrix product's
# rounding moves them, so only bounds that allow for that rounding keep the
# batch on the single queries' rows.
@pytest.mark.parametrize("dim", [16, 784])
@pytest.mark.parametrize("spread", [1e-4, 1e-5])
@pytest.mark.parametrize("kind", ["flat", "ivf-raw-all", "ivf-raw-grouped"])
@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
def test_batch_rows_equal_single_queries_among_near_ties(kind, metric, spread, dim):
    gen = np.random.default_rng(dim)
    directions = gen.standard_normal((30, dim))

    def near(count):
        rows = directions[gen.integers(0, 30, count)] + spread * gen.standard_normal((count, dim))
        return (rows / np.linalg.norm(rows, axis=1, keepdims=True)).astype(np.float32)

    data, queries = near(ROWS), near(QUERIES)
    index = build(kind, data, data, metric)
    batches_at_one_and_two_threads_equal_single_queries(index, queries, f"{kind} {metric} spread {spread} dim {dim}")


@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("scale", SCALES)
def test_batch_add_files_each_row_where_its_own_query_looks_first(scale, dim):
    # Filing goes through a matrix product; a row filed anywhere but in its
    # nearest list by the query kernel is lost to a query equal to it at nprobe 1.
    gen = np.random.default_rng(dim + 1)
    data = (gen.standard_normal((ROWS, dim)) * scale).astype(np.float32)
    index = vemo.IVFIndex(dim, NLIST, nprobe=1)
    index.train(data, max_iters=4, seed=3)
    index.add(data)
    missed = [i for i, row in enumerate(data) if index.query(row, 1)[1].tolist() != [0.0]]
    assert not missed
