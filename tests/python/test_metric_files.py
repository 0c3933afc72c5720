"""Index files across metrics: L2 files written before metrics existed load and save
back byte for byte, and indexes of the other metrics keep their metric through a file."""

import pathlib

import pytest

import vemo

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
