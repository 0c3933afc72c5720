"""Memory of several processes that load one flat index, mapped and copied.

    python bench/mmap_pss.py [--path FILE] [--rows 2097152] [--dim 128] [--procs 4]

Builds a flat index of rows x dim float32 (1 GiB by default) in a temporary
directory, or reuses --path when that file exists (it is written there
otherwise and kept). Then, once with vemo.load(path, mmap=True) and once with a
normal load, starts --procs processes that each load the file and answer a
batch of queries, which reads every stored vector. While all of them are
alive, it reads each one's proportional set size (Pss in
/proc/PID/smaps_rollup: shared pages count divided by the number of processes
mapping them) and prints the per-process figures and their total.
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

import vemo

CHILD = r"""
import sys
import numpy as np
import vemo

vemo.set_num_threads(1)
index = vemo.load(sys.argv[1], mmap=sys.argv[2] == "1")
queries = np.random.default_rng(7).random((64, index.dim()), dtype=np.float32)
index.batch_query(queries, 10)
print("ready", flush=True)
sys.stdin.readline()
"""


def build(path: str, rows: int, dim: int) -> None:
    index = vemo.FlatIndex(dim)
    gen = np.random.default_rng(1)
    block = 1 << 18
    for start in range(0, rows, block):
        index.add(gen.random((min(block, rows - start), dim), dtype=np.float32))
    index.save(path)


def pss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    raise RuntimeError(f"no Pss line for process {pid}")


def measure(path: str, procs: int, mmap: bool) -> list[int]:
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    children = [
        subprocess.Popen([sys.executable, "-c", CHILD, path, "1" if mmap else "0"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True, env=env)
        for _ in range(procs)
    ]
    try:
        for child in children:
            if child.stdout.readline().strip() != "ready":
                raise RuntimeError(f"child {child.pid} failed")
        return [pss_kib(child.pid) for child in children]
    finally:
        for child in children:
            child.stdin.close()
        for child in children:
            child.wait()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--path")
    parser.add_argument("--rows", type=int, default=2097152)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--procs", type=int, default=4)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        path = args.path or os.path.join(tmp, "flat.vemo")
        if not os.path.exists(path):
            build(path, args.rows, args.dim)
        print(f"index file: {os.path.getsize(path) / 2**30:.3f} GiB, {args.procs} processes")
        for mmap in (True, False):
            sizes = measure(path, args.procs, mmap)
            each = " ".join(f"{s / 2**20:.3f}" for s in sizes)
            print(f"load(mmap={mmap}): Pss per process GiB [{each}], total {sum(sizes) / 2**20:.3f} GiB")


if __name__ == "__main__":
    main()
