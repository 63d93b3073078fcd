"""Shared by the trainer-adapter tests: the allocator's settings in this process with the scripted
Halvex client, and one run of a training program in a child process on a real launcher pipe."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from fakes.halvex_client import ScriptedClient
from fakes.halvex_client import alloc_reply as reply  # noqa: F401 (re-exported)
from tovik import env
from tovik import tovik as core

G = "GPU-0000000a-0000-0000-0000-000000000000"
H = "GPU-0000000b-0000-0000-0000-000000000000"
CPU, EXIT = env.STATUS_ALLOC_CPU, env.STATUS_JOB_EXIT


class Setting:
    """In-process settings of one run; `answer(...)` scripts the service (each allocator's client
    answers from the one script)."""

    def __init__(self, tmp_path, monkeypatch):
        self.events = []
        self.answers = []
        self.monkeypatch = monkeypatch
        self.top = tmp_path / "ckpts"
        for key in (env.ENVKEY_USE_RESTART, env.ENVKEY_WITHOUT_TVK, env.ENVKEY_HISTORY_PATH,
                    env.ENVKEY_JOB_STATUS, env.ENVKEY_SWITCHING_GRANULARITY):
            monkeypatch.delenv(key, raising=False)
        monkeypatch.setenv(env.ENVKEY_CHECKPOINTS_TOPDIR, str(self.top))
        monkeypatch.setenv(env.ENVKEY_JOB_UUID, "job-1")
        monkeypatch.setenv(env.ENVKEY_GPUID, CPU)
        monkeypatch.setenv(env.ENVKEY_PIPENO, "-1")
        monkeypatch.setattr(core, "new_client",
                            lambda *args: ScriptedClient(self.answers, on_call=self._note).new_client(*args))

    def _note(self, name, kwargs):
        if name == "AllocRequest":
            self.events.append(("alloc", kwargs))
        elif name == "Release":
            self.events.append("release")

    @property
    def job_dir(self):
        return self.top / "job-1"

    def answer(self, *answers):
        self.answers.extend(answers)
        return self

    def set(self, **values):
        names = {"restart": env.ENVKEY_USE_RESTART, "gpu": env.ENVKEY_GPUID,
                 "granularity": env.ENVKEY_SWITCHING_GRANULARITY, "status": env.ENVKEY_JOB_STATUS}
        for key, value in values.items():
            self.monkeypatch.setenv(names[key], value)
        return self


@pytest.fixture
def setting(tmp_path, monkeypatch):
    return Setting(tmp_path, monkeypatch)


# tamber's own lines on its standard error. The child's libraries print there too, in an order
# and a number that depend on the host (TensorFlow's start-up lines, for one): a test reads
# tamber's lines among them, never a line by its position.
TAMBER_LINE = re.compile(r"tamber received|Will use gpu_uuid: |`tamber` will release |Your program has "
                         r"exited |Received SIG|Kill the user program |Release the current device and exit")


def tamber_lines(text):
    """The lines of `text` (tamber's standard error) that tamber wrote, in their order."""
    return [line for line in text.splitlines() if TAMBER_LINE.match(line)]


def clean_env(base, **extra):
    """`base` without the system's settings, plus `extra` (as text)."""
    out = {k: v for k, v in base.items() if not k.startswith(("TVK_", "CUDA_", "HALVEX_"))}
    out.update({k: str(v) for k, v in extra.items()})
    return out


def reference_and_job(nvml, server, tmp_path, program, path, reference, settings=None,
                      timeout=280):
    """Runs `program` once by itself (with the settings `reference`) and once as a restart-mode
    job of `server` under tamber (with the settings `settings`). The program notes its runs in
    E2E_RUNS (one JSON line each) and writes its result to E2E_OUT. Returns (tamber's
    CompletedProcess, the job's notes, the job's result, the reference's result, the job's
    checkpoint top directory)."""
    script = tmp_path / "train.py"
    script.write_text(program)
    common = dict(PYTHONPATH=os.pathsep.join(map(str, path)), PYTHONWARNINGS="ignore",
                  TF_CPP_MIN_LOG_LEVEL="3")
    ref = subprocess.run([sys.executable, str(script)], cwd=tmp_path, timeout=120, capture_output=True,
                         text=True, env=clean_env(nvml.env(), E2E_OUT=tmp_path / "ref.json",
                                                  E2E_RUNS=tmp_path / "ref_runs.jsonl", **reference, **common))
    assert ref.returncode == 0, ref.stderr
    top = tmp_path / "ckpts"
    job = subprocess.run(
        [str(Path(sys.executable).parent / "tamber"), "--", "python3", str(script)], cwd=tmp_path,
        timeout=timeout, capture_output=True, text=True,
        env=clean_env(nvml.env(), TVK_USE_RESTART=1, TVK_SERVER_ADDR=server.address,
                      TVK_SERVER_PORT=server.port, TVK_CHECKPOINTS_TOPDIR=top, TVK_LOG_LEVEL="INFO",
                      E2E_OUT=tmp_path / "out.json", E2E_RUNS=tmp_path / "runs.jsonl", **common,
                      **(settings or {})))
    assert job.returncode == 0, job.stderr
    notes = [json.loads(line) for line in (tmp_path / "runs.jsonl").read_text().splitlines()]
    return (job, notes, json.loads((tmp_path / "out.json").read_text()),
            json.loads((tmp_path / "ref.json").read_text()), top)


def install_scripted_client():
    """In a child program: the service answers from TEST_ANSWERS (GPU ids, null: nothing
    assigned; none left: nothing assigned); returns the event list that it appends to."""
    events, answers = [], json.loads(os.environ["TEST_ANSWERS"])

    def note(name, kwargs):  # before the answer is taken
        if name == "AllocRequest":
            events.append(["alloc", answers[0] if answers else None])
        elif name == "Release":
            events.append(["release"])

    core.new_client = ScriptedClient(answers, then=None, on_call=note).new_client
    return events


def run_child(tmp_path, program, answers, start, restart=True, granularity="epoch", status="",
              path=(), **extra):
    """One run of `program` on a fresh launcher pipe; returns (exit status, pipe bytes, report).

    The program reads the service's answers from TEST_ANSWERS and prints its report as the
    last line of its standard output (JSON)."""
    tmp_path.mkdir(parents=True, exist_ok=True)
    read_fd, write_fd = os.pipe()
    child_env = clean_env(os.environ)
    child_env.update({
        **env.launcher_pipe_settings(read_fd, write_fd), env.ENVKEY_USE_RESTART: "1" if restart else "",
        env.ENVKEY_GPUID: start, env.ENVKEY_JOB_UUID: "job-1", env.ENVKEY_JOB_STATUS: status,
        env.ENVKEY_CHECKPOINTS_TOPDIR: str(tmp_path / "ckpts"),
        env.ENVKEY_SWITCHING_GRANULARITY: granularity, "TEST_ANSWERS": json.dumps(answers),
        "PYTHONWARNINGS": "ignore", "TF_CPP_MIN_LOG_LEVEL": "3", "PYTHONPATH": os.pathsep.join(path)})
    child_env.update({k: str(v) for k, v in extra.items()})
    try:
        proc = subprocess.Popen([sys.executable, "-c", program], env=child_env, cwd=tmp_path,
                                pass_fds=(write_fd,), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        os.close(write_fd)  # as the launcher does
        write_fd = None
        out, err = proc.communicate(timeout=120)
        chunks = []
        while chunk := os.read(read_fd, 4096):
            chunks.append(chunk)
    finally:
        os.close(read_fd)
        if write_fd is not None:
            os.close(write_fd)
    lines = out.strip().splitlines()
    assert lines, err
    return proc.returncode, b"".join(chunks), json.loads(lines[-1])
