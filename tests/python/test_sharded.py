"""vemo_dask.ShardedIndex on a LocalCluster of two worker processes: answers
equal to one index holding the same rows, files, and lost workers."""
import json
import os
import signal
import threading
import time

import numpy as np
import pytest

import vemo

distributed = pytest.importorskip(
    "distributed", reason="the sharded index needs Dask's distributed scheduler: pip install 'dask[distributed]'")
da = pytest.importorskip("dask.array", reason="the sharded index needs dask.array")
import dask  # noqa: E402  (installed with distributed)
import vemo_dask  # noqa: E402  (needs distributed, checked above)

DIM = 16
K = 10
SHARDS = 3  # over two workers: one of them holds two shards


def start_cluster():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0")
    return cluster, distributed.Client(cluster)


@pytest.fixture(scope="module")
def client():
    cluster, client = start_cluster()
    yield client
    client.close()
    cluster.close()


@pytest.fixture(scope="module")
def second_client():
    """Another cluster, for tests that load where nothing was built and that
    kill workers (whose nannies start new ones). The cluster gives a killed
    worker's replacement more than its usual 15 s to come up, which a loaded
    machine or a sanitizer build can take; later it would close the nanny."""
    with dask.config.set({"distributed.deploy.lost-worker-timeout": "600s"}):
        cluster, client = start_cluster()
        yield client
        client.close()
        cluster.close()


@pytest.fixture(scope="module")
def data():
    """Clustered rows whose later part repeats earlier rows exactly, so that
    answers hold ties of equal distance; queries include stored rows (ties at
    distance 0). `ids` are custom ids that do not follow insertion order."""
    gen = np.random.default_rng(2024)
    centers = gen.normal(0, 5, (30, DIM))

    def draw(n):
        return (centers[gen.integers(0, 30, n)] + gen.normal(0, 1, (n, DIM))).astype(np.float32)

    base = draw(1800)
    rows = np.concatenate([base, base[:200]])           # rows 1800 ... 1999 repeat rows 0 ... 199
    extra = np.concatenate([draw(300), base[50:100]])   # added later, with more repeats
    queries = np.concatenate([draw(25), base[:5], base[60:65]])
    ids = gen.permutation(100_000)[: len(rows) + len(extra)].astype(np.int64)
    return {"rows": rows, "extra": extra, "queries": queries, "ids": ids[: len(rows)], "extra_ids": ids[len(rows):]}


def ivf(metric="l2", pq=None, custom_ids=False, nprobe=12):
    def make(rows):
        index = vemo.IVFIndex(DIM, 100, nprobe, custom_ids, metric=metric)
        if pq:
            index.enable_pq(pq)
        index.train(rows, seed=11)
        return index
    return make


def refine(base, k_factor=3, custom_ids=False):
    return lambda rows: vemo.RefineIndex(base(rows), k_factor=k_factor, custom_ids=custom_ids)


TEMPLATES = [
    pytest.param(lambda rows: vemo.FlatIndex(DIM), "numpy", id="flat"),
    pytest.param(lambda rows: vemo.FlatIndex(DIM, custom_ids=True, metric="cosine"), "dask",
                 id="flat-cosine-custom-ids"),
    pytest.param(ivf("ip"), "dask", id="ivf-raw-ip"),
    pytest.param(ivf("l2", custom_ids=True), "numpy", id="ivf-raw-custom-ids"),
    pytest.param(ivf("l2", pq=4), "numpy", id="ivf-pq"),
    pytest.param(ivf("cosine", pq=4, custom_ids=True), "dask", id="ivf-pq-cosine-custom-ids"),
    pytest.param(refine(ivf("l2", pq=4)), "dask", id="refine-ivf-pq"),
    pytest.param(refine(ivf("ip", pq=4), custom_ids=True), "numpy", id="refine-ivf-pq-ip-custom-ids"),
]


def as_source(rows, source):
    return da.from_array(rows, chunks=(317, DIM)) if source == "dask" else rows


def build_pair(client, data, make, source, shards=SHARDS):
    """A single index and a sharded one, from one trained template, holding
    the same rows in the same order."""
    template = make(data["rows"])
    ids = data["ids"] if template.custom_ids else None
    single = template.empty_copy()
    single.add(data["rows"], ids=ids)
    sharded = vemo_dask.ShardedIndex.build(template, as_source(data["rows"], source), client=client, shards=shards,
                                           ids=ids)
    return single, sharded


