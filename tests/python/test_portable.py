"""Indexes and codebooks that leave the process: bytes, pickles, copies and file objects."""

import concurrent.futures
import copy
import io
import multiprocessing
import os
import pickle
import struct
import threading

import numpy as np
import pytest

import vemo
from conftest import BLOB_DIM
# The damaged records of the file tests, fed to loads instead of load.
from test_files import HUGE_SHAPES
from test_flat import CORRUPT
from test_ivf import CORRUPT_IVF, ivf_files, ivf_layout  # noqa: F401 (ivf_files is a fixture)
from test_refine import CORRUPT_REFINE, refine_files  # noqa: F401 (refine_files is a fixture)

F32 = np.float32


# ---------------------------------------------------------------------------
# A table of indexes, one per kind and state, built on the `blobs` fixture


def flat(blobs, custom=False):
    index = vemo.FlatIndex(BLOB_DIM, custom_ids=custom)
    index.add(blobs, ids=np.arange(len(blobs)) * 3 + 7 if custom else None)
    index.remove([7, 10, 13] if custom else [0, 1, 2])
    return index


def ivf(blobs, pq=None, trained=True, fill=True, nprobe=4, sdc=False, tables=True):
    index = vemo.IVFIndex(BLOB_DIM, 100, nprobe)
    if pq is not None:
        index.enable_pq(*pq)
    if not tables:
        index.precomputed_tables = False
    if trained:
        index.train(blobs, seed=7)
    if fill:
        index.add(blobs)
    if sdc:
        index.pq_distance = vemo.PQDistance.SDC
    return index


def refine(base, blobs, k_factor=3):
    index = vemo.RefineIndex(base, k_factor)
    index.add(blobs)
    index.remove([5])
    return index


def hnsw(blobs, custom=False):
    index = vemo.HNSWIndex(BLOB_DIM, 6, 30, 12, custom_ids=custom, seed=4)
    index.add(blobs, ids=np.arange(len(blobs)) * 3 + 7 if custom else None)
    index.remove([7, 10] if custom else [0, 1])
    return index


KINDS = {
    "flat-empty": lambda b: vemo.FlatIndex(BLOB_DIM),
    "flat": flat,
    "flat-custom-ids": lambda b: flat(b, custom=True),
    "ivf-raw-untrained": lambda b: ivf(b, trained=False, fill=False),
    "ivf-pq-untrained": lambda b: ivf(b, pq=(4, 16), trained=False, fill=False),
    "ivf-pq-untrained-no-tables": lambda b: ivf(b, pq=(4, 16), trained=False, fill=False, tables=False),
    "ivf-raw": ivf,
    "ivf-pq": lambda b: ivf(b, pq=(4, 16)),
    "ivf-pq-no-tables": lambda b: ivf(b, pq=(4, 16), tables=False),
    "ivf-pq-sdc": lambda b: ivf(b, pq=(2, 16), sdc=True, nprobe=9),
    "refine-flat": lambda b: refine(vemo.FlatIndex(BLOB_DIM), b),
    "refine-ivf-pq": lambda b: refine(ivf(b, pq=(4, 16), fill=False, nprobe=2, tables=False), b, k_factor=5),
    "hnsw-empty": lambda b: vemo.HNSWIndex(BLOB_DIM, seed=1),
    "hnsw": hnsw,
    "hnsw-custom-ids": lambda b: hnsw(b, custom=True),
    "refine-hnsw": lambda b: refine(vemo.HNSWIndex(BLOB_DIM, 4, 20, 8, seed=2), b),
}


@pytest.fixture(params=list(KINDS))
def original(request, blobs):
    return KINDS[request.param](blobs)


def settings(index):
    """Everything a user can set on an index, its base's included."""
    out = {"type": type(index), "dim": index.dim(), "size": index.size()}
    if isinstance(index, vemo.RefineIndex):
        out["k_factor"] = index.k_factor
        out["base"] = settings(index.base)
    if isinstance(index, vemo.IVFIndex):
        out.update(nprobe=index.nprobe, pq_distance=index.pq_distance, tables=index.precomputed_tables)
    return out


def answers_queries(index):
    ivf_part = index.base if isinstance(index, vemo.RefineIndex) else index
    trained = not isinstance(ivf_part, vemo.IVFIndex) or "untrained" not in repr(ivf_part)
    return trained and index.size() > 0


