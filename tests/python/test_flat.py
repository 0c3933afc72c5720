import os
import pathlib
import struct
import threading

import numpy as np
import pytest

import vemo

pytestmark = pytest.mark.kernels

F32 = np.float32

# Five vectors at known squared distances 0, 1, 4, 9, 16 from the origin.
AXES = np.array([[0, 0, 0, 0], [1, 0, 0, 0], [0, 2, 0, 0], [0, 0, 3, 0], [0, 0, 0, 4]], F32)


@pytest.fixture
def axes():
    index = vemo.FlatIndex(4)
    index.add(AXES)
    return index


def brute_force(data, queries):
    """Squared L2 distances of every query to every row, in float64."""
    diff = queries[:, None, :].astype(np.float64) - data[None, :, :].astype(np.float64)
    return (diff ** 2).sum(-1)


# ---------------------------------------------------------------------------
# Searching


def test_stored_vectors_find_themselves(axes):
    for row, vector in enumerate(AXES):
        ids, dist = axes.query(vector, 1)
        assert ids.tolist() == [row] and dist.tolist() == [0.0]
    ids, dist = axes.batch_query(AXES, 1)
    assert ids[:, 0].tolist() == [0, 1, 2, 3, 4]
    assert dist[:, 0].tolist() == [0.0] * 5


def test_query_returns_all_live_vectors_best_first(axes):
    ids, dist = axes.query(np.zeros(4, F32), 5)
    assert ids.dtype == np.int64 and dist.dtype == F32
    assert ids.tolist() == [0, 1, 2, 3, 4]
    assert dist.tolist() == [0.0, 1.0, 4.0, 9.0, 16.0]
    ids, dist = axes.query(np.array([0, 0, 0, 3.5], F32), 3)
    assert ids.tolist() == [4, 0, 1]
    assert dist.tolist() == [0.25, 12.25, 13.25]


@pytest.mark.parametrize("threads", [1, 4])
def test_exact_against_numpy_and_batch_matches_single(rng, threads):
    vemo.set_num_threads(threads)
    data = rng.standard_normal((300, 13)).astype(F32)
    queries = rng.standard_normal((40, 13)).astype(F32)
    index = vemo.FlatIndex(13)
    index.add(data)
    ids, dist = index.batch_query(queries, 7)
    assert ids.shape == (40, 7) and dist.shape == (40, 7)
    expect = brute_force(data, queries)
    np.testing.assert_array_equal(ids, np.argsort(expect, axis=1, kind="stable")[:, :7])
    np.testing.assert_allclose(dist, np.sort(expect, axis=1)[:, :7], rtol=1e-5, atol=1e-5)
    for i, q in enumerate(queries):
        one_ids, one_dist = index.query(q, 7)
        np.testing.assert_array_equal(one_ids, ids[i])
        np.testing.assert_array_equal(one_dist, dist[i])


def test_single_query_is_not_padded_but_batch_is(axes):
    ids, dist = axes.query(AXES[2], 10)
    assert ids.shape == (5,) and dist.shape == (5,)
    small = vemo.FlatIndex(4)
    small.add(AXES[:3])
    ids, dist = small.batch_query(AXES[:2], 10)
    assert ids.shape == (2, 10) and dist.shape == (2, 10)
    assert ids.dtype == np.int64 and dist.dtype == F32
    assert (ids[:, 3:] == -1).all() and np.isposinf(dist[:, 3:]).all()
    assert ids[:, :3].tolist() == [[0, 1, 2], [1, 0, 2]]
    assert np.isfinite(dist[:, :3]).all()


@pytest.mark.parametrize("call, shape", [
    pytest.param(lambda ix: ix.query(AXES[0], 0), (0,), id="query-k0"),
    pytest.param(lambda ix: ix.batch_query(AXES[:3], 0), (3, 0), id="batch-k0"),
    pytest.param(lambda ix: ix.batch_query(np.zeros((0, 4), F32), 5), (0, 5), id="batch-no-rows"),
    pytest.param(lambda ix: ix.batch_query(np.zeros((0, 4), F32), 0), (0, 0), id="batch-no-rows-k0"),
])
def test_empty_result_shapes(axes, call, shape):
    ids, dist = call(axes)
    assert ids.shape == shape and dist.shape == shape
    assert ids.dtype == np.int64 and dist.dtype == F32


