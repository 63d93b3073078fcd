"""A job's lease on its GPUs against real faults: a cut link (a relay that stops), a frozen
or killed holder, a frozen service; judged from the jobs' own timestamps."""

import hashlib
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import grpc
import pytest

from conftest import VENV_BIN, gpu
from server_support import held_once

HERE = Path(__file__).parent
JOB = HERE / "lease_job.py"
FORWARD = HERE / "forward.py"
LEASE = 12.0


def own_gpus(request, n):
    """GPUs whose UUIDs are this test's alone."""
    tag = hashlib.sha256(request.node.nodeid.encode()).hexdigest()[:8]
    return [gpu(i, uuid=f"GPU-{tag}-{i:04x}-0000-0000-000000000000") for i in range(n)]


class Service:
    def __init__(self, proc, port, log):
        self.proc, self.port, self.log = proc, port, log

    def text(self):
        return self.log.read_text(errors="replace")


@pytest.fixture
def service(nvml, tmp_path, request):
    started = []

    def start(*args, gpus=1):
        nvml.set(own_gpus(request, gpus))
        log = tmp_path / f"server-{len(started)}.log"
        with open(log, "w") as out:
            proc = subprocess.Popen([str(VENV_BIN / "halvex_server"), "--port", "0", "--state",
                                     str(tmp_path / f"state-{len(started)}.db"), *args],
                                    env=nvml.env(), stdout=subprocess.DEVNULL, stderr=out)
        started.append(proc)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            for line in log.read_text().splitlines():
                if "listening on" in line:
                    return Service(proc, int(line.rsplit(":", 1)[1]), log)
            time.sleep(0.05)
        raise RuntimeError("halvex_server did not start:\n" + log.read_text())

    yield start
    for proc in started:
        proc.send_signal(signal.SIGCONT)
        proc.kill()
        proc.wait()


