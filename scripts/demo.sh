#!/usr/bin/env bash
# Installs what is needed, builds and installs vemo into the project's
# virtual environment (.venv/), runs the demo with it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/python_env.sh
# The demo falls back to synthetic data when the data set cannot be installed.
bash scripts/setup.sh dataset-fashion-mnist || echo "dataset-fashion-mnist not available: using synthetic data"
"$py" -m pip install -q --disable-pip-version-check --no-build-isolation .
"$py" examples/demo.py "$@"
