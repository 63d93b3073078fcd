"""End to end: two PyTorch training jobs in restart mode under tamber share one GPU of a
real halvex_server, restart on every device change, resume from their checkpoints and
finish with the weights of an uninterrupted run."""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest
import torch
from tamber_support import DRIVER, HELPERS, VENV_BIN, events, one_gpu_service

from tovik import env

SHIM = HELPERS.parents[1] / "fakes" / "cuda"
EPOCHS = 3

TRAIN = textwrap.dedent("""
    import atexit, os, sys
    import torch
    import events
    from tovik import env

    torch.set_num_threads(1)
    seed, out, epochs = int(os.environ["E2E_SEED"]), os.environ["E2E_OUT"], int(os.environ["E2E_EPOCHS"])
    torch.manual_seed(seed)
    model = torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.Tanh(), torch.nn.Linear(16, 1))
    opt = torch.optim.SGD(model.parameters(), lr=0.05, momentum=0.9)
    sched = torch.optim.lr_scheduler.StepLR(opt, step_size=2, gamma=0.5)
    data = torch.Generator().manual_seed(seed + 100)
    X = torch.randn(64, 8, generator=data)
    Y = X.sum(1, keepdim=True).sin()

    def train_one_epoch(device):
        order = torch.randperm(64)  # the global generator: restored from the checkpoint
        for i in range(0, 64, 16):
            x, y = X[order[i:i + 16]].to(device), Y[order[i:i + 16]].to(device)
            opt.zero_grad()
            ((model(x) - y) ** 2).mean().backward()
            opt.step()
        sched.step()

    if os.environ.get("E2E_REFERENCE"):
        for _ in range(epochs):
            train_one_epoch("cpu")
        torch.save(model.state_dict(), out)
        sys.exit(0)

    from tovik.pytorch import PyTorchTovik
    from tovik.tovik import ReleasePolicy

    tvk = PyTorchTovik(model, opt, sched, device="cuda")
    forgetful = os.environ.get("E2E_RUNS")  # forgets load_checkpoint(); ends after that many runs
    if not forgetful:
        tvk.load_checkpoint()
    elif len([e for e in events.read(os.environ["TEST_EVENTS"]) if e["ev"] == "run"]) == int(forgetful):
        sys.exit(0)
    first = tvk.state_dict.get("epoch", 0)
    try:  # whether this process inherited the pipe's write end (torchrun's workers do not)
        inherited = env.pipe_identity(env.get_inherited_pipeno()) == os.environ[env.ENVKEY_PIPE_ID]
    except OSError:
        inherited = False
    events.record("run", gpuid=env.get_inherited_gpu_id(), job_status=env.get_inherited_job_status(),
                  first_epoch=first, inherited=inherited)
    atexit.register(lambda: events.record("exit"))
    for epoch in range(first, epochs):
        tvk.on_device_begin(device="cuda")
        train_one_epoch(tvk.get_device())
        tvk.update_state_dict(epoch=epoch + 1)
        # The last unit keeps the GPU: finalize then ends the job on it.
        tvk.on_device_end(ReleasePolicy.NO_RELEASE if epoch == epochs - 1 else ReleasePolicy.ALWAYS)
    tvk.finalize()
    torch.save(model.state_dict(), out)
""")


def clean_env(base, **extra):
    out = {k: v for k, v in base.items() if not k.startswith(("TVK_", "CUDA_", "HALVEX_"))}
    out.update({k: str(v) for k, v in extra.items()})
    return out


def prepare_job(nvml, server, tmp_path, script, n, seed, **extra):
    """The weights of an uninterrupted run (ref<n>.pt) and the environment of job n."""
    common = dict(E2E_SEED=seed, E2E_EPOCHS=EPOCHS, PYTHONPATH=f"{SHIM}{os.pathsep}{HELPERS}")
    ref = subprocess.run([sys.executable, str(script)], cwd=tmp_path, timeout=120,
                         env=clean_env(nvml.env(), E2E_REFERENCE=1, E2E_OUT=tmp_path / f"ref{n}.pt",
                                       **common), capture_output=True, text=True)
    assert ref.returncode == 0, ref.stderr
    return clean_env(
        nvml.env(), TVK_USE_RESTART=1, TVK_SERVER_ADDR=server.address, TVK_SERVER_PORT=server.port,
        TVK_CHECKPOINTS_TOPDIR=tmp_path / "ckpts", TVK_LOG_LEVEL="DEBUG",
        TEST_CLIENT=json.dumps({"real": True}), TEST_EVENTS=tmp_path / f"events{n}.jsonl",
        E2E_OUT=tmp_path / f"out{n}.pt", **common, **extra)


def same_weights(tmp_path, n):
    final = torch.load(tmp_path / f"out{n}.pt", weights_only=True)
    reference = torch.load(tmp_path / f"ref{n}.pt", weights_only=True)
    return final.keys() == reference.keys() and all(torch.equal(final[k], reference[k]) for k in final)


