"""vemo beside FAISS (and hnswlib) on the same data, parameters and threads.

    python bench/bench_search.py [--data fashion|synthetic-1m] [--threads 1 2] [--queries N] [--graph-only]

Each thread count runs in its own child process, so that the BLAS and OpenMP
thread pools of both libraries start with that count; within a child, vemo
and the peers run side by side on the same arrays. Writes a table to stdout,
and results/<data>.json and results/<data>.png (recall@10 against QPS).
Peers that are not installed are skipped.
"""
from __future__ import annotations

import argparse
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
NPROBES = (1, 4, 16, 64)
PQ_M = 16
QUERY_REPEAT = 3  # searches are timed best of three; training and adding once


def best_times(fns, repeat):
    """(last result, best seconds) of each function over `repeat` rounds, the
    functions run in turn: a slow spell of a shared machine then falls on all
    of them alike. None entries are skipped."""
    best = [float("inf")] * len(fns)
    outs = [None] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            if fn is None:
                continue
            t = time.perf_counter()
            outs[i] = fn()
            best[i] = min(best[i], time.perf_counter() - t)
    return [(o, b) if fn is not None else (None, None) for o, b, fn in zip(outs, best, fns)]


def best_time(fn, repeat=1):
    """(last result, best seconds) of fn over `repeat` runs."""
    return best_times([fn], repeat)[0]


def latency_ms(query_ones, queries, count=200, block=1):
    """Median single-query latency of each function. The functions take the
    queries in turn, a block of `block` queries each, so that a slow spell of
    a shared machine falls on all of them. block=1 interleaves every query:
    each library then starts every query on caches the others have just
    filled. Larger blocks let a lone user's queries meet that library's own
    cache state, as in one-library-at-a-time benchmarks (the graph rows)."""
    times = [[] for _ in query_ones]
    selected = queries[:count]
    for start in range(0, len(selected), block):
        for i, query_one in enumerate(query_ones):
            if query_one is None:
                continue
            for q in selected[start:start + block]:
                t = time.perf_counter()
                query_one(q)
                times[i].append(time.perf_counter() - t)
    return [1e3 * float(np.median(ts)) if ts else None for ts in times]


def sweep(rows, label, settings, vemo_run, peer_run, truth, count):
    """Times vemo and the peer at each setting; returns both (recall, QPS) curves.

    vemo_run(setting) and peer_run(setting) apply the setting and return the ids
    of one batch search; peer_run is None when the peer is missing."""
    from datasets import recall_at

    curve_v, curve_p = [], []
    for setting in settings:
        (ids, t), (pids, pt) = best_times(
            [lambda: vemo_run(setting), (lambda: peer_run(setting)) if peer_run else None], QUERY_REPEAT)
        rv, qv = recall_at(ids, truth), count / t
        rp = qp = None
        if peer_run:
            rp, qp = recall_at(pids, truth), count / pt
            curve_p.append((rp, qp))
        curve_v.append((rv, qv))
        rows.add(what=label.format(setting), unit="q/s", vemo=qv, peer=qp, vemo_recall=rv, peer_recall=rp)
    return curve_v, curve_p


def file_bytes(save, n):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "index")
        save(path)
        return os.path.getsize(path) / n


def stream_gbs():
    """Streaming read bandwidth: a NumPy sum over 1 GiB, best of five."""
    a = np.ones(1 << 28, np.float32)
    _, t = best_time(lambda: a.sum(), repeat=5)
    return a.nbytes / t / 1e9


class Rows:
    def __init__(self):
        self.rows = []

    def add(self, **row):
        self.rows.append(row)
        vemo_v, peer_v = row.get("vemo"), row.get("peer")
        ratio = f"{vemo_v / peer_v:7.2f}" if vemo_v and peer_v else "      -"
        rec = ""
        if "vemo_recall" in row:
            rec = f"  recall {row['vemo_recall']:.4f}"
            if row.get("peer_recall") is not None:
                rec += f" / {row['peer_recall']:.4f}"
        vemo_s = f"{vemo_v:12.4g}" if vemo_v is not None else "           -"
        peer_s = f"{peer_v:12.4g}" if peer_v else "           -"
        note = f"  {row['note']}" if row.get("note") else ""
        print(f"{row['what']:44} {row['unit']:>10} {vemo_s} {peer_s} {ratio}{rec}{note}", flush=True)