def assert_same_answers(sharded, single, queries, k=K):
    got, want = sharded.batch_query(queries, k), single.batch_query(queries, k)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])
    for q in queries[:3]:
        for g, w in zip(sharded.query(q, k), single.query(q, k)):
            np.testing.assert_array_equal(g, w)
    assert len(sharded) == len(single)


@pytest.mark.parametrize("make, source", TEMPLATES)
def test_built_shards_answer_as_the_single_index(client, data, make, source):
    single, sharded = build_pair(client, data, make, source)
    with sharded:
        assert sharded.shard_sizes() == (666, 667, 667)
        assert_same_answers(sharded, single, data["queries"])
        # More than the index holds: padded as the single index pads.
        assert_same_answers(sharded, single, data["queries"][:4], k=len(single) + 5)


@pytest.mark.parametrize("make, source", TEMPLATES)
def test_adds_and_removes_after_build_keep_the_answers_equal(client, data, make, source):
    single, sharded = build_pair(client, data, make, source)
    with sharded:
        custom = single.custom_ids
        doomed = list(data["ids"][::7] if custom else range(0, len(data["rows"]), 7)) + [10**9]
        assert sharded.remove(doomed) == single.remove(doomed)
        extra_ids = data["extra_ids"] if custom else None
        single.add(data["extra"], ids=extra_ids)
        sharded.add(as_source(data["extra"], source), ids=extra_ids)
        # The removes made room on every shard: the new rows went where they level the counts.
        assert max(sharded.shard_sizes()) - min(sharded.shard_sizes()) <= 1
        assert_same_answers(sharded, single, data["queries"])
        if hasattr(single, "k_factor"):
            sharded.k_factor = single.k_factor = 5
        target = single.base if hasattr(single, "base") else single
        if hasattr(target, "nprobe"):
            sharded.nprobe = target.nprobe = 30
            assert sharded.nprobe == 30
        assert_same_answers(sharded, single, data["queries"])


def test_rows_added_to_a_bigger_index_are_numbered_after_every_earlier_row(client, data):
    # A shard count computed with NumPy is a count like any other.
    single, sharded = build_pair(client, data, lambda rows: vemo.FlatIndex(DIM), "numpy", shards=np.int64(2))
    with sharded:
        for part in np.array_split(data["extra"], 3):
            single.add(part)
            sharded.add(part)
        single.remove(range(0, 2000, 3))
        sharded.remove(range(0, 2000, 3))
        assert_same_answers(sharded, single, data["queries"])


def test_custom_ids_are_checked_across_shards_before_anything_is_added(client, data):
    single, sharded = build_pair(client, data, lambda rows: vemo.FlatIndex(DIM, custom_ids=True), "numpy")
    with sharded:
        taken = int(data["ids"][1999])  # on the last shard
        cases = [
            (np.array([5, taken]), f"id {taken} is already in the index"),
            (np.array([-3, taken]), "ids must be >= 0, got -3"),
            (np.array([taken, 7, 7]), f"id {taken} is already in the index"),
            (np.array([8, 7, 7]), "duplicate id 7 in this batch"),
        ]
        for ids, message in cases:
            for index in (single, sharded):
                with pytest.raises(ValueError) as info:
                    index.add(data["extra"][: len(ids)], ids=ids)
                assert str(info.value) == message
        assert len(sharded) == len(single) == len(data["rows"])
        # A removed id may be added again, as on a single index.
        for index in (single, sharded):
            index.remove([taken])
            index.add(data["extra"][:1], ids=[taken])
        assert_same_answers(sharded, single, data["queries"])


class Stop(Exception):
    pass


def stop_on_first_report(done, total):
    raise Stop()


def with_a_broken_chunk(rows):
    """A dask array whose second chunk cannot be computed, as a source that
    fails midway would be."""
    def fail_second(block, block_info=None):
        if block_info[0]["chunk-location"][0] == 1:
            raise OSError("the source went away")
        return block
    return da.from_array(rows, chunks=(60, DIM)).map_blocks(fail_second, dtype=np.float32)


