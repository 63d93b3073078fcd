"""The assessment command `run_zorm_assessment` as a real process.

Its two steps are stand-ins here, except in the end-to-end test, which runs
the real chain: tamber (automatic mode, no server) on a tiny program, the
visualiser, zorm_simulator and the analyser.
"""

import json
import os
import shutil
import time

import pytest
from tools_kit import SIM_RESULT, success, tools  # noqa: F401 (fixture)

from tovik import env as tvk_env
from tovik.history import record_history

pytestmark = pytest.mark.timeout(120)

RESULT = "\n".join(SIM_RESULT) + "\n"


@pytest.fixture
def assess(tools):
    tools.program = tools.work / "train.py"
    tools.program.write_text("print('training')\n")
    tools.history = tools.home / ".zorm" / "job_history_sim.log"
    tools.history.parent.mkdir()
    tools.history.write_text("an earlier run\n")
    return tools


def test_assessment_runs_both_steps_and_prints_the_result(assess):
    assess.stub("tamber", stdout="training\n")
    assess.stub("run_zorm_vis_sim", write={"zorm_sim_result_analyzer.log": RESULT})
    r = assess.run("run_zorm_assessment", "05", "+2", "3", "train.py", "--", "-x", "data.txt")
    assert r.returncode == 0, r.stderr
    run = assess.run_dir()
    tamber = ["tamber", "--without-tvk", "--history-path", str(assess.history), "--", "python3",
              str(assess.program), "-x", "data.txt"]
    pipeline = ["run_zorm_vis_sim", str(assess.history), "5", "2", "3", "--log_dir", str(run)]
    assert r.stdout == (f"execute {tamber}\n{success(tamber)}\n{success(pipeline)}\n"
                        f"\nAnalyze Sim Result:\n {RESULT}\nfinish run_zorm_assessment\n")
    [t], [p] = assess.calls("tamber"), assess.calls("run_zorm_vis_sim")
    assert (t["argv"], p["argv"]) == (tamber[1:], pipeline[1:])
    assert t["cwd"] == p["cwd"] == str(run)
    assert t["auto"] == p["auto"] == "1"
    assert t["history_exists"] is False             # the earlier log was removed first
    assert (run / "tamber_user_program.log").read_text() == "training\n"


def test_seven_launcher_words_without_program_options(assess):
    assess.stub("tamber")
    assess.stub("run_zorm_vis_sim")
    r = assess.run("run_zorm_assessment", "1", "1", "1", str(assess.program))
    assert r.returncode == 0, r.stderr
    assert len(assess.calls("tamber")[0]["argv"]) == 6
    # No result file: a warning, and the run still finishes.
    path = assess.run_dir() / "zorm_sim_result_analyzer.log"
    assert r.stderr == f"WARNING:zorm_tools.mordel:zorm_sim_result_analyzer.log not found at {path}\n"
    pipeline = ["run_zorm_vis_sim", *assess.calls("run_zorm_vis_sim")[0]["argv"]]
    assert r.stdout.endswith(success(pipeline) + "\nfinish run_zorm_assessment\n")


def test_unreadable_result_is_reported(assess):
    assess.stub("tamber")
    assess.stub("run_zorm_vis_sim", mkdir=["zorm_sim_result_analyzer.log"])
    r = assess.run("run_zorm_assessment", "1", "1", "1", "train.py")
    assert r.returncode == 0, r.stderr
    path = assess.run_dir() / "zorm_sim_result_analyzer.log"
    assert r.stderr == ("ERROR:zorm_tools.mordel:Error reading zorm_sim_result_analyzer.log: "
                        f"[Errno 21] Is a directory: '{path}'\n")
    assert r.stdout.endswith("successful.\nfinish run_zorm_assessment\n")


def test_missing_program(assess):
    r = assess.run("run_zorm_assessment", "1", "1", "1", "nothing.py")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "ERROR:zorm_tools.mordel:File 'nothing.py' is not exist.\n"
    assert list(assess.run_dir().iterdir()) == []
    assert assess.history.read_text() == "an earlier run\n"


def test_failing_launcher_step_ends_the_assessment(assess):
    assess.stub("tamber", status=4)
    assess.stub("run_zorm_vis_sim")
    r = assess.run("run_zorm_assessment", "1", "1", "1", "train.py")
    assert r.returncode == 4
    assert r.stdout.startswith("execute ") and len(r.stdout.splitlines()) == 1
    assert assess.calls("run_zorm_vis_sim") == []
    assert not assess.history.exists()
    # After the return code: where the step's logs are.
    run, tamber = assess.run_dir(), ["tamber", *assess.calls("tamber")[0]["argv"]]
    assert r.stderr == (f"ERROR:zorm_tools.kebrin:Command '{tamber}' failed with return code 4; "
                        f"its logs are in {run} (standard error: {run / 'tamber_user_program.err'})\n")


