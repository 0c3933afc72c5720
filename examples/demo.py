"""End-to-end tour of vemo on Fashion-MNIST (or a synthetic stand-in).

Builds every index kind, measures recall@10 against exact results and the
time each step takes, saves and reloads every index, and prints a table.
Run: python examples/demo.py [--queries 1000]
"""
from __future__ import annotations

import argparse
import os
import tempfile
import time

import numpy as np

import vemo
from datasets import ground_truth, load, recall_at

K = 10


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--nlist", type=int, default=256)
    ap.add_argument("--iters", type=int, default=10)
    args = ap.parse_args()

    name, base, queries = load("fashion")
    queries = queries[: args.queries]
    print(f"vemo {vemo.__version__} on {name}: {len(base)} x {base.shape[1]} base, {len(queries)} queries, "
          f"k = {K}, {vemo.num_threads()} threads")
    truth = ground_truth(base, queries, K)
    dim = base.shape[1]

    def flat():
        ix = vemo.FlatIndex(dim)
        return ix, 0.0

    def ivf(pq: bool):
        def build():
            ix = vemo.IVFIndex(dim, args.nlist, nprobe=16)
            if pq:
                ix.enable_pq(16, 256)
            _, t = timed(lambda: ix.train(base, max_iters=args.iters, seed=1))
            return ix, t
        return build

    def refine():
        ix, t = ivf(True)()
        return vemo.RefineIndex(ix, k_factor=10), t

    rows = []
    setups = [
        ("Flat (exact)", flat, None),
        ("IVF raw, nprobe 16", ivf(False), None),
        ("IVF-PQ m16 ADC precomputed", ivf(True), None),
        ("IVF-PQ m16 ADC per list", ivf(True), lambda ix: setattr(ix, "precomputed_tables", False)),
        ("IVF-PQ m16 SDC", ivf(True), lambda ix: setattr(ix, "pq_distance", vemo.PQDistance.SDC)),
        ("Refine(IVF-PQ) k_factor 10", refine, None),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        for label, build, tweak in setups:
            index, train_s = build()
            _, add_s = timed(lambda: index.add(base))
            if tweak:
                tweak(index)
            (ids, _), query_s = timed(lambda: index.batch_query(queries, K))
            path = os.path.join(tmp, "index.vemo")
            _, save_s = timed(lambda: index.save(path))
            loaded, load_s = timed(lambda: vemo.load(path))
            if tweak:
                tweak(loaded)
            same = np.array_equal(loaded.batch_query(queries, K)[0], ids)
            rows.append((label, train_s, add_s, len(queries) / query_s, recall_at(ids, truth),
                         os.path.getsize(path) / len(base), load_s, same, type(loaded).__name__))

    header = (f"{'index':28} {'train s':>8} {'add s':>7} {'QPS':>9} {'recall@10':>9} "
              f"{'B/vector':>9} {'load s':>7} {'reloaded':>10}")
    print(header)
    print("-" * len(header))
    for label, train_s, add_s, qps, rec, bpv, load_s, same, kind in rows:
        print(f"{label:28} {train_s:8.2f} {add_s:7.2f} {qps:9.0f} {rec:9.3f} {bpv:9.1f} {load_s:7.2f} "
              f"{('same ' if same else 'DIFF ') + kind:>10}")

    codebook = vemo.PQCodebook(dim, 16)
    codebook.train(base[:5000], max_iters=5, seed=3)
    code = codebook.encode(queries[0])
    table = codebook.compute_adc_table(queries[0])
    print(f"PQCodebook: {dim} floats -> {code.nbytes} bytes; ADC of a query to its own code "
          f"{codebook.distance_adc(table, code):.3f} (exact 0)")
    codes = codebook.encode_batch(base)
    error = float(((codebook.decode_batch(codes) - base) ** 2).sum(1).mean())
    print(f"PQCodebook batch: {len(codes)} codes, mean squared reconstruction error {error:.3f}")
    stored = vemo.FlatIndex(dim)
    stored.add(base[:10])
    print(f"get_vectors gives the rows back: {np.array_equal(stored.get_vectors([9, 0]), base[[9, 0]])}")


if __name__ == "__main__":
    main()
