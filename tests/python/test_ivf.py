import struct
from dataclasses import dataclass

import numpy as np
import pytest

import vemo

pytestmark = pytest.mark.kernels

BLOB_DIM = 8     # the `blobs` fixture: 100 clusters of 10 rows
BLOB_SIZE = 10
NOT_TRAINED = "train() has not be run yet"
ADC, SDC = vemo.PQDistance.ADC, vemo.PQDistance.SDC


def cluster_of(row):
    start = row // BLOB_SIZE * BLOB_SIZE
    return set(range(start, start + BLOB_SIZE))


def exact(query, rows):
    """Squared L2 from query to each row, through the same kernel the index uses."""
    rows = np.ascontiguousarray(rows, np.float32)
    return vemo.l2_distance(np.repeat(query[None, :], len(rows), axis=0), rows)


def probe_points(blobs, count=40, seed=3):
    """Stored rows plus points between and around the clusters."""
    gen = np.random.default_rng(seed)
    far = gen.uniform(-120, 120, (count, BLOB_DIM)).astype(np.float32)
    return np.concatenate([blobs[::97], far])


# Construction and settings

@pytest.mark.parametrize("nlist", [100, 65535])
def test_nlist_bounds_accepted(nlist):
    index = vemo.IVFIndex(BLOB_DIM, nlist)
    assert index.nprobe == 10 and index.dim() == BLOB_DIM and index.size() == 0
    assert index.pq_distance is ADC and not index.precomputed_tables


@pytest.mark.parametrize("args, text", [
    pytest.param((0, 50), "nlist must be in [100, 65535]", id="nlist-checked-before-dim"),
    pytest.param((8, 99), "nlist must be in [100, 65535]", id="nlist-99"),
    pytest.param((8, 65536), "nlist must be in [100, 65535]", id="nlist-65536"),
    pytest.param((0, 100), "dim must be >= 1", id="dim-0"),
    pytest.param((8, 100, 0), "nprobe must be in [1, nlist]", id="nprobe-0"),
    pytest.param((8, 100, 101), "nprobe must be in [1, nlist]", id="nprobe-above-nlist"),
])
def test_constructor_rejects(args, text):
    with pytest.raises(ValueError) as info:
        vemo.IVFIndex(*args)
    assert str(info.value) == text


def test_nprobe_setting():
    index = vemo.IVFIndex(BLOB_DIM, 100, custom_ids=True)
    assert index.nprobe == 10
    index.nprobe = 100
    assert index.nprobe == 100
    for bad in (0, 101):
        with pytest.raises(ValueError) as info:
            index.nprobe = bad
        assert str(info.value) == "nprobe must be in [1, nlist]" and index.nprobe == 100
    index.nprobe = 1
    assert index.nprobe == 1
    # custom_ids took effect: adding without ids is refused once trained.
    index.train(np.random.default_rng(0).standard_normal((100, BLOB_DIM)).astype(np.float32), seed=1)
    with pytest.raises(ValueError, match="^ids are required: this index was created with custom ids$"):
        index.add(np.zeros((1, BLOB_DIM), np.float32))


@pytest.mark.parametrize("prop, value", [
    ("nprobe", -1), ("nprobe", 1.5), ("pq_distance", 2), ("pq_distance", "ADC"),
    ("precomputed_tables", 1), ("precomputed_tables", None),
])
def test_property_values_of_the_wrong_kind(prop, value):
    index = vemo.IVFIndex(BLOB_DIM, 100)
    before = getattr(index, prop)
    with pytest.raises(TypeError):
        setattr(index, prop, value)
    assert getattr(index, prop) == before


def test_pq_distance_enumeration_and_property():
    assert vemo.PQDistance.ADC.value == 0 and vemo.PQDistance.SDC.value == 1
    assert not (vemo.PQDistance.ADC == 0)
    index = vemo.IVFIndex(BLOB_DIM, 100)
    index.pq_distance = SDC
    assert index.pq_distance is SDC
    index.pq_distance = 0  # an integer equal to a member's value matches in the conversion pass
    assert index.pq_distance is ADC


