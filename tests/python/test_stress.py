"""Several threads share one index and mix every call for a bounded time.

Surviving without a deadlock is the main assertion. A ledger, kept under a
Python lock that is never held across an engine call, also knows at every
moment which ids are certainly live or certainly dead: every id is owned by at
most one add or remove call at a time, so each remove must return exactly the
number of live ids it named, no query may return an id that stayed dead for the
whole call, size() must lie between what completed and what started, and every
saved file must hold a state the index went through during the save.

VEMO_STRESS_SECONDS sets the seconds per index kind (split between automatic
and custom ids); the default keeps the whole file near ten seconds.

The writer-liveness cases keep several threads searching one index without a
pause while the main thread changes it: each change must get in within a
bound proportional to one search, however long the searches keep coming.
"""

import contextlib
import faulthandler
import os
import random
import threading
import time
import traceback
from collections import Counter, deque

import numpy as np
import pytest

import vemo

SECONDS_PER_KIND = float(os.environ.get("VEMO_STRESS_SECONDS", "3"))
THREADS = 6
DIM = 16
K = 10
NLIST = 100
INITIAL = 1000
PROBES = 24
# Vector of key j is POOL_VECTORS[j]; with custom ids key j is always id ID_BASE + j.
POOL = 4096
POOL_VECTORS = np.random.default_rng(42).standard_normal((POOL, DIM)).astype(np.float32)
ID_BASE = 10**9
# Never a slot (an index holds fewer than 2^32), so removing it must count 0.
NEVER_A_SLOT = 2**40
# Past the run, every thread gets this long to finish before it counts as stuck.
JOIN_GRACE = 30.0

WEIGHTS = {
    "query": 24, "batch_query": 12, "add": 10, "remove": 10, "size": 6, "save": 2,
    "read_settings": 8, "write_settings": 5, "base_batch_query": 4,
}


class PickSet:
    """A set with O(1) add, discard and uniform random choice."""

    def __init__(self, items=()):
        self._items, self._pos = [], {}
        for x in items:
            self.add(x)

    def __len__(self):
        return len(self._items)

    def __contains__(self, x):
        return x in self._pos

    def add(self, x):
        if x not in self._pos:
            self._pos[x] = len(self._items)
            self._items.append(x)

    def discard(self, x):
        i = self._pos.pop(x, None)
        if i is None:
            return
        last = self._items.pop()
        if i < len(self._items):
            self._items[i] = last
            self._pos[last] = i

    def pick(self, rnd, n):
        return rnd.sample(self._items, min(n, len(self._items)))

    def snapshot(self):
        return set(self._items)


class Gate:
    """Many holders of `shared`, or one of `exclusive`; exclusive waiters go first.

    Changes to the index hold it shared, the checked saves exclusively, so that
    nothing changes between such a save and the probe answers recorded with it.
    """

    def __init__(self):
        self._cond = threading.Condition()
        self._shared = 0
        self._exclusive = False
        self._waiting = 0

    @contextlib.contextmanager
    def shared(self):
        with self._cond:
            self._cond.wait_for(lambda: not self._exclusive and self._waiting == 0)
            self._shared += 1
        try:
            yield
        finally:
            with self._cond:
                self._shared -= 1
                self._cond.notify_all()

    @contextlib.contextmanager
    def exclusive(self):
        with self._cond:
            self._waiting += 1
            self._cond.wait_for(lambda: not self._exclusive and self._shared == 0)
            self._waiting -= 1
            self._exclusive = True
        try:
            yield
        finally:
            with self._cond:
                self._exclusive = False
                self._cond.notify_all()


