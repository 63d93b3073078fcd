"""A scheduling pass of each policy at 4, 64 and 512 GPUs, with an idle pool and with 1,000 waiting jobs.

The records are the service's own: NvGPUDevice records over the fake NVML
(tests/fakes/nvml), GPUAllocateRequest and GPUReleaseRequest, so a grant books
memory and a refresh asks NVML. Requests want one GPU, carry a peak memory and
an execution-time estimate. Three cycles, each timed per policy and size:

- idle: every GPU free, nothing waiting; a request is queued, a pass grants it,
  it is released and a second pass finds nothing to do;
- no-wait: every GPU held and 1,000 requests waiting; a request is queued, a
  pass grants nothing, and the request is cancelled (what the service does
  with a request that must not wait);
- turnover: every GPU held and 1,000 requests waiting; one grant is released
  and a pass grants the head, which is queued again at the back.

Beside each figure, measured in the same run: the plain-Python reading of the
policy on the same cycle (tests/schedulers/py_*.py), and "frame", the cycle
with every policy call replaced by a C builtin that does nothing. The sharing
policy refreshes every free GPU's measured memory at each pass; its "nvml"
line is those NVML queries alone, made bare, the floor of its idle cycle.

    .venv/bin/python bench/schedulers/bench_scaling.py [--cycles N] [--policy NAME ...]
"""

import argparse
import ctypes
import json
import operator
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
# The plain-Python readings live beside the policies' tests.
sys.path.insert(0, os.path.join(REPO, "tests", "schedulers"))

SIZES = (4, 64, 512)
WAITING = 1000
GiB = 1 << 30


def fake_nvml(gpus):
    """Loads the fake NVML with `gpus` GPUs into this process, before pynvml does."""
    lib = subprocess.run(["bash", os.path.join(REPO, "tests/fakes/nvml/build.sh")], check=True,
                         capture_output=True, text=True).stdout.strip()
    ctypes.CDLL(lib, mode=ctypes.RTLD_GLOBAL)
    path = os.path.join(tempfile.mkdtemp(), "nvml.json")
    with open(path, "w") as f:
        json.dump({"gpus": [{"name": "Fake GPU", "uuid": f"GPU-{i:08x}-0000-0000-0000-000000000000",
                             "index": i, "bus_id": f"00000000:{i % 256:02x}:{i // 256:02x}.0",
                             "total": 80 * GiB, "free": 80 * GiB} for i in range(gpus)]}, f)
    then = time.time() - 60  # settled: the fake then reads the file only when it changes
    os.utime(path, (then, then))
    os.environ["FAKE_NVML_CONFIG"] = path


def make_request(n, granted=None):
    """A one-GPU request; once granted it joins `granted`."""
    from halvex.scheduler import GPUAllocateRequest
    return GPUAllocateRequest(f"job{n}", 1, peak_memory_usage=GiB, execution_time=60 + n % 7,
                              on_complete=None if granted is None else granted.append)


class Clock:
    def __init__(self):
        self.time = 0


def build(cls, devices, held, waiting):
    """A policy over `devices` with `held` of them granted and `waiting` requests queued."""
    from halvex.config import Config
    for d in devices:  # fresh bookings for every policy
        d.__init__(d.name, d.uuid, d.index, d._bus_id, d.total_memory)
    from collections import deque
    policy = cls(Config(resident_memory_manager_resident_memory_threshold=0.5), devices, Clock())
    grants = deque()
    for n in range(held + waiting):
        assert policy.handle_allocate_request(make_request(n, grants))
    policy.do_schedule()
    assert len(grants) == held and len(policy._requests) == waiting
    return policy, grants


def idle_cycle(policy, grants):
    from halvex.scheduler import GPUReleaseRequest
    queue, schedule, release = (policy.handle_allocate_request, policy.do_schedule,
                                policy.handle_release_request)
    requests = [make_request(n) for n in range(2)]
    turn = [0]

    def cycle():
        r = requests[turn[0] & 1]
        turn[0] += 1
        r.is_completed = False
        queue(r)
        schedule()
        release(GPUReleaseRequest(r))
        schedule()

    return cycle


def no_wait_cycle(policy, grants):
    queue, schedule, cancel = (policy.handle_allocate_request, policy.do_schedule,
                               policy.cancel_allocate_request)
    r = make_request(10**6)

    def cycle():
        queue(r)
        schedule()
        cancel(r)

    return cycle


