#!/usr/bin/env bash
# Sets everything up and runs the system once on this host: halvex_server on
# 127.0.0.1 with this host's GPU inventory (printed by drevan), two training
# jobs under tamber that share its GPUs, then an assessment of what sharing
# would gain for a program written without the library. Ends with a summary in
# plain words. On a host without an NVIDIA GPU everything runs on two simulated
# GPUs: the tests' fake NVML library and CUDA layer, with the tensors in host
# memory.
#
# HALVEX_PORT: the service's port (50151; 0 picks a free one).
# HALVEX_SKIP_SETUP=1: use the installed build as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${HALVEX_SKIP_SETUP:-0}" != 1 ]; then
  HALVEX_EXTRAS=${HALVEX_EXTRAS:-torch,tools} bash scripts/setup.sh
fi
export PATH="$PWD/.venv/bin:$PATH"
work=$(mktemp -d)
epochs=3 num_job=4 num_sim=3

# No GPU here: two simulated ones, for the service, drevan and the jobs alike.
simulated=0
if [ "$(drevan 2>"$work/drevan.err" | grep -c '^{' || true)" = 0 ]; then
  simulated=2
  nogpu=$(grep -m 1 '^no GPU found' "$work/drevan.err" || echo "no GPU found")
  echo "$nogpu: the jobs run on $simulated simulated GPUs (the tests' fake NVML and CUDA layer; the tensors stay in host memory)."
  fake=$(bash tests/fakes/nvml/build.sh)
  gpu() {
    printf '{"name": "Simulated GPU", "uuid": "GPU-%08x-0000-0000-0000-000000000000", "index": %d, "bus_id": "00000000:%02x:00.0", "total": 17179869184}' "$1" "$1" $(($1 + 1))
  }
  echo "{\"gpus\": [$(gpu 0), $(gpu 1)]}" > "$work/simulated_gpus.json"
  export LD_LIBRARY_PATH="$(dirname "$fake")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  export FAKE_NVML_CONFIG="$work/simulated_gpus.json"
  export PYTHONPATH="$PWD/tests/fakes/cuda${PYTHONPATH:+:$PYTHONPATH}"
fi

port=${HALVEX_PORT:-50151}
# The jobs below must talk to this run's own server, never to one that holds the port already.
if [ "$port" != 0 ] && (echo > "/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "Port $port of 127.0.0.1 is in use; choose another one with HALVEX_PORT (0: a free one)." >&2
  exit 1
fi
halvex_server --address 127.0.0.1 --port "$port" 2>"$work/halvex_server.log" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
listening=
for _ in $(seq 300); do
  listening=$(grep -o 'listening on [^ ]*' "$work/halvex_server.log" | head -n 1 || true)
  [ -n "$listening" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$listening" ]; then
  echo "halvex_server did not start:" >&2
  cat "$work/halvex_server.log" >&2
  exit 1
fi
port=${listening##*:}
echo "halvex_server runs on 127.0.0.1:$port; GPU inventory$([ "$simulated" = 0 ] && echo " of this host" || echo " (simulated)"):"
drevan | tee "$work/drevan.log" || true
gpus=$(grep -c '^{' "$work/drevan.log" || true)

echo "Two training jobs of examples/train.py under tamber, $epochs epochs each:"
export TVK_SERVER_ADDR=127.0.0.1 TVK_SERVER_PORT=$port
pids=()
for n in 1 2; do
  (tamber -- python3 examples/train.py "$epochs" 2>&1 | sed -u "s/^/[job $n] /" | tee "$work/job$n.log") &
  pids+=($!)
done
status=()
for pid in "${pids[@]}"; do
  s=0
  wait "$pid" || s=$?
  status+=("$s")
done
unset TVK_SERVER_ADDR TVK_SERVER_PORT

echo "Assessment of examples/train_auto.py ($num_job jobs, $epochs epochs, $num_sim simulations):"
program=$PWD/examples/train_auto.py
assessed=0
# An automatic-mode program sees the simulated GPUs through the CUDA layer's own torch mode.
(cd "$work" && FAKE_CUDA_MODE=$([ "$simulated" = 0 ] || echo 1) \
  run_zorm_assessment "$num_job" "$epochs" "$num_sim" "$program" "$epochs") \
  | tee "$work/assessment.log" || assessed=$?

# "epoch 2 on cuda:0: loss 0.0046" -> how many epochs ran on each device.
devices() {
  sed -n 's/.*epoch [0-9]* on \(.*\): loss.*/\1/p' "$1" | sort | uniq -c \
    | awk '{printf "%s%s on %s", sep, $1, $2; sep=", "} END {if (!NR) printf "no epoch"}'
}
# "gpu_time: mean: 44.54, median: ..." -> 44.54
mean() { sed -n "s/^ *$1: mean: \([^,]*\),.*/\1/p" "$work/assessment.log"; }
outcome() { [ "$1" = 0 ] && echo "finished" || echo "failed with status $1"; }
shared() {
  if [ "$simulated" != 0 ]; then
    echo "this host has no GPU, so it shared $gpus simulated GPUs"
  elif [ "$gpus" = 0 ]; then
    echo "this host has no GPU"
  else
    echo "it shared this host's $gpus GPU$([ "$gpus" = 1 ] || echo s)"
  fi
}

cat <<EOF

Summary
- halvex_server ran on 127.0.0.1:$port; $(shared)
  (its log: $work/halvex_server.log).
- Two jobs of examples/train.py ran side by side under tamber. Each epoch asked the service for a
  GPU and, with device "any", trained on the CPU when none was free. Epochs per device:
    job 1 ($(outcome "${status[0]}")): $(devices "$work/job1.log")
    job 2 ($(outcome "${status[1]}")): $(devices "$work/job2.log")
EOF
if [ "$simulated" != 0 ]; then
  echo "  A cuda:N device here is one of the simulated GPUs: the job held it as it would a real one."
fi
if [ "$assessed" != 0 ]; then
  echo "- The assessment of examples/train_auto.py failed with status $assessed."
else
  cat <<EOF
- The assessment ran examples/train_auto.py once without the service, recorded how long each of
  its phases took, then simulated $num_job such jobs of $epochs epochs that share one GPU (one job at a
  time), $num_sim times. Its figures are in seconds; below, the mean over the simulations (the
  median and the standard deviation are printed above):
EOF
  figure() { printf '    %-14s %8s  %s\n' "$1" "$(mean "$1")" "$2"; }
  figure total_time "from the first job's start to the last job's end"
  figure gpu_time "the part of it in which the GPU ran the jobs' units of work"
  figure gpu_util_rate "gpu_time / total_time: the share of the run in which the GPU was busy;"
  printf '    %-14s %8s  %s\n' "" "" "the rest it stood idle while the jobs ran on the CPU, or switched jobs"
  if [ "$gpus" = 0 ]; then
    cat <<EOF
  This host has no GPU, so the program used no CUDA: its whole run counted as one unit of GPU
  work, simulated in each epoch.
EOF
  elif [ "$simulated" != 0 ]; then
    echo "  Its units of GPU work were those in which the program used a simulated GPU."
  fi
fi
echo "- The assessment's step logs: $(ls -d "$work"/log/*/ 2>/dev/null | head -n 1)"
[ "${status[*]}" = "0 0" ] && [ "$assessed" = 0 ]
