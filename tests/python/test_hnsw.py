"""HNSWIndex: recall against exact search, agreement of its paths, filters, removal, files and
determinism at any thread count."""

import pickle
import struct

import numpy as np
import pytest

import vemo

# The walk's code distances and the exact ones both come from the kernels.
pytestmark = pytest.mark.kernels

F32 = np.float32
ROWS, DIM, K = 2000, 16, 10


@pytest.fixture(scope="module")
def data():
    """2000 rows of dim 16 around 40 centres, and 60 queries near stored rows (query 0 is row 5 itself)."""
    gen = np.random.default_rng(1901)
    centres = gen.standard_normal((40, DIM)) * 3
    rows = (centres[gen.integers(0, 40, ROWS)] + gen.standard_normal((ROWS, DIM))).astype(F32)
    queries = (rows[gen.integers(0, ROWS, 60)] + 0.5 * gen.standard_normal((60, DIM))).astype(F32)
    queries[0] = rows[5]
    return rows, queries


def build(rows, metric="l2", m=16, ef_construction=100, ef_search=64, custom_ids=False, seed=3):
    index = vemo.HNSWIndex(DIM, m, ef_construction, ef_search, metric=metric, custom_ids=custom_ids, seed=seed)
    index.add(rows, ids=1000 + 3 * np.arange(len(rows)) if custom_ids else None)
    return index


def oracle(rows, metric, queries, k, allowed=None):
    """The NumPy exact search: ids (ties to the smaller id) and float64 distances, over `allowed` rows."""
    ids = np.arange(len(rows)) if allowed is None else np.array(sorted(set(allowed)), np.int64)
    x, q = rows[ids].astype(np.float64), queries.astype(np.float64)
    if metric == "l2":
        dist = (q ** 2).sum(1)[:, None] - 2 * q @ x.T + (x ** 2).sum(1)[None]
    elif metric == "ip":
        dist = 1 - q @ x.T
    else:
        dist = 1 - (q / np.linalg.norm(q, axis=1)[:, None]) @ (x / np.linalg.norm(x, axis=1)[:, None]).T
    order = np.argsort(dist, axis=1, kind="stable")[:, :k]
    return ids[order], np.take_along_axis(dist, order, 1)


def recall(found, truth):
    return np.mean([len(set(f[f >= 0].tolist()) & set(t.tolist())) / len(t) for f, t in zip(found, truth)])


def same(got, want, where=""):
    np.testing.assert_array_equal(got[0], want[0], err_msg=where)
    np.testing.assert_array_equal(np.asarray(got[1]).view(np.uint32), np.asarray(want[1]).view(np.uint32),
                                  err_msg=where)


# ---------------------------------------------------------------------------
# Recall and the agreement of paths


# (M, ef_search, floor): the recall@10 this graph reaches on `data`, known for the fixed seed.
RECALL = [
    pytest.param(2, 10, 0.423, id="m2-ef10"),
    pytest.param(4, 10, 0.95, id="m4-ef10"),
    pytest.param(4, 64, 1.0, id="m4-ef64"),
    pytest.param(8, 16, 1.0, id="m8-ef16"),
    pytest.param(16, 10, 1.0, id="m16-ef10"),
    pytest.param(16, 64, 1.0, id="m16-ef64"),
]


@pytest.mark.parametrize("m, ef, floor", RECALL)
def test_recall_against_exact_search(data, m, ef, floor):
    rows, queries = data
    index = build(rows, m=m, ef_search=ef)
    ids, _ = index.batch_query(queries, K)
    assert recall(ids, oracle(rows, "l2", queries, K)[0]) >= floor


