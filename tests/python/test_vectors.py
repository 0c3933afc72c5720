"""Stored vectors read back by id: exact copies where an index keeps the vectors, the
decoded approximation for IVF-PQ, from normal and mapped loads alike, all or nothing."""

import numpy as np
import pytest

import vemo

pytestmark = pytest.mark.kernels

DIM = 8  # the `blobs` fixture: 100 clusters of 10 rows, dim 8
CUSTOM = np.arange(1000, dtype=np.int64) * 3 + 5000


def flat(blobs, build_ivf):
    index = vemo.FlatIndex(DIM)
    index.add(blobs)
    return index


def flat_custom(blobs, build_ivf):
    index = vemo.FlatIndex(DIM, custom_ids=True)
    index.add(blobs, ids=CUSTOM)
    return index


def ivf_raw(blobs, build_ivf):
    return build_ivf()


def ivf_raw_custom(blobs, build_ivf):
    return build_ivf(custom_ids=True, ids=CUSTOM)


def ivf_raw_one_by_one(blobs, build_ivf):
    # Single-row adds take the other filing path.
    index = build_ivf(fill=False)
    for row in blobs:
        index.add(row[None, :])
    return index


def refine_ivf_pq(blobs, build_ivf):
    refine = vemo.RefineIndex(build_ivf(pq=(4, 16), fill=False), k_factor=4)
    refine.add(blobs)
    return refine


def refine_ivf_raw_base(blobs, build_ivf):
    refine = vemo.RefineIndex(build_ivf(fill=False), k_factor=4)
    refine.add(blobs)
    return refine.base


# (maker, the caller's ids of rows 0 ... 999 of blobs)
EXACT = [
    pytest.param(flat, None, id="flat"),
    pytest.param(flat_custom, CUSTOM, id="flat-custom-ids"),
    pytest.param(ivf_raw, None, id="ivf-raw"),
    pytest.param(ivf_raw_custom, CUSTOM, id="ivf-raw-custom-ids"),
    pytest.param(ivf_raw_one_by_one, None, id="ivf-raw-single-adds"),
    pytest.param(refine_ivf_pq, None, id="refine-over-ivf-pq"),
    pytest.param(refine_ivf_raw_base, None, id="refine-base-ivf-raw"),
]


def loaded(index, how, tmp_path):
    if how == "built":
        return index
    path = tmp_path / "index.vemo"
    index.save(path)
    return vemo.load(path, mmap=how == "mapped")


LOADS = ["built", "loaded", "mapped"]

# Rows asked for: out of order, with a duplicate.
PICK = np.array([999, 0, 517, 3, 517, 42], dtype=np.int64)


@pytest.mark.parametrize("how", LOADS)
@pytest.mark.parametrize("make, ids", EXACT)
def test_exact_kinds_return_the_added_rows(blobs, build_ivf, tmp_path, make, ids, how):
    index = loaded(make(blobs, build_ivf), how, tmp_path)
    wanted = PICK if ids is None else ids[PICK]
    got = index.get_vectors(wanted)
    assert got.dtype == np.float32 and got.shape == (len(PICK), DIM) and got.flags.c_contiguous
    np.testing.assert_array_equal(got, blobs[PICK])


@pytest.mark.parametrize("how", LOADS)
def test_ivf_pq_returns_what_its_distances_score(blobs, build_ivf, tmp_path, how):
    # A query's ADC distance to an entry is its squared distance to the entry's
    # reconstruction (list centroid plus decoded residual), up to rounding.
    index = loaded(build_ivf(pq=(4, 16)), how, tmp_path)
    rows = index.get_vectors(np.arange(1000))
    assert rows.dtype == np.float32 and rows.shape == (1000, DIM)
    gen = np.random.default_rng(5)
    for q in blobs[::97] + gen.normal(0, 0.5, (11, DIM)).astype(np.float32):
        ids, dist = index.query(q, 30)
        exact = ((rows[ids].astype(np.float64) - q) ** 2).sum(1)
        np.testing.assert_allclose(dist, exact, rtol=1e-4, atol=1e-3)
    # An approximation, not the stored row.
    assert not np.array_equal(rows, blobs)


def test_ivf_pq_mapped_and_built_agree_bit_for_bit(blobs, build_ivf, tmp_path):
    built = build_ivf(pq=(4, 16))
    ids = np.arange(0, 1000, 3)
    want = built.get_vectors(ids)
    for how in ("loaded", "mapped"):
        np.testing.assert_array_equal(loaded(built, how, tmp_path).get_vectors(ids), want)


ID_FORMS = [
    pytest.param(lambda ids: list(ids), id="list"),
    pytest.param(lambda ids: tuple(int(i) for i in ids), id="tuple"),
    pytest.param(lambda ids: np.asarray(ids, np.int32), id="int32-array"),
    pytest.param(lambda ids: np.asarray(ids, np.uint16), id="uint16-array"),
    pytest.param(lambda ids: range(3, 9), id="range"),
    pytest.param(lambda ids: np.asarray(ids)[::-1][::-1], id="reversed-view"),
]


