"""The SIGUSR1 idle check: run at once, deferred inside the dispatch or an acquisition."""

import logging
import os
import signal
import sys

import pytest

from automatic_support import auto, setting  # noqa: F401 (fixtures)
from tovik.pemmet import FunctionHook, PyTorchAutomaticTVK

A = PyTorchAutomaticTVK


@pytest.fixture
def checks(auto, monkeypatch, caplog):
    """Idle checks recorded instead of run; SIGUSR1's disposition restored afterwards."""
    previous = signal.getsignal(signal.SIGUSR1)
    ran = []
    monkeypatch.setattr(A, "release_device_if_timeout", classmethod(lambda cls, t: ran.append(t)))
    caplog.set_level(logging.DEBUG, "tovik.pemmet")
    yield ran
    signal.signal(signal.SIGUSR1, previous)


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "tovik.pemmet"]


def test_outside_the_dispatch_the_check_runs(checks, caplog):
    A._signal_handler()(signal.SIGUSR1, sys._getframe())
    assert checks == [2.0] and A.need_check_timeout == 0.0
    assert messages(caplog) == ["Received SIGUSR1.", "Signal handling done"]


def test_inside_the_dispatch_the_check_is_deferred(checks, caplog):
    handler = A._signal_handler()
    seen = []

    def interrupted():
        handler(signal.SIGUSR1, None)
        seen.append((list(checks), A.need_check_timeout))

    FunctionHook().__torch_function__(interrupted, (), (), None)
    assert seen == [([], 2.0)] and messages(caplog)[-1] == "Signal handling done"
    assert checks == [2.0]  # run by the dispatch once the call is done


def test_during_an_acquisition_the_check_is_skipped(auto, checks, caplog):
    handler = A._signal_handler()
    client = A.tvk.client
    alloc = client.AllocRequest

    def interrupted(**kwargs):
        handler(signal.SIGUSR1, sys._getframe())
        return alloc(**kwargs)

    client.AllocRequest = interrupted
    caplog.clear()
    auto.grant(0)
    A.get_actual_device(0)
    assert checks == [] and A.need_check_timeout == 2.0
    assert "Signal handling skipped" in messages(caplog)


def __torch_function__(handler):  # a dispatch of some other file
    handler(signal.SIGUSR1, sys._getframe())


def test_other_files_torch_function_does_not_count(checks):
    __torch_function__(A._signal_handler())
    assert checks == [2.0]


def test_timeout_of_the_handler(checks, monkeypatch):
    A._signal_handler(5)(signal.SIGUSR1, None)
    monkeypatch.setattr(A, "ALLOCATED_GPU_TIMEOUT_SEC", 9)
    A._signal_handler()(signal.SIGUSR1, None)
    assert checks == [5.0, 2.0] and all(type(t) is float for t in checks)
    with pytest.raises(TypeError):
        A._signal_handler("5")


def test_a_failing_check_propagates_and_frees_the_lock(auto, monkeypatch):
    def broken(cls, t):
        raise RuntimeError("release failed")

    monkeypatch.setattr(A, "release_device_if_timeout", classmethod(broken))
    with pytest.raises(RuntimeError, match="release failed"):
        A._signal_handler()(signal.SIGUSR1, None)
    assert not A.signal_handler_lock.locked()


def test_a_lost_lease_ends_the_program_at_the_check(auto, checks):
    from halvex.client import LeaseLost

    lost = LeaseLost("Job 'j' lost its GPUs")
    A.tvk.client.lease_lost = lambda: None
    A._signal_handler()(signal.SIGUSR1, None)
    A.tvk.client.lease_lost = lambda: lost
    with pytest.raises(LeaseLost) as e:
        A._signal_handler()(signal.SIGUSR1, None)
    assert e.value is lost and checks == [2.0] and not A.signal_handler_lock.locked()


def test_installed_then_ignored(checks, caplog):
    A.set_signal_handler()
    os.kill(os.getpid(), signal.SIGUSR1)
    assert checks == [2.0]
    A.unset_signal_handler()
    assert signal.getsignal(signal.SIGUSR1) == signal.SIG_IGN and A.signal_handler_lock.locked()
    os.kill(os.getpid(), signal.SIGUSR1)
    assert checks == [2.0]


def test_the_check_runs_in_a_frame_without_builtins(tmp_path):
    # A signal can interrupt a frame whose builtins are empty (a namedtuple's
    # __new__ is one); the handler must not need them, even on its first run.
    from conftest import run_python

    code = ("from tovik.ulvane import NoopPyTorchAutomaticTVK as A\n"
            "A.init()\n"
            "handler = A._signal_handler(2.0)\n"
            "exec('handler(10, None)', {'__builtins__': {}, 'handler': handler})\n"
            "print('checked')\n")
    done = run_python(code, {**os.environ, "TVK_WITHOUT_TVK": "1"}, tmp_path)
    assert done.returncode == 0 and done.stdout == "checked\n", done.stderr