# State machine

def trained_raw(blobs, fill):
    index = vemo.IVFIndex(BLOB_DIM, 100)
    index.train(blobs, seed=1)
    if fill:
        index.add(blobs[:20])
    return index


def emptied(blobs):
    index = trained_raw(blobs, fill=True)
    index.remove(range(20))
    return index


def untrained(pq=False):
    index = vemo.IVFIndex(BLOB_DIM, 100)
    if pq:
        index.enable_pq(4, 16)
    return index


WRONG_STATE = [
    pytest.param(lambda b: untrained(), lambda ix, b: ix.add(b[:3]), NOT_TRAINED, id="add-untrained"),
    pytest.param(lambda b: untrained(pq=True), lambda ix, b: ix.add(b[:3]), NOT_TRAINED, id="add-untrained-pq"),
    pytest.param(lambda b: untrained(), lambda ix, b: ix.query(b[0], 3), NOT_TRAINED, id="query-untrained"),
    pytest.param(lambda b: untrained(), lambda ix, b: ix.batch_query(b[:4], 3), NOT_TRAINED,
                 id="batch-untrained"),
    pytest.param(lambda b: untrained(), lambda ix, b: ix.batch_query(b[:0], 3), NOT_TRAINED,
                 id="empty-batch-untrained"),
    pytest.param(lambda b: trained_raw(b, False), lambda ix, b: ix.train(b), "train() has already been called",
                 id="train-twice"),
    pytest.param(lambda b: trained_raw(b, True), lambda ix, b: ix.train(b), "train() cannot be called after add()",
                 id="train-after-add"),
    pytest.param(emptied, lambda ix, b: ix.train(b), "train() cannot be called after add()",
                 id="train-after-all-removed"),
    pytest.param(lambda b: trained_raw(b, False), lambda ix, b: ix.enable_pq(4),
                 "enable_pq must be called before train()/add()", id="enable-pq-after-train"),
    pytest.param(lambda b: trained_raw(b, True), lambda ix, b: ix.enable_pq(4, 16),
                 "enable_pq must be called before train()/add()", id="enable-pq-after-add"),
    pytest.param(emptied, lambda ix, b: ix.enable_pq(4, 16),
                 "enable_pq must be called before train()/add()", id="enable-pq-after-all-removed"),
]


@pytest.mark.parametrize("make, call, text", WRONG_STATE)
def test_calls_in_the_wrong_state_raise_runtime_error(blobs, make, call, text):
    index = make(blobs)
    before = (index.size(), index.precomputed_tables)
    with pytest.raises(RuntimeError) as info:
        call(index, blobs)
    assert str(info.value) == text
    assert (index.size(), index.precomputed_tables) == before


def test_refused_enable_pq_keeps_raw_storage(blobs):
    index = trained_raw(blobs, fill=True)
    with pytest.raises(RuntimeError):
        index.enable_pq(4, 16)
    index.nprobe = 100
    ids, dist = index.query(blobs[5], 1)
    # Raw storage still answers exactly.
    assert ids.tolist() == [5] and dist.tolist() == [0.0]


def test_training_set_size_and_dimension(blobs):
    index = vemo.IVFIndex(BLOB_DIM, 100)
    with pytest.raises(ValueError, match=r"^training set must have at least nlist vectors$"):
        index.train(blobs[:99])
    with pytest.raises(ValueError, match="^training vector dimension does not match index dimension$"):
        index.train(np.ascontiguousarray(blobs[:, :7]))
    with pytest.raises(RuntimeError, match=r"^train\(\) has not be run yet$"):
        index.query(blobs[0], 1)
    index.train(blobs[:100])  # exactly nlist rows
    index.add(blobs[:100])
    index.nprobe = 100
    assert index.query(blobs[42], 1)[0].tolist() == [42]