@pytest.mark.parametrize("form", ID_FORMS)
def test_ids_take_every_form_the_id_arguments_take(blobs, build_ivf, form):
    index = flat(blobs, build_ivf)
    ids = form(PICK)
    want = blobs[np.asarray(list(ids) if isinstance(ids, range) else ids, np.int64)]
    np.testing.assert_array_equal(index.get_vectors(ids), want)


ALL_KINDS = [pytest.param(p.values[0], id=p.id) for p in EXACT] + [
    pytest.param(lambda blobs, build_ivf: build_ivf(pq=(4, 16)), id="ivf-pq")]


@pytest.mark.parametrize("make", ALL_KINDS)
@pytest.mark.parametrize("empty", [[], np.zeros(0, np.int64), np.zeros(0, np.float64)],
                         ids=["list", "int64", "float64"])
def test_no_ids_give_no_rows(blobs, build_ivf, make, empty):
    got = make(blobs, build_ivf).get_vectors(empty)
    assert got.shape == (0, DIM) and got.dtype == np.float32


def removed_flat(blobs, build_ivf):
    index = flat(blobs, build_ivf)
    index.remove([7, 500])
    return index, np.arange(1000)


def removed_flat_custom(blobs, build_ivf):
    index = flat_custom(blobs, build_ivf)
    index.remove([CUSTOM[7], CUSTOM[500]])
    return index, CUSTOM


def removed_ivf_pq(blobs, build_ivf):
    index = build_ivf(pq=(4, 16))
    index.remove([7, 500])
    return index, np.arange(1000)


def removed_refine(blobs, build_ivf):
    index = refine_ivf_pq(blobs, build_ivf)
    index.remove([7, 500])
    return index, np.arange(1000)


REMOVED = [pytest.param(removed_flat, id="flat"), pytest.param(removed_flat_custom, id="flat-custom-ids"),
           pytest.param(removed_ivf_pq, id="ivf-pq"), pytest.param(removed_refine, id="refine")]

# (ids by row, with None for an id no row has, the id the KeyError names)
MISSING = [
    pytest.param(lambda ids: [ids[1], ids[7], ids[2]], lambda ids: ids[7], id="removed"),
    pytest.param(lambda ids: [ids[0], ids[500], ids[7]], lambda ids: ids[500], id="first-of-two-removed"),
    pytest.param(lambda ids: [ids[0], -1], lambda ids: -1, id="negative"),
    pytest.param(lambda ids: [ids[0], ids[-1] + 1], lambda ids: ids[-1] + 1, id="past-the-last"),
    pytest.param(lambda ids: [ids[0], 2**62], lambda ids: 2**62, id="huge"),
    pytest.param(lambda ids: [ids[3], ids[3], ids[7]], lambda ids: ids[7], id="after-duplicates"),
]


@pytest.mark.parametrize("how", ["built", "mapped"])
@pytest.mark.parametrize("ask, named", MISSING)
@pytest.mark.parametrize("make", REMOVED)
def test_a_missing_id_raises_key_error_naming_it(blobs, build_ivf, tmp_path, make, ask, named, how):
    built, ids = make(blobs, build_ivf)
    index = loaded(built, how, tmp_path)
    with pytest.raises(KeyError) as info:
        index.get_vectors(np.asarray(ask(ids), np.int64))
    assert info.value.args == (int(named(ids)),)
    # Live rows still come back, and the index is as it was.
    assert len(index) == 998
    np.testing.assert_array_equal(index.get_vectors([ids[1], ids[2]]), built.get_vectors([ids[1], ids[2]]))


def test_an_id_of_flat_custom_ids_is_not_its_slot(blobs, build_ivf):
    index = flat_custom(blobs, build_ivf)
    with pytest.raises(KeyError) as info:
        index.get_vectors([0])
    assert info.value.args == (0,)


def test_a_removed_custom_id_added_again_returns_its_new_row(blobs, build_ivf):
    index = flat_custom(blobs, build_ivf)
    index.remove([CUSTOM[4]])
    index.add(blobs[9:10] * 2, ids=[CUSTOM[4]])
    np.testing.assert_array_equal(index.get_vectors([CUSTOM[4]]), blobs[9:10] * 2)


BAD = [
    pytest.param([1.5], TypeError, "ids must be integers", id="floats"),
    pytest.param([[1, 2]], TypeError, "ids must be one-dimensional", id="two-dimensional"),
    pytest.param(["a"], TypeError, "ids must be integers", id="strings"),
]


@pytest.mark.parametrize("ids, exc, text", BAD)
def test_ids_of_a_wrong_type_are_refused(blobs, build_ivf, ids, exc, text):
    with pytest.raises(exc) as info:
        flat(blobs, build_ivf).get_vectors(ids)
    assert str(info.value) == text


def test_untrained_or_empty_ivf_has_no_vectors():
    index = vemo.IVFIndex(DIM, 100)
    assert index.get_vectors([]).shape == (0, DIM)
    with pytest.raises(KeyError):
        index.get_vectors([0])
