"""Shared by the allocator tests: a concrete allocator, a scripted Halvex client, scripted
memory measurements and in-process settings (fixtures `settings` and `h`)."""

import os

import pytest

from halvex.proto import halvex_pb2 as pb2
from tovik import env
from tovik import tovik as core

U = [f"GPU-{i:08x}-1111-2222-3333-444444444444" for i in range(4)]
CPU = env.STATUS_ALLOC_CPU


def reply(*uuids, assigned=None):
    """An AllocRequest reply; assigned unless it names no GPU (or says otherwise)."""
    if assigned is None:
        assigned = bool(uuids)
    return pb2.AllocReply(assigned=assigned, gpu_info_list=[pb2.GPUInfo(gpu_uuid=u) for u in uuids])


class ScriptedClient:
    """Answers AllocRequest from a list of replies (an exception is raised); notes every call."""

    def __init__(self, events):
        self.events = events
        self.replies = []
        self.requests = []

    def AllocRequest(self, **kwargs):
        self.requests.append(kwargs)
        self.events.append("alloc")
        answer = self.replies.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def Release(self):
        self.events.append("release")
        if getattr(self, "release_error", None):
            raise self.release_error
        return pb2.ReleaseReply()


class Alloc(core.Tovik):
    """A framework adapter that only notes its hooks being called."""

    events = None  # a list shared with the scripted client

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


class Harness:
    def __init__(self, monkeypatch):
        self.events = []
        self.client = ScriptedClient(self.events)
        self.made = []  # arguments of each new_client call
        self.measured = []  # (uuid, pid) of each measurement
        self.usage = []  # answers of the measurements, in turn; None when empty
        monkeypatch.setattr(core, "new_client", self._new_client)
        monkeypatch.setattr(core, "get_gpu_memory_used_by_process_nvml", self._measure)
        monkeypatch.setattr(Alloc, "events", self.events)

    def _new_client(self, *args, **kwargs):
        assert not kwargs
        self.made.append(args)
        self.events.append("new_client")
        return self.client

    def _measure(self, uuid, pid):
        self.measured.append((uuid, pid))
        self.events.append("measure")
        return self.usage.pop(0) if self.usage else None

    def answer(self, *replies):
        self.client.replies.extend(replies)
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
