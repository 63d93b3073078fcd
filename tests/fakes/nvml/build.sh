#!/usr/bin/env bash
# Builds the fake NVML into tests/fakes/nvml/out/libnvidia-ml.so.1 (never installed).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$here/out"
out="$here/out/libnvidia-ml.so.1"
if [ ! -e "$out" ] || [ "$here/fake_nvml.cpp" -nt "$out" ]; then
  g++ -std=c++17 -O1 -Wall -Wextra -shared -fPIC -fvisibility=hidden \
      -Wl,-soname,libnvidia-ml.so.1 -o "$out.tmp" "$here/fake_nvml.cpp"
  mv "$out.tmp" "$out"
fi
echo "$out"
