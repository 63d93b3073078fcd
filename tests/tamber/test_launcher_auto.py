"""Automatic mode: the entry module in front of the command, the SIGUSR1 poll, the two messages."""

import os
import sys

import pytest
from tamber_support import CHILD, GPU_B, launcher  # noqa: F401 (fixture)

from tovik import env

START = env.STATUS_JOB_START


def program(launcher, name):
    """An executable on PATH that runs the test program (it ignores "-m tovik.pemmet_main")."""
    bindir = launcher.tmp / "bin"
    bindir.mkdir(exist_ok=True)
    prog = bindir / name
    prog.write_text(f"#!{sys.executable}\nimport runpy, sys\nsys.path.insert(0, {str(CHILD.parent)!r})\n"
                    f"runpy.run_path({str(CHILD)!r}, run_name='__main__')\n")
    prog.chmod(0o755)
    return {"PATH": f"{bindir}{os.pathsep}{launcher.env['PATH']}", "TVK_ENABLE_AUTO": "1"}


def received(stderr):
    return [line for line in stderr.splitlines() if line.startswith("tamber received: ")]


@pytest.mark.timeout(60)
def test_entry_module_goes_after_the_first_word(launcher):
    r = launcher.run(["--without-tvk", "--", "python3", str(CHILD), "x", "--y"], plan=[{}],
                     TVK_ENABLE_AUTO="1")
    assert r.returncode == 0, r.stderr
    start = launcher.events("start")[0]
    assert start["cmdline"] == ["python3", "-m", "tovik.pemmet_main", str(CHILD), "x", "--y"]
    assert start["argv"] == [str(CHILD), "x", "--y"]
    assert received(r.stderr) == ["tamber received: " + START, "tamber received: "]


# torchrun hands the words after its script's name to the script: the entry module takes the
# script's place, after torchrun's own options.
@pytest.mark.timeout(60)
@pytest.mark.parametrize("words, nprocs, expected", [
    (["--nnodes", "2", "t.py"], 2, ["--nnodes", "2", "-m", "tovik.pemmet_main", "t.py"]),
    (["--standalone", "--nproc-per-node=1", "t.py", "--epochs", "3"], 1,
     ["--standalone", "--nproc-per-node=1", "-m", "tovik.pemmet_main", "t.py", "--epochs", "3"]),
    (["--no-python", "prog"], 1, ["-m", "tovik.pemmet_main", "--no-python", "prog"]),  # no script
])
def test_torchrun_runs_the_entry_module_in_its_scripts_place(launcher, words, nprocs, expected):
    extra = program(launcher, "torchrun")
    r = launcher.run(["--", "torchrun", *words], plan=[{}], client={}, **extra)
    assert r.returncode == 0, r.stderr
    assert launcher.events("start")[0]["argv"][1:] == expected
    assert launcher.events("CreateJob")[0]["job_env"].startswith(f"TorchrunEnvironment(nprocs={nprocs}")


@pytest.mark.timeout(60)
def test_a_failed_start_shows_the_rewritten_command(launcher):
    r = launcher.run(["--without-tvk", "--", "no-such-program-xyz", "a"], TVK_ENABLE_AUTO="1")
    assert r.returncode == 1
    assert r.stderr.startswith("Error: Failed to execute no-such-program-xyz -m tovik.pemmet_main a.\n")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("plan, status, reads, runs", [
    ([{"exit": 5}], 5, [""], 1),                                   # ends before it starts
    ([{"write": START}], 0, [START, ""], 1),                        # started, then finished
    ([{"write": START + GPU_B}, {}], 0, [START, GPU_B, ""], 2),     # both in one write
    ([{"write": START[:-1], "exit": 4}], 4, [START[:-1]], 1),        # no start: the one message
    ([{"write": START, "grandchild": {"pipe": True}, "exit": 4}], 4, [START, ""], 1),
])
def test_messages_of_a_run(launcher, plan, status, reads, runs):
    r = launcher.run(["--without-tvk", "--", "prog"], plan=plan, timeout=30, **program(launcher, "prog"))
    assert r.returncode == status, r.stderr
    assert received(r.stderr) == ["tamber received: " + m for m in reads]
    starts = launcher.events("start")
    assert len(starts) == runs and launcher.events("usr1") == []
    if runs == 2:
        assert starts[1]["gpuid"] == GPU_B


@pytest.mark.timeout(60)
def test_sigusr1_every_second_after_the_start(launcher):
    plan = [{"usr1": True, "sleep_before": 3.4, "write": GPU_B}, {"usr1": True, "sleep": 2.4}]
    r = launcher.run(["--without-tvk", "--", "python3", str(CHILD)], plan=plan, TVK_ENABLE_AUTO="1")
    assert r.returncode == 0, r.stderr
    starts = launcher.events("start")
    assert len(starts) == 2
    for run, expected in ((0, 3), (1, 2)):
        times = [e["t"] for e in launcher.events("usr1") if e["run"] == run]
        assert abs(len(times) - expected) <= 1, times
        assert times[0] - starts[run]["t"] > 0.7
        assert all(0.7 < b - a < 1.6 for a, b in zip(times, times[1:])), times


@pytest.mark.timeout(60)
def test_each_poller_ends_with_its_run(launcher):
    plan = [{"write": START + GPU_B}] * 4 + [{}]
    r = launcher.run(["--without-tvk", "--", "prog"], plan=plan, timeout=30, **program(launcher, "prog"))
    assert r.returncode == 0, r.stderr
    threads = [s["launcher_threads"] for s in launcher.events("start")]
    assert len(threads) == 5 and len(set(threads)) == 1, threads
