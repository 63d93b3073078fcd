#!/usr/bin/env bash
# Sets everything up and runs the system once on this host: halvex_server on
# 127.0.0.1 with this host's GPU inventory (printed by drevan), two training
# jobs under tamber that share its GPUs (on a host without NVIDIA's driver the
# inventory is empty and both train on the CPU), then an assessment of what
# sharing would gain for a program written without the library.
set -euo pipefail
cd "$(dirname "$0")/.."
HALVEX_EXTRAS=${HALVEX_EXTRAS:-torch,tools} bash scripts/setup.sh
bin=$PWD/.venv/bin
export PATH="$bin:$PATH"
port=${HALVEX_PORT:-50151}
halvex_server --address 127.0.0.1 --port "$port" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  (echo > /dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
  sleep 0.1
done
echo "halvex_server runs on 127.0.0.1:$port; GPU inventory of this host:"
drevan

echo "Two training jobs under tamber:"
export TVK_SERVER_ADDR=127.0.0.1 TVK_SERVER_PORT=$port
tamber -- python3 examples/train.py 3 | sed 's/^/[job 1] /' &
job1=$!
tamber -- python3 examples/train.py 3 | sed 's/^/[job 2] /'
wait $job1
unset TVK_SERVER_ADDR TVK_SERVER_PORT

echo "Assessment of examples/train_auto.py (4 jobs, 3 epochs, 3 simulations):"
program=$PWD/examples/train_auto.py
rundir=$(mktemp -d)
(cd "$rundir" && run_zorm_assessment 4 3 3 "$program" 3)
echo "The assessment's step logs are in $rundir/log"