def test_queries_among_many_clusters_find_their_own():
    """300 far-apart clusters of 20 rows, thin lists (M 4): a greedy path through the upper levels often
    stops at a cluster next to the query's, where the bottom walk finds none of its neighbours. The walk
    of the level above the bottom keeps ef / 8 nodes, and the bottom walk starts from all of them."""
    gen = np.random.default_rng(1902)
    centres = gen.standard_normal((300, 32)) * 4
    rows = (centres[gen.integers(0, 300, 6000)] + gen.standard_normal((6000, 32))).astype(F32)
    queries = (centres[gen.integers(0, 300, 300)] + gen.standard_normal((300, 32))).astype(F32)
    index = vemo.HNSWIndex(32, 4, 32, 64, seed=3)
    index.add(rows)
    ids, _ = index.batch_query(queries, K)
    # A greedy path to the bottom level gave 0.961 here, with three queries that found nothing.
    assert recall(ids, oracle(rows, "l2", queries, K)[0]) >= 0.975


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
def test_every_metric_finds_exact_distances(data, metric):
    rows, queries = data
    index = build(rows, metric=metric)
    flat = vemo.FlatIndex(DIM, metric=metric)
    flat.add(rows)
    ids, dist = index.batch_query(queries, K)
    want_ids, want_dist = oracle(rows, metric, queries, K)
    assert recall(ids, want_ids) == 1.0
    np.testing.assert_allclose(dist, want_dist, rtol=1e-4, atol=1e-4)
    # Each reported distance is Flat's for that vector, bit for bit: the same kernels.
    flat_ids, flat_dist = flat.batch_query(queries, ROWS)
    for i in range(len(queries)):
        where = dict(zip(flat_ids[i].tolist(), flat_dist[i].tolist()))
        assert dist[i].tolist() == [where[j] for j in ids[i].tolist()]
    # A stored row finds itself first.
    if metric != "ip":
        assert ids[0, 0] == 5


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
def test_batch_rows_equal_single_queries_at_any_thread_count(data, metric):
    rows, queries = data
    index = build(rows, metric=metric, ef_search=16)
    singles = [index.query(q, K) for q in queries]
    for threads in (1, 3):
        vemo.set_num_threads(threads)
        ids, dist = index.batch_query(queries, K)
        for i, one in enumerate(singles):
            same((ids[i], dist[i]), one, f"{threads} threads, row {i}")


def test_k_above_ef_search_searches_with_ef_k(data):
    rows, queries = data
    low = build(rows, ef_search=5)
    high = build(rows, ef_search=50)
    same(low.batch_query(queries, 50), high.batch_query(queries, 50))
    assert low.ef_search == 5
    assert (low.batch_query(queries, 50)[0] >= 0).all()


def test_ef_search_is_a_setting_of_the_index(data, tmp_path):
    rows, queries = data
    index = build(rows, ef_search=8)
    wide = build(rows, ef_search=40)
    index.ef_search = 40
    same(index.batch_query(queries, K), wide.batch_query(queries, K))
    assert vemo.dumps(index) == vemo.dumps(wide)  # the file keeps it
    with pytest.raises(ValueError) as info:
        index.ef_search = 0
    assert str(info.value) == "ef_search must be in [1, 2^31)" and index.ef_search == 40


# ---------------------------------------------------------------------------
# Determinism


def test_same_graph_at_one_two_and_eight_threads(data):
    rows, _ = data
    images = []
    for threads in (1, 2, 8):
        vemo.set_num_threads(threads)
        index = vemo.HNSWIndex(DIM, 8, 60, seed=12)
        index.add(rows[:1200])
        index.add(rows[1200:])  # a second call links into the graph of the first
        images.append(vemo.dumps(index))
    assert images[0] == images[1] == images[2]


def test_seed_decides_the_graph(data):
    rows, _ = data
    assert vemo.dumps(build(rows, seed=4)) == vemo.dumps(build(rows, seed=4))
    assert vemo.dumps(build(rows, seed=4)) != vemo.dumps(build(rows, seed=5))
    unseeded = vemo.HNSWIndex(DIM)
    unseeded.add(rows[:300])
    # Without a seed one is drawn and kept: a copy rebuilt from the record repeats the graph.
    again = unseeded.empty_copy()
    again.add(rows[:300])
    assert vemo.dumps(again) == vemo.dumps(unseeded)


# ---------------------------------------------------------------------------
# Filters and removal


