"""NoopPyTorchAutomaticTVK: marks the start and end of CUDA use through the no-operation allocator."""

import logging
import signal

import pytest
import torch

from tovik import noop, pemmet, ulvane
from tovik.ulvane import FunctionHook, NoopPyTorchAutomaticTVK

N = NoopPyTorchAutomaticTVK
GPU = torch.device("cuda", 0)


class MarkingTvk:
    def __init__(self, events):
        self.events = events
        self.on_device = False

    def on_device_begin(self):
        self.events.append("begin")
        self.on_device = True

    def on_device_end(self):
        self.events.append("end")
        self.on_device = False

    def finalize(self):
        self.events.append("finalize")


class Clock:
    def __init__(self):
        self.now = 10.0

    def __call__(self):
        return self.now


@pytest.fixture
def mode(monkeypatch, caplog):
    events = []
    monkeypatch.setattr(ulvane, "NoopTovik", lambda: MarkingTvk(events))
    clock = Clock()
    monkeypatch.setattr(ulvane, "perf_counter", clock)
    caplog.set_level(logging.DEBUG, "tovik.ulvane")
    N.init()
    return events, clock


def dispatch(func, args=(), kwargs=None):
    return FunctionHook().__torch_function__(func, (), args, kwargs)


def test_init_sets_the_subclass_state(nvml, hooks, monkeypatch):
    base_state = {n: vars(pemmet.PyTorchAutomaticTVK).get(n) for n in ("final_call", "hook")}
    N.init()
    assert isinstance(N.tvk, noop.NoopTovik) and N.final_call is None
    assert N.need_check_timeout == 0.0 and not N.signal_handler_lock.locked()
    assert N.torch_function_filename == ulvane.__file__ and N.hook is FunctionHook
    assert FunctionHook is not pemmet.FunctionHook and N.__bases__ == (pemmet.PyTorchAutomaticTVK,)
    assert [n for n in vars(N) if n in ("init", "release_device_if_timeout", "finalize")] == [
        "init", "release_device_if_timeout"]
    assert {n: vars(pemmet.PyTorchAutomaticTVK).get(n) for n in base_state} == base_state


class Fake:
    """A callable standing in for a torch function."""

    def __init__(self, result="r"):
        self.result = result
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


def cuda_tensor(monkeypatch):
    t = torch.ones(1)
    monkeypatch.setattr(torch.Tensor, "is_cuda", property(lambda self: self is t), raising=False)
    return t


@pytest.mark.parametrize("make_args, kwargs, used", [
    (lambda t: (), {"device": GPU}, True),
    (lambda t: (), {"device": "cuda"}, False),
    (lambda t: (t,), {}, True),
    (lambda t: (GPU,), {}, True),
    (lambda t: ("cuda:0",), {}, False),
    (lambda t: (torch.ones(1),), {"device": torch.device("cpu")}, False),
    (lambda t: (t,), {"device": torch.device("cpu")}, True),
    (lambda t: ([torch.ones(1), t],), {}, False),
    (lambda t: ([t, torch.ones(1)],), {}, True),
    (lambda t: ((), (2, 3), t), {}, True),
    (lambda t: ({"x": t},), {}, False),
])
def test_what_counts_as_cuda_use(mode, monkeypatch, make_args, kwargs, used):
    events, clock = mode
    t = cuda_tensor(monkeypatch)
    dispatch(Fake(), make_args(t), kwargs)
    assert (events == ["begin"]) is used and (N.final_call == 10.0) is used


def test_calls_pass_through_and_begin_once(mode, monkeypatch, caplog):
    events, clock = mode
    result = object()
    f = Fake(result)
    assert dispatch(f, (1,), None) is result and f.calls == [((1,), {})]

    def stamped(*args, **kwargs):
        f.calls.append(N.final_call)  # taken before the call runs
        return result

    dispatch(stamped, (), {"device": GPU})
    clock.now = 11.0
    dispatch(stamped, (), {"device": GPU})
    assert events == ["begin"] and f.calls[1:] == [10.0, 11.0]
    assert [r.getMessage() for r in caplog.records] == ["on_devce_begin() in no-op mode"]


def test_ignored_functions_pass_untouched(mode, monkeypatch):
    events, _ = mode
    N.need_check_timeout = 2.0
    t = cuda_tensor(monkeypatch)
    assert dispatch(torch.Tensor.is_floating_point, (t,)) is True
    assert events == [] and N.final_call is None


@pytest.mark.parametrize("on, final_call, idle, ends", [
    (False, 1.0, 5.0, False), (True, None, 5.0, False), (True, 0, 50.0, False),
    (True, 1.0, 1.5, False), (True, 1.0, 2.0, True),
])
def test_release_device_if_timeout(mode, on, final_call, idle, ends, caplog):
    events, clock = mode
    N.tvk.on_device = on
    N.final_call = final_call
    clock.now = (final_call or 0) + idle
    N.need_check_timeout = 2.0
    N.release_device_if_timeout(2)
    assert (events == ["end"]) is ends
    assert N.final_call == final_call and N.need_check_timeout == 2.0
    assert ("on_devce_end() in no-op mode" in [r.getMessage() for r in caplog.records]) is ends
    with pytest.raises(TypeError):
        N.release_device_if_timeout("2")


def test_deferred_check_runs_after_every_call(mode):
    events, clock = mode
    dispatch(Fake(), (), {"device": GPU})
    N.need_check_timeout = 2.0
    dispatch(Fake())
    assert events == ["begin"]
    clock.now += 2.0
    dispatch(Fake())
    assert events == ["begin", "end"] and N.need_check_timeout == 2.0
    clock.now += 1.0

    def long_cuda_call(*a, **k):
        clock.now += 3.0

    dispatch(long_cuda_call, (), {"device": GPU})  # ends right after it returns
    assert events == ["begin", "end", "begin", "end"]


def test_inherited_signal_handling(mode, caplog):
    events, clock = mode
    previous = signal.getsignal(signal.SIGUSR1)
    try:
        N.set_signal_handler()
        handler = signal.getsignal(signal.SIGUSR1)
        dispatch(Fake(), (), {"device": GPU})
        clock.now += 3.0

        def interrupted(*a, **k):
            handler(signal.SIGUSR1, None)
            events.append(("inside", N.need_check_timeout))

        dispatch(interrupted)  # deferred inside this module's dispatch, then run by it
        assert events == ["begin", ("inside", 2.0), "end"]
        dispatch(Fake(), (), {"device": GPU})
        clock.now += 3.0
        handler(signal.SIGUSR1, None)  # outside: the check runs at once
        assert events[-2:] == ["begin", "end"]
        N.unset_signal_handler()
        assert signal.getsignal(signal.SIGUSR1) == signal.SIG_IGN
        N.finalize()
        assert events[-1] == "finalize"
    finally:
        signal.signal(signal.SIGUSR1, previous)


def test_called_with_three_arguments(mode):
    """PyTorch hands some calls (torch.device, for one) to a mode without args and kwargs."""
    f = Fake()
    assert FunctionHook().__torch_function__(f, ()) == "r" and f.calls == [((), {})]
    with N.hook():
        assert torch.device("cuda", 1) == torch.device("cuda:1")
