"""The command runner: real child processes, step logs in a real run directory."""

import os
import subprocess
import sys

import pytest
from tools_kit import VENV_BIN

from zorm_tools.kebrin import kebrin

PY = sys.executable


@pytest.fixture
def run_dir(tmp_path):
    d = tmp_path / "run"
    d.mkdir()
    return d


def records(caplog):
    return [(r.name, r.levelname, r.getMessage()) for r in caplog.records]


def test_success_appends_both_streams_and_prints_one_line(run_dir, capsys, caplog):
    cmd = [PY, "-c", "import os, sys; print(os.getcwd()); sys.stderr.write('e1\\n')"]
    assert kebrin(cmd, str(run_dir), "step") is None
    assert capsys.readouterr().out == f"Command '{cmd}' successful.\n"
    kebrin([PY, "-c", "print('second')"], str(run_dir) + os.sep, "step")
    assert (run_dir / "step.log").read_text() == f"{run_dir}\nsecond\n"
    assert (run_dir / "step.err").read_text() == "e1\n"
    kebrin(["true"], run_dir, 7)                       # the prefix's text form, a path object
    assert (run_dir / "7.err").read_bytes() == b""
    assert records(caplog) == []


def test_relative_paths_and_environment(run_dir, tmp_path):
    (run_dir / "data.txt").write_text("in the run directory\n")
    tool = run_dir / "tool.sh"
    tool.write_text("#!/bin/sh\ncat \"$1\"\necho \"${ONLY-unset} ${HOME-unset}\"\n")
    tool.chmod(0o755)
    kebrin(["./tool.sh", "data.txt"], str(run_dir), "rel", {"ONLY": "x", "PATH": "/usr/bin:/bin"})
    assert (run_dir / "rel.log").read_text() == "in the run directory\nx unset\n"
    # The program is looked up in the PATH of the child's environment.
    kebrin(["tool.sh", "data.txt"], str(run_dir), "path", {"PATH": f"{run_dir}:/usr/bin:/bin"})
    assert (run_dir / "path.log").read_text().startswith("in the run directory")


@pytest.mark.parametrize("command, status, message", [
    ([PY, "-c", "import sys; print('out'); sys.exit(3)"], 3,
     "Command '{command}' failed with return code 3; its logs are in {run} (standard error: {run}/step.err)"),
    (["no-such-program-zorm"], 1,
     "File not found: [Errno 2] No such file or directory: 'no-such-program-zorm'"),
    (["./step.log"], 1, "Command '{command}' failed to execute: [Errno 13] Permission denied: './step.log'"),
])
def test_failing_steps_end_the_process(run_dir, capsys, caplog, command, status, message):
    with pytest.raises(SystemExit) as exc:
        try:
            kebrin(command, str(run_dir), "step")
        except Exception:  # a caller's handler of ordinary errors never sees the failure
            pytest.fail("an ordinary error left the runner")
    assert exc.value.code == status
    assert records(caplog) == [("zorm_tools.kebrin", "ERROR", message.format(command=command, run=run_dir))]
    assert capsys.readouterr().out == ""
    assert (run_dir / "step.log").exists() and (run_dir / "step.err").exists()
    if status == 3:
        assert (run_dir / "step.log").read_text() == "out\n"


def test_missing_run_directory(tmp_path, caplog):
    missing = tmp_path / "missing"
    with pytest.raises(SystemExit) as exc:
        kebrin(["true"], str(missing), "step")
    assert exc.value.code == 1
    assert records(caplog)[0][2] == \
        f"File not found: [Errno 2] No such file or directory: '{missing / 'step.log'}'"
    assert not missing.exists()


@pytest.mark.parametrize("kwargs", [{"cwd": "/"}, {"shell": True}, {"check": False}])
def test_further_start_options_are_refused(run_dir, caplog, kwargs):
    with pytest.raises(TypeError):
        kebrin(["sh", "-c", "echo started"], str(run_dir), "step", **kwargs)
    assert (run_dir / "step.log").read_text() == ""   # opened, closed, no child
    assert records(caplog) == []


def test_argument_errors(run_dir):
    with pytest.raises(TypeError, match=r"kebrin\(\)"):
        kebrin(["true"], str(run_dir))
    with pytest.raises(TypeError, match=r"kebrin\(\)"):
        kebrin(["true"], str(run_dir), "a", None, "surplus")


@pytest.mark.timeout(60)
def test_signal_ends_the_caller_with_its_status(run_dir):
    code = ("import sys; from zorm_tools.kebrin import kebrin; "
            "kebrin(['sh', '-c', 'kill -TERM $$'], sys.argv[1], 'sig'); print('not reached')")
    r = subprocess.run([str(VENV_BIN / "python"), "-P", "-c", code, str(run_dir)],
                       capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stdout) == (241, "")
    assert r.stderr == ("ERROR:zorm_tools.kebrin:Command '['sh', '-c', 'kill -TERM $$']' "
                        f"failed with return code -15; its logs are in {run_dir} "
                        f"(standard error: {run_dir / 'sig.err'})\n")

