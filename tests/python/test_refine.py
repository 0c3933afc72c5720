import gc
import struct
import threading

import numpy as np
import pytest

import vemo

pytestmark = pytest.mark.kernels

DIM = 8  # the `blobs` fixture: 100 clusters of 10 rows, dim 8

EMPTY = "base index must be empty"
K_FACTOR = "k_factor must be >= 1"
CUSTOM = "base index must not use custom ids"
WRAPPED = "base index is already wrapped by another RefineIndex"
NO_ADD = "cannot add on the base of a RefineIndex; add through the RefineIndex instead"
NO_REMOVE = "cannot remove on the base of a RefineIndex; remove through the RefineIndex instead"


def exact(query, rows):
    """Squared L2 from query to each row, through the kernel the indexes use."""
    rows = np.ascontiguousarray(rows, np.float32)
    return vemo.l2_distance(np.repeat(query[None, :], len(rows), axis=0), rows)


def exact_top(query, data, k):
    d = exact(query, data)
    order = np.lexsort((np.arange(len(d)), d))[:k]
    return order, d[order]


def flat_base(rows=0):
    base = vemo.FlatIndex(DIM)
    if rows:
        base.add(np.ones((rows, DIM), np.float32))
    return base


def emptied_base():
    base = flat_base(2)
    base.remove([0, 1])
    return base


# Wrapping

REFUSED_WRAPS = [
    pytest.param(lambda: (flat_base(1), None), {}, EMPTY, id="non-empty"),
    pytest.param(lambda: (emptied_base(), None), {}, EMPTY, id="all-removed"),
    pytest.param(lambda: (flat_base(1), None), {"k_factor": 0}, EMPTY, id="non-empty-checked-before-k-factor"),
    pytest.param(lambda: (flat_base(), None), {"k_factor": 0}, K_FACTOR, id="k-factor-0"),
    pytest.param(lambda: (vemo.FlatIndex(DIM, custom_ids=True), None), {}, CUSTOM, id="custom-ids-flat"),
    pytest.param(lambda: (vemo.IVFIndex(DIM, 100, custom_ids=True), None), {}, CUSTOM, id="custom-ids-ivf"),
    pytest.param(lambda: (vemo.FlatIndex(DIM, custom_ids=True), None), {"k_factor": 0}, K_FACTOR,
                 id="k-factor-checked-before-custom-ids"),
    pytest.param(lambda: (lambda b: (b, vemo.RefineIndex(b)))(flat_base()), {}, WRAPPED, id="already-wrapped"),
    pytest.param(lambda: (lambda b: (b, vemo.RefineIndex(b)))(flat_base()), {"custom_ids": True}, WRAPPED,
                 id="already-wrapped-custom-wrapper"),
]


@pytest.mark.parametrize("make, kwargs, text", REFUSED_WRAPS)
def test_refused_wrap(make, kwargs, text):
    base, first_wrapper = make()
    with pytest.raises(ValueError) as info:
        vemo.RefineIndex(base, **kwargs)
    assert str(info.value) == text
    if first_wrapper is None:
        assert base.remove([]) == 0  # the refused wrapper left no mark on the base
    else:
        with pytest.raises(ValueError) as info:
            base.remove([])
        assert str(info.value) == NO_REMOVE


@pytest.mark.parametrize("base", [None, "text", 3], ids=["none", "str", "int"])
def test_base_must_be_an_index(base):
    with pytest.raises(TypeError):
        vemo.RefineIndex(base)


def test_wrapping_again_after_the_wrapper_is_gone(blobs):
    base = flat_base()
    first = vemo.RefineIndex(base)
    with pytest.raises(ValueError, match="^base index is already wrapped by another RefineIndex$"):
        vemo.RefineIndex(base)
    del first
    gc.collect()
    second = vemo.RefineIndex(base, k_factor=2)
    second.add(blobs[:5])
    with pytest.raises(ValueError) as info:
        base.add(blobs[:1])
    assert str(info.value) == NO_ADD
    del second
    gc.collect()
    base.add(blobs[:1])
    assert base.size() == 6


