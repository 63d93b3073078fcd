"""The Halvex service's costs, each beside its baseline measured in the same run.

The baseline is today's threaded service: its server.py and scheduler.py as
they stand at BASELINE in git, extracted into a temporary folder at the start.
GPUs come from the tests' fake NVML (built here, never installed); every
server listens on 127.0.0.1 and keeps its state in the temporary folder.

- cost: a unit's service cost (AllocRequest + Release, handled in process,
  without gRPC) after 0, 10,000 and 100,000 earlier grants of the same job
  (goal: flat within 20%), and the growth of the service's memory over those
  100,000 grants (goal: flat). The new service keeps its state in an SQLite file.
- roundtrip: a unit of work (Tovik's on_device_begin + on_device_end) against
  a halvex_server on loopback, median, beside two bare gRPC unary calls to a
  do-nothing grpc.aio server (goal: at most 1.2x) and beside the same unit
  against today's service. "measured" units include the allocator's memory
  measurement through the fake NVML, "answered" units have it answered at
  once. The client and every server share --cpus CPUs (default 4).
- load: grants per second and the release-to-next-grant latency (median, p99)
  with 10, 100 and 1,000 jobs waiting on 16 GPUs (16 more jobs hold them; each
  job asks again as soon as it has given its GPU back, until about 2,000 grants
  were made), and the service's threads; the new service with 4,000 jobs
  attached besides, today's with only the working ones (each open call holds
  one of its 256 threads). A run that stops granting is cut off after --stall
  seconds and shown as stalled.
- clients: grants per second of 32 client processes (one job each, one GPU
  each of 32, halvex's own client) that ask and release as fast as they can,
  beside echo pairs per second of the same 32 processes making two bare unary
  calls to a do-nothing grpc.aio server (goal: at least 0.9x in every run).
- crowd: grants per second with 2,000 jobs attached, 1,000 of them waiting for
  one of 16 GPUs (the load driver's stages and 1 ms holds), beside a
  do-nothing grpc.aio server that holds the same Attach streams and hands out
  16 names in turn (goal: at least 0.9x).

Beside each of these the new service runs once more without uvloop (on
asyncio's own loop), to show what the loop is worth. With --bound, the round
trip, clients and crowd parts also run the new service with its state writes
left out ("no state writes"): a bound that shows what keeping the state
costs, not a way to run it. The clients and crowd parts run --repeat times
and print each run's ratio; the round trip prints each round's.

    .venv/bin/python bench/service/bench_service.py [cost] [roundtrip] [load] [clients] [crowd]
"""

import argparse
import asyncio
import ctypes
import gc
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
VENV_BIN = Path(sys.executable).parent
DRIVER = REPO / "tests" / "server" / "load_driver.py"
BASELINE = "8724eb2"
GiB = 1 << 30


# ---------------------------------------------------------------- set-up

def fake_nvml(tmp, gpus):
    """Environment of a process that sees `gpus` fake GPUs."""
    lib = subprocess.run(["bash", str(REPO / "tests/fakes/nvml/build.sh")], check=True,
                         capture_output=True, text=True).stdout.strip()
    config = Path(tmp) / f"nvml-{gpus}.json"
    config.write_text(json.dumps({"gpus": [
        {"name": "Fake GPU", "uuid": f"GPU-{i:08x}-0000-0000-0000-000000000000", "index": i,
         "bus_id": f"00000000:{i + 1:02x}:00.0", "total": 16 * GiB,
         "processes": [{"pid": "self", "used_memory": 1 << 20, "sm_util": 5}]}
        for i in range(gpus)]}))
    env = dict(os.environ, LD_LIBRARY_PATH=str(Path(lib).parent), FAKE_NVML_CONFIG=str(config),
               FAKE_NVML_LIB=lib)
    for key in ("TVK_JOB_UUID", "TVK_JOB_TOKEN", "TVK_USE_RESTART", "TVK_HISTORY_PATH", "TVK_WITHOUT_TVK"):
        env.pop(key, None)
    return env


def extract_baseline(tmp):
    """Today's service as `old_server` (over `old_scheduler`) in `tmp`."""
    folder = Path(tmp) / "baseline"
    folder.mkdir()
    show = lambda path: subprocess.run(["git", "-C", str(REPO), "show", f"{BASELINE}:{path}"],
                                       check=True, capture_output=True, text=True).stdout
    (folder / "old_scheduler.py").write_text(show("src/halvex/scheduler.py"))
    (folder / "old_server.py").write_text(
        show("src/halvex/server.py").replace("from halvex.scheduler import", "from old_scheduler import"))
    return folder


