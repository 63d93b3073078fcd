"""A real halvex_server on 127.0.0.1 with GPUs of the fake NVML, and clients over loopback."""

import importlib
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import uuid

import grpc
import pytest

from conftest import VENV_BIN
from halvex.client import TOKEN_METADATA_KEY, GenericJobEnvironment, new_client
from halvex.proto import halvex_pb2 as pb2
from halvex.proto import halvex_pb2_grpc as pb2_grpc
from halvex.server import SCHEDULERS

pytestmark = pytest.mark.timeout(120)

GiB = 2**30


@pytest.fixture
def server(nvml, server_factory):
    def start(n, *args):
        nvml.gpus(n)
        return server_factory(nvml.env(), *args)

    return start


def client(srv):
    """A client with a job of its own, as a program started without the launcher has."""
    return new_client("", srv.address, srv.port)


def uuids(reply):
    return [g.gpu_uuid for g in reply.gpu_info_list] if reply.assigned else None


class Background:
    """A waiting AllocRequest on a thread of the test process."""

    def __init__(self, c, **kw):
        self.reply = None
        self.thread = threading.Thread(target=lambda: setattr(self, "reply", c.AllocRequest(**kw)))
        self.thread.start()

    def result(self, timeout=20):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "still waiting"
        return uuids(self.reply)


def settle():
    """Time for a request sent by another thread or process to reach the server's queue."""
    time.sleep(0.5)


def test_each_call_sends_what_it_was_asked_though_the_client_keeps_its_messages(server):
    srv = server(1)
    c = client(srv)
    sent = []
    stub = c._stub

    class Recording:
        def __getattr__(self, name):
            return getattr(stub, name)

        def AllocRequest(self, request, **kw):
            sent.append(request)
            return stub.AllocRequest(request, **kw)

        def Release(self, request, **kw):
            sent.append(request)
            return stub.Release(request, **kw)

    c._stub = Recording()
    asked = [{}, {}, dict(memory_usage_hint={"hint_type": "user_hint", "n_bytes": GiB}),
             dict(memory_usage_hint={"hint_type": "user_hint", "n_bytes": GiB}),
             dict(memory_usage_hint={"hint_type": "measurement", "n_bytes": GiB}),
             dict(memory_usage_hint={"hint_type": "measurement", "n_bytes": 2 * GiB}),
             dict(no_wait=True), {}]
    expected = []
    for kw in asked:
        assert c.AllocRequest(**kw).assigned
        c.Release()
        hint = kw.get("memory_usage_hint")
        expected += [pb2.AllocRequestMessage(
            job_uuid=c.job_uuid, no_wait=kw.get("no_wait", False), num_gpus=1,
            memory_usage_hint=hint and pb2.MemoryUsageHint(**hint)), pb2.ReleaseRequest(job_uuid=c.job_uuid)]
    c.job_uuid = "another"  # the id that goes out is the client's of the moment, though refused
    with pytest.raises(Exception):
        c.Release()
    expected.append(pb2.ReleaseRequest(job_uuid="another"))
    assert sent == expected


def test_no_wait_on_a_full_pool_gets_the_cpu_at_once(server):
    srv = server(1)
    a, b = client(srv), client(srv)
    assert a.AllocRequest(num_gpus=1).assigned
    start = time.monotonic()
    assert not b.AllocRequest(memory_usage_hint={"hint_type": "user_hint", "n_bytes": 2**30},
                              no_wait=True, num_gpus=1).assigned
    assert time.monotonic() - start < 2


def test_a_waiting_request_is_granted_when_another_job_releases(server):
    srv = server(1)
    a, b = client(srv), client(srv)
    held = uuids(a.AllocRequest())
    waiting = Background(b)
    settle()
    assert waiting.thread.is_alive()
    a.Release()
    assert waiting.result() == held


def test_an_impossible_request_is_answered_unassigned(server):
    srv = server(2)
    c = client(srv)
    start = time.monotonic()
    assert not c.AllocRequest(num_gpus=3).assigned
    assert time.monotonic() - start < 2
    assert len(uuids(c.AllocRequest(num_gpus=2))) == 2  # nothing was left queued


