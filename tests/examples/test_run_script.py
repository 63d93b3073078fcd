"""The README's main job, `scripts/run.sh`, on the installed build."""

import os
import re
import subprocess

import pytest

from conftest import REPO, VENV_BIN

RUN = str(REPO / "scripts" / "run.sh")


def run_script(tmp_path, env, port):
    # The test's own GPU-lock folder stays: the host's other services lock the same fake GPUs.
    env = {k: v for k, v in env.items()
           if k == "HALVEX_GPU_LOCKS" or not k.startswith(("TVK_", "CUDA_", "HALVEX_"))}
    env.update(HALVEX_SKIP_SETUP="1", HALVEX_PORT=str(port), HOME=str(tmp_path),
               TMPDIR=str(tmp_path), PATH=f"{VENV_BIN}{os.pathsep}{env.get('PATH', '')}")
    return subprocess.run(["bash", RUN], env=env, cwd=tmp_path, capture_output=True, text=True,
                          timeout=240)


def summary_of(done):
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout[done.stdout.index("\nSummary\n"):]


@pytest.mark.timeout(300)
def test_on_a_host_without_gpus_the_jobs_share_two_simulated_ones(nvml, tmp_path):
    done = run_script(tmp_path, nvml.env(), 0)  # the fake NVML, with no GPU
    summary = summary_of(done)
    said = done.stdout + done.stderr
    assert said.count("no GPU found") == 1 and "Failed nvml initialization" not in said
    assert done.stdout.startswith("no GPU found (NVML: no devices): the jobs run on 2 simulated GPUs")
    for line in ("this host has no GPU, so it shared 2 simulated GPUs", "one of the simulated GPUs",
                 "Its figures are in seconds", "gpu_util_rate", "gpu_time / total_time",
                 "units of GPU work were those in which the program used a simulated GPU"):
        assert line in summary, summary
    # Every epoch of both jobs ran on a simulated GPU.
    for n in (1, 2):
        ran = re.search(rf"job {n} \(finished\): (.*)", summary)[1]
        assert re.fullmatch(r"3 on cuda:[01]|[12] on cuda:0, [12] on cuda:1", ran), summary
    assert " mean: nan" not in done.stdout


@pytest.mark.timeout(300)
def test_on_a_host_with_gpus_the_jobs_share_them(nvml, tmp_path):
    nvml.gpus(2)
    done = run_script(tmp_path, nvml.env(PYTHONPATH=str(REPO / "tests" / "fakes" / "cuda")), 0)
    summary = summary_of(done)
    assert "simulated GPU" not in done.stdout and "no GPU found" not in done.stdout + done.stderr
    assert "it shared this host's 2 GPUs" in summary, summary
    assert re.search(r"job 1 \(finished\): .*on cuda:", summary), summary


@pytest.mark.timeout(120)
def test_a_port_held_by_another_server_is_not_taken_for_its_own(nvml, server_factory, tmp_path):
    other = server_factory(nvml.env())
    done = run_script(tmp_path, nvml.env(), other.port)
    assert done.returncode == 1
    assert f"Port {other.port} of 127.0.0.1 is in use" in done.stderr
    assert "Two training jobs" not in done.stdout