def test_index_without_vectors():
    index = vemo.FlatIndex(4)
    ids, dist = index.query(AXES[1], 3)
    assert ids.shape == (0,) and dist.shape == (0,)
    ids, dist = index.batch_query(AXES[:2], 2)
    assert ids.shape == (2, 2)
    assert (ids == -1).all() and np.isposinf(dist).all()


def test_index_whose_vectors_are_all_deleted():
    index = vemo.FlatIndex(4)
    index.add(AXES[:2])
    assert index.remove([0, 1]) == 2
    assert index.size() == 0
    ids, dist = index.query(AXES[1], 3)
    assert ids.shape == (0,) and dist.shape == (0,)


@pytest.mark.parametrize("custom", [
    pytest.param(False, id="slot-ids"),
    pytest.param(True, id="custom-ids"),
])
def test_ties_go_to_the_earliest_slots(custom):
    far = np.array([[5, 5, 5, 5]], F32)
    copy = np.array([[1, 2, 3, 4]], F32)
    data = np.vstack([far, copy, copy, copy])
    index = vemo.FlatIndex(4, custom_ids=custom)
    # Custom ids descend, so the order must come from slots, not from ids.
    index.add(data, ids=[40, 9, 8, 7] if custom else None)
    ids, dist = index.query(copy[0], 2)
    assert ids.tolist() == ([9, 8] if custom else [1, 2])
    assert dist.tolist() == [0.0, 0.0]
    ids, dist = index.batch_query(copy, 3)
    assert ids.tolist() == ([[9, 8, 7]] if custom else [[1, 2, 3]])


# ---------------------------------------------------------------------------
# Ids, removal


def test_custom_ids_are_reported():
    index = vemo.FlatIndex(4, custom_ids=True)
    index.add(AXES[1:4], ids=[100, 50, 75])
    ids, dist = index.query(AXES[2] + F32(0.1), 3)
    assert ids.tolist() == [50, 100, 75]
    assert dist[0] == pytest.approx(0.04, rel=1e-5)
    assert index.size() == 3


@pytest.mark.parametrize("make_ids", [
    pytest.param(lambda v: v, id="list"),
    pytest.param(tuple, id="tuple"),
    pytest.param(lambda v: np.array(v, np.int64), id="int64"),
    pytest.param(lambda v: np.array(v, np.int32), id="int32"),
    pytest.param(lambda v: np.array(v, np.uint16), id="uint16"),
    pytest.param(lambda v: np.array(v, np.int64)[::-1][::-1], id="strided-view"),
    pytest.param(lambda v: np.array([v[0], 0, v[1], 0, v[2]], np.int64)[::2], id="non-contiguous"),
])
def test_id_containers_store_the_same_ids(make_ids):
    index = vemo.FlatIndex(4, custom_ids=True)
    index.add(AXES[1:4], ids=make_ids([100, 50, 75]))
    ids, _ = index.batch_query(AXES[1:4], 1)
    assert ids[:, 0].tolist() == [100, 50, 75]
    assert index.remove(make_ids([50, 75, 100])) == 3


def test_empty_ids_with_empty_data():
    index = vemo.FlatIndex(4, custom_ids=True)
    index.add(np.zeros((0, 4), F32), ids=[])
    index.add(np.zeros((0, 4), F32), ids=np.array([], np.int64))
    assert index.size() == 0
    index.add(AXES[:1], ids=[3])
    assert index.query(AXES[0], 1)[0].tolist() == [3]


