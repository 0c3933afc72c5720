"""Index.empty_copy and RefineIndex.batch_candidates: the two calls a sharded
index is made from (one empty copy of a trained template per shard, and the
candidates of every shard merged before re-ranking)."""
import numpy as np
import pytest

import vemo

DIM = 16
ROWS = 2000
K = 5


@pytest.fixture(scope="module")
def data():
    gen = np.random.default_rng(77)
    centers = gen.normal(0, 4, (40, DIM))
    rows = centers[gen.integers(0, 40, ROWS)] + gen.normal(0, 1, (ROWS, DIM))
    queries = centers[gen.integers(0, 40, 30)] + gen.normal(0, 1, (30, DIM))
    return rows.astype(np.float32), queries.astype(np.float32)


def ivf(metric, pq=None, nprobe=6, custom_ids=False, tables=True, sdc=False):
    def make(rows):
        index = vemo.IVFIndex(DIM, 100, nprobe, custom_ids, metric=metric)
        if pq:
            index.enable_pq(pq)
        index.train(rows, seed=3)
        if not tables:
            index.precomputed_tables = False
        if sdc:
            index.pq_distance = vemo.PQDistance.SDC
        return index
    return make


def refine(base_make, k_factor=3, custom_ids=False):
    def make(rows):
        return vemo.RefineIndex(base_make(rows), k_factor=k_factor, custom_ids=custom_ids)
    return make


TEMPLATES = [
    pytest.param(lambda rows: vemo.FlatIndex(DIM), id="flat"),
    pytest.param(lambda rows: vemo.FlatIndex(DIM, metric="cosine"), id="flat-cosine"),
    pytest.param(lambda rows: vemo.FlatIndex(DIM, custom_ids=True, metric="ip"), id="flat-ip-custom"),
    pytest.param(ivf("l2"), id="ivf-raw"),
    pytest.param(ivf("ip", custom_ids=True), id="ivf-raw-ip-custom"),
    pytest.param(ivf("l2", pq=4), id="ivf-pq"),
    pytest.param(ivf("cosine", pq=4, tables=False), id="ivf-pq-cosine-no-tables"),
    pytest.param(ivf("l2", pq=4, sdc=True, nprobe=9), id="ivf-pq-sdc"),
    pytest.param(refine(ivf("l2", pq=4), k_factor=4), id="refine-ivf-pq"),
    pytest.param(refine(ivf("ip", pq=4), custom_ids=True), id="refine-ivf-pq-ip-custom"),
    pytest.param(refine(lambda rows: vemo.FlatIndex(DIM, metric="cosine")), id="refine-flat-cosine"),
]


def fill(index, rows):
    index.add(rows, ids=np.arange(len(rows)) if index.custom_ids else None)


def settings(index):
    """What a copy must keep, read through the public properties."""
    out = {"type": type(index).__name__, "dim": index.dim(), "metric": index.metric}
    for name in ("nprobe", "pq_distance", "precomputed_tables", "trained", "k_factor"):
        if hasattr(index, name):
            out[name] = getattr(index, name)
    if isinstance(index, vemo.RefineIndex):
        out["base"] = settings(index.base) | {"custom_ids": index.base.custom_ids}
    return out


@pytest.mark.parametrize("make", TEMPLATES)
@pytest.mark.parametrize("custom", [None, False, True], ids=["ids-as-is", "slots", "custom-ids"])
def test_copy_of_a_filled_index_is_empty_and_answers_alike_once_filled(data, make, custom):
    rows, queries = data
    original = make(rows)
    fill(original, rows)
    copy = original.empty_copy(custom_ids=custom)
    assert len(copy) == 0 and len(original) == ROWS
    assert settings(copy) == settings(original)
    assert copy.custom_ids == (original.custom_ids if custom is None else custom)
    # Ids 0 ... n-1 either way, so both answer with the same ids.
    fill(copy, rows)
    want, got = original.batch_query(queries, K), copy.batch_query(queries, K)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])
    assert len(original) == ROWS


