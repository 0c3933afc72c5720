#!/usr/bin/env python3
"""Writes a seed corpus for load_fuzzer: small, valid index files of every kind and codebook records.

Usage: make_corpus.py OUTPUT_DIR

The files come from the vemo module found on the import path, so they always
match what the current engine saves. Format version 1 files are made by
rewriting version 2 files: the version fields are patched and the id-map
records, which version 1 lacks, are cut out. Indexes of the ip and cosine
metrics save format version 3 (a metric byte after the kind byte).
"""

import struct
import sys
from pathlib import Path

import numpy as np
import vemo

SEED = 20240611
NLIST = 100  # the smallest list count an IVF index accepts


def u64(buf, at):
    return struct.unpack_from("<Q", buf, at)[0]


def skip_array(buf, at, width):
    return at + 8 + u64(buf, at) * width


def skip_id_map(buf, at):
    at = skip_array(buf, at + 1 + 8, 8)  # custom flag, slot count, ids
    return skip_array(buf, at, 1)  # deleted flags


def to_version_1(buf, at=0):
    """Returns (record rewritten as version 1, offset just past the record)."""
    assert buf[at:at + 4] == b"VEMO" and struct.unpack_from("<I", buf, at + 4)[0] == 2
    kind = buf[at + 8]
    header = b"VEMO" + struct.pack("<I", 1) + bytes([kind])
    body = at + 9
    if kind == 1:  # flat: dim, slots, data, id map
        end = skip_array(buf, body + 16, 4)
        return header + buf[body:end], skip_id_map(buf, end)
    if kind == 2:  # IVF: five fields, centroids, codebook, lists, id map
        nlist = u64(buf, body + 8)
        pos = skip_array(buf, body + 34, 4)
        has_pq = buf[pos] != 0
        pos += 1
        if has_pq:
            pos = skip_array(buf, pos + 24, 4)
        for _ in range(nlist):
            pos = skip_array(buf, pos, 4)
            pos = skip_array(buf, pos, 1 if has_pq else 4)
        return header + buf[body:pos], skip_id_map(buf, pos)
    if kind == 3:  # refine: k_factor, slots, base record, vectors, id map
        base, pos = to_version_1(buf, body + 16)
        end = skip_array(buf, pos, 4)
        return header + buf[body:body + 16] + base + buf[pos:end], skip_id_map(buf, end)
    raise ValueError(f"unknown kind {kind}")


def data(rng, n, dim):
    return rng.standard_normal((n, dim)).astype(np.float32)


def ivf(rng, dim, pq=None, trained=True, custom_ids=False, sdc=False, metric="l2"):
    index = vemo.IVFIndex(dim, NLIST, nprobe=8, custom_ids=custom_ids, metric=metric)
    if pq is not None:
        index.enable_pq(*pq)
        if sdc:
            index.pq_distance = vemo.PQDistance.SDC
    if trained:
        index.train(data(rng, 4 * NLIST, dim), max_iters=4, seed=SEED)
    return index


def clustered(rng, n, dim):
    """Rows around four points, so that IVF lists hold several entries each and
    scans take their multi-entry paths."""
    centres = data(rng, 4, dim)
    noise = 0.01 * data(rng, n, dim)
    return centres[np.arange(n) % 4] + noise


def fill(index, rng, n, dim, custom_ids=False, remove=()):
    ids = (np.arange(n, dtype=np.int64) * 7 + 3) if custom_ids else None
    index.add(clustered(rng, n, dim), ids)
    if remove:
        index.remove(np.array(remove, dtype=np.int64))
    return index


def build(rng):
    """Yields (name, index) for every kind, state and option worth a seed."""
    yield "flat-empty", vemo.FlatIndex(4)
    yield "flat", fill(vemo.FlatIndex(4), rng, 24, 4)
    yield "flat-deleted", fill(vemo.FlatIndex(8), rng, 40, 8, remove=(0, 5, 39))
    yield "flat-custom", fill(vemo.FlatIndex(6, custom_ids=True), rng, 30, 6, True, remove=(3, 52))

    yield "ivf-raw-untrained", ivf(rng, 4, trained=False)
    yield "ivf-raw-empty", ivf(rng, 4)
    yield "ivf-raw", fill(ivf(rng, 4), rng, 30, 4, remove=(1, 2))
    yield "ivf-raw-custom", fill(ivf(rng, 5, custom_ids=True), rng, 25, 5, True, remove=(10,))
    yield "ivf-pq-untrained", ivf(rng, 8, pq=(2, 4), trained=False)
    yield "ivf-pq", fill(ivf(rng, 8, pq=(4, 16)), rng, 40, 8, remove=(7,))
    yield "ivf-pq-sdc", fill(ivf(rng, 6, pq=(3, 8), sdc=True), rng, 30, 6)
    yield "ivf-pq-custom", fill(ivf(rng, 4, pq=(1, 4), custom_ids=True), rng, 20, 4, True, remove=(3, 17))
    yield "ivf-pq-one-centroid", fill(ivf(rng, 4, pq=(4, 1)), rng, 12, 4)

    yield "refine-flat-empty", vemo.RefineIndex(vemo.FlatIndex(4), k_factor=2)
    yield "refine-flat", fill(vemo.RefineIndex(vemo.FlatIndex(4), k_factor=3), rng, 30, 4, remove=(0, 29))
    yield "refine-flat-custom", fill(vemo.RefineIndex(vemo.FlatIndex(5), k_factor=2, custom_ids=True),
                                     rng, 20, 5, True, remove=(10,))
    yield "refine-ivf-untrained", vemo.RefineIndex(ivf(rng, 4, trained=False))
    yield "refine-ivf-raw", fill(vemo.RefineIndex(ivf(rng, 4), k_factor=4), rng, 30, 4, remove=(2,))
    yield "refine-ivf-pq", fill(vemo.RefineIndex(ivf(rng, 8, pq=(2, 16)), k_factor=5, custom_ids=True),
                                rng, 40, 8, True, remove=(3, 10))
    yield "refine-ivf-pq-sdc", fill(vemo.RefineIndex(ivf(rng, 6, pq=(2, 4), sdc=True), k_factor=2), rng, 20, 6)


