"""Searches restricted to allowed ids (`allowed_ids=`), for every index kind.

A filtered Flat search is the exact search of the allowed vectors alone:
it must equal, bit for bit, a FlatIndex holding just those vectors, which in
turn is checked against NumPy. IVF returns the allowed entries of the probed
lists, so with every list probed a raw IVF equals the filtered Flat, and an
IVF-PQ equals its own unfiltered scan with the disallowed entries dropped.
A RefineIndex hands the filter to its base and re-ranks what comes back.
"""
import numpy as np
import pytest

import vemo

pytestmark = pytest.mark.kernels

ROWS, DIM, NLIST, K, K_FACTOR = 600, 16, 100, 5, 3

# (kind, metric): every kind with every metric it takes; SDC refuses ip.
KINDS = ["flat", "ivf-raw", "ivf-pq-adc", "ivf-pq-adc-per-list", "ivf-pq-sdc", "refine-flat", "refine-ivf-pq", "hnsw",
         "refine-hnsw"]
KIND_METRICS = [(kind, metric) for kind in KINDS for metric in ("l2", "ip", "cosine")
                if metric != "ip" or kind != "ivf-pq-sdc"]


@pytest.fixture(scope="module")
def data():
    gen = np.random.default_rng(77)
    centers = gen.standard_normal((40, DIM)) * 4
    return (centers[gen.integers(0, 40, ROWS)] + gen.standard_normal((ROWS, DIM))).astype(np.float32)


@pytest.fixture(scope="module")
def queries(data):
    gen = np.random.default_rng(78)
    q = (data[gen.integers(0, ROWS, 40)] + 0.5 * gen.standard_normal((40, DIM))).astype(np.float32)
    q[0] = data[3]  # a stored row: distance 0 to itself when allowed
    return q


def build(kind, metric, data, custom_ids=False):
    """An index of `kind` holding `data`, every IVF list probed; ids 1000 + row with custom ids."""
    if kind in ("flat", "refine-flat"):
        index = vemo.FlatIndex(DIM, custom_ids=custom_ids and kind == "flat", metric=metric)
    elif kind in ("hnsw", "refine-hnsw"):
        # ef 16 x M 8 x 600 rows: filters of up to 277 rows are scanned exactly, wider ones walked.
        index = vemo.HNSWIndex(DIM, 8, 40, 16, custom_ids=custom_ids and kind == "hnsw", metric=metric, seed=6)
    else:
        index = vemo.IVFIndex(DIM, NLIST, nprobe=NLIST, custom_ids=custom_ids and not kind.startswith("refine"),
                              metric=metric)
        if "pq" in kind:
            index.enable_pq(4, 16)
        if kind == "ivf-pq-sdc":
            index.pq_distance = vemo.PQDistance.SDC
        index.train(data, max_iters=4, seed=5)
        if kind == "ivf-pq-adc-per-list":
            index.precomputed_tables = False
    if kind.startswith("refine"):
        index = vemo.RefineIndex(index, k_factor=K_FACTOR, custom_ids=custom_ids)
    index.add(data, ids=1000 + np.arange(len(data)) if custom_ids else None)
    return index


def exact_subset(data, metric, allowed, queries, k):
    """(ids, distances) of each query over the allowed rows alone, from a FlatIndex of just those rows."""
    rows = np.array(sorted(set(allowed)), dtype=np.int64)
    sub = vemo.FlatIndex(data.shape[1], metric=metric)
    sub.add(data[rows])
    out = []
    for q in queries:
        ids, dist = sub.query(q, k)
        out.append((rows[ids], dist))
    return out