@pytest.mark.parametrize("seed", [-1, 2**32, 1.5, "1"])
def test_seed_outside_32_bits_is_a_type_error(blobs, seed):
    index = vemo.IVFIndex(BLOB_DIM, 100)
    with pytest.raises(TypeError):
        index.train(blobs, seed=seed)
    index.train(blobs, seed=2**32 - 1)  # still untrained; the largest seed is fine


def test_failed_codebook_training_leaves_index_untrained(blobs, tmp_path):
    index = vemo.IVFIndex(BLOB_DIM, 100)
    index.enable_pq(4)  # 256 centroids per subspace need 256 training rows
    with pytest.raises(ValueError, match="^training set must have at least centroids_per_subspace_ vectors$"):
        index.train(blobs[:150])
    assert not index.precomputed_tables
    with pytest.raises(RuntimeError, match=r"^train\(\) has not be run yet$"):
        index.query(blobs[0], 1)
    # The file of the untrained index loads back.
    index.save(tmp_path / "half.ivf")
    loaded = vemo.load(tmp_path / "half.ivf")
    with pytest.raises(RuntimeError, match=r"^train\(\) has not be run yet$"):
        loaded.query(blobs[0], 1)
    # A later training starts over and succeeds.
    index.train(blobs, seed=3)
    assert index.precomputed_tables


# Search

def test_raw_with_every_list_probed_equals_flat(build_ivf, blobs):
    index = build_ivf()
    flat = vemo.FlatIndex(BLOB_DIM)
    flat.add(blobs)
    queries = probe_points(blobs)
    for q in queries:
        got, want = index.query(q, 15), flat.query(q, 15)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])
    got, want = index.batch_query(queries, 15), flat.batch_query(queries, 15)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


@pytest.mark.parametrize("threads", [1, 2])
def test_batch_rows_equal_single_queries(build_ivf, blobs, threads):
    vemo.set_num_threads(threads)
    index = build_ivf()
    gen = np.random.default_rng(threads)
    # 1025 queries: one full block of 1024 and a block of one.
    queries = np.concatenate([blobs, gen.uniform(-120, 120, (25, BLOB_DIM)).astype(np.float32)])
    ids, dist = index.batch_query(queries, 7)
    assert ids.shape == dist.shape == (1025, 7)
    assert ids.dtype == np.int64 and dist.dtype == np.float32
    for i, q in enumerate(queries):
        one_ids, one_dist = index.query(q, 7)
        np.testing.assert_array_equal(ids[i], one_ids)
        np.testing.assert_array_equal(dist[i], one_dist)
    assert ids[:1000, 0].tolist() == list(range(1000))


def test_adc_with_and_without_precomputed_tables_agree(build_ivf, blobs):
    index = build_ivf(pq=(4, 64))
    assert index.precomputed_tables
    rows = list(range(0, 1000, 37))
    queries = blobs[rows]
    with_ids, with_dist = index.batch_query(queries, BLOB_SIZE)
    single = [index.query(q, BLOB_SIZE) for q in queries]
    index.precomputed_tables = False
    assert not index.precomputed_tables
    without_ids, without_dist = index.batch_query(queries, BLOB_SIZE)
    for i, row in enumerate(rows):
        on = dict(zip(with_ids[i].tolist(), with_dist[i].tolist()))
        off = dict(zip(without_ids[i].tolist(), without_dist[i].tolist()))
        one = dict(zip(single[i][0].tolist(), single[i][1].tolist()))
        assert set(on) == set(off) == set(one) == cluster_of(row)
        keys = sorted(on)
        np.testing.assert_allclose([on[j] for j in keys], [off[j] for j in keys], rtol=1e-4, atol=1e-3)
        np.testing.assert_allclose([one[j] for j in keys], [off[j] for j in keys], rtol=1e-4, atol=1e-3)
        assert np.all(np.diff(with_dist[i]) >= 0) and np.all(np.diff(without_dist[i]) >= 0)


