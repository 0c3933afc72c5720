#!/usr/bin/env bash
# Benchmarks: builds the engine and the module, then runs bench/*.py.
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python3}
bash scripts/setup.sh
cmake -S . -B build/cpp -G Ninja -DVEMO_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp -j "$(nproc)"
"$py" -m pip install -q --disable-pip-version-check --no-build-isolation .
"$py" bench/bench_kernels.py --build build/cpp
