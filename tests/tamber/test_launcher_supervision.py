"""The launcher's runs with real processes and pipes: exit statuses, messages, descriptors."""

import json
import os
import subprocess
import sys
import uuid

import pytest

from tovik import env

from tamber_support import GPU_A, GPU_B, launcher  # noqa: F401 (fixture)

JOB = "12345678-9abc-def0-1234-56789abcdef0"
SUCCESS = "Your program has exited successfully."
FAILURE = "Your program has exited with error."
BEFORE_EXIT = "`tamber` will release the current device before it exits."


@pytest.mark.timeout(60)
@pytest.mark.parametrize("step, status, record", [
    ({}, 0, SUCCESS),
    ({"exit": 3}, 3, FAILURE),
    ({"kill": True}, 247, FAILURE),
    ({"write": "no such status", "exit": 4}, 4, FAILURE),
])
def test_job_end(launcher, step, status, record):
    step["ckpt"] = True
    r = launcher.run(["--", *launcher.child()], plan=[step], client={"job_uuid": JOB})
    assert r.returncode == status, r.stderr
    lines = r.stderr.splitlines()
    assert lines[-2:] == [record, BEFORE_EXIT]
    assert lines[0] == "tamber received: " + step.get("write", "")
    kinds = [e["ev"] for e in launcher.events()]
    assert kinds == ["new_client", "CreateJob", "start", "end", "Release", "DeleteJob"]
    release, delete = launcher.events("Release")[0], launcher.events("DeleteJob")[0]
    assert release["ckpt_exists"] and not delete["ckpt_exists"]
    assert launcher.events("start")[0]["ckpt_dir"] == str(launcher.top / JOB)


@pytest.mark.timeout(60)
def test_command_that_cannot_start(launcher):
    (launcher.top / JOB).mkdir(parents=True)
    r = launcher.run(["--", "no-such-program-xyz", "a b", "c"], client={"job_uuid": JOB})
    assert r.returncode == 1
    assert r.stderr == ("Error: Failed to execute no-such-program-xyz a b c.\n"
                        "No such file or directory\n")
    assert [e["ev"] for e in launcher.events()] == ["new_client", "CreateJob", "DeleteJob"]
    assert (launcher.top / JOB).is_dir()


