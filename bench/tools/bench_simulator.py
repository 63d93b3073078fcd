"""Simulator benchmark (run by hand): the engine's cost per event against dumping the same events.

    .venv/bin/python bench/tools/bench_simulator.py [--jobs N] [--epochs N] [--repeat N]

One simulation of N jobs of E epochs over the simple policy (one simulated GPU,
phase durations with a spread), its event lines written to /dev/null; then the
baseline in the same run: the same events, already made, each written with
print(json.dumps(event)) to /dev/null. Prints the cost per event of both and
their ratio (best of --repeat interleaved runs each).
"""

import argparse
import contextlib
import io
import json
import os
import random
import sys
import time

from halvex.scheduler import RealTimeClock
from halvex.schedulers.simple import SimpleScheduler
from zorm_tools.simulator.oskel import SimulatorConfig
from zorm_tools.simulator.simulator import DummyGPUDevice, Simulator


def config(jobs, epochs):
    c = SimulatorConfig()
    c.parse(c.parser.parse_args(["--njob", str(jobs), "--nepoch", str(epochs),
                                 "--job-start-time-range", "0", "100", "--main-stddev", "1.5",
                                 "--post-and-pre-stddev", "0.5"]))
    return c


def simulate(c, seed, out):
    gpus = [DummyGPUDevice("bench GPU", "GPU-bench", 0, c.dummy_gpu_device_memory_capacity)]
    engine = Simulator(c, SimpleScheduler(c, gpus, RealTimeClock()), rng=random.Random(seed))
    with contextlib.redirect_stdout(out):
        engine.ibrex()


def best(runs, *fns):
    """The best time of each function, their runs interleaved (a busy machine slows both alike)."""
    times = [[] for _ in fns]
    for _ in range(runs):
        for fn, ts in zip(fns, times):
            t = time.perf_counter()
            fn()
            ts.append(time.perf_counter() - t)
    return [min(ts) for ts in times]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--jobs", type=int, default=200)
    ap.add_argument("--epochs", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    c = config(args.jobs, args.epochs)

    captured = io.StringIO()
    simulate(c, 1, captured)
    events = [json.loads(line) for line in captured.getvalue().splitlines()]

    with open(os.devnull, "w") as sink:
        def dump():
            with contextlib.redirect_stdout(sink):
                for event in events:
                    print(json.dumps(event))

        engine, baseline = best(args.repeat, lambda: simulate(c, 1, sink), dump)
    n = len(events)
    print(f"{args.jobs} jobs x {args.epochs} epochs: {n} events (python {sys.version.split()[0]})")
    print(f"  simulator            {engine / n * 1e6:7.2f} us per event")
    print(f"  json.dumps + print   {baseline / n * 1e6:7.2f} us per event (baseline)")
    print(f"  ratio                {engine / baseline:7.2f}x  (goal: at most 1.5x)")


if __name__ == "__main__":
    main()