@pytest.mark.parametrize("share", [0.01, 0.05, 0.3, 0.8])
@pytest.mark.parametrize("metric", ["l2", "cosine"])
def test_filters_against_the_oracle(data, metric, share):
    rows, queries = data
    # ef 16 x M 8 x 2000 rows: filters of up to 505 rows are scanned exactly, wider ones walked.
    index = build(rows, metric=metric, m=8, ef_search=16)
    allowed = np.random.default_rng(int(share * 100)).choice(ROWS, int(ROWS * share), replace=False)
    want_ids, _ = oracle(rows, metric, queries, K, allowed)
    ids, dist = index.batch_query(queries, K, allowed_ids=allowed)
    assert set(ids.ravel().tolist()) <= set(allowed.tolist())
    if len(allowed) ** 2 <= 16 * 8 * ROWS:
        flat = vemo.FlatIndex(DIM, metric=metric)
        flat.add(rows)
        same((ids, dist), flat.batch_query(queries, K, allowed_ids=allowed))
    else:
        assert recall(ids, want_ids) >= 0.998
        assert (ids >= 0).all()  # k allowed hits, never fewer while the graph holds them


def test_restrictive_filter_still_gives_k_hits_from_the_walk(data):
    rows, queries = data
    # One cluster's worth of rows, but far from the query: the walk must travel to them.
    index = build(rows, m=8, ef_search=16)
    allowed = np.arange(0, ROWS, 3)
    ids, _ = index.batch_query(queries, K, allowed_ids=allowed)
    assert (ids >= 0).all() and (ids % 3 == 0).all()
    assert recall(ids, oracle(rows, "l2", queries, K, allowed)[0]) >= 0.95


def test_removed_vectors_are_skipped_and_still_route(data):
    rows, queries = data
    index = build(rows)
    gone = np.arange(0, ROWS, 2)
    assert index.remove(gone) == len(gone)
    ids, dist = index.batch_query(queries, K)
    assert not (np.isin(ids, gone)).any() and (ids >= 0).all()
    live = np.arange(1, ROWS, 2)
    assert recall(ids, oracle(rows, "l2", queries, K, live)[0]) >= 0.98
    with pytest.raises(KeyError):
        index.get_vectors([0])
    np.testing.assert_array_equal(index.get_vectors([1, 3]), rows[[1, 3]])
    # Everything removed: nothing is found, and adding again works.
    index.remove(live)
    assert index.query(queries[0], K)[0].size == 0
    index.add(rows[:5])
    assert index.query(rows[2], 1)[0].tolist() == [ROWS + 2]


@pytest.mark.parametrize("removed", [False, True])
def test_many_equal_vectors_still_give_k_hits(removed):
    """Equal vectors tie, and the rule links each to the lowest slots among its equals: the graph falls apart
    into islands smaller than k. A walk that runs out of graph with fewer than k hits hands over to a scan
    (a walk that reaches k hits through other islands stays approximate)."""
    rows = np.full((1500, DIM), 1.5, F32)
    rows[1000:] += 1.0
    index = build(rows, m=4, ef_search=16)
    if removed:
        index.remove(np.arange(0, 1500, 3))
    flat = vemo.FlatIndex(DIM)
    flat.add(rows)
    if removed:
        flat.remove(np.arange(0, 1500, 3))
    queries = rows[[0, 1200]] + F32(0.25)
    got = index.batch_query(queries, K)
    for i, q in enumerate(queries):
        same(index.query(q, K), tuple(a[i] for a in got))
    assert (got[0] >= 0).all()
    # The first group's island is where the walk starts: it ran out of graph there, and the scan answered.
    same(tuple(a[:1] for a in got), tuple(a[:1] for a in flat.batch_query(queries, K)))


@pytest.mark.parametrize("metric", ["l2", "cosine"])
def test_get_vectors_returns_what_is_stored(data, metric):
    rows, _ = data
    index = build(rows[:50], metric=metric, custom_ids=True)
    got = index.get_vectors([1000 + 3 * 7, 1000])
    want = rows[[7, 0]]
    if metric == "cosine":
        want = want / np.linalg.norm(want, axis=1)[:, None]
    np.testing.assert_allclose(got, want, rtol=1e-6)


# ---------------------------------------------------------------------------
# Range search