@pytest.fixture
def spawn(nvml, tmp_path):
    """Start helper processes; every one still alive at the end is killed."""
    procs = []

    def spawn(*argv, **kw):
        proc = subprocess.Popen([sys.executable, *map(str, argv)], env=nvml.env(), cwd=tmp_path,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
        procs.append(proc)
        return proc

    yield spawn
    for proc in procs:
        if proc.poll() is None:
            proc.send_signal(signal.SIGCONT)
            proc.kill()
        proc.wait()


class Job:
    """One lease_job.py process; its lines are read as they come, each with its arrival time."""

    def __init__(self, spawn, port, seconds, total=0):
        self.proc = spawn(JOB, "127.0.0.1", port, seconds, total)
        self.lines = []
        self.err = ""
        self._out = threading.Thread(target=self._read, daemon=True)
        self._out.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append((time.monotonic(), line.split()))

    def wait_for(self, word, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for at, words in self.lines:
                if words[0] == word:
                    return at, words
            time.sleep(0.02)
        raise AssertionError(f"no {word!r} line within {timeout} s: {self.lines[-3:]}")

    def finish(self, timeout=60):
        self.err = self.proc.stderr.read()
        self.proc.wait(timeout)
        self._out.join(5)
        return self.proc.returncode

    def holds(self):
        """(gpu, first use, last use) of each grant."""
        spans, current = [], None
        for _, words in self.lines:
            if words[0] == "granted":
                current = None
            elif words[0] == "use":
                t = float(words[2])
                if current is None:
                    current = [words[1], t, t]
                    spans.append(current)
                current[2] = t
        return [tuple(s) for s in spans]


def stopped(proc, seconds):
    os.kill(proc.pid, signal.SIGSTOP)
    try:
        time.sleep(seconds)
    finally:
        os.kill(proc.pid, signal.SIGCONT)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("fault, seconds", [
    ("cut", 5), ("cut", LEASE / 2), ("cut", 2 * LEASE), ("stop", LEASE / 2), ("stop", 2 * LEASE)])
def test_a_cut_or_frozen_holder_keeps_its_gpu_for_its_lease_and_no_longer(service, spawn, fault, seconds):
    srv = service("--grace", str(LEASE))
    port = srv.port
    if fault == "cut":
        relay = spawn(FORWARD, srv.port)
        port = int(relay.stdout.readline())
    first = Job(spawn, port, seconds + 3)
    first.wait_for("use")
    second = Job(spawn, srv.port, 1)
    time.sleep(0.5)
    assert not any(w[0] == "granted" for _, w in second.lines)  # it waits for the one GPU
    stopped(relay if fault == "cut" else first.proc, seconds)
    status = first.finish()
    assert second.finish() == 0, second.err
    held_once(first.holds() + second.holds())  # never both on the GPU at once
    (mine,), (then,) = first.holds(), second.holds()
    assert then[1] > mine[2]  # the second job's GPU only once the first stopped using it
    lost = seconds > LEASE
    if lost:
        assert status == 1
        assert first.err.count("\n") == 1 and "lost its GPUs: out of contact with the Halvex server" in first.err
    else:
        assert status == 0, first.err
        assert first.err == ""
        assert first.wait_for("released")
        assert mine[2] - mine[1] >= seconds + 2  # it went on after the fault with its GPU


@pytest.mark.timeout(60)
def test_a_killed_holder_gives_its_gpu_back_within_seconds(service, spawn):
    srv = service()  # the default lease
    first = Job(spawn, srv.port, 60)
    first.wait_for("use")
    second = Job(spawn, srv.port, 0.2)
    time.sleep(0.5)
    killed = time.monotonic()
    first.proc.kill()
    granted, _ = second.wait_for("granted")
    assert second.finish() == 0, second.err
    back = granted - killed
    print(f"a killed holder's GPU came back after {back:.2f} s")
    assert back < 5


@pytest.mark.timeout(150)
@pytest.mark.parametrize("seconds", [10, 20])
def test_a_frozen_service_loses_no_live_job(service, spawn, seconds):
    srv = service("--grace", "30", gpus=2)
    jobs = [Job(spawn, srv.port, 0.1, seconds + 6) for _ in range(6)]
    for job in jobs:
        job.wait_for("granted")
    time.sleep(1)
    stopped(srv.proc, seconds)
    for job in jobs:
        assert job.finish(90) == 0, job.err
    held_once(h for job in jobs for h in job.holds())
    assert all(len(job.holds()) >= 2 for job in jobs)
    log = srv.text()
    assert "stalled" in log and "no renewal" not in log and "are gone" not in log


def test_bytes_that_do_not_parse_are_refused_in_a_bounded_log(service):
    srv = service()
    channels = [grpc.insecure_channel(f"127.0.0.1:{srv.port}") for _ in range(4)]
    try:
        codes = set()
        for i in range(2000):
            channel = channels[i % 4]
            method = ["AllocRequest", "Release", "CreateJob", "DeleteJob"][i % 4]
            call = channel.unary_unary(f"/halvex.Halvex/{method}")
            with pytest.raises(grpc.RpcError) as e:
                call(b"\xff\xff\xff\xff" + bytes([i % 256]), timeout=10)
            codes.add(e.value.code())
        attach = channels[0].stream_stream("/halvex.Halvex/Attach")
        with pytest.raises(grpc.RpcError) as e:
            next(attach(iter([b"\x0a\xff"]), timeout=10))
        codes.add(e.value.code())
    finally:
        for channel in channels:
            channel.close()
    assert codes == {grpc.StatusCode.INVALID_ARGUMENT}
    lines = srv.text().splitlines()
    refused = [line for line in lines if "does not parse" in line]
    assert 1 <= len(refused) <= 4 and all(" WARNING " in line for line in refused)
    assert len(lines) < 10 and "Traceback" not in srv.text()


def test_a_job_id_with_a_line_break_and_escape_codes_is_quoted_in_the_log(service):
    from halvex.client import GenericJobEnvironment, new_client

    srv = service()
    forged = "evil\n2027-01-01 00:00:00,000 halvex.server ERROR forged\x1b[31m red"
    client = new_client(forged, "127.0.0.1", srv.port)
    client.CreateJob(GenericJobEnvironment())
    client.DeleteJob()
    client.close()
    text = srv.text()
    assert "\x1b" not in text
    assert not any(line.startswith("2027-01-01") for line in text.splitlines())
    assert text.count(repr(forged)) == 2  # created, deleted


CHILD = """
import sys, time
while True:
    print(time.monotonic(), flush=True)
    time.sleep(0.02)
"""


@pytest.mark.timeout(90)
def test_the_launcher_ends_its_child_once_the_lease_is_lost(service, spawn, nvml, tmp_path):
    srv = service("--grace", str(LEASE))
    relay = spawn(FORWARD, srv.port)
    port = int(relay.stdout.readline())
    env = nvml.env(TVK_SERVER_ADDR="127.0.0.1", TVK_SERVER_PORT=str(port))
    for key in ("TVK_JOB_UUID", "TVK_JOB_TOKEN", "TVK_WITHOUT_TVK", "TVK_USE_RESTART", "TVK_ENABLE_AUTO"):
        env.pop(key, None)
    launcher = subprocess.Popen([str(VENV_BIN / "tamber"), "--", sys.executable, "-c", CHILD], env=env,
                                cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert launcher.stdout.readline()
        os.kill(relay.pid, signal.SIGSTOP)
        cut = time.monotonic()
        out, err = launcher.communicate(timeout=LEASE + 20)
        ended = time.monotonic()
    finally:
        os.kill(relay.pid, signal.SIGCONT)
        if launcher.poll() is None:
            launcher.kill()
    assert launcher.returncode == 1
    last = float(out.split()[-1])
    assert last < cut + LEASE and ended < cut + LEASE + 1  # before the service's lease ran out
    assert [line for line in err.splitlines() if "lost its GPUs" in line] == err.splitlines()[-1:]
    assert "Traceback" not in err


@pytest.mark.parametrize("call", ["Release", "AllocRequest"])
def test_a_dropped_job_is_told_so_and_never_released(service, call):
    from halvex.client import TOKEN_METADATA_KEY, LeaseLost, new_client
    from halvex.proto import halvex_pb2 as pb2, halvex_pb2_grpc as pb2_grpc

    srv = service()
    client = new_client("", "127.0.0.1", srv.port)
    assert client.AllocRequest(no_wait=True).assigned
    with grpc.insecure_channel(f"127.0.0.1:{srv.port}") as channel:  # the service drops the job
        pb2_grpc.HalvexStub(channel).DeleteJob(pb2.DeleteJobRequest(job_uuid=client.job_uuid), timeout=10,
                                               metadata=((TOKEN_METADATA_KEY, client._token),))
    with pytest.raises(LeaseLost) as e:
        getattr(client, call)()
    assert str(e.value).startswith(f"Job {client.job_uuid!r} lost its GPUs: the Halvex server at "
                                   f"127.0.0.1:{srv.port} no longer knows it")
    assert "\n" not in str(e.value)
    client.close()