@pytest.mark.parametrize("kind", ["flat", "ivf"])
def test_wrapped_base_refuses_changes_but_answers(build_ivf, blobs, tmp_path, kind):
    base = flat_base() if kind == "flat" else build_ivf(fill=False)
    refine = vemo.RefineIndex(base)
    refine.add(blobs[:50])
    with pytest.raises(ValueError) as info:
        base.add(blobs[:2])
    assert str(info.value) == NO_ADD
    with pytest.raises(ValueError) as info:
        base.remove([0])
    assert str(info.value) == NO_REMOVE
    assert base.size() == refine.size() == 50
    assert base.query(blobs[3], 1)[0].tolist() == [3]
    ids, _ = base.batch_query(blobs[10:12], 1)
    assert ids.ravel().tolist() == [10, 11]
    base.save(tmp_path / "base.idx")
    loaded = vemo.load(tmp_path / "base.idx")
    assert type(loaded) is type(base) and loaded.size() == 50
    loaded.add(blobs[:1])  # the file holds the base alone, not its wrapper
    assert loaded.size() == 51


def test_wrapper_keeps_its_base_alive(blobs):
    base = flat_base()
    refine = vemo.RefineIndex(base)
    assert refine.base is base
    refine.add(blobs[:20])
    del base
    gc.collect()
    assert refine.base.size() == 20
    assert refine.base.query(blobs[7], 1)[0].tolist() == [7]
    assert refine.query(blobs[7], 1)[0].tolist() == [7]


def test_k_factor_setting(blobs):
    refine = vemo.RefineIndex(flat_base(), k_factor=4)
    assert refine.k_factor == 4
    with pytest.raises(ValueError) as info:
        refine.k_factor = 0
    assert str(info.value) == K_FACTOR and refine.k_factor == 4
    with pytest.raises(TypeError):
        refine.k_factor = -1
    assert vemo.RefineIndex(flat_base()).k_factor == 10


# Search

def test_k_factor_1_reorders_the_base_top_k(build_ivf, blobs):
    base = build_ivf(pq=(4, 16), fill=False, nprobe=5)
    refine = vemo.RefineIndex(base, k_factor=1)
    refine.add(blobs)
    gen = np.random.default_rng(8)
    queries = np.concatenate([blobs[::43], gen.uniform(-100, 100, (10, DIM)).astype(np.float32)])
    reordered = 0
    for q in queries:
        candidates, _ = base.query(q, 10)
        d = exact(q, blobs[candidates])
        order = np.lexsort((candidates, d))
        ids, dist = refine.query(q, 10)
        np.testing.assert_array_equal(ids, candidates[order])
        np.testing.assert_array_equal(dist, d[order])
        reordered += not np.array_equal(ids, candidates)
    assert reordered > 0  # the coarse PQ order really differs from the exact one


def test_exact_distances_over_a_pq_base(build_ivf, blobs):
    base = build_ivf(pq=(4, 16), fill=False)
    refine = vemo.RefineIndex(base)
    refine.add(blobs)
    queries = blobs[::29]
    ids, dist = refine.batch_query(queries, 10)
    for i, q in enumerate(queries):
        want_ids, want_dist = exact_top(q, blobs, 10)
        np.testing.assert_array_equal(ids[i], want_ids)
        np.testing.assert_array_equal(dist[i], want_dist)
        np.testing.assert_allclose(dist[i], ((blobs[ids[i]].astype(np.float64) - q) ** 2).sum(1), rtol=1e-5)
        one_ids, one_dist = refine.query(q, 10)
        np.testing.assert_array_equal(one_ids, ids[i])
        np.testing.assert_array_equal(one_dist, dist[i])


def test_custom_ids_through_the_wrapper(build_ivf, blobs):
    base = build_ivf(fill=False)
    refine = vemo.RefineIndex(base, custom_ids=True)
    with pytest.raises(ValueError, match="^ids are required: this index was created with custom ids$"):
        refine.add(blobs[:2])
    assert base.size() == 0
    refine.add(blobs[:100], ids=np.arange(100) * 10 + 5)
    assert refine.query(blobs[42], 1)[0].tolist() == [425]
    assert base.query(blobs[42], 1)[0].tolist() == [42]  # the base holds slots
    assert refine.remove([425, 425, 7, -3]) == 1
    assert refine.size() == base.size() == 99
    ids, _ = refine.query(blobs[42], 99)
    assert 425 not in ids.tolist() and len(ids) == 99
    refine.add(blobs[42:43], ids=[425])  # a removed id may come back, under a new slot
    assert refine.query(blobs[42], 1)[0].tolist() == [425]
    assert base.size() == 100 and base.query(blobs[42], 1)[0].tolist() == [100]


