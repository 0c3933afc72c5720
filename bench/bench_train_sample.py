"""IVF-PQ training on a sample: vemo's max_points_per_centroid=256 beside FAISS's default training.

    python bench/bench_train_sample.py [--threads 1 2] [--repeat 3] [--rows 1000000] [--queries 2000] [--full]

Data: the seeded synthetic set of bench_search.py's synthetic-1m, 1,000,000 x
128 float32 rows around 1024 Gaussian centres (examples/datasets.py, seed 7),
with 2,000 queries drawn the same way. Index: 1024 lists, PQ of 16 subspaces
of 256 centroids (IVF1024,PQ16 in FAISS's terms), L2. FAISS trains with the
defaults of IndexIVFPQ, which the script prints (10 coarse iterations, 25 per
PQ subspace, 256 points per centroid in FAISS 1.16). vemo trains with
max_points_per_centroid=256 and seed 1, twice over: with its default of 25
iterations for every k-means, and with 10, FAISS's coarse count (vemo has
one count for both steps). --full adds one vemo training on every row per
thread count, for reference.

Each thread count runs in its own child process, so that the BLAS and OpenMP
pools of both libraries start with that count. Within a child, the trainings
take turns, `repeat` rounds. Every run logs its wall time, the CPU time of
the process during it and the one-minute load average: on a machine shared
with other work, a run whose CPU/wall falls well below the thread count had
to share the cores, and the log marks it. Then each index trained last gets
every row and answers the queries at nprobe 1/4/16/64; recall@10 is measured
against an exact search (vemo.FlatIndex) computed once. Results go to stdout
and results/train_sample.json.
"""
from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

NLIST = 1024
PQ_M = 16
K = 10
NPROBES = (1, 4, 16, 64)
MPPC = 256
# A run whose process used less than this share of its threads' time overlapped other work.
SHARED_BELOW = 0.85


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def timed(fn):
    """(wall seconds, CPU seconds of this process, load average at the start) of fn()."""
    load = os.getloadavg()[0]
    c0, t0 = cpu_seconds(), time.perf_counter()
    fn()
    return time.perf_counter() - t0, cpu_seconds() - c0, load


def recall_at(found, truth):
    return float(np.mean([len(np.intersect1d(f[:K], t)) / K for f, t in zip(found, truth)]))


