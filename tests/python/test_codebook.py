import numpy as np
import pytest

import vemo

pytestmark = pytest.mark.kernels

F32 = np.float32


def separated_rows(n, dim):
    """n training rows whose slices differ in every subspace and lie far apart."""
    return (np.arange(n, dtype=F32)[:, None] * F32(8) + np.arange(dim, dtype=F32)[None, :] * F32(0.5)).astype(F32)


def adc_sum(table, code, ksub):
    """The ADC distance as the codebook defines it: float32 adds in subspace order."""
    total = F32(0)
    for i, c in enumerate(code):
        total = F32(total + table[i * ksub + int(c)])
    return total


@pytest.fixture
def known():
    """dim 8, 4 subspaces, 4 centroids, trained on exactly 4 rows: the centroids are those rows."""
    train = separated_rows(4, 8)
    codebook = vemo.PQCodebook(8, 4, 4)
    codebook.train(train, max_iters=5, seed=3)
    return codebook, train


@pytest.fixture
def trained(rng):
    data = rng.standard_normal((400, 8)).astype(F32)
    codebook = vemo.PQCodebook(8, 4, 16)
    codebook.train(data, max_iters=8, seed=11)
    return codebook, data


def test_sizes_are_methods():
    codebook = vemo.PQCodebook(8, 2)
    assert (codebook.dim(), codebook.num_subspaces(), codebook.centroids_per_subspace()) == (8, 2, 256)
    assert callable(codebook.dim) and not isinstance(codebook.dim, int)


def test_result_shapes_and_types(rng):
    codebook = vemo.PQCodebook(8, 2)
    codebook.train(rng.standard_normal((300, 8)).astype(F32), max_iters=2, seed=1)
    x = rng.standard_normal(8).astype(F32)
    code = codebook.encode(x)
    assert code.dtype == np.uint8 and code.shape == (2,)
    table = codebook.compute_adc_table(x)
    assert table.dtype == F32 and table.shape == (512,)
    assert table.flags.c_contiguous and table.flags.writeable
    assert type(codebook.distance_adc(table, code)) is float
    assert type(codebook.distance_sdc(code, code)) is float