def test_empty_wrapper_does_not_ask_its_base(blobs):
    base = vemo.IVFIndex(DIM, 100)  # untrained: asking it would raise
    refine = vemo.RefineIndex(base)
    ids, dist = refine.query(blobs[0], 5)
    assert ids.shape == dist.shape == (0,)
    ids, dist = refine.batch_query(blobs[:3], 5)
    assert (ids == -1).all() and np.isposinf(dist).all() and ids.shape == (3, 5)
    with pytest.raises(RuntimeError, match=r"^train\(\) has not be run yet$"):
        refine.add(blobs[:2])
    assert refine.size() == 0 and base.size() == 0
    base.train(blobs, seed=1)  # allowed on a wrapped base
    refine.add(blobs[:2])
    assert refine.query(blobs[1], 5)[0].tolist() == [1, 0]


def test_wrapper_with_every_vector_removed_answers_empty(blobs):
    base = flat_base()
    refine = vemo.RefineIndex(base)
    refine.add(blobs[:3])
    assert refine.remove([0, 1, 2, 2]) == 3 and base.size() == 0
    ids, dist = refine.query(blobs[0], 5)
    assert ids.shape == dist.shape == (0,)
    ids, dist = refine.batch_query(blobs[:2], 4)
    assert (ids == -1).all() and np.isposinf(dist).all()


# Files

def saved(index, path):
    index.save(path)
    return path.read_bytes()


@pytest.mark.parametrize("kind, custom, removed", [
    pytest.param("flat", False, False, id="flat"),
    pytest.param("ivf-pq", False, True, id="ivf-pq-removed"),
    pytest.param("ivf", True, True, id="ivf-custom-removed"),
])
def test_refine_round_trip(build_ivf, blobs, tmp_path, kind, custom, removed):
    if kind == "flat":
        base = flat_base()
    else:
        base = build_ivf(pq=(4, 16) if kind == "ivf-pq" else None, fill=False, nprobe=30)
    refine = vemo.RefineIndex(base, k_factor=3, custom_ids=custom)
    ids = np.arange(1000) + 70000 if custom else None
    refine.add(blobs, ids=ids)
    gone = ([70100, 70101] if custom else [100, 101]) if removed else []
    assert refine.remove(gone) == len(gone)
    live = 1000 - len(gone)
    raw = saved(refine, tmp_path / "r.idx")
    base_image = saved(base, tmp_path / "b.idx")
    # The base is embedded as its own complete record after k_factor and slots.
    assert raw[25:25 + len(base_image)] == base_image
    loaded = vemo.load(tmp_path / "r.idx")
    assert type(loaded) is vemo.RefineIndex and type(loaded.base) is type(base)
    assert (loaded.k_factor, loaded.size(), loaded.base.size()) == (3, live, live)
    queries = np.concatenate([blobs[95:105], blobs[::61]])
    want, got = refine.batch_query(queries, 8), loaded.batch_query(queries, 8)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])
    assert not set(got[0].ravel().tolist()) & set(gone)
    with pytest.raises(ValueError) as info:
        loaded.base.add(blobs[:1])
    assert str(info.value) == NO_ADD
    loaded.add(blobs[100:101], ids=[70100] if custom else None)
    assert loaded.size() == live + 1
    ids, dist = loaded.query(blobs[100], 5)
    if removed:
        assert ids[0] == (70100 if custom else 1000) and dist[0] == 0.0
    else:
        assert ids[:2].tolist() == [100, 1000] and dist[:2].tolist() == [0.0, 0.0]


def test_loaded_wrapper_base_settings_act_on_its_searches(build_ivf, blobs, tmp_path):
    base = build_ivf(fill=False)
    refine = vemo.RefineIndex(base, k_factor=1)
    refine.add(blobs)
    refine.save(tmp_path / "r.idx")
    del refine, base
    loaded = vemo.load(tmp_path / "r.idx")
    q = np.zeros(DIM, np.float32)  # between the clusters: its 50 nearest rows spread over many lists
    want_ids, want_dist = exact_top(q, blobs, 50)
    assert loaded.base.nprobe == 100
    np.testing.assert_array_equal(loaded.query(q, 50)[0], want_ids)
    loaded.base.nprobe = 1
    assert loaded.base.nprobe == 1
    ids, dist = loaded.query(q, 50)
    assert 0 < len(ids) < 50  # a single list cannot hold 50 of them
    np.testing.assert_array_equal(dist, exact(q, blobs[ids]))
    loaded.base.nprobe = 100
    ids, dist = loaded.query(q, 50)
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_array_equal(dist, want_dist)

    base = loaded.base
    del loaded
    gc.collect()
    assert base.size() == 1000 and base.nprobe == 100
    assert base.query(blobs[77], 1)[0].tolist() == [77]
    with pytest.raises(ValueError) as info:  # the wrapper lives on behind its base
        base.add(blobs[:1])
    assert str(info.value) == NO_ADD


