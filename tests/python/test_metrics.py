"""Inner-product and cosine indexes against NumPy brute force, and the metric's
surface: names, the property, options, repr and files."""

import struct

import struct

import numpy as np
import pytest

import vemo

pytestmark = pytest.mark.kernels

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


NLIST = 100


def clustered(rng, n, dim=DIM):
    centers = rng.standard_normal((30, dim)) * 3
    return (centers[rng.integers(0, 30, n)] + rng.standard_normal((n, dim))).astype(np.float32)


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("custom", [False, True], ids=["slots", "custom-ids"])
def test_ivf_probing_every_list_equals_flat(rng, metric, custom):
    data = clustered(rng, 1500)
    ids = np.arange(1500) * 3 + 7 if custom else None
    ivf = vemo.IVFIndex(DIM, NLIST, nprobe=NLIST, custom_ids=custom, metric=metric)
    ivf.train(data, max_iters=5, seed=1)
    ivf.add(data, ids)
    flat = vemo.FlatIndex(DIM, custom_ids=custom, metric=metric)
    flat.add(data, ids)
    queries = clustered(rng, 64)
    for got, want in zip(ivf.batch_query(queries, 10), flat.batch_query(queries, 10)):
        np.testing.assert_array_equal(got, want)
    ids, dist = ivf.batch_query(queries, 10)
    assert_matches_oracle(metric, data, queries, np.searchsorted(np.arange(1500) * 3 + 7, ids) if custom else ids,
                          dist, 10)


@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_ivf_stored_rows_are_in_the_list_their_own_query_probes_first(rng, metric):
    # Filing (by matrix product) and list choice (by the kernel) use one rule.
    data = clustered(rng, 800)
    index = vemo.IVFIndex(DIM, NLIST, nprobe=1, metric=metric)
    index.train(data, max_iters=5, seed=2)
    index.add(data)
    ids, dist = index.batch_query(data, 800)
    assert all(i in row for i, row in enumerate(ids))
    if metric == "cosine":
        assert np.all(np.abs(dist[:, 0]) < 1e-5)


def read_ivf_pq(data):
    """Centroids, codebook (m, ksub, dsub) and the (slot, list, code) entries of a saved IVF-PQ index."""
    version = struct.unpack_from("<I", data, 4)[0]
    pos = 10 if version == 3 else 9
    dim, nlist = struct.unpack_from("<2Q", data, pos)
    pos += 32 + 2
    count = struct.unpack_from("<Q", data, pos)[0]
    centroids = np.frombuffer(data, np.float32, count, pos + 8).reshape(nlist, dim)
    pos += 8 + 4 * count
    assert data[pos] == 1
    pq_dim, m, ksub, count = struct.unpack_from("<4Q", data, pos + 1)
    codebook = np.frombuffer(data, np.float32, count, pos + 33).reshape(m, ksub, dim // m)
    pos += 33 + 4 * count
    entries = []
    for lst in range(nlist):
        n = struct.unpack_from("<Q", data, pos)[0]
        slots = np.frombuffer(data, np.uint32, n, pos + 8)
        pos += 8 + 4 * n
        n_codes = struct.unpack_from("<Q", data, pos)[0]
        codes = np.frombuffer(data, np.uint8, n_codes, pos + 8).reshape(-1, m)
        pos += 8 + n_codes
        entries += [(int(s), lst, c) for s, c in zip(slots, codes)]
    return centroids, codebook, entries


@pytest.mark.parametrize("metric", ["ip", "cosine"])
@pytest.mark.parametrize("tables", [True, False], ids=["tables-set", "tables-off"])
def test_ivf_pq_adc_matches_a_numpy_model_of_the_tables(rng, metric, tables):
    data = clustered(rng, 2000)
    index = vemo.IVFIndex(DIM, NLIST, nprobe=NLIST, metric=metric)
    index.enable_pq(4, 16)
    index.train(data, max_iters=5, seed=3)
    index.precomputed_tables = tables
    # ip: no effect, but reads as set; cosine uses them as L2 does.
    assert index.precomputed_tables is tables
    index.add(data)
    centroids, codebook, entries = read_ivf_pq(vemo.dumps(index))
    m, _, dsub = codebook.shape
    queries = clustered(rng, 40)
    q64 = unit(queries) if metric == "cosine" else queries.astype(np.float64)
    model = np.empty((len(queries), len(entries)))
    slots = np.array([s for s, _, _ in entries])
    for e, (_, lst, code) in enumerate(entries):
        decoded = np.concatenate([codebook[i, code[i]] for i in range(m)]).astype(np.float64)
        x = centroids[lst].astype(np.float64) + decoded
        # ip: <q, c> plus the inner products with the codewords; cosine: half
        # the squared L2 estimate, which equals 1 - <q, x> on unit vectors.
        model[:, e] = 1.0 - q64 @ x if metric == "ip" else 0.5 * ((q64 - x) ** 2).sum(1)
    ids, dist = index.batch_query(queries, 10)
    for i in range(len(queries)):
        order = np.argsort(model[i], kind="stable")[:10]
        np.testing.assert_allclose(dist[i], model[i][order], atol=1e-4)
        by_slot = dict(zip(slots, model[i]))
        np.testing.assert_allclose([by_slot[s] for s in ids[i]], dist[i], atol=1e-4)


def test_sdc_scoring_is_refused_for_ip(rng):
    metric = "ip"
    data = clustered(rng, 500)
    index = vemo.IVFIndex(DIM, NLIST, nprobe=4, metric=metric)
    index.enable_pq(4, 16)
    index.train(data, max_iters=2, seed=4)
    index.add(data)
    index.pq_distance = vemo.PQDistance.SDC
    assert index.pq_distance == vemo.PQDistance.SDC
    text = f"SDC scoring is not available for metric {metric}"
    for call in (lambda: index.query(data[0], 3), lambda: index.batch_query(data[:50], 3)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == text
    index.pq_distance = vemo.PQDistance.ADC
    assert index.query(data[0], 3)[0].size == 3


@pytest.mark.parametrize("kind", ["ivf-raw", "ivf-pq", "refine-ivf-pq"])
@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_ivf_kinds_round_trip_their_metric(rng, tmp_path, kind, metric):
    data = clustered(rng, 600)
    ivf = vemo.IVFIndex(DIM, NLIST, nprobe=6, metric=metric)
    if kind != "ivf-raw":
        ivf.enable_pq(4, 16)
    ivf.train(data, max_iters=3, seed=5)
    index = vemo.RefineIndex(ivf, 3) if kind.startswith("refine") else ivf
    index.add(data)
    index.save(tmp_path / "x.vemo")
    for mmap in (False, True):
        back = vemo.load(tmp_path / "x.vemo", mmap=mmap)
        assert back.metric == metric
        for a, b in zip(index.batch_query(data[:50], 5), back.batch_query(data[:50], 5)):
            np.testing.assert_array_equal(a, b)
        assert vemo.dumps(back) == (tmp_path / "x.vemo").read_bytes()
