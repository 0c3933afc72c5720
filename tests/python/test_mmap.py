"""Indexes loaded through a read-only mapping of their file: the same answers and bytes as
a normal load, changes that copy before they write, and the same errors for damaged files."""

import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import vemo

DIM = 8  # the `blobs` fixture: 100 clusters of 10 rows, dim 8


def make_flat(blobs, build_ivf):
    index = vemo.FlatIndex(DIM)
    index.add(blobs)
    return index


def make_flat_custom(blobs, build_ivf):
    index = vemo.FlatIndex(DIM, custom_ids=True)
    index.add(blobs, ids=np.arange(len(blobs)) * 3 + 5000)
    return index


def make_ivf_raw(blobs, build_ivf):
    # Every list probed: a batch goes through the per-list matrix products.
    return build_ivf(nprobe=100)


def make_ivf_pq(blobs, build_ivf):
    return build_ivf(pq=(4, 16), nprobe=20)


def make_refine_flat(blobs, build_ivf):
    refine = vemo.RefineIndex(vemo.FlatIndex(DIM), k_factor=3)
    refine.add(blobs)
    return refine


def make_refine_ivf_pq(blobs, build_ivf):
    refine = vemo.RefineIndex(build_ivf(pq=(4, 16), nprobe=20, fill=False), k_factor=4)
    refine.add(blobs)
    return refine


def make_removed(blobs, build_ivf):
    index = make_flat(blobs, build_ivf)
    index.remove(list(range(0, 1000, 7)))
    return index


def make_ivf_removed(blobs, build_ivf):
    index = make_ivf_raw(blobs, build_ivf)
    index.remove(list(range(3, 1000, 11)))
    return index


def make_hnsw(blobs, build_ivf):
    index = vemo.HNSWIndex(DIM, 8, 40, 16, seed=9)
    index.add(blobs)
    index.remove(list(range(5, 1000, 13)))
    return index


def make_refine_hnsw(blobs, build_ivf):
    refine = vemo.RefineIndex(vemo.HNSWIndex(DIM, 4, 20, 8, metric="cosine", seed=3), k_factor=3)
    refine.add(blobs)
    return refine


KINDS = [
    pytest.param(make_flat, id="flat"),
    pytest.param(make_flat_custom, id="flat-custom-ids"),
    pytest.param(make_ivf_raw, id="ivf-raw"),
    pytest.param(make_ivf_pq, id="ivf-pq"),
    pytest.param(make_refine_flat, id="refine-flat"),
    pytest.param(make_refine_ivf_pq, id="refine-ivf-pq"),
    pytest.param(make_removed, id="flat-removed"),
    pytest.param(make_ivf_removed, id="ivf-raw-removed"),
    pytest.param(make_hnsw, id="hnsw-removed"),
    pytest.param(make_refine_hnsw, id="refine-hnsw-cosine"),
]


@pytest.fixture
def saved(blobs, build_ivf, tmp_path):
    """Saves the index a KINDS entry builds; returns (path, the file's bytes)."""
    def save(make):
        path = tmp_path / "index.vemo"
        make(blobs, build_ivf).save(path)
        return path, path.read_bytes()
    return save


def queries(blobs):
    # 40 rows: batch searches take their matrix-product paths from 32 queries on.
    gen = np.random.default_rng(99)
    noisy = blobs[::25] + gen.normal(0, 0.3, (40, DIM)).astype(np.float32)
    return np.ascontiguousarray(noisy, np.float32)


def assert_same_answers(got, want, qs):
    for k in (1, 5):
        g, w = got.batch_query(qs, k), want.batch_query(qs, k)
        np.testing.assert_array_equal(g[0], w[0])
        np.testing.assert_array_equal(g[1], w[1])
    for q in qs[:6]:
        g, w = got.query(q, 7), want.query(q, 7)
        np.testing.assert_array_equal(g[0], w[0])
        np.testing.assert_array_equal(g[1], w[1])


def save_bytes(index, path):
    index.save(path)
    return path.read_bytes()


@pytest.mark.parametrize("make", KINDS)
def test_mapped_load_answers_and_saves_as_a_normal_load(saved, blobs, tmp_path, make):
    path, image = saved(make)
    plain, mapped = vemo.load(path), vemo.load(path, mmap=True)
    assert type(mapped) is type(plain) and mapped.size() == plain.size()
    assert_same_answers(mapped, plain, queries(blobs))
    assert save_bytes(mapped, tmp_path / "again.vemo") == image


def add_rows(index, blobs, custom):
    rows = blobs[3::40] + np.float32(0.25)
    index.add(rows, ids=np.arange(len(rows)) + 90000 if custom else None)


def remove_ids(index, custom):
    first, step = (5000, 3) if custom else (0, 1)
    return index.remove([first + step * i for i in (2, 9, 10, 11, 500)])


