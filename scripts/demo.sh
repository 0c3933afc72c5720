#!/usr/bin/env bash
# Installs what is needed, builds and installs vemo, runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python3}
bash scripts/setup.sh
"$py" -m pip install -q --disable-pip-version-check --no-build-isolation .
"$py" examples/demo.py "$@"