def child(args) -> dict:
    import vemo
    from datasets import ground_truth, load, recall_at

    try:
        import faiss
    except ImportError:
        faiss = None
    try:
        import hnswlib
    except ImportError:
        hnswlib = None

    threads = args.threads[0]
    vemo.set_num_threads(threads)
    if faiss:
        faiss.omp_set_num_threads(threads)
    name, base, queries = load(args.data)
    queries = np.ascontiguousarray(queries[: args.queries])
    n, dim = base.shape
    truth = ground_truth(base, queries, K)
    rows = Rows()
    curves = {}
    print(f"== {name}: {n} x {dim}, {len(queries)} queries, k = {K}, {threads} thread(s), "
          f"vemo kernels {vemo.simd()}; "
          f"columns: vemo, faiss, ratio vemo/faiss", flush=True)

    if args.only_four_bit:
        four_bit_rows(args, rows, curves, base, queries, truth, faiss)
        return {"data": name, "threads": threads, "rows": rows.rows, "curves": curves}

    if args.graph_only:
        graph_rows(args, rows, curves, base, queries, truth, faiss, hnswlib, threads)
        return {"data": name, "threads": threads, "rows": rows.rows, "curves": curves}

    # Exact search.
    if not args.skip_flat:
        flat = vemo.FlatIndex(dim)
        _, add_s = best_time(lambda: flat.add(base))
        fl = None
        if faiss:
            fl = faiss.IndexFlatL2(dim)
            fl.add(base)
        ((ids, _), t), (_, peer_t) = best_times(
            [lambda: flat.batch_query(queries, K), (lambda: fl.search(queries, K)) if fl else None], QUERY_REPEAT)
        gflops = 3.0 * n * dim * len(queries) / t / 1e9  # sub, mul, add per element
        rows.add(what="flat batch QPS", unit="q/s", vemo=len(queries) / t, peer=len(queries) / peer_t if fl else None,
                 vemo_recall=recall_at(ids, truth))
        rows.add(what="flat batch GFLOP/s-equivalent (3 flop/elem)", unit="GFLOP/s", vemo=gflops,
                 peer=(3.0 * n * dim * len(queries) / peer_t / 1e9) if fl else None)
        lat, peer_lat = latency_ms([lambda q: flat.query(q, K), (lambda q: fl.search(q[None], K)) if fl else None],
                                   queries)
        rows.add(what="flat single-query latency", unit="ms", vemo=lat, peer=peer_lat)
        bw = stream_gbs()
        bound = 1e3 * base.nbytes / bw / 1e9
        rows.add(what=f"flat latency bound (base bytes / {bw:.1f} GB/s)", unit="ms", vemo=bound, peer=None)
        rows.add(what="flat latency against the bound (peer column)", unit="ms", vemo=lat, peer=bound)
        del flat

    # Coarse quantizer training and IVF indexes. A raw IVF train runs exactly
    # `iters` assignment passes (no closing one: nothing would use it), as the
    # peer's clustering does.
    ivf = vemo.IVFIndex(dim, NLIST, nprobe=1)
    _, train_s = best_time(lambda: ivf.train(base, max_iters=args.iters, seed=1))
    peer = None
    if faiss:
        km = faiss.Clustering(dim, NLIST)
        km.niter, km.seed, km.max_points_per_centroid = args.iters, 1, 1 << 30
        km.min_points_per_centroid = 1
        quant = faiss.IndexFlatL2(dim)
        _, peer_train = best_time(lambda: km.train(base, quant))
        peer = peer_train / args.iters
    rows.add(what=f"k-means k={NLIST} time per iteration", unit="s", vemo=train_s / args.iters, peer=peer)

    _, add_s = best_time(lambda: ivf.add(base))
    fivf = None
    if faiss:
        fivf = faiss.IndexIVFFlat(faiss.IndexFlatL2(dim), dim, NLIST)
        fivf.train(base)
        _, fadd = best_time(lambda: fivf.add(base))
    rows.add(what="IVF raw add_batch throughput", unit="vec/s", vemo=n / add_s, peer=(n / fadd) if fivf else None)
    def vemo_raw(nprobe):
        ivf.nprobe = nprobe
        return ivf.batch_query(queries, K)[0]

    def faiss_raw(nprobe):
        fivf.nprobe = nprobe
        return fivf.search(queries, K)[1]

    curve_v, curve_f = sweep(rows, "IVF raw nprobe {} QPS", NPROBES, vemo_raw, faiss_raw if fivf else None, truth,
                             len(queries))
    curves["vemo IVF raw"], curves["faiss IVFFlat"] = curve_v, curve_f
    rows.add(what="IVF raw saved bytes/vector", unit="B", vemo=file_bytes(ivf.save, n),
             peer=file_bytes(lambda p: faiss.write_index(fivf, p), n) if fivf else None)
    del ivf, fivf

    pq = vemo.IVFIndex(dim, NLIST, nprobe=1)
    pq.enable_pq(PQ_M, 256)
    _, pq_train = best_time(lambda: pq.train(base, max_iters=args.iters, seed=1))
    _, add_s = best_time(lambda: pq.add(base))
    fpq = None
    if faiss:
        fpq = faiss.IndexIVFPQ(faiss.IndexFlatL2(dim), dim, NLIST, PQ_M, 8)
        fpq.cp.niter = args.iters
        fpq.use_precomputed_table = 1
        _, fpq_train = best_time(lambda: fpq.train(base))
        _, fadd = best_time(lambda: fpq.add(base))
    rows.add(what="IVF-PQ train (coarse + codebook)", unit="s", vemo=pq_train, peer=fpq_train if fpq else None)
    rows.add(what="IVF-PQ add_batch throughput", unit="vec/s", vemo=n / add_s, peer=(n / fadd) if fpq else None)
    def vemo_pq(nprobe):
        pq.nprobe = nprobe
        return pq.batch_query(queries, K)[0]

    def faiss_pq(nprobe):
        fpq.nprobe = nprobe
        return fpq.search(queries, K)[1]

    curve_v, curve_f = sweep(rows, "IVF-PQ ADC tables nprobe {} QPS", NPROBES, vemo_pq, faiss_pq if fpq else None,
                             truth, len(queries))
    curves["vemo IVF-PQ"], curves["faiss IVFPQ"] = curve_v, curve_f
    rows.add(what="IVF-PQ saved bytes/vector", unit="B", vemo=file_bytes(pq.save, n),
             peer=file_bytes(lambda p: faiss.write_index(fpq, p), n) if fpq else None)
    pq.nprobe = 16
    if fpq:
        fpq.nprobe = 16
    lat, peer_lat = latency_ms([lambda q: pq.query(q, K), (lambda q: fpq.search(q[None], K)) if fpq else None],
                               queries)
    rows.add(what="IVF-PQ nprobe 16 single-query latency", unit="ms", vemo=lat, peer=peer_lat)
    for label, setting in (("ADC per list", ("precomputed_tables", False)),
                           ("SDC", ("pq_distance", vemo.PQDistance.SDC))):
        setattr(pq, *setting)
        (ids, _), t = best_time(lambda: pq.batch_query(queries, K), repeat=QUERY_REPEAT)
        rows.add(what=f"IVF-PQ {label} nprobe 16 QPS", unit="q/s", vemo=len(queries) / t, peer=None,
                 vemo_recall=recall_at(ids, truth))
    del pq

    # Re-ranking over IVF-PQ.
    rbase = vemo.IVFIndex(dim, NLIST, nprobe=16)
    rbase.enable_pq(PQ_M, 256)
    rbase.train(base, max_iters=args.iters, seed=1)
    refine = vemo.RefineIndex(rbase, k_factor=10)
    refine.add(base)
    fref = None
    if faiss:
        fbase = faiss.IndexIVFPQ(faiss.IndexFlatL2(dim), dim, NLIST, PQ_M, 8)
        fbase.cp.niter = args.iters
        fbase.train(base)
        fref = faiss.IndexRefineFlat(fbase)
        fref.add(base)
        faiss.downcast_index(fref.base_index).nprobe = 16
    def vemo_refine(kf):
        refine.k_factor = kf
        return refine.batch_query(queries, K)[0]

    def faiss_refine(kf):
        fref.k_factor = kf
        return fref.search(queries, K)[1]

    curve_v, curve_f = sweep(rows, "Refine(IVF-PQ nprobe 16) k_factor {} QPS", (1, 4, 10, 32), vemo_refine,
                             faiss_refine if fref else None, truth, len(queries))
    curves["vemo Refine"], curves["faiss RefineFlat"] = curve_v, curve_f
    del refine, rbase

    if not args.skip_ip:
        inner_product_rows(args, rows, curves, base, queries, faiss)
    four_bit_rows(args, rows, curves, base, queries, truth, faiss)

    if not args.skip_hnsw:
        graph_rows(args, rows, curves, base, queries, truth, faiss, hnswlib, threads)
    if hnswlib and not args.skip_hnsw:
        h = hnswlib.Index(space="l2", dim=dim)
        h.init_index(max_elements=n, M=16, ef_construction=200, random_seed=1)
        h.set_num_threads(threads)
        _, build = best_time(lambda: h.add_items(base))
        curve = []
        for ef in (10, 20, 40, 80, 160):
            h.set_ef(ef)
            (labels, _), t = best_time(lambda: h.knn_query(queries, k=K), repeat=QUERY_REPEAT)
            curve.append((recall_at(labels.astype(np.int64), truth), len(queries) / t))
        curves["hnswlib M16"] = curve
        print(f"hnswlib M=16 ef_construction=200: build {build:.1f} s; ef sweep (recall, QPS): "
              + ", ".join(f"({r:.3f}, {q:.0f})" for r, q in curve), flush=True)

    return {"data": name, "threads": threads, "rows": rows.rows, "curves": curves}