def child(args) -> dict:
    import faiss
    import vemo

    threads = args.threads[0]
    vemo.set_num_threads(threads)
    faiss.omp_set_num_threads(threads)
    base = np.load(os.path.join(args.data_dir, "base.npy"))
    queries = np.load(os.path.join(args.data_dir, "queries.npy"))
    truth = np.load(os.path.join(args.data_dir, "truth.npy"))
    n, dim = base.shape

    def vemo_index():
        ix = vemo.IVFIndex(dim, NLIST, nprobe=1)
        ix.enable_pq(PQ_M, 256)
        return ix

    def faiss_index():
        return faiss.IndexIVFPQ(faiss.IndexFlatL2(dim), dim, NLIST, PQ_M, 8)

    probe = faiss_index()
    defaults = {"coarse niter": probe.cp.niter, "coarse max_points_per_centroid": probe.cp.max_points_per_centroid,
                "pq niter": probe.pq.cp.niter, "pq max_points_per_centroid": probe.pq.cp.max_points_per_centroid,
                "faiss": faiss.__version__}
    del probe
    print(f"== {n} x {dim}, {threads} thread(s); FAISS IndexIVFPQ defaults: {defaults}", flush=True)

    # name -> (new index, its training)
    trainings = {
        "vemo 25 iters": (vemo_index, lambda ix: ix.train(base, seed=1, max_points_per_centroid=MPPC)),
        "vemo 10 iters": (vemo_index, lambda ix: ix.train(base, max_iters=10, seed=1, max_points_per_centroid=MPPC)),
        "faiss": (faiss_index, lambda ix: ix.train(base)),
    }
    runs = []
    kept = {}

    def run(name, rep, make, train):
        ix = make()
        wall, cpu, load = timed(lambda: train(ix))
        shared = cpu / wall < SHARED_BELOW * threads
        runs.append({"who": name, "rep": rep, "wall": wall, "cpu": cpu, "load": load, "shared": shared})
        print(f"train {name:16} run {rep + 1}: {wall:7.2f} s wall, {cpu:7.2f} s CPU "
              f"({cpu / wall:4.2f} of {threads}), load {load:5.2f}{'  (shared the cores)' if shared else ''}",
              flush=True)
        return ix

    for rep in range(args.repeat):
        for name, (make, train) in trainings.items():
            kept[name] = run(name, rep, make, train)  # the last one trained is the one measured for recall
    if args.full:
        run("vemo every row", 0, vemo_index, lambda ix: ix.train(base, seed=1))

    # On a shared machine the CPU time of a one-thread run is the steadier
    # figure: wall time also counts the time other work held the core.
    summary = {}
    for name in trainings:
        walls = [r["wall"] for r in runs if r["who"] == name]
        cpus = [r["cpu"] for r in runs if r["who"] == name]
        quiet = [r["wall"] for r in runs if r["who"] == name and not r["shared"]]
        summary[name] = {"best": min(walls), "median": statistics.median(walls), "cpu_best": min(cpus),
                         "cpu_median": statistics.median(cpus), "best_unshared": min(quiet) if quiet else None}
    for name, row in summary.items():
        print(f"train {name:16} wall best {row['best']:7.2f} s, median {row['median']:7.2f} s "
              f"(/faiss {row['median'] / summary['faiss']['median']:4.2f}); CPU best {row['cpu_best']:7.2f} s, "
              f"median {row['cpu_median']:7.2f} s (/faiss {row['cpu_median'] / summary['faiss']['cpu_median']:4.2f})",
              flush=True)

    recall = {}
    for name, ix in kept.items():
        ix.add(base)
        recall[name] = {}
        for nprobe in NPROBES:
            ix.nprobe = nprobe
            found = ix.search(queries, K)[1] if name == "faiss" else ix.batch_query(queries, K)[0]
            recall[name][nprobe] = recall_at(found, truth)
        print(f"recall@{K} {name:16} " + "  ".join(f"nprobe {p}: {recall[name][p]:.4f}" for p in NPROBES),
              flush=True)
        kept[name] = None
        del ix
    return {"threads": threads, "rows": n, "dim": dim, "faiss_defaults": defaults, "runs": runs,
            "summary": summary, "recall": recall}


def prepare(args, data_dir):
    """Writes the base, the queries and their exact neighbours for the children."""
    import vemo
    from datasets import clustered

    base, queries = clustered(args.rows, args.queries, 128, clusters=1024)
    flat = vemo.FlatIndex(base.shape[1])
    flat.add(base)
    truth, _ = flat.batch_query(queries, K)
    for name, array in (("base", base), ("queries", queries), ("truth", truth)):
        np.save(os.path.join(data_dir, name + ".npy"), array)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--queries", type=int, default=2_000)
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--data-dir", help=argparse.SUPPRESS)
    ap.add_argument("--out", default=os.path.join(HERE, "..", "results"))
    args = ap.parse_args()

    if args.child:
        json.dump(child(args), open(args.out, "w"))
        return

    os.makedirs(args.out, exist_ok=True)
    results = []
    with tempfile.TemporaryDirectory() as data_dir:
        prepare(args, data_dir)
        for t in args.threads:
            env = dict(os.environ, OMP_NUM_THREADS=str(t), OPENBLAS_NUM_THREADS=str(t))
            part = os.path.join(data_dir, f"result-{t}.json")
            cmd = [sys.executable, __file__, "--child", "--threads", str(t), "--repeat", str(args.repeat),
                   "--data-dir", data_dir, "--out", part] + (["--full"] if args.full else [])
            subprocess.run(cmd, env=env, check=True)
            with open(part) as f:
                results.append(json.load(f))
    path = os.path.join(args.out, "train_sample.json")
    with open(path, "w") as f:
        json.dump(results, f, indent=1)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
