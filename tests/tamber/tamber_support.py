"""The launcher under test: real `tamber` processes, test programs as children, an event log."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
HELPERS = HERE / "helpers"
CHILD = HELPERS / "child.py"
DRIVER = HELPERS / "driver.py"
VENV_BIN = Path(sys.executable).parent

sys.path.insert(0, str(HELPERS))
import events  # noqa: E402

GPU_A = "GPU-0000000a-0000-0000-0000-000000000000"
GPU_B = "GPU-0000000b-0000-0000-0000-000000000000"


class Launcher:
    """Runs `tamber` (or the scripted-client driver) in tmp_path with a fresh environment."""

    def __init__(self, tmp_path, nvml):
        self.tmp = tmp_path
        self.events_path = tmp_path / "events.jsonl"
        self.top = tmp_path / "ckpts"
        self.home = tmp_path / "home"
        self.home.mkdir()
        env = nvml.env()
        for key in list(env):
            if key.startswith(("TVK_", "CUDA_", "HALVEX_")):
                del env[key]
        env.update(TEST_EVENTS=str(self.events_path), TVK_CHECKPOINTS_TOPDIR=str(self.top),
                   TVK_LOG_LEVEL="DEBUG", HOME=str(self.home),
                   PYTHONPATH=str(HELPERS))
        self.env = env

    def command(self, words, client):
        if client is None:
            return [str(VENV_BIN / "tamber"), *words]
        return [sys.executable, str(DRIVER), *words]

    def _env(self, plan, client, extra):
        env = dict(self.env)
        if plan is not None:
            env["TEST_PLAN"] = json.dumps(plan)
        if client is not None:
            env["TEST_CLIENT"] = json.dumps(client)
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def run(self, words, plan=None, client=None, timeout=60, **extra):
        """Run to the end; returns the CompletedProcess (text output)."""
        return subprocess.run(self.command(words, client), env=self._env(plan, client, extra),
                              cwd=self.tmp, capture_output=True, text=True, timeout=timeout)

    def start(self, words, plan=None, client=None, **extra):
        return subprocess.Popen(self.command(words, client), env=self._env(plan, client, extra),
                                cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)

    def events(self, kind=None):
        evs = events.read(self.events_path)
        return [e for e in evs if kind is None or e["ev"] == kind]

    def wait_event(self, kind, count=1, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.events(kind)
            if len(found) >= count:
                return found
            time.sleep(0.02)
        raise AssertionError(f"no {kind!r} event; events: {self.events()}")

    def child(self, *args):
        return ["python3", str(CHILD), *args]


def gpus_a_b(nvml):
    return nvml.set([{"name": "Fake GPU", "uuid": u, "index": i, "bus_id": f"00000000:0{i + 1}:00.0",
                      "total": 16 * 2**30, "processes": []} for i, u in enumerate((GPU_A, GPU_B))])


# A fixture of this folder; test modules import it (a conftest.py here would
# shadow the top-level one, which other tests import as `conftest`).
@pytest.fixture
def launcher(tmp_path, nvml):
    gpus_a_b(nvml)
    return Launcher(tmp_path, nvml)


def one_gpu_service(nvml, server_factory, tmp_path, program):
    """A halvex_server over one fake GPU and `program` written to train.py; (server, script, GPU)."""
    nvml.gpus(1)
    server = server_factory(nvml.env())
    script = tmp_path / "train.py"
    script.write_text(program)
    return server, script, nvml.uuids()[0]


def finish(proc, timeout=30):
    """Wait for a started launcher; returns (status, stdout, stderr)."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise
    return proc.returncode, out, err


def send(proc, sig):
    os.kill(proc.pid, sig)


SIGINT, SIGTERM = signal.SIGINT, signal.SIGTERM