def turnover_cycle(policy, grants):
    from halvex.scheduler import GPUReleaseRequest
    queue, schedule, release = (policy.handle_allocate_request, policy.do_schedule,
                                policy.handle_release_request)

    def cycle():
        done = grants.popleft()
        release(GPUReleaseRequest(done))
        schedule()  # grants the head, which joins `grants`
        done.is_completed = False
        queue(done)

    return cycle


def frame_cycle(policy, grants):
    """The no-wait cycle's frame, with each policy call a C builtin that does nothing."""
    r = make_request(0)
    queue, schedule, cancel = operator.not_, tuple, operator.not_

    def cycle():
        queue(r)
        schedule()
        cancel(r)

    return cycle


def nvml_cycle(devices):
    """The NVML memory queries of an idle cycle of the sharing policy alone (each of its two
    passes asks about every free GPU), made bare through ctypes: the floor of its rule."""
    import pynvml
    fn = pynvml._nvmlGetFunctionPointer("nvmlDeviceGetMemoryInfo_v2")
    memory = pynvml.c_nvmlMemory_v2_t()
    memory.version = pynvml.nvmlMemory_v2
    out = ctypes.byref(memory)
    handles = [d._handle for d in devices] * 2

    def cycle():
        for h in handles:
            fn(h, out)

    return cycle


CYCLES = {
    "idle": (0, 0, idle_cycle),
    "no-wait": (None, WAITING, no_wait_cycle),   # None: every GPU held
    "turnover": (None, WAITING, turnover_cycle),
}


def measure(cycles, *loops):
    """Median µs per cycle of each loop; batches of the loops alternate."""
    for loop in loops:
        for _ in range(max(1, cycles // 10)):
            loop()
    per = [[] for _ in loops]
    batch = 20
    for _ in range(max(1, cycles // batch)):
        for loop, out in zip(loops, per):
            start = time.perf_counter()
            for _ in range(batch):
                loop()
            out.append((time.perf_counter() - start) / batch * 1e6)
    return [statistics.median(out) for out in per]


def main(argv=None):
    from halvex.schedulers import SCHEDULERS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=400)
    parser.add_argument("--policy", action="append", choices=sorted(SCHEDULERS))
    args = parser.parse_args(argv)

    fake_nvml(max(SIZES))
    import side_by_side
    from halvex.drevan import DeviceFinder
    all_devices = DeviceFinder().find_devices()

    print("µs per cycle (median over batches); native, its plain-Python reading, and the "
          "cycle's frame with do-nothing calls")
    print(f"{'policy':<9}{'cycle':<10}" + "".join(f"{f'native {n}':>12}" for n in SIZES)
          + f"{'512/4':>7}" + "".join(f"{f'reading {n}':>13}" for n in SIZES) + f"{'frame':>7}")
    for name in args.policy or SCHEDULERS:
        native, reading = side_by_side.policy_class(name), side_by_side.reading_class(name)
        for label, (held, waiting, make_cycle) in CYCLES.items():
            figures = {}
            for n in SIZES:
                devices = all_devices[:n]
                h = n if held is None else held
                loops = [make_cycle(*build(cls, devices, h, waiting)) for cls in (native, reading)]
                loops.append(frame_cycle(None, None))
                figures[n] = measure(args.cycles, *loops)
            ratio = figures[SIZES[-1]][0] / figures[SIZES[0]][0]
            print(f"{name:<9}{label:<10}" + "".join(f"{figures[n][0]:>12.1f}" for n in SIZES)
                  + f"{ratio:>6.1f}x" + "".join(f"{figures[n][1]:>13.1f}" for n in SIZES)
                  + f"{figures[SIZES[0]][2]:>7.2f}", flush=True)
            if name == "sharing" and label == "idle":
                floor = {n: measure(args.cycles, nvml_cycle(all_devices[:n]))[0] for n in SIZES}
                print(f"{'':<9}{'nvml':<10}" + "".join(f"{floor[n]:>12.1f}" for n in SIZES)
                      + f"{floor[SIZES[-1]] / figures[SIZES[0]][0]:>6.1f}x  (the idle cycle's "
                      "NVML queries alone; 512/4 against the idle cycle at 4)", flush=True)


if __name__ == "__main__":
    main()
