"""Visualiser benchmark (run by hand): `zorm_visualizer -a` on job-history logs of growing size.

    .venv/bin/python bench/tools/bench_visualizer.py [--units 10000,100000,1000000]

Each log is what tovik.history writes for a job of N units of work: the
launcher's entry call, construction, per unit an on_device_begin (with its
nested base call) and an on_device_end, then finalize: 3 N + 3 lines. Each
size is run as the command, beside a baseline measured in the same run: a
Python pass that only counts the log's lines. Per unit the cost stays flat when
the command is linear in the number of units; the goal is 1,000,000 units in
under 10 s.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

COMMAND = Path(sys.executable).parent / "zorm_visualizer"


def write_log(path, units):
    line = lambda name, pid, start, end: json.dumps(  # noqa: E731
        {"name": name, "pid": pid, "start": start, "end": end}, separators=(",", ":")) + "\n"
    t0 = 1_700_000_000.0
    with open(path, "w") as f:
        f.write(line("NoopTovik.__init__", 2, t0 + 1.0, t0 + 2.0))
        t = t0 + 3.0
        for _ in range(units):
            f.write(line("Tovik.on_device_begin", 2, t + 0.01, t + 0.09))
            f.write(line("NoopTovik.on_device_begin", 2, t, t + 0.1))
            f.write(line("NoopTovik.on_device_end", 2, t + 1.0, t + 1.1))
            t += 1.5
        f.write(line("NoopTovik.finalize", 2, t, t + 0.1))
        f.write(line("main", 1, t0, t + 1.0))


def count_lines(path):
    with open(path, encoding="utf-8") as f:
        return sum(1 for _ in f)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--units", default="10000,100000,1000000")
    args = ap.parse_args()
    print(f"{'units':>10} {'lines':>10} {'visualizer s':>13} {'us/unit':>8} "
          f"{'count lines s':>14} {'ratio':>6}")
    with tempfile.TemporaryDirectory() as tmp:
        for units in (int(u) for u in args.units.split(",")):
            log = os.path.join(tmp, "job_history_sim.log")
            write_log(log, units)
            t = time.perf_counter()
            r = subprocess.run([str(COMMAND), log, "-a"], capture_output=True, text=True)
            elapsed = time.perf_counter() - t
            if r.returncode != 0:
                sys.exit(r.stderr)
            t = time.perf_counter()
            lines = count_lines(log)
            baseline = time.perf_counter() - t
            print(f"{units:>10} {lines:>10} {elapsed:>13.2f} {elapsed / units * 1e6:>8.2f} "
                  f"{baseline:>14.2f} {elapsed / baseline:>6.2f}")


if __name__ == "__main__":
    main()