def start_server(env, tmp, which, baseline, *args):
    """(process, port) of a halvex_server (new, new-asyncio: without uvloop, old: today's) or of a
    do-nothing server (aio, crowd)."""
    if which in ("new", "new-asyncio", "unkept"):
        # Each server keeps its own GPU locks: the fake GPUs' names are the same in every server.
        run = time.time_ns()
        command = [str(VENV_BIN / "halvex_server"), "--state", str(Path(tmp) / f"state-{run}.db"),
                   "--gpu-locks", str(Path(tmp) / f"locks-{run}")]
        if which == "new-asyncio":  # uvloop cannot be imported: the service runs on asyncio's loop
            blocked = Path(tmp) / "without-uvloop" / "uvloop"
            blocked.mkdir(parents=True, exist_ok=True)
            (blocked / "__init__.py").write_text("raise ImportError('left out')\n")
            env = dict(env, PYTHONPATH=str(blocked.parent))
        if which == "unkept":
            command = [sys.executable, "-c", UNKEPT_SERVER, *command[1:]]
    elif which in ("aio", "crowd"):
        command = [sys.executable, "-c", BARE_SERVER, which]
    else:
        command = [sys.executable, "-c", "import sys, old_server; sys.exit(old_server.main())"]
        env = dict(env, PYTHONPATH=str(baseline))
    proc = subprocess.Popen([*command, "--port", "0", "--log-level", "WARNING", *args], env=env, cwd=tmp,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in proc.stderr:
        m = re.search(r"listening on [^ ]+:(\d+)", line)
        if m:
            threading.Thread(target=proc.stderr.read, daemon=True).start()
            return proc, int(m.group(1))
    stop(proc)
    raise RuntimeError(f"{which} halvex_server did not start")


# The new service with every state write left out: a bound, not a design.
UNKEPT_SERVER = """
import sys
from halvex import state
state.StateStore._write = lambda self, *args, **kwargs: None
from halvex.server import main
sys.exit(main())
"""


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def quantiles(samples):
    ordered = sorted(samples)
    return statistics.median(ordered), ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))]


# ---------------------------------------------------------------- cost (in process)

CHECKPOINTS = (0, 10_000, 100_000)


class OldContext:
    def add_callback(self, callback):
        return True

    def is_active(self):
        return True


class NewContext:
    def __init__(self, token):
        from halvex.client import TOKEN_METADATA_KEY
        self.metadata = ((TOKEN_METADATA_KEY, token),)

    def invocation_metadata(self):
        return self.metadata

    async def abort(self, code, details):
        raise RuntimeError(code, details)


def rss():
    gc.collect()
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def cost_child(which, tmp, baseline, sample):
    """Runs in a child process: prints one JSON line per checkpoint."""
    import pynvml  # noqa: F401  (the fake NVML, by LD_LIBRARY_PATH)
    from halvex.config import Config
    from halvex.drevan import DeviceFinder
    from halvex.proto import halvex_pb2 as pb2

    devices = DeviceFinder().find_devices()
    hint = pb2.MemoryUsageHint(hint_type="measurement", n_bytes=GiB)
    alloc = pb2.AllocRequestMessage(job_uuid="job", num_gpus=1, memory_usage_hint=hint)
    release = pb2.ReleaseRequest(job_uuid="job")
    if which == "old":
        sys.path.insert(0, str(baseline))
        import old_server
        service = old_server.HalvexService(devices, Config())
        context = OldContext()

        def units(n):
            for _ in range(n):
                service.AllocRequest(alloc, context)
                service.Release(release, context)

        def timed(n):
            clock, samples = time.perf_counter, []
            for _ in range(n):
                start = clock()
                service.AllocRequest(alloc, context)
                service.Release(release, context)
                samples.append(clock() - start)
            return samples

        run = lambda f, n: f(n)
    else:
        from halvex.server import HalvexService, StateStore
        service = HalvexService(devices, Config(), store=StateStore(str(Path(tmp) / "cost.db")))
        loop = asyncio.new_event_loop()
        token = loop.run_until_complete(service.CreateJob(pb2.CreateJobRequest(job_uuid="job"),
                                                          NewContext(None))).job_token
        context = NewContext(token)

        async def units(n):
            for _ in range(n):
                await service.AllocRequest(alloc, context)
                await service.Release(release, context)

        async def timed(n):
            clock, samples = time.perf_counter, []
            for _ in range(n):
                start = clock()
                await service.AllocRequest(alloc, context)
                await service.Release(release, context)
                samples.append(clock() - start)
            return samples

        run = lambda f, n: loop.run_until_complete(f(n))
    done = 0
    run(units, 200)  # warm up
    base = rss()
    for checkpoint in CHECKPOINTS:
        run(units, checkpoint - done)
        done = checkpoint
        samples = run(timed, sample)
        done += sample
        print(json.dumps([checkpoint, statistics.median(samples), rss() - base]), flush=True)