FAILED_ADDS = [
    pytest.param(lambda rows: rows, {"progress": stop_on_first_report}, Stop, id="progress-raises"),
    pytest.param(with_a_broken_chunk, {}, OSError, id="broken-dask-chunk"),
    pytest.param(lambda rows: rows.astype(str), {}, TypeError, id="text"),
]


@pytest.mark.parametrize("custom", [False, True], ids=["row-numbers", "custom-ids"])
@pytest.mark.parametrize("source, options, exc", FAILED_ADDS)
def test_an_add_that_fails_midway_leaves_the_index_as_it_was(client, data, source, options, exc, custom):
    single, sharded = build_pair(client, data, lambda rows: vemo.FlatIndex(DIM, custom_ids=custom), "numpy")
    with sharded:
        extra_ids = data["extra_ids"] if custom else None
        sizes = sharded.shard_sizes()
        with pytest.raises(exc):
            sharded.add(source(data["extra"]), ids=extra_ids, **options)
        assert sharded.shard_sizes() == sizes
        # The same rows (and ids) go in again, numbered as one index numbers them.
        for index in (single, sharded):
            index.add(data["extra"], ids=extra_ids)
        assert_same_answers(sharded, single, data["queries"])


def test_untrained_template_is_trained_once_on_the_sample(client, data):
    template = vemo.IVFIndex(DIM, 100, 20)
    template.enable_pq(4)
    sample = data["rows"][::2]
    sharded = vemo_dask.ShardedIndex.build(template, data["rows"], client=client, train_sample=sample)
    with sharded:
        assert not template.trained  # the caller's template is left as it was
        single = vemo.IVFIndex(DIM, 100, 20)
        single.enable_pq(4)
        single.train(sample, seed=vemo_dask.TRAIN_SEED)
        single.add(data["rows"])
        assert_same_answers(sharded, single, data["queries"])


def test_workers_run_vemo_and_openblas_with_their_dask_thread_count(client, data):
    with vemo_dask.ShardedIndex.build(vemo.FlatIndex(DIM), data["rows"], client=client):
        def threads():
            import ctypes

            counts = [vemo.num_threads()]
            getters = ("openblas_get_num_threads", "openblas_get_num_threads64_", "scipy_openblas_get_num_threads",
                       "scipy_openblas_get_num_threads64_")
            for path in vemo_dask._loaded_libraries("openblas"):
                library = ctypes.CDLL(path)
                for name in getters:
                    if hasattr(library, name):
                        counts.append(getattr(library, name)())
                        break
            return counts
        # vemo's own threads, then each OpenBLAS loaded (vemo's, and NumPy's when it has its own).
        assert all(counts == [1] * len(counts) and len(counts) >= 2 for counts in client.run(threads).values())


# Files


def test_saved_index_loads_on_a_new_cluster_with_the_same_answers(second_client, data, tmp_path):
    makes = {"refine-custom": refine(ivf("l2", pq=4), custom_ids=True), "ivf-pq": ivf("cosine", pq=4)}
    cluster, client = start_cluster()
    singles = {}
    try:
        for name, make in makes.items():
            singles[name], sharded = build_pair(client, data, make, "numpy")
            removed = data["ids"][:40] if singles[name].custom_ids else range(40)
            sharded.remove(removed)
            singles[name].remove(removed)
            sharded.save(tmp_path / name)
    finally:
        client.close()
        cluster.close()
    for name, single in singles.items():
        for mmap in (False, True):
            with vemo_dask.ShardedIndex.load(tmp_path / name, client=second_client, mmap=mmap) as again:
                assert repr(again).startswith(f"<ShardedIndex shards={SHARDS} size={len(single)}")
                assert_same_answers(again, single, data["queries"])


def test_a_save_replaces_the_files_as_a_whole_or_not_at_all(client, data, tmp_path):
    single, sharded = build_pair(client, data, ivf("l2", pq=4), "numpy")
    with sharded:
        sharded.save(tmp_path)
        first = set(os.listdir(tmp_path))
        before = sharded.batch_query(data["queries"], K)
        sharded.remove(range(0, 600))
        # Shard 1's next file cannot be written: the save fails, and the
        # directory still holds the first, complete set.
        (tmp_path / "shard-00001.g2.vemo").mkdir()
        with pytest.raises(RuntimeError, match="not a regular file"):
            sharded.save(tmp_path)
        with vemo_dask.ShardedIndex.load(tmp_path, client=client) as again:
            for got, want in zip(again.batch_query(data["queries"], K), before):
                np.testing.assert_array_equal(got, want)
        (tmp_path / "shard-00001.g2.vemo").rmdir()
        sharded.save(tmp_path)
        names = set(os.listdir(tmp_path))
        assert names.isdisjoint(first - {"manifest.json"}) and "manifest.json" in names
        with vemo_dask.ShardedIndex.load(tmp_path, client=client) as again:
            single.remove(range(0, 600))
            assert_same_answers(again, single, data["queries"])


