"""PyTorchAutomaticTVK: class state, acquisition, device maps, the idle release and finalize."""

import logging
import subprocess
import sys
import threading

import pytest
import torch

from automatic_support import auto, gpu, reply, setting  # noqa: F401 (fixtures)
from tovik import pemmet
from tovik.pemmet import FunctionHook, PyTorchAutomaticTovik, PyTorchAutomaticTVK
from tovik.pytorch import PyTorchTovik
from tovik.tovik import ReleasePolicy
from tovik.virel import PyTorchTensorTracer

CUDA = torch.device


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "tovik.pemmet"]


LOADED = r"""
import signal, sys, torch
from tovik import pemmet
from tovik.pemmet import PyTorchAutomaticTVK as A, FunctionHook
assert A.ALLOCATED_GPU_TIMEOUT_SEC == 2 and type(A.ALLOCATED_GPU_TIMEOUT_SEC) is int
assert A.need_check_timeout == 0.0 and type(A.need_check_timeout) is float
assert A.final_call is None and A.device_map == {} and A.device_map_r == {}
assert len(A.ignore_funcs) == 8 and torch.is_complex in A.ignore_funcs
for name in ("tvk", "tensor_tracer", "torch_function_filename", "hook"):
    assert not hasattr(A, name), name
assert not hasattr(FunctionHook, "func_hooks")
try:
    A._signal_handler()(signal.SIGUSR1, None)
except AssertionError:
    pass
else:
    sys.exit("the handler ran before init")
print(list(A.__annotations__))
"""


def test_state_after_loading():
    r = subprocess.run([sys.executable, "-c", LOADED], capture_output=True, text=True, timeout=60,
                       cwd="/")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["['final_call',", "'tvk',", "'tensor_tracer',",
                                "'torch_function_filename',", "'need_check_timeout',",
                                "'device_map',", "'device_map_r',", "'ignore_funcs',", "'hook']"]


def test_classes():
    assert PyTorchAutomaticTovik.__bases__ == (PyTorchTovik,)
    assert [n for n in vars(PyTorchAutomaticTovik) if not n.startswith("_")] == ["finalize"]
    assert hasattr(PyTorchAutomaticTovik.finalize, "__wrapped__")
    assert FunctionHook.__mro__[1] is torch.overrides.TorchFunctionMode
    assert isinstance(vars(FunctionHook)["to_actual_device"], staticmethod)
    assert isinstance(vars(FunctionHook)["hook_tensor_cuda"], classmethod)
    assert isinstance(vars(PyTorchAutomaticTVK)["init"], classmethod)


@pytest.mark.parametrize("device, allow_int, expected", [
    (CUDA("cuda", 3), False, 3), (CUDA("cuda"), False, 0), ("cuda", False, 0),
    ("cuda:007", False, 7), ("cuda:12", True, 12),
    (1, True, 1), (True, True, 1), (1, False, None), ("cuda:", True, None), ("CUDA:0", True, None),
    (" cuda:0", True, None), ("cuda:0 ", True, None), ("cuda:1a", True, None),
    (2.0, True, None), (CUDA("cpu"), True, None), (None, True, None), ("cpu", True, None),
])
def test_get_cuda_device_index(device, allow_int, expected):
    got = pemmet.get_cuda_device_index(device, allow_int)
    assert got == expected and (got is None or type(got) is int)
    assert pemmet.get_cuda_device_index(device=device, allow_int=allow_int) == expected


def test_init_builds_fresh_state(auto):
    A = PyTorchAutomaticTVK
    first = (A.tvk, A.tensor_tracer, A.device_map, A.device_map_r, A.signal_handler_lock)
    assert isinstance(A.tvk, PyTorchAutomaticTovik) and isinstance(A.tensor_tracer, PyTorchTensorTracer)
    assert A.torch_function_filename == pemmet.__file__ and A.hook is FunctionHook
    hooks = FunctionHook.func_hooks
    assert len(hooks) == 14
    assert list(hooks.values())[:6] == [FunctionHook.hook_tensor_repr, FunctionHook.hook_tensor_device,
                                        FunctionHook.hook_parse_to, FunctionHook.hook_tensor_data_set,
                                        FunctionHook.hook_tensor_backward, FunctionHook.hook_tensor_cuda]
    assert hooks[torch.Tensor.device.__get__] == FunctionHook.hook_tensor_device
    assert all(hooks[f] == FunctionHook.nohook for f in A.ignore_funcs)
    A.init()
    again = (A.tvk, A.tensor_tracer, A.device_map, A.device_map_r, A.signal_handler_lock)
    assert all(a is not b for a, b in zip(first, again)) and len(FunctionHook.func_hooks) == 14
    assert auto.names() == []  # no GPU was asked for


