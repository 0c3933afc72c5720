"""Sharded vemo indexes on a Dask ``distributed`` cluster.

A :class:`ShardedIndex` spreads its vectors over several vemo indexes, the
*shards*, each resident in the memory of one Dask worker, and answers a query
by asking every shard and merging their answers::

    from distributed import Client, LocalCluster
    import vemo, vemo_dask

    client = Client(LocalCluster(n_workers=2, threads_per_worker=1))
    template = vemo.IVFIndex(768, nlist=1024, nprobe=16)
    template.enable_pq(96)
    index = vemo_dask.ShardedIndex.build(template, data, client=client)
    ids, dist = index.batch_query(queries, 10)
    index.save("/shared/index")          # a directory the workers can reach
    again = vemo_dask.ShardedIndex.load("/shared/index", client=client)

Needs ``dask[distributed]`` (``pip install "vemo[dask]"``).

Where the shards live
---------------------
Neither as Dask futures nor as actors: a shard is an ordinary vemo index held
in a table of the worker process (module-level, keyed by the sharded index's
token and the shard number), and every operation on it is a Dask task
submitted to that worker (``workers=[address]``, ``allow_other_workers=True``)
that looks the shard up and checks its *version*, the number of changes the
client has sent it. Dask would recompute a lost future from its lineage, and
a shard changed in place by ``add`` and ``remove`` would then come back as it
was built, silently stale; an actor is recreated the same way. Here nothing
ever recomputes a shard, so a lost one is noticed and never answers.

Shards are unmanaged memory to Dask: it neither spills nor moves them. Give
each worker a ``memory_limit`` above the size of its shards (or 0), or its
nanny stops the worker when the shards outgrow the limit.

Each worker process runs one shard call at a time, with ``vemo.set_num_threads``
and OpenBLAS's thread count (through ``threadpoolctl`` when it is installed,
else directly) set to the worker's Dask thread count, so shards do not
oversubscribe the cores.

Ids and ties
------------
Every row gets a global sequence number: its position among all rows ever
added (0, 1, 2, ... over ``build`` and later ``add`` calls). Shards are made
with custom ids (``empty_copy(custom_ids=True)`` of the trained template) and
store that number as the id, so a shard's answers carry it. A template
without custom ids reports it as the id, exactly as a single index numbers
its rows. With custom ids, each shard also keeps its rows' ids beside the
numbers (16 bytes a row, NumPy arrays on the worker) and answers with them.

``build`` cuts the rows into contiguous ranges, one per shard in order; ``add``
gives each batch's rows to the smallest shards, in contiguous ranges. Answers
are merged by distance (smaller is better for every metric, NaN last), and
equal distances by the rule of a single index: for ``FlatIndex`` and for the
re-ranking of ``RefineIndex`` the earlier row first (the sequence number), for
``IVFIndex`` the smaller id. So the merged answer equals that of a single
index built from the same trained template with the same rows in the same
order, ids and distances; only among exactly equal distances at the k-th place
may another of the tied ids be chosen, as a single IVF index itself may.

A ``RefineIndex`` template: every shard returns its best ``k * k_factor``
base candidates with both their base and exact distances
(``RefineIndex.batch_candidates``) in one round trip; the client keeps the
global best ``min(size, k * k_factor)`` by base distance (ties by row), then
the best k of those by exact distance (ties by row), which is what the single
refine index does. The one difference follows from IVF's own: where base
candidates from different lists tie exactly at the cut, another may be kept.

Faults
------
If the worker holding a shard dies or leaves the cluster, the task meant for
the shard runs on another worker (or the shard answers with an unexpected
version) and the call sees the shard as lost. Then:

- The shard is **restored** when the index was saved to or loaded from a
  directory and no rows were added to that shard since: its file is loaded on
  a live worker, the ``remove`` calls made since (the client keeps their ids)
  are replayed, the search settings are set, and its count is checked; the
  call then runs again on it and completes.
- Otherwise the call raises :class:`ShardLostError` naming the lost shards,
  and so does every later call (``save`` after adding to make shards
  restorable; ``load`` the last save to start again).

No answer is ever merged from a subset of the shards or from a shard whose
version differs from the client's count. An ``add`` that loses a shard
midway raises ``ShardLostError`` too: the rows sent to the other shards stay.

Files
-----
``save(directory)`` writes one vemo index file per shard (plus, with custom
ids, one ``.ids.npy`` file of the shard's ids and sequence numbers) and a small
JSON manifest, ``manifest.json``. Each file is written as ``vemo``'s ``save``
writes one (temporary file, flush, rename), under names of a new generation,
and the manifest is renamed into place last, after which the previous
generation's files are deleted: the directory holds either the old complete
set or the new one. The workers write and read the files themselves, so the
directory must be reachable under the same path from every worker and from
the client: a shared file system, or local disk for a ``LocalCluster``. A
manifest is data, not code: it is checked (format, kind, metric, counts, file
names that stay inside the directory, files that exist) before any work is
sent to the cluster. One writer per directory at a time.

Not supported on a sharded index: ``get_vectors``, ``progress`` on queries,
pickling the ``ShardedIndex`` object itself (save it instead).
"""
from __future__ import annotations

try:
    import dask.array as da
    import distributed
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "vemo_dask needs Dask's distributed scheduler: pip install \"vemo[dask]\" "
        "(or pip install \"dask[distributed]\")"
    ) from error

import contextlib
import ctypes
import errno
import json
import math
import operator
import os
import re
import threading
import uuid
import weakref
from concurrent.futures import CancelledError
from typing import Any, Callable, Iterable, Optional, Sequence, Union

try:
    import fcntl
except ImportError:  # pragma: no cover - not on POSIX
    fcntl = None

import numpy as np
from distributed.comm import CommClosedError

import vemo

__all__ = ["ShardedIndex", "ShardLostError"]

MANIFEST = "manifest.json"
# Held (flock) by the client while a save writes into the directory.
SAVE_LOCK = "manifest.json.lock"
# The only files a save deletes: shard files of the generations it replaces.
_SAVED_NAME = re.compile(r"shard-[0-9]{5,}\.g[0-9]+\.(vemo|ids\.npy)")
MANIFEST_FORMAT = "vemo-sharded"
MANIFEST_VERSION = 1
KINDS = ("FlatIndex", "IVFIndex", "RefineIndex")
METRICS = ("l2", "ip", "cosine")
SETTINGS = ("nprobe", "k_factor", "precomputed_tables")

# Rows sampled from `data` to train an untrained template when `train_sample`
# is not given, and the seed of both the sample and the training.
DEFAULT_TRAIN_ROWS = 100_000
TRAIN_SEED = 0

# NumPy data goes to the workers in blocks of about this size.
_BLOCK_BYTES = 64 << 20
# Arguments up to this size in all travel inside the tasks that use them.
_INLINE_BYTES = 4 << 20
# A shard's engine index holds at most this many rows ever added.
_MAX_SHARD_ROWS = 2**32 - 1