class Ledger:
    """What the index must hold, from the calls that started and completed.

    Times are sequence numbers drawn under `lock`: a call's start is drawn
    before it enters the engine, its end after it returned. An id is in at most
    one of `live`, `dead` (custom ids only: ready to be added again) and `busy`
    (named by a running add or remove).
    """

    def __init__(self, custom):
        self.lock = threading.Lock()
        self.custom = custom
        self.seq = 0
        self.key_of = {}  # id -> key of its vector, when known
        if custom:
            ids = [ID_BASE + j for j in range(POOL)]
            self.key_of.update(zip(ids, range(POOL)))
            self.live = PickSet(ids[:INITIAL])
            self.dead = PickSet(ids[INITIAL:])
            self.dead_since = dict.fromkeys(ids[INITIAL:], -1)
        else:
            self.key_of.update((j, j) for j in range(INITIAL))
            self.live = PickSet(range(INITIAL))
            self.dead = PickSet()
            self.dead_since = {}
        self.busy = set()
        self.closed = {}  # id -> recent (dead from, added again at) pairs
        self.remove_started = {}  # id -> start of the latest remove naming it
        self.add_started = {}  # id -> start of the latest add naming it
        self.recent_keys = deque(maxlen=64)  # vectors of recently removed ids
        # Monotone totals for the bounds on size().
        self.rows_started = INITIAL
        self.rows_done = INITIAL
        self.expected_started = 0  # live ids named by removes that started
        self.removed_done = 0  # counts returned by removes that completed
        self.adds_running = []
        self.violations = []

    def tick(self):
        self.seq += 1
        return self.seq


    def begin_add(self, rnd, n):
        with self.lock:
            start = self.tick()
            token = {"n": n, "solo": not self.adds_running, "first": self.rows_done}
            for other in self.adds_running:
                other["solo"] = False
            self.adds_running.append(token)
            if self.custom:
                ids = self.dead.pick(rnd, n)
                for x in ids:
                    self.dead.discard(x)
                    self.busy.add(x)
                    self.add_started[x] = start
                    self._close_dead(x, start)
                token["ids"] = ids
                token["n"] = len(ids)
            self.rows_started += token["n"]
            return token

    def _close_dead(self, x, at):
        since = self.dead_since.pop(x, None)
        if since is not None:
            self.closed.setdefault(x, deque(maxlen=4)).append((since, at))

    def end_add(self, token, keys):
        with self.lock:
            self.tick()
            self.adds_running.remove(token)
            old_done = self.rows_done
            self.rows_done += token["n"]
            if self.custom:
                for x in token["ids"]:
                    self.busy.discard(x)
                    self.live.add(x)
                return
            # Slots are handed out as a prefix, so every slot below rows_done
            # exists. An add that overlapped no other add got the next slots.
            if token["solo"]:
                self.key_of.update(zip(range(token["first"], token["first"] + token["n"]), keys))
            for slot in range(old_done, self.rows_done):
                self.live.add(slot)


    def begin_remove(self, rnd, n):
        with self.lock:
            start = self.tick()
            ids = self.live.pick(rnd, n)
            expected = len(ids)
            for x in ids:
                self.live.discard(x)
            if self.custom:
                ids += self.dead.pick(rnd, rnd.randint(0, 2))
                for x in ids[expected:]:
                    self.dead.discard(x)
            else:
                ids += [NEVER_A_SLOT, -1][: rnd.randint(0, 2)]
            for x in ids:
                self.remove_started[x] = start
                if x != NEVER_A_SLOT and x >= 0:
                    self.busy.add(x)
            self.expected_started += expected
            return ids, expected

    def end_remove(self, ids, count):
        with self.lock:
            end = self.tick()
            self.removed_done += count
            for x in ids:
                if x == NEVER_A_SLOT or x < 0:
                    continue
                self.busy.discard(x)
                self.dead_since.setdefault(x, end)
                if self.custom:
                    self.dead.add(x)
                key = self.key_of.get(x) if self.custom else self.key_of.pop(x, None)
                if key is not None:
                    self.recent_keys.append(key)


    def begin_query(self):
        with self.lock:
            return self.tick()

    def check_found(self, found, start, what):
        """Records every returned id that was certainly dead for the whole call."""
        with self.lock:
            end = self.tick()
            for x in set(found.ravel().tolist()) - {-1}:
                since = self.dead_since.get(x)
                stale = since is not None and since < start
                stale = stale or any(a < start and b > end for a, b in self.closed.get(x, ()))
                # No call could ever have made such an id.
                impossible = x not in self.key_of if self.custom else not 0 <= x < self.rows_started
                if stale or impossible:
                    self.violations.append(f"{what} started at {start}, ended at {end}, returned dead id {x}")

    def query_keys(self, rnd, n):
        with self.lock:
            recent = list(self.recent_keys)
        keys = [rnd.choice(recent) if recent and rnd.random() < 0.5 else rnd.randrange(POOL) for _ in range(n)]
        return POOL_VECTORS[keys]


    def size_bounds_at_start(self):
        with self.lock:
            self.tick()
            return self.rows_done, self.removed_done

    def size_bounds_at_end(self, rows_done, removed_done):
        with self.lock:
            self.tick()
            return rows_done - self.expected_started, self.rows_started - removed_done

    def save_window_start(self):
        with self.lock:
            start = self.tick()
            return {"start": start, "live": self.live.snapshot(), "busy": set(self.busy), "rows_done": self.rows_done}

    def save_window_end(self, window):
        """Ids live at the start and at the end and named by no remove in between."""
        with self.lock:
            self.tick()
            start = window["start"]
            return {x for x in window["live"]
                    if x in self.live and self.remove_started.get(x, -1) < start}, self.rows_started

    def could_be_saved(self, x, window, rows_started):
        """Whether x may have been live at some moment of the save window."""
        if x in window["live"] or x in window["busy"]:
            return True
        if self.custom:
            with self.lock:
                return self.add_started.get(x, -1) >= window["start"]
        return window["rows_done"] <= x < rows_started