@pytest.mark.parametrize("name", sorted(SCHEDULERS))
def test_an_unsatisfiable_memory_hint_is_answered_at_once(server, name):
    srv = server(4, "--scheduler", name)
    big, plain = client(srv), client(srv)
    waiting = Background(big, memory_usage_hint={"hint_type": "user_hint", "n_bytes": 64 * GiB})
    assert waiting.result() is None
    assert plain.AllocRequest(no_wait=True).assigned


def test_a_second_release_is_harmless(server):
    srv = server(1)
    a, b = client(srv), client(srv)
    b.Release()  # holds nothing, never asked
    assert a.AllocRequest().assigned
    a.Release()
    a.Release()
    assert b.AllocRequest(no_wait=True).assigned


def test_programs_without_the_launcher_get_jobs_of_their_own(server):
    srv = server(1)
    a, b = client(srv), client(srv)
    assert a.job_uuid and b.job_uuid and a.job_uuid != b.job_uuid
    held = uuids(a.AllocRequest())
    b.Release()  # frees nothing of a's
    assert not b.AllocRequest(no_wait=True).assigned
    a.Release()
    assert uuids(b.AllocRequest(no_wait=True)) == held


def launched(srv):
    """A job made as the launcher makes it: a client with a fresh id, then CreateJob."""
    c = new_client(str(uuid.uuid4()), srv.address, srv.port)
    reply = c.CreateJob(GenericJobEnvironment())
    return c, reply.job_token


def raw(srv):
    return pb2_grpc.HalvexStub(grpc.insecure_channel(f"{srv.address}:{srv.port}"))


HOSTILE = {
    "AllocRequest": lambda stub, job, md: stub.AllocRequest(
        pb2.AllocRequestMessage(job_uuid=job, num_gpus=1, no_wait=True), metadata=md, timeout=10),
    "Release": lambda stub, job, md: stub.Release(pb2.ReleaseRequest(job_uuid=job), metadata=md,
                                                  timeout=10),
    "DeleteJob": lambda stub, job, md: stub.DeleteJob(pb2.DeleteJobRequest(job_uuid=job), metadata=md,
                                                      timeout=10),
    "Attach": lambda stub, job, md: next(stub.Attach(iter([pb2.AttachRequest(job_uuid=job)]), metadata=md,
                                                     timeout=10)),
    "CreateJob": lambda stub, job, md: stub.CreateJob(pb2.CreateJobRequest(job_uuid=job), metadata=md,
                                                      timeout=10),
}


@pytest.mark.parametrize("token", [None, "wrong"])
def test_calls_with_another_jobs_id_change_nothing(server, token):
    srv = server(1)
    owner, _ = launched(srv)
    held = uuids(owner.AllocRequest())
    stub = raw(srv)
    md = ((TOKEN_METADATA_KEY, token),) if token else None
    for name, call in HOSTILE.items():
        with pytest.raises(grpc.RpcError) as e:
            call(stub, owner.job_uuid, md)
        expected = grpc.StatusCode.ALREADY_EXISTS if name == "CreateJob" else grpc.StatusCode.PERMISSION_DENIED
        assert e.value.code() == expected, name
    other = client(srv)
    assert not other.AllocRequest(no_wait=True).assigned  # still the owner's
    assert uuids(owner.AllocRequest()) == held
    owner.Release()
    assert uuids(other.AllocRequest(no_wait=True)) == held


@pytest.mark.parametrize("job", ["never-created", "x" * 100_000], ids=["an id", "an id of 100,000 bytes"])
def test_an_unknown_job_gets_nothing(server, job):
    srv = server(1)
    stub = raw(srv)
    for name in ("AllocRequest", "Release", "DeleteJob", "Attach"):
        with pytest.raises(grpc.RpcError) as e:
            HOSTILE[name](stub, job, None)
        assert e.value.code() == grpc.StatusCode.NOT_FOUND, name
    assert client(srv).AllocRequest(no_wait=True).assigned  # the GPU went to no one


