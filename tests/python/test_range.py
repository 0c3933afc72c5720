"""Range search (`range_query`, `batch_range_query`) for every index kind and metric.

The oracle of an exact kind is NumPy: radii are put halfway between two
consecutive distances NumPy computes, far from any rounding, so the hit
count is known; the distances are those a k-NN query over every vector
reports, bit for bit. IVF finds the entries of the probed lists within the
radius as queries score them: a k-NN query asking for every vector, cut at
the radius. RefineIndex scans its own exact copies, whatever its base finds.
"""
import numpy as np
import pytest

import vemo

pytestmark = pytest.mark.kernels

ROWS, DIM, NLIST = 500, 12, 100

KINDS = ["flat", "ivf-raw-all", "ivf-raw", "ivf-pq-adc", "ivf-pq-adc-per-list", "ivf-pq-sdc", "refine-flat",
         "refine-ivf-pq", "hnsw", "refine-hnsw"]
KIND_METRICS = [(kind, metric) for kind in KINDS for metric in ("l2", "ip", "cosine")
                if metric != "ip" or kind != "ivf-pq-sdc"]
EXACT = ("flat", "ivf-raw-all", "refine-flat", "refine-ivf-pq", "refine-hnsw")


@pytest.fixture(scope="module")
def data():
    gen = np.random.default_rng(31)
    centers = gen.standard_normal((30, DIM)) * 3
    return (centers[gen.integers(0, 30, ROWS)] + gen.standard_normal((ROWS, DIM))).astype(np.float32)


@pytest.fixture(scope="module")
def queries(data):
    gen = np.random.default_rng(32)
    q = (data[gen.integers(0, ROWS, 24)] + 0.3 * gen.standard_normal((24, DIM))).astype(np.float32)
    q[0] = data[9]
    return q


def build(kind, metric, data, custom_ids=False):
    """An index of `kind`; IVF probes every list for "ivf-raw-all", 4 of 100 otherwise, 1 under a RefineIndex."""
    if kind in ("flat", "refine-flat"):
        index = vemo.FlatIndex(data.shape[1], metric=metric)
    elif kind in ("hnsw", "refine-hnsw"):
        index = vemo.HNSWIndex(data.shape[1], 8, 40, 16, metric=metric, seed=2)
    else:
        nprobe = {"ivf-raw-all": NLIST, "refine-ivf-pq": 1}.get(kind, 4)
        index = vemo.IVFIndex(data.shape[1], NLIST, nprobe=nprobe, metric=metric)
        if "pq" in kind:
            index.enable_pq(4, 16)
        if kind == "ivf-pq-sdc":
            index.pq_distance = vemo.PQDistance.SDC
        index.train(data, max_iters=4, seed=2)
        if kind == "ivf-pq-adc-per-list":
            index.precomputed_tables = False
    if kind.startswith("refine"):
        index = vemo.RefineIndex(index, k_factor=2, custom_ids=custom_ids)
    index.add(data, ids=7 + 3 * np.arange(len(data)) if custom_ids else None)
    return index


def numpy_distances(data, metric, q):
    x, q = data.astype(np.float64), q.astype(np.float64)
    if metric == "l2":
        return ((x - q) ** 2).sum(1)
    if metric == "ip":
        return 1 - x @ q
    return 1 - (x @ q) / (np.linalg.norm(x, axis=1) * np.linalg.norm(q))


def radii(dist):
    """Radii with known hit counts: none, 1, 10, 100 and every vector, each halfway between two distances."""
    d = np.sort(dist)
    out = [(d[0] - 1.0, 0)]
    for count in (1, 10, 100):
        out.append(((d[count - 1] + d[count]) / 2, count))
    out.append((d[-1] + 1.0, len(d)))
    return out


def scored(index, q):
    """Every vector a k-NN query reports, best first: (ids, distances)."""
    return index.query(q, len(index))


def within(reported, radius):
    ids, dist = reported
    keep = dist < np.float32(radius)
    return ids[keep], dist[keep]


def same(got, want, where):
    np.testing.assert_array_equal(got[0], want[0], err_msg=where)
    np.testing.assert_array_equal(np.asarray(got[1]).view(np.uint32), np.asarray(want[1]).view(np.uint32),
                                  err_msg=where)


@pytest.mark.parametrize("kind, metric", KIND_METRICS)
def test_range_matches_the_oracle_at_several_radii(data, queries, kind, metric):
    index = build(kind, metric, data)
    flat = build("flat", metric, data)
    for i, q in enumerate(queries[:8]):
        for radius, count in radii(numpy_distances(data, metric, q)):
            where = f"query {i}, radius {radius}"
            got = index.range_query(q, radius)
            assert got[0].dtype == np.int64 and got[1].dtype == np.float32
            if kind in EXACT:
                # Every vector within the radius, with the distances of exact search.
                assert len(got[0]) == count, where
                same(got, within(scored(flat, q), radius), where)
            elif kind == "hnsw":
                # What the walk reached: exact hits at their exact distances, in
                # exact order, and on this small graph nearly all of them (inner
                # products, which obey no triangle inequality, a few less).
                exact_ids, exact_dist = within(scored(flat, q), radius)
                keep = np.isin(exact_ids, got[0])
                same(got, (exact_ids[keep], exact_dist[keep]), where)
                assert len(got[0]) >= (0.95 if metric == "ip" else 0.98) * count, where
            else:
                # The probed lists' entries as queries score them.
                same(got, within(scored(index, q), radius), where)
                assert len(got[0]) <= count or "pq" in kind, where


