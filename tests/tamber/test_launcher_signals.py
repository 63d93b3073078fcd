"""SIGINT, SIGTERM and SIGHUP: the handler's clean-up, its order and its exit statuses."""

import os
import signal

import pytest
from tamber_support import GPU_B, SIGINT, SIGTERM, finish, launcher  # noqa: F401 (fixture)

JOB = "12345678-9abc-def0-1234-56789abcdef0"


def kinds(launcher):
    return [e["ev"] for e in launcher.events() if e["ev"] != "wrote"]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("sig, name", [(SIGINT, "SIGINT"), (SIGTERM, "SIGTERM"),
                                       (signal.SIGHUP, "SIGHUP")])  # a closed terminal
@pytest.mark.parametrize("phase", ["read", "wait"])
def test_signal_while_the_child_runs(launcher, sig, name, phase):
    # "read": the child has written nothing yet; "wait": it has written its message and runs on.
    step = {"on_term": {"delay": 0.3, "exit": 0}, "ckpt": True, "sleep": 30}
    if phase == "wait":
        step.update(write=GPU_B, note_write=True)
    proc = launcher.start(["--", *launcher.child()], plan=[step], client={"job_uuid": JOB})
    child = launcher.wait_event("start")[0]
    if phase == "wait":
        launcher.wait_event("wrote")
    os.kill(proc.pid, sig)
    status, out, err = finish(proc)
    assert status == 128 + sig
    assert err.splitlines()[-3:] == [
        f"Received {name}.",
        f"Kill the user program (pid={child['pid']}) to make sure not to continue using the device.",
        "Release the current device and exit."]
    assert kinds(launcher) == ["new_client", "CreateJob", "start", "term", "end", "Release",
                               "DeleteJob"]
    assert launcher.events("Release")[0]["ckpt_exists"]
    assert not launcher.events("DeleteJob")[0]["ckpt_exists"]


@pytest.mark.timeout(60)
def test_second_signal_during_the_clean_up(launcher):
    step = {"on_term": {"delay": 1.0}, "sleep": 30}
    proc = launcher.start(["--", *launcher.child()], plan=[step], client={})
    launcher.wait_event("start")
    os.kill(proc.pid, SIGTERM)
    launcher.wait_event("term")
    os.kill(proc.pid, SIGINT)
    os.kill(proc.pid, SIGTERM)
    status, out, err = finish(proc)
    assert status == 143
    assert "Received SIGINT." not in err and err.count("Received SIGTERM.") == 1
    assert kinds(launcher).count("Release") == 1 and kinds(launcher).count("DeleteJob") == 1


@pytest.mark.timeout(60)
def test_sigint_before_the_first_child(launcher):
    proc = launcher.start(["--", *launcher.child()], plan=[{}],
                          client={"alloc_sleep": 5, "job_uuid": JOB}, TVK_USE_RESTART="1")
    launcher.wait_event("AllocRequest")
    (launcher.top / JOB).mkdir(parents=True)
    os.kill(proc.pid, SIGINT)
    status, out, err = finish(proc)
    assert status == 130
    assert err.splitlines() == ["Received SIGINT.", "Release the current device and exit."]
    assert kinds(launcher) == ["new_client", "CreateJob", "AllocRequest", "Release", "DeleteJob"]
    assert not (launcher.top / JOB).exists()


@pytest.mark.timeout(60)
def test_sigterm_before_the_first_child_has_its_default_action(launcher):
    proc = launcher.start(["--", *launcher.child()], plan=[{}], client={"alloc_sleep": 5},
                          TVK_USE_RESTART="1")
    launcher.wait_event("AllocRequest")
    os.kill(proc.pid, SIGTERM)
    status, out, err = finish(proc)
    assert status == -SIGTERM and err == ""
    assert kinds(launcher) == ["new_client", "CreateJob", "AllocRequest"]
