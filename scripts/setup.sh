#!/usr/bin/env bash
# Installs what building and testing vemo needs; quick when all is present.
# Python packages go into the project's virtual environment .venv/ (made here
# from python3), never into the system's interpreter, which a distribution's
# Python refuses anyway (PEP 668). PYTHON=/path/to/python installs into that
# interpreter instead.
set -euo pipefail
cd "$(dirname "$0")/.."

venv_ok() { .venv/bin/python -c "" >/dev/null 2>&1; }

apt_packages=(libopenblas-dev libgtest-dev "$@")
if [[ -n ${PYTHON:-} ]] || ! venv_ok; then
    base=${PYTHON:-$(command -v python3)} || { echo "setup.sh: no python3 on PATH" >&2; exit 1; }
    ver=$("$base" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    # Debian ships venv's pip bootstrap and the C headers the module builds
    # against in packages of their own.
    if [[ -z ${PYTHON:-} ]] && ! "$base" -c "import ensurepip" >/dev/null 2>&1; then
        apt_packages+=("python$ver-venv")
    fi
    if [[ ! -f $("$base" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')/Python.h ]]; then
        apt_packages+=("python$ver-dev")
    fi
fi

missing=()
for p in "${apt_packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

py=${PYTHON:-.venv/bin/python}
if [[ -z ${PYTHON:-} ]] && ! venv_ok; then
    # --clear: a venv whose base interpreter is gone is made again.
    "$base" -m venv --clear .venv
fi
if ! "$py" -c "import nanobind, scikit_build_core, numpy, pytest, mypy, tqdm, cmake, ninja, distributed" \
    >/dev/null 2>&1; then
    "$py" -m pip install -q --disable-pip-version-check \
        "nanobind>=2.0" "scikit-build-core>=0.10" numpy tqdm pytest mypy cmake ninja "dask[distributed]"
fi