def numpy_top(data, metric, allowed, q, k):
    """The NumPy oracle: ids of the k nearest allowed rows and their distances, in float64."""
    rows = np.array(sorted(set(allowed)), dtype=np.int64)
    x, q = data[rows].astype(np.float64), q.astype(np.float64)
    if metric == "l2":
        dist = ((x - q) ** 2).sum(1)
    elif metric == "ip":
        dist = 1 - x @ q
    else:
        dist = 1 - (x @ q) / (np.linalg.norm(x, axis=1) * np.linalg.norm(q))
    order = np.lexsort((rows, dist))[:k]
    return rows[order], dist[order]


def same(got, want, where):
    np.testing.assert_array_equal(got[0], want[0], err_msg=where)
    np.testing.assert_array_equal(np.asarray(got[1]).view(np.uint32), np.asarray(want[1]).view(np.uint32),
                                  err_msg=where)


FILTERS = {
    "half": lambda gen: gen.choice(ROWS, ROWS // 2, replace=False),
    "tenth": lambda gen: gen.choice(ROWS, ROWS // 10, replace=False),
    "few": lambda gen: gen.choice(ROWS, 6, replace=False),
    "one": lambda gen: np.array([3]),
}


@pytest.mark.parametrize("which", list(FILTERS))
@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
def test_flat_filter_is_the_exact_search_of_the_allowed_vectors(data, queries, metric, which):
    allowed = FILTERS[which](np.random.default_rng(len(which)))
    index = build("flat", metric, data)
    want = exact_subset(data, metric, allowed, queries, K)
    got = index.batch_query(queries, K, allowed_ids=allowed)
    for i, q in enumerate(queries):
        one = index.query(q, K, allowed_ids=allowed)
        same(one, want[i], f"query {i}")
        n = len(want[i][0])
        same((got[0][i][:n], got[1][i][:n]), want[i], f"batch row {i}")
        assert (got[0][i][n:] == -1).all() and np.isposinf(got[1][i][n:]).all()
        ids, dist = numpy_top(data, metric, allowed, q, K)
        np.testing.assert_array_equal(one[0], ids)
        np.testing.assert_allclose(one[1], dist, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("metric", ["l2", "ip"])
def test_flat_filter_keeps_the_tie_rule_earlier_slot_first(metric):
    # Whole numbers: many rows at exactly the same distance.
    gen = np.random.default_rng(3)
    rows = gen.integers(-2, 3, (400, 4)).astype(np.float32)
    allowed = gen.choice(400, 150, replace=False)
    index = vemo.FlatIndex(4, metric=metric)
    index.add(rows)
    queries = gen.integers(-2, 3, (40, 4)).astype(np.float32)
    want = exact_subset(rows, metric, allowed, queries, 12)
    got = index.batch_query(queries, 12, allowed_ids=allowed)
    for i, q in enumerate(queries):
        same(index.query(q, 12, allowed_ids=allowed), want[i], f"query {i}")
        same((got[0][i], got[1][i]), want[i], f"batch row {i}")


@pytest.mark.parametrize("kind, metric", KIND_METRICS)
def test_filtered_results_match_the_oracle_of_each_kind(data, queries, kind, metric):
    allowed = np.random.default_rng(9).choice(ROWS, 60, replace=False)
    allowed_set = set(allowed.tolist())
    index = build(kind, metric, data)
    for i, q in enumerate(queries[:12]):
        ids, dist = index.query(q, K, allowed_ids=allowed)
        assert set(ids.tolist()) <= allowed_set, f"query {i}"
        if kind in ("flat", "ivf-raw", "refine-flat", "hnsw"):
            # Every list probed, or for the graph a filter narrow enough to be
            # scanned: exactly the exact search of the allowed rows.
            same((ids, dist), exact_subset(data, metric, allowed, [q], K)[0], f"query {i}")
        elif kind.startswith("ivf-pq"):
            # The unfiltered scan of every entry, the disallowed ones dropped.
            all_ids, all_dist = index.query(q, ROWS)
            keep = np.isin(all_ids, allowed)
            same((ids, dist), (all_ids[keep][:K], all_dist[keep][:K]), f"query {i}")
        else:
            # The base's filtered candidates, re-ranked exactly over the same vectors.
            candidates, _ = index.base.query(q, K * K_FACTOR, allowed_ids=allowed)
            exact = vemo.FlatIndex(DIM, metric=metric)
            exact.add(data)
            same((ids, dist), exact.query(q, K, allowed_ids=candidates), f"query {i}")
            assert len(ids) == K


@pytest.mark.parametrize("kind, metric", KIND_METRICS)
@pytest.mark.parametrize("which", ["half", "few", "mask", "empty"])
def test_filtered_batch_equals_single_queries_at_any_thread_count(data, queries, kind, metric, which):
    gen = np.random.default_rng(11)
    if which == "mask":
        allowed = gen.random(ROWS) < 0.3
    elif which == "empty":
        allowed = []
    else:
        allowed = FILTERS[which](gen)
    index = build(kind, metric, data)
    singles = [index.query(q, K, allowed_ids=allowed) for q in queries]
    for threads in (1, 2):
        vemo.set_num_threads(threads)
        ids, dist = index.batch_query(queries, K, allowed_ids=allowed)
        for i, one in enumerate(singles):
            n = len(one[0])
            same((ids[i][:n], dist[i][:n]), one, f"{threads} threads, row {i}")
            assert (ids[i][n:] == -1).all() and np.isposinf(dist[i][n:]).all()


@pytest.mark.parametrize("kind", ["flat", "ivf-raw", "ivf-pq-adc", "refine-ivf-pq", "hnsw"])
def test_filter_of_custom_ids_selects_the_same_vectors(data, queries, kind):
    plain, named = build(kind, "l2", data), build(kind, "l2", data, custom_ids=True)
    allowed = np.random.default_rng(4).choice(ROWS, 50, replace=False)
    for q in queries[:8]:
        ids, dist = named.query(q, K, allowed_ids=1000 + allowed)
        want_ids, want_dist = plain.query(q, K, allowed_ids=allowed)
        np.testing.assert_array_equal(ids, 1000 + want_ids)
        np.testing.assert_array_equal(dist, want_dist)


@pytest.mark.parametrize("kind", KINDS)
def test_ids_not_in_the_index_are_simply_not_allowed(data, queries, kind):
    index = build(kind, "l2", data)
    index.remove([7, 8])
    live = [3, 10, 11, 12]
    # Removed, unknown, negative, and every id repeated.
    wanted = live + [7, 8, ROWS, 10**12, -1, -5] + live
    mask = np.zeros(ROWS, bool)
    mask[live + [7, 8]] = True
    for q in queries[:8]:
        want = index.query(q, K, allowed_ids=live)
        assert sorted(want[0].tolist()) == sorted(live)
        same(index.query(q, K, allowed_ids=wanted), want, "ids")
        same(index.query(q, K, allowed_ids=np.array(wanted[:6] + [-1], dtype=np.int32)), want, "int32 ids")
        same(index.query(q, K, allowed_ids=mask), want, "mask")


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("empty", [[], (), np.array([], np.int64), np.array([], np.uint8)],
                         ids=["list", "tuple", "int64", "uint8"])
def test_empty_filter_finds_nothing(data, queries, kind, empty):
    index = build(kind, "l2", data)
    ids, dist = index.query(queries[0], K, allowed_ids=empty)
    assert ids.shape == (0,) and dist.shape == (0,)
    ids, dist = index.batch_query(queries, K, allowed_ids=empty)
    assert ids.shape == (len(queries), K) and (ids == -1).all() and np.isposinf(dist).all()


def test_no_filter_and_a_filter_of_everything_agree(data, queries):
    for kind in KINDS:
        index = build(kind, "l2", data)
        everything = np.ones(ROWS, bool)
        same(index.batch_query(queries, K, allowed_ids=everything), index.batch_query(queries, K), kind)
        same(index.query(queries[1], K, allowed_ids=range(ROWS)), index.query(queries[1], K), kind)


def test_filtered_search_on_the_base_of_a_refine_index_uses_its_slots(data, queries):
    index = build("refine-ivf-pq", "l2", data, custom_ids=True)
    allowed = np.arange(0, ROWS, 7)
    ids, _ = index.base.query(queries[0], 20, allowed_ids=allowed)
    assert set(ids.tolist()) <= set(allowed.tolist()) and len(ids) == 20


def mask_of_length(n):
    return np.ones(n, bool)


BAD = [
    pytest.param(dict(custom_ids=True), np.ones(ROWS, bool), TypeError,
                 "allowed_ids as a bool mask needs an index without custom ids; pass the ids instead",
                 id="mask-on-custom-ids"),
    pytest.param({}, mask_of_length(ROWS - 1), ValueError,
                 f"mask must have one entry per slot ever assigned, deleted ones included: expected length {ROWS}",
                 id="mask-too-short"),
    pytest.param({}, mask_of_length(ROWS + 1), ValueError,
                 f"mask must have one entry per slot ever assigned, deleted ones included: expected length {ROWS}",
                 id="mask-too-long"),
    pytest.param({}, np.ones((2, 3), np.int64), ValueError,
                 "allowed_ids must be one-dimensional (ids, or a bool mask over the slots), got ndim 2",
                 id="2-d-ids"),
    pytest.param({}, np.ones((ROWS, 1), bool), ValueError,
                 "allowed_ids must be one-dimensional (ids, or a bool mask over the slots), got ndim 2",
                 id="2-d-mask"),
    pytest.param({}, 5, ValueError,
                 "allowed_ids must be one-dimensional (ids, or a bool mask over the slots), got ndim 0",
                 id="scalar"),
    pytest.param({}, [1.0, 2.0], TypeError, "ids must be integers", id="float-ids"),
    pytest.param({}, np.array([1.5]), TypeError, "ids must be integers", id="float-array"),
    pytest.param({}, ["1", "2"], TypeError, "ids must be integers", id="strings"),
    pytest.param({}, [1, None], TypeError, "ids must be integers", id="objects"),
]


@pytest.mark.parametrize("kind", ["flat", "ivf-pq-adc", "refine-flat", "hnsw"])
@pytest.mark.parametrize("options, allowed, exc, text", BAD)
def test_rejected_filter_searches_nothing(data, queries, kind, options, allowed, exc, text):
    index = build(kind, "l2", data, **options)
    with pytest.raises(exc) as info:
        index.query(queries[0], K, allowed_ids=allowed)
    assert str(info.value) == text
    reports = []
    with pytest.raises(exc) as info:
        index.batch_query(queries, K, allowed_ids=allowed, progress=lambda done, total: reports.append(done))
    assert str(info.value) == text and reports == []


def test_mask_counts_deleted_slots_and_ignores_them(data, queries):
    index = build("flat", "l2", data)
    index.remove(range(0, 300))
    mask = np.zeros(ROWS, bool)
    mask[295:305] = True
    ids, _ = index.query(queries[0], 20, allowed_ids=mask)
    assert sorted(ids.tolist()) == list(range(300, 305))
    with pytest.raises(ValueError):
        index.query(queries[0], 5, allowed_ids=np.ones(ROWS - 300, bool))  # live count, not slot count


def test_filter_mask_is_read_as_given(data, queries):
    # A strided view and a read-only mask are converted, never changed.
    index = build("flat", "l2", data)
    wide = np.zeros(2 * ROWS, bool)
    wide[::2][::5] = True
    view = wide[::2]
    frozen = view.copy()
    frozen.flags.writeable = False
    want = index.query(queries[0], K, allowed_ids=np.flatnonzero(frozen))
    same(index.query(queries[0], K, allowed_ids=view), want, "strided")
    same(index.query(queries[0], K, allowed_ids=frozen), want, "read-only")
    assert wide.sum() == ROWS // 5