def test_remove_then_add_continues_the_slot_count(axes):
    assert axes.remove([4]) == 1
    assert axes.size() == 4
    ids, _ = axes.query(AXES[4], 5)
    assert 4 not in ids.tolist() and len(ids) == 4
    # Unknown, negative, out-of-range and already deleted ids are skipped.
    assert axes.remove([4, -1, 5, 99]) == 0
    assert axes.remove([]) == 0
    # The next automatic id is the number of slots ever handed out.
    axes.add(np.array([[7, 7, 7, 7]], F32))
    ids, dist = axes.query(np.array([7, 7, 7, 7], F32), 1)
    assert ids.tolist() == [5] and dist.tolist() == [0.0]
    assert axes.size() == 5


def test_remove_accepts_any_integer_iterable(axes):
    assert axes.remove(range(3)) == 3
    assert axes.remove(np.array([3], np.uint8)) == 1
    assert axes.remove((4, 4)) == 1  # a repeated id counts once
    assert axes.size() == 0


def test_removed_custom_id_can_be_added_again():
    index = vemo.FlatIndex(4, custom_ids=True)
    index.add(AXES[1:4], ids=[100, 50, 75])
    assert index.remove([50]) == 1
    assert index.remove([50]) == 0
    assert 50 not in index.query(AXES[2], 3)[0].tolist()
    index.add(AXES[4:5], ids=[50])
    ids, dist = index.query(AXES[4], 1)
    assert ids.tolist() == [50] and dist.tolist() == [0.0]
    assert index.size() == 3


def test_constructor_arguments():
    with pytest.raises(ValueError) as info:
        vemo.FlatIndex(0)
    assert str(info.value) == "dim must be >= 1"
    for bad in [lambda: vemo.FlatIndex(-1), lambda: vemo.FlatIndex(4, custom_ids=1),
                lambda: vemo.FlatIndex(2.0), lambda: vemo.Index()]:
        with pytest.raises(TypeError):
            bad()
    index = vemo.FlatIndex(3, custom_ids=True)
    assert isinstance(index, vemo.Index) and index.dim() == 3 and index.size() == 0


