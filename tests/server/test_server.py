"""A real halvex_server on 127.0.0.1 with GPUs of the fake NVML, and clients over loopback."""

import importlib
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import VENV_BIN
from halvex.client import GenericJobEnvironment, new_client
from halvex.server import SCHEDULERS

pytestmark = pytest.mark.timeout(120)


@pytest.fixture
def server(nvml, server_factory):
    def start(n, *args):
        nvml.gpus(n)
        return server_factory(nvml.env(), *args)

    return start


def client(srv, job):
    return new_client(job, srv.address, srv.port)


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


def test_no_wait_on_a_full_pool_gets_the_cpu_at_once(server):
    srv = server(1)
    a, b = client(srv, "a"), client(srv, "b")
    a.CreateJob(GenericJobEnvironment())
    assert a.AllocRequest(num_gpus=1).assigned
    start = time.monotonic()
    assert not b.AllocRequest(memory_usage_hint={"hint_type": "user_hint", "n_bytes": 2**30},
                              no_wait=True, num_gpus=1).assigned
    assert time.monotonic() - start < 2


def test_a_waiting_request_is_granted_when_another_job_releases(server):
    srv = server(1)
    a, b = client(srv, "a"), client(srv, "b")
    held = uuids(a.AllocRequest())
    waiting = Background(b)
    settle()
    assert waiting.thread.is_alive()
    a.Release()
    assert waiting.result() == held


def test_an_impossible_request_is_answered_unassigned(server):
    srv = server(2)
    c = client(srv, "a")
    start = time.monotonic()
    assert not c.AllocRequest(num_gpus=3).assigned
    assert time.monotonic() - start < 2
    assert len(uuids(c.AllocRequest(num_gpus=2))) == 2  # nothing was left queued


def test_a_second_release_is_harmless(server):
    srv = server(1)
    a, b = client(srv, "a"), client(srv, "b")
    b.Release()  # holds nothing, never asked
    assert a.AllocRequest().assigned
    a.Release()
    a.Release()
    assert b.AllocRequest(no_wait=True).assigned


@pytest.mark.parametrize("name", sorted(SCHEDULERS))
def test_the_policy_is_chosen_by_configuration(nvml, tmp_path, name):
    module, cls = SCHEDULERS[name]
    importlib.import_module(f"halvex.schedulers.{module}")
    nvml.gpus(2)
    proc = subprocess.Popen([str(VENV_BIN / "halvex_server"), "--port", "0", "--scheduler", name],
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
        c = new_client("a", "127.0.0.1", port)
        assert len(uuids(c.AllocRequest(num_gpus=1))) == 1
        c.Release()
        c.close()
    finally:
        proc.terminate()
        proc.wait(10)


def test_an_unknown_policy_name_is_a_usage_error(nvml, tmp_path):
    proc = subprocess.run([str(VENV_BIN / "halvex_server"), "--port", "0", "--scheduler", "fifo"],
                          env=nvml.env(), cwd=tmp_path, capture_output=True, text=True, timeout=30)
    assert proc.returncode == 2 and "invalid choice: 'fifo'" in proc.stderr


HOLDER = """
import sys, time
from halvex.client import new_client
c = new_client(sys.argv[1], "127.0.0.1", int(sys.argv[2]))
reply = c.AllocRequest(num_gpus=1)
print("assigned" if reply.assigned else "unassigned", flush=True)
time.sleep(120)
"""


def start_holder(srv, nvml, tmp_path, job):
    return subprocess.Popen([sys.executable, "-c", HOLDER, job, str(srv.port)], env=nvml.env(),
                            cwd=tmp_path, stdout=subprocess.PIPE, text=True)


def kill(proc):
    proc.send_signal(signal.SIGKILL)
    proc.wait(10)


def test_a_vanished_process_gives_its_gpu_back(server, nvml, tmp_path):
    srv = server(1)
    holder = start_holder(srv, nvml, tmp_path, "holder")
    try:
        assert holder.stdout.readline().strip() == "assigned"
        waiting = Background(client(srv, "b"))
        settle()
        assert waiting.thread.is_alive()
    finally:
        kill(holder)
    assert waiting.result() is not None


def test_a_vanished_waiting_process_is_withdrawn(server, nvml, tmp_path):
    srv = server(1)
    a = client(srv, "a")
    held = uuids(a.AllocRequest())
    gone = start_holder(srv, nvml, tmp_path, "gone")
    try:
        settle()
        behind = Background(client(srv, "b"))
        settle()
    finally:
        kill(gone)
    settle()
    a.Release()
    assert behind.result() == held
