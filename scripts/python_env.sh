# Sourced by the scripts, from the repository's root, after setup.sh: py is the
# interpreter they use, the project's .venv/ unless PYTHON names another, and
# the venv's bin/ comes first on PATH, so that the python3, cmake and ninja
# the builds find are its own.
# shellcheck shell=bash
if [[ -n ${PYTHON:-} ]]; then
    py=$PYTHON
else
    export VIRTUAL_ENV=$PWD/.venv
    export PATH=$VIRTUAL_ENV/bin:$PATH
    py=$VIRTUAL_ENV/bin/python
fi
