"""Cosine and inner-product search over normalised embeddings.

Synthetic "embeddings" (unit vectors around a few topics) are indexed exactly
and by an inverted file, both by cosine; the inverted file's answers are
compared with the exact ones, and a maximum inner-product index over unnormalised
vectors shows the other metric. Run: python examples/embeddings.py [--rows 20000]
"""
from __future__ import annotations

import argparse

import numpy as np

import vemo

K = 10


def embeddings(rng: np.random.Generator, topics: np.ndarray, n: int) -> np.ndarray:
    rows = topics[rng.integers(0, len(topics), n)] + 0.3 * rng.standard_normal((n, topics.shape[1]))
    return (rows / np.linalg.norm(rows, axis=1, keepdims=True)).astype(np.float32)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=20000)
    ap.add_argument("--dim", type=int, default=64)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    topics = rng.standard_normal((32, args.dim))
    data = embeddings(rng, topics, args.rows)
    queries = embeddings(rng, topics, 200)

    exact = vemo.FlatIndex(args.dim, metric="cosine")
    exact.add(data)
    truth, dist = exact.batch_query(queries, K)
    print(f"{exact!r}: nearest cosine similarity {1 - dist[0, 0]:.3f}")

    ivf = vemo.IVFIndex(args.dim, nlist=128, nprobe=16, metric="cosine")
    ivf.train(data, seed=1)
    ivf.add(data)
    found, _ = ivf.batch_query(queries, K)
    recall = np.mean([len(set(a) & set(b)) / K for a, b in zip(found, truth)])
    print(f"{ivf!r}: recall@{K} {recall:.3f}")

    # Searches restricted to some rows: allowed ids, or a bool mask over the slots.
    even = np.arange(0, args.rows, 2)
    found, _ = exact.batch_query(queries, K, allowed_ids=even)
    mask = np.zeros(len(ivf), dtype=bool)
    mask[even] = True
    one, _ = ivf.query(queries[0], K, allowed_ids=mask)
    print(f"filtered to even ids: {bool((found % 2 == 0).all() and (one % 2 == 0).all())}")

    # Everything within a cosine distance of 0.1 (similarity above 0.9).
    near, near_dist = exact.range_query(queries[0], 0.1)
    lims, _, _ = exact.batch_range_query(queries, 0.1)
    print(f"within 0.1 of query 0: {len(near)} vectors (also row 0 of the batch: {lims[1] == len(near)})")

    opts = vemo.IndexOptions()
    opts.metric = "ip"
    mips = vemo.make_index(vemo.IndexType.Flat, args.dim, opts)
    mips.add(data * rng.uniform(0.5, 2.0, (len(data), 1)).astype(np.float32))
    ids, dist = mips.query(queries[0], K)
    print(f"{mips.metric} index: best inner product {1 - dist[0]:.3f} at id {ids[0]}")


if __name__ == "__main__":
    main()