def test_a_second_save_into_a_directory_being_saved_to_is_refused(client, data, tmp_path, monkeypatch):
    single, first = build_pair(client, data, ivf("l2", pq=4), "numpy")
    _, second = build_pair(client, data, ivf("l2", pq=4), "numpy")
    with first, second:
        first.save(tmp_path)
        first.remove(range(0, 600))
        single.remove(range(0, 600))
        write = vemo_dask._write_durably
        refused = []

        def second_save_meanwhile(path, contents):
            # The first save has written its shards and is about to write its manifest.
            if path.endswith("manifest.json") and not refused:
                with pytest.raises(RuntimeError) as info:
                    second.save(tmp_path)
                refused.append(str(info.value))
            write(path, contents)
        monkeypatch.setattr(vemo_dask, "_write_durably", second_save_meanwhile)
        first.save(tmp_path)
        assert refused == [f"another save into {tmp_path} is running"]
        monkeypatch.undo()
        assert sorted(os.listdir(tmp_path)) == ["manifest.json"] + [f"shard-{s:05d}.g2.vemo" for s in range(SHARDS)]
        with vemo_dask.ShardedIndex.load(tmp_path, client=client) as again:
            assert_same_answers(again, single, data["queries"])


@pytest.mark.parametrize("field, name", [("file", "notes.txt"), ("file", "manifest.json")])
def test_a_save_deletes_only_the_shard_files_it_replaces(client, data, tmp_path, field, name):
    """The manifest a save replaces is data like any other: whatever it
    names, the save deletes no file but the shard files of its own making."""
    single, sharded = build_pair(client, data, lambda rows: vemo.FlatIndex(DIM), "numpy")
    with sharded:
        sharded.save(tmp_path)
        (tmp_path / "notes.txt").write_text("the caller's")
        manifest = json.loads((tmp_path / "manifest.json").read_text())
        manifest["shards"][0][field] = name
        (tmp_path / "manifest.json").write_text(json.dumps(manifest))
        sharded.save(tmp_path)
        assert (tmp_path / "notes.txt").read_text() == "the caller's"
        with vemo_dask.ShardedIndex.load(tmp_path, client=client) as again:
            assert_same_answers(again, single, data["queries"])


# Lost workers


def kill_worker_during_query(client, sharded, victim, queries):
    """Runs batch_query in a thread and kills `victim` once the query's task
    for a shard it holds waits there (behind a task that holds the worker's
    only thread). Returns what the query returned or raised."""
    started, release = (distributed.Event(f"{name}-{victim}", client=client) for name in ("started", "release"))

    def occupy(started_name, release_name):
        distributed.Event(started_name).set()
        distributed.Event(release_name).wait(120)
    # Held until the worker dies: Dask forgets a task whose future is dropped.
    blocker = client.submit(occupy, started.name, release.name, workers=[victim], pure=False)
    started.wait(60)
    pid = client.run(os.getpid, workers=[victim])[victim]
    outcome = {}

    def ask():
        try:
            outcome["answer"] = sharded.batch_query(queries, K)
        except Exception as error:
            outcome["error"] = error
    asking = threading.Thread(target=ask)
    asking.start()
    # The query's task for the victim's shard queues behind the blocker; each
    # look at the scheduler is a round trip, which paces the loop.
    deadline = time.monotonic() + 60
    while len(client.processing(workers=[victim]).get(victim, ())) < 2:
        assert asking.is_alive() and time.monotonic() < deadline, outcome
    os.kill(pid, signal.SIGKILL)
    asking.join(300)
    assert not asking.is_alive()
    release.set()
    del blocker
    client.wait_for_workers(2, timeout=300)
    return outcome