@pytest.mark.parametrize("words, program_words", [
    (["train.py", "--", "--lr", "--", "-v", "--"], ["--lr", "--", "-v", "--"]),
    (["train.py", "a", "--", "-b", "--"], ["a", "-b", "--"]),
    (["--", "train.py", "--", "x"], ["--", "x"]),
])
def test_every_word_after_the_first_separator_reaches_the_program(assess, words, program_words):
    assess.stub("tamber")
    assess.stub("run_zorm_vis_sim")
    r = assess.run("run_zorm_assessment", "1", "1", "1", *words)
    assert r.returncode == 0, r.stderr
    [call] = assess.calls("tamber")
    assert call["argv"][5:] == [str(assess.program), *program_words]


def test_two_assessments_of_one_home_do_not_mix_their_histories(assess):
    assess.stub("tamber")
    assess.stub("run_zorm_vis_sim")
    release = assess.tmp / "release"
    dirs = [assess.work / "a", assess.work / "b"]
    for d in dirs:
        d.mkdir()
    words = ("run_zorm_assessment", "1", "1", "1", str(assess.program))
    first = assess.start(*words, cwd=dirs[0], tamber={"history": "first\n", "wait_for": str(release)})
    while not assess.calls("tamber"):
        assert first.poll() is None, first.communicate()
        time.sleep(0.01)
    second = assess.start(*words, cwd=dirs[1], tamber={"history": "second\n"})
    waiting = second.stderr.readline()    # the second one waits for the log before touching it
    assert waiting == (f"WARNING:zorm_tools.mordel:The job-history log {assess.history} is in use "
                       "by another assessment; waiting for it to finish.\n")
    assert assess.history.read_text() == "first\n"
    release.touch()
    for p in (first, second):
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, out + err
    pipelines = {c["cwd"]: c["first_file"] for c in assess.calls("run_zorm_vis_sim")}
    assert [pipelines[str(d / "log" / os.listdir(d / "log")[0])] for d in dirs] == ["first\n", "second\n"]


def history_is_a_directory(home):
    (home / ".zorm" / "job_history_sim.log").mkdir()


def history_folder_is_a_file(home):
    shutil.rmtree(home / ".zorm")
    (home / ".zorm").write_text("")


@pytest.mark.parametrize("make, message", [
    (history_is_a_directory,
     "Cannot remove the earlier job-history log: [Errno 21] Is a directory: '{history}'"),
    (history_folder_is_a_file,
     "Cannot lock the job-history log {history}: [Errno 17] File exists: '{folder}'"),
])
def test_a_job_history_path_that_cannot_be_used(assess, make, message):
    assess.stub("tamber")
    assess.history.unlink()
    make(assess.home)
    r = assess.run("run_zorm_assessment", "1", "1", "1", "train.py")
    assert (r.returncode, r.stdout) == (1, "")
    text = message.format(history=assess.history, folder=assess.history.parent)
    assert r.stderr == f"ERROR:zorm_tools.mordel:{text}\n"
    assert assess.calls() == []


def test_usage_errors(assess):
    for words in (["1", "1", "train.py"], ["1", "x", "1", "train.py"], ["1", "1", "1", "train.py", "-x"]):
        r = assess.run("run_zorm_assessment", *words)
        assert r.returncode == 2 and "usage:" in r.stderr
    assert assess.run_dirs() == []


def test_history_log_directory_is_made(tmp_path, monkeypatch):
    path = tmp_path / "home" / ".zorm" / "job_history_sim.log"
    monkeypatch.setenv(tvk_env.ENVKEY_HISTORY_PATH, str(path))
    assert record_history(lambda: 5)() == 5
    assert json.loads(path.read_text())["name"].endswith("<lambda>")


@pytest.mark.timeout(240)
def test_end_to_end(tools, nvml):
    """A tiny program through tamber, the visualiser, zorm_simulator and the analyser."""
    shutil.rmtree(tools.bin)
    tools.env.update(nvml.env(PATH=tools.env["PATH"], HOME=str(tools.home)))
    program = tools.work / "tiny.py"
    program.write_text("import time\nfor _ in range(3):\n    time.sleep(0.05)\nprint('tiny done')\n")
    r = tools.run("run_zorm_assessment", "2", "2", "3", "tiny.py", timeout=200)
    assert r.returncode == 0, r.stdout + r.stderr
    run = tools.run_dir()
    lines = r.stdout.splitlines()
    assert lines[-1] == "finish run_zorm_assessment"
    i = lines.index("Analyze Sim Result:")
    result = lines[i + 1:i + 7]
    assert result[:3] == [" num_job: 2", "num_epoch: 2", "num_simulation: 3"]
    for label, line in zip(("total_time", "gpu_time", "gpu_util_rate"), result[3:]):
        assert line.startswith(label + ": mean: ") and ", median: " in line and ", std: " in line
    assert "tiny done" in (run / "tamber_user_program.log").read_text()
    history = tools.home / ".zorm" / "job_history_sim.log"
    assert history.exists() and (run / "job_history_sim.log").exists()
    assert (run / "job_history_sim.csv").exists()
    sim_log = (run / "zorm_simulator.log").read_text()
    assert sim_log.startswith("csvfile:") and sim_log.count("simulation # ") == 3
    assert os.path.getsize(run / "zorm_sim_result_analyzer.log") > 0
