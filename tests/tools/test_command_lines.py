"""What every tool command makes of its command line: --version and counts that cannot be."""

from importlib.metadata import version

import pytest
from tools_kit import tools  # noqa: F401 (fixture)

pytestmark = pytest.mark.timeout(120)

COMMANDS = ["zorm_simulator", "zorm_visualizer", "zorm_sim_result_analyzer", "run_zorm_sim",
            "run_zorm_vis_sim", "run_zorm_assessment"]


@pytest.mark.parametrize("command", COMMANDS)
def test_version(tools, command):
    r = tools.run(command, "--version")
    assert (r.returncode, r.stdout, r.stderr) == (0, f"{command} {version('halvex-tovik')}\n", "")
    assert tools.run_dirs() == []


@pytest.mark.parametrize("command, words, refused", [
    ("zorm_simulator", ["--njob", "-1"], "--njob: must not be negative: -1"),
    ("zorm_simulator", ["--nepoch", "-2"], "--nepoch: must not be negative: -2"),
    ("zorm_simulator", ["-s", "-1"], "-s/--nsim: must not be negative: -1"),
    ("run_zorm_sim", ["j.csv", "-1", "1", "1"], "num_job: must not be negative: -1"),
    ("run_zorm_sim", ["j.csv", "1", "1", "-5"], "num_simulation: must not be negative: -5"),
    ("run_zorm_vis_sim", ["h.log", "1", "-1", "1"], "num_epoch: must not be negative: -1"),
    ("run_zorm_assessment", ["1", "1", "-3", "train.py"], "num_simulation: must not be negative: -3"),
    ("run_zorm_assessment", ["-1", "1", "1", "train.py", "--", "-x"], "num_job: must not be negative: -1"),
])
def test_negative_counts_are_usage_errors(tools, command, words, refused):
    for name in ("j.csv", "h.log", "train.py"):
        (tools.work / name).write_text("x\n")
    tools.stub("zorm_simulator")
    tools.stub("tamber")
    r = tools.run(command, *words)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr.startswith("usage: ") and r.stderr.endswith(f"error: argument {refused}\n")
    assert tools.run_dirs() == [] and tools.calls() == []
