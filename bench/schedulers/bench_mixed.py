"""The policies under mixed workloads, beside their plain-Python readings.

bench_policies.py times the steady cycle with identical one-GPU requests; here
the requests vary as these policies' own work needs it: one and two GPUs, with
and without run-time estimates (so blocked heads start backfill passes over
the queue), histories for the affinity policy, sharing and exclusive jobs with
peak memory for the sharing policy. A policy holds every GPU and keeps a queue
of Q waiting requests; one cycle releases the oldest grant, tops the queue up
to Q and runs `do_schedule`. Both implementations are driven with the same
seeded workload, and their grant logs must agree before any figure is printed.

    .venv/bin/python bench/schedulers/bench_mixed.py [--cycles N] [--repeat N]
"""

import argparse
import os
import random
import sys
import time
from collections import deque

# The plain-Python readings live beside the policies' tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/schedulers"))

import side_by_side  # noqa: E402
from halvex.config import Config  # noqa: E402
from halvex.schedulers import SCHEDULERS  # noqa: E402

GiB = 2**30


class Clock:
    def __init__(self):
        self.time = 0


class Device:
    """A simulated GPU: what the policies read; requests book jobs and memory on it."""

    def __init__(self, index):
        self.index = index
        self.total_memory = 16 * GiB
        self.free_memory = self.total_memory
        self.actual_free_memory = self.total_memory
        self.resident_memory = 0
        self.job_count = 0

    def update_actual_free_memory(self):
        self.actual_free_memory = self.free_memory


class Request:
    """An allocation request on any node; `complete` books job and memory on its devices."""

    def __init__(self, granted, number, gpus, execution_time, peak, sharing, history):
        self.granted = granted
        self.number = number
        self.required_gpu_count = gpus
        self.execution_time = execution_time
        self.peak_memory_usage = peak
        self.allow_sharing = sharing
        self.history = history
        self.nodes_requiring_gpus = (None,)
        self.allocated_gpu_devices = None
        self.last_gpu_allocated_time = None

    def required_gpu_count_on_node(self, node):
        return self.required_gpu_count

    def is_contained_in_history(self, index, gpu_device):
        if self.history is None or index >= len(self.history):
            return None
        return self.history[index] is gpu_device

    def resident_memory_of(self, gpu_device):
        return 0

    def complete(self, devices, time):
        for d in devices:
            d.job_count += 1
            d.free_memory -= self.peak_memory_usage or 0
        self.allocated_gpu_devices = devices
        self.last_gpu_allocated_time = time
        self.granted.append(self)


class Release:
    def __init__(self, request):
        self.request = request
        self.allocated_gpu_devices = request.allocated_gpu_devices

    def complete(self, time):
        for d in self.allocated_gpu_devices:
            d.job_count -= 1
            d.free_memory += self.request.peak_memory_usage or 0


def backfill_mix(rng, gpus):
    """Mostly one-GPU jobs with estimates; some wider ones and some without."""
    width = 2 if rng.random() < 0.2 else 1
    et = rng.randint(1, 40) if rng.random() < 0.85 else None
    return width, et, None, False, None


def affinity_mix(rng, devices):
    width, et, _, _, _ = backfill_mix(rng, devices)
    history = rng.sample(devices, width) if rng.random() < 0.5 else None
    return width, et, rng.randint(1, 8) * GiB, False, history


def sharing_mix(rng, devices):
    sharing = rng.random() < 0.7
    return 1, None, rng.randint(1, 6) * GiB, sharing, None


# The mix that exercises a policy's own rules; any other policy gets the backfill mix.
MIXES = {"affinity": affinity_mix, "sharing": sharing_mix}


def drive(cls, mix, n_gpus, queue, cycles, warmup):
    """Runs the cycles; returns (seconds per timed cycle, grant log)."""
    rng = random.Random(n_gpus * 7919 + queue)
    devices = [Device(i) for i in range(n_gpus)]
    clock = Clock()
    config = Config(resident_memory_manager_resident_memory_threshold=0.5)
    policy = cls(config, devices, clock)
    granted = []
    order = []
    # Every request is made before the clock starts; a cycle queues few.
    pending = deque(Request(granted, n, *mix(rng, devices))
                    for n in range(queue + 2 * (warmup + cycles) + n_gpus))
    held = deque()
    waiting = 0

    def top_up():
        nonlocal waiting
        while waiting < queue and pending:
            if policy.handle_allocate_request(pending.popleft()):
                waiting += 1

    def collect():
        nonlocal waiting
        held.extend(granted)
        order.extend(granted)
        waiting -= len(granted)
        granted.clear()

    top_up()
    policy.do_schedule()
    collect()
    start = None
    for i in range(warmup + cycles):
        if i == warmup:
            start = time.perf_counter()
        clock.time += 1
        if held:
            policy.handle_release_request(Release(held.popleft()))
        top_up()
        policy.do_schedule()
        collect()
    elapsed = (time.perf_counter() - start) / cycles
    return elapsed, [(r.number, [d.index for d in r.allocated_gpu_devices],
                      r.last_gpu_allocated_time) for r in order]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=300)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    print(f"{'policy':<10}{'GPUs':>6}{'queue':>7}{'native us':>12}{'python us':>12}{'speed-up':>10}")
    for name in SCHEDULERS:
        native, python = side_by_side.policy_class(name), side_by_side.reading_class(name)
        mix = MIXES.get(name, backfill_mix)
        for n_gpus in (8, 64):
            for queue in (10, 1000):
                # Runs alternate and the best of each counts, so that a change in the
                # machine's load falls on both alike.
                t_native = t_python = float("inf")
                for _ in range(args.repeat):
                    t, log_native = drive(native, mix, n_gpus, queue, args.cycles, 50)
                    t_native = min(t_native, t)
                    t, log_python = drive(python, mix, n_gpus, queue, args.cycles, 50)
                    t_python = min(t_python, t)
                    if log_native != log_python:
                        raise SystemExit(f"{name} {n_gpus} GPUs queue {queue}: the grant logs differ")
                print(f"{name:<10}{n_gpus:>6}{queue:>7}{t_native * 1e6:>12.1f}"
                      f"{t_python * 1e6:>12.1f}{t_python / t_native:>9.1f}x", flush=True)


if __name__ == "__main__":
    main()
