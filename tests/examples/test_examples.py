"""The examples as a user runs them: under tamber against a real halvex_server with fake
GPUs, in every mode, each to the end with the weights of an uninterrupted run."""

import json
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import pytest
import torch

from conftest import REPO, VENV_BIN

SHIM = REPO / "tests" / "fakes" / "cuda"
TRAIN = str(REPO / "examples" / "train.py")
TRAIN_AUTO = str(REPO / "examples" / "train_auto.py")
TAMBER = str(VENV_BIN / "tamber")
EPOCHS = 3

# Holds a GPU of the service until the file named by its argument exists.
HOLDER = """
import os, sys, time
from tovik.pytorch import PyTorchTovik
tvk = PyTorchTovik(device="cuda")
tvk.on_device_begin()
print("holding", flush=True)
while not os.path.exists(sys.argv[1]):
    time.sleep(0.05)
tvk.on_device_end()
tvk.finalize()
"""


def clean_env(base, **extra):
    out = {k: v for k, v in base.items() if not k.startswith(("TVK_", "CUDA_", "HALVEX_"))}
    out.update({k: str(v) for k, v in extra.items()})
    return out


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """Weights of an uninterrupted run: the example started as a plain program, no launcher."""
    out = tmp_path_factory.mktemp("reference") / "weights.pt"
    env = clean_env(os.environ, PATH=f"{VENV_BIN}{os.pathsep}{os.environ.get('PATH', '')}",
                    TVK_WITHOUT_TVK=1)
    done = subprocess.run(["python3", TRAIN, str(EPOCHS), "--save", str(out)], env=env,
                          cwd=out.parent, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert epochs_run(done.stdout) == [(e, "cpu") for e in range(EPOCHS)]
    return torch.load(out, weights_only=True)


def epochs_run(stdout):
    """(epoch, device) of each "epoch N on DEVICE" line, in order."""
    return [(int(m[1]), m[2]) for m in re.finditer(r"^epoch (\d+) on (\S+):", stdout, re.M)]


def same_weights(path, reference):
    final = torch.load(path, weights_only=True)
    return final.keys() == reference.keys() and all(torch.equal(final[k], reference[k])
                                                    for k in final)


class Jobs:
    """`tamber` jobs of one test: a fresh environment over the fake NVML and the CUDA shim."""

    def __init__(self, nvml, tmp_path, server=None, **extra):
        self.tmp = tmp_path
        self.env = clean_env(nvml.env(), PYTHONPATH=SHIM, TVK_CHECKPOINTS_TOPDIR=tmp_path / "ckpts",
                             HOME=tmp_path, **extra)
        if server is not None:
            self.env.update(TVK_SERVER_ADDR=server.address, TVK_SERVER_PORT=str(server.port))
        self.procs = []

    def start(self, words, **extra):
        proc = subprocess.Popen([TAMBER, *words], env={**self.env, **{k: str(v) for k, v in extra.items()}},
                                cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(proc)
        return proc

    def run(self, words, timeout=240, **extra):
        proc = self.start(words, **extra)
        out, err = proc.communicate(timeout=timeout)
        assert proc.returncode == 0, err
        return out, err

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


@pytest.fixture
def jobs(nvml, tmp_path):
    made = []

    def make(*args, **kw):
        made.append(Jobs(nvml, tmp_path, *args, **kw))
        return made[-1]

    yield make
    for j in made:
        j.stop()


def hold_the_gpu(jobs, tmp_path):
    """A job of the service that holds its GPU until the returned flag file is made."""
    script = tmp_path / "holder.py"
    script.write_text(HOLDER)
    flag = tmp_path / "release"
    proc = jobs.start(["--", "python3", str(script), str(flag)])
    assert proc.stdout.readline() == "holding\n", proc.stderr.read()
    return proc, flag


TORCHRUN = ["torchrun", "--standalone", "--nproc-per-node=1"]
MODES = {
    # options, the program's launcher, settings, the device each epoch names: in-process mode
    # sees every GPU, a restarted run only its own one; without the service the program picks
    # "cuda".
    "in-process": ([], ["python3"], {}, r"cuda:[01]"),
    "restart": ([], ["python3"], {"TVK_USE_RESTART": 1}, r"cuda:0"),
    "restart under torchrun": ([], TORCHRUN, {"TVK_USE_RESTART": 1}, r"cuda:0"),
    "without the service": (["--without-tvk"], ["python3"], {}, r"cuda"),
}


@pytest.mark.timeout(300)
@pytest.mark.parametrize("mode", MODES)
def test_train_runs_to_the_end_in_every_mode(mode, reference, nvml, server_factory, tmp_path, jobs):
    nvml.gpus(2)
    server = server_factory(nvml.env())
    options, launcher, extra, device = MODES[mode]
    out, err = jobs(server, **extra).run(
        [*options, "--", *launcher, TRAIN, str(EPOCHS), "--save", str(tmp_path / "w.pt")])
    # Every epoch ran once, on a GPU: restart mode resumed each run from its checkpoint.
    ran = epochs_run(out)
    assert [e for e, _ in ran] == list(range(EPOCHS)), err
    assert all(re.fullmatch(device, d) for _, d in ran), ran
    assert same_weights(tmp_path / "w.pt", reference)
    if mode.startswith("restart"):
        # Each epoch after the first began on the CPU (its GPU given back) and restarted onto a GPU.
        assert err.count("Will use gpu_uuid: ") == EPOCHS - 1, err


@pytest.mark.timeout(300)
@pytest.mark.parametrize("restart", [0, 1], ids=["in-process", "restart"])
def test_device_any_trains_on_the_cpu_while_no_gpu_is_free(restart, reference, nvml,
                                                           server_factory, tmp_path, jobs):
    nvml.gpus(1)
    job = jobs(server_factory(nvml.env()))
    holder, flag = hold_the_gpu(job, tmp_path)
    out, err = job.run(["--", "python3", TRAIN, str(EPOCHS), "--save", str(tmp_path / "w.pt")],
                       TVK_USE_RESTART=restart)
    flag.touch()
    assert epochs_run(out) == [(e, "cpu") for e in range(EPOCHS)], err
    assert same_weights(tmp_path / "w.pt", reference)
    assert holder.wait(60) == 0


@pytest.mark.timeout(300)
@pytest.mark.parametrize("restart", [0, 1], ids=["in-process", "restart"])
def test_device_cuda_waits_for_a_gpu(restart, reference, nvml, server_factory, tmp_path, jobs):
    nvml.gpus(1)
    job = jobs(server_factory(nvml.env()))
    holder, flag = hold_the_gpu(job, tmp_path)
    proc = job.start(["--", "python3", TRAIN, str(EPOCHS), "--device", "cuda",
                      "--save", str(tmp_path / "w.pt")], TVK_USE_RESTART=restart)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
    reader.start()
    try:
        proc.wait(3)
    except subprocess.TimeoutExpired:
        pass
    assert lines == [] and proc.poll() is None  # nothing trained while the only GPU is held
    flag.touch()
    err = proc.stderr.read()
    assert proc.wait(240) == 0, err
    reader.join(30)
    assert epochs_run("".join(lines)) == [(e, "cuda:0") for e in range(EPOCHS)], err
    assert same_weights(tmp_path / "w.pt", reference)
    assert holder.wait(60) == 0


@pytest.mark.timeout(300)
def test_two_jobs_share_one_gpu_in_restart_mode(reference, nvml, server_factory, tmp_path, jobs):
    nvml.gpus(1)
    job = jobs(server_factory(nvml.env()), TVK_USE_RESTART=1)
    procs = [job.start(["--", "python3", TRAIN, str(EPOCHS), "--save", str(tmp_path / f"w{n}.pt")])
             for n in range(2)]
    for n, proc in enumerate(procs):
        out, err = proc.communicate(timeout=240)
        assert proc.returncode == 0, err
        assert [e for e, _ in epochs_run(out)] == list(range(EPOCHS)), err
        assert same_weights(tmp_path / f"w{n}.pt", reference)


def history(path):
    return [json.loads(line)["name"] for line in path.read_text().splitlines()]


@pytest.mark.timeout(300)
def test_train_auto_gives_the_gpu_back_between_epochs(reference, nvml, server_factory, tmp_path, jobs):
    nvml.gpus(1)
    hist = tmp_path / "history.jsonl"
    job = jobs(server_factory(nvml.env()), TVK_ENABLE_AUTO=1, FAKE_CUDA_MODE=1)
    out, err = job.run(["--history-path", str(hist), "--", "python3", TRAIN_AUTO, str(EPOCHS),
                        "--pause", "4", "--save", str(tmp_path / "w.pt")])
    assert epochs_run(out) == [(e, "cuda") for e in range(EPOCHS)], err
    assert same_weights(tmp_path / "w.pt", reference)
    # Idle between epochs: the GPU went back, and the tensors came back to it at the next one.
    assert history(hist).count("PyTorchTovik.on_device_begin") >= 2


@pytest.mark.timeout(300)
def test_restart_mode_names_an_unwritable_checkpoint_directory_before_training(nvml, server_factory,
                                                                               tmp_path, jobs, tmpfs):
    nvml.gpus(1)
    job = jobs(server_factory(nvml.env()), TVK_USE_RESTART=1)
    top = tmpfs(tmp_path / "ckpts", "ro,size=1m")
    proc = job.start(["--", "python3", TRAIN, str(EPOCHS), "--save", str(tmp_path / "w.pt")])
    out, err = proc.communicate(timeout=240)
    assert proc.returncode != 0
    assert epochs_run(out) == []
    assert re.search(rf"^OSError: Cannot write checkpoints to the checkpoint directory {top}/\S+: "
                     r"Read-only file system \(restart mode saves one there; point "
                     r"TVK_CHECKPOINTS_TOPDIR or tamber --checkpoints-topdir at a writable "
                     r"directory\)$", err, re.M), err