class ShardLostError(RuntimeError):
    """Shards of a ShardedIndex are gone with their workers and cannot be restored.

    ``shards`` holds their numbers, in order.
    """

    def __init__(self, shards: Sequence[int], reason: str):
        self.shards = tuple(sorted(shards))
        names = ", ".join(str(s) for s in self.shards)
        noun = "shard" if len(self.shards) == 1 else "shards"
        super().__init__(f"{noun} {names} of the sharded index lost (the worker died or left) and not restored: "
                         f"{reason}")


class _ShardMissing(LookupError):
    """Raised on a worker that does not hold the shard a task was meant for."""


# Worker side: the shards this process holds, and the tasks that use them.

class _Shard:
    """One resident shard. `seqs` and `uids` (custom ids only): per row of the
    engine index, in insertion order, its sequence number (the engine's id,
    increasing) and the caller's id, -1 once removed."""

    __slots__ = ("index", "version", "seqs", "uids")

    def __init__(self, index, version, seqs=None, uids=None):
        self.index = index
        self.version = version
        self.seqs = seqs
        self.uids = uids

    def caller_ids(self, seqs: np.ndarray) -> Optional[np.ndarray]:
        if self.uids is None:
            return None
        at = np.searchsorted(self.seqs, seqs).clip(0, max(len(self.seqs) - 1, 0))
        return np.where(seqs >= 0, self.uids[at] if len(self.uids) else -1, -1)

    def remove(self, ids: np.ndarray) -> int:
        if self.uids is None:
            return self.index.remove(_arg(ids, np.int64))
        hit = np.flatnonzero(np.isin(self.uids, ids))
        removed = self.index.remove(self.seqs[hit])
        self.uids[hit] = -1
        return removed


_RESIDENT: dict = {}
_RESIDENT_LOCK = threading.Lock()
# One shard call at a time per process, each with all the worker's threads.
_WORK_LOCK = threading.Lock()
_threads_set: Optional[int] = None


def _loaded_libraries(fragment: str) -> list:
    paths = []
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                path = line.split()[-1]
                if fragment in os.path.basename(path).lower() and path not in paths:
                    paths.append(path)
    except OSError:
        pass
    return paths


def _limit_blas_threads(n: int) -> None:
    try:
        import threadpoolctl
    except ImportError:
        threadpoolctl = None
    if threadpoolctl is not None:
        threadpoolctl.threadpool_limits(n, user_api="blas")
        return
    # vemo's OpenBLAS and NumPy's may be two libraries: tell each one loaded.
    names = ("openblas_set_num_threads", "openblas_set_num_threads64_", "scipy_openblas_set_num_threads64_",
             "scipy_openblas_set_num_threads")
    for path in _loaded_libraries("openblas"):
        try:
            library = ctypes.CDLL(path)
        except OSError:
            continue
        for name in names:
            setter = getattr(library, name, None)
            if setter is not None:
                setter(ctypes.c_int(n))
                break


def _prepare_worker() -> None:
    """Sets vemo's and OpenBLAS's threads to the worker's Dask thread count."""
    global _threads_set
    try:
        threads = distributed.get_worker().state.nthreads
    except ValueError:  # not on a worker
        return
    if _threads_set == threads:
        return
    vemo.set_num_threads(threads)
    _limit_blas_threads(threads)
    _threads_set = threads


def _arg(array, dtype) -> np.ndarray:
    """An array that arrived in a task, as vemo reads it: C-ordered and
    aligned. Dask may deliver arrays over a message buffer at any byte
    offset, and vemo reads float32 and int64 arrays in place."""
    return np.require(array, dtype=dtype, requirements=["C", "A"])


def _resident(key: str, version: int) -> _Shard:
    with _RESIDENT_LOCK:
        shard = _RESIDENT.get(key)
    if shard is None:
        raise _ShardMissing(key, "not on this worker")
    if shard.version != version:
        raise _ShardMissing(key, f"at change {shard.version}, expected {version}")
    _prepare_worker()
    return shard


def _register(key: str, shard: _Shard) -> None:
    with _RESIDENT_LOCK:
        _RESIDENT[key] = shard


def _apply_settings(index, settings: dict) -> None:
    for name, value in settings.items():
        target = index if hasattr(index, name) else getattr(index, "base", None)
        if target is not None and hasattr(target, name):
            setattr(target, name, value)


def _w_train(template, rows):
    _prepare_worker()
    target = template.base if isinstance(template, vemo.RefineIndex) else template
    with _WORK_LOCK:
        target.train(_arg(rows, np.float32), seed=TRAIN_SEED)
    return template


def _w_create(key: str, template, custom: bool) -> None:
    _prepare_worker()
    empty = np.empty(0, np.int64)
    _register(key, _Shard(template.empty_copy(custom_ids=True), 0, empty if custom else None,
                          empty.copy() if custom else None))


def _w_add(key: str, version: int, first_seq: int, rows, uids, after=None):
    shard = _resident(key, version)
    rows = _arg(rows, np.float32)
    seqs = np.arange(first_seq, first_seq + len(rows), dtype=np.int64)
    with _WORK_LOCK:
        shard.index.add(rows, ids=seqs)
    if shard.uids is not None:
        shard.seqs = np.concatenate([shard.seqs, seqs])
        shard.uids = np.concatenate([shard.uids, np.asarray(uids, np.int64)])
    shard.version += 1
    return shard.version, len(shard.index)


def _w_take_back(key: str, version: int, first_seq: int, count: int):
    """Removes the rows numbered first_seq ... first_seq + count - 1, the
    last ones added, which a failed add had put in."""
    shard = _resident(key, version)
    with _WORK_LOCK:
        shard.index.remove(np.arange(first_seq, first_seq + count, dtype=np.int64))
    if shard.uids is not None:
        kept = shard.seqs < first_seq
        shard.seqs, shard.uids = shard.seqs[kept], shard.uids[kept]
    shard.version += 1
    return shard.version, len(shard.index)


def _w_present(key: str, version: int, ids: np.ndarray) -> np.ndarray:
    """Positions in `ids` of ids that are live in the shard."""
    shard = _resident(key, version)
    return np.flatnonzero(np.isin(ids, shard.uids))


def _w_remove(key: str, version: int, ids: np.ndarray):
    shard = _resident(key, version)
    with _WORK_LOCK:
        removed = shard.remove(ids)
    shard.version += 1
    return removed, len(shard.index)


def _w_query(key: str, version: int, queries: np.ndarray, k: int):
    shard = _resident(key, version)
    with _WORK_LOCK:
        seqs, dist = shard.index.batch_query(_arg(queries, np.float32), k)
    return seqs, dist, shard.caller_ids(seqs)


def _w_candidates(key: str, version: int, queries: np.ndarray, count: int):
    shard = _resident(key, version)
    with _WORK_LOCK:
        seqs, base, exact = shard.index.batch_candidates(_arg(queries, np.float32), count)
    return seqs, base, exact, shard.caller_ids(seqs)


def _w_configure(key: str, version: int, settings: dict) -> None:
    shard = _resident(key, version)
    with _WORK_LOCK:
        _apply_settings(shard.index, settings)


