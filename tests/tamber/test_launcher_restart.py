"""Restart mode: the device of each run, the launcher's releases, the job status."""

import pytest
from tamber_support import GPU_A, GPU_B, launcher  # noqa: F401 (fixture)

from tovik import env

CPU, EXIT = env.STATUS_ALLOC_CPU, env.STATUS_JOB_EXIT


def sequence(launcher):
    """Runs and releases in order: ("run", device, job status) and ("Release", device)."""
    out = []
    for e in launcher.events():
        if e["ev"] == "start":
            out.append(("run", e["gpuid"], e["job_status"]))
        elif e["ev"] in ("Release", "DeleteJob"):
            out.append((e["ev"],))
    return out


@pytest.mark.timeout(60)
def test_device_table(launcher):
    plan = [
        {"write": GPU_B},                # A -> B: released after the child's end
        {"write": GPU_B, "exit": 9},     # B -> B: no release; the exit status is not looked at
        {"write": CPU, "exit": 1},       # B -> CPU: released
        {"write": GPU_A},                # CPU -> A: no release
        {"write": EXIT},                 # job end on A: released, one more run on the CPU
        {"write": GPU_A},                # CPU -> A with the job status kept
        {"exit": 0},                     # no message: the job ends
    ]
    r = launcher.run(["--", *launcher.child()], plan=plan, client={"initial": GPU_A},
                     TVK_USE_RESTART="1")
    assert r.returncode == 0, r.stderr
    assert launcher.events("AllocRequest")[0]["no_wait"] is True
    assert sequence(launcher) == [
        ("run", GPU_A, None), ("Release",),
        ("run", GPU_B, None),
        ("run", GPU_B, None), ("Release",),
        ("run", CPU, None),
        ("run", GPU_A, None), ("Release",),
        ("run", CPU, EXIT),
        ("run", GPU_A, EXIT), ("Release",), ("DeleteJob",),
    ]
    # Every release follows the end of the run that used the device.
    kinds = [e["ev"] for e in launcher.events() if e["ev"] in ("start", "end", "Release")]
    for i, kind in enumerate(kinds):
        if kind == "Release":
            assert kinds[i - 1] == "end"
    lines = r.stderr.splitlines()
    assert lines.count("`tamber` will release the current device.") == 3
    assert lines.count("Will use gpu_uuid: " + GPU_B) == 2


@pytest.mark.timeout(60)
def test_first_run_on_the_cpu_when_no_gpu_is_free(launcher):
    r = launcher.run(["--", *launcher.child()], plan=[{}], client={"initial": None},
                     TVK_USE_RESTART="1")
    assert r.returncode == 0, r.stderr
    assert sequence(launcher) == [("run", CPU, None), ("Release",), ("DeleteJob",)]
