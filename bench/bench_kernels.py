"""Squared-L2 kernel throughput: AVX2 vs scalar (C++ micro-benchmark) vs NumPy.

Run: python bench/bench_kernels.py [--build build/cpp]
Reports GB/s of input read (two rows of dim floats per distance).
"""
import argparse
import subprocess
import time

import numpy as np

import vemo


def numpy_gbs(dim: int, rows: int = 2048, reps: int = 200) -> float:
    rng = np.random.default_rng(0)
    a = rng.standard_normal((rows, dim)).astype(np.float32)
    b = rng.standard_normal((rows, dim)).astype(np.float32)
    best = float("inf")
    for _ in range(5):
        t = time.perf_counter()
        for _ in range(reps // 10):
            ((a - b) ** 2).sum(1)
        best = min(best, time.perf_counter() - t)
    return 2 * a.nbytes * (reps // 10) / best / 1e9


def vemo_gbs(dim: int, rows: int = 2048, reps: int = 200) -> float:
    rng = np.random.default_rng(0)
    a = rng.standard_normal((rows, dim)).astype(np.float32)
    b = rng.standard_normal((rows, dim)).astype(np.float32)
    best = float("inf")
    for _ in range(5):
        t = time.perf_counter()
        for _ in range(reps):
            vemo.l2_distance(a, b)
        best = min(best, time.perf_counter() - t)
    return 2 * a.nbytes * reps / best / 1e9


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/cpp")
    args = ap.parse_args()
    print("C++ kernels (cache-resident rows):")
    subprocess.run([f"{args.build}/bench/bench_kernels"], check=True)
    print(f"{'dim':>5} {'vemo.l2_distance GB/s':>22} {'numpy GB/s':>11}")
    for dim in (8, 128, 784):
        print(f"{dim:5d} {vemo_gbs(dim):22.2f} {numpy_gbs(dim):11.2f}")


if __name__ == "__main__":
    main()