def make_flat(custom):
    return vemo.FlatIndex(DIM, custom_ids=custom)


def make_ivf_pq(custom):
    index = vemo.IVFIndex(DIM, NLIST, 20, custom_ids=custom)
    index.enable_pq(4, 16)
    index.train(POOL_VECTORS, max_iters=8, seed=5)
    return index


def make_refine(custom):
    return vemo.RefineIndex(make_ivf_pq(False), k_factor=4, custom_ids=custom)


def make_hnsw(custom):
    return vemo.HNSWIndex(DIM, 8, 40, 16, custom_ids=custom, seed=5)


def ivf_of(index):
    if isinstance(index, vemo.RefineIndex):
        return index.base
    return index if isinstance(index, vemo.IVFIndex) else None


def read_settings(index):
    """Every setting that changes answers, as the index reports it."""
    settings = {}
    ivf = ivf_of(index)
    if ivf is not None:
        settings.update(nprobe=ivf.nprobe, pq_distance=ivf.pq_distance, tables=ivf.precomputed_tables)
    if isinstance(index, vemo.RefineIndex):
        settings["k_factor"] = index.k_factor
    return settings


def every_id(index):
    """The ids a quiet index holds: one query that must reach every entry."""
    ivf = ivf_of(index)
    if ivf is not None:
        ivf.nprobe = NLIST
    ids, _ = index.query(POOL_VECTORS[0], index.size())
    return ids.tolist()