@pytest.mark.parametrize("name", sorted(SCHEDULERS))
def test_the_policy_is_chosen_by_configuration(nvml, tmp_path, name):
    module, cls = SCHEDULERS[name]
    importlib.import_module(f"halvex.schedulers.{module}")
    nvml.gpus(2)
    proc = subprocess.Popen([str(VENV_BIN / "halvex_server"), "--port", "0", "--scheduler", name,
                             "--state", str(tmp_path / "state.db")],
                            env=nvml.env(), cwd=tmp_path, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        seen = []
        for line in proc.stderr:
            seen.append(line)
            if "listening on" in line:
                break
        assert any(f"Scheduling policy: {cls} over 2 GPUs" in line for line in seen), seen
        port = int(re.search(r":(\d+)$", seen[-1].strip()).group(1))
        c = new_client("", "127.0.0.1", port)
        assert len(uuids(c.AllocRequest(num_gpus=1))) == 1
        c.Release()
        c.close()
    finally:
        proc.terminate()
        proc.wait(10)


def halvex_server(nvml, tmp_path, *args, timeout=30):
    return subprocess.run([str(VENV_BIN / "halvex_server"), *args], env=nvml.env(), cwd=tmp_path,
                          capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("args, error", [
    (["--scheduler", "fifo"], "argument --scheduler: invalid choice: 'fifo'"),
    (["--port", "99999"], "argument --port: invalid port '99999': a number from 0 to 65535"),
    (["--port", "-5"], "argument --port: invalid port '-5': a number from 0 to 65535"),
    (["--port", "http"], "argument --port: invalid port 'http': a number from 0 to 65535"),
    (["--log-level", "LOUD"], "argument --log-level: invalid choice: 'LOUD'"),
    (["--grace", "0"], "argument --grace: invalid duration '0': a number of seconds above 0"),
])
def test_a_bad_command_line_is_a_usage_error(nvml, tmp_path, args, error):
    r = halvex_server(nvml, tmp_path, "--port", "0", *args)
    assert r.returncode == 2 and r.stderr.startswith("usage: halvex_server")
    assert r.stderr.splitlines()[-1].startswith(f"halvex_server: error: {error}")


def test_the_version(nvml, tmp_path):
    from importlib.metadata import version
    r = halvex_server(nvml, tmp_path, "--version")
    assert (r.returncode, r.stdout) == (0, f"halvex_server {version('halvex-tovik')}\n")


@pytest.mark.parametrize("uvloop", ["installed", "missing"])
def test_the_service_runs_on_uvloop_where_it_is_installed_and_on_asyncio_without(
        nvml, server_factory, tmp_path, uvloop):
    nvml.gpus(1)
    env = nvml.env()
    if uvloop == "missing":
        blocked = tmp_path / "blocked" / "uvloop"
        blocked.mkdir(parents=True)
        (blocked / "__init__.py").write_text("raise ImportError('no uvloop here')\n")
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(blocked.parent), env.get("PYTHONPATH")]))
    srv = server_factory(env)
    with open(f"/proc/{srv.proc.pid}/maps") as f:
        loaded = "uvloop" in f.read()
    assert loaded == (uvloop == "installed")
    c = client(srv)
    assert uuids(c.AllocRequest()) == nvml.uuids()
    c.Release()
    assert uuids(client(srv).AllocRequest(no_wait=True)) == nvml.uuids()


@pytest.mark.parametrize("holder", ["halvex_server", "another program"])
def test_a_port_in_use_ends_the_command_with_one_line(server, nvml, tmp_path, holder):
    if holder == "halvex_server":
        port = server(1).port
        other = None
    else:
        other = socket.socket()
        other.bind(("127.0.0.1", 0))
        other.listen()
        port = other.getsockname()[1]
    try:
        r = halvex_server(nvml, tmp_path, "--port", str(port), "--state", str(tmp_path / "second.db"))
    finally:
        if other is not None:
            other.close()
    assert r.returncode == 1
    assert r.stderr == f"halvex_server: cannot listen on 127.0.0.1:{port}: the port is in use\n"


def test_an_address_of_another_host_ends_the_command_with_one_line(nvml, tmp_path):
    r = halvex_server(nvml, tmp_path, "--address", "192.0.2.1", "--port", "0",
                      "--state", str(tmp_path / "state.db"))
    assert (r.returncode, r.stderr) == (
        1, "halvex_server: cannot listen on 192.0.2.1:0: Cannot assign requested address\n")


def test_a_state_file_in_use_ends_the_command_with_one_line(server, nvml, tmp_path):
    srv = server(1)
    r = halvex_server(nvml, tmp_path, "--port", "0", "--state", srv.state)
    assert r.returncode == 1
    assert r.stderr.endswith(f"halvex_server: the state file {srv.state} is in use by another "
                             "halvex_server\n")
    assert "Traceback" not in r.stderr