def bench_cost(env, tmp, baseline, sample):
    print(f"\nA unit's service cost (AllocRequest + Release in process, no gRPC), median of {sample}:")
    print(f"{'earlier grants':>15} {'new us':>8} {'today us':>9} {'new/today':>10}")
    results = {}
    for which in ("new", "old"):
        out = subprocess.run([sys.executable, __file__, "_cost", which, tmp, str(baseline), str(sample)],
                             env=env, check=True, capture_output=True, text=True).stdout
        results[which] = [json.loads(line) for line in out.splitlines()]
    for (n, new, new_mem), (_, old, old_mem) in zip(results["new"], results["old"]):
        print(f"{n:>15,} {new * 1e6:8.1f} {old * 1e6:9.1f} {new / old:10.2f}")
    new, old = results["new"], results["old"]
    print(f"new: {new[-1][1] / new[0][1]:.2f}x from 0 to {CHECKPOINTS[-1]:,} grants (goal: within 1.2x); "
          f"today: {old[-1][1] / old[0][1]:.2f}x")
    print(f"memory growth over {CHECKPOINTS[-1]:,} grants: new {new[-1][2] / 2**20:.2f} MiB, "
          f"today {old[-1][2] / 2**20:.2f} MiB")


# ---------------------------------------------------------------- round trip

BARE_SERVER = """
import asyncio, collections, sys, uuid
from concurrent import futures
import grpc
from halvex.proto import halvex_pb2 as pb2, halvex_pb2_grpc as pb2_grpc

class Nothing(pb2_grpc.HalvexServicer):
    async def AllocRequest(self, request, context):
        return pb2.AllocReply()

    async def Release(self, request, context):
        return pb2.ReleaseReply()

class NothingThreaded(pb2_grpc.HalvexServicer):
    def AllocRequest(self, request, context):
        return pb2.AllocReply()

    def Release(self, request, context):
        return pb2.ReleaseReply()

class Crowd(pb2_grpc.HalvexServicer):
    # Holds every Attach stream and hands out 16 names, first come first served.

    def __init__(self):
        self.free = collections.deque("GPU-%08x" % i for i in range(16))
        self.waiting = collections.deque()
        self.held = {}

    async def CreateJob(self, request, context):
        return pb2.CreateJobReply(job_uuid=str(uuid.uuid4()), job_token="token")

    async def Attach(self, request, context):
        await context.send_initial_metadata(())
        await asyncio.Event().wait()

    async def AllocRequest(self, request, context):
        if self.free:
            name = self.free.popleft()
        else:
            given = asyncio.get_running_loop().create_future()
            self.waiting.append(given)
            name = await given
        self.held[request.job_uuid] = name
        return pb2.AllocReply(assigned=True, gpu_info_list=[pb2.GPUInfo(gpu_uuid=name)])

    async def Release(self, request, context):
        name = self.held.pop(request.job_uuid, None)
        if name is not None:
            while self.waiting and self.waiting[0].done():
                self.waiting.popleft()
            if self.waiting:
                self.waiting.popleft().set_result(name)
            else:
                self.free.append(name)
        return pb2.ReleaseReply()

def told(port):
    print("halvex_server listening on 127.0.0.1:%d" % port, file=sys.stderr, flush=True)

async def main():
    server = grpc.aio.server(options=[("grpc.server.max_pending_requests", 1 << 20),
                                      ("grpc.server.max_pending_requests_hard_limit", 1 << 20)])
    pb2_grpc.add_HalvexServicer_to_server(Crowd() if sys.argv[1] == "crowd" else Nothing(), server)
    port = server.add_insecure_port("127.0.0.1:0")
    await server.start()
    told(port)
    await server.wait_for_termination()

if sys.argv[1] in ("aio", "crowd"):
    asyncio.run(main())
else:
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    pb2_grpc.add_HalvexServicer_to_server(NothingThreaded(), server)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    told(port)
    server.wait_for_termination()
"""
BLOCK = 20  # units of one case in a row, in the round trip
BARE_AIO = "two bare unary calls, grpc.aio server"
BARE_THREADED = "two bare unary calls, threaded server"


