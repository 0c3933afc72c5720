"""An interpreter that exits while daemon threads are inside vemo calls exits cleanly."""

import os
import subprocess
import sys

import pytest

# Starts daemon threads that loop one short call, waits until each has finished
# one, then lets the interpreter exit. Short calls make a thread come back for
# the interpreter lock while shutdown is under way.
CHILD = """
import io
import pickle
import sys
import threading
from contextlib import suppress
import numpy as np
import vemo

folder = sys.argv[1]
rows = np.random.default_rng(5).standard_normal((300, 8)).astype(np.float32)
flat = vemo.FlatIndex(8)
flat.add(rows)
ivf = vemo.IVFIndex(8, 100, 10)
ivf.train(rows, seed=1)
ivf.add(rows)
flat.save(folder + "/flat.vemo")

def call(worker):
    {call}

def loop(worker, done):
    while True:
        call(worker)
        done.set()

events = []
for worker in range(3):
    events.append(threading.Event())
    threading.Thread(target=loop, args=(worker, events[-1]), daemon=True).start()
for event in events:
    event.wait()
"""

CALLS = [
    pytest.param("flat.batch_query(rows[:32], 5)", id="batch_query"),
    pytest.param("ivf.query(rows[worker], 5)", id="query"),
    pytest.param("flat.add(rows[:4])", id="add"),
    # The hook takes the interpreter lock back inside the call, locks held.
    pytest.param("flat.batch_query(rows[:64], 5, progress=lambda done, total: None)", id="progress-callable"),
    pytest.param("flat.remove([worker])", id="remove"),
    pytest.param("flat.size()", id="size"),
    pytest.param("flat.save(f'{folder}/saved{worker}.vemo')", id="save"),
    pytest.param("vemo.load(folder + '/flat.vemo')", id="load"),
    pytest.param("vemo.IVFIndex(8, 100, 10).train(rows, max_iters=2, seed=worker)", id="train"),
    pytest.param("ivf.nprobe = ivf.nprobe", id="property"),
    pytest.param("vemo.RefineIndex(vemo.FlatIndex(8))", id="refine-wrap"),
    # The engine raises while the lock is released: the exception is in flight then.
    pytest.param("with suppress(RuntimeError): ivf.train(rows)", id="raising-call"),
    # Records are allocated, and file objects called, with the index lock
    # held or the loader running: the interpreter lock is taken back inside.
    pytest.param("pickle.dumps(ivf)", id="pickle"),
    pytest.param("vemo.dumps(flat)", id="dumps"),
    pytest.param("flat.save(io.BytesIO())", id="save-file-object"),
    pytest.param("vemo.load(io.BytesIO(vemo.dumps(flat)))", id="load-file-object"),
]

# A real file's read() and write() release the interpreter lock themselves, so
# the thread may be ended inside the interpreter's own frames; what those held
# is then left to the leak checker of a sanitizer build, which is not asked.
FILE_CALLS = [
    pytest.param("with open(folder + '/flat.vemo', 'rb') as f: vemo.load(f)", id="load-open-file"),
    pytest.param("with open(f'{folder}/saved{worker}.vemo', 'wb') as f: flat.save(f)", id="save-open-file"),
]


# OpenBLAS's worker pool, torn down at process exit, can miss its wake-up while
# another thread is inside a BLAS call and wait forever (plain NumPy too). One
# BLAS thread keeps that apart from what is tested here.
CHILD_ENV = dict(os.environ, OPENBLAS_NUM_THREADS="1")
LEAKS_UNCHECKED_ENV = dict(CHILD_ENV, ASAN_OPTIONS=CHILD_ENV.get("ASAN_OPTIONS", "") + ":detect_leaks=0")


def assert_clean_exit(tmp_path, call, env, script=CHILD):
    child = subprocess.run([sys.executable, "-c", script.format(call=call), str(tmp_path)],
                           stderr=subprocess.PIPE, env=env, timeout=120)
    stderr = child.stderr.decode()
    assert child.returncode == 0 and "terminate called" not in stderr, stderr


@pytest.mark.parametrize("call", CALLS)
def test_exit_with_daemon_threads_inside_calls(tmp_path, call):
    assert_clean_exit(tmp_path, call, CHILD_ENV)


@pytest.mark.parametrize("call", FILE_CALLS)
def test_exit_with_daemon_threads_inside_file_object_calls(tmp_path, call):
    assert_clean_exit(tmp_path, call, LEAKS_UNCHECKED_ENV)


# One daemon thread makes one call that runs the caller's Python code (an ids
# sequence, an int-like), which blocks until the interpreter exits: CPython
# ends the thread there, inside the call, every time.
BLOCKING_CHILD = """
import sys
import threading
import time
import numpy as np
import vemo

rows = np.random.default_rng(5).standard_normal((300, 8)).astype(np.float32)
flat = vemo.FlatIndex(8)
flat.add(rows)
ivf = vemo.IVFIndex(8, 100, 10)
inside = threading.Event()

def block(*args, **kwargs):
    inside.set()
    while True:
        time.sleep(0.001)

class BlockingSequence:
    __len__ = block
    def __getitem__(self, i):
        return 0

class BlockingInt:
    __index__ = block

def call():
    try:
        {call}
    finally:
        inside.set()

threading.Thread(target=call, daemon=True).start()
inside.wait()
"""

BLOCKING_CALLS = [
    pytest.param("flat.remove(BlockingSequence())", id="ids"),
    pytest.param("flat.batch_query(rows[:4], 5, allowed_ids=BlockingSequence())", id="allowed-ids"),
    pytest.param("ivf.train(rows, max_points_per_centroid=BlockingInt())", id="int-like"),
    # A call runs no Python code of its own: here it would block in its first step.
    pytest.param("threading.main_thread = block; ivf.train(rows, seed=1)", id="own-python-code"),
]


@pytest.mark.parametrize("call", BLOCKING_CALLS)
def test_exit_while_a_call_runs_the_callers_python_code(tmp_path, call):
    # The thread is ended inside the interpreter's frames, as with FILE_CALLS.
    assert_clean_exit(tmp_path, call, LEAKS_UNCHECKED_ENV, script=BLOCKING_CHILD)