@pytest.mark.parametrize("pq", [None, 4], ids=["raw", "pq"])
def test_copy_of_an_untrained_ivf_index_keeps_its_codebook_shape_and_trains_alike(data, pq):
    rows, queries = data
    original = vemo.IVFIndex(DIM, 100, 7, metric="cosine")
    if pq:
        original.enable_pq(pq, 16)
    copy = original.empty_copy()
    assert not copy.trained and repr(copy) == repr(original)
    for index in (original, copy):
        index.train(rows, seed=5)
        index.add(rows)
    for got, want in zip(copy.batch_query(queries, K), original.batch_query(queries, K)):
        np.testing.assert_array_equal(got, want)


def test_refine_copy_owns_an_empty_copy_of_its_base(data):
    rows, queries = data
    base = ivf("l2", pq=4)(rows)
    original = vemo.RefineIndex(base, k_factor=2)
    original.add(rows)
    copy = original.empty_copy(custom_ids=True)
    del original, base
    assert copy.base.custom_ids is False and len(copy.base) == 0 and copy.base.trained
    copy.add(rows[:50], ids=np.arange(1000, 1050))
    ids, dist = copy.query(rows[7], 1)
    assert ids.tolist() == [1007] and dist.tolist() == [0.0]


# batch_candidates


def exact_distances(metric, queries, rows):
    """Every row's distance to every query, as a FlatIndex of that metric measures it."""
    flat = vemo.FlatIndex(DIM, metric=metric)
    flat.add(rows)
    ids, dist = flat.batch_query(queries, len(rows))
    out = np.empty_like(dist)
    np.put_along_axis(out, ids, dist, axis=1)
    return out


REFINES = [
    pytest.param("l2", ivf("l2", pq=4), False, id="ivf-pq"),
    pytest.param("ip", ivf("ip", pq=4, nprobe=10), True, id="ivf-pq-ip-custom"),
    pytest.param("cosine", ivf("cosine"), False, id="ivf-raw-cosine"),
    pytest.param("l2", lambda rows: vemo.FlatIndex(DIM), True, id="flat-custom"),
]


@pytest.mark.parametrize("metric, make_base, custom", REFINES)
def test_candidates_are_the_base_answers_with_exact_distances_and_rerank_to_the_query(data, metric, make_base,
                                                                                      custom):
    rows, queries = data
    index = vemo.RefineIndex(make_base(rows), k_factor=4, custom_ids=custom)
    wrapper_ids = np.arange(ROWS) * 3 + 11 if custom else np.arange(ROWS)
    index.add(rows, ids=wrapper_ids if custom else None)
    index.remove(wrapper_ids[::7])
    count = K * index.k_factor
    ids, base_d, exact_d = index.batch_candidates(queries, count)
    slots, want_base = index.base.batch_query(queries, count)
    assert ids.shape == (len(queries), count)
    np.testing.assert_array_equal(ids, np.where(slots >= 0, wrapper_ids[slots], -1))
    np.testing.assert_array_equal(base_d, want_base)
    truth = exact_distances(metric, queries, rows)
    np.testing.assert_allclose(exact_d, np.take_along_axis(truth, slots, 1), rtol=1e-5, atol=1e-5)
    # Re-ranked by (exact distance, slot), the candidates give the query's answer.
    order = np.lexsort((slots, exact_d), axis=-1)[:, :K]
    got_ids, got_d = index.batch_query(queries, K)
    np.testing.assert_array_equal(np.take_along_axis(ids, order, 1), got_ids)
    np.testing.assert_array_equal(np.take_along_axis(exact_d, order, 1), got_d)


def test_candidates_are_as_wide_as_the_longest_row(data):
    rows, queries = data
    index = vemo.RefineIndex(vemo.FlatIndex(DIM))
    assert [a.shape for a in index.batch_candidates(queries, 10)] == [(30, 0)] * 3
    index.add(rows[:3])
    ids, base_d, exact_d = index.batch_candidates(queries[:2], 2**62)
    assert ids.shape == (2, 3) and sorted(ids[0]) == [0, 1, 2] and np.isfinite(exact_d).all()
    with pytest.raises(ValueError) as info:
        index.batch_candidates(np.zeros((1, DIM + 1), np.float32), 1)
    assert str(info.value) == "query dimension does not match index dimension"