def test_precomputed_tables_report_existence(blobs):
    index = vemo.IVFIndex(BLOB_DIM, 100)
    index.enable_pq(4, 16)
    assert not index.precomputed_tables  # PQ but untrained
    index.precomputed_tables = True
    assert not index.precomputed_tables  # the setting is on; nothing to build yet
    index.train(blobs, seed=2)
    assert index.precomputed_tables
    index.precomputed_tables = False
    assert not index.precomputed_tables
    index.precomputed_tables = True
    assert index.precomputed_tables
    index.pq_distance = SDC
    assert index.precomputed_tables  # tables stay; SDC just does not read them

    raw = vemo.IVFIndex(BLOB_DIM, 100)
    raw.train(blobs, seed=2)
    raw.precomputed_tables = True
    assert not raw.precomputed_tables


def test_sdc_scores_identical_codes_identically(build_ivf, blobs):
    index = build_ivf(pq=(4, 64))
    dup = blobs[123]
    index.add(np.stack([dup, dup]))  # ids 1000 and 1001
    index.pq_distance = SDC
    gen = np.random.default_rng(5)
    queries = np.concatenate([blobs[::50], gen.uniform(-100, 100, (20, BLOB_DIM)).astype(np.float32)])
    ids, dist = index.batch_query(queries, index.size())
    for row_ids, row_dist in zip(ids, dist):
        scores = dict(zip(row_ids.tolist(), row_dist.tolist()))
        assert scores[123] == scores[1000] == scores[1001]
    # The query encodes to the stored code itself: the symmetric distance is exactly 0.
    ids, dist = index.query(dup, 40)
    scores = dict(zip(ids.tolist(), dist.tolist()))
    assert scores[123] == scores[1000] == scores[1001] == 0.0


def test_pq_distance_does_not_change_raw_results(build_ivf, blobs):
    index = build_ivf()
    queries = probe_points(blobs)
    before = index.batch_query(queries, 9)
    index.pq_distance = SDC
    after = index.batch_query(queries, 9)
    np.testing.assert_array_equal(before[0], after[0])
    np.testing.assert_array_equal(before[1], after[1])


@pytest.mark.parametrize("pq", [None, (4, 16)], ids=["raw", "pq"])
def test_k_zero(build_ivf, blobs, pq):
    index = build_ivf(pq=pq)
    ids, dist = index.query(blobs[0], 0)
    assert ids.shape == dist.shape == (0,) and ids.dtype == np.int64 and dist.dtype == np.float32
    ids, dist = index.batch_query(blobs[:5], 0)
    assert ids.shape == dist.shape == (5, 0)


@pytest.mark.parametrize("pq", [None, (4, 16)], ids=["raw", "pq"])
def test_k_above_live_count_returns_all_sorted_unpadded(build_ivf, blobs, pq):
    index = build_ivf(pq=pq, fill=False)
    index.add(blobs[:30])
    assert index.remove([3, 17, 25, 17, 999, -1]) == 3
    q = blobs[16]
    ids, dist = index.query(q, 50)
    assert ids.shape == dist.shape == (27,)
    assert sorted(ids.tolist()) == sorted(set(range(30)) - {3, 17, 25})
    assert np.all(np.diff(dist) >= 0)
    if pq is None:
        np.testing.assert_array_equal(dist, exact(q, blobs[ids]))
    batch_ids, batch_dist = index.batch_query(q[None, :], 50)
    np.testing.assert_array_equal(batch_ids[0, :27], ids)
    np.testing.assert_array_equal(batch_dist[0, :27], dist)
    assert (batch_ids[0, 27:] == -1).all() and np.isposinf(batch_dist[0, 27:]).all()