def test_acquisition_is_lazy_and_once(auto, caplog):
    A = PyTorchAutomaticTVK
    auto.grant(2)
    caplog.set_level(logging.DEBUG, "tovik.pemmet")
    assert A.get_actual_device(0) == CUDA("cuda", 2)
    assert A.get_actual_device(0.7) == CUDA("cuda", 2)
    assert auto.names() == ["AllocRequest"]
    assert auto.events[0][1]["no_wait"] is False
    assert A.device_map == {0: CUDA("cuda", 2)} and A.device_map_r == {2: CUDA("cuda", 0)}
    assert messages(caplog) == ["Acquire GPU ...", "Acquired cuda:2"]
    with pytest.raises(KeyError):  # one user device per holding period
        A.get_actual_device(1)
    with pytest.raises(TypeError):
        A.get_actual_device("0")


def test_failed_acquisition(auto):
    A = PyTorchAutomaticTVK
    auto.replies.append(reply([]))
    with pytest.raises(RuntimeError, match="insufficient GPU resources"):
        A.get_actual_device(0)
    assert A.device_map == {} and A.device_map_r == {}
    assert A.signal_handler_lock.acquire(False)  # given back
    A.signal_handler_lock.release()
    # Nothing is held, so the next CUDA use asks the server again.
    assert A.tvk.on_device is False
    auto.grant(1)
    assert A.get_actual_device(0) == CUDA("cuda", 1)


def hold(auto, index=2, user=0):
    auto.grant(index)
    PyTorchAutomaticTVK.get_actual_device(user)
    PyTorchAutomaticTVK.final_call = auto.clock.now
    auto.events.clear()


@pytest.mark.parametrize("held, final_call, elapsed, released", [
    (False, 0.0, 10.0, False),
    (True, None, 10.0, False),
    (True, 0.0, 1.999, False),
    (True, 0.0, 2.0, True),
])
def test_due_test(auto, held, final_call, elapsed, released):
    A = PyTorchAutomaticTVK
    if held:
        hold(auto)
    A.final_call = None if final_call is None else auto.clock.now
    auto.clock.now += elapsed
    A.need_check_timeout = 2.0
    A.release_device_if_timeout(2)
    assert A.need_check_timeout == 0.0
    assert ("Release" in auto.events) is released
    assert (A.device_map == {}) is (released or not held)


def test_busy_stream_keeps_the_gpu(auto, caplog):
    A = PyTorchAutomaticTVK
    hold(auto)
    auto.busy.add("cuda:2")
    auto.clock.now += 3.0
    A.need_check_timeout = 2.0
    caplog.set_level(logging.DEBUG, "tovik.pemmet")
    A.release_device_if_timeout(2.0)
    assert auto.events == [("query", "cuda:2")]
    assert A.device_map and A.device_map_r and A.tvk.on_device
    assert messages(caplog) == ["Elapsed time from last cuda use: 3.0"]
    assert A.need_check_timeout == 0.0
    auto.busy.clear()
    A.release_device_if_timeout(2.0)
    assert "Release" in auto.events and A.device_map == {} and A.device_map_r == {}


def test_release_evacuates_then_ends(auto, gpu, caplog, monkeypatch):
    A = PyTorchAutomaticTVK
    hold(auto)
    base = gpu.tensor(2, 1.0, 2.0, 3.0)
    view = base[1:]
    A.tensor_tracer.tensors[view] = CUDA("cuda", 0)  # its base gets traced at the release
    maps = (A.device_map, A.device_map_r)
    end = A.tvk.on_device_end

    def on_device_end(*a, **k):
        auto.events.append(("end", str(base.device), A.tensor_tracer.get_evacuated_device(base)))
        return end(*a, **k)

    monkeypatch.setattr(A.tvk, "on_device_end", on_device_end)
    auto.memory.update(allocated=1048575, reserved=3 * 1048576)
    auto.clock.now += 2.5
    caplog.set_level(logging.DEBUG, "tovik.pemmet")
    A.release_device_if_timeout(2.0)
    assert ("end", "cpu", 0) in auto.events
    assert base.untyped_storage() is view.untyped_storage() and view.tolist() == [2.0, 3.0]
    assert A.device_map is maps[0] and A.device_map_r is maps[1] and maps == ({}, {})
    assert A.final_call is not None  # kept: the next due test stops at the held GPU
    assert messages(caplog) == [
        "Elapsed time from last cuda use: 2.5", "Evacuate cuda:2 ...", "Evacuate cuda:2 done",
        "Release GPU...", "Memory usage of cuda:2, alloc=0, reserved=3 [MiB]", "Release GPU done"]
    # The next holding period may use another index; only it is mapped.
    auto.grant(1)
    assert A.get_actual_device(1) == CUDA("cuda", 1)
    assert A.device_map == {1: CUDA("cuda", 1)} and A.device_map_r == {1: CUDA("cuda", 1)}