def _write_durably(path: str, write: Callable[[Any], None]) -> None:
    """Writes path + ".tmp", flushes it to disk, renames it over path and
    flushes the directory, as vemo's save does."""
    temporary = path + ".tmp"
    try:
        with open(temporary, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    directory = os.open(os.path.dirname(path) or ".", os.O_RDONLY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


def _w_save(key: str, version: int, index_path: str, ids_path: Optional[str]) -> int:
    shard = _resident(key, version)
    with _WORK_LOCK:
        shard.index.save(index_path)
    if ids_path is not None:
        table = np.stack([shard.seqs, shard.uids])
        _write_durably(ids_path, lambda f: np.save(f, table, allow_pickle=False))
    return len(shard.index)


def _w_load(key: str, index_path: str, ids_path: Optional[str], mmap: bool, expect: dict,
            removes: Sequence[np.ndarray], version: int) -> int:
    """Loads a shard's files, checks them against what the manifest (or the
    client) expects, replays `removes` and registers it at `version`."""
    _prepare_worker()
    name = os.path.basename(index_path)
    # The files the client checked, not others written under their names
    # since, or other files this worker sees under the same path.
    for path, identity in zip((index_path, ids_path), expect["identity"]):
        if _identity(path) != identity:
            raise ValueError(f"{os.path.basename(path)} changed since it was saved or loaded")
    index = vemo.load(index_path, mmap=mmap)
    found = (type(index).__name__, index.metric, index.dim(), index.custom_ids)
    wanted = (expect["kind"], expect["metric"], expect["dim"], True)
    if found != wanted or len(index) != expect["saved_count"]:
        raise ValueError(f"{name} does not match the manifest: it holds a {found[0]} (metric {found[1]}, dim "
                         f"{found[2]}, {len(index)} vectors)")
    seqs = uids = None
    if ids_path is not None:
        table = np.load(ids_path, allow_pickle=False)
        if table.dtype != np.int64 or table.ndim != 2 or table.shape[0] != 2:
            raise ValueError(f"{os.path.basename(ids_path)} is not an id table")
        seqs, uids = table[0].copy(), table[1].copy()
        if np.any(np.diff(seqs) <= 0) or np.count_nonzero(uids >= 0) != len(index):
            raise ValueError(f"{os.path.basename(ids_path)} does not match {name}")
    shard = _Shard(index, version, seqs, uids)
    for ids in removes:
        shard.remove(ids)
    _apply_settings(index, expect["settings"])
    if expect["count"] is not None and len(index) != expect["count"]:
        raise ValueError(f"{name} holds {len(index)} vectors after the later removes, expected {expect['count']}")
    _register(key, shard)
    return len(index)


def _w_template(key: str, version: int, custom: bool):
    shard = _resident(key, version)
    return shard.index.empty_copy(custom_ids=custom)


def _w_drop(keys: Iterable[str]) -> None:
    with _RESIDENT_LOCK:
        for key in keys:
            _RESIDENT.pop(key, None)


# Client side.

class _ShardState:
    """What the client knows of one shard."""

    __slots__ = ("worker", "version", "live", "counted", "rows", "lost", "added")

    def __init__(self, worker: str, live: int = 0, rows: int = 0):
        self.worker = worker
        self.version = 0            # changes sent to it
        self.live = live
        self.counted = True         # False while a remove it missed leaves `live` unknown
        self.rows = rows            # rows ever added, removed ones included
        self.lost = False
        self.added = False          # rows added since the restore point


class _RestorePoint:
    """The directory a sharded index was last saved to or loaded from."""

    def __init__(self, directory: str, manifest: dict, mmap: bool):
        self.directory = directory
        self.manifest = manifest
        self.mmap = mmap
        self.removes: list = []     # id arrays removed since, in order


class _Progress:
    def __init__(self, progress, total: int):
        self.total = total
        self.done = 0
        self.callback = None
        self.bar = None
        if isinstance(progress, bool):
            if progress:
                import tqdm
                self.bar = tqdm.tqdm(total=total, unit="vector")
        elif callable(progress):
            self.callback = progress
        else:
            raise TypeError("progress must be a bool or a callable")

    def advance(self, rows: int) -> None:
        self.done += rows
        if self.bar is not None:
            self.bar.update(rows)
        if self.callback is not None:
            self.callback(self.done, self.total)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


class _Failed:
    """A task's exception, told apart from a result (None: no exception known)."""

    def __init__(self, error: Optional[BaseException]):
        self.error = error


def _is_loss(error: BaseException) -> bool:
    """Whether a task failed because its shard or its worker is gone, rather
    than with an error of its own."""
    return isinstance(error, (_ShardMissing, distributed.KilledWorker, CancelledError, CommClosedError))


def _check_template(template) -> None:
    if not isinstance(template, vemo.Index):
        raise TypeError(f"template must be a vemo index (FlatIndex, IVFIndex, RefineIndex), got "
                        f"{type(template).__name__}")
    if len(template) != 0:
        raise ValueError("template must hold no vectors: it gives the kind, settings and training")


def _needs_training(template) -> bool:
    target = template.base if isinstance(template, vemo.RefineIndex) else template
    return getattr(target, "trained", True) is False


class _Rows:
    """The rows of `data` (NumPy-like or a dask array), checked against `dim`;
    `name` is the argument's name in messages."""

    def __init__(self, data, dim: int, what: str = "vector", name: str = "data"):
        self.lazy = isinstance(data, da.Array)
        if not self.lazy:
            data = np.asarray(data)
        if data.ndim != 2:
            raise ValueError(f"{name} must be a 2-D array")
        # Checked here, not where blocks are converted on their way out.
        if data.dtype.kind not in "biuf":
            raise TypeError(f"{name} must be an array of numbers, got {data.dtype}")
        if self.lazy:
            if math.isnan(data.shape[0]):
                raise ValueError(f"{name} must have known chunk sizes (call compute_chunk_sizes() first)")
            if data.dtype != np.float32:
                data = data.astype(np.float32)
            if len(data.chunks[1]) != 1:
                data = data.rechunk({1: -1})
        if data.shape[1] != dim:
            raise ValueError(f"{what} dimension does not match index dimension")
        self.data = data
        self.n = int(data.shape[0])

    def blocks(self, start: int, stop: int) -> list:
        """(first row, row count) of the blocks [start, stop) is sent in: the
        dask array's own chunks, or slices of about _BLOCK_BYTES."""
        if self.lazy:
            bounds = np.cumsum((0,) + self.data.chunks[0])
            cuts = [start] + [int(b) for b in bounds if start < b < stop] + [stop]
        else:
            step = max(1, _BLOCK_BYTES // (4 * max(1, self.data.shape[1])))
            cuts = list(range(start, stop, step)) + [stop]
        return [(a, b - a) for a, b in zip(cuts, cuts[1:]) if b > a]

    def sample(self, rows: np.ndarray):
        return self.data[rows] if self.lazy else np.ascontiguousarray(self.data[rows], dtype=np.float32)


def _check_ids(ids, n: int, custom: bool) -> Optional[np.ndarray]:
    """The caller's ids as int64, checked as a single index checks them
    (except against ids already stored)."""
    if ids is None:
        if custom:
            raise ValueError("ids are required: this index was created with custom ids")
        return None
    if not custom:
        raise ValueError("ids are not accepted: this index was created without custom ids")
    ids = np.asarray(ids)
    if ids.ndim != 1 or (ids.size and not np.issubdtype(ids.dtype, np.integer)):
        raise TypeError("ids must be a 1-D sequence of integers")
    ids = ids.astype(np.int64)
    if len(ids) != n:
        raise ValueError("ids must have one entry per row of data")
    return ids


def _first_bad_id(ids: np.ndarray, present: np.ndarray) -> None:
    """Raises for the first position a single index's add would refuse, with
    its message: a negative id, a repeat within the batch, an id stored."""
    negative = np.flatnonzero(ids < 0)
    _, first = np.unique(ids, return_index=True)
    repeated = np.setdiff1d(np.arange(len(ids)), first)
    failures = [int(p[0]) for p in (negative, repeated, present) if len(p)]
    if not failures:
        return
    position = min(failures)
    # The engine checks each id in turn: sign, then repeat, then presence.
    if len(negative) and negative[0] == position:
        raise ValueError(f"ids must be >= 0, got {ids[position]}")
    if position in set(repeated.tolist()):
        raise ValueError(f"duplicate id {ids[position]} in this batch")
    raise ValueError(f"id {ids[position]} is already in the index")


def _queries(queries, dim: int) -> np.ndarray:
    queries = np.asarray(queries)
    if queries.ndim != 2:
        raise ValueError("queries must be a 2-D array")
    if queries.shape[1] != dim:
        raise ValueError("query dimension does not match index dimension")
    return np.ascontiguousarray(queries, dtype=np.float32)


def _check_k(k) -> int:
    k = operator.index(k)
    if k < 0:
        raise ValueError("k must be >= 0")
    return k


def _take(arrays: Sequence[np.ndarray], order: np.ndarray) -> list:
    return [np.take_along_axis(a, order, 1) for a in arrays]


def _pad(ids: np.ndarray, dist: np.ndarray, k: int):
    if ids.shape[1] >= k:
        return ids[:, :k], dist[:, :k]
    extra = k - ids.shape[1]
    nq = ids.shape[0]
    return (np.concatenate([ids, np.full((nq, extra), -1, np.int64)], axis=1),
            np.concatenate([dist, np.full((nq, extra), np.inf, np.float32)], axis=1))


def _merge(parts: Sequence[tuple], k: int, tie_by_id: bool):
    """The best k of the shards' answers: (padding last, distance with NaN
    last, tie), where tie is the reported id or the sequence number."""
    seqs = np.concatenate([p[0] for p in parts], axis=1)
    dist = np.concatenate([p[1] for p in parts], axis=1)
    ids = seqs if parts[0][2] is None else np.concatenate([p[2] for p in parts], axis=1)
    order = np.lexsort((ids if tie_by_id else seqs, dist, seqs < 0), axis=-1)[:, :k]
    ids, dist = _take((ids, dist), order)
    return _pad(ids, dist, k)


def _merge_refined(parts: Sequence[tuple], k: int, count: int):
    """The single RefineIndex's two steps over every shard's candidates: the
    best `count` by base distance, then the best k of those by exact
    distance, ties to the earlier row both times."""
    seqs, base, exact = (np.concatenate([p[i] for p in parts], axis=1) for i in range(3))
    ids = seqs if parts[0][3] is None else np.concatenate([p[3] for p in parts], axis=1)
    first = np.lexsort((seqs, base, seqs < 0), axis=-1)[:, :count]
    seqs, exact, ids = _take((seqs, exact, ids), first)
    second = np.lexsort((seqs, exact, seqs < 0), axis=-1)[:, :k]
    ids, exact = _take((ids, exact), second)
    return _pad(ids, exact, k)


def _place(client, value, workers: Iterable[str]) -> dict:
    """{worker: future of `value` on it} for the workers that took it."""
    placed = {}
    for worker in sorted(workers):
        try:
            placed[worker] = client.scatter(value, workers=[worker], direct=True, hash=False, timeout=2)
        except (OSError, TimeoutError):
            continue
    return placed


def _workers(client) -> list:
    workers = sorted(client.nthreads())
    if not workers:
        raise RuntimeError("the Dask cluster has no workers")
    return workers


def _release(client, keys: list, shards: list) -> None:
    """Drops shards on their workers without waiting (the index was dropped)."""
    try:
        if client.status != "running":
            return
        for worker in {state.worker for state in shards}:
            distributed.fire_and_forget(client.submit(_w_drop, keys, workers=[worker], allow_other_workers=True,
                                                      pure=False))
    except Exception:
        pass


# Manifest


def _int_field(value, name: str, low: int = 0) -> int:
    if type(value) is not int or value < low:
        raise ValueError(f"manifest field {name} must be an integer >= {low}")
    return value


def _file_field(directory: str, value, name: str) -> str:
    if not isinstance(value, str) or not value or value in (".", "..") or os.path.basename(value) != value \
            or "/" in value or "\\" in value or "\0" in value:
        raise ValueError(f"manifest field {name} must name a file inside the directory, got {value!r}")
    path = os.path.join(directory, value)
    real_dir = os.path.realpath(directory)
    if os.path.dirname(os.path.realpath(path)) != real_dir:
        raise ValueError(f"manifest field {name} must name a file inside the directory, got {value!r}")
    if os.path.realpath(path) == os.path.realpath(os.path.join(directory, MANIFEST)):
        raise ValueError(f"manifest field {name} names the manifest itself")
    if not os.path.isfile(path):
        raise FileNotFoundError(f"{path} named by the manifest does not exist")
    return path


def _identity(path: str) -> list:
    """What tells one file from another written later under its name
    (st_dev differs between machines sharing a file system)."""
    status = os.stat(path)
    return [status.st_ino, status.st_size, status.st_mtime_ns]


def _read_manifest(directory: str) -> dict:
    """The manifest of `directory`, checked field by field, with absolute
    file paths added; raises before anything is loaded."""
    path = os.path.join(directory, MANIFEST)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"no sharded index in {directory}: {MANIFEST} does not exist")
    try:
        with open(path, "rb") as f:
            manifest = json.loads(f.read(1 << 24))
    except (ValueError, UnicodeDecodeError, RecursionError) as error:  # too deeply nested: RecursionError
        raise ValueError(f"{path} is not a sharded index manifest: not valid JSON") from error
    if not isinstance(manifest, dict) or manifest.get("format") != MANIFEST_FORMAT:
        raise ValueError(f"{path} is not a sharded index manifest")
    if type(manifest.get("version")) is not int or manifest["version"] != MANIFEST_VERSION:
        raise ValueError(f"unsupported manifest version {manifest.get('version')!r}")
    if manifest.get("kind") not in KINDS:
        raise ValueError(f"manifest field kind must be one of {', '.join(KINDS)}")
    if manifest.get("metric") not in METRICS:
        raise ValueError("manifest field metric must be one of 'l2', 'ip', 'cosine'")
    if type(manifest.get("custom_ids")) is not bool:
        raise ValueError("manifest field custom_ids must be true or false")
    _int_field(manifest.get("dim"), "dim", 1)
    _int_field(manifest.get("generation"), "generation", 1)
    next_id = _int_field(manifest.get("next_id"), "next_id")
    settings = manifest.get("settings")
    if not isinstance(settings, dict) or not set(settings) <= set(SETTINGS):
        raise ValueError(f"manifest field settings may only hold {', '.join(SETTINGS)}")
    for name, value in settings.items():
        if name == "precomputed_tables":
            if type(value) is not bool:
                raise ValueError("manifest field settings.precomputed_tables must be true or false")
        else:
            _int_field(value, f"settings.{name}", 1)
    shards = manifest.get("shards")
    if not isinstance(shards, list) or not shards:
        raise ValueError("manifest field shards must be a non-empty list")
    total_rows = 0
    names = set()
    for s, entry in enumerate(shards):
        if not isinstance(entry, dict) or set(entry) != {"file", "ids", "count", "rows"}:
            raise ValueError(f"manifest entry shards[{s}] must hold file, ids, count and rows")
        count = _int_field(entry["count"], f"shards[{s}].count")
        rows = _int_field(entry["rows"], f"shards[{s}].rows")
        if count > rows or rows > _MAX_SHARD_ROWS:
            raise ValueError(f"manifest entry shards[{s}] has count above rows or rows above 2^32 - 1")
        total_rows += rows
        entry["path"] = _file_field(directory, entry["file"], f"shards[{s}].file")
        if manifest["custom_ids"] != (entry["ids"] is not None):
            raise ValueError(f"manifest entry shards[{s}].ids must be {'a file' if manifest['custom_ids'] else 'null'}")
        entry["ids_path"] = None if entry["ids"] is None else _file_field(directory, entry["ids"], f"shards[{s}].ids")
        entry["identity"] = [_identity(p) for p in (entry["path"], entry["ids_path"]) if p is not None]
        for name in (entry["file"], entry["ids"]):
            if name is not None and name in names:
                raise ValueError(f"manifest names {name} twice")
            names.add(name)
    if total_rows > next_id:
        raise ValueError("manifest field next_id is below the rows the shards hold")
    return manifest


@contextlib.contextmanager
def _save_lock(directory: str):
    """Holds an exclusive lock on the directory's SAVE_LOCK file for a save,
    or raises if another save holds it. Two saves at once would write files
    of one generation over each other and leave a manifest naming a mix of
    both. Where the file system has no locks, saves go unguarded."""
    path = os.path.join(directory, SAVE_LOCK)
    fd = None
    while fcntl is not None:
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            raise RuntimeError(f"another save into {directory} is running") from None
        except OSError as error:
            os.close(fd)
            fd = None
            if error.errno in (errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOSYS, errno.EINVAL):
                break
            raise
        # A holder removes the file as it lets go: the lock counts only on
        # the file the name still leads to.
        try:
            current = os.path.samestat(os.fstat(fd), os.stat(path))
        except FileNotFoundError:
            current = False
        if current:
            break
        os.close(fd)
    try:
        yield
    finally:
        if fd is not None:
            try:
                os.unlink(path)
            except OSError:
                pass
            os.close(fd)


def _generation_in(directory: str) -> int:
    """The generation of the manifest in `directory`, even of one that no
    longer checks out; 0 without one."""
    try:
        with open(os.path.join(directory, MANIFEST), "rb") as f:
            generation = json.loads(f.read(1 << 24)).get("generation")
    except (OSError, ValueError, AttributeError, RecursionError):
        return 0
    return generation if type(generation) is int and generation > 0 else 0


def _settings_of(template) -> dict:
    settings = {}
    target = template.base if isinstance(template, vemo.RefineIndex) else template
    for name in SETTINGS:
        for owner in (template, target):
            if hasattr(owner, name):
                settings[name] = getattr(owner, name)
                break
    return settings


class ShardedIndex:
    """A vemo index split into shards held by the workers of a Dask cluster.

    Make one with ShardedIndex.build or ShardedIndex.load; see the module
    docstring for where shards live, how answers are merged and what happens
    when a worker dies.
    """

    _client: Any
    _template: Any              # trained and empty, with the caller's custom_ids: settings, repr
    _custom: bool
    _tie_by_id: bool            # equal distances ordered by id (IVF), else by row
    _token: str
    _shards: list
    _next_seq: int              # rows ever added: the next row's sequence number
    _restore: Optional[_RestorePoint]
    _lock: threading.RLock
    _closed: bool
    _finalizer: weakref.finalize

    def __init__(self):
        raise TypeError("make a ShardedIndex with ShardedIndex.build(...) or ShardedIndex.load(...)")

    @classmethod
    def _new(cls, client, template, custom: bool, shards: list, next_seq: int) -> "ShardedIndex":
        self = object.__new__(cls)
        self._client = client
        self._template = template
        self._custom = custom
        self._tie_by_id = isinstance(template, vemo.IVFIndex)
        self._token = "vemo-shard-" + uuid.uuid4().hex
        self._shards = shards
        self._next_seq = next_seq
        self._restore = None
        self._lock = threading.RLock()
        self._closed = False
        # Holds the shard states, not the index: restores move shards.
        self._finalizer = weakref.finalize(self, _release, client, self._keys(), shards)
        self._finalizer.atexit = False
        return self

    @classmethod
    def build(cls, template, data, *, client=None, shards: Optional[int] = None, ids=None, train_sample=None,
              progress: Union[bool, Callable[[int, int], object]] = False) -> "ShardedIndex":
        """Fills `shards` copies of `template` (default: one per worker) with
        the rows of `data` (a dask or NumPy array), cut in contiguous ranges in
        order. An untrained template is first trained once, on `train_sample`
        (rows, or a row count) or on a seeded sample of `data`. Ids default to
        the row numbers."""
        _check_template(template)
        rows = _Rows(data, template.dim())
        custom = template.custom_ids
        uids = _check_ids(np.arange(rows.n) if ids is None and custom else ids, rows.n, custom)
        if uids is not None:
            _first_bad_id(uids, np.empty(0, np.int64))
        trainer = None
        proto = template.empty_copy()
        if _needs_training(proto):
            trainer = cls._training_rows(rows, train_sample, template.dim())
        if shards is not None:
            # Any integer type (a NumPy count too), but not a bool.
            if isinstance(shards, bool) or not hasattr(type(shards), "__index__") or operator.index(shards) < 1:
                raise ValueError("shards must be a positive integer")
            shards = operator.index(shards)
        report = _Progress(progress, rows.n)

        client = client if client is not None else distributed.get_client()
        workers = _workers(client)
        count = shards if shards is not None else len(workers)
        bounds = [rows.n * s // count for s in range(count + 1)]
        if max(b - a for a, b in zip(bounds, bounds[1:])) > _MAX_SHARD_ROWS:
            raise ValueError("an index holds at most 2^32 - 1 vectors")
        if trainer is not None:
            sample = (client.compute(trainer) if isinstance(trainer, da.Array)
                      else client.scatter(trainer, direct=True, hash=False))
            proto = client.submit(_w_train, proto, sample, pure=False).result()
        index = cls._new(client, proto, custom, [_ShardState(workers[s % len(workers)]) for s in range(count)],
                         rows.n)
        try:
            shared = index._send(proto, range(count))
            index._wait_all({s: index._submit(s, _w_create, index._key(s), shared[s], custom) for s in range(count)})
            plan = [(s, bounds[s], bounds[s + 1] - bounds[s]) for s in range(count)]
            index._feed(plan, rows, uids, 0, report)
        except BaseException:
            index.close()
            raise
        finally:
            report.close()
        return index

    @staticmethod
    def _training_rows(rows: _Rows, train_sample, dim: int):
        if train_sample is None or isinstance(train_sample, int) and not isinstance(train_sample, bool):
            wanted = DEFAULT_TRAIN_ROWS if train_sample is None else train_sample
            if wanted < 1:
                raise ValueError("train_sample must be a positive row count or an array of rows")
            take = min(rows.n, wanted)
            picked = np.sort(np.random.default_rng(TRAIN_SEED).choice(rows.n, size=take, replace=False))
            return rows.sample(picked)
        sample = _Rows(train_sample, dim, "training vector", "train_sample")
        return sample.data if sample.lazy else np.ascontiguousarray(sample.data, dtype=np.float32)

    @classmethod
    def load(cls, directory, client=None, mmap: bool = False) -> "ShardedIndex":
        """Loads a sharded index saved with save(directory): each worker reads
        its own shards' files (with vemo.load(path, mmap=mmap))."""
        directory = os.path.abspath(os.fspath(directory))
        manifest = _read_manifest(directory)
        client = client if client is not None else distributed.get_client()
        workers = _workers(client)
        entries = manifest["shards"]
        states = [_ShardState(workers[s % len(workers)], e["count"], e["rows"]) for s, e in enumerate(entries)]
        index = cls._new(client, None, manifest["custom_ids"], states, manifest["next_id"])
        try:
            index._wait_all({s: index._submit(s, _w_load, index._key(s), e["path"], e["ids_path"], mmap,
                                              index._expect(manifest, s, e["count"]), [], 0)
                             for s, e in enumerate(entries)})
            index._template = client.submit(_w_template, index._key(0), 0, manifest["custom_ids"],
                                            workers=[states[0].worker], allow_other_workers=True,
                                            pure=False).result()
        except BaseException:
            index.close()
            raise
        index._tie_by_id = isinstance(index._template, vemo.IVFIndex)
        index._restore = _RestorePoint(directory, manifest, mmap)
        return index

    @staticmethod
    def _expect(manifest: dict, s: int, count: Optional[int]) -> dict:
        """What _w_load checks a shard's files against; count None: unknown."""
        return {"kind": manifest["kind"], "metric": manifest["metric"], "dim": manifest["dim"],
                "saved_count": manifest["shards"][s]["count"], "count": count, "settings": manifest["settings"],
                "identity": manifest["shards"][s]["identity"]}

    def _key(self, s: int) -> str:
        return f"{self._token}-{s}"

    def _keys(self) -> list:
        return [self._key(s) for s in range(len(self._shards))]

    def _submit(self, s: int, function, *args):
        return self._client.submit(function, *args, workers=[self._shards[s].worker], allow_other_workers=True,
                                   pure=False)

    def _send(self, value, shards: Iterable[int]) -> dict:
        """`value` placed once on each live worker holding one of `shards`:
        {shard: future, or the value itself when no worker took it}. A small
        array travels inside each task instead, saving a scatter's round
        trips. Anything else is sent straight to each worker, never replicated
        by the scheduler, which would wait forever for a worker that dies
        meanwhile; a shard whose worker is gone gets any copy, and its task
        then finds it lost."""
        shards = list(shards)
        workers = {self._shards[s].worker for s in shards}
        if isinstance(value, np.ndarray) and value.nbytes * len(workers) <= _INLINE_BYTES:
            return {s: value for s in shards}
        placed = _place(self._client, value, workers)
        fallback = next(iter(placed.values()), value)
        return {s: placed.get(self._shards[s].worker, fallback) for s in shards}

    def _collect(self, futures: dict):
        """Waits for every future: (results by shard, lost shards, first other error)."""
        pending = list(futures.values())
        while pending:
            try:
                distributed.wait(pending)
            except CancelledError:
                pass  # one was cancelled (its input died with a worker): wait for the others
            pending = [future for future in pending if future.status == "pending"]
        finished = [s for s, future in futures.items() if future.status == "finished"]
        outcomes: dict = {}
        try:
            outcomes = dict(zip(finished, self._client.gather([futures[s] for s in finished])))
        except BaseException:
            # A result lost after its task finished (its worker died): ask
            # each one alone, so that the others still count.
            for s in finished:
                try:
                    outcomes[s] = futures[s].result()
                except BaseException as error:
                    outcomes[s] = _Failed(error)
        for s, future in futures.items():
            if s not in outcomes and future.status == "error":
                try:
                    outcomes[s] = _Failed(future.exception())
                except BaseException as error:
                    outcomes[s] = _Failed(error)
        results, lost, failure = {}, [], None
        for s in futures:
            outcome = outcomes.get(s, _Failed(None))
            if not isinstance(outcome, _Failed):
                results[s] = outcome
            # Cancelled (its input died with a worker), lost, or failed for
            # want of its shard: nothing from this shard, so no answer at all.
            elif outcome.error is None or _is_loss(outcome.error):
                lost.append(s)
            elif failure is None:
                failure = outcome.error
        return results, lost, failure

    def _wait_all(self, futures: dict) -> dict:
        """Results by shard; a lost shard is an error (used while building and loading)."""
        results, lost, failure = self._collect(futures)
        if failure is not None:
            raise failure
        if lost:
            raise ShardLostError(lost, "its worker died before the index was complete")
        return results

    def _usable(self) -> None:
        if self._closed:
            raise RuntimeError("the sharded index is closed")
        self._restore_lost()

    def _on_every_shard(self, function, payload=None, extra: Callable[[int], tuple] = lambda s: ()) -> list:
        """function(key, version, [payload,] *extra(s)) run on every shard,
        results in shard order. A lost shard is restored and asked again
        once, or the call raises."""
        self._usable()
        pending = list(range(len(self._shards)))
        results: dict = {}
        for attempt in range(2):
            sent = self._send(payload, pending) if payload is not None else {}
            futures = {s: self._submit(s, function, self._key(s), self._shards[s].version,
                                       *((sent[s],) if payload is not None else ()), *extra(s))
                       for s in pending}
            got, lost, failure = self._collect(futures)
            results.update(got)
            if failure is not None:
                raise failure
            if not lost:
                return [results[s] for s in range(len(self._shards))]
            for s in lost:
                self._shards[s].lost = True
            if attempt == 1:
                raise ShardLostError(lost, "lost again right after being restored")
            self._restore_lost()
            pending = lost
        raise AssertionError("unreachable")

    def _restore_lost(self) -> None:
        """Reloads every lost shard from the restore point on a live worker,
        replaying the removes made since, or raises ShardLostError."""
        lost = [s for s, state in enumerate(self._shards) if state.lost]
        if not lost:
            return
        point = self._restore
        if point is None:
            raise ShardLostError(lost, "the index was never saved or loaded, so there is nothing to restore from")
        added = [s for s in lost if self._shards[s].added]
        if added:
            raise ShardLostError(lost, f"rows were added to shard(s) {', '.join(map(str, added))} after the last "
                                       "save, which the saved files lack")
        workers = _workers(self._client)
        load = {w: sum(1 for st in self._shards if st.worker == w and not st.lost) for w in workers}
        settings = _settings_of(self._template)
        futures = {}
        for s in lost:
            state = self._shards[s]
            worker = min(workers, key=lambda w: (load[w], w))
            load[worker] += 1
            state.worker = worker
            entry = point.manifest["shards"][s]
            expect = self._expect(point.manifest, s, state.live if state.counted else None) | {"settings": settings}
            futures[s] = self._submit(s, _w_load, self._key(s), entry["path"], entry["ids_path"], point.mmap, expect,
                                      point.removes, state.version)
        results, failed, failure = self._collect(futures)
        if failure is not None or failed:
            raise ShardLostError(lost, f"restoring from {point.directory} failed: {failure or 'a worker died'}") \
                from failure
        for s, live in results.items():
            state = self._shards[s]
            state.live, state.counted, state.lost = live, True, False

    def _feed(self, plan: list, rows: _Rows, uids: Optional[np.ndarray], first_seq: int, report: _Progress) -> None:
        """Adds rows [start, start + count) of `rows` to shard s for each
        (s, start, count) of `plan`, block by block in order, with sequence
        numbers from first_seq + start. At most two blocks per shard are in
        flight, so a worker never holds much more than its index. A failure
        other than a lost shard takes the rows back out, as a single index
        adds all of a batch or nothing."""
        queues = {s: rows.blocks(start, start + count) for s, start, count in plan if count}
        # Block j of shard s is its change base[s] + j.
        base = {s: self._shards[s].version for s in queues}
        was_added = {s: self._shards[s].added for s in queues}
        previous: dict = {}
        outstanding: list = []
        done_rows: dict = {s: 0 for s in queues}
        failure: Optional[BaseException] = None
        lost: list = []
        round_no = 0
        try:
            while queues and failure is None and not lost:
                submitted = []
                for s in list(queues):
                    if round_no >= len(queues[s]):
                        continue
                    start, count = queues[s][round_no]
                    state = self._shards[s]
                    worker = [state.worker]
                    if rows.lazy:
                        block = self._client.compute(rows.data[start:start + count], workers=worker,
                                                     allow_other_workers=True)
                    else:
                        part = np.ascontiguousarray(rows.data[start:start + count], dtype=np.float32)
                        block = part if part.nbytes <= _INLINE_BYTES else \
                            _place(self._client, part, worker).get(state.worker, part)
                    part_ids = None if uids is None else uids[start:start + count]
                    future = self._submit(s, _w_add, self._key(s), base[s] + round_no, first_seq + start, block,
                                          part_ids, previous.get(s))
                    previous[s] = future
                    submitted.append((s, count, future))
                    self._shards[s].added = True
                if not submitted:
                    break
                outstanding.append(submitted)
                round_no += 1
                if len(outstanding) > 1 or all(round_no >= len(q) for q in queues.values()):
                    failure, lost, added = self._settle(outstanding[0], done_rows)
                    outstanding.pop(0)
                    report.advance(added)
        except BaseException as error:  # a progress callable's, Ctrl-C, a block NumPy cannot convert
            failure = error
        # Every task sent is waited for, so the client's counts match the shards'.
        while outstanding:
            more_failure, more_lost, _ = self._settle(outstanding.pop(0), done_rows)
            failure = failure or more_failure
            lost += more_lost
        if lost:
            for s in lost:
                self._shards[s].lost = True
            raise ShardLostError(lost, f"the worker died while rows were being added ({sum(done_rows.values())} of "
                                       f"{sum(c for _, _, c in plan)} rows went in)")
        if failure is not None:
            self._take_back(plan, first_seq, done_rows, was_added)
            raise failure

    def _settle(self, submitted: list, done_rows: dict):
        """Waits for one round of blocks: (first error, lost shards, rows added)."""
        results, lost, failure = self._collect({i: f for i, (_, _, f) in enumerate(submitted)})
        lost_shards = []
        added = 0
        for i, (s, count, _) in enumerate(submitted):
            if i in results:
                version, live = results[i]
                state = self._shards[s]
                state.version, state.live = version, live
                state.rows += count
                done_rows[s] += count
                added += count
            elif i in lost:
                lost_shards.append(s)
        return failure, lost_shards, added

    def _take_back(self, plan: list, first_seq: int, done_rows: dict, was_added: dict) -> None:
        """Removes the rows a failed add put into each shard (a prefix of its
        range), and numbers the next rows from first_seq again. A shard lost
        meanwhile keeps them and stays lost."""
        starts = {s: start for s, start, _ in plan}
        futures = {s: self._submit(s, _w_take_back, self._key(s), self._shards[s].version, first_seq + starts[s],
                                   done)
                   for s, done in done_rows.items() if done}
        results, lost, failure = self._collect(futures)
        for s, (version, live) in results.items():
            state = self._shards[s]
            state.version, state.live = version, live
            state.rows -= done_rows[s]
        for s in lost:
            self._shards[s].lost = True
        if lost or failure is not None:
            return
        for s, added in was_added.items():
            self._shards[s].added = added
        if self._next_seq == first_seq + sum(count for _, _, count in plan):
            self._next_seq = first_seq

    def add(self, data, ids=None, *, progress: Union[bool, Callable[[int, int], object]] = False) -> None:
        """Adds the rows of `data` (a dask or NumPy array), spread over the
        smallest shards. Ids as a single index takes them: with custom ids
        required, otherwise refused (the rows continue the row numbers)."""
        with self._lock:
            rows = _Rows(data, self.dim())
            uids = _check_ids(ids, rows.n, self._custom)
            report = _Progress(progress, rows.n)
            try:
                self._usable()
                if rows.n == 0:
                    return
                if uids is not None:
                    _first_bad_id(uids, self._present(uids))
                plan = self._route(rows.n)
                if any(self._shards[s].rows + count > _MAX_SHARD_ROWS for s, _, count in plan):
                    raise ValueError("an index holds at most 2^32 - 1 vectors")
                first = self._next_seq
                self._next_seq += rows.n
                self._feed(plan, rows, uids, first, report)
            finally:
                report.close()

    def _present(self, uids: np.ndarray) -> np.ndarray:
        found = self._on_every_shard(_w_present, uids)
        return np.unique(np.concatenate(found))

    def _route(self, n: int) -> list:
        """(shard, first row, count): contiguous ranges of the batch, in shard
        order, that bring the shards' live counts as level as they can be."""
        live = [state.live for state in self._shards]
        # The highest level the rows can fill every shard below up to.
        low, high = min(live), min(live) + n
        while low < high:
            level = (low + high + 1) // 2
            if sum(max(0, level - held) for held in live) <= n:
                low = level
            else:
                high = level - 1
        counts = [max(0, low - held) for held in live]
        spare = n - sum(counts)
        for s, held in enumerate(live):
            if spare and held <= low:
                counts[s] += 1
                spare -= 1
        plan, start = [], 0
        for s, count in enumerate(counts):
            plan.append((s, start, count))
            start += count
        return plan

    def remove(self, ids) -> int:
        """Deletes the vectors with these ids from every shard; unknown ids
        are skipped. Returns how many were deleted."""
        with self._lock:
            wanted = np.asarray(ids if isinstance(ids, np.ndarray) else list(ids))
            if wanted.size and not np.issubdtype(wanted.dtype, np.integer):
                raise TypeError("ids must be a sequence of integers")
            wanted = np.unique(wanted.astype(np.int64).ravel())
            wanted = wanted[wanted >= 0]
            self._usable()
            # Logged before it is sent: a shard lost meanwhile is restored with it.
            if self._restore is not None:
                self._restore.removes.append(wanted)
            shared = self._send(wanted, range(len(self._shards)))
            before = [state.live for state in self._shards]
            futures = {s: self._submit(s, _w_remove, self._key(s), state.version, shared[s])
                       for s, state in enumerate(self._shards)}
            for state in self._shards:
                state.version += 1
            results, lost, failure = self._collect(futures)
            removed = 0
            for s, (count, live) in results.items():
                self._shards[s].live = live
                removed += count
            for s in lost:
                self._shards[s].lost, self._shards[s].counted = True, False
            if failure is not None:
                raise failure
            if lost:
                self._restore_lost()
                removed += sum(before[s] - self._shards[s].live for s in lost)
            return removed

    def batch_query(self, queries, k: int):
        """The k nearest of each row of `queries` over every shard: (ids,
        distances) arrays of shape (num_queries, k), best first, padded with
        -1 / inf, as the single index answers."""
        with self._lock:
            queries = _queries(queries, self.dim())
            k = _check_k(k)
            self._usable()
            if len(queries) == 0 or k == 0:
                return np.full((len(queries), k), -1, np.int64), np.full((len(queries), k), np.inf, np.float32)
            if isinstance(self._template, vemo.RefineIndex):
                count = min(len(self), k * self._template.k_factor)
                parts = self._on_every_shard(_w_candidates, queries, lambda s: (count,))
                return _merge_refined(parts, k, count)
            parts = self._on_every_shard(_w_query, queries, lambda s: (k,))
            return _merge(parts, k, self._tie_by_id)

    def query(self, query, k: int):
        """The k nearest of one (dim,) vector: 1-D (ids, distances), best
        first, without padding."""
        query = np.asarray(query)
        if query.ndim != 1:
            raise ValueError("query must be a 1-D array")
        ids, dist = self.batch_query(query[None, :], k)
        found = ids[0] >= 0
        return ids[0][found], dist[0][found]

    def save(self, directory) -> None:
        """Writes every shard's file and then the manifest into `directory`,
        which the workers must reach under the same path."""
        with self._lock:
            self._usable()
            directory = os.path.abspath(os.fspath(directory))
            os.makedirs(directory, exist_ok=True)
            with _save_lock(directory):
                try:
                    old: Optional[dict] = _read_manifest(directory)
                except (OSError, ValueError):
                    old = None
                generation = _generation_in(directory) + 1
                entries: list = []
                for s in range(len(self._shards)):
                    stem = f"shard-{s:05d}.g{generation}"
                    entries.append({"file": stem + ".vemo", "ids": stem + ".ids.npy" if self._custom else None})
                counts = self._on_every_shard(_w_save, extra=lambda s: (
                    os.path.join(directory, entries[s]["file"]),
                    None if entries[s]["ids"] is None else os.path.join(directory, entries[s]["ids"])))
                for entry, state, count in zip(entries, self._shards, counts):
                    entry["count"], entry["rows"] = count, state.rows
                manifest = {
                    "format": MANIFEST_FORMAT, "version": MANIFEST_VERSION, "kind": type(self._template).__name__,
                    "metric": self._template.metric, "dim": self.dim(), "custom_ids": self._custom,
                    "next_id": self._next_seq, "generation": generation, "settings": _settings_of(self._template),
                    "shards": entries,
                }
                text = json.dumps(manifest, indent=1).encode()
                for entry in entries:
                    for name in (entry["file"], entry["ids"]):
                        if name is not None and not os.path.isfile(os.path.join(directory, name)):
                            raise FileNotFoundError(
                                f"{os.path.join(directory, name)} written by a worker is not visible here: the "
                                "directory must be on a file system the client and every worker share")
                _write_durably(os.path.join(directory, MANIFEST), lambda f: f.write(text))
                if old is not None:
                    keep = {n for e in entries for n in (e["file"], e["ids"])}
                    for entry in old["shards"]:
                        for name in (entry["file"], entry["ids"]):
                            # Only files of a save's own naming: the old manifest is data too.
                            if name is not None and name not in keep and _SAVED_NAME.fullmatch(name):
                                try:
                                    os.unlink(os.path.join(directory, name))
                                except OSError:
                                    pass
                self._restore = _RestorePoint(directory, _read_manifest(directory),
                                              self._restore.mmap if self._restore else False)
                for state in self._shards:
                    state.added = False

    def _search_target(self, name: str):
        for owner in (self._template, getattr(self._template, "base", None)):
            if owner is not None and hasattr(owner, name):
                return owner
        raise AttributeError(f"a sharded {type(self._template).__name__} has no {name}")

    def _set(self, name: str, value) -> None:
        with self._lock:
            owner = self._search_target(name)
            before = getattr(owner, name)
            setattr(owner, name, value)  # the index's own checks and errors
            try:
                self._on_every_shard(_w_configure, extra=lambda s: ({name: value},))
            except BaseException:
                setattr(owner, name, before)
                raise

    @property
    def nprobe(self) -> int:
        """Lists scanned per query, on every shard (IVF, or a RefineIndex over IVF)."""
        return self._search_target("nprobe").nprobe

    @nprobe.setter
    def nprobe(self, value: int) -> None:
        self._set("nprobe", value)

    @property
    def k_factor(self) -> int:
        """Candidates re-ranked per result (RefineIndex), on every shard."""
        return self._search_target("k_factor").k_factor

    @k_factor.setter
    def k_factor(self, value: int) -> None:
        self._set("k_factor", value)

    @property
    def metric(self) -> str:
        return self._template.metric

    @property
    def custom_ids(self) -> bool:
        return self._custom

    @property
    def shard_workers(self) -> tuple:
        """The address of the worker holding each shard."""
        return tuple(state.worker for state in self._shards)

    def shard_sizes(self) -> tuple:
        """The number of vectors in each shard."""
        return tuple(state.live for state in self._shards)

    def dim(self) -> int:
        return self._template.dim()

    def size(self) -> int:
        return sum(state.live for state in self._shards)

    def __len__(self) -> int:
        return self.size()

    def __repr__(self) -> str:
        inner = repr(self._template).replace(" size=0", "")
        state = " closed" if self._closed else ""
        return f"<ShardedIndex shards={len(self._shards)} size={len(self)}{state} index={inner}>"

    def close(self) -> None:
        """Frees the shards on the workers; the index cannot be used after."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._finalizer.detach()
            try:
                if self._client.status == "running":
                    self._client.run(_w_drop, self._keys())
            except Exception:
                pass

    def __enter__(self) -> "ShardedIndex":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __reduce__(self):
        raise TypeError("a ShardedIndex cannot be pickled: save it and load it instead")