# Calls that must be refused. Each entry: which index, the call, the exception
# and its exact text (None where the text is the binding library's own).
REJECTED = [
    pytest.param("plain", lambda ix: ix.add(np.zeros((1, 3), F32)),
                 ValueError, "vector dimension does not match index dimension", id="add-wrong-width"),
    pytest.param("custom", lambda ix: ix.add(np.zeros((1, 3), F32), ids=[1.5]),
                 ValueError, "vector dimension does not match index dimension", id="width-before-ids"),
    pytest.param("custom", lambda ix: ix.add(np.zeros((2, 2), F32), ids=[1, 2, 3]),
                 ValueError, "ids must have one entry per row of data", id="ids-too-long"),
    pytest.param("custom", lambda ix: ix.add(np.zeros((2, 2), F32), ids=[1.5, 2.5]),
                 TypeError, "ids must be integers", id="float-ids"),
    pytest.param("custom", lambda ix: ix.add(np.zeros((2, 2), F32), ids="ab"),
                 TypeError, "ids must be integers", id="string-ids"),
    pytest.param("custom", lambda ix: ix.add(np.zeros((1, 2), F32), ids=[[1, 2]]),
                 TypeError, "ids must be one-dimensional", id="two-dim-ids"),
    pytest.param("custom", lambda ix: ix.add(np.zeros((1, 2), F32), ids=np.zeros((1, 1))),
                 TypeError, "ids must be integers", id="type-before-dimensions"),
    pytest.param("custom", lambda ix: ix.add(np.zeros((1, 2), F32), ids=5),
                 TypeError, None, id="ids-not-iterable"),
    pytest.param("custom", lambda ix: ix.add(np.zeros((1, 2), F32)),
                 ValueError, "ids are required: this index was created with custom ids", id="ids-missing"),
    pytest.param("custom", lambda ix: ix.add(np.zeros((2, 2), F32), ids=[4, -1]),
                 ValueError, "ids must be >= 0, got -1", id="negative-id"),
    pytest.param("custom", lambda ix: ix.add(np.zeros((1, 2), F32), ids=np.array([2**63], np.uint64)),
                 ValueError, "ids must be >= 0, got -9223372036854775808", id="uint64-wraps-negative"),
    pytest.param("custom", lambda ix: ix.add(np.zeros((3, 2), F32), ids=[3, 3, 7]),
                 ValueError, "duplicate id 3 in this batch", id="duplicate-in-batch"),
    pytest.param("custom", lambda ix: ix.add(np.zeros((2, 2), F32), ids=[3, 7]),
                 ValueError, "id 7 is already in the index", id="id-already-live"),
    pytest.param("plain", lambda ix: ix.add(np.zeros((1, 2), F32), ids=[5]),
                 ValueError, "ids are not accepted: this index was created without custom ids", id="ids-unexpected"),
    pytest.param("plain", lambda ix: ix.add(np.zeros((0, 2), F32), ids=[]),
                 ValueError, "ids are not accepted: this index was created without custom ids", id="empty-ids-unexpected"),
    pytest.param("plain", lambda ix: ix.add(np.zeros(2, F32)),
                 TypeError, None, id="add-one-dimensional"),
    pytest.param("plain", lambda ix: ix.query(np.zeros(3, F32), 1),
                 ValueError, "query dimension does not match index dimension", id="query-wrong-length"),
    pytest.param("plain", lambda ix: ix.batch_query(np.zeros((2, 3), F32), 1),
                 ValueError, "query dimension does not match index dimension", id="batch-wrong-width"),
    pytest.param("plain", lambda ix: ix.query(np.zeros((1, 2), F32), 1),
                 TypeError, None, id="query-two-dimensional"),
    pytest.param("plain", lambda ix: ix.batch_query(np.zeros(2, F32), 1),
                 TypeError, None, id="batch-one-dimensional"),
    pytest.param("plain", lambda ix: ix.query(np.zeros(2, F32), -1),
                 TypeError, None, id="negative-k"),
    pytest.param("plain", lambda ix: ix.remove(5),
                 TypeError, None, id="remove-int"),
    pytest.param("plain", lambda ix: ix.remove({1, 2}),
                 TypeError, "ids must be integers", id="remove-set"),
    pytest.param("plain", lambda ix: ix.remove(i for i in range(3)),
                 TypeError, "ids must be integers", id="remove-generator"),
    pytest.param("plain", lambda ix: ix.remove([0.0]),
                 TypeError, "ids must be integers", id="remove-float"),
    pytest.param("plain", lambda ix: ix.remove([[0, 1]]),
                 TypeError, "ids must be one-dimensional", id="remove-two-dim"),
    pytest.param("plain", lambda ix: ix.remove(None),
                 TypeError, None, id="remove-none"),
    pytest.param("plain", lambda ix: ix.save(5),
                 TypeError, None, id="save-int-path"),
]

ROWS = np.array([[0, 0], [1, 0], [0, 2]], F32)


def _state(index):
    return index.size(), [a.tolist() for a in index.batch_query(ROWS, 4)]


@pytest.mark.parametrize("which, call, exc, text", REJECTED)
def test_rejected_call_changes_nothing(which, call, exc, text):
    custom = which == "custom"
    index = vemo.FlatIndex(2, custom_ids=custom)
    index.add(ROWS, ids=[7, 8, 9] if custom else None)
    before = _state(index)
    with pytest.raises(exc) as info:
        call(index)
    if text is not None:
        assert str(info.value) == text
    assert _state(index) == before
    # No slot was handed out and no id was taken by the failed call.
    index.add(np.array([[5, 5]], F32), ids=[3] if custom else None)
    assert index.query(np.array([5, 5], F32), 1)[0].tolist() == [3]


# ---------------------------------------------------------------------------
# Files


class FsPath:
    """A minimal os.PathLike that is not a pathlib object."""

    def __init__(self, path):
        self._path = str(path)

    def __fspath__(self):
        return self._path


PATH_KINDS = [
    pytest.param(str, id="str"),
    pytest.param(os.fsencode, id="bytes"),
    pytest.param(pathlib.Path, id="pathlib"),
    pytest.param(FsPath, id="pathlike"),
]