@pytest.mark.timeout(60)
def test_command_found_on_path_without_a_shell(launcher, tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    prog = bindir / "user-prog"
    prog.write_text(f"#!{sys.executable}\nimport runpy\nrunpy.run_path({str(launcher.child()[1])!r}, "
                    "run_name='__main__')\n")
    prog.chmod(0o755)
    (bindir / "not-executable").write_text("")
    path = f"{bindir}{os.pathsep}{launcher.env['PATH']}"
    r = launcher.run(["--without-tvk", "user-prog", "$HOME", "*", ";", "x"], plan=[{}], PATH=path)
    assert r.returncode == 0, r.stderr
    assert launcher.events("start")[0]["argv"][1:] == ["$HOME", "*", ";", "x"]
    r = launcher.run(["--without-tvk", "not-executable"], plan=[{}], PATH=path)
    assert r.returncode == 1 and r.stderr.endswith("\nPermission denied\n")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("setting, client, record", [
    ("restart-without-tvk", None, "--without-tvk cannot be specified with restart mode\n"),
    ("connect-timeout", {"connect_timeout": True},
     "Cannot connect to the Halvex server at 127.0.0.1:50151\n"),
    ("create-timeout", {"create_timeout": True}, "CreateJob timed out\n"),
    ("create-error", {"create_error": "job table full"}, "Failed to create the job: job table full\n"),
    ("client-exit", {"connect_exit": 7}, ""),  # the client's own exit passes as it is
])
def test_set_up_failures(launcher, setting, client, record):
    words = ["--without-tvk"] if client is None else []
    r = launcher.run([*words, "--", *launcher.child()], plan=[{}], client=client,
                     TVK_USE_RESTART="1" if client is None else "")
    assert r.returncode == (7 if setting == "client-exit" else 1)
    assert r.stderr == record
    assert launcher.events("start") == [] and launcher.events("DeleteJob") == []


@pytest.mark.timeout(60)
@pytest.mark.parametrize("client, token", [({"job_token": "t0ken-5ecret"}, "t0ken-5ecret"), ({}, "")])
def test_job_token_reaches_the_child(launcher, client, token):
    r = launcher.run(["--", *launcher.child()], plan=[{}], client=client, TVK_JOB_TOKEN="inherited")
    assert r.returncode == 0, r.stderr
    assert launcher.events("start")[0]["job_token"] == token
    assert "t0ken-5ecret" not in r.stdout + r.stderr


@pytest.mark.timeout(60)
def test_first_device_failure(launcher):
    r = launcher.run(["--", *launcher.child()], plan=[{}], client={"initial_fails": True},
                     TVK_USE_RESTART="1")
    assert r.returncode == 1
    assert [e["ev"] for e in launcher.events()] == ["new_client", "CreateJob", "AllocRequest",
                                                     "DeleteJob"]
    assert "tamber" not in r.stderr and FAILURE not in r.stderr


@pytest.mark.timeout(60)
def test_usage_error_and_help_of_the_command(launcher):
    r = launcher.run(["python3", "train.py", "--epochs", "3"])
    assert r.returncode == 2 and "tamber: error: unrecognized arguments: --epochs 3" in r.stderr
    r = launcher.run(["--help"])
    assert r.returncode == 0 and r.stdout.startswith("usage: tamber")
    assert launcher.events() == []


@pytest.mark.timeout(60)
def test_child_descriptors(launcher, tmp_path):
    stray = os.open(tmp_path / "stray", os.O_WRONLY | os.O_CREAT)
    os.set_inheritable(stray, True)
    try:
        proc = subprocess.run(launcher.command(["--without-tvk", "--", *launcher.child()], None),
                              env={**launcher.env, "TEST_PLAN": "[{}]"}, cwd=tmp_path,
                              capture_output=True, text=True, timeout=60, pass_fds=(stray,))
    finally:
        os.close(stray)
    assert proc.returncode == 0, proc.stderr
    start = launcher.events("start")[0]
    assert start["pipeno"] >= 3 and start["pipe_is_fifo"]
    assert start["fds"] == [0, 1, 2, start["pipeno"]]
    assert stray not in start["fds"]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("write_hex, logged", [
    ("ff fe 41", "\ufffd\ufffdA"),
    (env.STATUS_ALLOC_CPU.encode()[:5].hex(), env.STATUS_ALLOC_CPU[:5]),
])
def test_message_that_is_no_status(launcher, write_hex, logged):
    r = launcher.run(["--without-tvk", "--", *launcher.child()],
                     plan=[{"write_hex": write_hex, "exit": 6}])
    assert r.returncode == 6
    assert r.stderr.splitlines()[0] == "tamber received: " + logged
    assert len(launcher.events("start")) == 1


@pytest.mark.timeout(60)
@pytest.mark.parametrize("size, runs", [
    (128, 2),        # the longest message
    (129, 1),        # over-long: the job ends, as for any text the launcher does not know
    (200, 1),
    (70_000, 1),     # more than the pipe holds: the launcher drains it while the child writes
    (1_000_000, 1),
])
def test_message_sizes(launcher, size, runs):
    r = launcher.run(["--without-tvk", "--", *launcher.child()], plan=[{"write_size": size, "exit": 3}, {}],
                     timeout=30)
    starts = launcher.events("start")
    assert len(starts) == runs
    if runs == 2:
        assert r.returncode == 0 and starts[1]["gpuid"] == "GPU-" + "x" * (size - 4)
    else:
        assert r.returncode == 3
        assert "tamber received a message of more than 128 bytes; the job ends." in r.stderr.splitlines()


@pytest.mark.timeout(60)
@pytest.mark.parametrize("write", ["", GPU_B])
def test_a_grandchild_holding_the_pipe_does_not_hold_the_launcher(launcher, write):
    step = {"grandchild": {"pipe": True}, "write": write, "exit": 5}
    r = launcher.run(["--", *launcher.child()], plan=[step, {}], client={}, timeout=30)
    assert r.returncode == (0 if write else 5), r.stderr
    assert len(launcher.events("start")) == (2 if write else 1)
    assert launcher.events("Release")[0]["leftovers"] == []


@pytest.mark.timeout(60)
def test_start_status_outside_automatic_mode_ends_the_job(launcher):
    r = launcher.run(["--without-tvk", "--", *launcher.child()],
                     plan=[{"write": env.STATUS_JOB_START}, {}])
    assert r.returncode == 0
    assert len(launcher.events("start")) == 1


@pytest.mark.timeout(60)
def test_without_the_server_the_job_id_is_the_launchers_own(launcher):
    inherited = launcher.top / "inherited"
    inherited.mkdir(parents=True)
    (inherited / "keep").write_text("x")
    r = launcher.run(["--without-tvk", "--", *launcher.child()], plan=[{"ckpt": True}],
                     TVK_JOB_UUID="inherited")
    assert r.returncode == 0, r.stderr
    start = launcher.events("start")[0]
    assert str(uuid.UUID(start["job_uuid"])) == start["job_uuid"]
    assert start["ckpt_dir"] == str(launcher.top / start["job_uuid"])
    assert not os.path.exists(start["ckpt_dir"])
    assert (inherited / "keep").read_text() == "x"


@pytest.mark.timeout(60)
def test_history_path_records_the_launcher(launcher, tmp_path):
    history = tmp_path / "history.log"
    proc = launcher.start(["--without-tvk", "--history-path", str(history), "--", *launcher.child()],
                          plan=[{}])
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    assert launcher.events("start")[0]["pid"] != proc.pid
    records = [json.loads(line) for line in history.read_text().splitlines()]
    assert [(r["name"], r["pid"]) for r in records] == [("main", proc.pid)]


def test_gpu_message_in_process_mode_restarts_without_release(launcher):
    r = launcher.run(["--", *launcher.child()], plan=[{"write": GPU_B, "exit": 7}, {}],
                     client={})
    assert r.returncode == 0, r.stderr
    starts = launcher.events("start")
    assert [s["gpuid"] for s in starts] == [f"{GPU_A},{GPU_B}", GPU_B]
    assert [e["ev"] for e in launcher.events()] == [
        "new_client", "CreateJob", "start", "end", "start", "end", "Release", "DeleteJob"]
    assert "Will use gpu_uuid: " + GPU_B in r.stderr.splitlines()


@pytest.mark.timeout(60)
@pytest.mark.parametrize("client, step, error, events", [
    # While the child runs: it is terminated and waited for.
    ({"fail_bind": True}, {"on_term": {"delay": 0.5}, "sleep": 30}, "binding the handler failed",
     ["start", "term", "end"]),
    # The message is handled once the child has ended.
    ({"fail_handle_message": True}, {"write": GPU_B}, "message handling failed", ["start", "end"]),
])
def test_an_error_in_main_terminates_and_waits_for_the_child(launcher, client, step, error, events):
    r = launcher.run(["--", *launcher.child()], plan=[step], client=client)
    assert r.returncode == 1
    assert r.stderr.rstrip().endswith("RuntimeError: " + error)
    assert [e["ev"] for e in launcher.events()] == ["new_client", "CreateJob", *events]
