"""Index files across metrics: L2 files written before metrics existed load and save
back byte for byte, and indexes of the other metrics keep their metric through a file."""

import pathlib
import pickle
import struct

import numpy as np
import pytest

import vemo

pytestmark = pytest.mark.kernels

FIXTURES = pathlib.Path(__file__).parent / "fixtures"
L2_FIXTURES = sorted(p.name for p in FIXTURES.glob("*_l2.vemo"))


@pytest.mark.parametrize("name", L2_FIXTURES)
@pytest.mark.parametrize("mmap", [False, True], ids=["read", "mapped"])
def test_l2_fixture_saves_back_identical(tmp_path, name, mmap):
    original = (FIXTURES / name).read_bytes()
    index = vemo.load(FIXTURES / name, mmap=mmap)
    index.save(tmp_path / name)
    assert (tmp_path / name).read_bytes() == original
    assert vemo.dumps(vemo.loads(original)) == original

METRIC_CODES = {"ip": 1, "cosine": 2}


def built(kind, metric):
    rows = np.random.default_rng(7).standard_normal((60, 8)).astype(np.float32)
    rows[3] = 0.0
    base = vemo.FlatIndex(8, metric=metric)
    index = vemo.RefineIndex(base, 3) if kind == "refine-flat" else base
    index.add(rows)
    index.remove([4])
    return index, rows


KINDS = ["flat", "refine-flat"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("metric", ["ip", "cosine"])
@pytest.mark.parametrize("mmap", [False, True], ids=["read", "mapped"])
def test_other_metrics_round_trip(tmp_path, kind, metric, mmap):
    index, rows = built(kind, metric)
    index.save(tmp_path / "x.vemo")
    back = vemo.load(tmp_path / "x.vemo", mmap=mmap)
    assert back.metric == metric
    for a, b in zip(index.batch_query(rows, 7), back.batch_query(rows, 7)):
        np.testing.assert_array_equal(a, b)
    assert vemo.dumps(back) == (tmp_path / "x.vemo").read_bytes()
    assert pickle.loads(pickle.dumps(back)).metric == metric


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_version_three_header_carries_the_metric_inside_and_out(kind, metric):
    data = vemo.dumps(built(kind, metric)[0])
    code = METRIC_CODES[metric]
    assert data[:10] == b"VEMO" + struct.pack("<IBB", 3, 3 if kind == "refine-flat" else 1, code)
    if kind == "refine-flat":
        # Past the wrapper's k_factor and slot count, the base's own header.
        assert data[26:36] == b"VEMO" + struct.pack("<IBB", 3, 1, code)


DAMAGED = [
    pytest.param("flat", lambda d: d[:9] + b"\x03" + d[10:], "corrupt file: unknown metric", id="metric-3"),
    pytest.param("flat", lambda d: d[:9] + b"\xff" + d[10:], "corrupt file: unknown metric", id="metric-255"),
    pytest.param("flat", lambda d: d[:10], "truncated file", id="no-body"),
    pytest.param("flat", lambda d: d[:9], "truncated file", id="no-metric"),
    pytest.param("flat", lambda d: d[:4] + struct.pack("<I", 4) + d[8:], "unsupported format version",
                 id="version-4"),
    pytest.param("refine-flat", lambda d: d[:35] + b"\x09" + d[36:], "corrupt file: unknown metric",
                 id="nested-metric-9"),
    pytest.param("refine-flat", lambda d: d[:35] + b"\x01" + d[36:],
                 "corrupt file: RefineIndex base has a different metric", id="nested-metric-differs"),
    pytest.param("refine-flat", lambda d: d[:30] + struct.pack("<I", 2) + d[34:35] + d[36:],
                 "corrupt file: RefineIndex base has a different format version", id="nested-version-2"),
]


@pytest.mark.parametrize("kind, damage, text", DAMAGED)
def test_damaged_metric_field_is_refused(tmp_path, kind, damage, text):
    data = damage(vemo.dumps(built(kind, "cosine")[0]))
    path = tmp_path / "bad.vemo"
    path.write_bytes(data)
    for load in (lambda: vemo.loads(data), lambda: vemo.load(path), lambda: vemo.load(path, mmap=True)):
        with pytest.raises(RuntimeError) as info:
            load()
        assert str(info.value) == text