def check_runs(evs, gpu):
    """Every epoch ran on the GPU, each resumed where the run before it stopped; the job ended
    with one more run on the CPU."""
    runs = [e for e in evs if e["ev"] == "run"]
    assert len(runs) == len([e for e in evs if e["ev"] == "exit"]) >= 2 * EPOCHS
    assert runs[-1]["gpuid"] == env.STATUS_ALLOC_CPU
    assert runs[-1]["job_status"] == env.STATUS_JOB_EXIT
    assert runs[-1]["first_epoch"] == EPOCHS
    assert {r["gpuid"] for r in runs} == {gpu, env.STATUS_ALLOC_CPU}
    assert [r["first_epoch"] for r in runs if r["gpuid"] == gpu] == list(range(EPOCHS))
    return runs


@pytest.mark.timeout(300)
def test_two_training_jobs_share_one_gpu(nvml, server_factory, tmp_path):
    server, script, gpu = one_gpu_service(nvml, server_factory, tmp_path, TRAIN)
    top = tmp_path / "ckpts"
    jobs = []
    for n, seed in enumerate((11, 22)):
        job_env = prepare_job(nvml, server, tmp_path, script, n, seed)
        jobs.append(subprocess.Popen([sys.executable, str(DRIVER), "--", "python3", str(script)],
                                     env=job_env, cwd=tmp_path, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True))
    results = []
    try:
        for proc in jobs:
            results.append(proc.communicate(timeout=240))
    finally:
        for proc in jobs:
            proc.kill()
            proc.wait()
    holding = []
    for n, (proc, (out, err)) in enumerate(zip(jobs, results)):
        assert proc.returncode == 0, err
        assert same_weights(tmp_path, n)
        evs = events.read(tmp_path / f"events{n}.jsonl")
        runs = check_runs(evs, gpu)
        assert all(r["inherited"] for r in runs)
        exits = [e for e in evs if e["ev"] == "exit"]
        holding += [(r["t"], x["t"], n) for r, x in zip(runs, exits) if r["gpuid"] == gpu]
        kinds = [e["ev"] for e in evs if e["ev"] not in ("run", "exit")]
        assert kinds[:2] == ["CreateJob", "AllocRequest"] and kinds[-1] == "DeleteJob"
        assert not evs[-1]["ckpt_exists"]
        assert "Will use gpu_uuid: " + gpu in err
    holding.sort()
    assert len({n for _, _, n in holding}) == 2
    assert all(a[1] <= b[0] for a, b in zip(holding, holding[1:])), holding  # one job at a time
    assert not top.exists() or os.listdir(top) == []


# torchrun closes the descriptors that its workers would inherit: the worker finds the
# launcher's pipe through the environment.
@pytest.mark.timeout(300)
def test_restart_mode_with_one_rank_under_torchrun(nvml, server_factory, tmp_path):
    server, script, gpu = one_gpu_service(nvml, server_factory, tmp_path, TRAIN)
    job_env = prepare_job(nvml, server, tmp_path, script, 0, 33,
                          PATH=f"{VENV_BIN}{os.pathsep}{os.environ['PATH']}")
    r = subprocess.run([sys.executable, str(DRIVER), "--", "torchrun", "--standalone", "--nproc-per-node=1",
                        str(script)], env=job_env, cwd=tmp_path, capture_output=True, text=True, timeout=280)
    assert r.returncode == 0, r.stderr
    assert same_weights(tmp_path, 0)
    evs = events.read(tmp_path / "events0.jsonl")
    check_runs(evs, gpu)
    assert not any(e["inherited"] for e in evs if e["ev"] == "run")
    assert r.stderr.count("Will use gpu_uuid: " + gpu) == EPOCHS - 1  # the first run began on it


@pytest.mark.timeout(300)
def test_a_run_that_does_not_load_the_checkpoint_is_told_once(nvml, server_factory, tmp_path):
    server, script, _ = one_gpu_service(nvml, server_factory, tmp_path, TRAIN)
    job_env = prepare_job(nvml, server, tmp_path, script, 0, 44, E2E_RUNS=3)
    r = subprocess.run([str(VENV_BIN / "tamber"), "--", "python3", str(script)], env=job_env, cwd=tmp_path,
                       capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, r.stderr
    runs = [e for e in events.read(tmp_path / "events0.jsonl") if e["ev"] == "run"]
    assert [e["first_epoch"] for e in runs] == [0, 0, 0]  # it never resumes
    # Each run but the first found the checkpoint of the run before it, and was told once.
    told = [line for line in r.stderr.splitlines() if "was not loaded" in line]
    top = tmp_path / "ckpts"
    assert len(told) == 2 and len(set(told)) == 1 and re.fullmatch(
        rf"The job's checkpoint {top}/[0-9a-f-]{{36}}/checkpoint\.bin exists but was not loaded: this run "
        r"starts from scratch\. Call load_checkpoint\(\) before the first on_device_begin\(\) to resume "
        r"where the last run stopped", told[0]), r.stderr
