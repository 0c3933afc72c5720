#!/usr/bin/env bash
# Installs what building and testing vemo needs; quick when all is present.
set -euo pipefail

apt_packages=(libopenblas-dev libgtest-dev "$@")
missing=()
for p in "${apt_packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

py=${PYTHON:-python3}
if ! "$py" -c "import nanobind, scikit_build_core, numpy, pytest, mypy, tqdm" >/dev/null 2>&1 \
    || ! command -v cmake >/dev/null || ! command -v ninja >/dev/null; then
    "$py" -m pip install -q --disable-pip-version-check \
        "nanobind>=2.0" "scikit-build-core>=0.10" numpy tqdm pytest mypy cmake ninja
fi
