"""Test-only CUDA shim for end-to-end child processes (put this folder on PYTHONPATH).

torch here is a CPU build. Once torch is imported, the CUDA calls that the system
makes run on the CPU: the device count is the number of the fake NVML's GPUs
that CUDA_VISIBLE_DEVICES lets through (all when it is unset; CUDA's rule: the
list ends at its first entry that names no GPU), a move to "cuda:N" lands on
the CPU, torch counts as built with CUDA, and set_device, the cache and the
CUDA generators do nothing.

With FAKE_CUDA_MODE=1 (automatic-mode children) the move to the CPU happens in
a torch-function mode at the bottom of the mode stack instead, so that a mode
entered later (the automatic mode's) still sees the CUDA devices a program names.
"""

import importlib.abc
import importlib.machinery
import json
import os
import sys


def _visible_gpus():
    path = os.environ.get("FAKE_NVML_CONFIG")
    uuids = []
    if path and os.path.exists(path):
        with open(path) as f:
            uuids = [g["uuid"] for g in json.load(f).get("gpus", [])]
    listed = os.environ.get("CUDA_VISIBLE_DEVICES")
    if listed is None:
        return uuids
    out = []
    for entry in (e.strip() for e in listed.split(",")):
        if entry.isdigit() and int(entry) < len(uuids):
            match = [uuids[int(entry)]]
        else:
            match = [u for u in uuids if entry.startswith("GPU-") and u.startswith(entry)]
        if len(match) != 1 or match[0] in out:
            break
        out.append(match[0])
    return out


def _patch(torch):
    def host(device):
        if isinstance(device, torch.device):
            return torch.device("cpu") if device.type == "cuda" else device
        if isinstance(device, str) and device.startswith("cuda"):
            return "cpu"
        if isinstance(device, int) and not isinstance(device, bool):
            return "cpu"  # a bare index names a CUDA device
        return device

    if os.environ.get("FAKE_CUDA_MODE") == "1":
        _push_host_mode(torch, host)
    else:
        tensor_to = torch.Tensor.to

        def to(self, *args, **kwargs):
            args = [host(a) for a in args]
            if "device" in kwargs:
                kwargs["device"] = host(kwargs["device"])
            return tensor_to(self, *args, **kwargs)

        torch.Tensor.to = to
        torch.Tensor.cuda = lambda self, *args, **kwargs: self
        torch.nn.Module.cuda = lambda self, *args, **kwargs: self

    cuda = torch.cuda
    torch.backends.cuda.is_built = lambda: True
    cuda.device_count = lambda: len(_visible_gpus())
    cuda.is_available = lambda: cuda.device_count() > 0
    cuda.set_device = lambda device: None
    cuda.current_device = lambda: 0
    cuda.synchronize = lambda device=None: None
    cuda.empty_cache = lambda: None
    state = torch.zeros(16, dtype=torch.uint8)
    cuda.get_rng_state = lambda device="cuda": state.clone()
    cuda.get_rng_state_all = lambda: [state.clone() for _ in range(cuda.device_count())]
    cuda.set_rng_state = lambda new_state, device="cuda": None
    cuda.set_rng_state_all = lambda new_states: None
    cuda.manual_seed = cuda.manual_seed_all = lambda seed: None
    cuda.default_stream = lambda device=None: _DoneStream()
    for name in ("memory_allocated", "max_memory_allocated", "memory_reserved",
                 "max_memory_reserved"):
        setattr(cuda, name, lambda device=None: 0)


class _DoneStream:
    def query(self):
        return True

    def synchronize(self):
        pass


def _push_host_mode(torch, host):
    """A mode under every other one: device arguments naming CUDA become the CPU."""
    from torch.overrides import TorchFunctionMode

    class OnHost(TorchFunctionMode):
        def __torch_function__(self, func, types, args=(), kwargs=None):
            kwargs = dict(kwargs or {})
            if func is torch.Tensor.cuda:
                return args[0]
            if func is not torch.device:
                args = [host(a) if isinstance(a, (str, torch.device)) else a for a in args]
                if "device" in kwargs:
                    kwargs["device"] = host(kwargs["device"])
            return func(*args, **kwargs)

    OnHost().__enter__()


class _TorchHook(importlib.abc.MetaPathFinder):
    """Patches torch right after its package has been executed."""

    def find_spec(self, name, path, target=None):
        if name != "torch":
            return None
        sys.meta_path.remove(self)
        found = importlib.machinery.PathFinder.find_spec(name, path)
        if found is None or found.loader is None:
            return found
        exec_module = found.loader.exec_module

        def exec_and_patch(module):
            exec_module(module)
            _patch(module)

        found.loader.exec_module = exec_and_patch
        return found


sys.meta_path.insert(0, _TorchHook())