def assert_same_answers(copy_, original_, blobs):
    if not answers_queries(original_):
        return
    queries = blobs[::37] + F32(0.25)
    for a, b in zip(copy_.batch_query(queries, 7), original_.batch_query(queries, 7)):
        np.testing.assert_array_equal(a, b)
    for q in queries[:5]:
        for a, b in zip(copy_.query(q, 7), original_.query(q, 7)):
            np.testing.assert_array_equal(a, b)


def assert_exact_copy(copy_, original_, blobs):
    assert copy_ is not original_
    assert settings(copy_) == settings(original_)
    assert vemo.dumps(copy_) == vemo.dumps(original_)
    assert_same_answers(copy_, original_, blobs)


def out_of_band(obj):
    buffers = []
    data = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
    return pickle.loads(data, buffers=buffers)


COPIES = [pytest.param(lambda x, p=p: pickle.loads(pickle.dumps(x, protocol=p)), id=f"pickle-{p}")
          for p in range(pickle.HIGHEST_PROTOCOL + 1)] + [
    pytest.param(out_of_band, id="pickle-5-out-of-band"),
    pytest.param(copy.copy, id="copy"),
    pytest.param(copy.deepcopy, id="deepcopy"),
]


@pytest.mark.parametrize("make_copy", COPIES)
def test_pickle_and_copy_are_exact(original, blobs, make_copy):
    assert_exact_copy(make_copy(original), original, blobs)


def test_out_of_band_pickle_holds_no_record():
    index = vemo.FlatIndex(64)
    index.add(np.ones((1000, 64), F32))
    buffers = []
    data = pickle.dumps(index, protocol=5, buffer_callback=buffers.append)
    assert len(data) < 1000 and len(buffers) == 1
    assert bytes(buffers[0].raw()) == vemo.dumps(index)


def test_settings_outside_the_file_travel_by_pickle_only(blobs):
    index = ivf(blobs, pq=(4, 16), tables=False)
    assert index.precomputed_tables is False
    assert pickle.loads(pickle.dumps(index)).precomputed_tables is False
    # The bytes are the file's, which do not hold it: a load has the default.
    assert vemo.loads(vemo.dumps(index)).precomputed_tables is True


def test_untrained_index_keeps_its_setting_through_training(blobs):
    copied = copy.deepcopy(ivf(blobs, pq=(4, 16), trained=False, fill=False, tables=False))
    copied.train(blobs, seed=7)
    assert copied.precomputed_tables is False


def test_copy_shares_nothing(blobs):
    index = flat(blobs)
    shallow = copy.copy(index)
    shallow.add(blobs[:3])
    shallow.remove([10])
    assert index.size() == len(blobs) - 3 and shallow.size() == len(blobs) - 1


def test_base_of_a_refine_index_pickles_on_its_own(blobs):
    base = vemo.FlatIndex(BLOB_DIM)
    wrapper = refine(base, blobs)
    alone = pickle.loads(pickle.dumps(base))
    assert type(alone) is vemo.FlatIndex and alone.size() == base.size()
    assert vemo.dumps(alone) == vemo.dumps(base)
    alone.add(blobs[:1])  # a standalone index: no wrapper refuses the change
    with pytest.raises(ValueError):
        base.add(blobs[:1])
    assert wrapper.size() == len(blobs) - 1


def _answer(index, queries):
    return index.batch_query(queries, 5)


def test_pickled_index_answers_in_worker_processes(blobs):
    index = refine(ivf(blobs, pq=(4, 16), fill=False, tables=False), blobs)
    parts = [blobs[:300], blobs[300:]]
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        results = list(pool.map(_answer, [index, index], parts))
    for got, part in zip(results, parts):
        for a, b in zip(got, index.batch_query(part, 5)):
            np.testing.assert_array_equal(a, b)


# A bound on a hang, not on speed.
LIVENESS_SECONDS = 120


@pytest.mark.parametrize("record", [pytest.param(vemo.dumps, id="dumps"),
                                    pytest.param(lambda ix: pickle.dumps(ix, 5), id="pickle"),
                                    pytest.param(lambda ix: ix.save(io.BytesIO()), id="save-to-file-object")])