def _filled(custom):
    """AXES with two vectors deleted; custom=None keeps all five and adds no ids."""
    index = vemo.FlatIndex(4, custom_ids=bool(custom))
    index.add(AXES, ids=[10, 20, 30, 40, 50] if custom else None)
    if custom is not None:
        index.remove([20, 40] if custom else [1, 3])
    return index


@pytest.mark.parametrize("as_path", PATH_KINDS)
def test_save_load_round_trip(tmp_path, axes, as_path):
    path = tmp_path / "flat.vemo"
    axes.save(as_path(path))
    assert os.listdir(tmp_path) == ["flat.vemo"]
    loaded = vemo.load(as_path(path))
    assert type(loaded) is vemo.FlatIndex
    assert loaded.dim() == 4 and loaded.size() == 5
    queries = np.vstack([AXES, AXES + F32(0.5)])
    for a, b in zip(axes.batch_query(queries, 5), loaded.batch_query(queries, 5)):
        np.testing.assert_array_equal(a, b)
    loaded.add(np.array([[9, 9, 9, 9]], F32))
    assert loaded.query(np.array([9, 9, 9, 9], F32), 1)[0].tolist() == [5]


@pytest.mark.parametrize("custom", [False, True], ids=["slot-ids", "custom-ids"])
def test_deletions_and_custom_ids_survive_a_round_trip(tmp_path, custom):
    index = _filled(custom)
    path = tmp_path / "flat.vemo"
    index.save(path)
    loaded = vemo.load(path)
    assert loaded.dim() == 4 and loaded.size() == 3
    queries = np.vstack([AXES, AXES + F32(0.5)])
    for a, b in zip(index.batch_query(queries, 5), loaded.batch_query(queries, 5)):
        np.testing.assert_array_equal(a, b)
    # Deleted vectors stay deleted; live ones are still found.
    found = set(loaded.batch_query(AXES, 5)[0].ravel().tolist()) - {-1}
    assert found == ({10, 30, 50} if custom else {0, 2, 4})
    # Slots and the custom-id setting survive: the next add behaves as before.
    new = np.array([[9, 9, 9, 9]], F32)
    if custom:
        with pytest.raises(ValueError, match="^ids are required"):
            loaded.add(new)
        loaded.add(new, ids=[20])
        assert loaded.query(new[0], 1)[0].tolist() == [20]
    else:
        loaded.add(new)
        assert loaded.query(new[0], 1)[0].tolist() == [5]


def test_empty_index_round_trip(tmp_path):
    path = tmp_path / "empty.vemo"
    vemo.FlatIndex(7).save(path)
    loaded = vemo.load(path)
    assert loaded.dim() == 7 and loaded.size() == 0
    loaded.add(np.ones((1, 7), F32))
    assert loaded.query(np.ones(7, F32), 1)[0].tolist() == [0]


# Byte builders for index files: little-endian, no padding.

def u64(*values):
    return struct.pack(f"<{len(values)}Q", *values)


def header(version=2, kind=1, magic=b"VEMO"):
    return magic + struct.pack("<IB", version, kind)


def float_array(values, count=None):
    return u64(len(values) if count is None else count) + struct.pack(f"<{len(values)}f", *values)


def flat_body(dim=2, slots=2, data=(1, 2, 3, 4), count=None):
    return u64(dim, slots) + float_array(data, count)


def id_map(custom=0, slots=2, ids=(), flags=(0, 0), id_count=None, flag_count=None):
    return (bytes([custom]) + u64(slots)
            + u64(len(ids) if id_count is None else id_count) + struct.pack(f"<{len(ids)}q", *ids)
            + u64(len(flags) if flag_count is None else flag_count) + bytes(flags))


VALID = header() + flat_body() + id_map()


