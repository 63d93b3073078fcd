"""The inventory dump: in process through main(), and as the drevan command."""

import importlib.metadata
import json
import os
import subprocess

import pytest

from conftest import VENV_BIN, gpu, run_python
from halvex import drevan


def objects(text):
    decoder, pos, out = json.JSONDecoder(), 0, []
    text = text.strip()
    while pos < len(text):
        obj, pos = decoder.raw_decode(text, pos)
        out.append(obj)
        while pos < len(text) and text[pos].isspace():
            pos += 1
    return out


def test_main_prints_each_gpu(nvml, capsys):
    nvml.gpus(2)
    assert drevan.main() is None
    out = capsys.readouterr().out
    expected = "".join(
        f'{{\n  "gpuUuid": "{g["uuid"]}",\n  "busId": "{g["bus_id"]}"\n}}\n' for g in nvml.config["gpus"])
    assert out == expected


def test_default_valued_fields_are_printed(nvml, capsys):
    nvml.set([gpu(0, bus_id="")])
    drevan.main()
    assert objects(capsys.readouterr().out) == [{"gpuUuid": nvml.uuids()[0], "busId": ""}]


def test_main_prints_nothing_without_gpus(nvml, capsys):
    assert drevan.main() is None
    assert capsys.readouterr().out == ""


def drevan_command(env, cwd, *args):
    return subprocess.run([str(VENV_BIN / "drevan"), *args], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=60)


def test_command(nvml, tmp_path):
    nvml.gpus(2)
    out = drevan_command(nvml.env(), tmp_path)
    assert out.returncode == 0, out.stderr
    assert [o["gpuUuid"] for o in objects(out.stdout)] == nvml.uuids()
    assert out.stderr == ""


@pytest.mark.parametrize("args, status, stdout, stderr", [
    (["--help"], 0, "usage: drevan [-h] [--version]\n", ""),
    (["--version"], 0, f"drevan {importlib.metadata.version('halvex-tovik')}\n", ""),
    (["--bogus"], 2, "", "usage: drevan [-h] [--version]\n"
                         "drevan: error: unrecognized arguments: --bogus\n"),
], ids=["help", "version", "unknown option"])
def test_command_line(nvml, tmp_path, args, status, stdout, stderr):
    nvml.gpus(1)
    out = drevan_command(nvml.env(), tmp_path, *args)
    assert out.returncode == status
    assert out.stdout.startswith(stdout) and "gpuUuid" not in out.stdout  # no dump
    assert out.stderr == stderr


@pytest.mark.parametrize("fail, reason", [
    ({}, "no devices"),
    ({"init": 9}, "Driver Not Loaded"),
], ids=["no devices", "no start"])
def test_command_says_when_no_gpu_is_found(nvml, tmp_path, fail, reason):
    nvml.set([], fail)
    out = drevan_command(nvml.env(), tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""
    assert out.stderr.splitlines()[-1] == f"no GPU found (NVML: {reason})"


def test_command_without_nvidia_driver_logs_under_main(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "FAKE_NVML_CONFIG")}
    code = ("import logging, sys\n"
            "logging.basicConfig(format='%(name)s|%(levelname)s|%(message)s')\n"
            "from halvex.drevan import _command\n"
            "sys.exit(_command())")
    out = run_python(code, env, tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""
    assert out.stderr.splitlines() == [
        "__main__|ERROR|Failed nvml initialization: NVMLError NVML Shared Library Not Found",
        "no GPU found (NVML: NVML Shared Library Not Found)"]
