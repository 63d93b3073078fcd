"""Shared by the Lightning tests: a scripted Halvex client, the allocator's settings, a tiny
LightningModule and a runner for training programs in a child process on a real launcher pipe."""

import json
import os
import subprocess
import sys
import types

import lightning
import pytest
import torch

from tovik import env
from tovik import tovik as core

G = "GPU-0000000a-0000-0000-0000-000000000000"
H = "GPU-0000000b-0000-0000-0000-000000000000"
CPU, EXIT = env.STATUS_ALLOC_CPU, env.STATUS_JOB_EXIT


def reply(gpu=None):
    """An AllocRequest reply: assigned when it names a GPU."""
    infos = [types.SimpleNamespace(gpu_uuid=gpu)] if gpu else []
    return types.SimpleNamespace(assigned=bool(gpu), gpu_info_list=infos)


class ScriptedClient:
    """Answers AllocRequest from a list of GPU ids (None: nothing assigned; an exception is raised)."""

    def __init__(self, events, answers):
        self.events = events
        self.answers = answers

    def AllocRequest(self, **kwargs):
        self.events.append(("alloc", kwargs))
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer if isinstance(answer, types.SimpleNamespace) else reply(answer)

    def Release(self):
        self.events.append("release")


class Setting:
    """In-process settings of one run; `answer(...)` scripts the service."""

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
                            lambda *args: ScriptedClient(self.events, self.answers))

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


class Net(lightning.LightningModule):
    """A linear model, mean squared error, SGD."""

    def __init__(self, momentum=0.0):
        super().__init__()
        self.layer = torch.nn.Linear(3, 1)
        self.momentum = momentum

    def training_step(self, batch, batch_idx):
        x, y = batch
        return torch.nn.functional.mse_loss(self.layer(x), y)

    def configure_optimizers(self):
        return torch.optim.SGD(self.parameters(), lr=0.1, momentum=self.momentum)


# A training program for child processes: a scripted client (TEST_ANSWERS), an event
# log on standard output (one JSON line), and a linear model trained by the library's
# Trainer on 4 batches per epoch.
PROGRAM = r'''
import json, os, sys, types
import torch, lightning
from tovik import tovik as core, lightning as tl
from lightning_kit import Net

events, answers = [], json.loads(os.environ["TEST_ANSWERS"])
read_fd = int(os.environ["TEST_READ_FD"])

class Client:
    def AllocRequest(self, **kwargs):
        gpu = answers.pop(0) if answers else None
        events.append(["alloc", gpu])
        infos = [types.SimpleNamespace(gpu_uuid=gpu)] if gpu else []
        return types.SimpleNamespace(assigned=bool(gpu), gpu_info_list=infos)
    def Release(self):
        events.append(["release"])

core.new_client = lambda *args: Client()
real_save = tl.TVKCheckpoint._save_checkpoint
def save(self, trainer, path):
    real_save(self, trainer, path)
    events.append(["save", os.path.basename(path), trainer.global_step])
tl.TVKCheckpoint._save_checkpoint = save
real_write = os.write
def write(fd, data):
    events.append(["write", data.decode()])
    return real_write(fd, data)
tl.os = types.SimpleNamespace(write=write, path=os.path)

class Watch(lightning.Callback):
    def on_train_start(self, trainer, module):
        events.append(["start", trainer.current_epoch, trainer.global_step])

torch.manual_seed(0)
gen = torch.Generator().manual_seed(1)
data = torch.utils.data.TensorDataset(torch.randn(16, 3, generator=gen), torch.randn(16, 1, generator=gen))
model = Net(momentum=0.9)
trainer = tl.Trainer(max_epochs=int(os.environ.get("TEST_EPOCHS", "2")), callbacks=[Watch()],
                     logger=False, enable_progress_bar=False, enable_model_summary=False,
                     limit_train_batches=int(os.environ.get("TEST_BATCHES", "4")))
def report(**more):
    print(json.dumps(dict(events=events, **more)), flush=True)
try:
    trainer.fit(model, torch.utils.data.DataLoader(data, batch_size=4))
except SystemExit as e:
    report(exit=e.code)
    raise
report(weights=[p.tolist() for p in model.parameters()], epoch=trainer.current_epoch,
       step=trainer.global_step)
'''


def run_program(tmp_path, answers, start, restart=True, granularity="epoch", status="", **extra):
    """One run of PROGRAM on a fresh launcher pipe; returns (exit status, pipe bytes, report)."""
    tmp_path.mkdir(parents=True, exist_ok=True)
    read_fd, write_fd = os.pipe()
    child_env = {k: v for k, v in os.environ.items() if not k.startswith(("TVK_", "CUDA_"))}
    child_env.update({
        env.ENVKEY_USE_RESTART: "1" if restart else "", env.ENVKEY_PIPENO: str(write_fd),
        env.ENVKEY_GPUID: start, env.ENVKEY_JOB_UUID: "job-1", env.ENVKEY_JOB_STATUS: status,
        env.ENVKEY_CHECKPOINTS_TOPDIR: str(tmp_path / "ckpts"),
        env.ENVKEY_SWITCHING_GRANULARITY: granularity,
        "TEST_ANSWERS": json.dumps(answers), "TEST_READ_FD": str(read_fd), "PYTHONWARNINGS": "ignore",
        "PYTHONPATH": os.path.dirname(os.path.abspath(__file__))})
    child_env.update({k: str(v) for k, v in extra.items()})
    try:
        proc = subprocess.Popen([sys.executable, "-c", PROGRAM], env=child_env, cwd=tmp_path,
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