def test_a_killed_worker_fails_the_query_naming_its_shards_until_restored(second_client, data, tmp_path):
    single, sharded = build_pair(second_client, data, ivf("l2", pq=4), "numpy")
    victim = sharded.shard_workers[1]
    held = tuple(s for s, w in enumerate(sharded.shard_workers) if w == victim)
    outcome = kill_worker_during_query(second_client, sharded, victim, data["queries"])
    assert "answer" not in outcome
    error = outcome["error"]
    assert isinstance(error, vemo_dask.ShardLostError) and error.shards == held
    assert "never saved or loaded" in str(error)
    # Every later call says so too; none answers from the other shards.
    for call in (lambda: sharded.batch_query(data["queries"], K), lambda: sharded.add(data["extra"]),
                 lambda: sharded.save(tmp_path)):
        with pytest.raises(vemo_dask.ShardLostError) as info:
            call()
        assert info.value.shards == held
    sharded.close()


def test_a_killed_worker_is_replaced_from_the_last_save_and_the_later_removes(second_client, data, tmp_path):
    single, sharded = build_pair(second_client, data, refine(ivf("l2", pq=4), custom_ids=True), "numpy")
    sharded.save(tmp_path)
    for doomed in (data["ids"][:300], data["ids"][1000:1100]):
        assert sharded.remove(doomed) == single.remove(doomed)
    sharded.k_factor = single.k_factor = 4
    victim = sharded.shard_workers[0]
    outcome = kill_worker_during_query(second_client, sharded, victim, data["queries"])
    assert "error" not in outcome, outcome
    want = single.batch_query(data["queries"], K)
    for got, expected in zip(outcome["answer"], want):
        np.testing.assert_array_equal(got, expected)
    assert victim not in sharded.shard_workers
    assert_same_answers(sharded, single, data["queries"])
    # Rows added after the save cannot come back from it.
    sharded.add(data["extra"], ids=data["extra_ids"])
    victim = sharded.shard_workers[2]
    os.kill(second_client.run(os.getpid, workers=[victim])[victim], signal.SIGKILL)
    with pytest.raises(vemo_dask.ShardLostError, match="added .* after the last save") as info:
        sharded.batch_query(data["queries"], K)
    assert info.value.shards == tuple(s for s, w in enumerate(sharded.shard_workers) if w == victim)
    sharded.close()


def test_a_shard_at_another_change_count_never_answers(client, data, tmp_path):
    single, sharded = build_pair(client, data, ivf("l2", pq=4), "numpy")
    with sharded:
        for index in (single, sharded):
            index.remove(range(10))

        def roll_back(key):
            # As if the shard had missed the remove: its change count falls behind.
            import vemo_dask
            shard = vemo_dask._RESIDENT.get(key)
            if shard is not None:
                shard.version -= 1
        client.run(roll_back, sharded._key(1))
        with pytest.raises(vemo_dask.ShardLostError) as info:
            sharded.batch_query(data["queries"], K)
        assert info.value.shards == (1,)
    single, sharded = build_pair(client, data, ivf("l2", pq=4), "numpy")
    with sharded:
        sharded.save(tmp_path)
        for index in (single, sharded):
            index.remove(range(10))
        client.run(roll_back, sharded._key(1))
        # Saved since: the shard is reloaded and the remove replayed.
        assert_same_answers(sharded, single, data["queries"])


def test_a_shard_is_not_restored_from_a_file_replaced_since_the_save(client, data, tmp_path):
    single, sharded = build_pair(client, data, lambda rows: vemo.FlatIndex(DIM), "numpy")
    other = vemo_dask.ShardedIndex.build(vemo.FlatIndex(DIM), data["rows"][::-1].copy(), client=client,
                                         shards=SHARDS)
    with sharded, other:
        sharded.save(tmp_path)
        # Another index takes the directory over, under the same file names and counts.
        (tmp_path / "manifest.json").unlink()
        other.save(tmp_path)
        client.run(vemo_dask._w_drop, [sharded._key(1)])  # as if its worker had died
        with pytest.raises(vemo_dask.ShardLostError) as info:
            sharded.batch_query(data["queries"], K)
        assert info.value.shards == (1,)
        assert str(info.value).endswith("shard-00001.g1.vemo changed since it was saved or loaded")


