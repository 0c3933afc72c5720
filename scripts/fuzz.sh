#!/usr/bin/env bash
# Fuzzes the index-file loader: builds load_fuzzer with clang (libFuzzer,
# ASan, UBSan) in build/fuzz, writes a seed corpus with the vemo module, and
# runs one worker for the given seconds (default 60) over a scratch copy of
# that corpus plus fuzz/regressions/. Exits non-zero on any crash, leak,
# timeout or sanitizer report; the failing input is kept in
# build/fuzz/artifacts/. Extra libFuzzer flags may be passed in FUZZ_FLAGS,
# e.g. FUZZ_FLAGS=-malloc_limit_mb=256.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/setup.sh
source scripts/python_env.sh

missing=()
command -v clang++ >/dev/null || missing+=(clang)
dpkg -s libclang-rt-14-dev >/dev/null 2>&1 || missing+=(libclang-rt-14-dev)
if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

echo "== build load_fuzzer"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DVEMO_FUZZ=ON -DVEMO_BUILD_PYTHON=OFF \
    -DBUILD_TESTING=OFF -DVEMO_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz --target load_fuzzer

# The seeds come from the module; without an installed one, build it here
# rather than touch the shared interpreter's packages.
if ! "$py" -c "import vemo" 2>/dev/null; then
    echo "== build the vemo module for the corpus"
    cmake -S . -B build/py-fuzz -G Ninja -DBUILD_TESTING=OFF -DVEMO_BUILD_BENCH=OFF \
        -DPython_EXECUTABLE="$(command -v "$py")" >/dev/null
    cmake --build build/py-fuzz --target vemo
    export PYTHONPATH="$PWD/build/py-fuzz/python${PYTHONPATH:+:$PYTHONPATH}"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" build/fuzz/artifacts
echo "== seed corpus"
"$py" fuzz/make_corpus.py "$work/seeds"

echo "== fuzz for ${seconds}s"
# BLAS threads would be extra workers on a shared machine.
export OPENBLAS_NUM_THREADS=1
status=0
# shellcheck disable=SC2086  # FUZZ_FLAGS is a list of flags
build/fuzz/fuzz/load_fuzzer -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ ${FUZZ_FLAGS:-} \
    "$work/corpus" "$work/seeds" fuzz/regressions >"$work/log" 2>&1 || status=$?

if ((status != 0)); then
    tail -n 60 "$work/log"
    echo "load_fuzzer failed (exit $status); the input is in build/fuzz/artifacts/" >&2
    exit "$status"
fi
grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" | tail -n 1
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$work/log"
