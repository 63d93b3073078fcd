"""Shared by the allocator tests: a concrete allocator, the scripted Halvex client, scripted
memory measurements and in-process settings (fixtures `settings` and `h`)."""

import os

import pytest

from fakes.halvex_client import ScriptedClient
from fakes.halvex_client import alloc_reply as reply  # noqa: F401 (re-exported)
from tovik import env
from tovik import tovik as core

U = [f"GPU-{i:08x}-1111-2222-3333-444444444444" for i in range(4)]
CPU = env.STATUS_ALLOC_CPU


class Alloc(core.Tovik):
    """A framework adapter that only notes its hooks being called."""

    events = None  # a list shared with the scripted client's calls

    def save_checkpoint(self):
        self.events.append("save")

    def load_checkpoint(self):
        self.events.append("load")

    def move_models_to_device(self):
        self.events.append("move")

    def move_tensor_to_device(self, tensor_data):
        return tensor_data

    def cleanup_device_resource(self):
        self.events.append("cleanup")


# The client's calls as the allocator tests' event log names them.
EVENT = {"new_client": "new_client", "AllocRequest": "alloc", "Release": "release"}


class Harness:
    def __init__(self, monkeypatch):
        self.events = []
        self.client = ScriptedClient(on_call=lambda name, kwargs: self.events.append(EVENT[name]))
        self.measured = []  # (uuid, pid) of each measurement
        self.usage = []  # answers of the measurements, in turn; None when empty
        monkeypatch.setattr(core, "new_client", self.client.new_client)
        monkeypatch.setattr(core, "get_gpu_memory_used_by_process_nvml", self._measure)
        monkeypatch.setattr(Alloc, "events", self.events)

    @property
    def made(self):
        """The arguments of each new_client call."""
        return [tuple(kwargs.values()) for kwargs in self.client.requests("new_client")]

    def _measure(self, uuid, pid):
        self.measured.append((uuid, pid))
        self.events.append("measure")
        return self.usage.pop(0) if self.usage else None

    def answer(self, *replies):
        self.client.answer(*replies)
        return self


@pytest.fixture
def settings(monkeypatch, tmp_path):
    """In-process mode with every setting given; returns the values."""
    values = {
        env.ENVKEY_PIPENO: "9", env.ENVKEY_JOB_UUID: "job-42", env.ENVKEY_SERVER_ADDR: "10.0.0.7",
        env.ENVKEY_SERVER_PORT: "6000", env.ENVKEY_CHECKPOINTS_TOPDIR: str(tmp_path / "ckpt"),
        env.ENVKEY_SWITCHING_GRANULARITY: "batch", env.ENVKEY_JOB_STATUS: "status-x",
        env.ENVKEY_GPUID: U[2],
    }
    for key in (env.ENVKEY_USE_RESTART, env.ENVKEY_HISTORY_PATH, env.ENVKEY_WITHOUT_TVK):
        monkeypatch.delenv(key, raising=False)
    for key, value in values.items():
        monkeypatch.setenv(key, value)
    return values


@pytest.fixture
def h(monkeypatch, settings):
    return Harness(monkeypatch)


PID = os.getpid()
