"""The visualiser: a job-history log into the job-history summary CSV."""

import csv
import json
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


def records(calls, **extra):
    return [{"name": n, "pid": p, "start": s, "end": e, **extra} for n, p, s, e in calls]


# The same calls as a log can hold them: compact or spaced JSON, any line end,
# blank lines, members in another order or among others, escaped or non-ASCII names.
LOG_FORMS = {
    "spaced, CRLF": lambda recs: "".join(json.dumps(r) + "\r\n" for r in recs),
    "CR, blank lines": lambda recs: "\r\n \r".join(json.dumps(r) for r in recs),
    "other members first": lambda recs: "".join(
        json.dumps({"x": [1, {"y": None}], "end": r["end"], "pid": r["pid"], "flag": True,
                    "start": r["start"], "name": r["name"]}) + "\n" for r in recs),
    "escaped names": lambda recs: "".join(
        json.dumps(dict(r, name=r["name"].replace("Tovik", "Tövik"))) + "\n" for r in recs),
    "UTF-8 names": lambda recs: "".join(
        json.dumps(dict(r, name=r["name"].replace("Tovik", "Tövik")), ensure_ascii=False) + "\n"
        for r in recs),
}


@pytest.mark.parametrize("form", LOG_FORMS)
def test_a_log_reads_the_same_in_every_form(tmp_path, capsys, form):
    compact = history_log(tmp_path / "a.log", JOB)
    other = tmp_path / "b.log"
    other.write_text(LOG_FORMS[form](records(JOB)), encoding="utf-8", newline="")
    assert visualizer.main([str(compact), "-a"]) == 0
    first = capsys.readouterr().out
    assert visualizer.main([str(other), "-a"]) == 0
    assert capsys.readouterr().out == first.replace("a.csv", "b.csv")
    rows = [line.split(",") for line in (tmp_path / "b.csv").read_text().splitlines()]
    assert rows[:2] == [line.split(",") for line in (tmp_path / "a.csv").read_text().splitlines()[:2]]
    assert rows[2][1:] == (tmp_path / "a.csv").read_text().splitlines()[2].split(",")[1:]


@pytest.mark.parametrize("text, lineno, error", [
    ("\n\nnot json\n", 3, "Expecting value: line 1 column 1 (char 0)"),
    ('{"name": "main", "pid": 1, "start": 0, "end": 1}\r\n{"name": "x", "pid": 1, "start": 1}\n',
     2, "'end'"),
    ('{"name": "x", "pid": "p", "start": 1, "end": 2}', 1, "invalid literal for int() with base 10: 'p'"),
    ('{"name": "x", "pid": 1, "start": 01, "end": 2}', 1, "Expecting ',' delimiter: line 1 column 35 (char 34)"),
    ('{"name": "x", "pid": 1, "start": 1, "end": 2} {}', 1, "Extra data: line 1 column 47 (char 46)"),
])
def test_the_line_that_is_no_recorded_call_is_named(tmp_path, capsys, text, lineno, error):
    log = tmp_path / "h.log"
    log.write_text(text, newline="")
    assert visualizer.main([str(log)]) == 1
    assert capsys.readouterr().err == f"zorm_visualizer: {log}:{lineno}: not a recorded call: {error}\n"
