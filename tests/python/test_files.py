"""Loads through the file system: paths that cannot be read, and sizes in a file that no
array could hold."""

import struct

import pytest

import vemo

# ---------------------------------------------------------------------------
# Paths that cannot be read


@pytest.mark.parametrize("as_path", [pytest.param(str, id="str"), pytest.param(lambda p: p, id="pathlib")])
def test_load_of_a_directory_cannot_read_it(tmp_path, as_path):
    with pytest.raises(RuntimeError) as info:
        vemo.load(as_path(tmp_path))
    assert str(info.value) == f"cannot open {tmp_path} for reading"


# ---------------------------------------------------------------------------
# Sizes no array could hold

def u64(*values):
    return struct.pack(f"<{len(values)}Q", *values)


def header(kind):
    return b"VEMO" + struct.pack("<IB", 2, kind)


EMPTY_ID_MAP = b"\x00" + u64(0, 0, 0)


def flat(dim):
    return header(1) + u64(dim, 0, 0) + EMPTY_ID_MAP


def ivf(dim, nlist=100, codebook=b""):
    """An untrained IVF record without vectors; `codebook` is its codebook record, if any."""
    pq = b"\x01" + codebook if codebook else b"\x00"
    return header(2) + u64(dim, nlist, 1, 0) + b"\x00\x00" + u64(0) + pq + u64(0, 0) * nlist + EMPTY_ID_MAP


def codebook(dim, m, ksub):
    return u64(dim, m, ksub, 0)


def refine(base):
    return header(3) + u64(1, 0) + base + u64(0) + EMPTY_ID_MAP


PQ_CENTROIDS = "corrupt file: PQCodebook: centroid array exceeds the addressable size"
PQ_SDC = "corrupt file: PQCodebook: SDC table exceeds the addressable size"

HUGE_SHAPES = [
    pytest.param(flat(2**62), "corrupt file: invalid FlatIndex shape", id="flat-row"),
    pytest.param(ivf(2**56), "corrupt file: invalid IVFIndex shape", id="ivf-centroids"),
    pytest.param(ivf(2**56, codebook=codebook(2**56, 1, 256)), "corrupt file: invalid IVFIndex shape",
                 id="ivf-and-pq-centroids"),
    pytest.param(ivf(8, codebook=codebook(2**62, 1, 256)), PQ_CENTROIDS, id="pq-centroids"),
    pytest.param(ivf(8, codebook=codebook(2**52, 2**52, 256)), PQ_SDC, id="pq-sdc-table"),
    pytest.param(refine(flat(2**62)), "corrupt file: invalid FlatIndex shape", id="refine-flat-row"),
    pytest.param(refine(ivf(8, codebook=codebook(2**62, 2, 16))), PQ_CENTROIDS, id="refine-pq-centroids"),
]


@pytest.mark.parametrize("data, text", HUGE_SHAPES)
def test_sizes_beyond_addressable_memory_are_corrupt(tmp_path, data, text):
    path = tmp_path / "huge.vemo"
    path.write_bytes(data)
    with pytest.raises(RuntimeError) as info:
        vemo.load(path)
    assert str(info.value) == text


def test_shape_builders_make_loadable_files(tmp_path):
    # The cases above differ from these only in their sizes.
    for data, kind in [(flat(8), vemo.FlatIndex), (ivf(8), vemo.IVFIndex), (refine(flat(8)), vemo.RefineIndex),
                       (ivf(8, codebook=u64(8, 2, 1, 8) + bytes(32)), vemo.IVFIndex)]:
        (tmp_path / "ok.vemo").write_bytes(data)
        assert type(vemo.load(tmp_path / "ok.vemo")) is kind
