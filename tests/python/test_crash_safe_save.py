"""A process killed while it saves over an index file leaves the old file or the new one, whole."""

import random
import signal
import subprocess
import sys
import time

import numpy as np

import vemo

DIM = 64
ROWS = 262144  # 64 MiB of float32 rows
ROUNDS = 8
# Kills that all land after the rename would prove nothing about a save cut
# short, so rounds go on past ROUNDS until one lands mid-save, up to this many.
MAX_ROUNDS = 40
PROBE_ROWS = (0, ROWS // 2, ROWS - 1)

# Builds variant `seed` and saves it over `path`, marks the save done, then
# waits to be killed.
CHILD = """
import sys
import numpy as np
import vemo
seed, path = int(sys.argv[1]), sys.argv[2]
index = vemo.FlatIndex({dim})
index.add(np.random.default_rng(seed).random(({rows} + seed, {dim}), dtype=np.float32))
index.save(path)
open(path + ".done", "w").close()
sys.stdin.read()
""".format(dim=DIM, rows=ROWS)


def variant(seed):
    """The index a child with this seed saves: ROWS + seed distinct rows."""
    return np.random.default_rng(seed).random((ROWS + seed, DIM), dtype=np.float32)


def assert_holds(index, data):
    assert index.size() == len(data)
    for row in PROBE_ROWS + (len(data) - 1,):
        ids, dist = index.query(data[row], 1)
        assert ids.tolist() == [row] and dist.tolist() == [0.0]


def stamp(path):
    """(modification time, size), or None for a missing file."""
    try:
        st = path.stat()
    except FileNotFoundError:
        return None
    return st.st_mtime_ns, st.st_size


def written(path, before):
    """Bytes in path if something rewrote it since `before` was taken, else None."""
    now = stamp(path)
    return now[1] if now is not None and now != before else None


def kill_during_save(seed, path, full_size):
    """Starts a child saving variant `seed` over path and kills it once the save has
    written a random share of the record (beyond the whole: after the save), and
    tells whether the save was still running."""
    tmp, done = path.with_name(path.name + ".tmp"), path.with_name(path.name + ".done")
    target = random.Random(seed).uniform(0, 1.25) * full_size
    stale, before = stamp(tmp), stamp(path)
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(seed), str(path)],
                             stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while not done.exists():
            # A stale temporary from an earlier round counts only once rewritten;
            # a save that wrote to the path itself shows up in the path.
            size = written(tmp, stale) or written(path, before)
            if size is not None and size >= target:
                break
            assert child.poll() is None, child.stderr.read().decode()
            assert time.monotonic() < deadline, "the save did not progress"
            time.sleep(0.0002)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stderr.close()
        child.stdin.close()
    done.unlink(missing_ok=True)
    # The rename consumes the temporary, so one left behind means the kill came first.
    return tmp.exists()


def test_killed_save_leaves_old_or_new_file(tmp_path, record_property):
    path = tmp_path / "index.idx"
    tmp = tmp_path / "index.idx.tmp"
    current = variant(0)
    index = vemo.FlatIndex(DIM)
    index.add(current)
    index.save(path)
    del index

    mid_save = seed = 0
    while seed < ROUNDS or (mid_save == 0 and seed < MAX_ROUNDS):
        seed += 1
        mid_save += kill_during_save(seed, path, path.stat().st_size)
        new = variant(seed)
        loaded = vemo.load(path)
        assert loaded.size() in (len(current), len(new))
        current = current if loaded.size() == len(current) else new
        assert_holds(loaded, current)
        del loaded

    assert mid_save > 0, f"no kill landed mid-save in {seed} rounds"

    # A temporary left by a killed save must not block the next one.
    if not tmp.exists():
        tmp.write_bytes(b"left by a killed save")
    final = variant(seed + 1)
    index = vemo.FlatIndex(DIM)
    index.add(final)
    index.save(path)
    assert not tmp.exists()
    assert_holds(vemo.load(path), final)
    record_property("kills", seed)
    record_property("kills_mid_save", mid_save)
