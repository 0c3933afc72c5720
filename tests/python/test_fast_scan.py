"""The in-register scan of 4-bit IVF-PQ codes against the plain scan of the same index.

Lists of codes with at most 16 centroids per subspace are scanned with
quantized tables that only decide which entries can matter; every answer must
be the plain scan's, bit for bit. vemo._set_fast_scan switches between the two.
"""
import numpy as np
import pytest

import vemo

DIM = 20
ROWS = 6000  # about 60 entries a list: most lists hold full blocks of 32
QUERIES = 40


def clustered(seed):
    gen = np.random.default_rng(seed)
    centres = gen.uniform(-5, 5, (30, DIM))
    return (centres[gen.integers(0, 30, ROWS)] + gen.normal(0, 1.0, (ROWS, DIM))).astype(np.float32)


DATA = {
    "random": lambda: np.random.default_rng(11).normal(size=(ROWS, DIM)).astype(np.float32),
    "clustered": lambda: clustered(12),
}

# (metric, pq_distance, precomputed tables): every way PQ codes are scored.
MODES = {
    "l2-adc-tables": ("l2", vemo.PQDistance.ADC, True),
    "l2-adc-per-list": ("l2", vemo.PQDistance.ADC, False),
    "l2-sdc": ("l2", vemo.PQDistance.SDC, True),
    "cosine-adc": ("cosine", vemo.PQDistance.ADC, True),
    "cosine-sdc": ("cosine", vemo.PQDistance.SDC, True),
    "ip-adc": ("ip", vemo.PQDistance.ADC, True),
}

_built = {}


def pq_index(mode, train, rows, seed, pq=(5, 16), ids=None, nprobe=8):
    """An IVF-PQ index (nlist 100) in scoring mode `mode`, trained on `train` and filled with `rows`."""
    metric, distance, tables = MODES[mode]
    index = vemo.IVFIndex(DIM, 100, nprobe, custom_ids=ids is not None, metric=metric)
    index.enable_pq(*pq)
    index.train(train, seed=seed)
    if ids is None:
        index.add(rows)
    else:
        index.add(rows, ids)
    index.pq_distance = distance
    index.precomputed_tables = tables
    return index


def build(data_name, mode, pq=(5, 16), scale=1.0):
    """A trained and filled IVF-PQ index (nlist 100, nprobe 8), cached: callers must not change it."""
    key = (data_name, mode, pq, scale)
    if key not in _built:
        data = DATA[data_name]() * np.float32(scale)
        _built[key] = (pq_index(mode, data, data, seed=3, pq=pq), data)
    return _built[key]


def queries_of(data):
    gen = np.random.default_rng(5)
    return (data[gen.integers(0, len(data), QUERIES)] + gen.normal(0, 0.3, (QUERIES, DIM)).astype(np.float32)
            * np.abs(data).max() / 10).astype(np.float32)


@pytest.fixture
def scans():
    """calls(fn) -> (fast result, plain result) of fn(); the fast scan is on again afterwards."""
    def both(fn):
        try:
            vemo._set_fast_scan(True)
            fast = fn()
            vemo._set_fast_scan(False)
            plain = fn()
        finally:
            vemo._set_fast_scan(True)
        return fast, plain
    return both


def assert_identical(fast, plain):
    assert len(fast) == len(plain)
    for f, p in zip(fast, plain):
        f, p = np.asarray(f), np.asarray(p)
        assert f.dtype == p.dtype and f.shape == p.shape
        # Bit for bit: -0.0, NaN and infinities included.
        assert f.tobytes() == p.tobytes()


@pytest.mark.parametrize("k", [1, 10, 100, 1000])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("data_name", DATA)
def test_batch_and_single_queries_equal_the_plain_scan(scans, data_name, mode, k):
    index, data = build(data_name, mode)
    q = queries_of(data)
    fast, plain = scans(lambda: index.batch_query(q, k))
    assert_identical(fast, plain)
    for i in (0, 7):
        single = index.query(q[i], k)
        assert_identical(single, (fast[0][i][fast[0][i] >= 0], fast[1][i][fast[0][i] >= 0]))


