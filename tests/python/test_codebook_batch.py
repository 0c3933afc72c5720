"""Codebook calls on many rows at once, and the codebook's lock: train alone, every
other call shared, the long calls without the interpreter lock."""

import copy
import pickle
import sys
import threading
import time

import numpy as np
import pytest

import vemo

pytestmark = pytest.mark.kernels

F32 = np.float32


def centroids_of(codebook):
    """The centroids as the record stores them: (m, ksub, dsub), after dim, m, ksub and a count."""
    dim, m, ksub = codebook.dim(), codebook.num_subspaces(), codebook.centroids_per_subspace()
    return np.frombuffer(codebook.dumps(), F32, offset=32).reshape(m, ksub, dim // m)


def concatenated(centroids, codes):
    """NumPy's reconstruction: centroid codes[r, i] of subspace i, end to end, per row r."""
    m = centroids.shape[0]
    return np.concatenate([centroids[i][codes[:, i]] for i in range(m)], axis=1)


SHAPES = [pytest.param((8, 4, 16), id="dsub-2"), pytest.param((12, 3, 256), id="ksub-256"),
          pytest.param((5, 5, 7), id="dsub-1")]


@pytest.fixture(params=SHAPES)
def trained(request, rng):
    dim, m, ksub = request.param
    codebook = vemo.PQCodebook(dim, m, ksub)
    codebook.train(rng.standard_normal((600, dim)).astype(F32), max_iters=6, seed=4)
    return codebook


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("n", [0, 1, 255, 257, 700])
def test_encode_batch_equals_encode_row_by_row(trained, rng, threads, n):
    vemo.set_num_threads(threads)
    data = rng.standard_normal((n, trained.dim())).astype(F32) * F32(1.5)
    codes = trained.encode_batch(data)
    assert codes.dtype == np.uint8 and codes.shape == (n, trained.num_subspaces())
    want = np.array([trained.encode(row) for row in data], np.uint8).reshape(n, trained.num_subspaces())
    np.testing.assert_array_equal(codes, want)


@pytest.mark.parametrize("threads", [1, 2])
def test_decode_is_the_concatenation_of_centroids(trained, rng, threads):
    vemo.set_num_threads(threads)
    m, ksub = trained.num_subspaces(), trained.centroids_per_subspace()
    codes = rng.integers(0, ksub, (600, m)).astype(np.uint8)
    want = concatenated(centroids_of(trained), codes)
    got = trained.decode_batch(codes)
    assert got.dtype == F32 and got.shape == (600, trained.dim())
    np.testing.assert_array_equal(got, want)
    for r in (0, 299, 599):
        np.testing.assert_array_equal(trained.decode(codes[r]), want[r])
    assert trained.decode_batch(np.zeros((0, m), np.uint8)).shape == (0, trained.dim())


def test_decoding_an_encoding_gives_the_nearest_centroids(trained, rng):
    data = rng.standard_normal((50, trained.dim())).astype(F32)
    back = trained.decode_batch(trained.encode_batch(data))
    # Re-encoding a reconstruction finds the same centroids.
    np.testing.assert_array_equal(trained.encode_batch(back), trained.encode_batch(data))


def test_untrained_codebook_decodes_to_zero_and_encodes_to_code_zero(rng):
    codebook = vemo.PQCodebook(6, 3, 9)
    np.testing.assert_array_equal(codebook.encode_batch(rng.standard_normal((5, 6)).astype(F32)),
                                  np.zeros((5, 3), np.uint8))
    np.testing.assert_array_equal(codebook.decode_batch(np.full((2, 3), 8, np.uint8)), np.zeros((2, 6), F32))


# -- the lock -----------------------------------------------------------------


def test_calls_during_a_train_see_the_old_codebook_or_the_new_one(rng):
    old_data, new_data = rng.standard_normal((2, 3000, 16)).astype(F32)
    probe = rng.standard_normal((2000, 16)).astype(F32)
    codebook = vemo.PQCodebook(16, 8, 64)
    codebook.train(old_data, max_iters=4, seed=1)
    expected_new = copy.copy(codebook)
    expected_new.train(new_data, max_iters=4, seed=1)
    old, new = codebook.encode_batch(probe), expected_new.encode_batch(probe)
    assert not np.array_equal(old, new)

    seen = []
    done = threading.Event()

    def read():
        while not done.is_set():
            seen.append(codebook.encode_batch(probe))
            seen.append(codebook.decode_batch(old) - expected_new.decode_batch(old))

    reader = threading.Thread(target=read)
    reader.start()
    try:
        codebook.train(new_data, max_iters=4, seed=1)
    finally:
        done.set()
        reader.join()
    for codes in seen[0::2]:
        assert np.array_equal(codes, old) or np.array_equal(codes, new)
    for diff in seen[1::2]:
        assert np.all(diff != 0) or np.all(diff == 0)
    assert codebook.dumps() == expected_new.dumps()


@pytest.fixture
def big_codebook(rng):
    codebook = vemo.PQCodebook(32, 8, 256)
    codebook.train(rng.standard_normal((2000, 32)).astype(F32), max_iters=2, seed=1)
    return codebook


LONG_CALLS = [
    pytest.param(lambda cb, data: cb.encode_batch(data), id="encode_batch"),
    pytest.param(lambda cb, data: cb.decode_batch(np.tile(cb.encode_batch(data[:1000]), (400, 1))),
                 id="decode_batch"),
    pytest.param(lambda cb, data: cb.train(data[:20000], max_iters=3, seed=2), id="train"),
]


@pytest.mark.parametrize("call", LONG_CALLS)
def test_long_calls_let_other_python_threads_run(big_codebook, rng, call):
    # With a switch interval far longer than the call, another thread gets the
    # interpreter lock only when this one releases it.
    data = rng.standard_normal((60000, 32)).astype(F32)
    vemo.set_num_threads(1)
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    thread = threading.Thread(target=counter)
    try:
        thread.start()
        before = count[0]
        call(big_codebook, data)
        during = count[0] - before
    finally:
        stop.set()
        sys.setswitchinterval(interval)
        thread.join()
    assert during > 0


def test_a_progress_callable_cannot_use_the_codebook_it_trains(rng):
    codebook = vemo.PQCodebook(8, 4, 16)
    codebook.train(rng.standard_normal((300, 8)).astype(F32), max_iters=3, seed=1)
    before = codebook.dumps()
    x = np.zeros(8, F32)
    with pytest.raises(RuntimeError) as info:
        codebook.train(rng.standard_normal((300, 8)).astype(F32), max_iters=3, seed=9,
                       progress=lambda done, total: codebook.encode(x))
    assert str(info.value) == "a codebook cannot be used while a call on this thread is changing it"
    assert codebook.dumps() == before


NESTED_IN_TRAIN = [
    pytest.param(lambda other, ix: other.encode(np.zeros(8, F32)),
                 "no other codebook can be used while a call on this thread holds one", id="other-codebook"),
    pytest.param(lambda other, ix: ix.size(),
                 "no index can be used while a call on this thread holds a codebook", id="index"),
]


@pytest.mark.parametrize("nested, text", NESTED_IN_TRAIN)
def test_a_progress_callable_of_train_cannot_take_other_locks(rng, nested, text):
    codebook, other, index = vemo.PQCodebook(8, 4, 16), vemo.PQCodebook(8, 4, 16), vemo.FlatIndex(8)
    with pytest.raises(RuntimeError) as info:
        codebook.train(rng.standard_normal((300, 8)).astype(F32), max_iters=3, seed=9,
                       progress=lambda done, total: nested(other, index))
    assert str(info.value) == text
    assert "untrained" in repr(codebook)


def test_an_index_call_may_use_a_codebook_from_its_progress_callable(rng):
    # A codebook's lock is taken last, so this cannot wait in a cycle.
    codebook = vemo.PQCodebook(8, 4, 16)
    codebook.train(rng.standard_normal((300, 8)).astype(F32), max_iters=3, seed=1)
    codes = []
    index = vemo.FlatIndex(8)
    index.add(rng.standard_normal((50, 8)).astype(F32),
              progress=lambda done, total: codes.append(codebook.encode_batch(np.ones((2, 8), F32))))
    assert len(index) == 50 and codes
    np.testing.assert_array_equal(codes[-1], codebook.encode_batch(np.ones((2, 8), F32)))


@pytest.mark.parametrize("duplicate", [
    pytest.param(copy.copy, id="copy"), pytest.param(copy.deepcopy, id="deepcopy"),
    pytest.param(lambda cb: pickle.loads(pickle.dumps(cb)), id="pickle"),
    pytest.param(lambda cb: vemo.PQCodebook.loads(cb.dumps()), id="loads")])
def test_duplicates_have_their_own_lock(trained, rng, duplicate):
    twin = duplicate(trained)
    data = rng.standard_normal((40, trained.dim())).astype(F32)
    np.testing.assert_array_equal(twin.encode_batch(data), trained.encode_batch(data))
    # The twin's calls on another thread complete while the original trains.
    out = []
    with_twin = threading.Thread(target=lambda: out.append(twin.decode_batch(twin.encode_batch(data))))

    def progress(done, total):
        if not out:
            with_twin.start()
            with_twin.join()

    trained.train(rng.standard_normal((600, trained.dim())).astype(F32), max_iters=2, seed=8, progress=progress)
    assert len(out) == 1