@pytest.mark.parametrize("make", KINDS)
def test_changes_on_a_mapped_index_copy_and_leave_the_file(saved, blobs, tmp_path, make):
    path, image = saved(make)
    plain, mapped = vemo.load(path), vemo.load(path, mmap=True)
    custom = make is make_flat_custom
    for index in (plain, mapped):
        add_rows(index, blobs, custom)
    assert remove_ids(mapped, custom) == remove_ids(plain, custom) > 0
    assert path.read_bytes() == image
    assert_same_answers(mapped, plain, queries(blobs))
    assert save_bytes(mapped, tmp_path / "m.vemo") == save_bytes(plain, tmp_path / "p.vemo")


@pytest.mark.parametrize("make", [KINDS[0], KINDS[2], KINDS[3], KINDS[5]])
@pytest.mark.parametrize("then", ["replace-by-save", "unlink"])
def test_mapped_index_outlives_its_file_name(saved, blobs, tmp_path, make, then):
    path, image = saved(make)
    mapped = vemo.load(path, mmap=True)
    qs = queries(blobs)
    want = vemo.load(path)
    if then == "unlink":
        os.unlink(path)
    else:
        other = vemo.FlatIndex(DIM)
        other.add(blobs[:10] * np.float32(2))
        other.save(path)
        assert path.read_bytes() != image
    assert_same_answers(mapped, want, qs)
    assert save_bytes(mapped, tmp_path / "again.vemo") == image


def test_mmap_is_a_keyword(saved, tmp_path):
    path, _ = saved(make_flat)
    with pytest.raises(TypeError):
        vemo.load(path, True)


# Damaged files


def put_u64(image, at, value):
    return image[:at] + struct.pack("<Q", value) + image[at + 8:]


def damaged_variants(image):
    """Damaged copies of one valid file, by name."""
    out = {
        "empty": b"",
        "header-only": image[:9],
        "kind-9": image[:8] + b"\x09" + image[9:],
        "one-byte-more": image + b"\x00",
        "one-byte-less": image[:-1],
    }
    for frac in (0.1, 0.33, 0.5, 0.9):
        out[f"cut-at-{frac}"] = image[:int(len(image) * frac)]
    # A count or size field claiming far more than the file holds, at every
    # offset in the fixed fields, the first arrays and the nested header of a
    # wrapper; two values: above any bound, and just above the file's size.
    for at in range(9, 80):
        out[f"huge-u64-at-{at}"] = put_u64(image, at, 2**62)
        out[f"long-u64-at-{at}"] = put_u64(image, at, len(image) // 4 + 1)
    return out


def outcome(path, mmap):
    try:
        index = vemo.load(path, mmap=mmap)
    except Exception as e:  # the class and the message are what is compared
        return type(e), str(e)
    return type(index), index.size()


@pytest.mark.parametrize("make", KINDS[:6])
def test_damaged_file_fails_the_same_when_mapped(saved, tmp_path, make):
    _, image = saved(make)
    seen = set()
    for name, data in damaged_variants(image).items():
        path = tmp_path / f"{name}.vemo"
        path.write_bytes(data)
        plain, mapped = outcome(path, False), outcome(path, True)
        assert mapped == plain, name
        seen.add(plain[0])
        path.unlink()
    assert RuntimeError in seen


@pytest.mark.parametrize("where", ["missing", "directory"])
def test_unreadable_path_fails_the_same_when_mapped(tmp_path, where):
    path = tmp_path / "x.vemo"
    if where == "directory":
        path.mkdir()
    plain, mapped = outcome(path, False), outcome(path, True)
    assert mapped == plain == (RuntimeError, f"cannot open {path} for reading")


# A writer on the far end of a named pipe hands over one record per opening.
# A mapped load of a path that is not a regular file must open it only once,
# as a normal load does; an extra opening to learn its type takes the writer's
# record with it, and the load then waits for a writer that never comes. In a
# child process, since the failure is a hang.
PIPE_CHILD = """
import os
import sys
import vemo

pipe, record = sys.argv[1], open(sys.argv[2], "rb").read()
for _ in range(20):
    writer = os.fork()
    if writer == 0:
        out = os.open(pipe, os.O_WRONLY)
        os.write(out, record)
        os._exit(0)
    index = vemo.load(pipe, mmap=True)
    os.waitpid(writer, 0)
    assert vemo.dumps(index) == record
"""


def test_named_pipe_is_opened_once_when_mapped(saved, tmp_path):
    path, _ = saved(make_flat)
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    child = subprocess.run([sys.executable, "-c", PIPE_CHILD, str(pipe), str(path)],
                           capture_output=True, timeout=60)
    assert child.returncode == 0, child.stderr.decode()
