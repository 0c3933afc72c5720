"""Sharing one index between worker processes, two ways.

1. By pickle: each worker of a ProcessPoolExecutor receives its own copy of
   the index once, through the pool's initializer.
2. By memory map: each worker opens the saved file with
   vemo.load(path, mmap=True); the stored vectors stay in the page cache,
   shared by every process that maps them.

Both answer the same queries as the parent. The script prints whether they
agree and the proportional set size (PSS) of the workers in each case: with
maps, the workers share one copy of the vectors instead of holding one each.
Run: python examples/multiprocess.py [--rows 200000] [--dim 128]
"""
from __future__ import annotations

import argparse
import multiprocessing
import os
import tempfile
from concurrent.futures import ProcessPoolExecutor
from typing import Any

import numpy as np

import vemo

K = 10
WORKERS = 2

# The index a worker answers from and the barrier all workers meet at, set
# once per worker process.
_index: vemo.Index | None = None
_barrier: Any = None


def _receive(index: vemo.Index, barrier: Any) -> None:
    global _index, _barrier
    _index, _barrier = index, barrier


def _map(path: str, barrier: Any) -> None:
    global _index, _barrier
    _index, _barrier = vemo.load(path, mmap=True), barrier


def _answer(queries: np.ndarray) -> tuple[np.ndarray, np.ndarray, int]:
    assert _index is not None
    # Every worker takes exactly one part, and measures itself only once all
    # have searched: shared pages are then split among all of them.
    _barrier.wait()
    ids, dist = _index.batch_query(queries, K)
    _barrier.wait()
    return ids, dist, _pss_bytes()


def _pss_bytes() -> int:
    """This process's proportional set size, from /proc (Linux only)."""
    try:
        with open("/proc/self/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def _run(initializer, arg, queries: np.ndarray) -> tuple[np.ndarray, np.ndarray, int]:
    """Answers the queries in halves on the pool; returns ids, distances and
    the workers' total PSS, measured while every worker still holds its index."""
    # Spawned workers get the initializer's argument by pickle; forked ones
    # would inherit the parent's memory instead and prove nothing.
    spawn = multiprocessing.get_context("spawn")
    with spawn.Manager() as manager:
        barrier = manager.Barrier(WORKERS)
        with ProcessPoolExecutor(WORKERS, mp_context=spawn, initializer=initializer, initargs=(arg, barrier)) as pool:
            parts = list(pool.map(_answer, np.array_split(queries, WORKERS)))
    ids = np.concatenate([p[0] for p in parts])
    dist = np.concatenate([p[1] for p in parts])
    return ids, dist, sum(p[2] for p in parts)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=200)
    args = ap.parse_args()

    rng = np.random.default_rng(0)
    data = rng.standard_normal((args.rows, args.dim), dtype=np.float32)
    queries = rng.standard_normal((args.queries, args.dim), dtype=np.float32)
    index = vemo.FlatIndex(args.dim)
    index.add(data)
    want_ids, want_dist = index.batch_query(queries, K)
    mib = args.rows * args.dim * 4 / 2**20
    print(f"{index!r}: {mib:.0f} MiB of vectors, {WORKERS} workers")

    ids, dist, pss = _run(_receive, index, queries)
    same = np.array_equal(ids, want_ids) and np.array_equal(dist, want_dist)
    print(f"pickled copies: answers equal the parent's: {same}; workers' PSS {pss / 2**20:.0f} MiB")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "index.vemo")
        index.save(path)
        ids, dist, pss = _run(_map, path, queries)
    same = np.array_equal(ids, want_ids) and np.array_equal(dist, want_dist)
    print(f"memory maps:    answers equal the parent's: {same}; workers' PSS {pss / 2**20:.0f} MiB")


if __name__ == "__main__":
    main()
