"""The result analyser over simulator logs written here."""

import json
import math
import statistics
import sys

import pytest
from tools_kit import SIM_LOG, SIM_RESULT, tools  # noqa: F401 (fixture)

from zorm_tools.simulator import faldin


def ev(time, state, **extra):
    return json.dumps({"current_time": time, "state": state, **extra})


def main_processing(time, uuids, main, overhead=0.0):
    devices = None if uuids is None else [{"uuid": u} for u in uuids]
    return ev(time, "MAIN_PROCESSING", gpu_device=devices, main_processing_time=main,
              overhead_time=overhead)


@pytest.fixture
def analyze(tmp_path, monkeypatch, capsys):
    """Runs main() on a log of these lines; returns the printed lines."""
    def run(*lines, text=None):
        path = tmp_path / "zorm_simulator.log"
        path.write_text(text if text is not None else "".join(line + "\n" for line in lines))
        monkeypatch.setattr(sys, "argv", ["zorm_sim_result_analyzer", str(path)])
        assert faldin.main() is None
        return capsys.readouterr().out.splitlines()
    return run


def stats(values):
    values = [v for v in values if not math.isnan(v)]
    std = statistics.stdev(values) if len(values) > 1 else math.nan
    mean = statistics.mean(values) if values else math.nan
    median = statistics.median(values) if values else math.nan
    return f"mean: {mean:.2f}, median: {median:.2f}, std: {std:.2f}"


def test_six_lines_of_a_log_with_lines_to_pass_over(analyze):
    lines = analyze(
        "csvfile:{\"init_average\": 1.0}",
        "config:{'_a': 1, '_njob': 4, '_nepoch': 2, '_b': 'x'}",
        ev(0.5, "START"),                                   # before any simulation: read, unused
        "simulation # 7",
        ev(3.0, "START"), ev(1.0, "START"), ev(1.0, "START"),
        "WARNING: something", "INFO:x:y", "  File 'x', warnings.warn(\"a\")",
        "x.py:1: UserWarning: y", "RuntimeWarning in the middle",
        main_processing(2.0, ["GPU-a", "GPU-b"], 2.0, 0.5),  # each listed GPU gets the full time
        main_processing(2.5, None, 9.0),                     # no devices: nothing
        main_processing(3.0, ["GPU-a", None], 1.0),          # a null uuid adds nothing
        ev(9.0, "END"), ev(5.0, "END"), ev(6.0, "OTHER"),
        "simulation # 0",
        ev(0.0, "START"), main_processing(1.0, ["GPU-a"], "3.5"), ev("12", "END"),
    )
    assert lines == [
        "num_job: 4", "num_epoch: 2", "num_simulation: 2",
        "total_time: " + stats([8.0, 12.0]),
        "gpu_time: " + stats([5.0, 3.5]),
        "gpu_util_rate: " + stats([5.0 / 8.0, 3.5 / 12.0]),
    ]


@pytest.mark.parametrize("lines, counts, total, gpu, rate", [
    # no simulation line at all
    ([], (0, 0, 0), "nan", "nan", "nan"),
    # one simulation: no standard deviation; a config line whose counts are not adjacent
    (["config:{'_njob': 3, '_x': 1, '_nepoch': 2}", "simulation # 0", ev(1, "START"),
      ev(5, "END")], (0, 0, 1), "mean: 4.00, median: 4.00, std: nan",
     "mean: 0.00, median: 0.00, std: nan", "mean: 0.00, median: 0.00, std: nan"),
    # an END without START counts from 0; a START without END is negated
    (["simulation # 0", ev(6, "END"), "simulation # 1", ev(2, "START")], (0, 0, 2),
     "mean: 2.00, median: 2.00, std: 5.66", "mean: 0.00, median: 0.00, std: 0.00",
     "mean: 0.00, median: 0.00, std: 0.00"),
])
def test_edges_of_the_figures(analyze, lines, counts, total, gpu, rate):
    out = analyze(*lines)
    assert out[:3] == [f"num_job: {counts[0]}", f"num_epoch: {counts[1]}",
                       f"num_simulation: {counts[2]}"]
    if total == "nan":
        total = gpu = rate = "mean: nan, median: nan, std: nan"
    assert out[3:] == ["total_time: " + total, "gpu_time: " + gpu, "gpu_util_rate: " + rate]


