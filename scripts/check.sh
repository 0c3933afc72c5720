#!/usr/bin/env bash
# The quick edit-test loop: the engine's C++ tests and the Python suite against
# a module built in build/py (vemo itself is not installed), with the project's
# virtual environment. No sanitizers, no fuzzing; `make test` runs everything.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
bash scripts/setup.sh
source scripts/python_env.sh
cmake -S . -B build/cpp -G Ninja -DVEMO_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp -j "$jobs"
ctest --test-dir build/cpp --output-on-failure -j "$jobs"
cmake -S . -B build/py -G Ninja -DBUILD_TESTING=OFF -DVEMO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$(command -v "$py")" >/dev/null
cmake --build build/py -j "$jobs" --target vemo
PYTHONPATH="$PWD/build/py/python" "$py" -m pytest tests/python -q -p no:cacheprovider "$@"
