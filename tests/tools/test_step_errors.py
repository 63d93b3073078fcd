"""Errors that the command runner raises (instead of ending the process) in each tool's steps."""

import os
import sys

import pytest

from zorm_tools import brelt, mordel
from zorm_tools.simulator import dovel


def runner(fail_at, error):
    def kebrin(command, log_dir, prefix, env=None):
        if prefix == fail_at:
            raise error
        if prefix == "zorm_visualizer":
            open(os.path.splitext(command[1])[0] + ".csv", "w").close()
    return kebrin


@pytest.fixture
def place(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "in.csv").write_text("x\n")
    (tmp_path / "h.log").write_text("{}\n")
    (tmp_path / "prog.py").write_text("")
    return tmp_path


ARGS = {dovel: ["in.csv", "1", "1", "1"], brelt: ["h.log", "1", "1", "1"],
        mordel: ["1", "1", "1", "prog.py"]}


@pytest.mark.parametrize("module, entry, logger, step, message, trace", [
    (dovel, "dovel", "zorm_tools.simulator.dovel", "zorm_simulator",
     "An error occurred on zorm_run_sim at zorm_simulator.", True),
    (dovel, "dovel", "zorm_tools.simulator.dovel", "zorm_sim_result_analyzer",
     "An error occurred on run_zorm_sim at zorm_sim_result_analyzer.", True),
    (brelt, "brelt", "run_zorm_vis_sim", "zorm_visualizer",
     "An error occurred on run_zorm_vis_sim at zorm_visualizer.", True),
    (brelt, "brelt", "run_zorm_vis_sim", "zorm_simulator",
     "An error occurred on run_zorm_vis_sim at zorm_simulator", True),
    (brelt, "brelt", "run_zorm_vis_sim", "zorm_sim_result_analyzer",
     "An error occurred on run_zorm_vis_sim at zorm_sim_result_analyzer", True),
    (mordel, "mordel", "zorm_tools.mordel", "tamber_user_program",
     "An error occurred on mordel at tamber: boom", False),
    (mordel, "mordel", "zorm_tools.mordel", "run_zorm_vis_sim",
     "An error occurred on zorm_run_assessment at run_zorm_vis_sim: boom", False),
])
def test_ordinary_error_of_a_step(place, monkeypatch, caplog, capsys, module, entry, logger, step,
                                  message, trace):
    monkeypatch.setattr(module, "kebrin", runner(step, ValueError("boom")))
    monkeypatch.setattr(sys, "argv", [entry, *ARGS[module]])
    with pytest.raises(SystemExit) as exc:
        getattr(module, entry)()
    assert exc.value.code == 1
    [record] = [r for r in caplog.records if r.levelname == "ERROR"]
    assert (record.name, record.getMessage()) == (logger, message)
    if trace:
        assert "ValueError: boom" in caplog.text and "Traceback" in caplog.text
    assert "finish" not in capsys.readouterr().out


@pytest.mark.parametrize("module, entry", [(dovel, "dovel"), (brelt, "brelt"), (mordel, "mordel")])
def test_interrupt_passes_through(place, monkeypatch, caplog, module, entry):
    step = {dovel: "zorm_simulator", brelt: "zorm_visualizer", mordel: "tamber_user_program"}[module]
    monkeypatch.setattr(module, "kebrin", runner(step, KeyboardInterrupt()))
    monkeypatch.setattr(sys, "argv", [entry, *ARGS[module]])
    with pytest.raises(KeyboardInterrupt):
        getattr(module, entry)()
    assert [r for r in caplog.records if r.levelname == "ERROR"] == []
