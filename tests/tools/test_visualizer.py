"""The visualiser: a job-history log into the job-history summary CSV."""

import csv
import math

import pandas as pd
import pytest
from tools_kit import history_log, tools  # noqa: F401 (fixture)

from zorm_tools import visualizer

PHASE_LABELS = ("init", "before_init", "preproc", "gpu_learning_predict", "on_device_begin",
                "on_device_end", "prepostproc", "postproc", "finalize", "after_finalize")

# Launcher 0..30; construction 1..2 (with the base's nested call); two units of
# work (begin 3..4, work 4..10, end 10..11; begin 13..14, work 14..18, end
# 18..19); finalize 25..26.
JOB = [("main", 1, 0.0, 30.0), ("NoopTovik.__init__", 2, 1.0, 2.0), ("Tovik.__init__", 2, 1.2, 1.8),
       ("NoopTovik.on_device_begin", 2, 3.0, 4.0), ("Tovik.on_device_begin", 2, 3.1, 3.9),
       ("NoopTovik.on_device_end", 2, 10.0, 11.0), ("NoopTovik.on_device_begin", 2, 13.0, 14.0),
       ("NoopTovik.on_device_end", 2, 18.0, 19.0), ("NoopTovik.finalize", 2, 25.0, 26.0),
       ("PyTorchTovik.save_checkpoint", 2, 20.0, 20.5)]


def summary(path):
    """The long table as the summary CSV's reader makes it: (metric, function) -> value by position."""
    df = pd.read_csv(path, header=[0, 1]).melt()
    df.columns = ["metric", "function", "value"]
    return df


def phase(df, function, metric):
    rows = df[(df.function == function) & (df.metric == metric)]
    return float(rows.value.iloc[0])


def test_phases_of_a_job(tmp_path):
    log = history_log(tmp_path / "job_history_sim.log", JOB)
    assert visualizer.main([str(log), "-a"]) == 0
    out = tmp_path / "job_history_sim.csv"
    lines = list(csv.reader(out.open()))
    assert [len(line) for line in lines] == [111, 111, 111]
    assert [lines[0][i] for i in (1, 30, 57, 84)] == ["time", "call_num", "average", "std_deviation"]
    df = summary(out)
    expected = {"init": (1.0, 0.0), "before_init": (1.0, 0.0), "preproc": (1.0, 0.0),
                "gpu_learning_predict": (5.0, math.sqrt(2.0)), "on_device_begin": (1.0, 0.0),
                "on_device_end": (1.0, 0.0), "prepostproc": (2.0, 0.0), "postproc": (6.0, 0.0),
                "finalize": (1.0, 0.0), "after_finalize": (4.0, 0.0)}
    for label in PHASE_LABELS:
        got = (phase(df, label, "average"), phase(df, label, "std_deviation"))
        assert got == pytest.approx(expected[label]), label
    assert phase(df, "gpu_learning_predict", "call_num") == 2
    assert phase(df, "on_device_begin", "call_num") == 2       # the nested base call counts once
    assert phase(df, "save_checkpoint", "average") == 0.5
    assert phase(df, "proc", "time") == 30.0


def test_a_job_without_units_is_one_unit(tmp_path):
    log = history_log(tmp_path / "h.log", [("main", 1, 10.0, 14.0)])
    assert visualizer.main([str(log), "-a"]) == 0
    df = summary(tmp_path / "h.csv")
    assert phase(df, "gpu_learning_predict", "average") == 4.0
    assert phase(df, "gpu_learning_predict", "std_deviation") == 0.0
    for label in set(PHASE_LABELS) - {"gpu_learning_predict"}:
        assert phase(df, label, "average") == 0.0


@pytest.mark.timeout(60)
def test_command(tools):
    log = history_log(tools.work / "a.b.log", JOB)
    r = tools.run("zorm_visualizer", str(log))
    assert r.returncode == 0 and "gpu_learning_predict: mean=5.000000" in r.stdout
    assert not (tools.work / "a.b.csv").exists()
    r = tools.run("zorm_visualizer", "a.b.log", "-a")
    assert r.returncode == 0 and (tools.work / "a.b.csv").exists()
    for text in ("", "not json\n", '{"name": "main"}\n'):
        log.write_text(text)
        r = tools.run("zorm_visualizer", str(log), "-a")
        assert r.returncode == 1 and r.stderr.startswith("zorm_visualizer: ")
