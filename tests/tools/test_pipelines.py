"""The CSV pipeline (`run_zorm_sim`) and the log pipeline (`run_zorm_vis_sim`) as real processes.

`zorm_simulator` is a stand-in printing a fixed simulator log; the visualiser
and the analyser are the real commands unless a test replaces them.
"""

import os

import pytest
from tools_kit import SIM_LOG, SIM_RESULT, history_log, success, tools  # noqa: F401 (fixture)

from zorm_tools import visualizer

pytestmark = pytest.mark.timeout(120)

CALLS = [("main", 1, 100.0, 118.0), ("NoopTovik.__init__", 2, 101.0, 102.0),
         ("NoopTovik.on_device_begin", 2, 103.0, 103.5), ("NoopTovik.on_device_end", 2, 108.5, 109.0),
         ("NoopTovik.finalize", 2, 116.0, 117.0)]


def result_block():
    return ["", "Analyze Sim Result:", " " + SIM_RESULT[0], *SIM_RESULT[1:], ""]


# ---------------------------------------------------------------- CSV pipeline


def test_csv_pipeline_runs_both_steps_in_a_new_run_directory(tools):
    tools.stub("zorm_simulator", stdout=SIM_LOG, stderr="sim-err\n")
    data = tools.work / "data"
    data.mkdir()
    csv = data / "job_history.csv"
    csv.write_text("a,b\nc,d\n1,2\n")
    os.utime(csv, (1_000_000, 1_000_000))
    csv.chmod(0o640)
    r = tools.run("run_zorm_sim", "data/job_history.csv", "04", "+2", "0")
    assert r.returncode == 0, r.stderr
    run = tools.run_dir()
    simulate = ["zorm_simulator", "--csvfile", "job_history.csv", "--njob", "4", "--nepoch", "2",
                "--nsim", "0"]
    analyse = ["zorm_sim_result_analyzer", str(run / "zorm_simulator.log")]
    assert r.stdout.splitlines() == [
        success(simulate), success(analyse), "num_job: 4", "num_epoch: 2", "num_simulation: 0",
        "path_csv_file: data/job_history.csv", f"log_dir: {run}", f"logfile is put to {run}",
        "finish dovel"]
    assert r.stderr == ""
    [call] = tools.calls("zorm_simulator")
    assert (call["argv"], call["cwd"]) == (simulate[1:], str(run))
    copy = run / "job_history.csv"
    assert copy.read_text() == csv.read_text()
    assert (copy.stat().st_mtime, copy.stat().st_mode & 0o777) == (1_000_000, 0o640)
    assert (run / "zorm_simulator.err").read_text() == "sim-err\n"
    assert (run / "zorm_sim_result_analyzer.log").read_text().splitlines() == SIM_RESULT


@pytest.mark.parametrize("path", ["missing.csv", "", "dangling.csv"])
def test_csv_pipeline_missing_input(tools, path):
    (tools.work / "dangling.csv").symlink_to(tools.work / "nowhere")
    r = tools.run("run_zorm_sim", path, "1", "1", "1")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"ERROR:zorm_tools.simulator.dovel:Error: input to zorm_simulator({path}) is not found.\n"
    assert list(tools.run_dir().iterdir()) == []


@pytest.mark.parametrize("words", [["./-lead.csv"], ["--", "-lead.csv"]])
def test_csv_pipeline_takes_any_file_name(tools, words):
    history = history_log(tools.work / "h.log", CALLS)
    assert visualizer.main([str(history), "-a"]) == 0
    (tools.work / "h.csv").rename(tools.work / "-lead.csv")
    r = tools.run("run_zorm_sim", *words, "2", "1", "1")
    assert r.returncode == 0, r.stdout + r.stderr
    run = tools.run_dir()
    assert (run / "zorm_simulator.log").read_text().startswith("csvfile:")
    assert "num_job: 2\n" in (run / "zorm_sim_result_analyzer.log").read_text()


def test_csv_pipeline_failures(tools):
    csv = tools.work / "j.csv"
    csv.write_text("x\n")
    r = tools.run("run_zorm_sim", "j.csv", "1", "x", "1")       # not an integer
    assert r.returncode == 2 and "usage:" in r.stderr and tools.run_dirs() == []

    tools.stub("zorm_simulator", stdout="partial\n", status=5)
    r = tools.run("run_zorm_sim", "j.csv", "1", "1", "1")
    assert r.returncode == 5
    assert r.stdout == ""
    assert r.stderr.startswith("ERROR:zorm_tools.kebrin:Command '['zorm_simulator',")
    assert (tools.run_dir() / "zorm_simulator.log").read_text() == "partial\n"
    assert not (tools.run_dir() / "zorm_sim_result_analyzer.log").exists()

    other = tools.tmp / "other"
    other.mkdir()
    (other / "log").write_text("a plain file")
    r = tools.run("run_zorm_sim", str(csv), "1", "1", "1", cwd=other)
    assert r.returncode == 1 and "Error: input" not in r.stderr and "Traceback" in r.stderr


# ---------------------------------------------------------------- log pipeline