# Odd m (a zero subspace pads the pairs), fewer than 16 centroids, and many
# subspaces of one dimension each.
@pytest.mark.parametrize("pq", [(5, 16), (4, 5), (20, 16), (10, 2)])
@pytest.mark.parametrize("mode", ["l2-adc-tables", "l2-adc-per-list", "l2-sdc", "ip-adc"])
def test_codebook_shapes_equal_the_plain_scan(scans, mode, pq):
    index, data = build("clustered", mode, pq=pq)
    q = queries_of(data)
    assert_identical(*scans(lambda: index.batch_query(q, 10)))


# Tables from subnormal to overflowing sizes, where the bound must still hold
# or leave the list to the plain scan.
@pytest.mark.parametrize("scale", [1e-22, 1e-18, 1e-9, 1e12, 1e17, 1e19])
@pytest.mark.parametrize("mode", ["l2-adc-tables", "l2-adc-per-list", "l2-sdc", "ip-adc"])
def test_magnitudes_equal_the_plain_scan(scans, mode, scale):
    index, data = build("random", mode, scale=scale)
    q = queries_of(data)
    assert_identical(*scans(lambda: index.batch_query(q, 10)))


@pytest.mark.parametrize("mode", ["l2-adc-tables", "ip-adc"])
def test_queries_with_infinite_or_huge_components_equal_the_plain_scan(scans, mode):
    index, data = build("random", mode)
    q = queries_of(data)[:6].copy()
    q[0, 3] = np.inf
    q[1] *= np.float32(1e25)
    q[2, :] = np.float32(3e38)
    q[3] *= np.float32(1e-30)
    assert_identical(*scans(lambda: index.batch_query(q, 10)))


