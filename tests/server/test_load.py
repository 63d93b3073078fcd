"""Load: many client processes cycling allocate/release against a few GPUs, and thousands of
jobs attached at once, on loopback only."""

import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

import pytest

from halvex.client import new_client
from halvex.server import SCHEDULERS
from server_support import held_once

DRIVER = Path(__file__).with_name("load_driver.py")

PROCESSES = 32
CYCLES = 25
GPUS = 4

CYCLER = """
import json, sys, time
from halvex.client import GenericJobEnvironment, new_client
job, port, cycles = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
c = new_client(job, "127.0.0.1", port)
c.CreateJob(GenericJobEnvironment())
for _ in range(cycles):
    asked = time.monotonic()
    reply = c.AllocRequest(memory_usage_hint=None, no_wait=False, num_gpus=1)
    got = time.monotonic()
    assert reply.assigned and len(reply.gpu_info_list) == 1
    time.sleep(0.002)  # the unit of work
    done = time.monotonic()
    c.Release()
    print(json.dumps([reply.gpu_info_list[0].gpu_uuid, asked, got, done]), flush=True)
c.DeleteJob()
"""


@pytest.mark.timeout(240)
def test_many_processes_share_four_gpus(nvml, server_factory, tmp_path):
    nvml.gpus(GPUS)
    srv = server_factory(nvml.env())
    start = time.monotonic()
    procs = [subprocess.Popen([sys.executable, "-c", CYCLER, f"job-{i}", str(srv.port), str(CYCLES)],
                              env=nvml.env(), cwd=tmp_path, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
             for i in range(PROCESSES)]
    records = []
    for proc in procs:
        out, err = proc.communicate(timeout=180)
        assert proc.returncode == 0, err
        records += [json.loads(line) for line in out.splitlines()]
    elapsed = time.monotonic() - start

    assert len(records) == PROCESSES * CYCLES  # every cycle completed
    by_gpu = held_once((uuid, got, done) for uuid, _, got, done in records)
    assert sorted(by_gpu) == sorted(nvml.uuids())
    check = new_client("", srv.address, srv.port)
    reply = check.AllocRequest(no_wait=True, num_gpus=GPUS)  # every GPU is free again
    assert reply.assigned and sorted(g.gpu_uuid for g in reply.gpu_info_list) == sorted(nvml.uuids())

    waits = sorted(got - asked for _, asked, got, _ in records)
    print(f"\nload: {PROCESSES} processes x {CYCLES} cycles on {GPUS} GPUs in {elapsed:.2f} s "
          f"(processes started and finished); wait for a GPU: median {statistics.median(waits) * 1e3:.1f} ms, "
          f"p99 {waits[int(len(waits) * 0.99)] * 1e3:.1f} ms, max {waits[-1] * 1e3:.1f} ms; "
          f"grants per GPU {sorted(len(s) for s in by_gpu.values())}")


def threads(proc):
    with open(f"/proc/{proc.pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


@pytest.mark.timeout(300)
@pytest.mark.parametrize("name", sorted(SCHEDULERS))
def test_thousands_of_jobs_attached_and_waiting(nvml, server_factory, tmp_path, name):
    jobs, waiting, gpus = 2000, 1000, 16
    nvml.gpus(gpus)
    srv = server_factory(nvml.env(), "--scheduler", name, "--log-level", "WARNING")
    driver = subprocess.Popen([sys.executable, str(DRIVER), str(srv.port), str(jobs), str(waiting), "1"],
                              env=nvml.env(), cwd=tmp_path, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        seen = {}
        for expected in (["attached", jobs // 20], ["attached", jobs], ["waiting", waiting]):
            line = driver.stdout.readline()
            assert json.loads(line) == expected, line + driver.stderr.read()
            seen[tuple(expected)] = threads(srv.proc)
            driver.stdin.write("\n")
            driver.stdin.flush()
        out, err = driver.communicate(timeout=240)
    finally:
        if driver.poll() is None:
            driver.kill()
            driver.wait()
    assert driver.returncode == 0, err
    lines = [json.loads(line) for line in out.splitlines()]
    assert lines[-1] == ["done"]
    spans = lines[:-1]
    assert len(spans) == waiting  # every waiting request was answered, with a GPU
    by_gpu = held_once((gpu, granted, released) for _, gpu, _, granted, released in spans)
    assert sorted(by_gpu) == sorted(nvml.uuids())
    # An open call or a waiting request is no thread of the service.
    counts = list(seen.values())
    assert max(counts) - min(counts) <= 2, seen
