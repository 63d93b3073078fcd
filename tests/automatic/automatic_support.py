"""Shared helpers of the automatic-mode tests: a fake GPU for in-place moves, a scripted allocator setting."""

import sys
import weakref
from pathlib import Path

import pytest
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "pytorch"))
from pytorch_support import UUIDS, Setting, reply  # noqa: E402


class FakeGpu:
    """CUDA devices for a CPU build, at the storage level.

    `UntypedStorage.cuda(i)` makes a real copy of the storage (in host memory)
    and records it as lying on cuda:i; a tensor whose storage is such a copy
    reports `device` cuda:i and `is_cuda` true. `UntypedStorage.cpu()` of a
    recorded copy makes a fresh, unrecorded copy; of a host storage it gives
    the storage itself, as PyTorch does. `torch.tensor(storage, device=cuda:i)`
    wraps the storage without copying. So every move really copies data, and
    identity, sharing, shape, strides and offsets can be checked on real
    tensors. Copies are counted per direction.
    """

    def __init__(self, monkeypatch):
        self.placed = {}  # data_ptr -> (weak ref to the recorded storage, index)
        self.copies = {"cuda": [], "cpu": 0}
        real_device = torch._C.TensorBase.device
        real_cuda = torch._C.TensorBase.is_cuda
        real_tensor = torch.tensor
        fake = self

        def device(t):
            d = real_device.__get__(t)
            index = fake.index_of(t)
            return d if index is None else torch.device("cuda", index)

        def is_cuda(t):
            return real_cuda.__get__(t) or fake.index_of(t) is not None

        def storage_cuda(storage, index=None):
            fake.copies["cuda"].append(index)
            return fake.put(storage.clone(), index)

        def storage_cpu(storage):
            if fake.where(storage) is None:
                return storage
            fake.copies["cpu"] += 1
            return storage.clone()

        def tensor(data, *args, **kwargs):
            if isinstance(kwargs.get("device"), torch.device) and kwargs["device"].type == "cuda":
                kwargs["device"] = "cpu"
            return real_tensor(data, *args, **kwargs)

        monkeypatch.setattr(torch.Tensor, "device", property(device), raising=False)
        monkeypatch.setattr(torch.Tensor, "is_cuda", property(is_cuda), raising=False)
        monkeypatch.setattr(torch.UntypedStorage, "cuda", storage_cuda)
        monkeypatch.setattr(torch.UntypedStorage, "cpu", storage_cpu)
        monkeypatch.setattr(torch, "tensor", tensor)

    def put(self, storage, index):
        self.placed[storage.data_ptr()] = (weakref.ref(storage), index)
        return storage

    def where(self, storage):
        entry = self.placed.get(storage.data_ptr())
        if entry is None or entry[0]() is not storage:
            return None
        return entry[1]

    def index_of(self, t):
        with torch._C.DisableTorchFunction():
            return self.where(t.untyped_storage())

    def tensor(self, index, *values, **kwargs):
        """A tensor on cuda:index holding `values`."""
        host = torch.tensor(list(values), **kwargs)
        storage = self.put(host.untyped_storage().clone(), index)
        out = torch.empty(0, dtype=host.dtype)
        out.set_(storage, 0, host.size(), host.stride())
        return out


@pytest.fixture
def gpu(monkeypatch):
    return FakeGpu(monkeypatch)


@pytest.fixture
def setting(tmp_path, monkeypatch):
    """In-process allocator settings, a scripted client and recorded CUDA calls."""
    return Setting(tmp_path, monkeypatch)


class Clock:
    """Stands in for the module's perf_counter."""

    def __init__(self, now=100.0):
        self.now = now

    def __call__(self):
        return self.now


class Stream:
    def __init__(self, auto, device):
        self.auto, self.device = auto, device

    def query(self):
        self.auto.events.append(("query", str(self.device)))
        return str(self.device) not in self.auto.busy


class Auto:
    """PyTorchAutomaticTVK after init, over a scripted client and recorded CUDA calls."""

    def __init__(self, setting, monkeypatch):
        from tovik import pemmet

        self.setting = setting
        self.events = setting.events
        self.replies = setting.replies
        self.busy = set()
        self.memory = {"allocated": 0, "reserved": 0}
        self.clock = Clock()
        self.cls = pemmet.PyTorchAutomaticTVK
        monkeypatch.setattr(pemmet, "perf_counter", self.clock)
        monkeypatch.setattr(torch.cuda, "default_stream", lambda device=None: Stream(self, device))
        monkeypatch.setattr(torch.cuda, "memory_allocated",
                            lambda device=None: self.memory["allocated"])
        monkeypatch.setattr(torch.cuda, "memory_reserved",
                            lambda device=None: self.memory["reserved"])
        self.cls.init()

    def grant(self, *indexes):
        """Queue one AllocRequest reply per index of the inherited GPU list."""
        for i in indexes:
            self.replies.append(reply([UUIDS[i]]))

    def names(self):
        return [e if isinstance(e, str) else e[0] for e in self.events]


@pytest.fixture
def auto(setting, monkeypatch):
    return Auto(setting, monkeypatch)
