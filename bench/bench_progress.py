"""Seconds per long call with and without a progress hook.

Times train, add and batch_query on seeded synthetic data, each with
progress=False and with a callable that does nothing, interleaved and
repeated; prints the median of each. Run it against two builds (PYTHONPATH)
to compare them: a build without the progress argument times only the plain
calls.

    python bench/bench_progress.py [--repeat 5] [--threads 2] [--case train ...]
"""

import argparse
import statistics
import time

import numpy as np

import vemo


def cases():
    """Name -> a function that builds its input and returns the timed call."""
    rng = np.random.default_rng(7)
    data = rng.random((100_000, 128), dtype=np.float32)
    queries = rng.random((2_000, 128), dtype=np.float32)

    def train():
        def run(p):
            vemo.IVFIndex(128, 1024).train(data, max_iters=5, seed=1, **p)
        return run

    def add():
        def run(p):
            ix = vemo.IVFIndex(128, 1024, nprobe=16)
            ix.enable_pq(16)
            ix.train(data[:1024], max_iters=0, seed=1)  # the add alone is timed
            t = time.perf_counter()
            ix.add(data, **p)
            return time.perf_counter() - t
        return run

    def flat_query():
        flat = vemo.FlatIndex(128)
        flat.add(data)
        return lambda p: flat.batch_query(queries, 10, **p)

    def ivf_query():
        ix = vemo.IVFIndex(128, 1024, nprobe=16)
        ix.enable_pq(16)
        ix.train(data[:50_000], max_iters=5, seed=1)
        ix.add(data)
        return lambda p: ix.batch_query(queries, 10, **p)

    def codebook():
        def run(p):
            vemo.PQCodebook(128, 16).train(data[:50_000], max_iters=5, seed=1, **p)
        return run

    return {
        "train": ("IVF train 100k x 128, nlist 1024, 5 iters", train),
        "add": ("IVF-PQ add 100k x 128 (nlist 1024, 16x8)", add),
        "flat_query": ("Flat batch_query 2000 q over 100k x 128", flat_query),
        "ivf_query": ("IVF-PQ batch_query 2000 q, nprobe 16", ivf_query),
        "codebook": ("PQCodebook.train 50k x 128, 16x8, 5 iters", codebook),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--case", action="append", help="train, add, flat_query, ivf_query, codebook (default all)")
    args = parser.parse_args()
    vemo.set_num_threads(args.threads)
    try:
        vemo.FlatIndex(4).batch_query(np.zeros((1, 4), np.float32), 1, progress=False)
        variants = {"plain": {}, "callable": {"progress": lambda done, total: None}}
    except TypeError:
        variants = {"plain": {}}
    for key, (name, build) in cases().items():
        if args.case and key not in args.case:
            continue
        run = build()
        times = {v: [] for v in variants}
        for _ in range(args.repeat):
            for v, kwargs in variants.items():
                t = time.perf_counter()
                inner = run(kwargs)
                times[v].append(inner if isinstance(inner, float) else time.perf_counter() - t)
        row = "  ".join(f"{v} {statistics.median(ts):.3f} s" for v, ts in times.items())
        print(f"{name:45s} {row}", flush=True)

if __name__ == "__main__":
    main()