# Bad input: refused before the cluster is asked anything.


class NoCluster:
    """A client that fails the test when anything uses it."""

    def __getattr__(self, name):
        raise AssertionError(f"the cluster was used ({name})")


def write_manifest(directory, **changes):
    (directory / "shard-00000.g1.vemo").write_bytes(vemo.dumps(vemo.FlatIndex(DIM, custom_ids=True)))
    manifest = {"format": "vemo-sharded", "version": 1, "kind": "FlatIndex", "metric": "l2", "dim": DIM,
                "custom_ids": False, "next_id": 0, "generation": 1, "settings": {},
                "shards": [{"file": "shard-00000.g1.vemo", "ids": None, "count": 0, "rows": 0}]}
    shard_changes = changes.pop("shard", {})
    manifest.update(changes)
    if shard_changes:
        manifest["shards"][0].update(shard_changes)
    (directory / "manifest.json").write_text(json.dumps(manifest))
    return directory


BAD_BUILDS = [
    pytest.param(lambda d: ([1, 2], d["rows"], {}), TypeError,
                 "template must be a vemo index (FlatIndex, IVFIndex, RefineIndex), got list", id="not-an-index"),
    pytest.param(lambda d: ((lambda ix: (ix.add(d["rows"][:1]), ix)[1])(vemo.FlatIndex(DIM)), d["rows"], {}),
                 ValueError, "template must hold no vectors: it gives the kind, settings and training", id="filled"),
    pytest.param(lambda d: (vemo.FlatIndex(DIM + 1), d["rows"], {}), ValueError,
                 "vector dimension does not match index dimension", id="wrong-dim"),
    pytest.param(lambda d: (vemo.FlatIndex(DIM + 1), da.from_array(d["rows"]), {}), ValueError,
                 "vector dimension does not match index dimension", id="wrong-dim-dask"),
    pytest.param(lambda d: (vemo.FlatIndex(DIM), d["rows"][0], {}), ValueError, "data must be a 2-D array",
                 id="one-row"),
    pytest.param(lambda d: (vemo.FlatIndex(DIM), d["rows"], {"ids": d["ids"]}), ValueError,
                 "ids are not accepted: this index was created without custom ids", id="ids-without-custom-ids"),
    pytest.param(lambda d: (vemo.FlatIndex(DIM, custom_ids=True), d["rows"], {"ids": d["ids"][:5]}), ValueError,
                 "ids must have one entry per row of data", id="ids-too-few"),
    pytest.param(lambda d: (vemo.FlatIndex(DIM, custom_ids=True), d["rows"][:3], {"ids": [4, 9, 4]}), ValueError,
                 "duplicate id 4 in this batch", id="ids-repeated"),
    pytest.param(lambda d: (vemo.FlatIndex(DIM), d["rows"], {"shards": 0}), ValueError,
                 "shards must be a positive integer", id="no-shards"),
    pytest.param(lambda d: (vemo.FlatIndex(DIM), d["rows"], {"shards": True}), ValueError,
                 "shards must be a positive integer", id="shards-bool"),
    pytest.param(lambda d: (vemo.FlatIndex(DIM), d["rows"], {"shards": 2.0}), ValueError,
                 "shards must be a positive integer", id="shards-float"),
    pytest.param(lambda d: (vemo.IVFIndex(DIM, 100), d["rows"], {"train_sample": d["rows"][:, :3]}), ValueError,
                 "training vector dimension does not match index dimension", id="sample-wrong-dim"),
    pytest.param(lambda d: (vemo.FlatIndex(DIM), np.full((3, DIM), "a"), {}), TypeError,
                 "data must be an array of numbers, got <U1", id="text"),
    pytest.param(lambda d: (vemo.IVFIndex(DIM, 100), d["rows"], {"train_sample": d["rows"][0]}), ValueError,
                 "train_sample must be a 2-D array", id="sample-one-row"),
    pytest.param(lambda d: (vemo.FlatIndex(DIM), d["rows"], {"progress": "yes"}), TypeError,
                 "progress must be a bool or a callable", id="bad-progress"),
]


@pytest.mark.parametrize("arguments, exc, text", BAD_BUILDS)
def test_bad_build_arguments_are_refused_before_the_cluster_is_used(data, arguments, exc, text):
    template, rows, options = arguments(data)
    with pytest.raises(exc) as info:
        vemo_dask.ShardedIndex.build(template, rows, client=NoCluster(), **options)
    assert str(info.value) == text


