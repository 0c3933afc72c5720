.PHONY: demo test check dev bench wheel

# Every target installs what it needs; Python packages go into .venv/.
demo:
	bash scripts/demo.sh

test:
	bash scripts/test.sh

# Quick loop: C++ tests and pytest against build/py, no sanitizers or fuzzing.
check:
	bash scripts/check.sh

dev:
	bash scripts/setup.sh
	$${PYTHON:-.venv/bin/python} -m pip install --no-build-isolation -e . -Ceditable.rebuild=true -Cbuild-dir=build/editable

bench:
	bash scripts/bench.sh

# A manylinux wheel in dist/ that carries its own OpenBLAS.
wheel:
	bash scripts/wheel.sh
