"""Each policy against its plain-Python reading on many more random workloads than the tests run.

The workloads are those of tests/schedulers/side_by_side.py (the tests run
seeds 0 .. 299); here seeds from 300 on, as many as asked. Every grant and
every field must agree, as in the tests; the figures are the time per
workload of the native policy beside its reading's, over the same workloads.

    .venv/bin/python bench/schedulers/bench_readings.py [--workloads N] [--policy NAME ...]
"""

import argparse
import logging
import os
import sys
import time

# The plain-Python readings live beside the policies' tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/schedulers"))

import side_by_side  # noqa: E402
from halvex.schedulers import SCHEDULERS  # noqa: E402

FIRST_SEED = 300


def time_alone(cls, seeds):
    """Seconds to run the workloads on `cls` alone."""
    start = time.perf_counter()
    for seed in seeds:
        workload = side_by_side.Workload(seed)
        world = side_by_side.World(cls, workload)
        for kind, arg in workload.operations:
            world.apply(kind, arg)
    return time.perf_counter() - start


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workloads", type=int, default=5000)
    parser.add_argument("--policy", action="append", choices=sorted(SCHEDULERS))
    args = parser.parse_args(argv)
    logging.disable(logging.WARNING)  # the sharing policy's refusals
    seeds = range(FIRST_SEED, FIRST_SEED + args.workloads)
    print(f"{'policy':<10}{'workloads':>10}{'grants':>9}{'native us':>11}{'reading us':>12}"
          f"{'speed-up':>10}")
    for name in args.policy or SCHEDULERS:
        native, reading = side_by_side.policy_class(name), side_by_side.reading_class(name)
        grants = sum(side_by_side.run(native, reading, seed) for seed in seeds)
        t_native, t_reading = time_alone(native, seeds), time_alone(reading, seeds)
        per = 1e6 / len(seeds)
        print(f"{name:<10}{len(seeds):>10}{grants:>9}{t_native * per:>11.0f}{t_reading * per:>12.0f}"
              f"{t_reading / t_native:>9.2f}x", flush=True)


if __name__ == "__main__":
    main()
