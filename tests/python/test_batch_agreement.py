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

ROWS, QUERIES, K, NLIST = 600, 40, 5, 100


def build(kind, data, training, metric="l2"):
    """An index of the given kind and metric holding `data`, trained on `training`."""
    dim = data.shape[1]
    if kind in ("flat", "refine-flat"):
        index = vemo.FlatIndex(dim, metric=metric)
    else:
        index = vemo.IVFIndex(dim, NLIST, nprobe=NLIST if kind == "ivf-raw-all" else 8, metric=metric)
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


KINDS = ["flat", "ivf-raw", "ivf-raw-all", "ivf-pq-adc", "ivf-pq-adc-per-list", "ivf-pq-sdc",
         "refine-flat", "refine-ivf"]
# SDC compares codes by squared L2 only: ip refuses it.
KIND_METRICS = [(kind, metric) for kind in KINDS for metric in ("l2", "ip", "cosine")
                if metric != "ip" or kind != "ivf-pq-sdc"]
SCALES = [1e-30, 1e-22, 1e-12, 1.0, 1e12, 1e19]
DIMS = [1, 16, 784]


@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("kind, metric", KIND_METRICS)
def test_batch_rows_equal_single_queries(kind, metric, scale, dim):
    gen = np.random.default_rng(dim)
    centers = gen.standard_normal((30, dim)) * 4
    data = ((centers[gen.integers(0, 30, ROWS)] + gen.standard_normal((ROWS, dim))) * scale).astype(np.float32)
    training = data.copy()
    training[11, 0] = np.nan
    training[12, -1] = np.inf
    queries = ((centers[gen.integers(0, 30, QUERIES)] + gen.standard_normal((QUERIES, dim))) * scale)
    queries = queries.astype(np.float32)
    queries[::4] = data[7:7 + 4 * len(queries[::4]):4]  # stored rows: exact zero distances
    queries[1, 0] = np.nan
    queries[2, -1] = np.inf
    queries[3, 0] = -np.inf
    data[5, 0] = np.nan
    data[6, -1] = np.inf
    data[8, 0] = 3e30  # finite, but its squared norm overflows

    index = build(kind, data, training, metric)

    runs = []
    for threads in (1, 2):
        vemo.set_num_threads(threads)
        runs.append(index.batch_query(queries, K))
    for got in runs:
        for i, q in enumerate(queries):
            same_rows((got[0][i], got[1][i]), index.query(q, K), f"{kind} {metric} scale {scale} dim {dim} query {i}")

    if kind == "ivf-raw-all":
        # Every list probed: the distances of exact search, which alone also
        # returns rows at NaN or infinite distance.
        flat = vemo.FlatIndex(dim, metric=metric)
        flat.add(data)
        want = flat.batch_query(queries, K)[1]
        finite = np.isfinite(want)
        np.testing.assert_array_equal(runs[0][1][finite], want[finite])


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