@pytest.mark.parametrize("custom, removed, flags", [
    pytest.param(False, None, (0, 0, 0), id="slot-ids"),
    pytest.param(False, [1], (0, 1, 0), id="slot-ids-deleted"),
    pytest.param(True, [20], (0, 1, 0), id="custom-ids-deleted"),
])
def test_saved_bytes_follow_the_file_layout(tmp_path, custom, removed, flags):
    index = vemo.FlatIndex(2, custom_ids=custom)
    index.add(np.array([[1, 2], [3, 4], [5, 6]], F32), ids=[10, 20, 30] if custom else None)
    if removed:
        index.remove(removed)
    index.save(tmp_path / "f")
    expect = (header() + flat_body(2, 3, (1, 2, 3, 4, 5, 6))
              + id_map(int(custom), 3, (10, 20, 30) if custom else (), flags))
    assert (tmp_path / "f").read_bytes() == expect


def test_version_one_file_loads_with_every_slot_live(tmp_path):
    path = tmp_path / "v1.vemo"
    path.write_bytes(header(version=1) + flat_body(3, 2, (1, 0, 0, 0, 5, 0)))
    index = vemo.load(path)
    assert type(index) is vemo.FlatIndex
    assert index.dim() == 3 and index.size() == 2
    ids, dist = index.query(np.array([0, 5, 0], F32), 5)
    assert ids.tolist() == [1, 0] and dist.tolist() == [0.0, 26.0]
    index.add(np.zeros((1, 3), F32))
    assert index.query(np.zeros(3, F32), 1)[0].tolist() == [2]
    # Saving always writes the current version, with an id map.
    index.save(path)
    assert path.read_bytes() == header() + flat_body(3, 3, (1, 0, 0, 0, 5, 0, 0, 0, 0)) + id_map(0, 3, flags=(0, 0, 0))


def test_version_one_file_has_no_custom_ids(tmp_path):
    path = tmp_path / "v1.vemo"
    path.write_bytes(header(version=1) + flat_body(3, 1, (1, 0, 0)))
    index = vemo.load(path)
    with pytest.raises(ValueError) as info:
        index.add(np.zeros((1, 3), F32), ids=[9])
    assert str(info.value) == "ids are not accepted: this index was created without custom ids"
    assert index.size() == 1


@pytest.mark.parametrize("data, size, found", [
    pytest.param(header() + flat_body() + id_map(1, ids=(7, 7), flags=(1, 0)), 1, [7],
                 id="dead-duplicate-id"),
    pytest.param(header() + flat_body() + id_map(1, ids=(-5, 3)), 2, [-5, 3], id="negative-stored-id"),
    pytest.param(header() + flat_body() + id_map(0, flags=(1, 1)), 0, [], id="all-deleted"),
    pytest.param(header(version=1) + flat_body(2, 0, ()), 0, [], id="v1-empty"),
])
def test_hand_built_files_that_load(tmp_path, data, size, found):
    path = tmp_path / "ok.vemo"
    path.write_bytes(data)
    index = vemo.load(path)
    assert index.size() == size
    assert index.query(np.array([1, 2], F32), 5)[0].tolist() == found