@pytest.mark.parametrize("kind, metric", KIND_METRICS)
def test_batch_rows_equal_single_range_queries_at_any_thread_count(data, queries, kind, metric):
    index = build(kind, metric, data)
    radius = float(np.median(numpy_distances(data, metric, queries[1])))
    singles = [index.range_query(q, radius) for q in queries]
    for threads in (1, 2):
        vemo.set_num_threads(threads)
        lims, ids, dist = index.batch_range_query(queries, radius)
        assert lims.dtype == np.int64 and ids.dtype == np.int64 and dist.dtype == np.float32
        assert lims.shape == (len(queries) + 1,) and lims[0] == 0 and lims[-1] == len(ids) == len(dist)
        assert (np.diff(lims) >= 0).all()
        for i, one in enumerate(singles):
            same((ids[lims[i]:lims[i + 1]], dist[lims[i]:lims[i + 1]]), one, f"{threads} threads, row {i}")


def test_hits_are_sorted_by_distance_then_slot():
    # Whole numbers: many vectors at exactly the same distance.
    gen = np.random.default_rng(6)
    rows = gen.integers(-1, 2, (300, 3)).astype(np.float32)
    for kind in ("flat", "refine-flat"):
        index = build(kind, "l2", rows)
        for q in rows[:10]:
            ids, dist = index.range_query(q, 4.0)
            order = np.lexsort((ids, dist))
            np.testing.assert_array_equal(order, np.arange(len(ids)))
            assert len(set(dist.tolist())) < len(dist)  # ties were there to order


def test_custom_ids_come_back_in_slot_order_among_ties():
    rows = np.zeros((6, 2), np.float32)
    index = vemo.FlatIndex(2, custom_ids=True)
    index.add(rows, ids=[50, 40, 30, 20, 10, 0])
    ids, dist = index.range_query(np.zeros(2, np.float32), 1.0)
    assert ids.tolist() == [50, 40, 30, 20, 10, 0] and (dist == 0).all()
    refine = build("refine-ivf-pq", "l2", np.random.default_rng(1).standard_normal((300, 4)).astype(np.float32),
                   custom_ids=True)
    ids, _ = refine.range_query(np.zeros(4, np.float32), np.inf)
    assert sorted(ids.tolist()) == (7 + 3 * np.arange(300)).tolist()


def test_negative_radius_under_inner_product(data, queries):
    # 1 - <q, x> goes below zero for long vectors; a negative radius finds those.
    index = build("flat", "ip", data)
    for q in queries[:6]:
        dist = numpy_distances(data, "ip", q)
        for radius, count in radii(dist):
            if radius >= 0:
                continue
            assert len(index.range_query(q, radius)[0]) == count
        assert len(index.range_query(q, -1e30)[0]) == 0
    l2 = build("flat", "l2", data)
    assert len(l2.range_query(queries[0], -0.5)[0]) == 0


@pytest.mark.parametrize("kind", KINDS)
def test_infinite_radius_returns_every_live_vector(data, queries, kind):
    index = build(kind, "l2", data)
    index.remove([4, 5, 6])
    ids, dist = index.range_query(queries[2], np.inf)
    if kind in EXACT:
        assert sorted(ids.tolist()) == sorted(set(range(ROWS)) - {4, 5, 6})
    else:
        same((ids, dist), scored(index, queries[2]), "every probed entry")
    lims, bids, _ = index.batch_range_query(queries[:3], float("inf"))
    np.testing.assert_array_equal(bids[lims[2]:lims[3]], ids)


def test_stored_and_query_nan_or_infinity_never_break_the_order():
    gen = np.random.default_rng(12)
    rows = gen.standard_normal((200, 8)).astype(np.float32)
    rows[3, 0] = np.nan                      # NaN distance to everything
    rows[4, 1] = np.inf                      # infinite (or NaN) distance
    rows[5, 2] = 3e30                        # finite, but its squared distance overflows
    queries = gen.standard_normal((6, 8)).astype(np.float32)
    queries[1, 0] = np.nan
    queries[2, 3] = -np.inf
    for kind in ("flat", "ivf-raw-all", "ivf-pq-adc", "refine-flat"):
        for metric in ("l2", "ip", "cosine"):
            index = build(kind, metric, rows)
            for radius in (0.5, 50.0, np.inf):
                lims, ids, dist = index.batch_range_query(queries, radius)
                for i, q in enumerate(queries):
                    one = index.range_query(q, radius)
                    same((ids[lims[i]:lims[i + 1]], dist[lims[i]:lims[i + 1]]), one, f"{kind} {metric} {i}")
                    assert not np.isnan(one[1]).any()
                    assert (one[1][:-1] <= one[1][1:]).all()
                    if radius != np.inf:
                        assert (one[1] < radius).all()
                    if kind == "flat":
                        # Everything a k-NN query reports at a distance that is not NaN.
                        every = scored(index, q)
                        keep = ~np.isnan(every[1]) & (every[1] <= radius) & ((every[1] < radius) | np.isinf(radius))
                        same(one, (every[0][keep], every[1][keep]), f"{kind} {metric} {i} vs k-NN")
            assert len(index.range_query(queries[1], np.inf)[0]) == 0  # a NaN query is at NaN from everything


