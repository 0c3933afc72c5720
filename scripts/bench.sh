#!/usr/bin/env bash
# Benchmarks: installs the optional peers (faiss-cpu, hnswlib, matplotlib into
# the project's virtual environment, the Fashion-MNIST package), builds the
# engine and the module, runs bench/ (bench_sharded.py needs dask[distributed],
# which setup.sh installs).
# Results land under results/ (ignored by git).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh dataset-fashion-mnist
source scripts/python_env.sh
"$py" -c "import faiss, hnswlib, matplotlib" >/dev/null 2>&1 \
    || "$py" -m pip install -q --disable-pip-version-check faiss-cpu hnswlib matplotlib
cmake -S . -B build/cpp -G Ninja -DVEMO_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp -j "$(nproc)"
"$py" -m pip install -q --disable-pip-version-check --no-build-isolation .
mkdir -p results
"$py" bench/bench_kernels.py --build build/cpp | tee results/kernels.txt
build/cpp/bench/bench_kmeans | tee results/kmeans.txt
"$py" bench/bench_search.py --data fashion "$@" | tee results/fashion.txt
"$py" bench/bench_search.py --data synthetic-1m --skip-flat --queries 2000 "$@" | tee results/synthetic-1m.txt
"$py" bench/bench_filter.py | tee results/filter.txt
"$py" bench/bench_sharded.py | tee results/sharded.txt