# Subspaces per data set: m must divide the dimension (784 and 128).
FOUR_BIT_M = {"fashion": (56, 112), "synthetic-1m": (32, 64)}
FOUR_BIT_NPROBES = (4, 8, 16, 32, 64)


def resident_mb():
    """This process's resident set, in MiB (Linux)."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def four_bit_rows(args, rows, curves, base, queries, truth, faiss):
    """4-bit IVF-PQ (16 centroids per subspace), whose lists vemo scans in
    registers, beside FAISS's fast-scan IVF{NLIST},PQ{m}x4fs, alone and re-ranked
    (RefineIndex k_factor 10 against ,RFlat with k_factor 10), and re-ranked
    at equal recall (equal_recall_rows). The in-register scan is also timed
    against vemo's plain scan of the same index (vemo._set_fast_scan), whose
    answers are the same."""
    import vemo
    from datasets import recall_at

    n, dim = base.shape
    for m in args.four_bit_m or FOUR_BIT_M[args.data]:
        before = resident_mb()
        ivf = vemo.IVFIndex(dim, NLIST, nprobe=16)
        ivf.enable_pq(m, 16)
        _, train_s = best_time(lambda: ivf.train(base, max_iters=args.iters, seed=1,
                                                 max_points_per_centroid=args.four_bit_train_points))
        _, add_s = best_time(lambda: ivf.add(base))
        grown = resident_mb() - before
        fpq = fref = None
        if faiss:
            fpq = faiss.index_factory(dim, f"IVF{NLIST},PQ{m}x4fs")
            fpq.cp.niter = args.iters
            _, ftrain = best_time(lambda: fpq.train(base))
            _, fadd = best_time(lambda: fpq.add(base))
        rows.add(what=f"4-bit m={m} train (max {args.four_bit_train_points} points/centroid; peer 256)", unit="s",
                 vemo=train_s,
                 peer=ftrain if fpq else None)
        rows.add(what=f"4-bit m={m} add throughput", unit="vec/s", vemo=n / add_s, peer=(n / fadd) if fpq else None)
        rows.add(what=f"4-bit m={m} resident growth (train + add)", unit="MiB", vemo=grown, peer=None)
        rows.add(what=f"4-bit m={m} saved bytes/vector", unit="B", vemo=file_bytes(ivf.save, n), peer=None)

        def plain(fast):
            vemo._set_fast_scan(fast)
            try:
                return ivf.batch_query(queries, K)[0]
            finally:
                vemo._set_fast_scan(True)

        ivf.nprobe = 16
        (fast_ids, fast_t), (plain_ids, plain_t) = best_times([lambda: plain(True), lambda: plain(False)],
                                                              QUERY_REPEAT)
        assert np.array_equal(fast_ids, plain_ids)
        rows.add(what=f"4-bit m={m} nprobe 16 QPS: fast / plain scan", unit="q/s", vemo=len(queries) / fast_t,
                 peer=len(queries) / plain_t, vemo_recall=recall_at(fast_ids, truth))
        if hasattr(vemo, "_fast_scan_counts"):  # a build with -DVEMO_FAST_SCAN_STATS=ON
            # k = 10 K: the candidates re-ranking with k_factor 10 asks for.
            for k in (K, 10 * K):
                met, again = vemo._fast_scan_counts()
                ivf.batch_query(queries, k)
                met, again = (x - y for x, y in zip(vemo._fast_scan_counts(), (met, again)))
                rows.add(what=f"4-bit m={m} nprobe 16 k={k} fraction scored again", unit="", vemo=again / max(met, 1),
                         peer=None)

        def vemo_run(nprobe):
            ivf.nprobe = nprobe
            return ivf.batch_query(queries, K)[0]

        def faiss_run(nprobe):
            fpq.nprobe = nprobe
            return fpq.search(queries, K)[1]

        curves[f"vemo IVF-PQ{m}x4"], curves[f"faiss IVF-PQ{m}x4fs"] = sweep(
            rows, f"4-bit m={m} nprobe {{}} QPS", FOUR_BIT_NPROBES, vemo_run, faiss_run if fpq else None, truth,
            len(queries))
        del fpq

        refine = vemo.RefineIndex(ivf.empty_copy(), k_factor=10)
        refine.add(base)
        del ivf
        if faiss:
            fref = faiss.index_factory(dim, f"IVF{NLIST},PQ{m}x4fs,RFlat")
            faiss.extract_index_ivf(fref).cp.niter = args.iters
            fref.train(base)
            fref.add(base)
            fref.k_factor = 10

        def vemo_refined(nprobe):
            refine.base.nprobe = nprobe
            return refine.batch_query(queries, K)[0]

        def faiss_refined(nprobe):
            faiss.extract_index_ivf(fref).nprobe = nprobe
            return fref.search(queries, K)[1]

        curves[f"vemo Refine(IVF-PQ{m}x4)"], curves[f"faiss IVF-PQ{m}x4fs,RFlat"] = sweep(
            rows, f"4-bit m={m} re-ranked nprobe {{}} QPS", FOUR_BIT_NPROBES, vemo_refined,
            faiss_refined if fref else None, truth, len(queries))
        if args.frontier_queries:
            equal_recall_rows(args, rows, curves, m, refine, fref, faiss, base, queries, truth)
        del refine, fref


# The grid each re-ranked index is swept over for the comparison at equal recall.
FRONTIER_NPROBES = (4, 8, 16, 32, 64)
FRONTIER_K_FACTORS = (1, 2, 4, 8, 16)
FRONTIER_TARGETS = (0.95, 0.98)


def frontier(runs, queries, truth, k_factors=FRONTIER_K_FACTORS):
    """(recall, QPS, nprobe, k_factor) of each run at every point of the nprobe x
    k_factor grid. run(nprobe, k_factor) applies the setting and returns the ids
    of one batch search of `queries`; at each point the runs are timed in turn
    (best_times), None runs skipped."""
    from datasets import recall_at

    points = [[] for _ in runs]
    for nprobe in FRONTIER_NPROBES:
        for kf in k_factors:
            timed = best_times([(lambda run=run: run(nprobe, kf)) if run else None for run in runs], QUERY_REPEAT)
            for found, (ids, t) in zip(points, timed):
                if ids is not None:
                    found.append((recall_at(ids, truth), len(queries) / t, nprobe, kf))
    return points


def fastest_reaching(points, target):
    """The fastest point whose recall reaches the target; None when none does."""
    reached = [p for p in points if p[0] >= target]
    return max(reached, key=lambda p: p[1]) if reached else None


def upper_envelope(points):
    """(recall, QPS) of the points no other point beats on both, by recall."""
    out = []
    for r, q, *_ in sorted(points, key=lambda p: (-p[0], -p[1])):
        if not out or q > out[-1][1]:
            out.append((r, q))
    return out[::-1]


def equal_recall_rows(args, rows, curves, m, refine, fref, faiss, base, queries, truth):
    """vemo's re-ranked 4-bit index (`refine`), the peer's fast-scan recipe
    (`fref`, IVF{NLIST},PQ{m}x4fs,RFlat) and vemo's 8-bit index of the same m
    (RefineIndex over IVF-PQ with 256 centroids per subspace) compared at equal
    recall: each swept over nprobe x k_factor on the first --frontier-queries
    queries, and for each recall target the best QPS among the points that
    reach it."""
    import vemo

    n, dim = base.shape
    queries, truth = queries[: args.frontier_queries], truth[: args.frontier_queries]
    pq8 = vemo.IVFIndex(dim, NLIST, nprobe=16)
    pq8.enable_pq(m, 256)
    pq8.train(base, max_iters=args.iters, seed=1, max_points_per_centroid=256)
    eight = vemo.RefineIndex(pq8, k_factor=10)
    eight.add(base)

    def vemo_index(index):
        def run(nprobe, kf):
            index.base.nprobe = nprobe
            index.k_factor = kf
            return index.batch_query(queries, K)[0]
        return run

    def peer_run(nprobe, kf):
        faiss.extract_index_ivf(fref).nprobe = nprobe
        fref.k_factor = kf
        return fref.search(queries, K)[1]

    four, peer, eight_points = frontier([vemo_index(refine), peer_run if fref else None, vemo_index(eight)],
                                        queries, truth, args.frontier_k_factors)
    curves[f"vemo Refine(IVF-PQ{m}x4) envelope"] = upper_envelope(four)
    curves[f"vemo Refine(IVF-PQ{m}x8) envelope"] = upper_envelope(eight_points)
    if fref:
        curves[f"faiss IVF-PQ{m}x4fs,RFlat envelope"] = upper_envelope(peer)

    def where(p):
        return f"nprobe {p[2]} k_factor {p[3]} recall {p[0]:.4f}" if p else "not reached"

    for target in FRONTIER_TARGETS:
        v, f, e = (fastest_reaching(points, target) for points in (four, peer, eight_points))
        rows.add(what=f"4-bit m={m} re-ranked QPS at recall {target}", unit="q/s", vemo=v and v[1],
                 peer=f and f[1], note=f"vemo {where(v)}; peer {where(f) if fref else 'missing'} "
                                       f"({len(queries)} queries)")
        rows.add(what=f"4-bit m={m} re-ranked QPS at recall {target} (peer column: vemo 8-bit m={m})", unit="q/s",
                 vemo=v and v[1], peer=e and e[1], note=f"8-bit {where(e)}")
    del eight, pq8


GRAPH_M, GRAPH_EF_CONSTRUCTION = 16, 200
# Fine where the recall targets fall, so that each library is timed at close
# to its own smallest ef reaching them, not at a shared coarse step.
GRAPH_EFS = (10, 12, 14, 16, 20, 24, 28, 32, 40, 48, 64, 80, 160, 320)
RECALL_TARGETS = (0.95, 0.99)


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def best_at(curve, target):
    """The best QPS among settings that reach the recall target; None when none does."""
    qps = [q for r, q in curve if r >= target]
    return max(qps) if qps else None


def graph_rows(args, rows, curves, base, queries, truth, faiss, hnswlib, threads):
    """vemo's HNSWIndex beside hnswlib and FAISS IndexHNSWFlat at M 16, ef_construction 200: build time,
    memory (RSS growth over the build, each index kept alive; file bytes), and over an ef sweep the batch
    QPS and the single-query QPS (one query per call, median latency), with the best QPS at recall 0.95
    and 0.99."""
    import vemo
    from datasets import recall_at

    n, dim = base.shape
    graphs = {}

    def build(name, make, add):
        before = rss_bytes()
        index = make()
        _, seconds = best_time(lambda: add(index))
        graphs[name] = index
        return seconds, (rss_bytes() - before) / n

    v_build, v_rss = build("vemo", lambda: vemo.HNSWIndex(dim, GRAPH_M, GRAPH_EF_CONSTRUCTION, seed=1),
                           lambda ix: ix.add(base))
    v_file = file_bytes(graphs["vemo"].save, n)
    h_build = h_rss = h_file = f_build = f_rss = None
    if hnswlib:
        def make_h():
            h = hnswlib.Index(space="l2", dim=dim)
            h.init_index(max_elements=n, M=GRAPH_M, ef_construction=GRAPH_EF_CONSTRUCTION, random_seed=1)
            h.set_num_threads(threads)
            return h
        h_build, h_rss = build("hnswlib", make_h, lambda h: h.add_items(base))
        h_file = file_bytes(graphs["hnswlib"].save_index, n)
    if faiss:
        def make_f():
            f = faiss.IndexHNSWFlat(dim, GRAPH_M)
            f.hnsw.efConstruction = GRAPH_EF_CONSTRUCTION
            return f
        f_build, f_rss = build("faiss", make_f, lambda f: f.add(base))
    rows.add(what="HNSW build s (vemo / hnswlib)", unit="s", vemo=v_build, peer=h_build)
    rows.add(what="HNSW build s (vemo / faiss HNSWFlat)", unit="s", vemo=v_build, peer=f_build)
    rows.add(what="HNSW RSS growth per vector (vemo / hnswlib)", unit="B", vemo=v_rss, peer=h_rss)
    rows.add(what="HNSW RSS growth per vector (vemo / faiss)", unit="B", vemo=v_rss, peer=f_rss)
    rows.add(what="HNSW file bytes per vector (vemo / hnswlib)", unit="B", vemo=v_file, peer=h_file)

    def set_ef(name, ef):
        index = graphs[name]
        if name == "vemo":
            index.ef_search = ef
        elif name == "hnswlib":
            index.set_ef(ef)
        else:
            index.hnsw.efSearch = ef

    def batch(name):
        index = graphs[name]
        if name == "vemo":
            return index.batch_query(queries, K)[0]
        if name == "hnswlib":
            return index.knn_query(queries, k=K)[0].astype(np.int64)
        return index.search(queries, K)[1]

    def one(name):
        index = graphs[name]
        if name == "vemo":
            return lambda q: index.query(q, K)
        if name == "hnswlib":
            return lambda q: index.knn_query(q, k=K)
        return lambda q: index.search(q[None], K)

    names = list(graphs)
    batch_curves = {name: [] for name in names}
    single_curves = {name: [] for name in names}
    for ef in GRAPH_EFS:
        for name in names:
            set_ef(name, ef)
        timed = best_times([lambda name=name: batch(name) for name in names], QUERY_REPEAT)
        latencies = latency_ms([one(name) for name in names], queries, count=args.single_queries,
                               block=args.latency_block)
        for name, (ids, t), ms in zip(names, timed, latencies):
            r = recall_at(ids, truth)
            batch_curves[name].append((r, len(queries) / t))
            single_curves[name].append((r, 1e3 / ms))
        line = ", ".join(f"{name} {batch_curves[name][-1][0]:.4f} / {batch_curves[name][-1][1]:.0f} q/s batch / "
                         f"{single_curves[name][-1][1]:.0f} q/s single" for name in names)
        print(f"HNSW ef {ef}: {line}", flush=True)
    for target in RECALL_TARGETS:
        for peer in names[1:]:
            rows.add(what=f"HNSW single q/s at recall {target} (vemo / {peer})", unit="q/s",
                     vemo=best_at(single_curves["vemo"], target) or 0.0, peer=best_at(single_curves[peer], target))
            rows.add(what=f"HNSW batch q/s at recall {target} (vemo / {peer})", unit="q/s",
                     vemo=best_at(batch_curves["vemo"], target) or 0.0, peer=best_at(batch_curves[peer], target))
    labels = {"vemo": "vemo HNSW", "hnswlib": "hnswlib HNSW", "faiss": "faiss HNSWFlat"}
    for name in names:
        curves[labels[name] + " batch"] = batch_curves[name]
        curves[labels[name] + " single"] = single_curves[name]


def inner_product_rows(args, rows, curves, base, queries, faiss):
    """Maximum inner-product search on normalised rows, beside IndexFlatIP and
    IVF with METRIC_INNER_PRODUCT. On unit vectors the L2 ground truth ranks as
    the inner product does."""
    import vemo
    from datasets import ground_truth, recall_at

    base = np.ascontiguousarray(base / np.linalg.norm(base, axis=1, keepdims=True), dtype=np.float32)
    queries = np.ascontiguousarray(queries / np.linalg.norm(queries, axis=1, keepdims=True), dtype=np.float32)
    n, dim = base.shape
    truth = ground_truth(base, queries, K)

    flat = vemo.FlatIndex(dim, metric="ip")
    flat.add(base)
    fl = None
    if faiss:
        fl = faiss.IndexFlatIP(dim)
        fl.add(base)
    ((ids, _), t), (_, peer_t) = best_times(
        [lambda: flat.batch_query(queries, K), (lambda: fl.search(queries, K)) if fl else None], QUERY_REPEAT)
    rows.add(what="ip flat batch QPS", unit="q/s", vemo=len(queries) / t, peer=len(queries) / peer_t if fl else None,
             vemo_recall=recall_at(ids, truth))
    lat, peer_lat = latency_ms([lambda q: flat.query(q, K), (lambda q: fl.search(q[None], K)) if fl else None],
                               queries)
    rows.add(what="ip flat single-query latency", unit="ms", vemo=lat, peer=peer_lat)
    del flat, fl

    # Raw lists, then PQ codes: the same build and sweep on both sides.
    for label, vemo_name, faiss_name, pq in (("IVF raw", "vemo IVF raw ip", "faiss IVFFlat ip", False),
                                             ("IVF-PQ ADC", "vemo IVF-PQ ip", "faiss IVFPQ ip", True)):
        ivf = vemo.IVFIndex(dim, NLIST, nprobe=1, metric="ip")
        if pq:
            ivf.enable_pq(PQ_M, 256)
        ivf.train(base, max_iters=args.iters, seed=1)
        ivf.add(base)
        fivf = None
        if faiss:
            coarse = faiss.IndexFlatIP(dim)
            fivf = (faiss.IndexIVFPQ(coarse, dim, NLIST, PQ_M, 8, faiss.METRIC_INNER_PRODUCT) if pq
                    else faiss.IndexIVFFlat(coarse, dim, NLIST, faiss.METRIC_INNER_PRODUCT))
            fivf.cp.niter = args.iters
            fivf.train(base)
            fivf.add(base)

        def vemo_run(nprobe, ivf=ivf):
            ivf.nprobe = nprobe
            return ivf.batch_query(queries, K)[0]

        def faiss_run(nprobe, fivf=fivf):
            fivf.nprobe = nprobe
            return fivf.search(queries, K)[1]

        curve_v, curve_f = sweep(rows, f"ip {label} nprobe {{}} QPS", NPROBES, vemo_run,
                                 faiss_run if fivf else None, truth, len(queries))
        curves[vemo_name], curves[faiss_name] = curve_v, curve_f
        del ivf, fivf


def plot(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(results), figsize=(7 * len(results), 5), squeeze=False)
    for ax, res in zip(axes[0], results):
        for label, curve in res["curves"].items():
            if curve:
                r, q = zip(*curve)
                ax.plot(r, q, marker="o", linestyle="--" if label.startswith(("faiss", "hnsw")) else "-",
                        label=label)
        ax.set_yscale("log")
        ax.set_xlabel("recall@10")
        ax.set_ylabel("queries per second")
        ax.set_title(f"{res['data']}, {res['threads']} thread(s)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default="fashion", choices=["fashion", "synthetic-1m"])
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--queries", type=int, default=10_000)
    ap.add_argument("--iters", type=int, default=25)
    ap.add_argument("--skip-flat", action="store_true")
    ap.add_argument("--skip-hnsw", action="store_true")
    ap.add_argument("--skip-ip", action="store_true")
    ap.add_argument("--only-four-bit", action="store_true", help="only the 4-bit IVF-PQ rows")
    ap.add_argument("--graph-only", action="store_true", help="only the graph indexes (HNSW rows)")
    ap.add_argument("--single-queries", type=int, default=1000, help="queries timed one per call")
    ap.add_argument("--latency-block", type=int, default=100,
                    help="graph rows: queries each library answers in a row before the next takes its turn "
                         "(1 interleaves every query)")
    ap.add_argument("--four-bit-m", type=int, nargs="+", help="subspace counts of the 4-bit rows")
    ap.add_argument("--four-bit-train-points", type=int, default=256,
                    help="max_points_per_centroid of vemo's 4-bit indexes (the peer trains with its default, 256)")
    ap.add_argument("--frontier-k-factors", type=int, nargs="+", default=list(FRONTIER_K_FACTORS),
                    help="k_factors of the equal-recall sweep (a set whose recall is flat needs larger ones)")
    ap.add_argument("--frontier-queries", type=int, default=2000,
                    help="queries of the 4-bit comparison at equal recall (0: skip it)")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--out", default=os.path.join(HERE, "..", "results"))
    args = ap.parse_args()

    if args.child:
        json.dump(child(args), sys.stdout if args.out == "-" else open(args.out, "w"))
        return

    os.makedirs(args.out, exist_ok=True)
    results = []
    for t in args.threads:
        env = dict(os.environ, OMP_NUM_THREADS=str(t), OPENBLAS_NUM_THREADS=str(t))
        with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
            part = f.name
        cmd = [sys.executable, __file__, "--child", "--data", args.data, "--threads", str(t), "--queries",
               str(args.queries), "--iters", str(args.iters), "--out", part]
        cmd += ["--skip-flat"] if args.skip_flat else []
        cmd += ["--skip-hnsw"] if args.skip_hnsw else []
        cmd += ["--skip-ip"] if args.skip_ip else []
        cmd += ["--only-four-bit"] if args.only_four_bit else []
        cmd += ["--graph-only"] if args.graph_only else []
        cmd += ["--four-bit-m", *map(str, args.four_bit_m)] if args.four_bit_m else []
        cmd += ["--four-bit-train-points", str(args.four_bit_train_points)]
        cmd += ["--frontier-k-factors", *map(str, args.frontier_k_factors)]
        cmd += ["--single-queries", str(args.single_queries), "--frontier-queries", str(args.frontier_queries),
                "--latency-block", str(args.latency_block)]
        subprocess.run(cmd, env=env, check=True)
        with open(part) as f:
            results.append(json.load(f))
        os.unlink(part)
    stem = os.path.join(args.out, args.data)
    with open(stem + ".json", "w") as f:
        json.dump(results, f, indent=1)
    plot(results, stem + ".png")
    print(f"wrote {stem}.json and {stem}.png")


if __name__ == "__main__":
    main()
