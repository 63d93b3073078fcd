"""Cost of one request–schedule–release cycle per policy, native beside its plain-Python reading.

Steady state: every GPU is held and `queue` requests wait. One cycle releases
one held GPU, runs `do_schedule` (which grants it to the head of the queue) and
queues a request again, so the queue length stays put. Both implementations
see the same records:

- "builtin" records answer every member with a C-level callable or a plain
  value, so the figures are the policies' own cost;
- "python" records answer with Python methods, as the service's records do.

    .venv/bin/python bench/schedulers/bench_policies.py [--cycles N] [--policy NAME ...]
"""

import argparse
import collections
import functools
import itertools
import operator
import os
import statistics
import sys
import time

# The plain-Python readings live beside the policies' tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/schedulers"))

import side_by_side  # noqa: E402
from halvex.config import Config  # noqa: E402
from halvex.scheduler import SchedulerClock  # noqa: E402
from halvex.schedulers import SCHEDULERS  # noqa: E402

GPUS = (8, 64)
QUEUES = (10, 1000)
BATCH = 100
GiB = 1 << 30


class BenchDevice:
    __slots__ = ("index", "address", "total_memory", "free_memory", "actual_free_memory",
                 "resident_memory", "job_count")

    def __init__(self, index):
        self.index = index
        self.address = None
        self.total_memory = self.free_memory = self.actual_free_memory = 16 * GiB
        self.resident_memory = 0
        self.job_count = 1

    def update_actual_free_memory(self):
        pass


# ---- builtin records: every member a plain value or a C-level callable

class BuiltinClock(SchedulerClock):
    time = property(functools.partial(next, itertools.count(1)))


class BuiltinRelease:
    __slots__ = ("allocated_gpu_devices",)
    complete = operator.not_  # complete(time)


class BuiltinRequest:
    __slots__ = ()
    required_gpu_count = 1
    nodes_requiring_gpus = (None,)
    required_gpu_count_on_node = {None: 1}.get
    execution_time = None
    last_gpu_allocated_time = 0
    peak_memory_usage = GiB
    allow_sharing = False
    is_contained_in_history = {}.__setitem__  # (index, device) -> None: no history
    resident_memory_of = {}.get               # (device) -> None: nothing resident
    complete = operator.is_                   # complete(devices, time)


# ---- python records: Python methods, as the service's records

class PythonClock(SchedulerClock):
    def __init__(self):
        self.now = 0

    @property
    def time(self):
        self.now += 1
        return self.now


class PythonRelease:
    __slots__ = ("allocated_gpu_devices", "released_time")

    def complete(self, time):
        self.released_time = time


class PythonRequest:
    __slots__ = ("required_gpu_count", "execution_time", "peak_memory_usage", "allow_sharing",
                 "last_gpu_allocated_time", "allocated_gpu_devices")
    nodes_requiring_gpus = (None,)

    def __init__(self):
        self.required_gpu_count = 1
        self.execution_time = None
        self.peak_memory_usage = GiB
        self.allow_sharing = False
        self.last_gpu_allocated_time = None
        self.allocated_gpu_devices = None

    def required_gpu_count_on_node(self, node):
        return self.required_gpu_count

    def is_contained_in_history(self, index, device):
        return None

    def resident_memory_of(self, device):
        return 0

    def complete(self, devices, time):
        self.allocated_gpu_devices = devices
        self.last_gpu_allocated_time = time


RECORDS = {
    "builtin": (BuiltinClock, BuiltinRequest, BuiltinRelease),
    "python": (PythonClock, PythonRequest, PythonRelease),
}


def steady_cycle(cls, records, gpus, queue):
    """A cycle over policy `cls` at steady state (all GPUs held, `queue` waiting)."""
    clock_cls, request_cls, release_cls = RECORDS[records]
    devices = [BenchDevice(i) for i in range(gpus)]
    policy = cls(Config(), devices, clock_cls())
    ring = collections.deque(request_cls() for _ in range(gpus + queue))
    for request in ring:
        assert policy.handle_allocate_request(request)
    policy.do_schedule()
    released = release_cls()
    released.allocated_gpu_devices = [devices[0]]
    return policy, frame(policy.handle_release_request, policy.do_schedule,
                         policy.handle_allocate_request, released, ring)


def floor_cycle():
    """The cycle's own frame, with every policy call replaced by a C builtin that does nothing."""
    return frame(operator.not_, tuple, operator.not_, object(), collections.deque(range(10)))


def frame(release, schedule, queue_request, released, ring):
    """One cycle: release `released`, schedule, queue the oldest request of `ring` again."""
    popleft, append = ring.popleft, ring.append

    def cycle():
        release(released)
        schedule()
        request = popleft()
        append(request)
        queue_request(request)

    return cycle


def check_steady(policy, queue):
    """After the cycles every GPU is still held and `queue` requests still wait."""
    for name in ("_free_gpu_devices", "_requests"):
        assert hasattr(policy, name), name
    assert len(policy._free_gpu_devices) == 0 and len(policy._requests) == queue


def measure(cycles, *loops):
    """Median and p99 ns per cycle of each loop. Batches of the loops alternate, so that a
    change in the machine's load falls on all of them alike."""
    for loop in loops:
        for _ in range(min(cycles // 10, 2000)):
            loop()
    per_cycle = [[] for _ in loops]
    clock = time.perf_counter_ns
    for _ in range(max(1, cycles // BATCH)):
        for loop, out in zip(loops, per_cycle):
            start = clock()
            for _ in range(BATCH):
                loop()
            out.append((clock() - start) / BATCH)
    figures = []
    for out in per_cycle:
        out.sort()
        figures.append((statistics.median(out), out[min(len(out) - 1, int(len(out) * 0.99))]))
    return figures


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=100_000)
    parser.add_argument("--policy", action="append", choices=sorted(SCHEDULERS))
    parser.add_argument("--records", action="append", choices=sorted(RECORDS))
    args = parser.parse_args(argv)
    print("ns per cycle (median / p99 over batches of %d cycles); 'frame' is the bench's own"
          " loop with C builtins in place of the policy's calls; 'own' takes it off both"
          " medians" % BATCH)
    print(f"{'policy':8} {'records':8} {'gpus':>4} {'queue':>5} {'native':>15} "
          f"{'python':>15} {'frame':>5} {'speed-up':>8} {'own':>6}")
    for name in args.policy or SCHEDULERS:
        native, python = side_by_side.policy_class(name), side_by_side.reading_class(name)
        for records in args.records or RECORDS:
            for gpus in GPUS:
                for queue in QUEUES:
                    n_policy, n_cycle = steady_cycle(native, records, gpus, queue)
                    p_policy, p_cycle = steady_cycle(python, records, gpus, queue)
                    (n_med, n_p99), (p_med, p_p99), (floor, _) = measure(
                        args.cycles, n_cycle, p_cycle, floor_cycle())
                    check_steady(n_policy, queue)
                    check_steady(p_policy, queue)
                    print(f"{name:8} {records:8} {gpus:4} {queue:5} {n_med:6.0f} /{n_p99:6.0f} "
                          f"{p_med:6.0f} /{p_p99:6.0f} {floor:5.0f} {p_med / n_med:7.2f}x "
                          f"{(p_med - floor) / (n_med - floor):5.2f}x", flush=True)


if __name__ == "__main__":
    main()