def test_range_query_is_the_walk_within_the_radius(data):
    rows, queries = data
    index = build(rows)
    flat = vemo.FlatIndex(DIM)
    flat.add(rows)
    for q in queries[:10]:
        all_ids, all_dist = flat.query(q, ROWS)
        for count in (1, 30, 300):
            radius = float((all_dist[count - 1] + all_dist[count]) / 2)
            ids, dist = index.range_query(q, radius)
            # A subset of the exact hits, at their exact distances, best first; on this graph all of them.
            same((ids, dist), (all_ids[:count], all_dist[:count]), f"{count} hits")
        lims, bids, _ = index.batch_range_query(queries[:3], 1e30)
        assert np.diff(lims).tolist() == [ROWS] * 3


# ---------------------------------------------------------------------------
# Files, bytes, pickles and mapped loads


def test_round_trips_give_the_same_answers_and_bytes(data, tmp_path):
    rows, queries = data
    index = build(rows, metric="cosine", custom_ids=True)
    index.remove([1000, 1003])
    path = tmp_path / "hnsw.vemo"
    index.save(path)
    image = path.read_bytes()
    assert image[:10] == b"VEMO" + struct.pack("<IBB", 3, 4, 2)
    want = index.batch_query(queries, K)
    for copy in (vemo.load(path), vemo.load(path, mmap=True), vemo.loads(image), pickle.loads(pickle.dumps(index))):
        assert type(copy) is vemo.HNSWIndex and copy.ef_search == 64 and copy.M == 16
        same(copy.batch_query(queries, K), want)
        assert vemo.dumps(copy) == image
    # A mapped index copies before it changes: adding to it gives what adding to the original gives.
    mapped = vemo.load(path, mmap=True)
    mapped.add(rows[:20], ids=np.arange(20) + 10**6)
    index.add(rows[:20], ids=np.arange(20) + 10**6)
    assert vemo.dumps(mapped) == vemo.dumps(index) and path.read_bytes() == image


@pytest.mark.parametrize("metric", ["l2", "ip"])
def test_answers_of_an_index_grown_in_calls_equal_its_reloaded_copy(data, metric):
    """Walks score codes derived from the stored rows alone: each call below widens the rows' value range, and
    a narrow walk (ef 10) still answers exactly as the copy whose codes were made from all rows at once."""
    rows, queries = data
    index = vemo.HNSWIndex(DIM, 4, 20, 4, metric=metric, seed=5)
    for part, scale in ((slice(0, 50), 0.2), (slice(50, 400), 1.0), (slice(400, None), 3.0)):
        index.add(rows[part] * F32(scale))
    want = index.batch_query(queries, K)
    for copy in (vemo.loads(vemo.dumps(index)), pickle.loads(pickle.dumps(index))):
        same(copy.batch_query(queries, K), want)


def test_l2_file_is_format_version_3(data, tmp_path):
    rows, _ = data
    assert vemo.dumps(build(rows[:10]))[:10] == b"VEMO" + struct.pack("<IBB", 3, 4, 0)
    assert vemo.dumps(vemo.HNSWIndex(4))[:10] == b"VEMO" + struct.pack("<IBB", 3, 4, 0)


def test_refine_over_hnsw_round_trips(data, tmp_path):
    rows, queries = data
    refine = vemo.RefineIndex(vemo.HNSWIndex(DIM, 8, 40, 16, seed=1), k_factor=3)
    refine.add(rows)
    path = tmp_path / "refine.vemo"
    refine.save(path)
    assert path.read_bytes()[:10] == b"VEMO" + struct.pack("<IBB", 3, 3, 0)
    for copy in (vemo.load(path), vemo.load(path, mmap=True), pickle.loads(pickle.dumps(refine))):
        assert type(copy.base) is vemo.HNSWIndex
        same(copy.batch_query(queries, K), refine.batch_query(queries, K))


def layout(image):
    """Offsets of the fields of an HNSW record (l2 or another metric: header 10 bytes)."""
    dim, m = struct.unpack_from("<2Q", image, 10)
    slots, = struct.unpack_from("<Q", image, 46)
    at = {"dim": 10, "m": 18, "ef_construction": 26, "ef_search": 34, "seed": 42, "slots": 46, "entry": 54,
          "max_level": 58, "vectors": 62}
    at["levels"] = at["vectors"] + 8 + 4 * dim * slots
    at["level0"] = at["levels"] + 8 + slots
    at["upper"] = at["level0"] + 8 + 4 * slots * (1 + 2 * m)
    upper_count, = struct.unpack_from("<Q", image, at["upper"])
    at["ids"] = at["upper"] + 8 + 4 * upper_count
    return at, m, slots


