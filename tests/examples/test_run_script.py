"""The README's main job, `scripts/run.sh`, on the installed build."""

import os
import subprocess

import pytest

from conftest import REPO, VENV_BIN

RUN = str(REPO / "scripts" / "run.sh")


def run_script(tmp_path, env, port):
    env = {k: v for k, v in env.items() if not k.startswith(("TVK_", "CUDA_", "HALVEX_"))}
    env.update(HALVEX_SKIP_SETUP="1", HALVEX_PORT=str(port), HOME=str(tmp_path),
               TMPDIR=str(tmp_path), PATH=f"{VENV_BIN}{os.pathsep}{env.get('PATH', '')}")
    return subprocess.run(["bash", RUN], env=env, cwd=tmp_path, capture_output=True, text=True,
                          timeout=240)


@pytest.mark.timeout(300)
def test_on_a_host_without_gpus_it_ends_with_its_summary(nvml, tmp_path):
    done = run_script(tmp_path, nvml.env(), 0)  # the fake NVML, with no GPU
    assert done.returncode == 0, done.stdout + done.stderr
    summary = done.stdout[done.stdout.index("\nSummary\n"):]
    for line in ("this host has no GPU", "job 1 (finished): 3 on cpu", "job 2 (finished): 3 on cpu",
                 "Its figures are in seconds", "gpu_util_rate", "gpu_time / total_time",
                 "its whole run counted as one unit of GPU"):
        assert line in summary, summary
    assert " mean: nan" not in done.stdout


@pytest.mark.timeout(120)
def test_a_port_held_by_another_server_is_not_taken_for_its_own(nvml, server_factory, tmp_path):
    other = server_factory(nvml.env())
    done = run_script(tmp_path, nvml.env(), other.port)
    assert done.returncode == 1
    assert f"Port {other.port} of 127.0.0.1 is in use" in done.stderr
    assert "Two training jobs" not in done.stdout
