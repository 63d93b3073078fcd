"""Shared helpers of the PyTorch adapter tests: the settings of an in-process allocator with
the scripted Halvex client, and recorders for the CUDA calls."""

import os

import pytest
import torch

from fakes.halvex_client import ScriptedClient, alloc_reply
import tovik.metrics
import tovik.tovik
from tovik import env

UUIDS = ["GPU-00000000-aaaa", "GPU-11111111-bbbb", "GPU-22222222-cccc"]


def reply(ids):
    """An AllocRequest reply: assigned GPUs, or nothing assigned for an empty list."""
    return alloc_reply(*ids)


class Recorded(torch.nn.Linear):
    """A real module whose moves are only recorded (there is no CUDA here)."""

    def __init__(self, events, *shape):
        super().__init__(*(shape or (3, 2)))
        self.events = events

    def to(self, device):
        self.events.append(("to", str(device)))
        return self


class Setting:
    def __init__(self, tmp_path, monkeypatch):
        self.events = []
        self.replies = []
        self.dir = tmp_path / "job" / "ckpt"
        self.monkeypatch = monkeypatch
        for key in (env.ENVKEY_USE_RESTART, env.ENVKEY_WITHOUT_TVK, env.ENVKEY_PIPENO):
            monkeypatch.delenv(key, raising=False)
        # The job's checkpoint directory is <top>/<job id>.
        monkeypatch.setenv(env.ENVKEY_CHECKPOINTS_TOPDIR, str(self.dir.parent))
        monkeypatch.setenv(env.ENVKEY_JOB_UUID, self.dir.name)
        monkeypatch.setenv(env.ENVKEY_GPUID, ",".join(UUIDS))
        # Each allocator gets its own client; all of them answer from `replies`.
        monkeypatch.setattr(tovik.tovik, "new_client",
                            lambda *args: ScriptedClient(self.replies, on_call=self._note).new_client(*args))
        monkeypatch.setattr(torch.backends.cuda, "is_built", lambda: True)
        monkeypatch.setattr(torch.cuda, "empty_cache", lambda: self.events.append("empty_cache"))
        monkeypatch.setattr(torch.cuda, "set_device",
                            lambda d: self.events.append(("set_device", str(d))))

        def measure(uuid, pid):
            self.events.append(("measure", uuid))
            return 1000

        monkeypatch.setattr(tovik.metrics, "get_gpu_memory_used_by_process_nvml", measure)
        if hasattr(tovik.tovik, "get_gpu_memory_used_by_process_nvml"):
            monkeypatch.setattr(tovik.tovik, "get_gpu_memory_used_by_process_nvml", measure)

    def _note(self, name, kwargs):
        if name == "AllocRequest":
            self.events.append((name, kwargs))
        elif name == "Release":
            self.events.append(name)

    def restart_mode(self, gpu_id):
        read, write = os.pipe()
        os.set_inheritable(write, True)
        self.monkeypatch.setenv(env.ENVKEY_USE_RESTART, "1")
        for key, value in env.launcher_pipe_settings(read, write).items():
            self.monkeypatch.setenv(key, value)
        self.monkeypatch.setenv(env.ENVKEY_GPUID, gpu_id)
        return read, write


@pytest.fixture
def setting(tmp_path, monkeypatch):
    """In-process allocator settings, a scripted client and recorded CUDA calls."""
    return Setting(tmp_path, monkeypatch)