def patched(image, offset, fmt, value):
    out = bytearray(image)
    struct.pack_into(fmt, out, offset, value)
    return bytes(out)


def node_with_level(image, at, level):
    slots, = struct.unpack_from("<Q", image, at["slots"])
    levels = image[at["levels"] + 8:at["levels"] + 8 + slots]
    return levels.index(bytes([level]))


def upper_first_link(image, at, m):
    """Offset of the first neighbour word of the first level-1 record."""
    return at["upper"] + 8 + 4


SHAPE = "corrupt file: invalid HNSWIndex shape"
DAMAGE = [
    pytest.param(lambda im, at, m, n: patched(im, 4, "<I", 2), SHAPE, id="version-2"),
    pytest.param(lambda im, at, m, n: patched(im, at["dim"], "<Q", 0), SHAPE, id="dim-0"),
    pytest.param(lambda im, at, m, n: patched(im, at["m"], "<Q", 1), SHAPE, id="m-1"),
    pytest.param(lambda im, at, m, n: patched(im, at["m"], "<Q", 257), SHAPE, id="m-257"),
    pytest.param(lambda im, at, m, n: patched(im, at["ef_search"], "<Q", 0), SHAPE, id="ef-search-0"),
    pytest.param(lambda im, at, m, n: patched(im, at["ef_construction"], "<Q", 2**31), SHAPE, id="ef-construction-2^31"),
    pytest.param(lambda im, at, m, n: patched(im, at["max_level"], "<I", 31), SHAPE, id="max-level-31"),
    pytest.param(lambda im, at, m, n: patched(im, at["slots"], "<Q", 2**32), SHAPE, id="slots-2^32"),
    pytest.param(lambda im, at, m, n: patched(im, at["slots"], "<Q", n + 1), SHAPE, id="slots-one-more"),
    pytest.param(lambda im, at, m, n: patched(im, at["slots"], "<Q", n - 1),
                 "corrupt file: vector length exceeds expected size", id="slots-one-fewer"),
    pytest.param(lambda im, at, m, n: patched(im, at["level0"] + 8, "<I", 2 * m + 1), "corrupt file: HNSW list too long",
                 id="level0-count-too-long"),
    pytest.param(lambda im, at, m, n: patched(im, at["level0"] + 12, "<I", n), "corrupt file: HNSW neighbour out of range",
                 id="level0-neighbour-past-end"),
    pytest.param(lambda im, at, m, n: patched(im, at["level0"] + 12, "<I", 2**32 - 1),
                 "corrupt file: HNSW neighbour out of range", id="level0-neighbour-max"),
    pytest.param(lambda im, at, m, n: patched(im, at["upper"] + 8, "<I", m + 1), "corrupt file: HNSW list too long",
                 id="upper-count-too-long"),
    pytest.param(lambda im, at, m, n: patched(im, upper_first_link(im, at, m), "<I", node_with_level(im, at, 0)),
                 "corrupt file: HNSW neighbour out of range", id="upper-link-to-a-bottom-node"),
    pytest.param(lambda im, at, m, n: patched(im, at["levels"] + 8 + node_with_level(im, at, 0), "<B", 1), SHAPE,
                 id="level-raised"),
    pytest.param(lambda im, at, m, n: patched(im, at["levels"] + 8 + node_with_level(im, at, 1), "<B", 0),
                 "corrupt file: vector length exceeds expected size", id="level-lowered"),
    pytest.param(lambda im, at, m, n: patched(im, at["levels"] + 8 + node_with_level(im, at, 0), "<B", 200), SHAPE,
                 id="level-past-the-cap"),
    pytest.param(lambda im, at, m, n: patched(im, at["entry"], "<I", n), "corrupt file: invalid HNSW entry point",
                 id="entry-past-end"),
    pytest.param(lambda im, at, m, n: patched(im, at["entry"], "<I", node_with_level(im, at, 0)),
                 "corrupt file: invalid HNSW entry point", id="entry-below-the-top"),
    pytest.param(lambda im, at, m, n: patched(im, at["max_level"], "<I", 0), "corrupt file: invalid HNSW entry point",
                 id="max-level-too-low"),
    pytest.param(lambda im, at, m, n: im[:at["level0"] + 100], "truncated file", id="cut-in-level0"),
    pytest.param(lambda im, at, m, n: im[:at["ids"]], "truncated file", id="cut-before-ids"),
    pytest.param(lambda im, at, m, n: im[:at["max_level"]], "truncated file", id="cut-in-header"),
]


