"""Ctrl-C stops a long call soon, and the object is left exactly as before it."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

# The child builds its object, prints "ready" just before the long call, and
# reports whether the call was interrupted, when (on the system-wide monotonic
# clock, which the parent shares) and whether the object's fingerprint (its
# saved bytes, or for a codebook its tables and codes) is unchanged.
CHILD = """
import hashlib, json, os, signal, sys, time
import numpy as np
import vemo

# A child of a background job starts with SIGINT ignored, and Python then
# leaves it so: Ctrl-C gets its usual handler whatever the suite runs under.
signal.signal(signal.SIGINT, signal.default_int_handler)

case, folder = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(3)

def saved(ix):
    path = os.path.join(folder, "state.vemo")
    ix.save(path)
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()

probes = rng.standard_normal((8, 128)).astype(np.float32)

def codebook_state(pq):
    tables = [pq.compute_adc_table(p).tobytes() for p in probes]
    codes = [pq.encode(p).tobytes() for p in probes]
    return hashlib.sha256(b"".join(tables + codes)).hexdigest()

if case == "train":
    # 100k x 128 into 1024 lists: each of the 1000 iterations takes a good
    # fraction of a second.
    obj = vemo.IVFIndex(128, 1024)
    obj.enable_pq(16)
    data = rng.random((100_000, 128), dtype=np.float32)
    state = lambda: saved(obj)
    call = lambda: obj.train(data, max_iters=1000, seed=1)
elif case in ("add", "batch_query", "batch_range_query"):
    # 16384 lists: filing each of the 400k rows is a long scan of centroids.
    obj = vemo.IVFIndex(128, 16384, nprobe=16384)
    obj.enable_pq(16)
    obj.precomputed_tables = False
    obj.train(rng.random((16384, 128), dtype=np.float32), max_iters=1, seed=1)
    obj.add(rng.random((50_000, 128), dtype=np.float32))
    state = lambda: saved(obj)
    big = rng.random((400_000, 128), dtype=np.float32)
    if case == "add":
        call = lambda: obj.add(big)
    elif case == "batch_query":
        call = lambda: obj.batch_query(big, 10)
    else:
        call = lambda: obj.batch_range_query(big, 1.0)
elif case == "hnsw_add":
    # 200k rows into a graph of 2000: each round of insertions is short.
    obj = vemo.HNSWIndex(128, 16, 200, seed=1)
    obj.add(rng.random((2000, 128), dtype=np.float32))
    state = lambda: saved(obj)
    big = rng.random((200_000, 128), dtype=np.float32)
    call = lambda: obj.add(big)
elif case == "codebook_train":
    obj = vemo.PQCodebook(128, 16)
    data = rng.random((200_000, 128), dtype=np.float32)
    obj.train(data[:2000], max_iters=2, seed=4)  # trained before: it must stay so
    state = lambda: codebook_state(obj)
    call = lambda: obj.train(data, max_iters=1000, seed=1)

before = state()
outcome = "finished"
try:
    print("ready", flush=True)
    call()
except KeyboardInterrupt:
    outcome = "interrupted"
caught = time.monotonic()
print(json.dumps({"outcome": outcome, "caught": caught, "unchanged": state() == before}), flush=True)
"""

# Time allowed from SIGINT to KeyboardInterrupt: generous for a loaded machine;
# each call would take minutes to finish on its own.
BOUND = 5.0


@pytest.mark.parametrize("case", ["train", "add", "batch_query", "batch_range_query", "codebook_train", "hnsw_add"])
def test_sigint_stops_long_call_and_changes_nothing(tmp_path, case):
    child = subprocess.Popen([sys.executable, "-c", CHILD, case, str(tmp_path)], stdout=subprocess.PIPE,
                             text=True, env=dict(os.environ, PYTHONUNBUFFERED="1"))
    try:
        assert child.stdout.readline().strip() == "ready"
        # The child prints just before the call: a moment later it is inside.
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    report = json.loads(out.strip().splitlines()[-1])
    assert report["outcome"] == "interrupted"
    assert report["caught"] - sent < BOUND
    assert report["unchanged"]
