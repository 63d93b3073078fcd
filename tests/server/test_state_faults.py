"""A real halvex_server whose state file fails or is damaged: a full or read-only file system,
a file removed, truncated or garbled while it runs or between runs, and a second service on
the same GPUs."""

import os
import re
import signal
import subprocess
import threading
import time
import uuid

import grpc
import pytest

from conftest import VENV_BIN, FakeNvml, gpu
from halvex.client import TOKEN_METADATA_KEY, new_client
from halvex.proto import halvex_pb2 as pb2
from halvex.proto import halvex_pb2_grpc as pb2_grpc

pytestmark = pytest.mark.timeout(120)


class Service:
    """A halvex_server whose log goes to a file that the test reads."""

    def __init__(self, env, cwd, state, *args):
        self.state = str(state)
        self.log = cwd / f"server-{uuid.uuid4().hex[:6]}.log"
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen(
                [str(VENV_BIN / "halvex_server"), "--port", "0", "--state", self.state, *args],
                env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            m = re.search(r"listening on [^ ]+:(\d+)", self.text())
            if m:
                self.port = int(m.group(1))
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("halvex_server did not start:\n" + self.text())

    def text(self):
        return self.log.read_text()

    def wait_for(self, pattern, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if re.search(pattern, self.text()):
                return
            time.sleep(0.1)
        raise AssertionError(f"no {pattern!r} in the log:\n{self.text()}")

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def services(nvml):
    started = []

    def start(cwd, state, *args, env=None):
        s = Service(env or nvml.env(), cwd, state, *args)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


class Job:
    """A job that talks to the service through raw calls, to see each call's status."""

    def __init__(self, srv):
        self.id = str(uuid.uuid4())
        self.stub = pb2_grpc.HalvexStub(grpc.insecure_channel(f"127.0.0.1:{srv.port}"))
        self.key = uuid.uuid4().hex
        self.token = self.stub.CreateJob(pb2.CreateJobRequest(job_uuid=self.id, create_key=self.key),
                                         timeout=10).job_token
        self.md = ((TOKEN_METADATA_KEY, self.token),)

    def alloc(self, no_wait=False):
        reply = self.stub.AllocRequest(pb2.AllocRequestMessage(job_uuid=self.id, num_gpus=1, no_wait=no_wait),
                                       metadata=self.md, timeout=10)
        return [g.gpu_uuid for g in reply.gpu_info_list] if reply.assigned else None

    def release(self):
        self.stub.Release(pb2.ReleaseRequest(job_uuid=self.id), metadata=self.md, timeout=10)


def status(call):
    """(code, details) of a call that fails; None when it succeeds."""
    try:
        call()
    except grpc.RpcError as e:
        return e.code(), e.details()
    return None


def until(call, timeout=15):
    """Repeat `call` until it succeeds, for at most `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return call()
        except grpc.RpcError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


class Waiter:
    """A waiting AllocRequest of a client of the library on a thread."""

    def __init__(self, srv):
        self.client = new_client("", "127.0.0.1", srv.port)
        self.reply = self.error = None
        self.thread = threading.Thread(target=self._wait, daemon=True)
        self.thread.start()

    def _wait(self):
        try:
            self.reply = self.client.AllocRequest()
        except Exception as e:  # the service stopped under it: seen by result()
            self.error = e

    def result(self, timeout=20):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "still waiting"
        assert self.error is None
        return [g.gpu_uuid for g in self.reply.gpu_info_list] if self.reply.assigned else None


@pytest.fixture
def small_disk(tmp_path):
    """A 256 KiB tmpfs, unmounted at the end."""
    disk = tmp_path / "disk"
    disk.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(disk)], check=True)
    yield disk
    subprocess.run(["umount", "-l", str(disk)], check=False)


def fill(disk):
    with open(disk / "filler", "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass


@pytest.fixture
def ext4_disk(tmp_path):
    """A small ext4 on a loop device that goes read-only at its first error; unmounted at the end."""
    image, disk = tmp_path / "ext4.img", tmp_path / "ext4"
    disk.mkdir()
    subprocess.run(["truncate", "-s", "8M", str(image)], check=True)
    subprocess.run(["mkfs.ext4", "-q", "-O", "^has_journal", str(image)], check=True)
    loop = subprocess.run(["losetup", "-f", "--show", str(image)], check=True, capture_output=True,
                          text=True).stdout.strip()
    try:
        subprocess.run(["mount", "-o", "errors=remount-ro", loop, str(disk)], check=True)
        yield disk, os.path.basename(loop)
        subprocess.run(["umount", "-l", str(disk)], check=False)
    finally:
        subprocess.run(["losetup", "-d", loop], check=False)


def held_and_awaited(nvml, services, tmp_path, state):
    """A service on one GPU, a job that holds it and a client that waits for it."""
    nvml.gpus(1)
    srv = services(tmp_path, state)
    holder = Job(srv)
    held = holder.alloc()
    waiter = Waiter(srv)
    time.sleep(0.5)  # its request is queued
    return srv, holder, held, waiter


def fault_on_state(srv, holder, held, state, first):
    """While the state cannot be written: every call told in one line, nothing granted.

    `first` names the call whose write fails first: "creation" of a new job (which
    must leave no job) or "renewal" of the holder's creation (the holder keeps its token).
    The id of the job whose creation could not be written."""
    newcomer = str(uuid.uuid4())
    creations = {
        "creation": lambda: holder.stub.CreateJob(pb2.CreateJobRequest(job_uuid=newcomer, create_key="k"),
                                                  timeout=10),
        "renewal": lambda: holder.stub.CreateJob(pb2.CreateJobRequest(job_uuid=holder.id, create_key=holder.key),
                                                 timeout=10),
    }
    for name in (first, *(n for n in creations if n != first)):
        assert status(creations[name])[0] == grpc.StatusCode.UNAVAILABLE, name
    for _ in range(3):
        code, details = status(holder.release)
        assert code == grpc.StatusCode.UNAVAILABLE
        assert details.startswith(f"cannot write the state file {state}: ") and "\n" not in details
    assert holder.alloc(no_wait=True) == held  # still its own
    return newcomer


def one_error(srv, state):
    log = srv.text()
    assert "Traceback" not in log
    errors = [line for line in log.splitlines() if " ERROR " in line]
    assert len(errors) == 1 and f"cannot write the state file {state}" in errors[0], errors


def test_a_state_on_a_full_disk_is_told_and_works_again_by_itself(small_disk, nvml, services, tmp_path):
    state = small_disk / "state.db"
    srv, holder, held, waiter = held_and_awaited(nvml, services, tmp_path, state)
    fill(small_disk)
    try:
        newcomer = fault_on_state(srv, holder, held, state, "renewal")
        time.sleep(2)  # the service tries again meanwhile
        assert waiter.thread.is_alive()
    finally:
        os.unlink(small_disk / "filler")
    until(holder.release)
    assert waiter.result() == held
    # The job whose creation could not be written was never made.
    again = holder.stub.CreateJob(pb2.CreateJobRequest(job_uuid=newcomer, create_key="other"), timeout=10)
    assert again.job_token
    one_error(srv, state)
    assert "is written again" in srv.text()
    # What was written after the episode survives a restart: the waiter's grant holds its GPU.
    srv.stop(signal.SIGKILL)
    srv = services(tmp_path, state)
    assert Job(srv).alloc(no_wait=True) is None


def test_a_grant_whose_write_failed_is_told_once_the_state_is_written(small_disk, nvml, services, tmp_path):
    state = small_disk / "state.db"
    srv, holder, held, waiter = held_and_awaited(nvml, services, tmp_path, state)
    fill(small_disk)
    try:
        # The job is dropped and its GPU granted to the waiter in one batch, which cannot be written.
        code, _ = status(lambda: holder.stub.DeleteJob(pb2.DeleteJobRequest(job_uuid=holder.id),
                                                       metadata=holder.md, timeout=10))
        assert code == grpc.StatusCode.UNAVAILABLE
        time.sleep(2)
        assert waiter.thread.is_alive()
    finally:
        os.unlink(small_disk / "filler")
    assert waiter.result() == held
    one_error(srv, state)


def test_a_state_on_a_file_system_gone_read_only_is_told_in_one_line(ext4_disk, nvml, services, tmp_path):
    disk, device = ext4_disk
    state = disk / "state.db"
    srv, holder, held, waiter = held_and_awaited(nvml, services, tmp_path, state)
    with open(f"/sys/fs/ext4/{device}/trigger_fs_error", "w") as f:  # as the kernel does at an I/O error
        f.write("test")
    newcomer = fault_on_state(srv, holder, held, state, "creation")
    # No job was left of the creation: asked with another key, it is not "exists already".
    assert status(lambda: holder.stub.CreateJob(pb2.CreateJobRequest(job_uuid=newcomer, create_key="other"),
                                                timeout=10))[0] == grpc.StatusCode.UNAVAILABLE
    time.sleep(2)
    assert waiter.thread.is_alive()
    one_error(srv, state)
    srv.stop()
    assert srv.proc.returncode == 0


def damage(path, how):
    if how == "removed":
        os.unlink(path)
    elif how == "truncated":
        os.truncate(path, 0)
    elif how.startswith("garbled"):
        before = os.stat(path)
        with open(path, "r+b") as f:
            f.seek(100)
            f.write(os.urandom(64))
        if how == "garbled, its times put back":
            os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


def test_where_inotify_cannot_watch_a_garbled_wal_is_found_by_its_times(tmp_path, monkeypatch):
    from halvex import state

    def unavailable(path):
        raise OSError("inotify is not available here")

    monkeypatch.setattr(state, "WriteWatch", unavailable)
    store = state.StateStore(str(tmp_path / "state.db"))
    try:
        store.add_job("a", b"d" * 32, None, None)
        assert store.damage() is None
        damage(str(tmp_path / "state.db-wal"), "garbled")
        assert store.damage() == f"had its write-ahead file {tmp_path / 'state.db'}-wal garbled"
    finally:
        store.close()


# Damage while the service runs: noticed, the whole state written anew, nothing lost at the next start.
@pytest.mark.parametrize("target, how", [("", "removed"), ("", "truncated"), ("-wal", "removed"),
                                         ("-wal", "garbled"), ("-wal", "garbled, its times put back")])
def test_a_state_file_damaged_while_the_service_runs_is_written_anew(nvml, services, tmp_path, target, how):
    nvml.gpus(1)
    state = tmp_path / "state.db"
    srv = services(tmp_path, state)
    holder = Job(srv)
    assert holder.alloc() is not None
    damage(str(state) + target, how)
    srv.wait_for(r"ERROR .*state file .* while the service ran: written anew from memory", timeout=10)
    srv.stop(signal.SIGKILL)
    srv = services(tmp_path, state)
    assert Job(srv).alloc(no_wait=True) is None  # the holder's GPU is still its own
    assert "Traceback" not in srv.text()


# Damage between runs: what cannot be recovered stops the start with one line.
@pytest.mark.parametrize("stop, target, how, refusal", [
    ("kill", "-wal", "removed", "was not closed cleanly and its write-ahead file {state}-wal is missing"),
    ("kill", "-wal", "garbled", "cannot be read whole: its write-ahead file {state}-wal is damaged"),
    ("kill", "", "truncated", "is empty (the last run did not stop cleanly)"),
    ("kill", "", "removed", "is missing (the last run did not stop cleanly)"),
    ("clean", "", "truncated", "is empty (it held 1 jobs at the last stop)"),
    ("clean", "", "removed", "is missing (it held 1 jobs at the last stop)"),
    ("clean", "-wal", "removed", None),
])
def test_a_state_file_damaged_between_runs(nvml, services, tmp_path, stop, target, how, refusal):
    nvml.gpus(1)
    state = tmp_path / "state.db"
    srv = services(tmp_path, state)
    assert Job(srv).alloc() is not None
    srv.stop(signal.SIGKILL if stop == "kill" else signal.SIGTERM)
    if stop == "kill":
        assert os.path.getsize(f"{state}-wal") > 0
    if os.path.exists(str(state) + target):
        damage(str(state) + target, how)
    if refusal is None:
        srv = services(tmp_path, state)
        assert Job(srv).alloc(no_wait=True) is None
        return
    r = subprocess.run([str(VENV_BIN / "halvex_server"), "--port", "0", "--state", str(state)],
                       env=nvml.env(), cwd=tmp_path, capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    last = r.stderr.splitlines()[-1]
    assert last.startswith(f"halvex_server: the state file {state} {refusal.format(state=state)}")
    assert f"remove {state} and {state}.lock to start without its jobs" in last
    assert "Traceback" not in r.stderr


def test_one_service_per_gpu(nvml, services, tmp_path):
    nvml.gpus(2)
    first = services(tmp_path, tmp_path / "first.db")
    r = subprocess.run([str(VENV_BIN / "halvex_server"), "--port", "0", "--state", str(tmp_path / "second.db")],
                       env=nvml.env(), cwd=tmp_path, capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert r.stderr == (f"halvex_server: GPU {nvml.uuids()[0]} is managed by the halvex_server on port "
                        f"{first.port} (pid {first.proc.pid}); stop it first\n")
    others = FakeNvml(tmp_path / "others.json").set(
        [gpu(i, uuid=f"GPU-{i + 2:08x}-0000-0000-0000-000000000000") for i in range(2)], {})
    beside = services(tmp_path, tmp_path / "beside.db", env=others.env())
    assert Job(beside).alloc()[0] in others.uuids()
    assert Job(first).alloc()[0] in nvml.uuids()


@pytest.mark.parametrize("may_make", [True, False])
def test_the_gpu_locks_of_a_user_who_cannot_make_the_host_folder(monkeypatch, tmp_path, may_make):
    from halvex import server

    monkeypatch.setattr(server, "GPU_LOCKS", str(tmp_path / "run" / "halvex"))
    monkeypatch.setattr(server.os, "access", lambda path, mode: may_make)
    monkeypatch.setenv("HOME", str(tmp_path))
    expected = server.GPU_LOCKS if may_make else str(tmp_path / ".halvex" / "gpus")
    assert server.default_gpu_locks() == expected
