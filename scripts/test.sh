#!/usr/bin/env bash
# Every test: the engine's C++ tests (plain and under ASan/UBSan), the
# lock-chain thread test under TSan and the Python suite against the installed
# module, all with the project's virtual environment (.venv/). Exits non-zero
# on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup.sh
source scripts/python_env.sh

echo "== C++ tests"
cmake -S . -B build/cpp -G Ninja -DVEMO_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp -j "$jobs"
ctest --test-dir build/cpp --output-on-failure -j "$jobs"

echo "== C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DVEMO_BUILD_PYTHON=OFF -DVEMO_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== Lock-chain thread test under ThreadSanitizer"
cmake -S . -B build/tsan -G Ninja -DVEMO_BUILD_PYTHON=OFF -DVEMO_BUILD_BENCH=OFF -DVEMO_TSAN=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/tsan -j "$jobs"
ctest --test-dir build/tsan --output-on-failure

echo "== Python tests"
"$py" -m pip install -q --disable-pip-version-check --no-build-isolation .
"$py" -m pytest tests/python -q
# The default run used the widest kernel set; where that is AVX-512, the tests
# whose results rest on the kernels run again with the AVX2 set.
if [[ $("$py" -c 'import vemo; print(vemo.simd())') == avx512 ]]; then
    echo "== Python kernel tests again with VEMO_SIMD=avx2"
    VEMO_SIMD=avx2 "$py" -m pytest tests/python -q -m kernels
else
    echo "(no AVX-512 on this CPU: the run above already used the AVX2 kernels)"
fi

echo "== Python tests against a module built with AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build/py-asan -G Ninja -DBUILD_TESTING=OFF -DVEMO_BUILD_BENCH=OFF -DVEMO_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$(command -v "$py")" >/dev/null
cmake --build build/py-asan -j "$jobs"
# The interpreter itself is not instrumented: the runtime must be loaded first,
# and libstdc++ with it so that exceptions thrown by the module are intercepted.
# Leaks are detected: PYTHONMALLOC=malloc puts Python's objects on the heap
# that LeakSanitizer scans, so a buffer a live object holds counts as
# reachable and one that nothing holds any more (a result array whose capsule
# never freed it) fails the run; the suppressions cover the interpreter's
# own leftovers. The interpreter is started directly, not through a wrapper
# script (a pyenv shim) that would run under the sanitizer too; the venv's
# python is a link to its base interpreter, which finds the venv's packages
# through the pyvenv.cfg beside the link.
py_bin=$("$py" -c 'import sys; print(sys.executable)')
# The suppressions match the interpreter's functions by name, which a stripped
# interpreter (a distribution's /usr/bin/python3) no longer has: there its own
# leftovers at exit could not be told from ours, so leaks go unchecked and the
# memory errors are still caught.
detect_leaks=1
py_objs=("$(readlink -f "$py_bin")" $(ldd "$py_bin" | awk '/libpython/ {print $3}'))
if ! nm "${py_objs[@]}" 2>/dev/null | grep -q ' _PyObject_GC_NewVar$'; then
    echo "(the interpreter has no symbol table: leak detection is off for this stage)"
    detect_leaks=0
fi
asan_env=(env PYTHONPATH="$PWD/build/py-asan/python" PYTHONMALLOC=malloc
    ASAN_OPTIONS=detect_leaks=$detect_leaks LSAN_OPTIONS="suppressions=$PWD/scripts/lsan_python.supp:print_suppressions=0"
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)")
"${asan_env[@]}" "$py_bin" -c 'import sys, vemo; sys.exit("py-asan" not in vemo.__file__)'
# The module loads its default kernel set here (avx512 where the CPU has it).
"${asan_env[@]}" "$py_bin" -m pytest tests/python -q -p no:cacheprovider

echo "== Type check of the examples against the installed stub"
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
cp "$("$py" -c 'import os, vemo; print(os.path.dirname(vemo.__file__))')/vemo.pyi" "$stubs/"
MYPYPATH=$stubs "$py" -m mypy --ignore-missing-imports examples/

echo "== Loader fuzzing (libFuzzer + ASan/UBSan), one minute"
bash scripts/fuzz.sh "${VEMO_FUZZ_SECONDS:-60}"
