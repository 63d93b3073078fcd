#!/usr/bin/env bash
# Creates .venv (if needed), installs the build tools, the dependencies and this
# project into it. Safe to run again: the build directory is kept, so a
# one-file change recompiles only that file.
set -euo pipefail
cd "$(dirname "$0")/.."
extras=${HALVEX_EXTRAS:-test}
if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
export PATH="$PWD/.venv/bin:$PATH"
pip install -q --disable-pip-version-check -r scripts/build-requirements.txt
pip install -q --disable-pip-version-check --no-build-isolation ".[${extras}]"
python -P -c "import halvex.drevan" >/dev/null