def test_a_simulation_without_duration_has_no_rate(analyze):
    # A zero total time would divide by zero: its rate is NaN and the rate's
    # statistics are those of the other simulations.
    out = analyze("simulation # 0", ev(4, "START"), main_processing(4, ["g"], 1.0), ev(4, "END"),
                  "simulation # 1", ev(0, "START"), main_processing(1, ["g"], 2.0), ev(4, "END"),
                  "simulation # 2", ev(0, "START"), main_processing(1, ["g"], 1.0), ev(4, "END"))
    assert out[3] == "total_time: " + stats([0.0, 4.0, 4.0])
    assert out[5] == "gpu_util_rate: mean: 0.38, median: 0.38, std: 0.18"


def test_two_simulator_runs_appended(analyze):
    out = analyze(text=SIM_LOG + SIM_LOG.replace("'_njob': 2, '_nepoch': 3", "'_njob': 5, '_nepoch': 6"))
    assert out[:3] == ["num_job: 5", "num_epoch: 6", "num_simulation: 4"]
    assert out[3:] == ["total_time: mean: 15.00, median: 15.00, std: 5.77",
                       "gpu_time: mean: 5.00, median: 5.00, std: 1.15",
                       "gpu_util_rate: mean: 0.35, median: 0.35, std: 0.06"]


@pytest.mark.parametrize("lines", [
    ["simulation # 0", ""],                                            # an empty line
    ["simulation # 0", "not json"],
    ["simulation # 0", "[1, 2]"],                                      # JSON, not an object
    [json.dumps({"state": "START"})],                                  # no current_time, no record
    ["simulation # 0", json.dumps({"current_time": 1})],               # no state in a record
    ["simulation # 0", json.dumps({"current_time": "soon", "state": "START"})],
    ["simulation # 0", json.dumps({"current_time": 1, "state": "MAIN_PROCESSING"})],
    ["simulation # 0", json.dumps({"current_time": 1, "state": "MAIN_PROCESSING",
                                   "gpu_device": [{"uuid": "g"}], "main_processing_time": 1})],
    ["simulation # 0", main_processing(1, None, 1).replace('null', '{"uuid": "g"}')],
    ["simulation # 0", main_processing(1, None, 1).replace('null', '["g"]')],
    ["simulation # 0", main_processing(1, None, 1).replace('null', '[{"id": "g"}]')],
    ["simulation 0"],                                                  # no "#"
    ["simulation # x"],
])
def test_lines_that_end_the_analysis(analyze, capsys, lines):
    with pytest.raises(Exception):
        analyze(*lines)
    assert capsys.readouterr().out == ""


@pytest.mark.timeout(60)
def test_command_statuses(tools, tmp_path):
    log = tmp_path / "sim.log"
    log.write_text(SIM_LOG)
    r = tools.run("zorm_sim_result_analyzer", str(log))
    assert (r.returncode, r.stdout.splitlines(), r.stderr) == (0, SIM_RESULT, "")
    log.write_text(SIM_LOG + "\n")
    r = tools.run("zorm_sim_result_analyzer", str(log))
    assert (r.returncode, r.stdout) == (1, "")
    assert "Traceback" in r.stderr
    r = tools.run("zorm_sim_result_analyzer", str(tmp_path / "missing.log"))
    assert (r.returncode, r.stdout) == (1, "")
    for words in ([], [str(log), "more"]):
        r = tools.run("zorm_sim_result_analyzer", *words)
        assert r.returncode == 2 and "usage: zorm_sim_result_analyzer" in r.stderr


def test_simulation_data_record():
    a = faldin.SimulationData(3)
    assert (a.simulation_number, a.start_time, a.end_time, a.gpu_time, a.overhead_time) == \
        (3, None, None, {}, {})
    assert a.gpu_time is not faldin.SimulationData(3).gpu_time
    assert faldin.SimulationData(1, 2.0, end_time=3.0) == faldin.SimulationData(1, 2.0, 3.0)