@pytest.mark.parametrize("pq", [None, (4, 16)], ids=["raw", "pq"])
def test_removed_vectors_never_returned(build_ivf, blobs, pq):
    index = build_ivf(pq=pq)
    gone = list(range(30, 40))
    assert index.remove(gone) == 10
    assert index.remove(gone + [-1, 1000, 5000]) == 0
    assert index.size() == 990
    for k in (BLOB_SIZE, 990, 2000):
        ids, _ = index.query(blobs[35], k)
        assert len(ids) == min(k, 990) and not set(ids.tolist()) & set(gone)
        batch_ids, _ = index.batch_query(blobs[30:40], k)
        assert not set(batch_ids.ravel().tolist()) & set(gone)
    # Slots are not reused: the re-added vector gets the next one.
    index.add(blobs[35:36])
    assert index.size() == 991
    if pq is None:
        assert index.query(blobs[35], 1)[0].tolist() == [1000]


def test_raw_vectors_with_nan_never_returned(build_ivf, blobs):
    index = build_ivf()
    bad = blobs[:3].copy()
    bad[0, 2] = np.nan
    bad[1, :] = np.nan
    bad[2, 7] = np.nan
    index.add(bad)  # ids 1000 ... 1002
    assert index.size() == 1003
    queries = np.concatenate([blobs[:3], probe_points(blobs, count=5)])
    for q in queries:
        ids, dist = index.query(q, index.size())
        assert len(ids) == 1000 and max(ids) < 1000 and np.isfinite(dist).all()
    ids, dist = index.batch_query(queries, index.size())
    assert (ids[:, :1000] < 1000).all() and (ids[:, 1000:] == -1).all()


def test_pq_vectors_with_nan_get_codes_inside_the_codebook(build_ivf, blobs):
    # A NaN component has no nearest centroid; the code picks one inside the
    # codebook, so such a vector scores finitely like any other (the estimate
    # is meaningless, but nothing is read outside a table).
    index = build_ivf(pq=(4, 16))
    bad = blobs[:2].copy()
    bad[0, :] = np.nan
    bad[1, 3] = np.nan
    index.add(bad)
    ids, dist = index.batch_query(blobs[:5], index.size())
    assert np.isfinite(dist).all() and sorted(ids[0].tolist()) == list(range(1002))


@pytest.mark.parametrize("pq", [None, (4, 64)], ids=["raw", "pq"])
def test_equal_distances_come_in_ascending_custom_id_order(build_ivf, blobs, pq):
    index = build_ivf(pq=pq, custom_ids=True, ids=np.arange(100000, 101000))
    index.add(np.repeat(blobs[:1], 3, axis=0), ids=[50, 10, 30])
    for ids, dist in [index.query(blobs[0], index.size()),
                      tuple(a[0] for a in index.batch_query(blobs[:1], index.size()))]:
        ids = ids.tolist()
        at = [ids.index(i) for i in (10, 30, 50, 100000)]
        assert at == list(range(at[0], at[0] + 4))
        assert len({float(dist[p]) for p in at}) == 1
        if pq is None:
            assert at[0] == 0 and dist[0] == 0.0


@pytest.mark.parametrize("seed", [11, 2**32 - 1], ids=["11", "largest-wraps-for-codebook"])
def test_same_seed_gives_the_same_index(build_ivf, blobs, tmp_path, seed):
    first, second = build_ivf(pq=(4, 16), seed=seed), build_ivf(pq=(4, 16), seed=seed)
    first.save(tmp_path / "a.ivf")
    second.save(tmp_path / "b.ivf")
    assert (tmp_path / "a.ivf").read_bytes() == (tmp_path / "b.ivf").read_bytes()
    queries = probe_points(blobs)
    np.testing.assert_array_equal(first.batch_query(queries, 5)[1], second.batch_query(queries, 5)[1])


# Files

def test_untrained_round_trip(blobs, tmp_path):
    index = vemo.IVFIndex(BLOB_DIM, 100, nprobe=17)
    index.pq_distance = SDC
    path = tmp_path / "empty.ivf"
    index.save(path)
    # Header, fixed fields, no centroids, no PQ, 100 empty lists, an empty id map.
    assert path.stat().st_size == 9 + 4 * 8 + 2 + 8 + 1 + 100 * 16 + 25
    loaded = vemo.load(path)
    assert type(loaded) is vemo.IVFIndex
    assert (loaded.dim(), loaded.size(), loaded.nprobe, loaded.pq_distance) == (BLOB_DIM, 0, 17, SDC)
    with pytest.raises(RuntimeError, match=r"^train\(\) has not be run yet$"):
        loaded.query(blobs[0], 1)
    loaded.enable_pq(4, 16)
    loaded.train(blobs, seed=1)
    assert loaded.precomputed_tables