def test_wrapper_of_a_wrapper_saves_but_does_not_load(blobs, tmp_path):
    inner = vemo.RefineIndex(flat_base())
    outer = vemo.RefineIndex(inner, k_factor=2)
    outer.add(blobs[:30])
    assert inner.size() == 30 and outer.query(blobs[4], 1)[0].tolist() == [4]
    with pytest.raises(ValueError) as info:
        inner.add(blobs[:1])
    assert str(info.value) == NO_ADD
    outer.save(tmp_path / "nested.idx")
    with pytest.raises(RuntimeError) as info:
        vemo.load(tmp_path / "nested.idx")
    assert str(info.value) == "corrupt file: RefineIndex base must be Flat or IVF"
    raw = bytearray((tmp_path / "nested.idx").read_bytes())
    raw[29:33] = struct.pack("<I", 1)
    (tmp_path / "nested.idx").write_bytes(raw)
    with pytest.raises(RuntimeError) as info:
        vemo.load(tmp_path / "nested.idx")
    assert str(info.value) == "corrupt file: RefineIndex base has a different format version"


def without_id_map(image, slots, custom):
    """A saved record turned into version 1: version field 1, trailing id map dropped."""
    id_map = 1 + 8 + 8 + (8 * slots if custom else 0) + 8 + slots
    out = bytearray(image[:len(image) - id_map])
    struct.pack_into("<I", out, 4, 1)
    return out


@pytest.mark.parametrize("kind, custom", [
    pytest.param("flat", False, id="flat"),
    pytest.param("flat", True, id="flat-custom-removed"),
    pytest.param("ivf", True, id="ivf-custom-removed"),
])
def test_version_1_refine_file(build_ivf, blobs, tmp_path, kind, custom):
    base = flat_base() if kind == "flat" else build_ivf(fill=False)
    refine = vemo.RefineIndex(base, k_factor=2, custom_ids=custom)
    if custom:
        refine.add(blobs[:200], ids=np.arange(200) + 9000)
        refine.remove([9000, 9003])
    else:
        refine.add(blobs[:200])
    raw = saved(refine, tmp_path / "v2.idx")
    base_image = saved(base, tmp_path / "b.idx")
    vectors_at = 25 + len(base_image)
    vectors_end = vectors_at + 8 + 4 * 200 * DIM
    assert len(raw) == vectors_end + 1 + 8 + 8 + (8 * 200 if custom else 0) + 8 + 200
    v1 = bytearray(raw[:25])
    struct.pack_into("<I", v1, 4, 1)
    v1 += without_id_map(base_image, 200, custom=False) + raw[vectors_at:vectors_end]
    (tmp_path / "v1.idx").write_bytes(v1)
    loaded = vemo.load(tmp_path / "v1.idx")
    assert type(loaded) is vemo.RefineIndex and loaded.size() == loaded.base.size() == 200
    # All slots live, ids are slots (with custom ids 9000 and 9003 removed before).
    assert loaded.query(blobs[0], 1)[0].tolist() == [0]
    assert loaded.query(blobs[3], 1)[0].tolist() == [3]
    assert loaded.query(blobs[150], 1)[0].tolist() == [150]
    loaded.add(blobs[:1])
    assert loaded.size() == 201


@pytest.fixture(scope="module")
def refine_files(blobs, tmp_path_factory):
    """A saved RefineIndex over a flat base of 40 rows, the length of its base record,
    and the record of a custom-id flat index holding the same rows."""
    folder = tmp_path_factory.mktemp("refine_files")
    base = vemo.FlatIndex(DIM)
    refine = vemo.RefineIndex(base, k_factor=2)
    refine.add(blobs[:40])
    raw = saved(refine, folder / "r.idx")
    base_len = len(saved(base, folder / "b.idx"))
    # The same base record with a custom-id map (ids 0 ... 39) in place of its own.
    base_image = saved(base, folder / "b.idx")
    custom = (base_image[:len(base_image) - (25 + 40)] + struct.pack("<BQQ", 1, 40, 40)
              + struct.pack("<40q", *range(40)) + struct.pack("<Q", 40) + bytes(40))
    return raw, base_len, custom


def put(at, data):
    def patch(raw, base_len, custom):
        where = at(base_len) if callable(at) else at
        raw[where:where + len(data)] = data
        return raw
    return patch