@pytest.mark.parametrize("dim, m, ksub", [
    pytest.param(8, 4, 4, id="dsub-2"),
    pytest.param(4, 4, 3, id="dsub-1"),
    pytest.param(6, 1, 5, id="one-subspace"),
    pytest.param(8, 2, 256, id="full-byte"),
])
def test_training_on_exactly_ksub_rows_keeps_the_rows(dim, m, ksub):
    train = separated_rows(ksub, dim)
    codebook = vemo.PQCodebook(dim, m, ksub)
    codebook.train(train, max_iters=4, seed=5)
    dsub = dim // m
    codes = np.array([codebook.encode(row) for row in train])
    for r, row in enumerate(train):
        table = codebook.compute_adc_table(row)
        # Every row is a centroid, so it is encoded without loss.
        assert codebook.distance_adc(table, codes[r]) == 0.0
        # Row i of the table holds the distances to all training slices, in some order.
        for i in range(m):
            part = slice(i * dsub, (i + 1) * dsub)
            expect = np.sort(((train[:, part] - row[part]) ** 2).sum(1))
            np.testing.assert_allclose(np.sort(table[i * ksub:(i + 1) * ksub]), expect, rtol=1e-6)
    # Each subspace gives distinct training rows distinct codes.
    for i in range(m):
        assert len(set(codes[:, i].tolist())) == ksub
    # SDC between two training rows is their exact distance.
    for a, b in [(0, 1), (0, ksub - 1), (1, ksub // 2)]:
        expect = float(((train[a] - train[b]) ** 2).sum())
        assert codebook.distance_sdc(codes[a], codes[b]) == pytest.approx(expect, rel=1e-6)


def test_adc_distance_is_the_float32_sum_of_table_entries(trained, rng):
    codebook, data = trained
    for _ in range(20):
        x = rng.standard_normal(8).astype(F32) * F32(3)
        table = codebook.compute_adc_table(x)
        code = codebook.encode(data[rng.integers(len(data))])
        assert codebook.distance_adc(table, code) == float(adc_sum(table, code, 16))


def test_encode_picks_each_row_minimum(trained, rng):
    codebook, _ = trained
    for _ in range(20):
        x = rng.standard_normal(8).astype(F32)
        table = codebook.compute_adc_table(x).reshape(4, 16)
        np.testing.assert_array_equal(codebook.encode(x), table.argmin(axis=1))


def test_adc_of_own_code_is_the_nearest_combination(known, rng):
    codebook, train = known
    x = rng.uniform(0, 30, 8).astype(F32)
    table = codebook.compute_adc_table(x)
    parts = ((train - x) ** 2).reshape(4, 4, 2).sum(-1)  # rows x subspaces
    assert codebook.distance_adc(table, codebook.encode(x)) == pytest.approx(parts.min(axis=0).sum(), rel=1e-5)


def test_sdc_is_symmetric_with_zero_diagonal(trained, rng):
    codebook, data = trained
    codes = [codebook.encode(row) for row in data[:12]]
    codes.append(rng.integers(0, 16, 4).astype(np.uint8))
    for a in codes:
        assert codebook.distance_sdc(a, a) == 0.0
        for b in codes:
            assert codebook.distance_sdc(a, b) == codebook.distance_sdc(b, a)
            assert codebook.distance_sdc(a, b) >= 0.0


def test_one_centroid_per_subspace(rng):
    data = rng.standard_normal((50, 6)).astype(F32)
    codebook = vemo.PQCodebook(6, 3, 1)
    codebook.train(data, max_iters=3, seed=0)
    x = rng.standard_normal(6).astype(F32)
    code = codebook.encode(x)
    assert code.tolist() == [0, 0, 0]
    assert codebook.distance_sdc(code, code) == 0.0
    mean = data.mean(axis=0, dtype=np.float64)
    expect = ((x - mean) ** 2).sum()
    assert codebook.distance_adc(codebook.compute_adc_table(x), code) == pytest.approx(expect, rel=1e-4)


def test_same_seed_same_codebook(rng):
    data = rng.standard_normal((300, 8)).astype(F32)
    probe = rng.standard_normal((10, 8)).astype(F32)
    built = []
    for seed in [7, 7, 2**32 - 1, 2**32 - 1]:
        codebook = vemo.PQCodebook(8, 2, 16)
        codebook.train(data, max_iters=5, seed=seed)
        built.append((np.stack([codebook.compute_adc_table(p) for p in probe]),
                      np.stack([codebook.encode(p) for p in probe])))
    for first, second in [(0, 1), (2, 3)]:
        np.testing.assert_array_equal(built[first][0], built[second][0])
        np.testing.assert_array_equal(built[first][1], built[second][1])


def test_training_again_replaces_the_centroids():
    codebook = vemo.PQCodebook(4, 2, 3)
    codebook.train(separated_rows(3, 4), max_iters=2, seed=1)
    second = separated_rows(3, 4) + F32(100)
    codebook.train(second, max_iters=2, seed=1)
    for row in second:
        assert codebook.distance_adc(codebook.compute_adc_table(row), codebook.encode(row)) == 0.0


def test_untrained_codebook_encodes_against_zero_centroids(rng):
    codebook = vemo.PQCodebook(6, 3, 5)
    x = rng.standard_normal(6).astype(F32)
    assert codebook.encode(x).tolist() == [0, 0, 0]
    table = codebook.compute_adc_table(x).reshape(3, 5)
    np.testing.assert_allclose(table, np.repeat((x.reshape(3, 2) ** 2).sum(1)[:, None], 5, axis=1), rtol=1e-6)
    with pytest.raises(RuntimeError):
        codebook.distance_sdc(np.zeros(3, np.uint8), np.zeros(3, np.uint8))


def test_equidistant_vector_gets_the_lower_index():
    codebook = vemo.PQCodebook(1, 1, 2)
    codebook.train(np.array([[-1], [1]], F32), max_iters=3, seed=9)
    assert codebook.encode(np.array([0], F32)).tolist() == [0]


@pytest.mark.parametrize("vector", [
    pytest.param([np.nan, 0, 0, 0, 0, 0, 0, 0], id="one-nan"),
    pytest.param([np.nan] * 8, id="all-nan"),
    pytest.param([np.inf, 1, -np.inf, 0, 0, np.nan, 0, 0], id="mixed"),
])
def test_non_finite_vector_encodes_within_range(known, vector):
    codebook, _ = known
    code = codebook.encode(np.array(vector, F32))
    assert code.shape == (4,) and (code < 4).all()


def test_float64_input_is_converted(known, rng):
    codebook, _ = known
    x = rng.uniform(0, 30, 8)
    np.testing.assert_array_equal(codebook.encode(x), codebook.encode(x.astype(F32)))
    np.testing.assert_array_equal(codebook.compute_adc_table(x), codebook.compute_adc_table(x.astype(F32)))


@pytest.mark.parametrize("args, text", [
    pytest.param((0, 1), "dim and num_subspaces must be >= 1", id="dim-0"),
    pytest.param((8, 0), "dim and num_subspaces must be >= 1", id="subspaces-0"),
    pytest.param((0, 0, 0), "dim and num_subspaces must be >= 1", id="all-0"),
    pytest.param((8, 3), "dim must be divisible by num_subspaces", id="not-divisible"),
    pytest.param((8, 16), "dim must be divisible by num_subspaces", id="more-subspaces-than-dim"),
    pytest.param((9, 2, 0), "dim must be divisible by num_subspaces", id="divisibility-first"),
    pytest.param((8, 2, 0), "centroids_per_subspace must be in [1, 256]", id="ksub-0"),
    pytest.param((8, 2, 257), "centroids_per_subspace must be in [1, 256]", id="ksub-257"),
    pytest.param((8, 2, 2**64 - 1), "centroids_per_subspace must be in [1, 256]", id="ksub-max"),
])
def test_constructor_rejects_sizes(args, text):
    with pytest.raises(ValueError) as info:
        vemo.PQCodebook(*args)
    assert str(info.value) == text


ZERO_CODE = np.zeros(4, np.uint8)
GOOD_TABLE = np.zeros(16, F32)

# Rejected calls on the `known` codebook (dim 8, m 4, ksub 4): the call, the
# exception and its exact text (None where the text is the binding library's own).
REJECTED = [
    pytest.param(lambda cb: cb.train(np.zeros((10, 7), F32)),
                 ValueError, "training vector dimension does not match codebook dimension", id="train-width"),
    pytest.param(lambda cb: cb.train(np.zeros((3, 8), F32)),
                 ValueError, "training set must have at least centroids_per_subspace_ vectors", id="train-too-few"),
    pytest.param(lambda cb: cb.train(np.zeros(8, F32)), TypeError, None, id="train-one-dimensional"),
    pytest.param(lambda cb: cb.train(np.zeros((10, 8), F32), seed=-1), TypeError, None, id="seed-negative"),
    pytest.param(lambda cb: cb.train(np.zeros((10, 8), F32), seed=2**32), TypeError, None, id="seed-too-big"),
    pytest.param(lambda cb: cb.train(np.zeros((10, 8), F32), max_iters=-1), TypeError, None, id="iters-negative"),
    pytest.param(lambda cb: cb.encode(np.zeros(7, F32)),
                 ValueError, "vector dimension does not match codebook dimension", id="encode-length"),
    pytest.param(lambda cb: cb.encode(np.zeros((1, 8), F32)), TypeError, None, id="encode-two-dimensional"),
    pytest.param(lambda cb: cb.compute_adc_table(np.zeros(9, F32)),
                 ValueError, "query dimension does not match codebook dimension", id="adc-table-length"),
    pytest.param(lambda cb: cb.distance_adc(np.zeros(15, F32), ZERO_CODE),
                 ValueError, "table must come from compute_adc_table", id="adc-short-table"),
    pytest.param(lambda cb: cb.distance_adc(np.zeros(15, F32), np.zeros(3, np.uint8)),
                 ValueError, "table must come from compute_adc_table", id="adc-table-checked-first"),
    pytest.param(lambda cb: cb.distance_adc(GOOD_TABLE, np.zeros(3, np.uint8)),
                 ValueError, "code length must equal num_subspaces", id="adc-short-code"),
    pytest.param(lambda cb: cb.distance_adc(GOOD_TABLE, np.zeros(5, np.uint8)),
                 ValueError, "code length must equal num_subspaces", id="adc-long-code"),
    pytest.param(lambda cb: cb.distance_adc(GOOD_TABLE, np.array([0, 0, 0, 4], np.uint8)),
                 ValueError, "code entries must be below centroids_per_subspace", id="adc-code-byte-ksub"),
    pytest.param(lambda cb: cb.distance_adc(GOOD_TABLE, np.array([255, 0, 0], np.uint8)),
                 ValueError, "code length must equal num_subspaces", id="adc-length-before-values"),
    pytest.param(lambda cb: cb.distance_sdc(np.zeros(3, np.uint8), ZERO_CODE),
                 ValueError, "code length must equal num_subspaces", id="sdc-short-first"),
    pytest.param(lambda cb: cb.distance_sdc(ZERO_CODE, np.zeros(5, np.uint8)),
                 ValueError, "code length must equal num_subspaces", id="sdc-long-second"),
    pytest.param(lambda cb: cb.distance_sdc(np.array([4, 0, 0, 0], np.uint8), ZERO_CODE),
                 ValueError, "code entries must be below centroids_per_subspace", id="sdc-byte-first"),
    pytest.param(lambda cb: cb.distance_sdc(ZERO_CODE, np.array([0, 0, 0, 255], np.uint8)),
                 ValueError, "code entries must be below centroids_per_subspace", id="sdc-byte-second"),
    pytest.param(lambda cb: cb.distance_sdc(np.array([9, 0, 0, 0], np.uint8), np.zeros(3, np.uint8)),
                 ValueError, "code length must equal num_subspaces", id="sdc-lengths-before-values"),
    pytest.param(lambda cb: cb.encode_batch(np.zeros((3, 7), F32)),
                 ValueError, "vector dimension does not match codebook dimension", id="encode-batch-width"),
    pytest.param(lambda cb: cb.encode_batch(np.zeros(8, F32)), TypeError, None, id="encode-batch-one-dimensional"),
    pytest.param(lambda cb: cb.decode(np.zeros(3, np.uint8)),
                 ValueError, "code length must equal num_subspaces", id="decode-short-code"),
    pytest.param(lambda cb: cb.decode(np.array([0, 0, 4, 0], np.uint8)),
                 ValueError, "code entries must be below centroids_per_subspace", id="decode-code-byte-ksub"),
    pytest.param(lambda cb: cb.decode(np.array([255, 0, 0], np.uint8)),
                 ValueError, "code length must equal num_subspaces", id="decode-length-before-values"),
    pytest.param(lambda cb: cb.decode(np.zeros((1, 4), np.uint8)), TypeError, None, id="decode-two-dimensional"),
    pytest.param(lambda cb: cb.decode_batch(np.zeros((2, 5), np.uint8)),
                 ValueError, "code length must equal num_subspaces", id="decode-batch-long-codes"),
    pytest.param(lambda cb: cb.decode_batch(np.array([[0, 0, 0, 0], [0, 3, 0, 200]], np.uint8)),
                 ValueError, "code entries must be below centroids_per_subspace", id="decode-batch-byte-in-row-2"),
    pytest.param(lambda cb: cb.decode_batch(np.zeros(4, np.uint8)), TypeError, None,
                 id="decode-batch-one-dimensional"),
]


@pytest.mark.parametrize("call, exc, text", REJECTED)
def test_rejected_call_leaves_the_codebook_as_it_was(known, rng, call, exc, text):
    codebook, train = known
    probes = np.vstack([train, rng.uniform(0, 30, (5, 8)).astype(F32)])

    def snapshot():
        return (np.stack([codebook.compute_adc_table(p) for p in probes]),
                np.stack([codebook.encode(p) for p in probes]))

    before = snapshot()
    with pytest.raises(exc) as info:
        call(codebook)
    if text is not None:
        assert str(info.value) == text
    after = snapshot()
    np.testing.assert_array_equal(after[0], before[0])
    np.testing.assert_array_equal(after[1], before[1])
    assert codebook.distance_sdc(after[1][0], after[1][1]) > 0.0


def test_failed_training_leaves_an_untrained_codebook_untrained():
    codebook = vemo.PQCodebook(4, 2, 8)
    with pytest.raises(ValueError):
        codebook.train(np.zeros((7, 4), F32))
    with pytest.raises(RuntimeError):
        codebook.distance_sdc(np.zeros(2, np.uint8), np.zeros(2, np.uint8))


def test_no_instance_attributes():
    codebook = vemo.PQCodebook(4, 2)
    with pytest.raises(AttributeError):
        codebook.extra = 1
