"""progress=: reports, cancellation by a raising callable, nested calls, bad arguments."""

import pickle

import numpy as np
import pytest

import vemo

DIM = 16


@pytest.fixture
def data():
    return np.random.default_rng(8).standard_normal((3000, DIM)).astype(np.float32)


def saved(obj, tmp_path):
    """The object's state: an index's saved bytes, a codebook's tables for fixed probes."""
    if isinstance(obj, vemo.PQCodebook):
        probes = np.random.default_rng(2).standard_normal((4, DIM)).astype(np.float32)
        return b"".join(obj.compute_adc_table(p).tobytes() for p in probes)
    path = tmp_path / "state.vemo"
    obj.save(str(path))
    return path.read_bytes()


def ivf(data, pq=False, trained=True):
    ix = vemo.IVFIndex(DIM, 100, nprobe=8)
    if pq:
        ix.enable_pq(4, 16)
    if trained:
        ix.train(data, max_iters=3, seed=1)
    return ix


def flat(data):
    ix = vemo.FlatIndex(DIM)
    ix.add(data[:100])
    return ix


def refine(data):
    ix = vemo.RefineIndex(ivf(data, pq=True), k_factor=4)
    ix.add(data[:100])
    return ix


def hnsw(data):
    ix = vemo.HNSWIndex(DIM, 8, 40, 16, seed=2)
    ix.add(data[:300])
    return ix


def codebook(data):
    pq = vemo.PQCodebook(DIM, 4, 16)
    pq.train(data, max_iters=2, seed=5)
    return pq


# (object factory, call with a progress argument, expected total)
CALLS = [
    pytest.param(lambda d: ivf(d, trained=False), lambda ix, d, p: ix.train(d, max_iters=4, seed=1, progress=p),
                 4, id="ivf-train"),
    pytest.param(lambda d: ivf(d, pq=True, trained=False),
                 lambda ix, d, p: ix.train(d, max_iters=4, seed=1, progress=p), 4 + 4 * 4, id="ivf-pq-train"),
    pytest.param(lambda d: ivf(d, pq=True, trained=False),
                 lambda ix, d, p: ix.train(d, max_iters=4, seed=1, progress=p, max_points_per_centroid=2),
                 4 + 4 * 4, id="ivf-pq-train-sampled"),
    pytest.param(flat, lambda ix, d, p: ix.add(d, progress=p), 3000, id="flat-add"),
    pytest.param(lambda d: ivf(d, pq=True), lambda ix, d, p: ix.add(d, progress=p), 3000, id="ivf-pq-add"),
    pytest.param(ivf, lambda ix, d, p: ix.add(d, progress=p), 3000, id="ivf-add"),
    pytest.param(refine, lambda ix, d, p: ix.add(d, progress=p), 3000, id="refine-add"),
    pytest.param(flat, lambda ix, d, p: ix.batch_query(d, 5, progress=p), 3000, id="flat-batch-query"),
    pytest.param(flat, lambda ix, d, p: ix.batch_query(d[:10], 5, progress=p), 10, id="flat-per-row-query"),
    pytest.param(lambda d: ivf(d, pq=True), lambda ix, d, p: ix.batch_query(d, 5, progress=p), 3000,
                 id="ivf-pq-batch-query"),
    pytest.param(refine, lambda ix, d, p: ix.batch_query(d, 5, progress=p), 3000, id="refine-batch-query"),
    pytest.param(codebook, lambda pq, d, p: pq.train(d, max_iters=3, seed=1, progress=p), 4 * 3,
                 id="codebook-train"),
    pytest.param(flat, lambda ix, d, p: ix.batch_range_query(d, 12.0, progress=p), 3000,
                 id="flat-batch-range-query"),
    pytest.param(lambda d: ivf(d, pq=True), lambda ix, d, p: ix.batch_range_query(d, 12.0, progress=p), 3000,
                 id="ivf-pq-batch-range-query"),
    pytest.param(refine, lambda ix, d, p: ix.batch_range_query(d, 12.0, progress=p), 3000,
                 id="refine-batch-range-query"),
    pytest.param(codebook, lambda pq, d, p: pq.train(d, max_iters=3, seed=1, progress=p, max_points_per_centroid=2),
                 4 * 3, id="codebook-train-sampled"),
    # Into a graph that holds rows already: a stop must put back the lists it relinked.
    pytest.param(hnsw, lambda ix, d, p: ix.add(d, progress=p), 3000, id="hnsw-add"),
    pytest.param(hnsw, lambda ix, d, p: ix.batch_query(d, 5, progress=p), 3000, id="hnsw-batch-query"),
    pytest.param(hnsw, lambda ix, d, p: ix.batch_range_query(d, 12.0, progress=p), 3000,
                 id="hnsw-batch-range-query"),
]


class Stop(Exception):
    pass