@pytest.mark.parametrize("damage, text", DAMAGE)
def test_damaged_file_is_a_runtime_error(data, tmp_path, damage, text):
    rows, _ = data
    image = vemo.dumps(build(rows[:300], m=4, ef_construction=20))
    at, m, n = layout(image)
    bad = damage(image, at, m, n)
    path = tmp_path / "bad.vemo"
    path.write_bytes(bad)
    for load in (lambda: vemo.loads(bad), lambda: vemo.load(path), lambda: vemo.load(path, mmap=True)):
        with pytest.raises(RuntimeError) as info:
            load()
        assert str(info.value) == text


def test_empty_graph_with_an_entry_point_is_refused():
    image = vemo.dumps(vemo.HNSWIndex(4, seed=1))
    at = {"entry": 54}
    with pytest.raises(RuntimeError, match="^corrupt file: invalid HNSW entry point$"):
        vemo.loads(patched(image, at["entry"], "<I", 0))


# ---------------------------------------------------------------------------
# Arguments


BAD = [
    pytest.param(lambda: vemo.HNSWIndex(8, 1), ValueError, "M must be in [2, 256]", id="m-1"),
    pytest.param(lambda: vemo.HNSWIndex(8, 257), ValueError, "M must be in [2, 256]", id="m-257"),
    pytest.param(lambda: vemo.HNSWIndex(8, 16, 0), ValueError, "ef_construction must be in [1, 2^31)", id="efc-0"),
    pytest.param(lambda: vemo.HNSWIndex(8, 16, 2**31), ValueError, "ef_construction must be in [1, 2^31)",
                 id="efc-2^31"),
    pytest.param(lambda: vemo.HNSWIndex(8, 16, 200, 0), ValueError, "ef_search must be in [1, 2^31)", id="efs-0"),
    pytest.param(lambda: vemo.HNSWIndex(8, ef_search=2**31), ValueError, "ef_search must be in [1, 2^31)",
                 id="efs-2^31"),
    pytest.param(lambda: vemo.HNSWIndex(0), ValueError, "dim must be >= 1", id="dim-0"),
    pytest.param(lambda: vemo.HNSWIndex(8, metric="manhattan"), ValueError, None, id="metric"),
    pytest.param(lambda: vemo.HNSWIndex(8, -2), TypeError, None, id="negative-m"),
    pytest.param(lambda: vemo.HNSWIndex(8, seed=2**32), TypeError, None, id="seed-too-big"),
    pytest.param(lambda: vemo.HNSWIndex(8, 16, 200, 64, "l2"), TypeError, None, id="metric-positional"),
]


@pytest.mark.parametrize("call, exc, text", BAD)
def test_bad_arguments(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value) == text


def test_extreme_settings_are_accepted(data):
    rows, queries = data
    index = vemo.HNSWIndex(DIM, 2, 1, 1, seed=2)
    index.add(rows[:200])
    assert index.query(rows[7], 1)[0].size == 1
    wide = vemo.HNSWIndex(DIM, 256, 2**31 - 1, 2**31 - 1, seed=2)
    wide.add(rows[:100])
    # ef beyond the graph: the walk sees everything, so it is exact.
    same(wide.batch_query(queries, K), oracle_flat(rows[:100], queries))


def oracle_flat(rows, queries):
    flat = vemo.FlatIndex(DIM)
    flat.add(rows)
    return flat.batch_query(queries, K)
