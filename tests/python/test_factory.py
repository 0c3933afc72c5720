import enum
import struct

import numpy as np
import pytest

import vemo

F32 = np.float32
IndexType = vemo.IndexType

DEFAULTS = {"capacity": 1024, "nlist": 100, "nprobe": 10, "pq_subspaces": 0, "pq_centroids": 256,
            "custom_ids": False, "metric": "l2", "hnsw_m": 16, "hnsw_ef_construction": 200, "hnsw_ef_search": 64,
            "hnsw_seed": None}


def options(**fields):
    opts = vemo.IndexOptions()
    for name, value in fields.items():
        setattr(opts, name, value)
    return opts


def read_fields(opts):
    return {name: getattr(opts, name) for name in DEFAULTS}


def untrained_ivf_file(data):
    """Decode the file of an IVF index that was never trained and holds no vectors."""
    assert data[:9] == b"VEMO" + struct.pack("<IB", 2, 2)
    dim, nlist, nprobe, slots = struct.unpack_from("<4Q", data, 9)
    trained, pq_distance = data[41], data[42]
    assert struct.unpack_from("<Q", data, 43) == (0,)  # no centroids before training
    has_pq = data[51]
    pos = 52
    pq = None
    if has_pq:
        pq_dim, m, ksub, count = struct.unpack_from("<4Q", data, pos)
        pq = (pq_dim, m, ksub)
        assert count == m * ksub * (pq_dim // m)
        pos += 32 + 4 * count
    # Every list record is empty: a zero count for the slots and one for the vectors or codes.
    assert data[pos:pos + 16 * nlist] == bytes(16 * nlist)
    pos += 16 * nlist
    custom = data[pos]
    assert data[pos + 1:] == struct.pack("<3Q", 0, 0, 0)  # no slots, no ids, no flags
    return {"dim": dim, "nlist": nlist, "nprobe": nprobe, "slots": slots, "trained": trained,
            "pq_distance": pq_distance, "pq": pq, "custom": custom}


# ---------------------------------------------------------------------------
# IndexType


def test_index_type_members():
    assert issubclass(IndexType, enum.Enum)
    assert list(IndexType) == [IndexType.Flat, IndexType.IVF, IndexType.HNSW]
    assert (IndexType.Flat.value, IndexType.IVF.value, IndexType.HNSW.value) == (0, 1, 2)
    assert IndexType(1) is IndexType.IVF and IndexType(2) is IndexType.HNSW
    assert IndexType.IVF != 1 and IndexType.Flat != 0
    assert not isinstance(IndexType.IVF, int)
    assert not hasattr(vemo, "Flat") and not hasattr(vemo, "IVF") and not hasattr(vemo, "HNSW")


def test_option_attributes_in_declaration_order():
    own = [k for k in vars(vemo.IndexOptions) if not k.startswith("_")]
    assert own == list(DEFAULTS)


# ---------------------------------------------------------------------------
# IndexOptions


def test_new_options_hold_the_defaults():
    assert read_fields(vemo.IndexOptions()) == DEFAULTS
    assert type(vemo.IndexOptions().custom_ids) is bool


def test_options_objects_are_independent():
    first, second = vemo.IndexOptions(), vemo.IndexOptions()
    first.nlist = 200
    first.custom_ids = True
    assert read_fields(second) == DEFAULTS


def test_counts_accept_integer_like_values():
    opts = options(nlist=np.uint16(300), capacity=np.int64(7), pq_centroids=2**64 - 1)
    assert (opts.nlist, opts.capacity, opts.pq_centroids) == (300, 7, 2**64 - 1)


@pytest.mark.parametrize("name, value, exc", [
    pytest.param("custom_ids", 1, TypeError, id="flag-from-int"),
    pytest.param("custom_ids", None, TypeError, id="flag-from-none"),
    pytest.param("custom_ids", "yes", TypeError, id="flag-from-str"),
    pytest.param("nlist", -5, TypeError, id="negative-count"),
    pytest.param("nlist", 1.5, TypeError, id="float-count"),
    pytest.param("nprobe", 2**64, TypeError, id="count-too-big"),
    pytest.param("capacity", None, TypeError, id="count-from-none"),
    pytest.param("pq_centroids", "256", TypeError, id="count-from-str"),
    pytest.param("hnsw_m", -1, TypeError, id="negative-links"),
    pytest.param("hnsw_seed", 2**32, TypeError, id="seed-too-big"),
    pytest.param("hnsw_seed", 1.0, TypeError, id="float-seed"),
    pytest.param("unknown_field", 1, AttributeError, id="no-such-field"),
])
def test_rejected_assignment_keeps_the_value(name, value, exc):
    opts = vemo.IndexOptions()
    with pytest.raises(exc):
        setattr(opts, name, value)
    assert read_fields(opts) == DEFAULTS


# ---------------------------------------------------------------------------
# make_index


@pytest.mark.parametrize("kind, cls", [
    pytest.param(IndexType.Flat, vemo.FlatIndex, id="flat"),
    pytest.param(IndexType.IVF, vemo.IVFIndex, id="ivf"),
    pytest.param(0, vemo.FlatIndex, id="flat-from-int"),
    pytest.param(1, vemo.IVFIndex, id="ivf-from-int"),
    pytest.param(np.int8(1), vemo.IVFIndex, id="ivf-from-numpy-int"),
    pytest.param(IndexType.HNSW, vemo.HNSWIndex, id="hnsw"),
    pytest.param(2, vemo.HNSWIndex, id="hnsw-from-int"),
])
def test_result_has_the_most_derived_class(kind, cls):
    index = vemo.make_index(kind, 16)
    assert type(index) is cls and isinstance(index, vemo.Index)
    assert index.dim() == 16 and index.size() == 0


@pytest.mark.parametrize("call", [
    pytest.param(lambda: vemo.make_index(3, 16), id="type-3"),
    pytest.param(lambda: vemo.make_index(-1, 16), id="type-negative"),
    pytest.param(lambda: vemo.make_index("Flat", 16), id="type-name"),
    pytest.param(lambda: vemo.make_index(vemo.PQDistance.SDC, 16), id="other-enum"),
    pytest.param(lambda: vemo.make_index(IndexType.Flat, -1), id="negative-dim"),
    pytest.param(lambda: vemo.make_index(IndexType.Flat, 16, None), id="opts-none"),
    pytest.param(lambda: vemo.make_index(IndexType.Flat, 16, {"capacity": 4}), id="opts-dict"),
])
def test_arguments_that_do_not_match(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("capacity", [0, 1, 5000])
def test_flat_capacity_is_only_a_reservation(rng, capacity):
    index = vemo.make_index(IndexType.Flat, 6, options(capacity=capacity))
    data = rng.standard_normal((40, 6)).astype(F32)
    index.add(data)
    assert index.size() == 40
    ids, dist = index.batch_query(data, 1)
    assert ids[:, 0].tolist() == list(range(40)) and (dist == 0).all()


def test_flat_ignores_the_inverted_file_fields():
    opts = options(nlist=5, nprobe=0, pq_subspaces=3, pq_centroids=0)
    index = vemo.make_index(IndexType.Flat, 4, opts)
    assert type(index) is vemo.FlatIndex
    index.add(np.eye(4, dtype=F32))
    assert index.query(np.eye(4, dtype=F32)[2], 1)[0].tolist() == [2]


def test_flat_with_custom_ids():
    index = vemo.make_index(IndexType.Flat, 4, options(custom_ids=True))
    with pytest.raises(ValueError) as info:
        index.add(np.eye(4, dtype=F32)[:3])
    assert str(info.value) == "ids are required: this index was created with custom ids"
    index.add(np.eye(4, dtype=F32)[:3], ids=[100, 50, 75])
    assert index.query(np.eye(4, dtype=F32)[1], 1)[0].tolist() == [50]


@pytest.mark.parametrize("dim, fields, expect", [
    pytest.param(16, {}, {"dim": 16, "nlist": 100, "nprobe": 10, "pq": None, "custom": 0}, id="defaults"),
    pytest.param(16, {"pq_subspaces": 4}, {"dim": 16, "nlist": 100, "nprobe": 10, "pq": (16, 4, 256), "custom": 0},
                 id="pq-default-centroids"),
    pytest.param(12, {"nlist": 128, "nprobe": 7, "pq_subspaces": 3, "pq_centroids": 16, "custom_ids": True},
                 {"dim": 12, "nlist": 128, "nprobe": 7, "pq": (12, 3, 16), "custom": 1}, id="every-field"),
    pytest.param(5, {"nlist": 65535, "nprobe": 65535}, {"dim": 5, "nlist": 65535, "nprobe": 65535, "pq": None,
                                                         "custom": 0}, id="largest-nlist"),
    pytest.param(3, {"pq_subspaces": 3, "pq_centroids": 1}, {"dim": 3, "nlist": 100, "nprobe": 10,
                                                             "pq": (3, 3, 1), "custom": 0}, id="smallest-pq"),
    pytest.param(8, {"capacity": 0}, {"dim": 8, "nlist": 100, "nprobe": 10, "pq": None, "custom": 0},
                 id="capacity-ignored"),
])
def test_ivf_takes_its_settings_from_the_options(tmp_path, dim, fields, expect):
    index = vemo.make_index(IndexType.IVF, dim, options(**fields))
    assert index.nprobe == expect["nprobe"]
    index.save(tmp_path / "ivf.vemo")
    saved = untrained_ivf_file((tmp_path / "ivf.vemo").read_bytes())
    assert saved == {**expect, "slots": 0, "trained": 0, "pq_distance": 0}


def test_hnsw_takes_its_settings_from_the_options(rng):
    data = rng.standard_normal((300, 8)).astype(F32)
    fields = {"hnsw_m": 5, "hnsw_ef_construction": 40, "hnsw_ef_search": 9, "hnsw_seed": 11, "metric": "ip",
              "custom_ids": True, "nlist": 3, "capacity": 0}
    index = vemo.make_index(IndexType.HNSW, 8, options(**fields))
    direct = vemo.HNSWIndex(8, 5, 40, 9, metric="ip", custom_ids=True, seed=11)
    assert (index.M, index.ef_construction, index.ef_search, index.metric) == (5, 40, 9, "ip")
    ids = np.arange(300) * 3
    index.add(data, ids=ids)
    direct.add(data, ids=ids)
    assert vemo.dumps(index) == vemo.dumps(direct)


@pytest.mark.parametrize("fields, text", [
    pytest.param({"hnsw_m": 1}, "M must be in [2, 256]", id="m-1"),
    pytest.param({"hnsw_m": 257}, "M must be in [2, 256]", id="m-257"),
    pytest.param({"hnsw_ef_construction": 0}, "ef_construction must be in [1, 2^31)", id="efc-0"),
    pytest.param({"hnsw_ef_search": 2**31}, "ef_search must be in [1, 2^31)", id="efs-2^31"),
])
def test_hnsw_options_out_of_range(fields, text):
    with pytest.raises(ValueError) as info:
        vemo.make_index(IndexType.HNSW, 8, options(**fields))
    assert str(info.value) == text


def test_trained_pq_index_stores_codes(tmp_path, rng):
    dim, m, ksub, n = 16, 4, 16, 1000
    train = rng.standard_normal((300, dim)).astype(F32)
    data = rng.standard_normal((n, dim)).astype(F32)
    sizes = {}
    for name, fields in [("raw", {}), ("pq", {"pq_subspaces": m, "pq_centroids": ksub})]:
        index = vemo.make_index(IndexType.IVF, dim, options(nprobe=100, **fields))
        index.train(train, max_iters=4, seed=2)
        index.add(data)
        assert index.size() == n
        path = tmp_path / f"{name}.vemo"
        index.save(path)
        sizes[name] = path.stat().st_size
        if name == "raw":
            # Raw vectors and every list probed: a stored vector finds itself exactly.
            ids, dist = index.batch_query(data[:20], 1)
            assert ids[:, 0].tolist() == list(range(20)) and (dist == 0).all()
        else:
            assert index.precomputed_tables
    # Each vector costs m code bytes instead of dim floats; the codebook record adds
    # three sizes, a count and ksub x dim floats.
    assert sizes["raw"] - sizes["pq"] == n * (dim * 4 - m) - (32 + ksub * dim * 4)


ERRORS = [
    pytest.param(IndexType.Flat, 0, {}, "dim must be >= 1", id="flat-dim-0"),
    pytest.param(IndexType.IVF, 0, {}, "dim must be >= 1", id="ivf-dim-0"),
    pytest.param(IndexType.IVF, 0, {"nlist": 50}, "nlist must be in [100, 65535]", id="nlist-before-dim"),
    pytest.param(IndexType.IVF, 8, {"nlist": 99}, "nlist must be in [100, 65535]", id="nlist-99"),
    pytest.param(IndexType.IVF, 8, {"nlist": 65536}, "nlist must be in [100, 65535]", id="nlist-65536"),
    pytest.param(IndexType.IVF, 8, {"nlist": 2**64 - 1}, "nlist must be in [100, 65535]", id="nlist-max"),
    pytest.param(IndexType.IVF, 8, {"nprobe": 0}, "nprobe must be in [1, nlist]", id="nprobe-0"),
    pytest.param(IndexType.IVF, 8, {"nprobe": 101}, "nprobe must be in [1, nlist]", id="nprobe-above-nlist"),
    pytest.param(IndexType.IVF, 16, {"pq_subspaces": 3}, "dim must be divisible by num_subspaces",
                 id="pq-not-divisible"),
    pytest.param(IndexType.IVF, 16, {"pq_subspaces": 32}, "dim must be divisible by num_subspaces",
                 id="pq-more-subspaces-than-dim"),
    pytest.param(IndexType.IVF, 16, {"pq_subspaces": 4, "pq_centroids": 0},
                 "centroids_per_subspace must be in [1, 256]", id="pq-centroids-0"),
    pytest.param(IndexType.IVF, 16, {"pq_subspaces": 4, "pq_centroids": 257},
                 "centroids_per_subspace must be in [1, 256]", id="pq-centroids-257"),
]


@pytest.mark.parametrize("kind, dim, fields, text", ERRORS)
def test_invalid_options_are_refused(kind, dim, fields, text):
    opts = options(**fields)
    before = read_fields(opts)
    with pytest.raises(ValueError) as info:
        vemo.make_index(kind, dim, opts)
    assert str(info.value) == text
    assert read_fields(opts) == before


def test_make_index_neither_changes_nor_keeps_the_options():
    opts = options(nprobe=7, pq_subspaces=2, custom_ids=True)
    before = read_fields(opts)
    index = vemo.make_index(IndexType.IVF, 8, opts)
    assert read_fields(opts) == before
    opts.nprobe = 3
    assert index.nprobe == 7


def test_omitted_options_share_one_default_object():
    defaults = vemo.make_index.__nb_signature__[0][2]
    shared = defaults[-1]
    assert type(shared) is vemo.IndexOptions
    assert vemo.make_index.__nb_signature__[0][2][-1] is shared
    assert read_fields(shared) == DEFAULTS
    # A fresh record, however changed, is not the default.
    fresh = options(nprobe=3, custom_ids=True)
    assert vemo.make_index(IndexType.IVF, 8).nprobe == 10
    assert read_fields(shared) == DEFAULTS
    # Calls without opts read that one object.
    shared.nprobe = 4
    try:
        assert vemo.make_index(IndexType.IVF, 8).nprobe == 4
        assert vemo.make_index(IndexType.IVF, 8, fresh).nprobe == 3
    finally:
        shared.nprobe = 10
    assert vemo.make_index(IndexType.IVF, 8).nprobe == 10


# ---------------------------------------------------------------------------
# Shapes whose arrays no address space could hold

FLAT_ROWS = "FlatIndex: vector array exceeds the addressable size"
IVF_CENTROIDS = "IVFIndex: centroid array exceeds the addressable size"
PQ_CENTROIDS = "PQCodebook: centroid array exceeds the addressable size"
PQ_SDC = "PQCodebook: SDC table exceeds the addressable size"


def enable_pq_on_loaded(tmp_path, dim, m, ksub):
    """enable_pq on an untrained IVF index of `dim` read from a file, which reserves nothing."""
    empty_lists = struct.pack("<2Q", 0, 0) * 100
    record = (b"VEMO" + struct.pack("<IB", 2, 2) + struct.pack("<4Q", dim, 100, 1, 0) + b"\x00\x00"
              + struct.pack("<Q", 0) + b"\x00" + empty_lists + b"\x00" + struct.pack("<3Q", 0, 0, 0))
    (tmp_path / "wide.vemo").write_bytes(record)
    vemo.load(tmp_path / "wide.vemo").enable_pq(m, ksub)


OVERFLOWING = [
    pytest.param(lambda tmp: vemo.FlatIndex(2**62), FLAT_ROWS, id="flat-dim-times-capacity"),
    pytest.param(lambda tmp: vemo.make_index(IndexType.Flat, 2**62, options(capacity=0)), FLAT_ROWS,
                 id="flat-one-row"),
    pytest.param(lambda tmp: vemo.make_index(IndexType.Flat, 2**32, options(capacity=2**32)), FLAT_ROWS,
                 id="flat-product-wraps-to-0"),
    pytest.param(lambda tmp: vemo.IVFIndex(2**62, 100), IVF_CENTROIDS, id="ivf-product-wraps-to-0"),
    pytest.param(lambda tmp: vemo.IVFIndex(2**63, 128), IVF_CENTROIDS, id="ivf-product-wraps-to-0-again"),
    pytest.param(lambda tmp: vemo.IVFIndex(2**61, 65535), IVF_CENTROIDS, id="ivf-product-wraps"),
    pytest.param(lambda tmp: vemo.make_index(IndexType.IVF, 2**62, options(pq_subspaces=1)), IVF_CENTROIDS,
                 id="ivf-checked-before-pq"),
    pytest.param(lambda tmp: vemo.PQCodebook(2**62, 1, 256), PQ_CENTROIDS, id="pq-dim-times-ksub"),
    pytest.param(lambda tmp: vemo.PQCodebook(2**52, 2**52, 256), PQ_SDC, id="pq-m-times-ksub-squared"),
    pytest.param(lambda tmp: enable_pq_on_loaded(tmp, 2**52, 2**52, 256), PQ_SDC, id="enable-pq"),
]


@pytest.mark.parametrize("make, text", OVERFLOWING)
def test_shapes_beyond_addressable_memory_are_refused(tmp_path, make, text):
    with pytest.raises(ValueError) as info:
        make(tmp_path)
    assert str(info.value) == text
