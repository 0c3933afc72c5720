#!/usr/bin/env bash
# Installs what is needed, builds and installs vemo, runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python3}
bash scripts/setup.sh
# The demo falls back to synthetic data when the data set cannot be installed.
bash scripts/setup.sh dataset-fashion-mnist || echo "dataset-fashion-mnist not available: using synthetic data"
"$py" -m pip install -q --disable-pip-version-check --no-build-isolation .
"$py" examples/demo.py "$@"
