"""End to end: a PyTorch program written without the library, run by `tamber` in automatic
mode against a real halvex_server, and without the server (--without-tvk)."""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

SHIM = Path(__file__).resolve().parents[1] / "fakes" / "cuda"
TAMBER = str(Path(sys.executable).parent / "tamber")

PROGRAM = textwrap.dedent("""
    import logging, os, sys, time
    import torch

    logging.basicConfig(level=logging.DEBUG, format="%(created).3f %(name)s %(message)s")
    torch.set_num_threads(1)
    dev = torch.device("cuda")
    w = torch.ones(4, device=dev)
    for _ in range(3):
        w = w * 1.5
    print("sum", float(w.sum()), flush=True)
    end = time.monotonic() + float(os.environ["E2E_IDLE"])
    flag = os.environ.get("E2E_UNTIL")
    while time.monotonic() < end and not (flag and os.path.exists(flag)):  # idle: no torch call
        time.sleep(0.05)
    w = w + torch.ones(4, device=dev)
    print("sum", float(w.sum()), flush=True)
""")


def clean_env(base, **extra):
    out = {k: v for k, v in base.items() if not k.startswith(("TVK_", "CUDA_", "HALVEX_"))}
    out.update({k: str(v) for k, v in extra.items()})
    return out


class Job:
    """One `tamber` run; its standard error is read line by line as it comes."""

    def __init__(self, words, env, cwd):
        self.lines = []
        self.proc = subprocess.Popen([TAMBER, *words], env=env, cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line.rstrip("\n"))

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.times(text):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"no {text!r} in:\n" + "\n".join(self.lines))

    def times(self, text):
        """Times of the pemmet log records whose message is `text`."""
        out = []
        for line in self.lines:
            stamp, _, rest = line.partition(" ")
            if rest.endswith(text) and rest.startswith("tovik."):
                out.append(float(stamp))
        return out

    def finish(self, timeout):
        out = self.proc.stdout.read()
        self.proc.wait(timeout)
        self.reader.join(10)
        return out


def history(path):
    return [json.loads(line)["name"] for line in path.read_text().splitlines()]


@pytest.mark.timeout(240)
def test_gpu_acquired_at_first_use_and_given_back_when_idle(nvml, server_factory, tmp_path):
    nvml.gpus(1)
    server = server_factory(nvml.env())
    script = tmp_path / "train.py"
    script.write_text(PROGRAM)
    common = dict(PYTHONPATH=SHIM, FAKE_CUDA_MODE=1, TVK_ENABLE_AUTO=1, TVK_LOG_LEVEL="DEBUG",
                  TVK_SERVER_ADDR=server.address, TVK_SERVER_PORT=server.port,
                  TVK_CHECKPOINTS_TOPDIR=tmp_path / "ckpts")
    hist, flag = tmp_path / "a.jsonl", tmp_path / "second-acquired"
    first = Job(["--history-path", str(hist), "--", "python3", str(script)],
                clean_env(nvml.env(), E2E_IDLE=90, E2E_UNTIL=flag, **common), tmp_path)
    second = None
    try:
        first.wait_for("Acquired cuda:0", 120)
        # The only GPU is held: a second job waits until the first one's idle release.
        second = Job(["--", "python3", str(script)], clean_env(nvml.env(), E2E_IDLE=0, **common),
                     tmp_path)
        second.wait_for("Acquired cuda:0", 120)
        flag.touch()  # the first job stays idle until then
        out_first = first.finish(180)
        out_second = second.finish(60)
    finally:
        for job in (first, second):
            if job is not None and job.proc.poll() is None:
                job.proc.kill()
                job.proc.wait()
    assert first.proc.returncode == 0, "\n".join(first.lines)
    assert second.proc.returncode == 0, "\n".join(second.lines)
    assert out_first.split() == ["sum", "13.5", "sum", "17.5"] and out_second.split() == out_first.split()

    acquired, released = first.times("Acquired cuda:0"), first.times("Release GPU done")
    assert len(acquired) == 2 and len(released) == 1, "\n".join(first.lines)
    assert acquired[0] < released[0] < acquired[1]
    assert released[0] - acquired[0] >= 2.0  # not before the idle timeout
    assert first.times("Evacuate cuda:0 done") and first.times("Received SIGUSR1.")
    # The second job got the GPU only after the first gave it back, while the first still ran.
    got, releasing = second.times("Acquired cuda:0"), first.times("Release GPU...")
    assert len(got) == 1 and releasing[0] <= got[0] < acquired[1]

    names = history(hist)
    assert names.count("PyTorchTovik.on_device_begin") == 2
    assert names.count("PyTorchTovik.on_device_end") == 2  # the idle release and finalize
    assert names.count("PyTorchAutomaticTovik.finalize") == 1
    assert names.index("PyTorchAutomaticTovik.finalize") > max(
        i for i, n in enumerate(names) if n == "PyTorchTovik.on_device_begin")


@pytest.mark.timeout(120)
def test_without_the_server_the_history_shows_cuda_use(nvml, tmp_path):
    nvml.gpus(1)
    script = tmp_path / "train.py"
    script.write_text(PROGRAM)
    hist = tmp_path / "h.jsonl"
    env = clean_env(nvml.env(), PYTHONPATH=SHIM, FAKE_CUDA_MODE=1, TVK_ENABLE_AUTO=1, E2E_IDLE=6,
                    TVK_CHECKPOINTS_TOPDIR=tmp_path / "ckpts")
    r = subprocess.run([TAMBER, "--without-tvk", "--history-path", str(hist), "--", "python3",
                        str(script)], env=env, cwd=tmp_path, capture_output=True, text=True,
                       timeout=100)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["sum", "13.5", "sum", "17.5"]
    assert "tovik.ulvane on_devce_end() in no-op mode" in r.stderr
    names = [n for n in history(hist) if n.startswith("NoopTovik.")]
    assert names == ["NoopTovik.__init__", "NoopTovik.on_device_begin", "NoopTovik.on_device_end",
                     "NoopTovik.on_device_begin", "NoopTovik.finalize"]


# torchrun would hand its own options to the entry module, and its workers do not inherit the
# launcher's pipe; the launcher's SIGUSR1 reaches the worker, and torchrun, which would die of
# it, gets none.
@pytest.mark.timeout(240)
def test_under_torchrun_with_one_rank(nvml, server_factory, tmp_path):
    nvml.gpus(1)
    server = server_factory(nvml.env())
    script = tmp_path / "train.py"
    script.write_text(PROGRAM)
    env = clean_env(nvml.env(), PYTHONPATH=SHIM, FAKE_CUDA_MODE=1, TVK_ENABLE_AUTO=1, TVK_LOG_LEVEL="DEBUG",
                    TVK_SERVER_ADDR=server.address, TVK_SERVER_PORT=server.port, E2E_IDLE=4,
                    TVK_CHECKPOINTS_TOPDIR=tmp_path / "ckpts",
                    PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}")
    job = Job(["--", "torchrun", "--standalone", "--nproc-per-node=1", str(script)], env, tmp_path)
    try:
        out = job.finish(200)
    finally:
        if job.proc.poll() is None:
            job.proc.kill()
            job.proc.wait()
    assert job.proc.returncode == 0, "\n".join(job.lines)
    assert out.split() == ["sum", "13.5", "sum", "17.5"]
    acquired, released = job.times("Acquired cuda:0"), job.times("Release GPU done")
    assert len(acquired) == 2 and released and acquired[0] < released[0] < acquired[1], "\n".join(job.lines)
    assert job.times("Received SIGUSR1.")