def test_log_pipeline_without_log_dir_prints_the_result(tools):
    tools.stub("zorm_simulator", stdout=SIM_LOG)
    history = history_log(tools.tmp / "job_history_sim.log", CALLS)
    r = tools.run("run_zorm_vis_sim", str(history), "002", "3", "4")
    assert r.returncode == 0, r.stderr
    run = tools.run_dir()
    steps = [["zorm_visualizer", str(run / "job_history_sim.log"), "-a"],
             ["zorm_simulator", "--csvfile", str(run / "job_history_sim.csv"), "--njob", "2",
              "--nepoch", "3", "--nsim", "4"],
             ["zorm_sim_result_analyzer", str(run / "zorm_simulator.log")]]
    assert r.stdout.splitlines() == [success(s) for s in steps] + result_block() + \
        ["finish run_zorm_vis_sim"]
    assert tools.calls("zorm_simulator")[0]["cwd"] == str(run)
    assert (run / "job_history_sim.csv").exists()
    assert (run / "job_history_sim.log").read_text() == history.read_text()
    assert sorted(p.name for p in run.iterdir()) == sorted(
        ["job_history_sim.log", "job_history_sim.csv"] +
        [f"{p}.{x}" for p in ("zorm_visualizer", "zorm_simulator", "zorm_sim_result_analyzer")
         for x in ("log", "err")])


def test_log_pipeline_in_a_given_directory(tools):
    tools.stub("zorm_simulator", stdout=SIM_LOG)
    history = history_log(tools.tmp / "h.log", CALLS)
    (tools.work / "given").mkdir()
    for _ in range(2):  # a second run appends to the step logs and replaces the copy
        r = tools.run("run_zorm_vis_sim", str(history), "1", "1", "1", "--log_dir", "given")
        assert r.returncode == 0, r.stderr
    given = tools.work / "given"
    lines = r.stdout.splitlines()
    assert len(lines) == 4 and lines[-1] == "finish run_zorm_vis_sim"
    # A relative --log_dir is taken against this command's directory: the
    # steps, which run inside it, get absolute paths.
    assert lines[0] == success(["zorm_visualizer", str(given / "h.log"), "-a"])
    assert tools.run_dirs() == []
    assert (given / "zorm_simulator.log").read_text() == SIM_LOG * 2
    assert (given / "zorm_sim_result_analyzer.log").read_text().count("num_job:") == 2


@pytest.mark.parametrize("name, csv", [
    ("job.log", "job.csv"), ("a.b.log", "a.b.csv"), ("plain", "plain.csv"), (".hidden", ".hidden.csv"),
])
def test_log_pipeline_csv_name(tools, name, csv):
    tools.stub("zorm_simulator", stdout=SIM_LOG)
    tools.stub("zorm_sim_result_analyzer")
    history = history_log(tools.tmp / name, CALLS)
    r = tools.run("run_zorm_vis_sim", str(history), "1", "1", "1")
    assert r.returncode == 0, r.stderr
    assert tools.calls("zorm_simulator")[0]["argv"][1] == str(tools.run_dir() / csv)


@pytest.mark.parametrize("args, message", [
    (["--log_dir", "nowhere"], "Cannot be accessed --log_dir: nowhere"),
    (["--log_dir", ""], "Cannot be accessed --log_dir: "),
])
def test_log_pipeline_log_dir_missing(tools, args, message):
    r = tools.run("run_zorm_vis_sim", "not-looked-at.log", "1", "1", "1", *args)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"ERROR:run_zorm_vis_sim:{message}\n"
    assert tools.run_dirs() == [] and tools.calls() == []


def test_log_pipeline_failures(tools):
    r = tools.run("run_zorm_vis_sim", "missing.log", "1", "1", "1")
    assert (r.returncode, r.stderr) == (
        1, "ERROR:run_zorm_vis_sim:Cannot be accessed path_to_log_of_without_tvk: missing.log\n")
    assert list(tools.run_dir().iterdir()) == []

    # A visualiser that succeeds without leaving the CSV: the simulator never starts.
    tools.stub("zorm_visualizer")
    tools.stub("zorm_simulator", stdout=SIM_LOG)
    history = history_log(tools.tmp / "h.log", CALLS)
    given = tools.tmp / "given"
    given.mkdir()
    r = tools.run("run_zorm_vis_sim", str(history), "1", "1", "1", "--log_dir", str(given))
    assert r.returncode == 1
    assert r.stderr.startswith(f"ERROR:run_zorm_vis_sim:Input to zorm_simulator({given / 'h.csv'}) "
                               "is not found.: [Errno 2] No such file or directory")
    assert tools.calls("zorm_simulator") == []

    # A failing visualiser ends the pipeline with its status.
    tools.stub("zorm_visualizer", status=6)
    r = tools.run("run_zorm_vis_sim", str(history), "1", "1", "1", "--log_dir", str(given))
    assert r.returncode == 6 and "finish" not in r.stdout

    # The log cannot be copied onto itself.
    r = tools.run("run_zorm_vis_sim", str(given / "h.log"), "1", "1", "1", "--log_dir", str(given))
    assert r.returncode == 1 and "SameFileError" in r.stderr
