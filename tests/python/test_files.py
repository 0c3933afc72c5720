"""Saves and loads through the file system: saves that race for one path, paths that are
not regular files, and sizes in a file that no array could hold."""

import os
import socket
import stat
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import vemo

pytestmark = pytest.mark.kernels

DIM = 16
ROUNDS = 12
# A bound on a hang, not on speed: a round of saves takes a fraction of a second.
LIVENESS_SECONDS = 120


def rows(seed, count):
    return np.random.default_rng(seed).random((count, DIM), dtype=np.float32)


def filled(seed, count):
    index = vemo.FlatIndex(DIM)
    index.add(rows(seed, count))
    return index


def assert_one_of(path, variants):
    """The file at path loads and is exactly one of the variants (seed, count)."""
    loaded = vemo.load(path)
    matches = {(seed, count) for seed, count in variants if loaded.size() == count}
    assert len(matches) == 1
    seed, count = matches.pop()
    data = rows(seed, count)
    ids, dist = loaded.batch_query(data[::97], 1)
    assert ids[:, 0].tolist() == list(range(0, count, 97)) and (dist == 0).all()


# ---------------------------------------------------------------------------
# Saves that race for one path


@pytest.mark.parametrize("same_index", [pytest.param(True, id="one-index"), pytest.param(False, id="two-indexes")])
def test_threads_saving_to_one_path(tmp_path, same_index):
    # Both records span many file-stream buffers, so the writes of two saves overlap.
    variants = [(1, 3000), (1, 3000)] if same_index else [(1, 3000), (2, 3001)]
    first = filled(*variants[0])
    indexes = [first, first] if same_index else [first, filled(*variants[1])]
    path = tmp_path / "shared.vemo"
    start = threading.Barrier(2)
    errors = []

    def save(index):
        try:
            start.wait()
            # Back-to-back saves: one may start while the other still waits for the last.
            for _ in range(3):
                index.save(path)
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    for _ in range(ROUNDS):
        threads = [threading.Thread(target=save, args=(index,)) for index in indexes]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(LIVENESS_SECONDS)
            assert not thread.is_alive(), "a save never finished"
        assert errors == []
        assert_one_of(path, variants)
        assert os.listdir(tmp_path) == ["shared.vemo"]


# Saves variant `seed` over a path again and again once the parent says go.
SAVER = """
import sys
import numpy as np
import vemo
seed, count, path, rounds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
index = vemo.FlatIndex({dim})
index.add(np.random.default_rng(seed).random((count, {dim}), dtype=np.float32))
print("ready", flush=True)
sys.stdin.readline()
for _ in range(rounds):
    index.save(path)
""".format(dim=DIM)


def test_processes_saving_to_one_path_while_it_is_read(tmp_path):
    path = tmp_path / "shared.vemo"
    variants = [(1, 3000), (2, 3001)]
    filled(*variants[0]).save(path)
    children = [subprocess.Popen([sys.executable, "-c", SAVER, str(seed), str(count), str(path), "30"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for seed, count in variants]
    try:
        for child in children:
            assert child.stdout.readline() == "ready\n", child.stderr.read()
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        # Whenever it is read, the path holds one complete index.
        deadline = time.monotonic() + LIVENESS_SECONDS
        while any(child.poll() is None for child in children):
            assert_one_of(path, variants)
            assert time.monotonic() < deadline, "the saves never finished"
        for child in children:
            assert child.wait() == 0, child.stderr.read()
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
            for stream in (child.stdin, child.stdout, child.stderr):
                stream.close()
    assert_one_of(path, variants)
    assert os.listdir(tmp_path) == ["shared.vemo"]


# ---------------------------------------------------------------------------
# Paths that are not regular files


def make_fifo(path):
    os.mkfifo(path)


def make_directory(path):
    path.mkdir()


def make_device(path):
    # A node of its own for the null device: an unfixed save replaces this one,
    # never the system's /dev/null.
    if os.geteuid() != 0:
        pytest.skip("creating a device node needs root")
    os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))


def make_socket(path):
    if len(os.fsencode(path)) >= 108:
        pytest.skip("the temporary path is too long for a socket address")
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    server.close()


@pytest.mark.parametrize("make, is_kind", [
    pytest.param(make_fifo, stat.S_ISFIFO, id="fifo"),
    pytest.param(make_directory, stat.S_ISDIR, id="directory"),
    pytest.param(make_device, stat.S_ISCHR, id="device"),
    pytest.param(make_socket, stat.S_ISSOCK, id="socket"),
])
def test_save_over_a_file_that_is_not_regular_is_refused(tmp_path, make, is_kind):
    path = tmp_path / "special"
    make(path)
    with pytest.raises(RuntimeError) as info:
        filled(1, 10).save(path)
    assert str(info.value) == f"cannot save over {path}: not a regular file"
    assert is_kind(os.lstat(path).st_mode)
    assert os.listdir(tmp_path) == ["special"]


def test_save_over_a_symlink_replaces_the_link_only(tmp_path):
    # Documented behaviour: the link is replaced, whatever it points to.
    target = tmp_path / "fifo"
    os.mkfifo(target)
    link = tmp_path / "link.vemo"
    link.symlink_to(target)
    filled(1, 10).save(link)
    assert stat.S_ISREG(os.lstat(link).st_mode) and stat.S_ISFIFO(os.lstat(target).st_mode)
    assert_one_of(link, [(1, 10)])
    assert sorted(os.listdir(tmp_path)) == ["fifo", "link.vemo"]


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
