"""A short tour of vemo: row-wise distances and the thread setting."""
import time

import numpy as np

import vemo


def main() -> None:
    rng = np.random.default_rng(0)
    a = rng.standard_normal((100_000, 128)).astype(np.float32)
    b = rng.standard_normal((100_000, 128)).astype(np.float32)
    t0 = time.perf_counter()
    d = vemo.l2_distance(a, b)
    t1 = time.perf_counter()
    ref = ((a - b) ** 2).sum(1)
    t2 = time.perf_counter()
    print(f"vemo {vemo.__version__}, {vemo.num_threads()} threads")
    print(f"l2_distance  100000 x 128: {1e3 * (t1 - t0):7.2f} ms (NumPy {1e3 * (t2 - t1):7.2f} ms),"
          f" max rel. diff {np.max(np.abs(d - ref) / ref):.2e}")
    c = vemo.cosine_distance(a, b)
    print(f"cosine_distance mean {c.mean():.4f} (about 1 for random directions)")


if __name__ == "__main__":
    main()