@pytest.mark.parametrize("pq, distance, custom, removed", [
    pytest.param(None, ADC, False, False, id="raw"),
    pytest.param(None, ADC, True, True, id="raw-custom-removed"),
    pytest.param((4, 16), ADC, False, True, id="pq-adc-removed"),
    pytest.param((4, 16), SDC, True, True, id="pq-sdc-custom-removed"),
])
def test_trained_round_trip(build_ivf, blobs, tmp_path, pq, distance, custom, removed):
    ids = np.arange(5000, 6000) if custom else None
    index = build_ivf(pq=pq, nprobe=40, custom_ids=custom, ids=ids)
    gone = ([5020, 5021, 5029] if custom else [20, 21, 29]) if removed else []
    assert index.remove(gone) == len(gone)
    live = 1000 - len(gone)
    index.pq_distance = distance
    if pq is not None:
        index.precomputed_tables = False
    path = tmp_path / "trained.ivf"
    index.save(path)
    loaded = vemo.load(path)
    assert type(loaded) is vemo.IVFIndex
    assert (loaded.size(), loaded.nprobe, loaded.pq_distance) == (live, 40, distance)
    # Tables are rebuilt on loading, whatever the saved index had.
    assert loaded.precomputed_tables == (pq is not None)
    index.precomputed_tables = True
    queries = probe_points(blobs)
    want, got = index.batch_query(queries, 12), loaded.batch_query(queries, 12)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])
    assert not set(got[0].ravel().tolist()) & set(gone)
    # Slots continue after the stored ones; removed ids stay removed.
    assert loaded.remove(gone) == 0
    if custom:
        loaded.add(blobs[20:21], ids=[5020])
    else:
        loaded.add(blobs[20:21])
    assert loaded.size() == live + 1
    if pq is None and removed:
        assert loaded.query(blobs[20], 1)[0].tolist() == ([5020] if custom else [1000])


@pytest.mark.parametrize("custom", [False, pytest.param(True)], ids=["plain", "custom-removed"])
def test_version_1_file_has_live_slots_without_custom_ids(build_ivf, blobs, tmp_path, custom):
    if custom:
        index = build_ivf(custom_ids=True, ids=np.arange(1000) * 3 + 7)
        index.remove([7, 10])
    else:
        index = build_ivf()
    index.save(tmp_path / "v2.ivf")
    raw = bytearray((tmp_path / "v2.ivf").read_bytes())
    layout = ivf_layout(raw)
    v1 = raw[:layout.id_map_at]
    struct.pack_into("<I", v1, 4, 1)
    (tmp_path / "v1.ivf").write_bytes(v1)
    loaded = vemo.load(tmp_path / "v1.ivf")
    assert type(loaded) is vemo.IVFIndex and loaded.size() == 1000
    # Ids are slots now (with custom ids 7 and 10 removed before: their slots 0 and 1 are live again).
    assert loaded.query(blobs[0], 1)[0].tolist() == [0]
    assert loaded.query(blobs[1], 1)[0].tolist() == [1]
    assert loaded.query(blobs[500], 1)[0].tolist() == [500]
    loaded.add(blobs[:1])  # no ids needed: the id is the next slot
    assert loaded.size() == 1001
    ids, dist = loaded.query(blobs[0], 2)
    assert ids.tolist() == [0, 1000] and dist.tolist() == [0.0, 0.0]


@dataclass
class ListRecord:
    slots_at: int
    count: int
    data_at: int
    data_count: int


