"""The zorm_simulator command, run as a real process, and the log that it prints."""

import json
import random
import re
import subprocess
import sys
from pathlib import Path

import pytest
from sim_csv_layout import columns, mean_of, write

from halvex.scheduler import RealTimeClock
from halvex.schedulers.simple import SimpleScheduler
from zorm_tools.simulator import ibrex, oskel, simulator

VENV_BIN = Path(sys.executable).parent
UUID = re.compile(r"GPU-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


def run(*words, cwd=None, timeout=60):
    return subprocess.run([str(VENV_BIN / "zorm_simulator"), *words], capture_output=True, text=True,
                          cwd=cwd, timeout=timeout)


def simulations(stdout):
    """(config line, [(number, [events])]) of a log without a csvfile line."""
    lines = stdout.splitlines()
    assert lines[0].startswith("config:{")
    sims = []
    for line in lines[1:]:
        if line.startswith("simulation # "):
            sims.append((int(line[len("simulation # "):]), []))
        else:
            sims[-1][1].append(json.loads(line))
    return lines[0], sims


def figures(events):
    """Total time, GPU time and GPU utilisation of one simulation, as the analyser takes them."""
    start = min(e["current_time"] for e in events if e["state"] == "START")
    end = max(e["current_time"] for e in events if e["state"] == "END")
    gpu = sum(e["main_processing_time"] * len(e["gpu_device"]) for e in events
              if e["state"] == "MAIN_PROCESSING" and e["gpu_device"])
    return end - start, gpu, gpu / (end - start)


def gpu_uuids(events):
    return {d["uuid"] for e in events for d in e.get("gpu_device") or ()}


def test_no_options():
    out = run()
    assert out.returncode == 0, out.stderr
    config, sims = simulations(out.stdout)
    assert "'_dummy_gpu_device_count': 1, '_dummy_gpu_device_memory_capacity': 137438953472, " \
           "'_njob': 1, '_nepoch': 1, " in config
    assert [n for n, _ in sims] == [0]
    events = sims[0][1]
    assert all(isinstance(e["current_time"], (int, float)) and isinstance(e["state"], str) for e in events)
    assert [e["state"] for e in events].count("START") == 1
    (uuid,) = gpu_uuids(events)
    assert UUID.fullmatch(uuid)
    assert {d["index"] for e in events for d in e.get("gpu_device") or ()} == {0}
    # Defaults: init 1, one epoch (on_device_begin 1, main 5), finalize 1.
    assert figures(events) == (8.0, 5.0, 5.0 / 8.0)
    assert not out.stdout.startswith("csvfile") and out.stdout.count("\n") == len(out.stdout.splitlines())
    for line in out.stdout.splitlines():
        assert line and not any(w in line for w in ("RuntimeWarning", "warnings.warn", "UserWarning"))


def test_jobs_share_the_gpu_one_at_a_time():
    out = run("--njob", "4", "--nepoch", "2", "--main-stddev", "1.5", "--job-start-time-range", "0", "20")
    assert out.returncode == 0, out.stderr
    config, [(number, events)] = simulations(out.stdout)
    assert number == 0
    assert re.search(r"'_njob': 4, '_nepoch': 2, ", config)
    assert "'_job_start_time_range': [0.0, 20.0]" in config
    assert len({e["job_id"] for e in events if e["state"] == "END"}) == 4
    mains = [e for e in events if e["state"] == "MAIN_PROCESSING"]
    assert len(mains) == 8 and all(e["main_processing_time"] >= 0 for e in mains)
    # Grant to release spans of the single GPU never overlap.
    spans = sorted((b["current_time"], r["current_time"]) for b, r in zip(
        [e for e in events if e["state"] == "ON_DEVICE_BEGIN"],
        [e for e in events if e["state"] == "GPU_RELEASED"]))
    assert all(a[1] <= b[0] for a, b in zip(spans, spans[1:]))
    total, gpu, rate = figures(events)
    assert gpu == pytest.approx(sum(e["main_processing_time"] for e in mains)) and 0 < rate <= 1


def test_simulations_share_the_gpus_but_runs_do_not():
    first, second = run("-s", "3"), run("--nsim", "2")
    _, sims = simulations(first.stdout)
    assert [n for n, _ in sims] == [0, 1, 2]
    assert len({frozenset(gpu_uuids(events)) for _, events in sims}) == 1
    _, other = simulations(second.stdout)
    assert gpu_uuids(sims[0][1]).isdisjoint(gpu_uuids(other[0][1]))


def test_no_simulation():
    out = run("-s", "0")
    assert out.returncode == 0
    assert len(out.stdout.splitlines()) == 1 and out.stdout.startswith("config:")


@pytest.mark.parametrize("words", [["-s", "x"], ["--nsim", "2.5"], ["--job-start-time-range", "5"],
                                   ["--bogus"], ["positional"]])
def test_refused_command_lines(words):
    out = run(*words)
    assert (out.returncode, out.stdout) == (2, "")
    assert "usage:" in out.stderr


def test_help():
    out = run("--help")
    assert out.returncode == 0
    general, group = out.stdout.split("simulator options:")
    assert re.search(r"-s NSIM, --nsim NSIM\s+Number of simulation \(default: 1\)", general)
    assert "--nsim" not in group and "--njob" in group


def test_csv_durations_replace_the_options(tmp_path, monkeypatch):
    path = write(tmp_path / "history.csv", columns())
    out = run("--csvfile", path, "--main-mean", "99", "--init-mean", "77", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    first, second, *rest = out.stdout.splitlines()
    assert first.startswith("csvfile:{") and json.loads(first[len("csvfile:"):])["init_average"] == mean_of("init")
    assert f"main_mean={mean_of('gpu_learning_predict')!r}" in second
    assert "main_mean=99" not in second and "init_mean=77" not in second
    assert f"'_csvfile': '{path}'" in second
    assert rest[0] == "simulation # 0"


def test_csv_warnings_go_to_standard_error(tmp_path):
    cols = columns()
    cols[57][2] = "bad"
    out = run("--csvfile", write(tmp_path / "h.csv", cols), "-s", "0")
    assert out.returncode == 0
    assert out.stderr.startswith(
        "WARNING:zorm_tools.simulator.oskel:Non-numeric value found at index 57 (metric: average, function: init): "
        "bad.                     Replacing with 0.\n")
    assert json.loads(out.stdout.splitlines()[0][len("csvfile:"):])["init_average"] == 0.0


def test_empty_csvfile_reads_nothing():
    out = run("--csvfile", "")
    assert out.returncode == 0
    assert out.stdout.startswith("config:") and "'_csvfile': ''" in out.stdout


@pytest.mark.parametrize("content, error", [
    (None, "FileNotFoundError"), ("a,b\nc,d\n1,2\n", "ValueError: unexpected metric label"),
    ("short value line", "ValueError: summary CSV"),
])
def test_unreadable_csv_fails_before_the_config_line(tmp_path, content, error):
    path = tmp_path / "h.csv"
    if content == "short value line":
        cols = columns()
        write(path, cols)
        lines = path.read_text().splitlines()
        path.write_text("\n".join(lines[:2] + [lines[2].rsplit(",", 30)[0]]) + "\n")
    elif content is not None:
        path.write_text(content)
    out = run("--csvfile", str(path))
    assert (out.returncode, out.stdout) == (1, "")
    assert "Traceback" in out.stderr and error in out.stderr


CODE = """
import sys
from zorm_tools.simulator import ibrex, oskel
class Other(oskel.SimulatorConfig):
    def __init__(self):
        super().__init__(scheduler_type="backfill")
ibrex.SimulatorConfig = Other
sys.argv = ["zorm_simulator", *sys.argv[1:]]
ibrex.ibrex()
"""


@pytest.mark.parametrize("nsim, status", [("2", 1), ("0", 0)])
def test_other_scheduler_type_is_refused_at_the_first_simulation(tmp_path, nsim, status):
    out = subprocess.run([sys.executable, "-c", CODE, "-s", nsim], capture_output=True, text=True,
                         cwd=tmp_path, timeout=60)
    assert out.returncode == status
    assert out.stdout.startswith("config:") and len(out.stdout.splitlines()) == 1
    assert ("NotImplementedError" in out.stderr) == (status == 1)


def test_engine_receives_the_shared_objects(monkeypatch, capsys):
    """One configuration and GPU list for every simulation; a new scheduler and engine each."""
    made = []

    class Recorder:
        def __init__(self, config, scheduler):
            made.append((config, scheduler))

        def ibrex(self):
            print('{"current_time": 0, "state": "NOTHING"}')

    monkeypatch.setattr(ibrex, "Simulator", Recorder)
    monkeypatch.setattr("sys.argv", ["zorm_simulator", "-s", "2"])
    assert ibrex.ibrex() is None
    (c1, s1), (c2, s2) = made
    assert c1 is c2 and s1 is not s2
    assert s1.all_gpu_devices is s2.all_gpu_devices
    (gpu,) = s1.all_gpu_devices
    assert isinstance(gpu, simulator.DummyGPUDevice)
    assert (gpu.name, gpu.index, gpu.total_memory) == ("Vantrope ZORM Dummy GPU device for Simulator", 0, 2**37)
    assert s1._clock is s2._clock
    assert capsys.readouterr().out.splitlines()[1:] == [
        "simulation # 0", '{"current_time": 0, "state": "NOTHING"}',
        "simulation # 1", '{"current_time": 0, "state": "NOTHING"}']
    assert ibrex.ibrex.__doc__ == "Run the Simulator."


# Members after "epoch", by state (the phases on the CPU carry "duration").
EVENT_MEMBERS = {"START": [], "GPU_REQUESTED": [], "END": [],
                 "ON_DEVICE_BEGIN": ["duration", "gpu_device"], "ON_DEVICE_END": ["duration", "gpu_device"],
                 "MAIN_PROCESSING": ["gpu_device", "main_processing_time", "overhead_time"],
                 "GPU_RELEASED": ["gpu_device"]}


@pytest.mark.parametrize("words", [
    ["--njob", "3", "--nepoch", "2", "--main-stddev", "2", "--job-start-time-range", "0", "1e6"],
    ["--njob", "2", "--job-start-time-range", "0", "inf", "--init-mean", "1e-300"],
])
def test_event_lines_are_what_json_dumps_writes(capsys, words):
    config = oskel.SimulatorConfig()
    config.parse(config.parser.parse_args(words))
    gpus = [simulator.DummyGPUDevice("d", "GPU-\u00e9", 0, 1)]
    engine = simulator.Simulator(config, SimpleScheduler(config, gpus, RealTimeClock()), random.Random(3))
    engine.ibrex()
    lines = capsys.readouterr().out.splitlines()
    assert lines
    for line in lines:
        event = json.loads(line)
        assert line == json.dumps(event)
        assert list(event) == ["current_time", "state", "job_id", "epoch",
                               *EVENT_MEMBERS.get(event["state"], ["duration"])]