@pytest.mark.parametrize("scale", [1.0, 1e-9, 1e12, 1e17])
@pytest.mark.parametrize("mode", ["l2-adc-tables", "cosine-adc"])
def test_lists_short_and_long_equal_the_plain_scan(scans, mode, scale):
    """Lists from under one block to dozens, of clusters far from the origin beside their width.

    Short lists are scanned through the list terms and the query's table
    quantized apart, long ones through a table of their own: both, and the
    handover between them, must give the plain scan's answers.
    """
    gen = np.random.default_rng(51)
    centres = gen.uniform(-40, 40, (100, DIM)) * scale
    # Trained on every cluster alike, then filled unevenly: lists of 10 to
    # about 1,500 entries.
    train = np.concatenate([c + gen.normal(0, scale, (40, DIM)) for c in centres]).astype(np.float32)
    sizes = gen.choice([10, 40, 200, 300, 1200], len(centres))
    data = np.concatenate([c + gen.normal(0, scale, (n, DIM)) for c, n in zip(centres, sizes)]).astype(np.float32)
    index = pq_index(mode, train, data, seed=7, nprobe=1)
    q = (data[gen.integers(0, len(data), QUERIES)] + gen.normal(0, 0.5 * scale, (QUERIES, DIM))).astype(np.float32)
    for nprobe in (1, 4, 100):
        index.nprobe = nprobe
        for k in (1, 10, 100, 1000):
            fast, plain = scans(lambda: index.batch_query(q, k))
            assert_identical(fast, plain)
            assert_identical(*scans(lambda: index.query(q[3], k)))
    allowed = gen.choice(len(data), len(data) // 5, replace=False)
    assert_identical(*scans(lambda: index.batch_query(q, 50, allowed_ids=allowed)))
    radius = float(np.median(index.batch_query(q, 30)[1][:, -1]))
    assert_identical(*scans(lambda: index.batch_range_query(q, radius)))
    # Deleted entries among those a long list ranks first.
    index.remove(np.arange(0, len(data), 3, dtype=np.int64))
    for k in (40, 300):
        assert_identical(*scans(lambda: index.batch_query(q, k)))


@pytest.mark.parametrize("mode", MODES)
def test_deleted_and_filtered_entries_equal_the_plain_scan(scans, mode):
    data = clustered(21)
    index = pq_index(mode, data, data, seed=4)
    index.remove(np.arange(0, ROWS, 3, dtype=np.int64))
    q = queries_of(data)
    gen = np.random.default_rng(8)
    for allowed in (None, gen.choice(ROWS, ROWS // 3, replace=False), gen.choice(ROWS, 40, replace=False)):
        assert_identical(*scans(lambda: index.batch_query(q, 50, allowed_ids=allowed)))
        assert_identical(*scans(lambda: index.query(q[1], 50, allowed_ids=allowed)))


@pytest.mark.parametrize("mode", MODES)
def test_ties_at_the_kth_score_equal_the_plain_scan(scans, mode):
    """Hundreds of copies of one vector, nearest to the query, filed in one list with falling ids.

    The plain scan keeps whichever copies it took before its threshold
    reached their score, not the least ids: the 4-bit scan must keep the same.
    """
    data = clustered(41)
    copy = data[0] + np.float32(40.0)
    rows = np.concatenate([data, np.repeat(copy[None, :], 400, axis=0)])
    ids = np.concatenate([np.arange(ROWS), np.arange(ROWS + 400, ROWS, -1)]).astype(np.int64)
    index = pq_index(mode, rows, rows, seed=6, ids=ids)
    q = np.stack([copy, copy + np.float32(0.01), data[1]]).astype(np.float32)
    for k in (1, 10, 100, 500):
        fast, plain = scans(lambda: index.batch_query(q, k))
        assert_identical(fast, plain)
        assert_identical(*scans(lambda: index.query(q[0], k)))


@pytest.mark.parametrize("mode", MODES)
def test_range_search_equals_the_plain_scan(scans, mode):
    index, data = build("clustered", mode)
    q = queries_of(data)
    _, dist = index.batch_query(q, 30)
    for radius in (float(np.median(dist[:, -1])), float(dist[:, 0].min()), np.inf):
        assert_identical(*scans(lambda: index.batch_range_query(q, radius)))
        assert_identical(*scans(lambda: index.range_query(q[2], radius)))


@pytest.mark.parametrize("mode", ["l2-adc-tables", "cosine-adc", "ip-adc"])
def test_refined_candidates_equal_the_plain_scan(scans, mode):
    metric, distance, tables = MODES[mode]
    data = clustered(31)
    ivf = vemo.IVFIndex(DIM, 100, 8, metric=metric)
    ivf.enable_pq(5, 16)
    ivf.train(data, seed=5)
    refine = vemo.RefineIndex(ivf, k_factor=10)
    refine.add(data)
    q = queries_of(data)
    assert_identical(*scans(lambda: refine.batch_query(q, 10)))


@pytest.mark.parametrize("threads", [1, 2])
def test_batch_rows_equal_single_queries(threads):
    vemo.set_num_threads(threads)
    index, data = build("random", "l2-adc-tables")
    q = queries_of(data)
    ids, dist = index.batch_query(q, 10)
    for i in range(len(q)):
        single = index.query(q[i], 10)
        assert_identical(single, (ids[i], dist[i]))


@pytest.mark.parametrize("mmap", [False, True])
def test_files_keep_one_byte_per_code_and_load_packed(scans, tmp_path, mmap):
    index, data = build("clustered", "l2-sdc", pq=(5, 16))
    first, second = tmp_path / "a.vemo", tmp_path / "b.vemo"
    index.save(str(first))
    loaded = vemo.load(str(first), mmap=mmap)
    loaded.save(str(second))
    assert first.read_bytes() == second.read_bytes()
    # One byte per code: the codes of every entry follow the codebook in the file.
    assert len(first.read_bytes()) > ROWS * 5
    q = queries_of(data)
    fast, plain = scans(lambda: loaded.batch_query(q, 20))
    assert_identical(fast, plain)
    assert_identical(fast, index.batch_query(q, 20))
    ids = np.arange(0, ROWS, 7, dtype=np.int64)
    assert loaded.get_vectors(ids).tobytes() == index.get_vectors(ids).tobytes()
    # Adding to a loaded (or mapped) index keeps its packed lists whole.
    loaded.add(data[:100])
    assert_identical(*scans(lambda: loaded.batch_query(q, 20)))
    assert np.array_equal(loaded.get_vectors(np.arange(ROWS, ROWS + 100)), index.get_vectors(np.arange(100)))


def test_switch_reports_its_setting():
    assert vemo._fast_scan_enabled()
    try:
        vemo._set_fast_scan(False)
        assert not vemo._fast_scan_enabled()
    finally:
        vemo._set_fast_scan(True)
