"""What is left of a run (grandchildren, torchrun's workers) ends with the run, before the clean-up."""

import os
import signal

import pytest
from tamber_support import GPU_B, HELPERS, SIGTERM, VENV_BIN, events, finish, launcher  # noqa: F401

WORKER = HELPERS / "worker.py"


@pytest.fixture
def leftovers(launcher):
    """Kills, after the test, what the launcher left running."""
    yield
    for pid in events.leftovers(launcher.events_path):
        os.kill(pid, signal.SIGKILL)


@pytest.mark.timeout(90)
@pytest.mark.parametrize("grandchild, end", [
    ({}, "exit"),                     # the child ends; its grandchild would sleep on
    ({"ignore_term": True}, "exit"),  # ... and ignores SIGTERM: SIGKILL after the grace period
    ({}, "restart"),                  # gone before the next run starts
    ({}, "sigterm"),                  # the launcher is interrupted while the child runs
])
def test_grandchildren_end_with_the_run(launcher, leftovers, grandchild, end):
    step = {"grandchild": grandchild}
    plan = [step]
    if end == "sigterm":
        step.update(on_term={"exit": 0}, sleep=30)
    if end == "restart":
        plan = [{**step, "write": GPU_B}, {}]
    proc = launcher.start(["--", *launcher.child()], plan=plan, client={})
    if end == "sigterm":
        launcher.wait_event("grandchild")
        os.kill(proc.pid, SIGTERM)
    status, out, err = finish(proc, timeout=60)
    assert status == (143 if end == "sigterm" else 0), err
    assert launcher.events("grandchild")
    assert launcher.events("Release")[0]["leftovers"] == []
    if end == "restart":
        assert launcher.events("start")[1]["leftovers"] == []


@pytest.mark.timeout(180)
def test_torchrun_workers_end_with_the_job(launcher, leftovers):
    path = f"{VENV_BIN}{os.pathsep}{launcher.env['PATH']}"
    proc = launcher.start(["--", "torchrun", "--standalone", "--nproc-per-node", "2", str(WORKER)],
                          client={}, PATH=path)
    workers = launcher.wait_event("worker", count=2, timeout=150)
    agents = {w["ppid"] for w in workers}
    assert len(agents) == 1
    os.kill(agents.pop(), signal.SIGKILL)  # torchrun ends without stopping its workers
    status, out, err = finish(proc, timeout=60)
    assert status == 247, err
    assert launcher.events("Release")[0]["leftovers"] == []
