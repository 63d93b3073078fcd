"""Shared fixtures: the fake NVML, child-process environments and a real halvex_server."""

import ctypes
import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
FAKE_NVML_DIR = REPO / "tests" / "fakes" / "nvml"
VENV_BIN = Path(sys.executable).parent


def _build_fake_nvml():
    out = subprocess.run(["bash", str(FAKE_NVML_DIR / "build.sh")], check=True,
                         capture_output=True, text=True).stdout.strip()
    return Path(out)


FAKE_NVML = _build_fake_nvml()
# pynvml opens "libnvidia-ml.so.1" by name; once a library of that soname is
# loaded, the dynamic loader hands it out again, so this process gets the fake.
ctypes.CDLL(str(FAKE_NVML), mode=ctypes.RTLD_GLOBAL)


def gpu(i, total=16 * 2**30, free=None, processes=(), **extra):
    """One GPU of the fake NVML's configuration."""
    entry = {"name": "Fake GPU", "uuid": f"GPU-{i:08x}-0000-0000-0000-000000000000",
             "index": i, "bus_id": f"00000000:{i + 1:02x}:00.0", "total": total,
             "processes": list(processes)}
    if free is not None:
        entry["free"] = free
    entry.update(extra)
    return entry


class FakeNvml:
    """Writes the fake NVML's configuration; the environment names it."""

    def __init__(self, path):
        self.path = path
        self.log = path.with_suffix(".log")
        self.config = {"gpus": []}

    def set(self, gpus=None, fail=None):
        if gpus is not None:
            self.config["gpus"] = list(gpus)
        if fail is not None:
            self.config["fail"] = dict(fail)
        self.path.write_text(json.dumps(self.config))
        return self

    def gpus(self, n, **kw):
        return self.set([gpu(i, **kw) for i in range(n)])

    def uuids(self):
        return [g["uuid"] for g in self.config["gpus"]]

    def env(self, **extra):
        """Environment for a child process that sees the fake NVML."""
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = str(FAKE_NVML.parent)
        env["FAKE_NVML_CONFIG"] = str(self.path)
        env["FAKE_NVML_LOG"] = str(self.log)
        env["PATH"] = f"{VENV_BIN}{os.pathsep}{env.get('PATH', '')}"
        env.update(extra)
        return env


@pytest.fixture(autouse=True)
def gpu_locks(tmp_path_factory, monkeypatch):
    """A folder of GPU locks for this test alone: parallel tests' fake GPUs share UUIDs."""
    folder = tmp_path_factory.mktemp("gpu-locks")
    monkeypatch.setenv("HALVEX_GPU_LOCKS", str(folder))
    return folder


@pytest.fixture
def nvml(tmp_path, monkeypatch):
    fake = FakeNvml(tmp_path / "nvml.json").set([], {})
    monkeypatch.setenv("FAKE_NVML_CONFIG", str(fake.path))
    monkeypatch.setenv("FAKE_NVML_LOG", str(fake.log))
    return fake


@pytest.fixture
def hooks(monkeypatch):
    """Exit hooks registered by GPU finders, kept out of this process's real registry."""
    from halvex import drevan

    registered = []

    class Atexit:
        @staticmethod
        def register(fn):
            registered.append(fn)

    monkeypatch.setattr(drevan, "atexit", Atexit)
    return registered


def run_python(code, env, cwd, timeout=60, **kw):
    """Run `code` in a fresh interpreter of this venv (never from the source tree)."""
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, timeout=timeout,
                          capture_output=True, text=True, **kw)


class Server:
    def __init__(self, proc, port, state):
        self.proc = proc
        self.address = "127.0.0.1"
        self.port = port
        self.state = state  # the server's state file

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_server(env, cwd, *args):
    """A halvex_server on 127.0.0.1; its state file lies in `cwd` unless `args` name one."""
    if "--state" not in args:
        state = Path(cwd) / "halvex-state.db"
        n = 0
        while state.exists():
            n += 1
            state = Path(cwd) / f"halvex-state-{n}.db"
        args = ("--state", str(state), *args)
    state = args[list(args).index("--state") + 1]
    proc = subprocess.Popen([str(VENV_BIN / "halvex_server"), "--port", "0", *args], env=env,
                            cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    lines = []
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        lines.append(line)
        m = re.search(r"listening on [^ ]+:(\d+)", line)
        if m:
            # Keep draining stderr so the server never blocks on a full pipe.
            import threading
            threading.Thread(target=proc.stderr.read, daemon=True).start()
            return Server(proc, int(m.group(1)), state)
    proc.kill()
    raise RuntimeError("halvex_server did not start:\n" + "".join(lines))


@pytest.fixture
def server_factory(tmp_path):
    started = []

    def factory(env, *args):
        s = start_server(env, tmp_path, *args)
        started.append(s)
        return s

    yield factory
    for s in started:
        s.stop()


@pytest.fixture
def tmpfs(tmp_path):
    """mount(path, options): a tmpfs mounted at `path` (made when missing), unmounted at the end."""
    if os.geteuid() != 0:
        pytest.skip("mounting a file system needs root")
    mounted = []

    def mount(path, options):
        path.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(path)], check=True)
        mounted.append(path)
        return path

    yield mount
    for path in reversed(mounted):
        subprocess.run(["umount", "-l", str(path)], check=False)