CORRUPT = [
    pytest.param(b"", "truncated file", id="empty"),
    pytest.param(b"VEM", "truncated file", id="short-magic"),
    pytest.param(b"VEMX" + VALID[4:], "not a vemo index file", id="bad-magic"),
    pytest.param(b"VEMO\x02\x00", "truncated file", id="short-version"),
    pytest.param(b"VEMO" + struct.pack("<I", 2), "truncated file", id="no-kind"),
    pytest.param(header(version=0) + VALID[9:], "unsupported format version", id="version-0"),
    pytest.param(header(version=4) + VALID[9:], "unsupported format version", id="version-4"),
    pytest.param(header(kind=0) + VALID[9:], "unknown index kind", id="kind-0"),
    pytest.param(header(kind=5) + VALID[9:], "unknown index kind", id="kind-5"),
    # The graph kind exists only from format version 3 on.
    pytest.param(header(kind=4) + VALID[9:], "corrupt file: invalid HNSWIndex shape", id="kind-4-version-2"),
    pytest.param(header(), "truncated file", id="header-only"),
    pytest.param(header() + u64(2), "truncated file", id="no-slot-count"),
    pytest.param(header() + flat_body(0, 2, ()) + id_map(), "corrupt file: invalid FlatIndex shape", id="dim-0"),
    pytest.param(header() + u64(2**32, 2**32) + u64(0), "corrupt file: invalid FlatIndex shape",
                 id="shape-overflows"),
    pytest.param(header() + flat_body(data=(1, 2, 3, 4, 5)) + id_map(),
                 "corrupt file: vector length exceeds expected size", id="too-many-floats"),
    pytest.param(header() + flat_body(data=(1, 2, 3)) + id_map(),
                 "corrupt file: FlatIndex data length mismatch", id="too-few-floats"),
    pytest.param(header() + flat_body(data=(1, 2, 3), count=4), "truncated file", id="cut-in-data"),
    pytest.param(header() + u64(2**16, 2**16, 2**32) + bytes(16), "truncated file", id="huge-float-count"),
    pytest.param(header() + flat_body(), "truncated file", id="no-id-map"),
    pytest.param(header() + flat_body() + id_map(slots=3), "corrupt file: id map slot count mismatch",
                 id="id-map-slots"),
    pytest.param(header() + flat_body() + id_map(custom=2), "corrupt file: invalid id map shape",
                 id="custom-flag-2"),
    pytest.param(header() + flat_body() + id_map(1, ids=(7,)), "corrupt file: invalid id map shape",
                 id="too-few-ids"),
    pytest.param(header() + flat_body() + id_map(0, ids=(7, 8)), "corrupt file: invalid id map shape",
                 id="ids-without-custom"),
    pytest.param(header() + flat_body() + id_map(1, ids=(7, 8, 9)),
                 "corrupt file: vector length exceeds expected size", id="too-many-ids"),
    pytest.param(header() + flat_body() + id_map(1, slots=2**40, id_count=2**40), "truncated file",
                 id="huge-id-count"),
    pytest.param(header() + flat_body() + id_map(flags=(0,)), "corrupt file: invalid deleted flags length",
                 id="too-few-flags"),
    pytest.param(header() + flat_body() + id_map(flags=(0, 0, 0)),
                 "corrupt file: vector length exceeds expected size", id="too-many-flags"),
    pytest.param(header() + flat_body() + id_map(flags=(0, 2)), "corrupt file: invalid deleted flag value",
                 id="flag-value-2"),
    pytest.param(header() + flat_body() + id_map(1, ids=(7, 7)), "corrupt file: duplicate live id",
                 id="duplicate-live-id"),
    pytest.param(VALID + b"\x00", "corrupt file: unexpected data after the index", id="trailing-byte"),
    pytest.param(header(version=1) + VALID[9:], "corrupt file: unexpected data after the index",
                 id="v1-with-id-map"),
    pytest.param(header(version=1) + flat_body(0, 1, ()), "corrupt file: invalid FlatIndex shape", id="v1-dim-0"),
]


@pytest.mark.parametrize("data, text", CORRUPT)
def test_corrupt_file_is_rejected(tmp_path, data, text):
    path = tmp_path / "bad.vemo"
    path.write_bytes(data)
    with pytest.raises(RuntimeError) as info:
        vemo.load(str(path))
    assert str(info.value) == text


def test_valid_builder_output_loads(tmp_path):
    # The corrupt cases above are edits of this file, so it must itself load.
    path = tmp_path / "good.vemo"
    path.write_bytes(VALID)
    assert vemo.load(path).query(np.array([3, 4], F32), 1)[0].tolist() == [1]


@pytest.mark.parametrize("make", [
    pytest.param(lambda: _filled(None), id="slot-ids"),
    pytest.param(lambda: _filled(False), id="slot-ids-deleted"),
    pytest.param(lambda: _filled(True), id="custom-ids-deleted"),
])
def test_every_cut_of_a_saved_file_is_truncated(tmp_path, make):
    path = tmp_path / "whole.vemo"
    make().save(path)
    whole = path.read_bytes()
    cut = tmp_path / "cut.vemo"
    messages = {}
    for length in range(len(whole)):
        cut.write_bytes(whole[:length])
        with pytest.raises(RuntimeError) as info:
            vemo.load(cut)
        messages[length] = str(info.value)
    assert {n: m for n, m in messages.items() if m != "truncated file"} == {}