class Stress:
    def __init__(self, index, custom, tmp_path, seconds):
        self.index = index
        self.ivf = ivf_of(index)
        self.refine = isinstance(index, vemo.RefineIndex)
        self.ledger = Ledger(custom)
        self.gate = Gate()
        self.tmp_path = tmp_path
        self.seconds = seconds
        self.probes = POOL_VECTORS[:PROBES]
        self.saves = 0
        self.saves_lock = threading.Lock()
        self.errors = []
        self.stop = threading.Event()
        self.counts = Counter()
        self.doing = {}
        self.ops = {name: getattr(self, "op_" + name) for name in WEIGHTS}
        if self.ivf is None:
            for name in ("read_settings", "write_settings"):
                del self.ops[name]
        if not self.refine:
            del self.ops["base_batch_query"]

    def op_query(self, rnd):
        q = self.ledger.query_keys(rnd, 1)[0]
        start = self.ledger.begin_query()
        ids, dist = self.index.query(q, K)
        self.ledger.check_found(ids, start, "query")
        assert len(ids) == len(dist) <= K

    def op_batch_query(self, rnd):
        q = self.ledger.query_keys(rnd, rnd.randint(1, 32))
        start = self.ledger.begin_query()
        ids, dist = self.index.batch_query(q, K)
        self.ledger.check_found(ids, start, "batch_query")
        assert ids.shape == dist.shape == (len(q), K)

    def op_base_batch_query(self, rnd):
        ids, _ = self.index.base.batch_query(self.ledger.query_keys(rnd, 8), K)
        assert ids.shape == (8, K)

    def op_add(self, rnd):
        n = rnd.randint(1, 16) if len(self.ledger.live) < INITIAL else rnd.randint(1, 8)
        with self.gate.shared():
            token = self.ledger.begin_add(rnd, n)
            if self.ledger.custom:
                keys = [self.ledger.key_of[x] for x in token["ids"]]
                self.index.add(POOL_VECTORS[keys], ids=token["ids"])
            else:
                keys = [rnd.randrange(POOL) for _ in range(n)]
                self.index.add(POOL_VECTORS[keys])
            self.ledger.end_add(token, keys)

    def op_remove(self, rnd):
        with self.gate.shared():
            ids, expected = self.ledger.begin_remove(rnd, rnd.randint(1, 12))
            count = self.index.remove(ids)
            self.ledger.end_remove(ids, count)
        assert count == expected, f"remove({ids}) returned {count}, {expected} of them were live"

    def op_size(self, rnd):
        rows_done, removed_done = self.ledger.size_bounds_at_start()
        n = self.index.size()
        low, high = self.ledger.size_bounds_at_end(rows_done, removed_done)
        assert low <= n <= high, f"size() {n} outside [{low}, {high}]"

    def op_read_settings(self, rnd):
        s = read_settings(self.index)
        assert 1 <= s["nprobe"] <= NLIST and isinstance(s["tables"], bool)
        assert s.get("k_factor", 1) >= 1

    def op_write_settings(self, rnd):
        with self.gate.shared():
            choice = rnd.randrange(4 if self.refine else 3)
            if choice == 0:
                self.ivf.nprobe = rnd.randint(10, NLIST)
            elif choice == 1:
                self.ivf.pq_distance = rnd.choice([vemo.PQDistance.ADC, vemo.PQDistance.SDC])
            elif choice == 2:
                self.ivf.precomputed_tables = rnd.random() < 0.5
            else:
                self.index.k_factor = rnd.randint(1, 8)

    def op_save(self, rnd):
        with self.saves_lock:
            self.saves += 1
            path = self.tmp_path / f"save-{self.saves}.idx"
        if rnd.random() < 0.5:
            self.checked_save(path)
        else:
            self.window_save(path)
        assert not path.with_name(path.name + ".tmp").exists()
        path.unlink()

    def checked_save(self, path):
        """Nothing changes between the save and the probe, so the file must answer alike."""
        with self.gate.exclusive():
            self.index.save(path)
            settings = read_settings(self.index)
            want = self.index.batch_query(self.probes, K)
            size = self.index.size()
        loaded = vemo.load(path)
        assert type(loaded) is type(self.index) and loaded.size() == size
        ivf = ivf_of(loaded)
        if ivf is not None:
            # The file keeps nprobe and the scoring; the tables are rebuilt on load.
            ivf.precomputed_tables = settings["tables"]
        assert read_settings(loaded) == settings
        got = loaded.batch_query(self.probes, K)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])

    def window_save(self, path):
        """Changes run on, so the file must hold a state from inside the save call."""
        window = self.ledger.save_window_start()
        self.index.save(path)
        certain, rows_started = self.ledger.save_window_end(window)
        loaded = vemo.load(path)
        held = every_id(loaded)
        assert len(held) == len(set(held)) == loaded.size()
        missing = certain.difference(held)
        assert not missing, f"saved file lacks ids live throughout the save: {sorted(missing)[:10]}"
        extra = [x for x in held if not self.ledger.could_be_saved(x, window, rows_started)]
        assert not extra, f"saved file holds ids dead throughout the save: {extra[:10]}"


    def worker(self, t, end):
        rnd = random.Random(1000 + t)
        counts = Counter()
        names = list(self.ops)
        weights = [WEIGHTS[n] for n in names]
        while not self.stop.is_set() and time.monotonic() < end:
            name = rnd.choices(names, weights)[0]
            self.doing[t] = (name, time.monotonic())
            try:
                self.ops[name](rnd)
            except BaseException:
                self.errors.append(f"thread {t}, {name}:\n{traceback.format_exc()}")
                self.stop.set()
            counts[name] += 1
        self.doing.pop(t, None)
        with self.saves_lock:
            self.counts.update(counts)

    def run(self):
        end = time.monotonic() + self.seconds
        # Backstop for a hang that keeps this thread from running at all.
        faulthandler.dump_traceback_later(self.seconds + 2 * JOIN_GRACE, exit=True)
        try:
            threads = [threading.Thread(target=self.worker, args=(t, end), daemon=True) for t in range(THREADS)]
            for th in threads:
                th.start()
            for th in threads:
                th.join(timeout=max(0.0, end + JOIN_GRACE - time.monotonic()))
            now = time.monotonic()
            stuck = [f"thread {t}: {op} for {now - since:.1f} s" for t, (op, since) in sorted(self.doing.items())]
            if stuck:
                self.stop.set()
                pytest.fail("stuck operations (deadlock?):\n" + "\n".join(stuck))
        finally:
            faulthandler.cancel_dump_traceback_later()
        assert not self.errors, "\n".join(self.errors[:3])
        assert not self.ledger.violations, "\n".join(self.ledger.violations[:10])

    def check_final_state(self):
        ledger = self.ledger
        assert not ledger.busy and not ledger.adds_running
        assert self.index.size() == ledger.rows_done - ledger.removed_done == len(ledger.live)
        assert sorted(every_id(self.index)) == sorted(ledger.live.snapshot())


