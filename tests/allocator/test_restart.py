"""Restart mode: each branch in a child process that writes to a real launcher pipe."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from allocator_kit import CPU, U, Alloc, h, reply, settings  # noqa: F401
from conftest import REPO
from tovik import env

JOB_EXIT = env.STATUS_JOB_EXIT

# The child: the scripted client answering every request with REPLY, a fixed measurement, and
# an adapter whose save_checkpoint notes whether the pipe already holds bytes
# (it holds its own copy of the read end for that). It runs STEPS, then prints
# what happened as one JSON line; an exit request is noted and raised again.
CHILD = textwrap.dedent("""
    import json, logging, os, select, sys
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr,
                        format="%(name)s|%(levelname)s|%(message)s")
    from fakes.halvex_client import ScriptedClient
    from tovik import tovik as core

    REPLY, FAIL_SAVE, READ_FD = {reply!r}, {fail_save!r}, int(os.environ["TEST_READ_FD"])
    events = []
    EVENT = {{"AllocRequest": "alloc", "Release": "release"}}
    client = ScriptedClient(then=REPLY, on_call=lambda name, kwargs: name in EVENT and events.append(EVENT[name]))
    core.new_client = client.new_client
    core.get_gpu_memory_used_by_process_nvml = lambda uuid, pid: 4096

    class Adapter(core.Tovik):
        def save_checkpoint(self):
            written = bool(select.select([READ_FD], [], [], 0)[0])
            events.append("save after write" if written else "save")
            if FAIL_SAVE:
                raise OSError("disk full")
        def load_checkpoint(self): pass
        def move_models_to_device(self): pass
        def move_tensor_to_device(self, tensor_data): return tensor_data
        def cleanup_device_resource(self): events.append("cleanup")

    ALWAYS, NO_RELEASE = core.ReleasePolicy.ALWAYS, core.ReleasePolicy.NO_RELEASE
    a = Adapter()
    def report(**more):
        print(json.dumps(dict(events=events, on_device=a.on_device, last=a.last_gpu_id,
                              memory=a.last_memory_usage, **more)), flush=True)
    try:
    {steps}
    except SystemExit as e:
        report(exit=e.code)
        raise
    except Exception as e:
        report(error=type(e).__name__)
        sys.exit(7)
    report()