@pytest.mark.parametrize("make, call, total", CALLS)
@pytest.mark.parametrize("at", ["first", "last"])
def test_raising_callable_cancels_with_its_exception_and_changes_nothing(tmp_path, data, make, call, total, at):
    obj = make(data)
    before = saved(obj, tmp_path)
    raised = Stop()
    seen = []

    def progress(done, total):
        seen.append((done, total))
        if at == "first" or done == total:
            raise raised

    with pytest.raises(Stop) as info:
        call(obj, data, progress)
    assert info.value is raised
    assert saved(obj, tmp_path) == before
    assert seen[-1][0] == seen[-1][1] if at == "last" else len(seen) == 1


@pytest.mark.parametrize("make, call, total", CALLS)
def test_reports_are_monotone_end_at_total_and_change_no_result(tmp_path, data, make, call, total):
    plain, hooked = make(data), make(data)
    expected = call(plain, data, False)
    seen = []
    got = call(hooked, data, lambda done, total: seen.append((done, total)))
    assert all(isinstance(v, int) for pair in seen for v in pair)
    assert [t for _, t in seen] == [total] * len(seen)
    done = [d for d, _ in seen]
    assert done == sorted(done) and done[-1] == total
    if expected is not None:
        for want, have in zip(expected, got):
            np.testing.assert_array_equal(want, have)
    assert saved(hooked, tmp_path) == saved(plain, tmp_path)


def test_progress_true_draws_a_bar_on_stderr(capfd, data):
    pytest.importorskip("tqdm")
    ix = flat(data)
    ix.batch_query(data, 5, progress=True)
    out, err = capfd.readouterr()
    assert out == "" and "3000/3000" in err
    ix.batch_query(data, 5)
    assert capfd.readouterr() == ("", "")


# None is refused by the argument conversion itself, with its own message.
@pytest.mark.parametrize("value, message", [(None, "incompatible function arguments"),
                                            *[(v, "^progress must be a bool or a callable$")
                                              for v in (1, "yes", [], np.True_)]])
def test_progress_of_wrong_type_is_refused_before_any_work(tmp_path, data, value, message):
    ix = ivf(data, trained=False)
    before = saved(ix, tmp_path)
    calls = [lambda: ix.train(data, progress=value), lambda: flat(data).add(data, progress=value),
             lambda: flat(data).batch_query(data, 1, progress=value),
             lambda: codebook(data).train(data, progress=value)]
    for c in calls:
        with pytest.raises(TypeError, match=message):
            c()
    assert saved(ix, tmp_path) == before


def test_progress_is_keyword_only(data):
    with pytest.raises(TypeError):
        flat(data).add(data, None, True)


CHANGING = "an index cannot be used while a call on this thread is changing it"
READING = "an index cannot be changed while a call on this thread is reading it"
OTHER = "no other index can be used while a call on this thread holds one"


# (what runs the callable, what the callable does to the objects, the message or None if allowed)
NESTED = [
    pytest.param("add", lambda ix, base, other, d: ix.size(), CHANGING, id="read-during-add"),
    pytest.param("add", lambda ix, base, other, d: ix.add(d[:1]), CHANGING, id="add-during-add"),
    pytest.param("add", lambda ix, base, other, d: base.batch_query(d[:1], 1), CHANGING,
                 id="read-base-during-add"),
    pytest.param("query", lambda ix, base, other, d: ix.add(d[:1]), READING, id="add-during-query"),
    pytest.param("query", lambda ix, base, other, d: setattr(base, "nprobe", 3), READING,
                 id="base-property-during-query"),
    pytest.param("query", lambda ix, base, other, d: ix.query(d[0], 1), None, id="read-during-query"),
    pytest.param("query", lambda ix, base, other, d: base.batch_query(d[:2], 1), None,
                 id="read-base-during-query"),
    pytest.param("query", lambda ix, base, other, d: other.size(), OTHER, id="other-during-query"),
    pytest.param("base-query", lambda ix, base, other, d: ix.size(), OTHER, id="wrapper-during-base-query"),
    pytest.param("add", lambda ix, base, other, d: vemo.dumps(ix), CHANGING, id="dumps-during-add"),
    pytest.param("add", lambda ix, base, other, d: pickle.dumps(base), CHANGING, id="pickle-base-during-add"),
    pytest.param("query", lambda ix, base, other, d: vemo.dumps(ix), None, id="dumps-during-query"),
]


@pytest.mark.parametrize("runner, nested, message", NESTED)
def test_nested_call_from_callable_is_refused_or_served_without_deadlock(tmp_path, data, runner, nested,
                                                                        message):
    base = ivf(data)
    ix = vemo.RefineIndex(base, k_factor=2)
    ix.add(data[:200])
    other = flat(data)
    before = saved(ix, tmp_path)
    outcomes = []

    def progress(done, total):
        try:
            nested(ix, base, other, data)
            outcomes.append(None)
        except RuntimeError as e:
            outcomes.append(str(e))
            raise

    if runner == "add":
        run = lambda: ix.add(data, progress=progress)
    elif runner == "query":
        run = lambda: ix.batch_query(data, 3, progress=progress)
    else:
        run = lambda: base.batch_query(data, 3, progress=progress)
    if message is None:
        run()
        assert outcomes and set(outcomes) == {None}
    else:
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            run()
        assert outcomes == [message]
    assert saved(ix, tmp_path) == before
    assert base.nprobe == 8