@pytest.mark.parametrize("custom", [False, True], ids=["auto-ids", "custom-ids"])
@pytest.mark.parametrize("make", [make_flat, make_ivf_pq, make_refine, make_hnsw],
                         ids=["flat", "ivf-pq", "refine", "hnsw"])
def test_threads_mixing_every_call(make, custom, tmp_path, record_property):
    index = make(custom)
    if custom:
        index.add(POOL_VECTORS[:INITIAL], ids=np.arange(INITIAL) + ID_BASE)
    else:
        index.add(POOL_VECTORS[:INITIAL])
    stress = Stress(index, custom, tmp_path, SECONDS_PER_KIND / 2)
    stress.run()
    stress.check_final_state()
    record_property("seconds", stress.seconds)
    record_property("calls", dict(stress.counts))


# Writers against searches that never pause

LIVE_ROWS = np.random.default_rng(7).standard_normal((20000, DIM)).astype(np.float32)
LIVE_QUERIES = POOL_VECTORS[:256]
BATCH_READERS = 4
SINGLE_READERS = 1
# Generous: a change waits for the searches running when it arrives, each
# slowed by the others sharing the cores, never for the ones after it.
LIVENESS_FLOOR = 10.0
LIVENESS_FACTOR = 200


def live_flat():
    # An exact scan is quick; four copies of the rows make one take about as
    # long as an IVF search, so that the searches overlap.
    index = vemo.FlatIndex(DIM)
    index.add(np.tile(LIVE_ROWS, (4, 1)))
    return index


