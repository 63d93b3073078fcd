"""The child handle: no signal once the exit has been collected, also from the poller."""

import inspect
import os
import signal
import sys
import threading
import time

import pytest
import tovik.tamber as tamber

IGNORE_USR1 = "import signal, time; signal.signal(signal.SIGUSR1, signal.SIG_IGN); time.sleep({})"


def start(code, with_pidfd):
    pid = os.posix_spawn(sys.executable, [sys.executable, "-c", code], os.environ)
    return tamber._ChildProcess(["python"], pid, os.pidfd_open(pid) if with_pidfd else -1)


@pytest.mark.timeout(30)
@pytest.mark.parametrize("with_pidfd", [True, False])
def test_no_signal_after_the_exit_is_collected(with_pidfd):
    proc = start("pass", with_pidfd)
    assert proc.wait() == 0 and proc.returncode == 0 and proc.poll() == 0
    assert proc.send_signal(signal.SIGUSR1) is False and proc.terminate() is False
    assert proc.wait() == 0


@pytest.mark.timeout(30)
@pytest.mark.parametrize("with_pidfd", [True, False])
def test_terminate_a_running_child(with_pidfd):
    proc = start("import time; time.sleep(30)", with_pidfd)
    assert proc.poll() is None
    assert proc.terminate() is True
    assert proc.wait() == -signal.SIGTERM and proc.poll() == -signal.SIGTERM


class Spy:
    """Records every send of the poller with its result; ends the poller when stopped."""

    def __init__(self, proc):
        self.proc, self.sends, self.stop = proc, [], False

    def signal_listeners(self, sig):
        if self.stop:
            threading.Event().wait()  # park the poller for good
        at = time.monotonic()
        self.sends.append((at, sig, self.proc.signal_listeners(sig)))


@pytest.mark.timeout(30)
def test_poller_sends_nothing_after_the_reap():
    assert inspect.signature(tamber._check_gpu_utilization_polling).parameters["interval"].default == 1.0
    spy = Spy(start(IGNORE_USR1.format(0.5), True))
    threading.Thread(target=tamber._check_gpu_utilization_polling, args=(spy, 0.01), daemon=True).start()
    spy.proc.wait()
    reaped = time.monotonic()
    time.sleep(0.2)
    spy.stop = True
    assert {sig for _, sig, _ in spy.sends} == {signal.SIGUSR1}
    assert any(sent for at, _, sent in spy.sends if at < reaped)
    assert not any(sent for at, _, sent in spy.sends if at > reaped)
