.PHONY: demo test check dev bench

demo:
	bash scripts/demo.sh

test:
	bash scripts/test.sh

# Quick loop: C++ tests and pytest against build/py, no sanitizers or fuzzing.
check:
	bash scripts/check.sh

dev:
	bash scripts/setup.sh
	python3 -m pip install --no-build-isolation -e . -Ceditable.rebuild=true -Cbuild-dir=build/editable

bench:
	bash scripts/bench.sh
