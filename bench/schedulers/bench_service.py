"""Round trip of the service on loopback: AllocRequest + Release from one client, per policy.

Starts a real halvex_server on 127.0.0.1 over the fake NVML (4 GPUs) for each
policy that is built, and times each AllocRequest + Release pair.

    .venv/bin/python bench/schedulers/bench_service.py [--pairs N]
"""

import argparse
import importlib
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
VENV_BIN = Path(sys.executable).parent


def fake_nvml(tmp, gpus):
    lib = subprocess.run(["bash", str(REPO / "tests/fakes/nvml/build.sh")], check=True,
                         capture_output=True, text=True).stdout.strip()
    config = Path(tmp) / "nvml.json"
    config.write_text(json.dumps({"gpus": [
        {"name": "Fake GPU", "uuid": f"GPU-{i:08x}-0000-0000-0000-000000000000", "index": i,
         "bus_id": f"00000000:{i + 1:02x}:00.0", "total": 16 << 30, "processes": []}
        for i in range(gpus)]}))
    return dict(os.environ, LD_LIBRARY_PATH=str(Path(lib).parent), FAKE_NVML_CONFIG=str(config))


def start(env, tmp, scheduler):
    proc = subprocess.Popen([str(VENV_BIN / "halvex_server"), "--port", "0", "--scheduler", scheduler,
                             "--log-level", "WARNING", "--state", str(Path(tmp) / f"{scheduler}.db")],
                            env=env, cwd=tmp,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in proc.stderr:
        m = re.search(r"listening on [^ ]+:(\d+)", line)
        if m:
            return proc, int(m.group(1))
    raise RuntimeError("halvex_server did not start")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=5000)
    args = parser.parse_args(argv)
    from halvex.client import new_client
    from halvex.schedulers import SCHEDULERS

    print(f"{'policy':8} {'pairs':>6} {'median us':>10} {'p99 us':>8}")
    with tempfile.TemporaryDirectory() as tmp:
        env = fake_nvml(tmp, 4)
        for name, (module, _) in SCHEDULERS.items():
            try:
                importlib.import_module(f"halvex.schedulers.{module}")
            except ImportError:
                continue
            proc, port = start(env, tmp, name)
            try:
                c = new_client("", "127.0.0.1", port)  # a job of its own
                hint = {"hint_type": "measurement", "n_bytes": 1 << 30}
                times = []
                for i in range(args.pairs + 200):
                    t0 = time.perf_counter()
                    reply = c.AllocRequest(memory_usage_hint=hint, no_wait=False, num_gpus=1)
                    c.Release()
                    if i >= 200:
                        times.append(time.perf_counter() - t0)
                    assert reply.assigned
                c.close()
            finally:
                proc.terminate()
                proc.wait(10)
            times.sort()
            print(f"{name:8} {len(times):6} {statistics.median(times) * 1e6:10.0f} "
                  f"{times[int(len(times) * 0.99)] * 1e6:8.0f}", flush=True)


if __name__ == "__main__":
    main()
