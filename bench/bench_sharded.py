"""A sharded IVF-PQ index on 1 and 2 Dask worker processes against one index in this process.

    python bench/bench_sharded.py [--data fashion|synthetic-1m] [--queries N] [--skip-shard-model]

Every configuration runs in its own child process with its own thread and
OpenBLAS settings (as bench_search.py does): the in-process index at 1 and 2
threads, and vemo_dask.ShardedIndex on a LocalCluster of 1 worker process and
of 2 worker processes of 1 thread each (one shard per worker). The template
(IVF-PQ, nlist 1024, 16 bytes a vector) is trained once, here, and shared as a
file, so every configuration holds the same index. Reported: the time to fill
the index (training excluded), batch QPS (best of 3) at nprobe 16, and for
the sharded ones the latency of a one-query batch, which is the fixed cost of
a call: the queries go to each worker, one task per shard runs there, and the
answers come back to be merged. The sharded answers are checked against the
in-process index's.

Then, unless --skip-shard-model, it measures one shard's costs at the scale of
the README's budget for 10^9 768-dimensional vectors (IVF-PQ, 96 bytes a
vector, no precomputed tables, one thread): the coarse search per centroid
dimension, the ADC table per probed list, and the scan per PQ code, fitted on
a synthetic shard, and the resident bytes per vector of a shard with custom
ids (as shards are made) after adds and after a load. Writes
results/sharded.json.
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

K = 10
NLIST = 1024
NPROBE = 16
PQ_M = 16
REPEAT = 3


def best_time(fn, repeat=REPEAT):
    best, out = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return out, best


def digest(ids, dist) -> str:
    return hashlib.sha256(ids.tobytes() + dist.tobytes()).hexdigest()


def child_single(args) -> dict:
    import vemo
    from datasets import load

    vemo.set_num_threads(args.threads)
    _, base, queries = load(args.data)
    queries = np.ascontiguousarray(queries[: args.queries])
    index = vemo.load(args.template)
    _, fill = best_time(lambda: index.add(base), repeat=1)
    (ids, dist), t = best_time(lambda: index.batch_query(queries, K))
    return {"fill_s": fill, "qps": len(queries) / t, "digest": digest(ids, dist)}


def child_sharded(args) -> dict:
    from distributed import Client, LocalCluster

    import vemo
    import vemo_dask
    from datasets import load

    _, base, queries = load(args.data)
    queries = np.ascontiguousarray(queries[: args.queries])
    template = vemo.load(args.template)
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster, \
            Client(cluster) as client:
        started = time.perf_counter()
        index = vemo_dask.ShardedIndex.build(template, base, client=client)
        fill = time.perf_counter() - started
        (ids, dist), t = best_time(lambda: index.batch_query(queries, K))
        one = []
        for q in queries[:30]:
            started = time.perf_counter()
            index.batch_query(q[None], K)
            one.append(time.perf_counter() - started)
        index.close()
    return {"fill_s": fill, "qps": len(queries) / t, "digest": digest(ids, dist),
            "call_ms": 1e3 * float(np.median(one))}


def child_shard_model(args) -> dict:
    """One shard's query cost, split as coarse + nprobe * table + entries * code."""
    import vemo

    vemo.set_num_threads(1)
    dim, m, nlist = 768, 96, 256
    gen = np.random.default_rng(5)
    queries = gen.standard_normal((200, dim), dtype=np.float32)
    train = gen.standard_normal((20_000, dim), dtype=np.float32)
    template = vemo.IVFIndex(dim, nlist, nprobe=1)
    template.enable_pq(m)
    template.train(train, max_iters=4, seed=1)
    template.precomputed_tables = False  # as at nlist 65535, where they exceed their cap

    def per_query(index, nprobe):
        index.nprobe = nprobe
        _, t = best_time(lambda: index.batch_query(queries, K))
        return t / len(queries)

    # Coarse search alone: no list holds an entry, so none is scanned.
    coarse = per_query(template.empty_copy(), 1) / (nlist * dim)
    points = []
    for per_list in (8, 256):
        index = template.empty_copy()
        index.add(gen.standard_normal((per_list * nlist, dim), dtype=np.float32))
        for nprobe in (4, 32, 128):
            index.nprobe = nprobe
            entries = float(np.mean([len(index.query(q, 10**9)[0]) for q in queries]))
            points.append((nprobe, entries, per_query(index, nprobe) - coarse * nlist * dim))
    a = np.array([[p, e] for p, e, _ in points])
    b = np.array([t for _, _, t in points])
    (per_list_s, per_entry_s), *_ = np.linalg.lstsq(a, b, rcond=None)
    return {"coarse_ns_per_list_dim": 1e9 * coarse, "table_us_per_list": 1e6 * per_list_s,
            "scan_ns_per_code": 1e9 * per_entry_s, "m": m, "dim": dim, "points": points}


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def child_shard_memory(args) -> dict:
    """Resident bytes per vector of an IVF-PQ shard with 96-byte codes and
    custom ids, as shards are made: filled by adds (and saved to
    args.template), or loaded from that file, each in a fresh process so that
    memory freed earlier does not hide what the index takes. The dimension
    only sizes the centroids, so a small one stands in."""
    import vemo

    m, n = 96, 1_000_000
    if args.phase == "load":
        # A shard's fixed part (centroids, codebook with its SDC table,
        # precomputed tables) is what the empty copy takes.
        before = resident_bytes()
        empty = vemo.load(args.template + ".empty")
        fixed = resident_bytes() - before
        index = vemo.load(args.template)
        return {"bytes_per_vector": (resident_bytes() - before - 2 * fixed) / len(index), "fixed_bytes": fixed,
                "empty": len(empty)}
    gen = np.random.default_rng(9)
    index = vemo.IVFIndex(m, 256, nprobe=1, custom_ids=True)
    index.enable_pq(m)
    index.train(gen.standard_normal((20_000, m), dtype=np.float32), max_iters=4, seed=1)
    before = resident_bytes()  # after training: the fixed part is already there
    for start in range(0, n, 100_000):
        index.add(gen.standard_normal((100_000, m), dtype=np.float32), ids=np.arange(start, start + 100_000))
    built = (resident_bytes() - before) / n
    index.save(args.template)
    index.empty_copy().save(args.template + ".empty")
    return {"bytes_per_vector": built, "file_bytes_per_vector": os.path.getsize(args.template) / n}


