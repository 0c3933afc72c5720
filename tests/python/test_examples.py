import os
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


def test_multiprocess_workers_answer_like_the_parent():
    # Spawned workers import vemo afresh: they find it the way this process did.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "multiprocess.py", "--rows", "20000", "--queries", "50"],
                         cwd=EXAMPLES, env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    lines = [line for line in run.stdout.splitlines() if "answers equal" in line]
    assert len(lines) == 2 and all("answers equal the parent's: True" in line for line in lines), run.stdout


def test_embeddings_example_finds_the_exact_neighbours_through_the_inverted_file():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "embeddings.py", "--rows", "3000"], cwd=EXAMPLES, env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    recall = [line for line in run.stdout.splitlines() if "recall@10" in line]
    assert len(recall) == 1 and float(recall[0].split()[-1]) >= 0.9, run.stdout


def test_sharded_example_answers_as_one_index_before_and_after_reloading():
    pytest.importorskip("distributed", reason="the sharded example needs Dask's distributed scheduler")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "sharded.py", "--rows", "6000", "--queries", "100", "--nlist", "100"],
                         cwd=EXAMPLES, env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    assert "answers equal one in-process index's: True" in run.stdout, run.stdout
    assert "answers equal before saving: True" in run.stdout, run.stdout
