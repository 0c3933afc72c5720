"""How fast an index leaves and re-enters a process: dumps/loads, pickle,
file objects and mapped loading of one flat index.

    python bench/bench_records.py [--mib 180] [--dim 128]

Each row is the best of five runs; GB/s is the record's size over that time.
The mapped load is timed with the file in the page cache.
"""
from __future__ import annotations

import argparse
import io
import os
import pickle
import tempfile
import time

import numpy as np

import vemo


def best(fn, repeat: int = 5) -> float:
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
        del out
    return min(times)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=180)
    ap.add_argument("--dim", type=int, default=128)
    args = ap.parse_args()
    rows = args.mib * 2**20 // (args.dim * 4)
    index = vemo.FlatIndex(args.dim)
    index.add(np.random.default_rng(1).random((rows, args.dim), dtype=np.float32))
    record = vemo.dumps(index)
    size = len(record)
    print(f"{index!r}: record of {size / 2**20:.0f} MiB")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "index.vemo")
        index.save(path)
        vemo.load(path)  # into the page cache
        rows_ = [
            ("dumps", lambda: vemo.dumps(index)),
            ("loads", lambda: vemo.loads(record)),
            ("pickle 5, out of band", lambda: pickle.dumps(index, 5, buffer_callback=lambda b: None)),
            ("pickle 4", lambda: pickle.dumps(index, 4)),
            ("save to BytesIO", lambda: index.save(io.BytesIO())),
            ("load from BytesIO", lambda: vemo.load(io.BytesIO(record))),
            ("load(path)", lambda: vemo.load(path)),
            ("load(path, mmap=True)", lambda: vemo.load(path, mmap=True)),
        ]
        for name, fn in rows_:
            t = best(fn)
            print(f"{name:24s} {t * 1000:9.2f} ms  {size / t / 1e9:8.2f} GB/s")


if __name__ == "__main__":
    main()