""")


def run_child(tmp_path, start, steps, answer=(), fail_save=False, history=None):
    """Runs the child on a fresh pipe; returns (exit status, pipe bytes, report, log lines)."""
    read_fd, write_fd = os.pipe()
    child_env = dict(os.environ)
    child_env.update(env.launcher_pipe_settings(read_fd, write_fd))
    child_env.update({env.ENVKEY_USE_RESTART: "1",
                      env.ENVKEY_GPUID: start, env.ENVKEY_JOB_UUID: "job-7", "TEST_READ_FD": str(read_fd),
                      "PYTHONPATH": str(REPO / "tests")})
    child_env.pop(env.ENVKEY_HISTORY_PATH, None)
    if history:
        child_env[env.ENVKEY_HISTORY_PATH] = str(history)
    code = CHILD.format(reply=list(answer), fail_save=fail_save,
                        steps=textwrap.indent("\n".join(steps), "    "))
    try:
        proc = subprocess.Popen([sys.executable, "-c", code], env=child_env, cwd=tmp_path,
                                pass_fds=(read_fd, write_fd), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        os.close(write_fd)  # as the launcher does: the child's copy is the only one left
        write_fd = None
        out, err = proc.communicate(timeout=60)
        chunks = []
        while chunk := os.read(read_fd, 4096):  # to the end: the child has exited
            chunks.append(chunk)
    finally:
        os.close(read_fd)
        if write_fd is not None:
            os.close(write_fd)
    lines = [line for line in err.splitlines() if line.startswith("tovik.tovik|")]
    assert out.strip(), err
    return proc.returncode, b"".join(chunks), json.loads(out.strip().splitlines()[-1]), lines


CHANGE_LOGS = ["tovik.tovik|INFO|GPU id is different. Driver will try restart the program...",
               "tovik.tovik|DEBUG|  job_id: job-7"]

BRANCHES = {
    "CPU run gets a GPU": (
        CPU, [U[0]], ["a.on_device_begin()"], U[0], 0, ["alloc", "save"],
        CHANGE_LOGS + [f"tovik.tovik|DEBUG|  last_id: {CPU}", f"tovik.tovik|DEBUG|  gpu_id: {U[0]}"]),
    "GPU run falls back to the CPU": (
        U[0], [], ["a.on_device_begin()"], CPU, 0, ["alloc", "save"],
        CHANGE_LOGS + [f"tovik.tovik|DEBUG|  last_id: {U[0]}", f"tovik.tovik|DEBUG|  gpu_id: {CPU}"]),
    "GPU run gets another GPU": (
        U[0], [U[1], U[0]], ["a.on_device_begin()"], U[1], 0, ["alloc", "save"],
        CHANGE_LOGS + [f"tovik.tovik|DEBUG|  last_id: {U[0]}", f"tovik.tovik|DEBUG|  gpu_id: {U[1]}"]),
    "release": (
        U[0], [U[0]], ["a.on_device_begin()", "a.on_device_end()"], CPU, 1, ["alloc", "save"],
        ["tovik.tovik|INFO|Driver will restart the program to release GPU..."]),
    "job end": (
        U[0], [U[0]], ["a.on_device_begin()", "a.on_device_end(NO_RELEASE)", "a.finalize()"],
        JOB_EXIT, 0, ["alloc", "save"], []),
    "job end with an open unit": (U[1], [], ["a.finalize()"], JOB_EXIT, 0, ["save"], []),
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("start, answer, steps, message, status, events, logs", BRANCHES.values(),
                         ids=BRANCHES.keys())
def test_branch_writes_its_message_and_exits(tmp_path, start, answer, steps, message, status,
                                             events, logs):
    code, data, report, lines = run_child(tmp_path, start, steps, answer)
    assert data == message.encode("utf-8")  # no terminator, nothing else
    assert (code, report["exit"], report["events"]) == (status, status, events)
    assert lines == logs
    assert report["last"] == start  # not updated before the exit
    if "a.on_device_begin()" in steps and steps[-1] != "a.finalize()":
        assert report["on_device"] is True


NO_MESSAGE = {
    "same GPU again, units kept": (
        U[0], [U[0]], ["a.on_device_begin()", "a.on_device_end(release_policy=NO_RELEASE)"],
        ["alloc"], U[0], 4096),
    "CPU run, units on the CPU": (
        CPU, [], ["a.on_device_begin()", "a.on_device_end()", "a.on_device_begin(device='cpu')",
                  "a.on_device_end()", "a.finalize()"],
        ["alloc"], CPU, None),
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("start, answer, steps, events, last, memory", NO_MESSAGE.values(),
                         ids=NO_MESSAGE.keys())
def test_no_branch_writes_nothing(tmp_path, start, answer, steps, events, last, memory):
    code, data, report, lines = run_child(tmp_path, start, steps, answer)
    assert (code, data, lines) == (0, b"", [])
    assert report == {"events": events, "on_device": False, "last": last, "memory": memory}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("start, answer, steps, on_device", [
    (CPU, [U[0]], ["a.on_device_begin()"], True),
    (U[0], [U[0]], ["a.on_device_begin()", "a.on_device_end()"], True),
    (U[0], [], ["a.finalize()"], False),
], ids=["device change", "release", "job end"])
def test_failing_save_writes_nothing_and_does_not_exit(tmp_path, start, answer, steps, on_device):
    code, data, report, _ = run_child(tmp_path, start, steps, answer, fail_save=True)
    assert (code, data, report["error"], report["on_device"]) == (7, b"", "OSError", on_device)
    assert "exit" not in report


@pytest.mark.timeout(120)
def test_exit_passes_the_history_wrapper(tmp_path):
    history = tmp_path / "history.jsonl"
    code, data, report, _ = run_child(
        tmp_path, U[0], ["a.on_device_begin()", "a.on_device_end()"], [U[0]], history=history)
    assert (code, data, report["exit"]) == (1, CPU.encode(), 1)
    names = [json.loads(line)["name"] for line in history.read_text().splitlines()]
    assert names == ["Tovik.__init__", "Tovik.on_device_begin", "Tovik.on_device_end"]


# ---------------------------------------------------------------- a failing write, in process

@pytest.fixture
def restart(h, monkeypatch):
    monkeypatch.setenv(env.ENVKEY_USE_RESTART, "1")
    monkeypatch.setenv(env.ENVKEY_GPUID, U[0])
    exits = []
    monkeypatch.setattr(sys, "exit", exits.append)
    return exits


def closed_pipe(monkeypatch):
    read_fd, write_fd = os.pipe()
    for key, value in env.launcher_pipe_settings(read_fd, write_fd).items():
        monkeypatch.setenv(key, value)
    os.close(read_fd)
    return write_fd


def no_launcher(monkeypatch):
    monkeypatch.delenv(env.ENVKEY_PIPE_ID, raising=False)
    return -1


# A pipe whose reader is gone fails at the write, after the checkpoint; a process that no
# launcher started is told so before it saves a checkpoint that no run would load.
@pytest.mark.parametrize("pipe, error, saves", [
    (closed_pipe, BrokenPipeError, ["save"]),
    (no_launcher, OSError, []),
], ids=["closed read end", "no launcher"])
def test_failing_write_reaches_the_caller(h, restart, monkeypatch, pipe, error, saves):
    fd = pipe(monkeypatch)
    monkeypatch.setenv(env.ENVKEY_PIPENO, str(fd))
    try:
        a = Alloc()
        with pytest.raises(error):
            a.finalize()
        h.answer(reply(U[1]))
        with pytest.raises(error):
            a.on_device_begin()
    finally:
        if fd >= 0:
            os.close(fd)
    assert restart == [] and h.events == ["new_client", *saves, "alloc", *saves]
    assert a.on_device is True and a.last_gpu_id == U[0]