def allocator(port):
    """A Tovik whose hooks do nothing, on a job of its own at 127.0.0.1:port."""
    sys.path.insert(0, str(REPO / "bench" / "allocator"))
    from bench_allocator import allocator_class

    os.environ.update(TVK_SERVER_ADDR="127.0.0.1", TVK_SERVER_PORT=str(port))
    return allocator_class()(device="cuda")


def confined(cpus):
    """Confine this process, and so the servers it starts, to `cpus` of its CPUs (the last ones):
    where the scheduler places a server and its client weighs on a round trip more than most of
    what is measured, and would differ between the cases and between runs."""
    if not cpus or not hasattr(os, "sched_setaffinity"):
        return None
    every = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, every[-cpus:])
    return every


def bench_roundtrip(env, tmp, baseline, units, rounds, bound=False, cpus=4):
    every = confined(cpus)
    try:
        run_roundtrip(env, tmp, baseline, units, rounds, bound)
    finally:
        if every is not None:
            os.sched_setaffinity(0, every)
    if every is not None:
        print(f"(the client and the servers ran on {min(cpus, len(every))} CPUs)")


def run_roundtrip(env, tmp, baseline, units, rounds, bound):
    import grpc
    from halvex.proto import halvex_pb2 as pb2
    from halvex.proto import halvex_pb2_grpc as pb2_grpc
    from tovik import tovik as core

    os.environ.update(LD_LIBRARY_PATH=env["LD_LIBRARY_PATH"], FAKE_NVML_CONFIG=env["FAKE_NVML_CONFIG"])
    ctypes.CDLL(env["FAKE_NVML_LIB"], mode=ctypes.RTLD_GLOBAL)  # pynvml then gets the fake by its soname
    bare, servers, clients = {}, {}, []
    try:  # a server that does not start stops the ones started before it
        for kind in ("aio", "threaded"):
            proc = subprocess.Popen([sys.executable, "-c", BARE_SERVER, kind], env=env, cwd=tmp,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            bare[kind] = proc, None
            bare[kind] = proc, int(re.search(r":(\d+)$", proc.stderr.readline().strip()).group(1))
        for which in ("new", "new-asyncio", "old") + (("unkept",) if bound else ()):
            servers[which] = start_server(env, tmp, which, baseline)
        alloc, release = pb2.AllocRequestMessage(num_gpus=1), pb2.ReleaseRequest()

        def two_calls(stub):
            stub.AllocRequest(alloc)
            stub.Release(release)

        cases = {}
        for kind, name in (("aio", BARE_AIO), ("threaded", BARE_THREADED)):
            stub = pb2_grpc.HalvexStub(grpc.insecure_channel(f"127.0.0.1:{bare[kind][1]}"))
            cases[name] = lambda stub=stub: two_calls(stub)
        from halvex.client import new_client
        clients = []
        kinds = (("new", ""), ("new-asyncio", ", asyncio loop"))
        for which, label in kinds + ((("unkept", ", no state writes"),) if bound else ()):
            clients.append(new_client("", "127.0.0.1", servers[which][1]))

            def pair(client=clients[-1]):
                client.AllocRequest(num_gpus=1)
                client.Release()

            cases[f"AllocRequest + Release, new service{label}"] = pair
        measure = core.get_gpu_memory_used_by_process_nvml
        for which in ("new", "old"):
            server_port = servers[which][1]
            tvk = allocator(server_port)

            def unit(tvk=tvk):
                tvk.on_device_begin()
                tvk.on_device_end()

            def answered(unit=unit):
                core.get_gpu_memory_used_by_process_nvml = lambda gpu_uuid, pid: 1 << 20
                try:
                    unit()
                finally:
                    core.get_gpu_memory_used_by_process_nvml = measure

            label = "new service" if which == "new" else "today's service"
            cases[f"unit, {label}, measured"] = unit
            cases[f"unit, {label}, answered"] = answered
        samples = {name: [] for name in cases}
        per_round = {name: [] for name in cases}
        clock = time.perf_counter
        for name, fn in cases.items():
            for _ in range(20):
                fn()
        for _ in range(rounds):
            # Interleaved in blocks of BLOCK units, so that a host whose load
            # drifts weighs on every case alike.
            taken = {name: [] for name in cases}
            for _ in range(max(1, units // BLOCK)):
                for name, fn in cases.items():
                    out = taken[name]
                    for _ in range(BLOCK):
                        start = clock()
                        fn()
                        out.append(clock() - start)
            for name in cases:
                samples[name] += taken[name]
                per_round[name].append(statistics.median(taken[name]))
    finally:
        for client in clients:
            client.close()
        for proc, _ in [*servers.values(), *bare.values()]:
            stop(proc)
    floors = [statistics.median(samples[name]) for name in (BARE_AIO, BARE_THREADED)]
    print(f"\nRound trip on loopback, {rounds} rounds of {units}:")
    print(f"{'':44} {'median us':>10} {'p99 us':>8} {'x aio':>6} {'x threaded':>11}")
    for name, values in samples.items():
        median, p99 = quantiles(values)
        print(f"{name:44} {median * 1e6:10.1f} {p99 * 1e6:8.1f} {median / floors[0]:6.2f} "
              f"{median / floors[1]:11.2f}")
    print("each round's median x aio's of the same round:")
    for name in ("AllocRequest + Release, new service", "AllocRequest + Release, new service, asyncio loop",
                 "AllocRequest + Release, new service, no state writes",
                 "unit, new service, measured", "unit, new service, answered"):
        if name not in per_round:
            continue
        ratios = [a / b for a, b in zip(per_round[name], per_round[BARE_AIO])]
        print(f"  {name:50} " + " ".join(f"{r:.2f}" for r in ratios))
    print("goal: a unit at most 1.2x two bare unary calls (x aio: to a do-nothing server of the "
          "new service's kind), AllocRequest + Release at most 1.1x")


# ---------------------------------------------------------------- load

GPUS = 16
GRANTS = 2000


def run_load(env, tmp, baseline, which, waiting, attached, stall):
    proc, port = start_server(env, tmp, which, baseline)
    counted = "0" if which == "old" else "1"  # today's service never sends Attach's metadata
    working = GPUS + waiting
    units = -(-GRANTS // working)
    driver = subprocess.Popen([sys.executable, str(DRIVER), str(port), str(max(attached, working)),
                               str(working), "1", counted, str(units)], env=env, cwd=tmp, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: [lines.append(json.loads(line)) for line in driver.stdout],
                              daemon=True)
    reader.start()
    seen = []
    try:
        for stage in range(3):
            deadline = time.monotonic() + stall
            while len(lines) <= stage and time.monotonic() < deadline and driver.poll() is None:
                time.sleep(0.05)
            if len(lines) <= stage:
                return {"stalled": f"at {['attaching', 'attaching', 'asking'][stage]}", "threads": seen}
            seen.append(threads(proc.pid))
            if stage == 2:
                go = time.monotonic()
            driver.stdin.write("\n")
            driver.stdin.flush()
        last, count = time.monotonic(), len(lines)
        while driver.poll() is None and time.monotonic() - last < stall:
            time.sleep(0.05)
            if len(lines) != count:
                last, count = time.monotonic(), len(lines)
    finally:
        if driver.poll() is None:
            driver.kill()
        driver.wait()
        reader.join(5)
        stop(proc)
    spans = [line[1:] for line in lines if line[0] == "span"]
    result = {"threads": seen, "grants": len(spans)}
    if len(spans) < working * units:
        result["stalled"] = f"{len(spans)} of {working * units} granted"
        return result
    by_gpu = {}
    for gpu, _, granted, released in spans:
        by_gpu.setdefault(gpu, []).append((granted, released))
    gaps = []
    for held in by_gpu.values():
        held.sort()
        gaps += [b[0] - a[1] for a, b in zip(held, held[1:])]
    after = [g for _, _, g, _ in spans if g > go]
    result["rate"] = len(after) / (max(after) - go)
    result["gap"] = quantiles(gaps) if gaps else (0, 0)
    return result


def bench_load(env, tmp, baseline, attached, stall):
    print(f"\nLoad on {GPUS} GPUs: jobs ask for one GPU, hold it 1 ms, give it back and ask again; "
          f"the new service with {attached:,} jobs attached, today's with the working ones only:")
    print(f"{'waiting':>8} {'service':>8} {'grants/s':>9} {'gap median ms':>14} {'gap p99 ms':>11} "
          f"{'threads (attached / all / waiting)':>36}")
    for waiting in (10, 100, 1000):
        for which in ("new", "old"):
            r = run_load(env, tmp, baseline, which, waiting, attached if which == "new" else 0, stall)
            label = "new" if which == "new" else "today"
            seen = " / ".join(map(str, r["threads"]))
            if "stalled" in r:
                print(f"{waiting:>8} {label:>8} {'stalled: ' + r['stalled']:>36} {seen:>36}", flush=True)
            else:
                print(f"{waiting:>8} {label:>8} {r['rate']:9.0f} {r['gap'][0] * 1e3:14.2f} "
                      f"{r['gap'][1] * 1e3:11.2f} {seen:>36}", flush=True)
    print("gap: from a job's release to the grant of its GPU to the next job, as the clients saw them")


# ---------------------------------------------------------------- many clients, a crowd of jobs

CLIENTS = 32

CLIENT_LOOP = """
import sys, time
kind, port = sys.argv[1], int(sys.argv[2])
if kind == "aio":
    import grpc
    from halvex.proto import halvex_pb2 as pb2, halvex_pb2_grpc as pb2_grpc
    stub = pb2_grpc.HalvexStub(grpc.insecure_channel("127.0.0.1:%d" % port))
    alloc, release = pb2.AllocRequestMessage(num_gpus=1), pb2.ReleaseRequest()

    def pair():
        stub.AllocRequest(alloc)
        stub.Release(release)
else:
    from halvex.client import new_client
    client = new_client("", "127.0.0.1", port)

    def pair():
        assert client.AllocRequest(num_gpus=1).assigned
        client.Release()
for _ in range(20):
    pair()
print("ready", flush=True)
for line in sys.stdin:  # one window a line: "start end", wall-clock times
    start, end = map(float, line.split())
    time.sleep(max(0.0, start - time.time()))
    clock, count = time.time, 0
    while clock() < end:
        pair()
        count += 1
    print(count, flush=True)
"""


def start_clients(env, tmp, which):
    """A server of kind `which` and CLIENTS processes connected to it, waiting for their windows."""
    proc, port = start_server(env, tmp, which, None)
    clients = [subprocess.Popen([sys.executable, "-c", CLIENT_LOOP, which, str(port)], env=env, cwd=tmp,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
               for _ in range(CLIENTS)]
    for client in clients:
        if client.stdout.readline().strip() != "ready":
            raise RuntimeError(f"a client of the {which} server did not start")
    return proc, clients


def window(clients, seconds):
    """Pairs per second of `clients` over one window of `seconds`, all of them in the same window."""
    start = time.time() + 0.2
    for client in clients:
        client.stdin.write(f"{start} {start + seconds}\n")
        client.stdin.flush()
    return sum(int(client.stdout.readline()) for client in clients) / seconds


def bench_clients(env, tmp, repeat, seconds, windows=3, bound=False):
    print(f"\n{CLIENTS} client processes, one job and one GPU each, asking and releasing as fast as they "
          f"can; each run alternates {windows} windows of {seconds:g} s for each server:")
    print(f"{'run':>4} {'echo pairs/s':>13} {'grants/s':>9} {'ratio':>6} {'asyncio loop':>13}"
          + (f" {'no state writes':>16}" if bound else "") + "   ratios of the windows")
    for run in range(repeat):
        groups = {}
        try:
            for which in ("aio", "new", "new-asyncio") + (("unkept",) if bound else ()):
                groups[which] = start_clients(env, tmp, which)
            rates = {which: [] for which in groups}
            for _ in range(windows):
                for which, (_, clients) in groups.items():
                    rates[which].append(window(clients, seconds))
        finally:
            for proc, clients in groups.values():
                for client in clients:
                    client.kill()
                    client.wait()
                stop(proc)
        echo, grants, plain = (statistics.mean(rates[w]) for w in ("aio", "new", "new-asyncio"))
        each = " ".join(f"{g / e:.2f}" for e, g in zip(rates["aio"], rates["new"]))
        unkept = f" {statistics.mean(rates['unkept']) / echo:16.2f}" if bound else ""
        print(f"{run + 1:>4} {echo:13.0f} {grants:9.0f} {grants / echo:6.2f} {plain / echo:13.2f}{unkept}   "
              f"{each}", flush=True)
    print("goal: grants/s at least 0.9x echo pairs/s of a do-nothing grpc.aio server, in every run "
          "(asyncio loop: the new service without uvloop)")


def bench_crowd(env, tmp, repeat, stall, bound=False):
    jobs, waiting = 2000, 1000
    kinds = ("crowd", "new", "new-asyncio") + (("unkept",) if bound else ())
    print(f"\n{jobs:,} jobs attached, {waiting:,} of them waiting for one of {GPUS} GPUs "
          f"(each holds a grant 1 ms):")
    print(f"{'run':>4} {'do-nothing grants/s':>20} {'new grants/s':>13} {'ratio':>6} {'asyncio loop':>13}"
          + (f" {'no state writes':>16}" if bound else ""))
    for run in range(repeat):
        rates = []
        for which in kinds:
            r = run_load(env, tmp, None, which, waiting, jobs, stall)
            rates.append(None if "stalled" in r else r["rate"])
        shown = ["stalled" if r is None else f"{r:.0f}" for r in rates]
        ratios = [f"{r / rates[0]:.2f}" if r is not None and rates[0] is not None else "-" for r in rates]
        print(f"{run + 1:>4} {shown[0]:>20} {shown[1]:>13} {ratios[1]:>6} {ratios[2]:>13}"
              + (f" {ratios[3]:>16}" if bound else ""), flush=True)
    print("goal: at least 0.9x a do-nothing grpc.aio server that holds the same streams and hands out "
          f"{GPUS} names (asyncio loop: the new service without uvloop)")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "_cost":
        cost_child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("parts", nargs="*", help="cost, roundtrip, load, clients, crowd (default: all)")
    parser.add_argument("--sample", type=int, default=2000, help="units timed at each checkpoint")
    parser.add_argument("--units", type=int, default=500, help="units per round of the round trip")
    parser.add_argument("--rounds", type=int, default=6, help="rounds of the round trip")
    parser.add_argument("--cpus", type=int, default=4,
                        help="CPUs that the round trip's client and servers share (0: as many as there are)")
    parser.add_argument("--attached", type=int, default=4000, help="jobs attached to the new service")
    parser.add_argument("--stall", type=float, default=20.0, help="seconds without progress that stop a load run")
    parser.add_argument("--repeat", type=int, default=3, help="runs of clients and crowd")
    parser.add_argument("--bound", action="store_true",
                        help="also run the new service without state writes (round trip, clients, crowd)")
    parser.add_argument("--seconds", type=float, default=2.0, help="length of a window of a clients run")
    args = parser.parse_args()
    every = ["cost", "roundtrip", "load", "clients", "crowd"]
    parts = args.parts or every
    unknown = set(parts) - set(every)
    if unknown:
        parser.error(f"unknown parts: {', '.join(sorted(unknown))}")
    with tempfile.TemporaryDirectory() as tmp:
        baseline = extract_baseline(tmp)
        if "cost" in parts:
            bench_cost(fake_nvml(tmp, 4), tmp, baseline, args.sample)
        if "roundtrip" in parts:
            bench_roundtrip(fake_nvml(tmp, 1), tmp, baseline, args.units, args.rounds, args.bound, args.cpus)
        if "load" in parts:
            bench_load(fake_nvml(tmp, GPUS), tmp, baseline, args.attached, args.stall)
        if "clients" in parts:
            bench_clients(fake_nvml(tmp, CLIENTS), tmp, args.repeat, args.seconds, bound=args.bound)
        if "crowd" in parts:
            bench_crowd(fake_nvml(tmp, GPUS), tmp, args.repeat, args.stall, args.bound)


if __name__ == "__main__":
    main()