@dataclass
class IVFLayout:
    dim: int
    nlist: int
    slots: int
    has_pq_at: int
    codebook_at: int
    codebook_end: int
    lists: list
    id_map_at: int

    @property
    def first(self):
        return next(rec for rec in self.lists if rec.count)


def ivf_layout(raw):
    """Offsets of the fields of a saved IVF file (header 9 bytes, fields from offset 9)."""
    dim, nlist, _, slots = struct.unpack_from("<4Q", raw, 9)
    (centroids,) = struct.unpack_from("<Q", raw, 43)
    has_pq_at = 43 + 8 + 4 * centroids
    pos = has_pq_at + 1
    codebook_at = None
    if raw[has_pq_at]:
        codebook_at = pos
        _, _, _, count = struct.unpack_from("<4Q", raw, pos)
        pos += 32 + 4 * count
    codebook_end = pos
    width = 1 if codebook_at is not None else 4
    lists = []
    for _ in range(nlist):
        (count,) = struct.unpack_from("<Q", raw, pos)
        slots_at, pos = pos, pos + 8 + 4 * count
        (data_count,) = struct.unpack_from("<Q", raw, pos)
        data_at, pos = pos, pos + 8 + width * data_count
        lists.append(ListRecord(slots_at, count, data_at, data_count))
    return IVFLayout(dim, nlist, slots, has_pq_at, codebook_at, codebook_end, lists, pos)


@pytest.fixture(scope="module")
def ivf_files(blobs, tmp_path_factory):
    """Bytes of saved indexes: untrained, trained without vectors, raw and PQ (16 centroids) with vectors."""
    folder = tmp_path_factory.mktemp("ivf_files")
    files = {}

    def keep(name, index):
        index.save(folder / name)
        files[name] = (folder / name).read_bytes()

    keep("empty", vemo.IVFIndex(BLOB_DIM, 100))
    trained = vemo.IVFIndex(BLOB_DIM, 100)
    trained.train(blobs, seed=5)
    keep("trained_empty", trained)
    trained.add(blobs[:300])
    keep("raw", trained)
    pq = vemo.IVFIndex(BLOB_DIM, 100)
    pq.enable_pq(4, 16)
    pq.train(blobs, seed=5)
    pq.add(blobs[:300])
    keep("pq", pq)
    return files


def put(fmt, at, value):
    def patch(raw, layout):
        struct.pack_into("<" + fmt, raw, at(layout) if callable(at) else at, value(layout) if callable(value) else value)
        return raw
    return patch


def cut(end):
    return lambda raw, layout: raw[:end(layout)]