def live_ivf():
    index = vemo.IVFIndex(DIM, NLIST, NLIST // 2)
    index.train(LIVE_ROWS, max_iters=4, seed=3)
    index.add(LIVE_ROWS)
    return index


def live_refine():
    index = vemo.RefineIndex(vemo.IVFIndex(DIM, NLIST, NLIST // 2), k_factor=4)
    index.base.train(LIVE_ROWS, max_iters=4, seed=3)
    index.add(LIVE_ROWS)
    return index


def live_hnsw():
    index = vemo.HNSWIndex(DIM, 8, 40, 16, seed=3)
    index.add(LIVE_ROWS)
    return index


def set_ef_search(index):
    index.ef_search = 5
    return index.ef_search == 5


def set_nprobe(index):
    index.nprobe = 5
    return index.nprobe == 5


def set_base_nprobe(index):
    index.base.nprobe = 5
    return index.base.nprobe == 5


def set_k_factor(index):
    index.k_factor = 3
    return index.k_factor == 3


def add_rows(index):
    before = index.size()
    index.add(POOL_VECTORS[:8])
    return index.size() == before + 8


LIVENESS_CASES = [
    pytest.param(live_flat, add_rows, id="flat-add"),
    pytest.param(live_ivf, add_rows, id="ivf-add"),
    pytest.param(live_ivf, set_nprobe, id="ivf-nprobe"),
    pytest.param(live_refine, add_rows, id="refine-add"),
    pytest.param(live_refine, set_k_factor, id="refine-k_factor"),
    pytest.param(live_refine, set_base_nprobe, id="refine-base-nprobe"),
    pytest.param(live_hnsw, add_rows, id="hnsw-add"),
    pytest.param(live_hnsw, set_ef_search, id="hnsw-ef_search"),
]


@pytest.mark.parametrize("make, change", LIVENESS_CASES)
def test_change_gets_in_between_looping_searches(make, change):
    index = make()
    index.batch_query(LIVE_QUERIES, K)
    start = time.monotonic()
    index.batch_query(LIVE_QUERIES, K)
    bound = max(LIVENESS_FLOOR, LIVENESS_FACTOR * (time.monotonic() - start))

    stop = threading.Event()
    errors = []
    calls = [lambda: index.batch_query(LIVE_QUERIES, K)] * BATCH_READERS
    calls += [lambda: index.query(LIVE_QUERIES[0], K)] * SINGLE_READERS
    # Set once a reader has finished a call, so that the change arrives among
    # searches that are already overlapping.
    warm = [threading.Event() for _ in calls]

    def search(call, warmed):
        try:
            while not stop.is_set():
                call()
                warmed.set()
        except BaseException:
            errors.append(traceback.format_exc())
        finally:
            warmed.set()

    readers = [threading.Thread(target=search, args=pair, daemon=True) for pair in zip(calls, warm)]
    for th in readers:
        th.start()
    outcome = {}

    def write():
        try:
            outcome["applied"] = change(index)
        except BaseException:
            errors.append(traceback.format_exc())

    try:
        for w in warm:
            assert w.wait(JOIN_GRACE), "a search never finished"
        writer = threading.Thread(target=write, daemon=True)
        start = time.monotonic()
        writer.start()
        writer.join(bound)
        waited = time.monotonic() - start
        in_time = not writer.is_alive()
    finally:
        stop.set()
        for th in readers:
            th.join(JOIN_GRACE)
    writer.join(JOIN_GRACE)
    assert not errors, "\n".join(errors)
    assert in_time, f"{change.__name__} still waited after {waited:.1f} s of searches (bound {bound:.1f} s)"
    assert outcome["applied"]
