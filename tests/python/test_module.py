import inspect
import os
import pathlib
import re

import numpy as np
import pytest

import vemo

pytestmark = pytest.mark.kernels

EXPECTED_ATTRIBUTES = [
    "__version__", "l2_distance", "cosine_distance", "set_num_threads", "num_threads",
    "Index", "FlatIndex", "PQDistance", "IVFIndex", "RefineIndex",
    "IndexType", "IndexOptions", "PQCodebook", "make_index", "load", "dumps", "loads", "simd",
    "HNSWIndex",
]


def project_version():
    """The version line of pyproject.toml, the one place that spells it."""
    text = (pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml").read_text()
    return re.search(r'^version = "([^"]+)"$', text, re.MULTILINE).group(1)


# Test-only switches, not part of the public surface.
PRIVATE_ATTRIBUTES = ["_set_fast_scan", "_fast_scan_enabled"]


def test_attributes_in_registration_order():
    own = [k for k in vars(vemo) if not (k.startswith("__") and k != "__version__")]
    assert [k for k in own if not k.startswith("_") or k == "__version__"] == EXPECTED_ATTRIBUTES
    assert [k for k in own if k.startswith("_") and k != "__version__"] == PRIVATE_ATTRIBUTES
    assert vemo.__doc__ == "vemo: Quantized Approximate Nearest Neighbors (Flat, IVF, PQ, re-ranking)"
    assert vemo.__version__ == project_version()


@pytest.mark.parametrize("func, doc", [
    (vemo.l2_distance, "Squared L2 distance between rows of two (M, D) float32 arrays."),
    (vemo.cosine_distance, "Cosine distance between rows of two (M, D) float32 arrays."),
    (vemo.set_num_threads, "Threads for batch queries, batch adds and PQ training; 0 = one per core (default). "
                           "Does not limit BLAS's own threads (VECLIB_MAXIMUM_THREADS / OPENBLAS_NUM_THREADS)."),
    (vemo.num_threads, "Thread count parallel work will use (resolves the 0 default to the core count)."),
])
def test_function_docstrings(func, doc):
    assert func.__doc__.split("\n\n", 1)[1] == doc


def test_distances_match_numpy(rng):
    a = rng.standard_normal((50, 37)).astype(np.float32)
    b = rng.standard_normal((50, 37)).astype(np.float32)
    l2 = vemo.l2_distance(a, b)
    assert l2.dtype == np.float32 and l2.shape == (50,)
    np.testing.assert_allclose(l2, ((a - b) ** 2).sum(1), rtol=1e-5)
    cos = vemo.cosine_distance(a, b)
    expect = 1 - (a * b).sum(1) / (np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1))
    np.testing.assert_allclose(cos, expect, rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(vemo.l2_distance(a, a), np.zeros(50, np.float32))


def test_float64_input_is_converted(rng):
    a = rng.standard_normal((4, 9))
    b = rng.standard_normal((4, 9))
    np.testing.assert_array_equal(vemo.l2_distance(a, b),
                                  vemo.l2_distance(a.astype(np.float32), b.astype(np.float32)))
    # Fortran order is converted too.
    np.testing.assert_array_equal(vemo.cosine_distance(np.asfortranarray(a), b),
                                  vemo.cosine_distance(a.astype(np.float32), b.astype(np.float32)))


@pytest.mark.parametrize("rows, cols", [(0, 5), (4, 0), (0, 0)])
def test_empty_and_zero_width(rows, cols):
    a = np.zeros((rows, cols), np.float32)
    l2, cos = vemo.l2_distance(a, a), vemo.cosine_distance(a, a)
    assert l2.shape == (rows,) and cos.shape == (rows,)
    np.testing.assert_array_equal(l2, np.zeros(rows, np.float32))
    np.testing.assert_array_equal(cos, np.ones(rows, np.float32))


@pytest.mark.parametrize("func", [vemo.l2_distance, vemo.cosine_distance])
@pytest.mark.parametrize("shape_b", [(4, 3), (3, 5)])
def test_shape_mismatch(func, shape_b):
    with pytest.raises(ValueError, match="^a and b must have the same shape$"):
        func(np.zeros((3, 4), np.float32), np.zeros(shape_b, np.float32))


@pytest.mark.parametrize("call", [
    lambda: vemo.l2_distance([[1.0, 2.0]], [[1.0, 2.0]]),
    lambda: vemo.l2_distance(np.zeros(3, np.float32), np.zeros(3, np.float32)),
    lambda: vemo.set_num_threads(-1),
    lambda: vemo.set_num_threads(1.5),
], ids=["lists", "one-dimensional", "negative-count", "float-count"])
def test_non_matching_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_thread_setting():
    vemo.set_num_threads(0)
    assert vemo.num_threads() == max(1, os.cpu_count())
    vemo.set_num_threads(3)
    assert vemo.num_threads() == 3
    vemo.set_num_threads(np.uint8(5))  # integer-index objects match in the conversion pass
    assert vemo.num_threads() == 5


def test_result_owns_its_memory(rng):
    a = rng.standard_normal((1000, 8)).astype(np.float32)
    out = vemo.l2_distance(a, a + 1)
    del a
    assert out.flags.c_contiguous and out.flags.writeable
    np.testing.assert_allclose(out, np.full(1000, 8.0, np.float32), rtol=1e-6)
