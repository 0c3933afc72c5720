"""Inner-product and cosine indexes against NumPy brute force, and the metric's
surface: names, the property, options, repr and files."""

import struct

import numpy as np
import pytest

import vemo

DIM = 12
METRICS = ["l2", "ip", "cosine"]
METRIC_ERROR = "metric must be one of 'l2', 'ip', 'cosine'"


def unit(rows):
    norms = np.linalg.norm(rows.astype(np.float64), axis=1, keepdims=True)
    return np.where(norms < 1e-10, 0.0, rows / np.where(norms < 1e-10, 1.0, norms))


def oracle(metric, data, queries):
    """Distances of every query to every row, in float64."""
    x, q = data.astype(np.float64), queries.astype(np.float64)
    if metric == "l2":
        return ((q[:, None, :] - x[None, :, :]) ** 2).sum(-1)
    if metric == "cosine":
        x, q = unit(x), unit(q)
    return 1.0 - q @ x.T


def assert_matches_oracle(metric, data, queries, ids, dist, k, tol=1e-5):
    want = oracle(metric, data, queries)
    for i in range(len(queries)):
        best = np.sort(want[i])[:k]
        np.testing.assert_allclose(dist[i], best, atol=tol, rtol=tol)
        # Every returned id is at the distance reported for it.
        np.testing.assert_allclose(want[i][ids[i]], dist[i], atol=tol, rtol=tol)


@pytest.fixture
def data(rng):
    rows = rng.standard_normal((300, DIM)).astype(np.float32)
    rows[::9] *= 7  # varied norms, which inner products reward
    return rows


@pytest.mark.parametrize("metric", METRICS)
def test_flat_equals_brute_force(data, rng, metric):
    index = vemo.FlatIndex(DIM, metric=metric)
    index.add(data)
    queries = rng.standard_normal((50, DIM)).astype(np.float32)
    ids, dist = index.batch_query(queries, 10)
    assert_matches_oracle(metric, data, queries, ids, dist, 10)
    for i in range(0, 50, 7):
        one = index.query(queries[i], 10)
        np.testing.assert_array_equal(one[0], ids[i])
        np.testing.assert_array_equal(one[1].view(np.uint32), dist[i].view(np.uint32))


@pytest.mark.parametrize("kind", ["flat", "refine-flat"])
def test_cosine_zero_vectors_rank_at_exactly_one(kind):
    base = vemo.FlatIndex(4, metric="cosine")
    index = vemo.RefineIndex(base, 2) if kind == "refine-flat" else base
    rows = np.array([[0, 0, 0, 0], [1e-12, 0, 0, 0], [1, 0, 0, 0], [0, 1, 0, 0]], np.float32)
    index.add(rows)
    ids, dist = index.query(np.array([3, 0, 0, 0], np.float32), 4)
    assert ids.tolist() == [2, 0, 1, 3] and dist.tolist() == [0.0, 1.0, 1.0, 1.0]
    ids, dist = index.query(np.zeros(4, np.float32), 4)
    assert ids.tolist() == [0, 1, 2, 3] and dist.tolist() == [1.0] * 4


@pytest.mark.parametrize("metric", METRICS)
def test_ties_keep_the_earlier_slot_first(metric):
    index = vemo.FlatIndex(3, metric=metric)
    row = np.array([0.5, -1.0, 2.0], np.float32)
    index.add(np.tile(row, (40, 1)))
    ids, _ = index.batch_query(np.tile(row * 2, (40, 1)), 5)
    assert (ids == np.arange(5)).all()


@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_refine_reranks_by_its_base_metric(data, rng, metric):
    index = vemo.RefineIndex(vemo.FlatIndex(DIM, metric=metric), 3)
    index.add(data)
    assert index.metric == metric
    queries = rng.standard_normal((20, DIM)).astype(np.float32)
    ids, dist = index.batch_query(queries, 5)
    assert_matches_oracle(metric, data, queries, ids, dist, 5)


BAD_METRIC = [
    pytest.param(lambda: vemo.FlatIndex(4, metric="L2"), id="flat-upper-case"),
    pytest.param(lambda: vemo.FlatIndex(4, metric="dot"), id="flat-unknown"),
    pytest.param(lambda: setattr(vemo.IndexOptions(), "metric", "euclidean"), id="options"),
]


@pytest.mark.parametrize("call", BAD_METRIC)
def test_unknown_metric_names_the_three(call):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == METRIC_ERROR


def test_metric_is_keyword_only_and_read_only():
    with pytest.raises(TypeError):
        vemo.FlatIndex(4, False, "ip")
    index = vemo.FlatIndex(4, metric="ip")
    with pytest.raises(AttributeError):
        index.metric = "l2"
    assert vemo.FlatIndex(4).metric == "l2"


@pytest.mark.parametrize("metric", METRICS)
def test_make_index_takes_the_metric_from_options(metric):
    opts = vemo.IndexOptions()
    assert opts.metric == "l2"
    opts.metric = metric
    assert vemo.make_index(vemo.IndexType.Flat, 4, opts).metric == metric


def test_repr_names_a_metric_other_than_l2():
    assert "metric" not in repr(vemo.FlatIndex(4))
    assert repr(vemo.FlatIndex(4, metric="cosine")) == "<FlatIndex dim=4 size=0 metric=cosine>"
    wrapped = repr(vemo.RefineIndex(vemo.FlatIndex(4, metric="ip"), 2))
    assert wrapped == "<RefineIndex k_factor=2 base=<FlatIndex dim=4 size=0 metric=ip>>"