def other_dim_codebook(raw, layout):
    _, m, ksub, _ = struct.unpack_from("<4Q", raw, layout.codebook_at)
    count = m * ksub * (16 // m)
    record = struct.pack("<4Q", 16, m, ksub, count) + bytes(4 * count)
    return raw[:layout.codebook_at] + record + raw[layout.codebook_end:]


SHAPE = "corrupt file: invalid IVFIndex shape"
EXCEEDS = "corrupt file: vector length exceeds expected size"

CORRUPT_IVF = [
    pytest.param("raw", cut(lambda lay: 20), "truncated file", id="cut-in-fixed-fields"),
    pytest.param("raw", cut(lambda lay: 43 + 8 + 10), "truncated file", id="cut-in-centroids"),
    pytest.param("pq", cut(lambda lay: lay.codebook_at + 12), "truncated file", id="cut-in-codebook"),
    pytest.param("raw", cut(lambda lay: lay.first.data_at + 20), "truncated file", id="cut-in-list"),
    pytest.param("raw", cut(lambda lay: lay.id_map_at), "truncated file", id="id-map-missing"),
    pytest.param("raw", cut(lambda lay: -1), "truncated file", id="cut-in-deleted-flags"),
    pytest.param("raw", put("Q", 33, 2**32), SHAPE, id="slot-count-2^32"),
    pytest.param("raw", put("Q", 9, 0), SHAPE, id="dim-0"),
    pytest.param("empty", put("Q", 33, 1), SHAPE, id="untrained-with-slots"),
    pytest.param("raw", put("B", 41, 2), SHAPE, id="trained-2"),
    pytest.param("raw", put("B", 42, 2), SHAPE, id="pq-distance-2"),
    pytest.param("raw", put("Q", 43, 100 * BLOB_DIM - 1), SHAPE, id="centroids-short"),
    pytest.param("trained_empty", put("B", 41, 0), SHAPE, id="untrained-with-centroids"),
    pytest.param("raw", put("Q", 33, 301), SHAPE, id="slot-totals-short"),
    pytest.param("pq", other_dim_codebook, SHAPE, id="codebook-dim"),
    pytest.param("empty", put("Q", 17, 99), "corrupt file: nlist must be in [100, 65535]", id="nlist-99"),
    pytest.param("empty", put("Q", 17, 65536), "corrupt file: nlist must be in [100, 65535]", id="nlist-65536"),
    pytest.param("empty", put("Q", 25, 0), "corrupt file: nprobe must be in [1, nlist]", id="nprobe-0"),
    pytest.param("empty", put("Q", 25, 101), "corrupt file: nprobe must be in [1, nlist]", id="nprobe-101"),
    pytest.param("pq", put("Q", lambda lay: lay.first.data_at, lambda lay: 4 * lay.first.count - 1),
                 "corrupt file: IVF code length mismatch", id="codes-short"),
    pytest.param("raw", put("Q", lambda lay: lay.first.data_at, lambda lay: BLOB_DIM * lay.first.count - 1),
                 "corrupt file: IVF vector length mismatch", id="vectors-short"),
    pytest.param("raw", put("Q", lambda lay: lay.first.data_at, lambda lay: BLOB_DIM * lay.first.count + 1),
                 EXCEEDS, id="vectors-long"),
    pytest.param("raw", put("Q", 43, 100 * BLOB_DIM + 1), EXCEEDS, id="centroids-long"),
    pytest.param("raw", put("Q", lambda lay: lay.first.slots_at, 301), EXCEEDS, id="list-longer-than-slots"),
    pytest.param("raw", put("I", lambda lay: lay.first.slots_at + 8, 300), "corrupt file: IVF id out of range",
                 id="slot-at-count"),
    pytest.param("raw", put("I", lambda lay: lay.first.slots_at + 8, 2**32 - 1), "corrupt file: IVF id out of range",
                 id="slot-max"),
    pytest.param("pq", put("B", lambda lay: lay.first.data_at + 8, 16), "corrupt file: IVF code out of range",
                 id="code-16"),
    pytest.param("pq", put("B", lambda lay: lay.first.data_at + 8 + 4 * lay.first.count - 1, 255),
                 "corrupt file: IVF code out of range", id="code-255"),
    pytest.param("pq", put("Q", lambda lay: lay.codebook_at + 8, 0),
                 "corrupt file: dim and num_subspaces must be >= 1", id="codebook-subspaces-0"),
]


@pytest.mark.parametrize("source, damage, text", CORRUPT_IVF)
def test_damaged_ivf_file(ivf_files, tmp_path, source, damage, text):
    raw = bytearray(ivf_files[source])
    path = tmp_path / "damaged.ivf"
    path.write_bytes(bytes(damage(raw, ivf_layout(raw))))
    with pytest.raises(RuntimeError) as info:
        vemo.load(path)
    assert str(info.value) == text


@pytest.mark.parametrize("source", ["empty", "trained_empty", "raw", "pq"])
def test_undamaged_sources_load(ivf_files, tmp_path, source):
    path = tmp_path / "whole.ivf"
    path.write_bytes(ivf_files[source])
    loaded = vemo.load(path)
    assert type(loaded) is vemo.IVFIndex
    assert loaded.size() == {"empty": 0, "trained_empty": 0, "raw": 300, "pq": 300}[source]
    layout = ivf_layout(ivf_files[source])
    assert layout.id_map_at < len(ivf_files[source])
    assert sum(rec.count for rec in layout.lists) == layout.slots