def test_release_failure_keeps_maps_and_pending_check(auto, monkeypatch):
    A = PyTorchAutomaticTVK
    hold(auto)

    def broken(**kwargs):
        raise RuntimeError("stats")

    monkeypatch.setattr(torch.cuda, "memory_allocated", broken)
    auto.clock.now += 5
    A.need_check_timeout = 2.0
    with pytest.raises(RuntimeError, match="stats"):
        A.release_device_if_timeout(2.0)
    assert A.device_map and A.need_check_timeout == 2.0 and "Release" in auto.events
    assert torch._C._is_torch_function_enabled()  # the disabling block was left


def test_release_runs_without_the_mode(auto, monkeypatch):
    A = PyTorchAutomaticTVK
    hold(auto)
    seen = []
    monkeypatch.setattr(torch.cuda, "empty_cache",
                        lambda: seen.append(torch._C._is_torch_function_enabled()))
    auto.clock.now += 5
    with A.hook():
        A.release_device_if_timeout(2.0)
    assert seen == [False]


@pytest.mark.parametrize("held", [True, False])
def test_finalize(auto, held):
    A = PyTorchAutomaticTVK
    if held:
        hold(auto)
    A.finalize()
    assert "Release" not in auto.events and A.tvk.on_device is False
    assert bool(A.device_map) is held
    if held:
        assert auto.names() == ["measure"]


def test_finalize_keeps_no_release_policy(auto, monkeypatch):
    hold(auto)
    calls = []
    monkeypatch.setattr(PyTorchAutomaticTVK.tvk, "on_device_end", lambda **k: calls.append(k))
    PyTorchAutomaticTVK.finalize()
    assert calls == [{"release_policy": ReleasePolicy.NO_RELEASE}]


def test_acquisition_holds_the_lock(auto):
    A = PyTorchAutomaticTVK
    seen = []
    client = A.tvk.client
    alloc = client.AllocRequest

    def asking(**kwargs):
        seen.append(A.signal_handler_lock.locked())
        return alloc(**kwargs)

    client.AllocRequest = asking
    auto.grant(0)
    A.acquire_device()
    assert seen == [True] and not A.signal_handler_lock.locked()
    assert isinstance(A.signal_handler_lock, type(threading.Lock()))


def test_a_new_holding_period_is_not_released_at_once(auto):
    """The idle time of a new holding period counts from its acquisition, not from the
    last CUDA use of the period before (which would give the new GPU back at once)."""
    A = PyTorchAutomaticTVK
    hold(auto)
    auto.clock.now += 10
    A.release_device_if_timeout(2.0)
    assert A.device_map == {}
    auto.grant(1)
    A.get_actual_device(0)  # e.g. Module.to's parser: no CUDA-using call has run yet
    assert A.final_call == auto.clock.now
    A.release_device_if_timeout(2.0)
    assert A.device_map == {0: CUDA("cuda", 1)} and A.tvk.on_device


def test_get_raw_device(auto, gpu):
    t = gpu.tensor(3, 1.0)
    A = PyTorchAutomaticTVK
    A.tensor_tracer.tensors[t] = CUDA("cuda", 1)
    with A.hook():
        assert pemmet.get_raw_device(t) == CUDA("cuda", 3)
        assert pemmet.get_raw_device(obj=torch.nn.Linear(1, 1)) == CUDA("cpu")
    with pytest.raises(StopIteration):
        pemmet.get_raw_device(torch.nn.ReLU())
    for wrong in (1, "cuda"):
        with pytest.raises(AssertionError):
            pemmet.get_raw_device(wrong)
    assert pemmet.get_raw_device.__doc__.startswith("Get raw device from input tensor or model.")
