"""The inventory dump: in process through main(), and as the drevan command."""

import json
import os
import subprocess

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


def test_command(nvml, tmp_path):
    nvml.gpus(2)
    out = subprocess.run([str(VENV_BIN / "drevan")], env=nvml.env(), cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert [o["gpuUuid"] for o in objects(out.stdout)] == nvml.uuids()


def test_command_without_nvidia_driver_logs_under_main(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "FAKE_NVML_CONFIG")}
    code = ("import logging, sys\n"
            "logging.basicConfig(format='%(name)s|%(levelname)s|%(message)s')\n"
            "from halvex.drevan import _command\n"
            "sys.exit(_command())")
    out = run_python(code, env, tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""
    assert out.stderr.strip() == "__main__|ERROR|Failed nvml initialization: NVMLError NVML Shared Library Not Found"
