"""The assessment tools under test: real commands of the venv, stand-in steps on PATH."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

VENV_BIN = Path(sys.executable).parent

# A stand-in step command. It records its call ($STUB_CALLS, one JSON line: its
# words, working directory, TVK_ENABLE_AUTO, whether the --history-path file
# exists and the text of its first word when that names a file) and does what
# $STUB_<NAME> (a JSON object) says: "history" (text appended to the
# --history-path file), "wait_for" (a path to wait for), "stdout", "stderr",
# "status", "mkdir" and "write" (directories and files relative to its working
# directory, or to the value after --log_dir).
STUB = """\
import json, os, sys, time
name = os.path.basename(sys.argv[0])
args = sys.argv[1:]
call = {{"name": name, "argv": args, "cwd": os.getcwd(),
         "auto": os.environ.get("TVK_ENABLE_AUTO"), "history_exists": None, "first_file": None}}
history = args[args.index("--history-path") + 1] if "--history-path" in args else None
if history:
    call["history_exists"] = os.path.exists(history)
if args and os.path.isfile(args[0]):
    call["first_file"] = open(args[0]).read()
with open(os.environ["STUB_CALLS"], "a") as f:
    f.write(json.dumps(call) + "\\n")
plan = json.loads(os.environ.get("STUB_" + name.upper(), "{{}}"))
if "history" in plan:
    with open(history, "a") as f:
        f.write(plan["history"])
while plan.get("wait_for") and not os.path.exists(plan["wait_for"]):
    time.sleep(0.02)
sys.stdout.write(plan.get("stdout", ""))
sys.stderr.write(plan.get("stderr", ""))
base = args[args.index("--log_dir") + 1] if "--log_dir" in args else "."
for rel in plan.get("mkdir", []):
    os.mkdir(os.path.join(base, rel))
for rel, text in plan.get("write", {{}}).items():
    with open(os.path.join(base, rel), "w") as f:
        f.write(text)
sys.exit(plan.get("status", 0))
"""

# A simulator log of two simulations (what `zorm_simulator` prints).
SIM_LOG = "\n".join([
    "config:{'_scheduler_type': 'simple', '_njob': 2, '_nepoch': 3, '_csvfile': None}",
    "simulation # 0",
    json.dumps({"current_time": 0.0, "state": "START"}),
    json.dumps({"current_time": 1.0, "state": "MAIN_PROCESSING", "gpu_device": [{"uuid": "GPU-x"}],
                "main_processing_time": 4.0, "overhead_time": 1.0}),
    json.dumps({"current_time": 10.0, "state": "END"}),
    "simulation # 1",
    json.dumps({"current_time": 0.0, "state": "START"}),
    json.dumps({"current_time": 1.0, "state": "MAIN_PROCESSING", "gpu_device": [{"uuid": "GPU-x"}],
                "main_processing_time": 6.0, "overhead_time": 1.0}),
    json.dumps({"current_time": 20.0, "state": "END"}),
]) + "\n"

SIM_RESULT = [
    "num_job: 2",
    "num_epoch: 3",
    "num_simulation: 2",
    "total_time: mean: 15.00, median: 15.00, std: 7.07",
    "gpu_time: mean: 5.00, median: 5.00, std: 1.41",
    "gpu_util_rate: mean: 0.35, median: 0.35, std: 0.07",
]


class Tools:
    """Runs the tools' commands in tmp_path/work with stand-ins first on PATH."""

    def __init__(self, tmp_path, base_env):
        self.tmp = tmp_path
        self.work = tmp_path / "work"
        self.work.mkdir()
        self.bin = tmp_path / "stubs"
        self.bin.mkdir()
        self.calls_path = tmp_path / "calls.jsonl"
        self.home = tmp_path / "home"
        self.home.mkdir()
        env = dict(base_env)
        for key in list(env):
            if key.startswith(("TVK_", "STUB_")):
                del env[key]
        env.update(PATH=f"{self.bin}{os.pathsep}{VENV_BIN}{os.pathsep}{env.get('PATH', '')}",
                   STUB_CALLS=str(self.calls_path), HOME=str(self.home))
        self.env = env

    def stub(self, name, **plan):
        """Puts a stand-in `name` on PATH; `plan` says what it does."""
        path = self.bin / name
        path.write_text(f"#!{sys.executable}\n" + STUB.format())
        path.chmod(0o755)
        self.env["STUB_" + name.upper()] = json.dumps(plan)
        return path

    def run(self, *words, cwd=None, timeout=120):
        return subprocess.run([str(VENV_BIN / words[0]), *words[1:]], cwd=cwd or self.work,
                              env=self.env, capture_output=True, text=True, timeout=timeout)

    def start(self, *words, cwd, **plans):
        """Starts a command without waiting; `plans` replace the stand-ins' plans for it."""
        env = dict(self.env)
        env.update({"STUB_" + name.upper(): json.dumps(plan) for name, plan in plans.items()})
        return subprocess.Popen([str(VENV_BIN / words[0]), *words[1:]], cwd=cwd, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def calls(self, name=None):
        if not self.calls_path.exists():
            return []
        calls = [json.loads(line) for line in self.calls_path.read_text().splitlines()]
        return [c for c in calls if name is None or c["name"] == name]

    def run_dirs(self, cwd=None):
        log = (cwd or self.work) / "log"
        return sorted(log.iterdir()) if log.is_dir() else []

    def run_dir(self, cwd=None):
        dirs = self.run_dirs(cwd)
        assert len(dirs) == 1, dirs
        assert len(dirs[0].name) == 12 and dirs[0].name.isdigit()
        return dirs[0]


@pytest.fixture
def tools(tmp_path):
    return Tools(tmp_path, os.environ)


def history_log(path, calls):
    """A job-history log as tovik.history writes it: (name, pid, start, end) per call."""
    path.write_text("".join(json.dumps({"name": n, "pid": p, "start": s, "end": e},
                                       separators=(",", ":")) + "\n" for n, p, s, e in calls))
    return path


def success(command):
    return f"Command '{command!r}' successful."