@pytest.mark.parametrize("as_path", PATH_KINDS)
def test_load_of_missing_file(tmp_path, as_path):
    path = tmp_path / "absent.vemo"
    with pytest.raises(RuntimeError) as info:
        vemo.load(as_path(path))
    assert str(info.value) == f"cannot open {path} for reading"
    with pytest.raises(TypeError):
        vemo.load(None)


@pytest.mark.parametrize("as_path", PATH_KINDS)
def test_save_into_missing_directory(tmp_path, axes, as_path):
    path = tmp_path / "missing" / "flat.vemo"
    with pytest.raises(RuntimeError) as info:
        axes.save(as_path(path))
    assert str(info.value) == f"cannot open {path}.tmp for writing"
    assert os.listdir(tmp_path) == []


def test_save_replaces_an_existing_file(tmp_path, axes):
    path = tmp_path / "flat.vemo"
    axes.save(path)
    other = vemo.FlatIndex(2)
    other.add(ROWS)
    other.save(path)
    assert os.listdir(tmp_path) == ["flat.vemo"]
    loaded = vemo.load(path)
    assert loaded.dim() == 2 and loaded.size() == 3


def test_failed_save_keeps_the_earlier_file(tmp_path, axes):
    path = tmp_path / "flat.vemo"
    axes.save(path)
    before = path.read_bytes()
    # A directory where the temporary file should go: it cannot be opened.
    (tmp_path / "flat.vemo.tmp").mkdir()
    other = vemo.FlatIndex(2)
    with pytest.raises(RuntimeError) as info:
        other.save(path)
    assert str(info.value) == f"cannot open {path}.tmp for writing"
    assert path.read_bytes() == before


def test_failed_rename_removes_the_temporary_file(tmp_path, axes):
    # The target is a non-empty directory: writing works, the rename cannot.
    target = tmp_path / "taken"
    target.mkdir()
    (target / "keep").write_bytes(b"x")
    with pytest.raises(RuntimeError):
        axes.save(target)
    assert sorted(os.listdir(tmp_path)) == ["taken"]
    assert os.listdir(target) == ["keep"]


# ---------------------------------------------------------------------------
# Threads


def test_searches_run_while_another_thread_adds(rng):
    dim, k = 8, 10
    initial = rng.standard_normal((300, dim)).astype(F32)
    batches = [rng.standard_normal((20, dim)).astype(F32) for _ in range(40)]
    everything = np.vstack([initial, *batches])
    queries = rng.standard_normal((16, dim)).astype(F32)
    index = vemo.FlatIndex(dim)
    index.add(initial)
    first_ids, first_dist = index.batch_query(queries, k)
    errors = []

    def search():
        try:
            for _ in range(60):
                ids, dist = index.batch_query(queries, k)
                assert ids.min() >= 0 and ids.max() < len(everything)
                assert all(len(set(row)) == k for row in ids.tolist())
                assert (np.diff(dist, axis=1) >= 0).all()
                exact = ((everything[ids] - queries[:, None, :]) ** 2).sum(-1)
                np.testing.assert_allclose(dist, exact, rtol=1e-4, atol=1e-5)
                # More vectors can only bring the j-th neighbour closer.
                assert (dist <= first_dist).all()
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    def add():
        try:
            for batch in batches:
                index.add(batch)
        except BaseException as error:
            errors.append(error)

    threads = [threading.Thread(target=search), threading.Thread(target=search), threading.Thread(target=add)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert index.size() == len(everything)
    ids, dist = index.batch_query(queries, k)
    expect = brute_force(everything, queries)
    np.testing.assert_array_equal(ids, np.argsort(expect, axis=1, kind="stable")[:, :k])
    assert first_ids.shape == ids.shape
