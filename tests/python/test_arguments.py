"""Argument edges: arrays that are read-only or in the other byte order, and
batch results too big for NumPy."""

import functools
import itertools

import numpy as np
import pytest

import vemo

DIM = 8
K = 5
KINDS = ["flat", "ivf", "ivfpq", "refine", "hnsw"]


@functools.cache
def rows():
    return np.random.default_rng(7).standard_normal((400, DIM)).astype(np.float32)


def queries():
    return rows()[:6] + np.float32(0.25)


def trained_ivf(pq=False, train_rows=None):
    ivf = vemo.IVFIndex(DIM, 100, nprobe=100)
    if pq:
        ivf.enable_pq(2, 16)
    ivf.train(rows() if train_rows is None else train_rows, seed=3)
    return ivf


MAKERS = {
    "flat": lambda: vemo.FlatIndex(DIM),
    "ivf": trained_ivf,
    "ivfpq": lambda: trained_ivf(pq=True),
    "refine": lambda: vemo.RefineIndex(trained_ivf(pq=True), 4),
    "factory": lambda: vemo.make_index(vemo.IndexType.Flat, DIM),
    "hnsw": lambda: vemo.HNSWIndex(DIM, 8, 40, seed=3),
}


def filled(index, data=None, ids=None):
    index.add(rows() if data is None else data, ids=ids)
    return index


@functools.cache
def shared(kind):
    """An index of each kind, filled, and a trained codebook: the cases only read them."""
    if kind == "pq":
        pq = vemo.PQCodebook(DIM, 2, 16)
        pq.train(rows(), seed=3)
        return pq
    return filled(MAKERS[kind]())


def searched(index):
    return index.batch_query(queries(), K)


def removed(ids):
    index = filled(vemo.FlatIndex(DIM))
    return index.remove(ids), searched(index)


def trained_codebook(data):
    pq = vemo.PQCodebook(DIM, 2, 16)
    pq.train(data, seed=3)
    return pq.encode(rows()[5])


def two_codes():
    return shared("pq").encode(rows()[0]), shared("pq").encode(rows()[1])


# Every call that takes an array it only reads: (call, plain arguments). A call
# that changes an object builds a fresh one and returns what a search then sees.
READ_CALLS = [
    pytest.param(vemo.l2_distance, lambda: (rows(), rows()[::-1].copy()), id="l2_distance"),
    pytest.param(vemo.cosine_distance, lambda: (rows(), rows()[::-1].copy()), id="cosine_distance"),
    *(pytest.param(lambda data, make=make: searched(filled(make(), data)), lambda: (rows(),), id=f"{kind}-add")
      for kind, make in MAKERS.items()),
    *(pytest.param(lambda q, kind=kind: shared(kind).query(q, K), lambda: (queries()[0],), id=f"{kind}-query")
      for kind in KINDS),
    *(pytest.param(lambda q, kind=kind: shared(kind).batch_query(q, K), lambda: (queries(),), id=f"{kind}-batch")
      for kind in KINDS),
    pytest.param(lambda data: searched(filled(trained_ivf(train_rows=data))), lambda: (rows(),), id="ivf-train"),
    pytest.param(lambda data, ids: searched(filled(vemo.FlatIndex(DIM, custom_ids=True), data, ids)),
                 lambda: (rows(), np.arange(1000, 1400, dtype=np.int64)), id="add-with-ids"),
    pytest.param(removed, lambda: (np.arange(0, 400, 3, dtype=np.int64),), id="remove"),
    *(pytest.param(lambda q, allowed, kind=kind: shared(kind).batch_query(q, K, allowed_ids=allowed),
                   lambda: (queries(), np.arange(0, 400, 3, dtype=np.int64)), id=f"{kind}-allowed-ids")
      for kind in ("flat", "ivfpq")),
    pytest.param(lambda q: shared("flat").batch_range_query(q, 40.0), lambda: (queries(),), id="range"),
    pytest.param(trained_codebook, lambda: (rows(),), id="codebook-train"),
    pytest.param(lambda v: shared("pq").encode(v), lambda: (rows()[9],), id="codebook-encode"),
    pytest.param(lambda q: shared("pq").compute_adc_table(q), lambda: (queries()[0],), id="codebook-adc-table"),
    pytest.param(lambda table, code: shared("pq").distance_adc(table, code),
                 lambda: (shared("pq").compute_adc_table(queries()[0]), two_codes()[0]), id="codebook-distance_adc"),
    pytest.param(lambda a, b: shared("pq").distance_sdc(a, b), two_codes, id="codebook-distance_sdc"),
]

_files = itertools.count()


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def memory_mapped(a, folder):
    path = folder / f"input{next(_files)}.npy"
    np.save(path, a)
    return np.load(path, mmap_mode="r")


def big_endian(a):
    return a.astype(a.dtype.newbyteorder(">"))


# A wider element type that is converted today, in the other byte order.
WIDER = {"f": ">f8", "u": ">u2", "i": ">i4"}

VARIANTS = [
    pytest.param(lambda a, folder: read_only(a), id="read-only"),
    pytest.param(lambda a, folder: np.frombuffer(a.tobytes(), a.dtype).reshape(a.shape), id="frombuffer"),
    pytest.param(memory_mapped, id="memory-mapped"),
    pytest.param(lambda a, folder: np.frombuffer(b"\0" + a.tobytes(), a.dtype, offset=1).reshape(a.shape),
                 id="misaligned"),
    pytest.param(lambda a, folder: big_endian(a), id="big-endian"),
    pytest.param(lambda a, folder: a.astype(WIDER[a.dtype.kind]), id="big-endian-wider"),
    pytest.param(lambda a, folder: read_only(big_endian(a)), id="read-only-big-endian"),
]


def assert_identical(got, want):
    if isinstance(want, tuple):
        assert isinstance(got, tuple) and len(got) == len(want)
        for g, w in zip(got, want):
            assert_identical(g, w)
    else:
        np.testing.assert_array_equal(got, want, strict=True)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("call, make_args", READ_CALLS)
def test_input_read_only_or_in_other_byte_order_gives_the_plain_answer(tmp_path, call, make_args, variant):
    plain = make_args()
    given = [variant(a, tmp_path) for a in plain]
    before = [a.copy() for a in given]
    assert_identical(call(*given), call(*plain))
    for a, b in zip(given, before):
        np.testing.assert_array_equal(a, b, strict=True)


# A batch result is a pair of (rows, k) arrays. NumPy refuses a dimension whose
# bytes exceed the address range even when another dimension is 0.
TOO_BIG = "cannot create std::vector larger than max_size()"
LARGEST_K = 2**60 - 1  # the longest int64 dimension NumPy holds


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("count, k", [(count, k) for count in [0, 1, 3] for k in [2**60, 2**62, 2**64 - 1]])
def test_batch_result_numpy_cannot_hold_raises_whatever_the_row_count(kind, count, k):
    with pytest.raises(ValueError) as info:
        shared(kind).batch_query(queries()[:count], k)
    assert str(info.value) == TOO_BIG


@pytest.mark.parametrize("kind", KINDS)
def test_empty_batch_with_the_largest_k_numpy_holds(kind):
    ids, dist = shared(kind).batch_query(np.zeros((0, DIM), np.float32), LARGEST_K)
    assert (ids.shape, ids.dtype, dist.shape, dist.dtype) == ((0, LARGEST_K), np.int64, (0, LARGEST_K), np.float32)
