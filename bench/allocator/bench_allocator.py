"""Cost of the allocator's units of work and of the no-operation allocator's detection.

- "unit, service": one `on_device_begin` + `on_device_end` of a `Tovik` against a
  real `halvex_server` on 127.0.0.1 (one fake GPU, one job): an AllocRequest, a
  memory measurement through NVML and a Release.
- "bare request, service on loopback": one GetAllInitialGPUDevices, the
  transport's floor; a unit makes two requests.
- "unit, scripted client": the same unit with a client that answers at once;
  "... and measurement" also answers the measurement at once, which leaves the
  allocator's own cost (the fake NVML reads its JSON file at every call, so the
  measurement costs far more here than over NVIDIA's library).
- "NoopTovik detection": one `on_device_begin` over 8 fake GPUs, once when the
  process uses none of them (every GPU asked) and once when it uses the last.

GPUs come from the tests' fake NVML (built here, never installed).

    .venv/bin/python bench/allocator/bench_allocator.py [--units N]
"""

import argparse
import ctypes
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKE_BUILD = os.path.join(REPO, "tests", "fakes", "nvml", "build.sh")


def load_fake_nvml(config_path, gpus, used=None):
    """Point this process at the fake NVML with `gpus` GPUs; `used` is the one this process uses."""
    entries = []
    for i in range(gpus):
        procs = [{"pid": "self", "used_memory": 1 << 20, "sm_util": 5}] if i == used else []
        entries.append({"uuid": f"GPU-{i:08x}-0000-0000-0000-000000000000", "index": i,
                        "bus_id": f"00000000:{i + 1:02x}:00.0", "total": 16 << 30,
                        "processes": procs})
    with open(config_path, "w") as f:
        json.dump({"gpus": entries}, f)
    os.environ["FAKE_NVML_CONFIG"] = config_path
    return [e["uuid"] for e in entries]


def percentiles(samples):
    ordered = sorted(samples)
    p99 = ordered[min(len(ordered) - 1, int(round(0.99 * (len(ordered) - 1))))]
    return statistics.median(ordered), p99


def report(name, samples):
    median, p99 = percentiles(samples)
    print(f"{name:<40} median {median * 1e6:9.1f} us   p99 {p99 * 1e6:9.1f} us   (n={len(samples)})")


def timed(fn, n, warmup=20):
    for _ in range(warmup):
        fn()
    clock = time.perf_counter
    samples = []
    for _ in range(n):
        start = clock()
        fn()
        samples.append(clock() - start)
    return samples


def allocator_class():
    from tovik.tovik import Tovik

    class Bench(Tovik):
        def save_checkpoint(self):
            pass

        def load_checkpoint(self):
            pass

        def move_models_to_device(self):
            pass

        def move_tensor_to_device(self, tensor_data):
            return tensor_data

        def cleanup_device_resource(self):
            pass

    return Bench


def unit_of(allocator):
    def unit():
        allocator.on_device_begin()
        allocator.on_device_end()
    return unit


def bench_scripted(units, gpu_uuid):
    from halvex.proto import halvex_pb2 as pb2
    from tovik import tovik as core

    answer = pb2.AllocReply(assigned=True, gpu_info_list=[pb2.GPUInfo(gpu_uuid=gpu_uuid)])

    class Client:
        def AllocRequest(self, memory_usage_hint, no_wait, num_gpus):
            return answer

        def Release(self):
            return None

    real_client, real_measure = core.new_client, core.get_gpu_memory_used_by_process_nvml
    core.new_client = lambda *args: Client()
    try:
        allocator = allocator_class()()
        report("unit, scripted client", timed(unit_of(allocator), units))
        core.get_gpu_memory_used_by_process_nvml = lambda gpu_uuid, pid: 1 << 20
        report("unit, scripted client and measurement", timed(unit_of(allocator), units))
    finally:
        core.new_client, core.get_gpu_memory_used_by_process_nvml = real_client, real_measure


def start_server(env, tmp):
    # Its own state and GPU locks: the fake GPU's name is the same in every server.
    proc = subprocess.Popen([os.path.join(os.path.dirname(sys.executable), "halvex_server"),
                             "--port", "0", "--log-level", "WARNING", "--state", os.path.join(tmp, "state.db"),
                             "--gpu-locks", os.path.join(tmp, "locks")], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        m = re.search(r"listening on [^ ]+:(\d+)", line)
        if m:
            threading.Thread(target=proc.stderr.read, daemon=True).start()
            return proc, int(m.group(1))
    proc.kill()
    raise RuntimeError("halvex_server did not start")


def bench_service(units, tmp):
    from halvex.client import GenericJobEnvironment, new_client

    proc, port = start_server(dict(os.environ), tmp)
    try:
        job = str(uuid.uuid4())
        launcher = new_client(job, "127.0.0.1", port)
        token = launcher.CreateJob(GenericJobEnvironment()).job_token
        report("bare request, service on loopback", timed(launcher.GetAllInitialGPUDevices, units))
        os.environ.update({"TVK_JOB_UUID": job, "TVK_JOB_TOKEN": token, "TVK_SERVER_ADDR": "127.0.0.1",
                           "TVK_SERVER_PORT": str(port)})
        allocator = allocator_class()()
        report("unit, service on loopback", timed(unit_of(allocator), units))
        allocator.finalize()
        launcher.DeleteJob()
    finally:
        proc.terminate()
        proc.wait(10)


def bench_noop(detections, config_path):
    from tovik.noop import NoopTovik

    for used, label in ((None, "none used"), (7, "last used")):
        load_fake_nvml(config_path, 8, used)
        noop = NoopTovik()
        samples = timed(noop.on_device_begin, detections)
        report(f"NoopTovik detection, 8 GPUs, {label}", samples)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", type=int, default=2000, help="units of work per figure")
    parser.add_argument("--skip-service", action="store_true", help="leave out the service figure")
    args = parser.parse_args()

    fake = subprocess.run(["bash", FAKE_BUILD], check=True, capture_output=True, text=True).stdout.strip()
    ctypes.CDLL(fake, mode=ctypes.RTLD_GLOBAL)  # pynvml then gets the fake by its soname
    os.environ["LD_LIBRARY_PATH"] = os.path.dirname(fake)  # and so does the server
    for key in ("TVK_USE_RESTART", "TVK_HISTORY_PATH", "TVK_WITHOUT_TVK"):
        os.environ.pop(key, None)
    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "nvml.json")
        (gpu_uuid,) = load_fake_nvml(config, 1, used=0)
        bench_scripted(args.units, gpu_uuid)
        if not args.skip_service:
            bench_service(args.units, tmp)
        bench_noop(args.units, config)


if __name__ == "__main__":
    main()
