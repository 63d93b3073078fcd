"""Launcher benchmarks (run by hand): the cost of one run and the restart turnaround.

    .venv/bin/python bench/launcher/bench_launcher.py [--runs N] [--restarts N] [--server]

1. Cost per run: `tamber --without-tvk -- python3 -c pass` against `python3 -c pass`.
2. Turnaround: from the child's pipe message to the first statement of the next
   child, less the child's own start (spawn to first statement, measured alone).
   In-process mode without the service; with --server also restart mode against a
   real halvex_server (GPUs from the fake NVML), where each GPU -> CPU turn sends Release.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BIN = Path(sys.executable).parent
REPO = Path(__file__).resolve().parents[2]
PY = str(BIN / "python3")

# The child: stamps its start, then writes the next message (from $BENCH_PLAN by run) and exits.
CHILD = r"""
import os, sys, time
t = time.time()
log = os.environ["BENCH_LOG"]
fd = os.open(log, os.O_RDWR | os.O_APPEND | os.O_CREAT)
run = os.fstat(fd).st_size // 128  # two 64-byte lines per earlier run
plan = os.environ["BENCH_PLAN"].split(";")
msg = plan[run] if run < len(plan) else ""
os.write(fd, ("start %.6f" % t).ljust(63).encode() + b"\n")
if msg:
    os.write(fd, ("msg %.6f" % time.time()).ljust(63).encode() + b"\n")
    os.write(int(os.environ["TVK_PIPENO"]), msg.encode())
os._exit(0)
"""


def base_env(tmp):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TVK_", "CUDA_"))}
    env.update(PATH=f"{BIN}{os.pathsep}{env.get('PATH', '')}", TVK_LOG_LEVEL="WARNING",
               TVK_CHECKPOINTS_TOPDIR=str(Path(tmp) / "ckpt"), HOME=tmp)
    return env


def timed(cmd, env, cwd):
    t = time.perf_counter()
    subprocess.run(cmd, env=env, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - t


def per_run(runs, tmp):
    """Medians of the bare child, the child under the launcher and the launcher's imports alone."""
    env = base_env(tmp)
    cmds = {"bare": [PY, "-c", "pass"],
            "tamber": [str(BIN / "tamber"), "--without-tvk", "--", "python3", "-c", "pass"],
            "imports": [PY, "-c", "import tovik.tamber"]}
    for cmd in cmds.values():  # warm the caches
        timed(cmd, env, tmp)
    times = {name: [] for name in cmds}
    for _ in range(runs):  # interleaved, so that load changes hit all three alike
        for name, cmd in cmds.items():
            times[name].append(timed(cmd, env, tmp))
    return {name: statistics.median(t) for name, t in times.items()}


def child_start(runs, tmp):
    """Spawn (posix_spawn, as the launcher does) to the child's first statement, alone."""
    out = []
    for _ in range(runs):
        r, w = os.pipe()
        t = time.time()
        pid = os.posix_spawn(PY, [PY, "-c", "import os, time; os.write(1, repr(time.time()).encode())"],
                             os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, w, 1)])
        os.close(w)
        stamp = float(os.read(r, 64))
        os.close(r)
        os.waitpid(pid, 0)
        out.append(stamp - t)
    return statistics.median(out)


def turnaround(restarts, tmp, words, env, plan):
    log = Path(tmp) / "bench.log"
    log.unlink(missing_ok=True)
    env = dict(env, BENCH_LOG=str(log), BENCH_PLAN=";".join(plan))
    subprocess.run([str(BIN / "tamber"), *words, "--", "python3", "-c", CHILD], env=env, cwd=tmp,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    rows = [line.split() for line in log.read_text().splitlines()]
    turns = [float(b[1]) - float(a[1]) for a, b in zip(rows, rows[1:]) if a[0] == "msg"
             and b[0] == "start"]
    assert len(turns) == len(plan), (len(turns), len(plan))
    return statistics.median(turns)


def with_server(tmp, env, fn):
    sys.path.insert(0, str(REPO / "tests"))
    out = subprocess.run(["bash", str(REPO / "tests/fakes/nvml/build.sh")], check=True,
                         capture_output=True, text=True).stdout.strip()
    config = Path(tmp) / "nvml.json"
    config.write_text(json.dumps({"gpus": [{"name": "Fake GPU", "uuid": "GPU-0000000a-0000-0000-0000-000000000000",
                                            "index": 0, "bus_id": "00000000:01:00.0",
                                            "total": 16 * 2**30, "processes": []}]}))
    env = dict(env, LD_LIBRARY_PATH=str(Path(out).parent), FAKE_NVML_CONFIG=str(config))
    server = subprocess.Popen([str(BIN / "halvex_server"), "--port", "0"], env=env, cwd=tmp,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        port = None
        while port is None:
            line = server.stderr.readline()
            if not line:
                raise RuntimeError("halvex_server did not start")
            m = re.search(r"listening on [^ ]+:(\d+)", line)
            port = m and int(m.group(1))
        env.update(TVK_SERVER_PORT=str(port), TVK_USE_RESTART="1")
        return fn(env)
    finally:
        server.terminate()
        server.wait(10)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=30)
    p.add_argument("--restarts", type=int, default=40)
    p.add_argument("--server", action="store_true", help="also restart mode against halvex_server")
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        m = per_run(a.runs, tmp)
        print(f"python3 -c pass                      median {m['bare'] * 1e3:7.1f} ms")
        print(f"tamber -- python3 -c pass            median {m['tamber'] * 1e3:7.1f} ms")
        print(f"  launcher overhead per run          {(m['tamber'] - m['bare']) * 1e3:7.1f} ms")
        print(f"python3 -c 'import tovik.tamber'     median {m['imports'] * 1e3:7.1f} ms")
        print(f"  the run beyond loading the modules {(m['tamber'] - m['imports']) * 1e3:7.1f} ms"
              " (the child included)")
        start = child_start(a.runs, tmp)
        print(f"child's own start (spawn -> 1st stmt) median {start * 1e3:7.1f} ms")
        cpu = "TVK_STATUS_ALLOC_CPU"
        t = turnaround(a.restarts, tmp, ["--without-tvk"], base_env(tmp), [cpu] * a.restarts)
        print(f"restart turnaround, in-process mode  median {t * 1e3:7.1f} ms"
              f"  (beyond the child's start {(t - start) * 1e3:6.1f} ms)")
        if a.server:
            gpu = "GPU-0000000a-0000-0000-0000-000000000000"
            # The first run starts on the GPU; GPU -> CPU sends Release, CPU -> GPU does not.
            plan = [cpu if i % 2 == 0 else gpu for i in range(a.restarts)]
            t = with_server(tmp, base_env(tmp), lambda env: turnaround(a.restarts, tmp, [], env, plan))
            print(f"restart turnaround, restart mode     median {t * 1e3:7.1f} ms"
                  f"  (beyond the child's start {(t - start) * 1e3:6.1f} ms; half the turns release)")


if __name__ == "__main__":
    main()