def test_records_while_another_thread_adds(blobs, record):
    # Making a record takes the interpreter lock back under the index's lock;
    # adds, which wait for that lock without the interpreter lock, must neither
    # deadlock with it nor be seen half done.
    index = vemo.RefineIndex(vemo.FlatIndex(BLOB_DIM))
    index.add(blobs[:1])
    sizes, errors = [], []

    def add():
        try:
            for row in range(1, 300):
                index.add(blobs[row:row + 1])
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    def save():
        try:
            for _ in range(300):
                out = record(index)
                if isinstance(out, bytes):
                    sizes.append(len(vemo.loads(out) if out.startswith(b"VEMO") else pickle.loads(out)))
        except BaseException as error:
            errors.append(error)

    threads = [threading.Thread(target=add), threading.Thread(target=save)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(LIVENESS_SECONDS)
        assert not thread.is_alive(), "a call never finished"
    assert errors == [] and index.size() == 300
    assert all(1 <= size <= 300 for size in sizes) and sizes == sorted(sizes)


def test_pickle_size_rule():
    for size, protocol in [(2**32 - 1, 3), (2**31 - 1, 2), (2**31 - 1, 0), (2**40, 4), (2**40, 5)]:
        vemo.Index._check_pickle_size(size, protocol)
    for size, protocol, text in [
        (2**32, 3, "pickle protocol 3 holds records of at most 4 GiB; use protocol 4 or higher"),
        (2**31, 2, "pickle protocols 0 to 2 hold records of at most 2 GiB; use protocol 4 or higher"),
        (2**31, 0, "pickle protocols 0 to 2 hold records of at most 2 GiB; use protocol 4 or higher"),
    ]:
        with pytest.raises(pickle.PicklingError) as info:
            vemo.Index._check_pickle_size(size, protocol)
        assert str(info.value) == text


# ---------------------------------------------------------------------------
# Bytes


def whole_file(index, tmp_path):
    index.save(tmp_path / "index.vemo")
    return (tmp_path / "index.vemo").read_bytes()


def uint8_grid(data):
    """The bytes as a 2-D C-contiguous uint8 array, when their count allows one."""
    array = np.frombuffer(data, np.uint8)
    return array.reshape(-1, 3) if len(array) % 3 == 0 else array.reshape(1, -1)


BYTES_LIKE = [
    pytest.param(bytes, id="bytes"),
    pytest.param(bytearray, id="bytearray"),
    pytest.param(memoryview, id="memoryview"),
    pytest.param(lambda d: np.frombuffer(d, np.uint8), id="uint8-read-only"),
    pytest.param(lambda d: np.frombuffer(d, np.uint8).copy(), id="uint8-writable"),
    pytest.param(uint8_grid, id="uint8-2d"),
    pytest.param(lambda d: memoryview(d).cast("c"), id="memoryview-char"),
    pytest.param(pickle.PickleBuffer, id="pickle-buffer"),
]


@pytest.mark.parametrize("as_bytes_like", BYTES_LIKE)
def test_dumps_is_the_file_and_loads_equals_load(original, blobs, tmp_path, as_bytes_like):
    data = vemo.dumps(original)
    assert type(data) is bytes and data == whole_file(original, tmp_path)
    loaded = vemo.loads(as_bytes_like(data))
    assert_exact_copy(loaded, vemo.load(tmp_path / "index.vemo"), blobs)


NOT_BYTES_LIKE = [
    pytest.param(lambda d: np.frombuffer(d[:len(d) // 4 * 4], F32), id="float32-array"),
    pytest.param(lambda d: memoryview(d[:len(d) // 4 * 4]).cast("f"), id="memoryview-float"),
    pytest.param(lambda d: np.frombuffer(d, np.int8), id="int8-array"),
    pytest.param(lambda d: np.frombuffer(d, np.uint8)[::2], id="strided"),
    pytest.param(lambda d: np.frombuffer(d[:len(d) // 2 * 2], np.uint8).reshape(2, -1).T, id="fortran-order"),
    pytest.param(lambda d: d.decode("latin-1"), id="str"),
    pytest.param(list, id="list"),
    pytest.param(lambda d: 42, id="int"),
]
NOT_BYTES = "data must be a C-contiguous bytes-like object (bytes, bytearray, memoryview or uint8 array)"


@pytest.mark.parametrize("convert", NOT_BYTES_LIKE)
@pytest.mark.parametrize("loads", [pytest.param(vemo.loads, id="index"),
                                   pytest.param(vemo.PQCodebook.loads, id="codebook")])
def test_loads_of_anything_but_bytes_is_a_type_error(convert, loads):
    data = vemo.dumps(vemo.FlatIndex(3))
    with pytest.raises(TypeError) as info:
        loads(convert(data))
    assert str(info.value) == NOT_BYTES


DAMAGED = [pytest.param(lambda files, data=data: data, text, id=f"flat-{p.id}")
           for p in CORRUPT for data, text in [p.values]]
DAMAGED += [pytest.param(lambda files, data=data: data, text, id=f"huge-{p.id}")
            for p in HUGE_SHAPES for data, text in [p.values]]
DAMAGED += [pytest.param(lambda files, source=source, damage=damage: bytes(damage(
                bytearray(files["ivf"][source]), ivf_layout(files["ivf"][source]))), text, id=f"ivf-{p.id}")
            for p in CORRUPT_IVF for source, damage, text in [p.values]]
DAMAGED += [pytest.param(lambda files, damage=damage: bytes(damage(bytearray(files["refine"][0]), *files["refine"][1:])),
                         text, id=f"refine-{p.id}")
            for p in CORRUPT_REFINE for damage, text in [p.values]]


@pytest.mark.parametrize("make, text", DAMAGED)
def test_damaged_bytes_give_the_file_error(ivf_files, refine_files, tmp_path, make, text):  # noqa: F811
    data = make({"ivf": ivf_files, "refine": refine_files})
    (tmp_path / "damaged.vemo").write_bytes(data)
    loads = [vemo.load, lambda path: vemo.loads(path.read_bytes())]
    # A stream may go on after a record; a file and a buffer end with theirs.
    if text != "corrupt file: unexpected data after the index":
        loads.append(lambda path: vemo.load(io.BytesIO(path.read_bytes())))
    for load in loads:
        with pytest.raises(RuntimeError) as info:
            load(tmp_path / "damaged.vemo")
        assert str(info.value) == text


def test_loads_never_returns_a_codebook(rng):
    codebook = vemo.PQCodebook(8, 2, 4)
    codebook.train(rng.standard_normal((50, 8)).astype(F32), seed=1)
    with pytest.raises(RuntimeError) as info:
        vemo.loads(codebook.dumps())
    assert str(info.value) == "not a vemo index file"


# ---------------------------------------------------------------------------
# File objects


def test_records_back_to_back_in_one_stream(blobs):
    first, second = flat(blobs), refine(ivf(blobs, pq=(4, 16), fill=False), blobs)
    stream = io.BytesIO()
    first.save(stream)
    second.save(stream)
    stream.write(b"rest")
    assert stream.getvalue() == vemo.dumps(first) + vemo.dumps(second) + b"rest"
    stream.seek(0)
    assert_exact_copy(vemo.load(stream), first, blobs)
    assert_exact_copy(vemo.load(stream), second, blobs)
    assert stream.read() == b"rest"


def test_real_file_opened_in_binary_mode(original, blobs, tmp_path):
    with open(tmp_path / "a.vemo", "wb") as f:
        original.save(f)
        original.save(f)
    assert (tmp_path / "a.vemo").read_bytes() == vemo.dumps(original) * 2
    with open(tmp_path / "a.vemo", "rb") as f:
        for _ in range(2):
            loaded = vemo.load(f)
            assert_exact_copy(loaded, vemo.loads(vemo.dumps(original)), blobs)
        assert f.read() == b""


class Trickle(io.RawIOBase):
    """A raw stream that moves at most 3 bytes per call, and notes the furthest byte it was asked for."""

    def __init__(self, data=b""):
        self.data, self.pos, self.reach = bytearray(data), 0, 0

    def readable(self):
        return True

    def writable(self):
        return True

    def read(self, n=-1):
        self.reach = max(self.reach, self.pos + n)
        out = bytes(self.data[self.pos:self.pos + min(n, 3)])
        self.pos += len(out)
        return out

    def write(self, b):
        self.data += bytes(b)[:3]
        return min(len(b), 3)


def test_short_reads_and_writes_are_continued(blobs):
    index = flat(blobs[:50])
    sink = Trickle()
    index.save(sink)
    assert bytes(sink.data) == vemo.dumps(index)
    source = Trickle(bytes(sink.data) + b"after")
    assert vemo.dumps(vemo.load(source)) == vemo.dumps(index)
    assert source.pos == source.reach == len(vemo.dumps(index))


class Raises:
    def __init__(self, after=0):
        self.left = after

    def read(self, n):
        if self.left == 0:
            raise KeyError("read failed")
        self.left -= 1
        return b"VEMO\x02\x00\x00\x00\x01"[:n]

    def write(self, data):
        raise KeyError("write failed")


@pytest.mark.parametrize("after", [0, 1])
def test_errors_of_the_file_object_propagate(after):
    with pytest.raises(KeyError, match="read failed"):
        vemo.load(Raises(after))
    with pytest.raises(KeyError, match="write failed"):
        vemo.FlatIndex(3).save(Raises())


class Returns:
    def __init__(self, value):
        self.value = value

    def read(self, n):
        return self.value


@pytest.mark.parametrize("value, exc, text", [
    pytest.param("VEMO", TypeError, "read() of the file object must return bytes", id="str"),
    pytest.param(None, TypeError, "read() of the file object must return bytes", id="none"),
    pytest.param(b"VEMO" * 4, RuntimeError, "read() of the file object returned more bytes than asked for",
                 id="too-many-bytes"),
])
def test_read_returning_the_wrong_thing(value, exc, text):
    with pytest.raises(exc) as info:
        vemo.load(Returns(value))
    assert str(info.value) == text


class Reports:
    """A file object whose write() keeps what it is given and reports `count`."""

    def __init__(self, count):
        self.count = count

    def write(self, data):
        return self.count(len(data))


@pytest.mark.parametrize("count", [
    pytest.param(lambda n: -1, id="negative"),
    pytest.param(lambda n: 0, id="zero"),
    pytest.param(lambda n: n + 1, id="more-than-given"),
    pytest.param(lambda n: float(n), id="float"),
    pytest.param(lambda n: "all", id="str"),
])
def test_write_reporting_an_impossible_count(count):
    with pytest.raises(RuntimeError) as info:
        vemo.FlatIndex(3).save(Reports(count))
    assert str(info.value) == "write() of the file object reported an impossible byte count"


def test_non_blocking_raw_file_that_fills_is_an_error_not_a_short_record():
    # A pipe holds 64 KiB; once full, a non-blocking raw write returns None.
    index = vemo.FlatIndex(64)
    index.add(np.ones((1024, 64), np.float32))
    r, w = os.pipe()
    os.set_blocking(w, False)
    try:
        with open(w, "wb", buffering=0, closefd=False) as f:
            with pytest.raises(RuntimeError) as info:
                index.save(f)
        assert str(info.value) == "write() of the file object wrote nothing; is it non-blocking?"
    finally:
        os.close(r)
        os.close(w)


@pytest.mark.parametrize("call, text", [
    pytest.param(lambda: vemo.load(42), "path must be a str, an os.PathLike or a binary file object with read()",
                 id="load"),
    pytest.param(lambda: vemo.FlatIndex(3).save(io.StringIO().read),
                 "path must be a str, an os.PathLike or a binary file object with write()", id="save"),
])
def test_neither_path_nor_file_is_a_type_error(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_stream_claiming_a_huge_array_reads_only_what_it_has():
    # A flat record that declares 2**40 floats but holds four.
    data = b"VEMO" + struct.pack("<IB", 2, 1) + struct.pack("<QQQ", 2**20, 2**20, 2**40) + bytes(16)
    source = Trickle(data)
    with pytest.raises(RuntimeError) as info:
        vemo.load(source)
    assert str(info.value) == "truncated file" and source.pos == len(data)


# ---------------------------------------------------------------------------
# Codebooks


def trained_codebook(rng):
    codebook = vemo.PQCodebook(8, 4, 16)
    codebook.train(rng.standard_normal((300, 8)).astype(F32), max_iters=5, seed=2)
    return codebook


CODEBOOKS = [pytest.param(trained_codebook, id="trained"),
             pytest.param(lambda rng: vemo.PQCodebook(8, 2, 5), id="untrained")]


def assert_same_codebook(a, b, rng):
    assert a is not b and repr(a) == repr(b)
    assert a.dumps() == b.dumps()
    x = rng.standard_normal(8).astype(F32)
    np.testing.assert_array_equal(a.encode(x), b.encode(x))
    np.testing.assert_array_equal(a.compute_adc_table(x), b.compute_adc_table(x))
    codes = np.zeros(a.num_subspaces(), np.uint8), np.ones(a.num_subspaces(), np.uint8)
    if "untrained" in repr(a):
        for codebook in (a, b):
            with pytest.raises(RuntimeError):
                codebook.distance_sdc(*codes)
    else:
        assert a.distance_sdc(*codes) == b.distance_sdc(*codes)


@pytest.mark.parametrize("make", CODEBOOKS)
@pytest.mark.parametrize("make_copy", COPIES)
def test_codebook_pickle_and_copy_are_exact(rng, make, make_copy):
    codebook = make(rng)
    assert_same_codebook(make_copy(codebook), codebook, rng)


@pytest.mark.parametrize("as_bytes_like", BYTES_LIKE)
def test_codebook_record_round_trip(rng, as_bytes_like):
    codebook = trained_codebook(rng)
    data = codebook.dumps()
    assert type(data) is bytes and len(data) == 32 + 4 * 8 * 16
    assert_same_codebook(vemo.PQCodebook.loads(as_bytes_like(data)), codebook, rng)


def codebook_record(dim, m, ksub, centroids):
    return struct.pack("<4Q", dim, m, ksub, len(centroids)) + struct.pack(f"<{len(centroids)}f", *centroids)


@pytest.mark.parametrize("data, text", [
    pytest.param(b"", "truncated file", id="empty"),
    pytest.param(codebook_record(2, 1, 2, [1, 2, 3, 4])[:-1], "truncated file", id="cut"),
    pytest.param(codebook_record(2, 1, 2, [1, 2, 3, 4]) + b"\x00", "corrupt file: unexpected data after the codebook",
                 id="trailing-byte"),
    pytest.param(codebook_record(2, 0, 2, []), "corrupt file: dim and num_subspaces must be >= 1", id="m-0"),
    pytest.param(codebook_record(2, 1, 300, []), "corrupt file: centroids_per_subspace must be in [1, 256]",
                 id="ksub-300"),
    pytest.param(codebook_record(2**62, 1, 256, []),
                 "corrupt file: PQCodebook: centroid array exceeds the addressable size", id="huge"),
    pytest.param(codebook_record(2, 1, 2, [1, 2, 3]), "corrupt file: unexpected number of centroids", id="short"),
    pytest.param(struct.pack("<4Q", 2**20, 1, 256, 2**28), "truncated file", id="huge-count"),
])
def test_damaged_codebook_record(data, text):
    with pytest.raises(RuntimeError) as info:
        vemo.PQCodebook.loads(data)
    assert str(info.value) == text


# ---------------------------------------------------------------------------
# len and repr


def test_len_is_size_and_an_empty_index_is_falsy(original):
    assert len(original) == original.size()
    assert bool(original) == (original.size() > 0)


@pytest.mark.parametrize("make, text", [
    pytest.param(lambda b: vemo.FlatIndex(8), "<FlatIndex dim=8 size=0>", id="flat-empty"),
    pytest.param(lambda b: flat(b, custom=True), "<FlatIndex dim=8 size=997 custom_ids>", id="flat-custom"),
    pytest.param(lambda b: ivf(b, trained=False, fill=False, nprobe=10),
                 "<IVFIndex dim=8 size=0 nlist=100 nprobe=10 untrained>", id="ivf-untrained"),
    pytest.param(lambda b: ivf(b, pq=(4, 16)), "<IVFIndex dim=8 size=1000 nlist=100 nprobe=4 pq=4x4 trained>",
                 id="ivf-pq"),
    pytest.param(lambda b: ivf(b, pq=(2, 16), sdc=True, nprobe=9),
                 "<IVFIndex dim=8 size=1000 nlist=100 nprobe=9 pq=2x4 sdc trained>", id="ivf-sdc"),
    pytest.param(lambda b: ivf(b, pq=(4, 100), trained=False, fill=False),
                 "<IVFIndex dim=8 size=0 nlist=100 nprobe=4 pq=4x100c untrained>", id="ivf-pq-100-centroids"),
    pytest.param(lambda b: refine(ivf(b, fill=False), b),
                 "<RefineIndex k_factor=3 base=<IVFIndex dim=8 size=999 nlist=100 nprobe=4 trained>>",
                 id="refine"),
    pytest.param(lambda b: vemo.PQCodebook(8, 2), "<PQCodebook dim=8 m=2 ksub=256 untrained>", id="codebook"),
])
def test_repr_names_class_and_settings(blobs, make, text):
    assert repr(make(blobs)) == text
