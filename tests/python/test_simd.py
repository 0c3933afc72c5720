"""The kernel set chosen at import: VEMO_SIMD, its errors, and identical results from every set."""
import os
import pathlib
import pickle
import subprocess
import sys

import numpy as np
import pytest

import vemo

pytestmark = pytest.mark.kernels

SETS = ("avx2", "avx512")


def cpu_flags():
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    return set()


HAS_AVX512 = {"avx512f", "avx512bw", "avx512dq", "avx512vl"} <= cpu_flags()
needs_avx512 = pytest.mark.skipif(not HAS_AVX512, reason="this CPU has no AVX-512: only the avx2 set runs here")


def run_child(code, simd, *args, timeout=300):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    if simd is None:
        env.pop("VEMO_SIMD", None)
    else:
        env["VEMO_SIMD"] = simd
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], env=env, capture_output=True, text=True,
                          timeout=timeout)


def test_automatic_choice_is_the_widest_set_the_cpu_has():
    child = run_child("import vemo; print(vemo.simd())", None)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == ("avx512" if HAS_AVX512 else "avx2")


@pytest.mark.parametrize("value, expected", [
    ("", "avx512" if HAS_AVX512 else "avx2"),
    ("avx2", "avx2"),
    pytest.param("avx512", "avx512", marks=needs_avx512),
])
def test_vemo_simd_selects_the_set(value, expected):
    child = run_child("import vemo; print(vemo.simd(), vemo.FlatIndex.__module__, vemo.__doc__)", value)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split(" ", 2)[:2] == [expected, "vemo"]
    assert child.stdout.split(" ", 2)[2].strip() == vemo.__doc__


VALID = "avx2 or avx512" if HAS_AVX512 else "avx2"


@pytest.mark.parametrize("value, text", [
    ("sse", f"VEMO_SIMD must be {VALID} on this CPU, or empty for automatic, not 'sse'"),
    ("AVX2", f"VEMO_SIMD must be {VALID} on this CPU, or empty for automatic, not 'AVX2'"),
    (" avx2", f"VEMO_SIMD must be {VALID} on this CPU, or empty for automatic, not ' avx2'"),
    pytest.param("avx512", "VEMO_SIMD=avx512 needs a CPU with AVX-512 (F, BW, DQ and VL); valid values on this one: "
                 "avx2, or empty for automatic",
                 marks=pytest.mark.skipif(HAS_AVX512, reason="this CPU has AVX-512, so avx512 is valid")),
])
def test_bad_vemo_simd_raises_import_error(value, text):
    code = ("try:\n    import vemo\nexcept ImportError as e:\n    print(repr(str(e)))\n"
            "else:\n    print('imported')")
    child = run_child(code, value)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == repr(text)


# Everything that rests on a kernel, computed by one kernel set in a child
# process and pickled to argv[1].
CHILD = r"""
import pickle, sys
import numpy as np
import vemo

gen = np.random.default_rng(8)
out = {"simd": vemo.simd(), "l2": [], "cosine": []}
for d in range(1, 1001):
    a = gen.standard_normal((3, d)).astype(np.float32)
    b = gen.standard_normal((3, d)).astype(np.float32)
    out["l2"].append(vemo.l2_distance(a, b))
    out["cosine"].append(vemo.cosine_distance(a, b))

dim = 36
data = gen.standard_normal((3000, dim)).astype(np.float32)
queries = gen.standard_normal((40, dim)).astype(np.float32)
for metric in ("l2", "ip", "cosine"):
    flat = vemo.FlatIndex(dim, metric=metric)
    flat.add(data)
    out["flat", metric] = (flat.batch_query(queries, 10), [flat.query(q, 10) for q in queries[:5]])
    for pq in (None, (9, 256), (12, 16)):
        ivf = vemo.IVFIndex(dim, 100, 8, metric=metric)
        if pq is not None:
            ivf.enable_pq(*pq)
        ivf.train(data, seed=3)
        ivf.add(data)
        out["ivf", metric, pq] = (vemo.dumps(ivf), ivf.batch_query(queries, 10),
                                  [ivf.query(q, 10) for q in queries[:5]])
        if pq is not None and metric == "l2":
            ivf.precomputed_tables = False
            out["ivf-direct", pq] = ivf.batch_query(queries, 10)
    base = vemo.IVFIndex(dim, 100, 16, metric=metric)
    base.enable_pq(9, 256)
    base.train(data, seed=4)
    refine = vemo.RefineIndex(base, 4)
    refine.add(data)
    out["refine", metric] = (vemo.dumps(refine), refine.batch_query(queries, 10))
    # The walk on codes decides which rows the graph links and which it returns.
    graph = vemo.HNSWIndex(dim, 8, 40, 24, metric=metric, seed=6)
    graph.add(data)
    out["hnsw", metric] = (vemo.dumps(graph), graph.batch_query(queries, 10),
                           [graph.query(q, 10) for q in queries[:5]], graph.batch_range_query(queries[:5], 20.0))
with open(sys.argv[1], "wb") as f:
    pickle.dump(out, f)
"""


@needs_avx512
def test_every_set_gives_the_same_bits(tmp_path):
    results = {}
    for simd in SETS:
        child = run_child(CHILD, simd, tmp_path / simd)
        assert child.returncode == 0, child.stderr
        results[simd] = pickle.loads((tmp_path / simd).read_bytes())
        assert results[simd].pop("simd") == simd
    narrow, wide = results["avx2"], results["avx512"]
    assert narrow.keys() == wide.keys()
    for key in narrow:
        # pickle gives every array's bytes, NaN and signed zeros included.
        assert pickle.dumps(narrow[key]) == pickle.dumps(wide[key]), key
