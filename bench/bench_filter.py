"""Queries per second with allowed_ids, against the same searches without it.

    python bench/bench_filter.py [--rows 200000] [--dim 64] [--queries 2000] [--threads 2]

For Flat, IVF raw, IVF-PQ and a RefineIndex over IVF-PQ, on seeded synthetic
data: batch_query over all queries and query() one at a time, with no filter
and with 100%, 10% and 1% of the ids allowed (random ids, passed as an int64
array, so the conversion and the filter's construction are timed too). Each
figure is the best of --repeat rounds, the settings taken in turn within a
round so that a slow spell of a shared machine falls on all of them alike.
"""
from __future__ import annotations

import argparse
import time

import numpy as np

import vemo

K = 10
FRACTIONS = (None, 1.0, 0.1, 0.01)


def build(kind, data, nlist, nprobe):
    dim = data.shape[1]
    if kind == "Flat":
        index = vemo.FlatIndex(dim)
    else:
        index = vemo.IVFIndex(dim, nlist, nprobe=nprobe)
        if kind != "IVF raw":
            index.enable_pq(16)
        index.train(data[: 50 * nlist], max_iters=10, seed=1)
        if kind == "Refine":
            index = vemo.RefineIndex(index, k_factor=10)
    index.add(data)
    return index


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--dim", type=int, default=64)
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--singles", type=int, default=300, help="queries timed one at a time")
    ap.add_argument("--nlist", type=int, default=1024)
    ap.add_argument("--nprobe", type=int, default=16)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    vemo.set_num_threads(args.threads)

    rng = np.random.default_rng(5)
    centers = rng.standard_normal((256, args.dim)).astype(np.float32) * 3
    data = centers[rng.integers(0, 256, args.rows)] + rng.standard_normal((args.rows, args.dim), dtype=np.float32)
    queries = centers[rng.integers(0, 256, args.queries)] + rng.standard_normal((args.queries, args.dim),
                                                                               dtype=np.float32)
    allowed = {f: (None if f is None else np.sort(rng.choice(args.rows, max(1, int(f * args.rows)), replace=False)))
               for f in FRACTIONS}

    print(f"{args.rows} x {args.dim}, {args.queries} queries (batch), {args.singles} single, k={K}, "
          f"threads={vemo.num_threads()}, nlist={args.nlist}, nprobe={args.nprobe}")
    print(f"{'index':10} {'allowed':>8} {'batch q/s':>12} {'single q/s':>12}")
    for kind in ("Flat", "IVF raw", "IVF-PQ", "Refine"):
        index = build(kind, data, args.nlist, args.nprobe)
        best = {f: [float("inf"), float("inf")] for f in FRACTIONS}
        for _ in range(args.repeat):
            for f in FRACTIONS:
                t = time.perf_counter()
                index.batch_query(queries, K, allowed_ids=allowed[f])
                best[f][0] = min(best[f][0], time.perf_counter() - t)
                t = time.perf_counter()
                for q in queries[: args.singles]:
                    index.query(q, K, allowed_ids=allowed[f])
                best[f][1] = min(best[f][1], time.perf_counter() - t)
        for f in FRACTIONS:
            label = "none" if f is None else f"{100 * f:g}%"
            print(f"{kind:10} {label:>8} {args.queries / best[f][0]:12.0f} {args.singles / best[f][1]:12.0f}",
                  flush=True)


if __name__ == "__main__":
    main()
