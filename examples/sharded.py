"""A sharded IVF-PQ index on a Dask cluster of two worker processes.

Starts a LocalCluster (2 worker processes of 1 thread), trains an IVF-PQ
template once (in this process, on every third row), fills one shard per worker with Fashion-MNIST (60,000 x 784;
a seeded synthetic stand-in of the same shape when Debian's
dataset-fashion-mnist is not installed), queries it, saves it to a
directory, loads it back and prints recall@10 against exact search. It also
checks the sharded answers against one in-process index holding the same rows.
Needs dask[distributed]. Run: python examples/sharded.py [--rows 60000] [--queries 1000]
"""
from __future__ import annotations

import argparse
import os
import tempfile
import time

import numpy as np
from distributed import Client, LocalCluster

import vemo
import vemo_dask
from datasets import load

K = 10


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    return float(np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)]))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=60_000, help="rows of the data set to index")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--nlist", type=int, default=256)
    args = ap.parse_args()

    name, base, queries = load("fashion")
    base, queries = base[: args.rows], queries[: args.queries]
    dim = base.shape[1]
    print(f"{name}: {len(base)} x {dim}, {len(queries)} queries")

    template = vemo.IVFIndex(dim, nlist=args.nlist, nprobe=16)
    template.enable_pq(16)
    started = time.perf_counter()
    template.train(base[::3], seed=1)  # every third row: enough for 256 lists, a third of the time
    print(f"trained {template!r} in {time.perf_counter() - started:.1f} s")

    exact = vemo.FlatIndex(dim)
    exact.add(base)
    truth, _ = exact.batch_query(queries, K)
    single = template.empty_copy()
    single.add(base)
    want = single.batch_query(queries, K)

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster, \
            Client(cluster) as client, tempfile.TemporaryDirectory() as tmp:
        started = time.perf_counter()
        index = vemo_dask.ShardedIndex.build(template, base, client=client)
        print(f"built {index!r} in {time.perf_counter() - started:.1f} s, shard sizes {index.shard_sizes()}")

        started = time.perf_counter()
        ids, dist = index.batch_query(queries, K)
        print(f"{len(queries)} queries in {time.perf_counter() - started:.2f} s: recall@{K} {recall(ids, truth):.3f}")
        same = np.array_equal(ids, want[0]) and np.array_equal(dist, want[1])
        print(f"answers equal one in-process index's: {same}")

        path = os.path.join(tmp, "fashion-ivfpq")
        index.save(path)
        index.close()
        print(f"saved to {path}: {sorted(os.listdir(path))}")
        again = vemo_dask.ShardedIndex.load(path, client=client)
        ids2, dist2 = again.batch_query(queries, K)
        print(f"reloaded {again!r}: recall@{K} {recall(ids2, truth):.3f}, answers equal before saving: "
              f"{np.array_equal(ids2, ids) and np.array_equal(dist2, dist)}")
        again.close()


if __name__ == "__main__":
    main()
