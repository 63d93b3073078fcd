#!/usr/bin/env bash
# Sets everything up, starts halvex_server on 127.0.0.1 and prints the GPU
# inventory of this host with drevan. On a host without NVIDIA's driver the
# inventory is empty and the NVML start failure is logged.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
port=${HALVEX_PORT:-50151}
.venv/bin/halvex_server --address 127.0.0.1 --port "$port" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  (echo > /dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
  sleep 0.1
done
echo "halvex_server runs on 127.0.0.1:$port; GPU inventory of this host:"
.venv/bin/drevan