def build_metrics(rng):
    """Yields (name, index) for the kinds and metrics that save format version 3."""
    yield "flat-ip", fill(vemo.FlatIndex(4, metric="ip"), rng, 24, 4, remove=(5,))
    cosine = vemo.FlatIndex(6, custom_ids=True, metric="cosine")
    cosine.add(np.zeros((1, 6), np.float32), [1000])  # stored as zero, at distance 1 from everything
    yield "flat-cosine-custom", fill(cosine, rng, 20, 6, True, remove=(3,))
    yield "ivf-raw-ip-untrained", ivf(rng, 4, trained=False, metric="ip")
    yield "ivf-raw-ip", fill(ivf(rng, 4, metric="ip"), rng, 30, 4, remove=(1,))
    yield "ivf-raw-cosine", fill(ivf(rng, 5, metric="cosine"), rng, 25, 5)
    yield "ivf-pq-ip", fill(ivf(rng, 8, pq=(4, 16), metric="ip"), rng, 40, 8, remove=(7,))
    yield "ivf-pq-cosine-custom", fill(ivf(rng, 4, pq=(2, 4), custom_ids=True, metric="cosine"), rng, 20, 4, True)
    yield "ivf-pq-sdc-ip", fill(ivf(rng, 6, pq=(3, 8), sdc=True, metric="ip"), rng, 30, 6)
    yield "ivf-pq-sdc-cosine", fill(ivf(rng, 6, pq=(3, 8), sdc=True, metric="cosine"), rng, 30, 6)
    yield "refine-flat-cosine", fill(vemo.RefineIndex(vemo.FlatIndex(4, metric="cosine"), k_factor=3), rng, 30, 4)
    yield "refine-ivf-pq-ip", fill(vemo.RefineIndex(ivf(rng, 8, pq=(2, 16), metric="ip"), k_factor=4), rng, 40, 8,
                                   remove=(2,))
    # The graph saves version 3 whatever its metric. M 2 gives upper levels
    # within a few dozen rows.
    yield "hnsw-empty", vemo.HNSWIndex(4, seed=1)
    yield "hnsw", fill(vemo.HNSWIndex(4, 2, 8, 4, seed=SEED), rng, 40, 4, remove=(3,))
    yield "hnsw-custom-cosine", fill(vemo.HNSWIndex(6, 3, 10, 5, metric="cosine", custom_ids=True, seed=5), rng, 30,
                                     6, True, remove=(10, 17))
    yield "hnsw-ip", fill(vemo.HNSWIndex(5, 4, 12, 6, metric="ip", seed=7), rng, 30, 5)
    yield "refine-hnsw", fill(vemo.RefineIndex(vemo.HNSWIndex(4, 2, 6, 3, seed=9), k_factor=3), rng, 30, 4,
                              remove=(0,))


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = Path(argv[1])
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(SEED)
    written = 0
    for name, index in build(rng):
        path = out / f"{name}.v2.vemo"
        index.save(path)
        vemo.load(path)
        written += 1
        # One version-1 twin per kind and state: custom ids and deletions do
        # not exist in that version, so those variants would only repeat.
        if "custom" in name or "deleted" in name:
            continue
        v1, end = to_version_1(path.read_bytes())
        assert end == path.stat().st_size, name
        v1_path = out / f"{name}.v1.vemo"
        v1_path.write_bytes(v1)
        vemo.load(v1_path)
        written += 1
    for name, index in build_metrics(rng):
        path = out / f"{name}.v3.vemo"
        index.save(path)
        assert path.read_bytes()[4:8] == struct.pack("<I", 3), name
        vemo.load(path)
        written += 1
    # A wrapper around a wrapper saves but never loads: the refusal is a seed too.
    nested = vemo.RefineIndex(vemo.RefineIndex(vemo.FlatIndex(4)))
    nested.save(out / "refine-refine.v2.vemo")
    written += 1
    # Codebook records, which the fuzzer also reads as such: 2 subspaces of 4
    # centroids over dim 4, and one centroid per subspace.
    for name, (dim, m, ksub) in {"codebook": (4, 2, 4), "codebook-one-centroid": (3, 3, 1)}.items():
        centroids = rng.standard_normal(dim * ksub).astype("<f4").tobytes()
        (out / f"{name}.pq").write_bytes(struct.pack("<4Q", dim, m, ksub, dim * ksub) + centroids)
        written += 1
    print(f"{written} files in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
