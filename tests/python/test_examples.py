import os
import subprocess
import sys

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


def test_multiprocess_workers_answer_like_the_parent():
    # Spawned workers import vemo afresh: they find it the way this process did.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "multiprocess.py", "--rows", "20000", "--queries", "50"],
                         cwd=EXAMPLES, env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    lines = [line for line in run.stdout.splitlines() if "answers equal" in line]
    assert len(lines) == 2 and all("answers equal the parent's: True" in line for line in lines), run.stdout