@pytest.mark.parametrize("port", ["0", "free"])
def test_the_default_state_file_lies_in_the_home_folder(nvml, tmp_path, port):
    if port == "free":
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = str(s.getsockname()[1])
    home = tmp_path / "home"
    home.mkdir()
    proc = subprocess.Popen([str(VENV_BIN / "halvex_server"), "--port", port], env=nvml.env(HOME=str(home)),
                            cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        for line in proc.stderr:
            if "listening on" in line:
                break
    finally:
        proc.terminate()
        proc.wait(10)
    kept = home / ".halvex"
    if port == "0":
        assert not kept.exists()  # a port of chance: nothing to come back to
    else:
        assert [p.name for p in kept.glob("*.db")] == [f"state-{port}.db"]
        assert oct(kept.stat().st_mode & 0o777) == "0o700"


def test_a_damaged_state_file_ends_the_command_with_one_line(nvml, tmp_path):
    state = tmp_path / "state.db"
    state.write_bytes(b"not a database" * 100)
    r = halvex_server(nvml, tmp_path, "--port", "0", "--state", str(state))
    assert r.returncode == 1
    assert r.stderr.endswith(f"halvex_server: cannot use the state file {state} (file is not a "
                             "database); move it aside to start without the jobs that it holds\n")
    assert "Traceback" not in r.stderr


NO_GPUS = "No GPUs here{}: every allocation request is answered unassigned"


@pytest.mark.parametrize("fail, state, sig, warning, stopped", [
    ({"init": 9}, True, signal.SIGTERM, NO_GPUS.format(" (NVML cannot start: Driver Not Loaded)"),
     "halvex_server stopped on SIGTERM; its jobs and grants are kept in {state}"),
    ({}, False, signal.SIGINT, NO_GPUS.format(""),
     "halvex_server stopped on SIGINT; nothing was kept (no --state file with --port 0)"),
], ids=["no driver", "no GPU"])
def test_a_host_without_gpus_is_one_warning_and_a_stop_one_line(nvml, tmp_path, fail, state, sig,
                                                                 warning, stopped):
    nvml.set([], fail)
    args = ["--state", str(tmp_path / "state.db")] if state else []
    proc = subprocess.Popen([str(VENV_BIN / "halvex_server"), "--port", "0", *args], env=nvml.env(),
                            cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    lines = []
    for line in proc.stderr:
        lines.append(line.rstrip("\n"))
        if "listening on" in line:
            break
    proc.send_signal(sig)
    lines += proc.stderr.read().splitlines()
    assert proc.wait(10) == 0
    logged = [line.split(" ", 4)[3:] for line in lines if line[:4].isdigit()]
    assert [tuple(entry) for entry in logged if entry[0] != "INFO"] == [("WARNING", warning)], lines
    assert lines[-1] == stopped.format(state=tmp_path / "state.db"), lines


HOLDER = """
import sys, time
from halvex.client import new_client
c = new_client("", "127.0.0.1", int(sys.argv[1]))
reply = c.AllocRequest(num_gpus=1)
print("assigned" if reply.assigned else "unassigned", flush=True)
time.sleep(120)
"""


def start_holder(srv, nvml, tmp_path):
    return subprocess.Popen([sys.executable, "-c", HOLDER, str(srv.port)], env=nvml.env(),
                            cwd=tmp_path, stdout=subprocess.PIPE, text=True)


def kill(proc):
    proc.send_signal(signal.SIGKILL)
    proc.wait(10)


def test_a_vanished_process_gives_its_gpu_back(server, nvml, tmp_path):
    srv = server(1)
    holder = start_holder(srv, nvml, tmp_path)
    try:
        assert holder.stdout.readline().strip() == "assigned"
        waiting = Background(client(srv))
        settle()
        assert waiting.thread.is_alive()
    finally:
        kill(holder)
    assert waiting.result() is not None


def test_a_vanished_waiting_process_is_withdrawn(server, nvml, tmp_path):
    srv = server(1)
    a = client(srv)
    held = uuids(a.AllocRequest())
    gone = start_holder(srv, nvml, tmp_path)
    try:
        settle()
        behind = Background(client(srv))
        settle()
    finally:
        kill(gone)
    settle()
    a.Release()
    assert behind.result() == held
