#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs the whole test suite.
# Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
HALVEX_EXTRAS=test,torch,tools,lightning,tensorflow bash scripts/setup.sh
bash tests/fakes/nvml/build.sh >/dev/null
exec .venv/bin/pytest -p no:cacheprovider -n "${HALVEX_TEST_WORKERS:-4}" tests "$@"