@pytest.mark.parametrize("kind", ["flat", "ivf-pq-adc", "refine-flat"])
def test_empty_batch_and_empty_index(data, kind):
    index = build(kind, "l2", data)
    lims, ids, dist = index.batch_range_query(np.zeros((0, DIM), np.float32), 1.0)
    assert lims.tolist() == [0] and ids.shape == (0,) and dist.shape == (0,)
    empty = vemo.FlatIndex(DIM)
    ids, dist = empty.range_query(np.zeros(DIM, np.float32), np.inf)
    assert ids.shape == (0,) and dist.shape == (0,)
    lims, ids, _ = empty.batch_range_query(np.zeros((3, DIM), np.float32), np.inf)
    assert lims.tolist() == [0, 0, 0, 0] and ids.shape == (0,)


def untrained(data):
    return vemo.IVFIndex(DIM, NLIST)


def ip_sdc(data):
    index = build("ivf-pq-adc", "ip", data)
    index.pq_distance = vemo.PQDistance.SDC
    return index


BAD = [
    pytest.param(lambda d: build("flat", "l2", d), "single", np.zeros(DIM + 1, np.float32), 1.0, ValueError,
                 "query dimension does not match index dimension", id="flat-dim"),
    pytest.param(lambda d: build("refine-flat", "l2", d), "batch", np.zeros((2, DIM - 1), np.float32), 1.0,
                 ValueError, "query dimension does not match index dimension", id="refine-batch-dim"),
    pytest.param(lambda d: build("flat", "l2", d), "single", np.zeros(DIM, np.float32), float("nan"), ValueError,
                 "radius must not be NaN", id="flat-nan"),
    pytest.param(lambda d: build("ivf-raw", "l2", d), "batch", np.zeros((2, DIM), np.float32), np.nan,
                 ValueError, "radius must not be NaN", id="ivf-batch-nan"),
    pytest.param(lambda d: build("refine-ivf-pq", "cosine", d), "single", np.zeros(DIM, np.float32),
                 float("nan"), ValueError, "radius must not be NaN", id="refine-nan"),
    pytest.param(ip_sdc, "single", np.zeros(DIM, np.float32), 1.0, ValueError,
                 "SDC scoring is not available for metric ip", id="ip-sdc"),
    pytest.param(ip_sdc, "batch", np.zeros((2, DIM), np.float32), 1.0, ValueError,
                 "SDC scoring is not available for metric ip", id="ip-sdc-batch"),
    pytest.param(untrained, "single", np.zeros(DIM, np.float32), 1.0, RuntimeError,
                 "train() has not be run yet", id="untrained"),
    pytest.param(lambda d: build("flat", "l2", d), "single", np.zeros((1, DIM), np.float32), 1.0, TypeError,
                 None, id="single-given-a-matrix"),
    pytest.param(lambda d: build("flat", "l2", d), "batch", np.zeros(DIM, np.float32), 1.0, TypeError,
                 None, id="batch-given-a-vector"),
    pytest.param(lambda d: build("flat", "l2", d), "single", np.zeros(DIM, np.float32), "1", TypeError,
                 None, id="radius-string"),
]


@pytest.mark.parametrize("make, which, q, radius, exc, text", BAD)
def test_rejected_range_query_raises_as_query_does(data, make, which, q, radius, exc, text):
    index = make(data)
    reports = []
    with pytest.raises(exc) as info:
        if which == "single":
            index.range_query(q, radius)
        else:
            index.batch_range_query(q, radius, progress=lambda done, total: reports.append(done))
    assert text is None or str(info.value) == text
    assert reports == []


def test_range_query_matches_the_query_rules_of_k_nn(data):
    # The same dimension messages as query / batch_query.
    index = build("flat", "l2", data)
    for call in (lambda: index.query(np.zeros(3, np.float32), 1),
                 lambda: index.range_query(np.zeros(3, np.float32), 1.0)):
        with pytest.raises(ValueError, match="^query dimension does not match index dimension$"):
            call()


def test_radius_is_compared_in_float32(data, queries):
    # A radius between a distance and the next float32 is the same radius as NumPy's comparison sees.
    index = build("flat", "l2", data)
    ids, dist = scored(index, queries[3])
    d = float(dist[5])
    above = np.nextafter(np.float32(d), np.float32(np.inf))
    assert len(index.range_query(queries[3], d)[0]) == int((dist < np.float32(d)).sum())
    assert len(index.range_query(queries[3], float(above))[0]) == int((dist < above).sum())
    assert len(index.range_query(queries[3], 1e300)[0]) == ROWS  # beyond float32: +infinity