BAD_MANIFESTS = [
    pytest.param(lambda d: d, FileNotFoundError, "no sharded index in {d}: manifest.json does not exist",
                 id="no-manifest"),
    pytest.param(lambda d: (d / "manifest.json").write_text("{not json") and d, ValueError,
                 "{d}/manifest.json is not a sharded index manifest: not valid JSON", id="not-json"),
    pytest.param(lambda d: (d / "manifest.json").write_text("[" * 100_000) and d, ValueError,
                 "{d}/manifest.json is not a sharded index manifest: not valid JSON", id="nested-too-deep"),
    pytest.param(lambda d: write_manifest(d, format="other"), ValueError,
                 "{d}/manifest.json is not a sharded index manifest", id="other-format"),
    pytest.param(lambda d: write_manifest(d, version=2), ValueError, "unsupported manifest version 2",
                 id="newer-version"),
    pytest.param(lambda d: write_manifest(d, kind="os.system"), ValueError,
                 "manifest field kind must be one of FlatIndex, IVFIndex, RefineIndex", id="unknown-kind"),
    pytest.param(lambda d: write_manifest(d, metric="hamming"), ValueError,
                 "manifest field metric must be one of 'l2', 'ip', 'cosine'", id="unknown-metric"),
    pytest.param(lambda d: write_manifest(d, shard={"count": -1}), ValueError,
                 "manifest field shards[0].count must be an integer >= 0", id="negative-count"),
    pytest.param(lambda d: write_manifest(d, shard={"count": 2, "rows": 1}), ValueError,
                 "manifest entry shards[0] has count above rows or rows above 2^32 - 1", id="count-above-rows"),
    pytest.param(lambda d: write_manifest(d, shard={"rows": 5}), ValueError,
                 "manifest field next_id is below the rows the shards hold", id="rows-above-next-id"),
    pytest.param(lambda d: write_manifest(d, shards=[]), ValueError,
                 "manifest field shards must be a non-empty list", id="no-shards"),
    pytest.param(lambda d: write_manifest(d, settings={"nprobe": 0}), ValueError,
                 "manifest field settings.nprobe must be an integer >= 1", id="bad-setting"),
    pytest.param(lambda d: write_manifest(d, settings={"__class__": 1}), ValueError,
                 "manifest field settings may only hold nprobe, k_factor, precomputed_tables", id="unknown-setting"),
    pytest.param(lambda d: write_manifest(d, shard={"file": "shard-00001.g1.vemo"}), FileNotFoundError,
                 "{d}/shard-00001.g1.vemo named by the manifest does not exist", id="missing-file"),
    pytest.param(lambda d: write_manifest(d, shard={"file": "../escape.vemo"}), ValueError,
                 "manifest field shards[0].file must name a file inside the directory, got '../escape.vemo'",
                 id="parent-directory"),
    pytest.param(lambda d: write_manifest(d, shard={"file": "/etc/passwd"}), ValueError,
                 "manifest field shards[0].file must name a file inside the directory, got '/etc/passwd'",
                 id="absolute-path"),
    pytest.param(lambda d: (os.symlink("/etc/hostname", d / "link.vemo"), write_manifest(d, shard={
        "file": "link.vemo"}))[1], ValueError,
                 "manifest field shards[0].file must name a file inside the directory, got 'link.vemo'",
                 id="symlink-out"),
    pytest.param(lambda d: write_manifest(d, shard={"file": "manifest.json"}), ValueError,
                 "manifest field shards[0].file names the manifest itself", id="manifest-as-shard"),
    pytest.param(lambda d: write_manifest(d, custom_ids=True), ValueError,
                 "manifest entry shards[0].ids must be a file", id="custom-ids-without-id-file"),
]


@pytest.mark.parametrize("prepare, exc, text", BAD_MANIFESTS)
def test_bad_directories_are_refused_before_the_cluster_is_used(tmp_path, prepare, exc, text):
    prepare(tmp_path)
    with pytest.raises(exc) as info:
        vemo_dask.ShardedIndex.load(tmp_path, client=NoCluster())
    assert str(info.value) == text.format(d=tmp_path)