def run_child(args, kind, **extra) -> dict:
    command = [sys.executable, os.path.abspath(__file__), "--child", kind, "--data", args.data,
               "--queries", str(args.queries), "--template", extra.pop("template", args.template)]
    for key, value in extra.items():
        command += [f"--{key}", str(value)]
    env = dict(os.environ)
    if kind == "single":
        env["OPENBLAS_NUM_THREADS"] = str(extra["threads"])
    elif kind.startswith("shard-"):
        env["OPENBLAS_NUM_THREADS"] = "1"
    out = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default="fashion")
    ap.add_argument("--queries", type=int, default=10_000)
    ap.add_argument("--skip-shard-model", action="store_true")
    ap.add_argument("--child")
    ap.add_argument("--template")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--workers", type=int, default=1)
    ap.add_argument("--phase", default="build")
    args = ap.parse_args()
    if args.child:
        work = {"single": child_single, "sharded": child_sharded, "shard-model": child_shard_model,
                "shard-memory": child_shard_memory}[args.child]
        print(json.dumps(work(args)))
        return

    import vemo
    from datasets import load

    name, base, _ = load(args.data)
    with tempfile.TemporaryDirectory() as tmp:
        args.template = os.path.join(tmp, "template.vemo")
        template = vemo.IVFIndex(base.shape[1], NLIST, nprobe=NPROBE)
        template.enable_pq(PQ_M)
        started = time.perf_counter()
        template.train(base, seed=1)
        train_s = time.perf_counter() - started
        template.save(args.template)
        print(f"== {name}: {base.shape[0]} x {base.shape[1]}, {args.queries} queries, k = {K}, IVF-PQ nlist "
              f"{NLIST} x {PQ_M} bytes, nprobe {NPROBE}; template trained once in {train_s:.1f} s", flush=True)
        print(f"{'configuration':40} {'fill s':>8} {'batch q/s':>10} {'call ms':>8}  answers", flush=True)
        results = {"data": name, "train_s": train_s, "rows": {}}
        reference = None
        for label, kind, extra in [("in-process, 1 thread", "single", {"threads": 1}),
                                   ("in-process, 2 threads", "single", {"threads": 2}),
                                   ("sharded, 1 worker process x 1 thread", "sharded", {"workers": 1}),
                                   ("sharded, 2 worker processes x 1 thread", "sharded", {"workers": 2})]:
            row = run_child(args, kind, **extra)
            reference = reference or row["digest"]
            same = "equal" if row["digest"] == reference else "DIFFERENT"
            call = f"{row['call_ms']:8.1f}" if "call_ms" in row else f"{'-':>8}"
            print(f"{label:40} {row['fill_s']:8.2f} {row['qps']:10.0f} {call}  {same}", flush=True)
            results["rows"][label] = row
        if not args.skip_shard_model:
            model = run_child(args, "shard-model")
            shard_file = os.path.join(tmp, "shard.vemo")
            built = run_child(args, "shard-memory", template=shard_file, phase="build")
            loaded = run_child(args, "shard-memory", template=shard_file, phase="load")
            model.update(bytes_per_vector_built=built["bytes_per_vector"],
                         bytes_per_vector_loaded=loaded["bytes_per_vector"], fixed_bytes=loaded["fixed_bytes"],
                         file_bytes_per_vector=built["file_bytes_per_vector"])
            results["shard_model"] = model
            print(f"== one shard, 768-d, PQ {model['m']} bytes, 1 thread, no precomputed tables: coarse "
                  f"{model['coarse_ns_per_list_dim']:.3f} ns per centroid dimension, ADC table "
                  f"{model['table_us_per_list']:.1f} us per probed list, scan {model['scan_ns_per_code']:.1f} ns "
                  f"per code; {model['bytes_per_vector_built']:.0f} bytes a vector filled by adds, "
                  f"{model['bytes_per_vector_loaded']:.0f} loaded from its file ({model['file_bytes_per_vector']:.0f} "
                  f"in it), plus {model['fixed_bytes'] / 2**20:.0f} MiB a shard at nlist 256", flush=True)
    os.makedirs("results", exist_ok=True)
    with open(os.path.join("results", "sharded.json"), "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