def vector_count(n):
    return put(lambda base_len: 25 + base_len, struct.pack("<Q", n))


def custom_base(raw, base_len, custom):
    return raw[:25] + custom + raw[25 + base_len:]


CORRUPT_REFINE = [
    pytest.param(lambda raw, base_len, custom: raw[:13], "truncated file", id="cut-in-k-factor"),
    pytest.param(lambda raw, base_len, custom: raw[:27], "truncated file", id="cut-in-nested-magic"),
    pytest.param(lambda raw, base_len, custom: raw[:-1], "truncated file", id="cut-in-id-map"),
    pytest.param(put(9, struct.pack("<Q", 0)), "corrupt file: invalid RefineIndex shape", id="k-factor-0"),
    pytest.param(put(17, struct.pack("<Q", 41)), "corrupt file: invalid RefineIndex shape", id="slots-differ"),
    pytest.param(put(25, b"XEMO"), "not a vemo index file", id="nested-magic"),
    pytest.param(put(29, struct.pack("<I", 1)), "corrupt file: RefineIndex base has a different format version",
                 id="nested-version-1"),
    pytest.param(put(29, struct.pack("<I", 4)), "unsupported format version", id="nested-version-4"),
    pytest.param(put(33, b"\x09"), "unknown index kind", id="nested-kind-9"),
    pytest.param(put(33, b"\x03"), "corrupt file: RefineIndex base must be Flat or IVF", id="nested-kind-3"),
    pytest.param(custom_base, "corrupt file: RefineIndex base must not use custom ids", id="custom-id-base"),
    pytest.param(vector_count(40 * DIM - 1), "corrupt file: unexpected number of vectors", id="vectors-short"),
    pytest.param(vector_count(40 * DIM + 1), "corrupt file: vector length exceeds expected size",
                 id="vectors-long"),
]


@pytest.mark.parametrize("damage, text", CORRUPT_REFINE)
def test_damaged_refine_file(refine_files, tmp_path, damage, text):
    raw, base_len, custom = refine_files
    path = tmp_path / "damaged.idx"
    path.write_bytes(bytes(damage(bytearray(raw), base_len, custom)))
    with pytest.raises(RuntimeError) as info:
        vemo.load(path)
    assert str(info.value) == text


def test_undamaged_refine_file_loads(refine_files, tmp_path, blobs):
    raw, _, _ = refine_files
    (tmp_path / "r.idx").write_bytes(raw)
    loaded = vemo.load(tmp_path / "r.idx")
    assert type(loaded) is vemo.RefineIndex and type(loaded.base) is vemo.FlatIndex
    assert loaded.k_factor == 2 and loaded.size() == 40
    assert loaded.query(blobs[39], 1)[0].tolist() == [39]


# Threads

def test_searches_beside_adds_through_the_wrapper(build_ivf, blobs):
    vemo.set_num_threads(2)
    base = build_ivf(fill=False)
    refine = vemo.RefineIndex(base, k_factor=2)
    refine.add(blobs[:100])
    errors = []
    start = threading.Barrier(4)

    def well_formed(q, ids, dist):
        found = ids[ids >= 0]
        assert len(found) == len(set(found.tolist())) and found.max() < 1000
        assert np.all(np.diff(dist[: len(found)]) >= 0)
        np.testing.assert_array_equal(dist[: len(found)], exact(q, blobs[found]))

    def run(work):
        def body():
            try:
                start.wait(timeout=30)
                work()
            except BaseException as error:  # handed to the main thread
                errors.append(error)
        return threading.Thread(target=body)

    def add_through_wrapper():
        for s in range(100, 1000, 50):
            refine.add(blobs[s:s + 50])

    def search_wrapper():
        for i in range(80):
            q = blobs[i * 37 % 1000]
            well_formed(q, *refine.query(q, 5))
            if i % 4 == 0:
                queries = blobs[i:i + 16]
                ids, dist = refine.batch_query(queries, 5)
                for row in range(16):
                    well_formed(queries[row], ids[row], dist[row])

    def search_base():
        for i in range(80):
            q = blobs[i * 53 % 1000]
            well_formed(q, *base.query(q, 5))

    threads = [run(add_through_wrapper), run(search_wrapper), run(search_wrapper), run(search_base)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a search or add did not finish"
    assert not errors, errors[0]
    assert refine.size() == base.size() == 1000
    assert refine.query(blobs[999], 1)[0].tolist() == [999]
