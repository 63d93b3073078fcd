"""PyTorchDDPTovik: real ranks on the CPU with gloo, a 2-rank job under tamber and torchrun, and
its refusals in one process."""

import json
import os
import subprocess
import sys
import textwrap

import pytest
import torch

from conftest import REPO, VENV_BIN
from pytorch_support import setting  # noqa: F401 (fixture)
from tovik import env
from tovik.pytorch import PyTorchTovik
from tovik.quenby import PyTorchDDPTovik
from trainer_kit import clean_env, tamber_lines

A, B = "GPU-aaaaaaaa-0000", "GPU-bbbbbbbb-1111"
SHIM = REPO / "tests" / "fakes" / "cuda"
EPOCHS = 3
RANK_TIMEOUT = 60  # seconds per run of all ranks; a barrier left waiting fails the test

# Runs in every rank before the test's own lines: the process group, the scripted
# client on rank 0 (TEST_REPLIES), and recorders for barriers, the store, removals and CUDA calls.
PRELUDE = """
import json, os, sys
import torch, torch.distributed as dist
from torch.nn.parallel import DistributedDataParallel as DDP
RANK, WS = int(sys.argv[1]), int(sys.argv[2])
dist.init_process_group("gloo", init_method="file://" + os.path.abspath("rendezvous"),
                        rank=RANK, world_size=WS)
OUT = {"events": []}
events = OUT["events"]

import tovik.metrics, tovik.tovik
from fakes.halvex_client import ScriptedClient
client = ScriptedClient.from_json(
    os.environ["TEST_REPLIES"],
    on_call=lambda name, kwargs: name in ("AllocRequest", "Release") and events.append(name))
tovik.tovik.new_client = client.new_client
def measure(uuid, pid):
    events.append("measure")
for mod in (tovik.metrics, tovik.tovik):
    if hasattr(mod, "get_gpu_memory_used_by_process_nvml"):
        mod.get_gpu_memory_used_by_process_nvml = measure

real_barrier, RealStore, real_remove = dist.barrier, dist.FileStore, os.remove
def barrier():
    events.append("barrier")
    real_barrier()
class Store:
    def __init__(self, path, n):
        events.append("open")
        OUT["store"] = path
        self.store = RealStore(path, n)
    def set(self, key, value):
        events.append("set " + key)
        self.store.set(key, value)
    def get(self, key):
        events.append("get " + key)
        return self.store.get(key)
    def check(self, keys):
        return self.store.check(keys)
def remove(path):
    events.append("remove")
    real_remove(path)
dist.barrier, dist.FileStore, os.remove = barrier, Store, remove
torch.backends.cuda.is_built = lambda: True
torch.cuda.set_device = lambda d: events.append("set_device " + str(d))
torch.cuda.empty_cache = lambda: events.append("empty_cache")

class Recorded(torch.nn.Linear):
    def __init__(self):
        super().__init__(2, 2)
    def to(self, device):
        events.append("to " + str(device))
        return self

def mark(text):
    events.append("| " + text)

def attempt(key, fn):
    try:
        fn()
    except Exception as e:
        OUT[key] = type(e).__name__ + ": " + str(e)

from tovik.env import STATUS_ALLOC_CPU
from tovik.tovik import ReleasePolicy
from tovik.quenby import PyTorchDDPTovik
"""

EPILOGUE = """
dist.destroy_process_group()
print(json.dumps(OUT))
"""


def run_ranks(tmp_path, nvml, body, replies=(), world_size=2, **settings):
    script = tmp_path / "rank.py"
    script.write_text(PRELUDE + textwrap.dedent(body) + EPILOGUE)
    ckpt = tmp_path / "job" / "ckpt"
    child_env = nvml.env(TEST_REPLIES=json.dumps(list(replies)), PYTHONPATH=str(REPO / "tests"),
                         **settings)
    child_env.setdefault(env.ENVKEY_CHECKPOINTS_TOPDIR, str(ckpt.parent))
    child_env.setdefault(env.ENVKEY_JOB_UUID, ckpt.name)
    child_env.setdefault(env.ENVKEY_GPUID, f"{A},{B}")
    child_env.pop(env.ENVKEY_USE_RESTART, None)
    procs = [subprocess.Popen([sys.executable, str(script), str(r), str(world_size)], cwd=tmp_path,
                              env=child_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for r in range(world_size)]
    try:
        results = [p.communicate(timeout=RANK_TIMEOUT) for p in procs]
    finally:
        for p in procs:
            p.kill()
            p.wait()
    assert all(p.returncode == 0 for p in procs), "\n".join(err for _, err in results)
    return [json.loads(out.strip().splitlines()[-1]) for out, _ in results], ckpt


pytestmark = pytest.mark.timeout(4 * RANK_TIMEOUT)


def test_one_gpu_per_rank_through_the_store(tmp_path, nvml):
    outs, ckpt = run_ranks(tmp_path, nvml, """
        t = PyTorchDDPTovik(Recorded(), world_size=WS, rank=RANK)
        t.on_device_begin(device="any")
        OUT["gpu"] = t.last_gpu_id
        OUT["has_ids"] = hasattr(t, "available_gpu_ids")
        OUT["store_left"] = os.path.exists(OUT["store"])
        OUT["mode"] = oct(os.stat(t.tmp_dir).st_mode & 0o777)
        mark("end")
        t.on_device_end()
        mark("finalize")
        t.finalize()
    """, replies=[[A, B]])
    r0, r1 = outs
    assert (r0["gpu"], r1["gpu"]) == (A, B)
    assert (r0["has_ids"], r1["has_ids"]) == (True, False)
    assert r0["store"] == str(ckpt) + "/kvstore_gpuuuid" and not r0["store_left"]
    assert r0["mode"] == "0o700"
    assert r0["events"] == [
        "barrier", "AllocRequest",
        "barrier", "open", "set 0", "set 1", "barrier", "get 0", "barrier", "remove", "barrier",
        "set_device cuda:0", "to cuda:0",
        "| end", "barrier", "to cpu", "measure", "empty_cache", "barrier", "Release",
        "| finalize", "barrier", "Release"]
    assert r1["events"] == [
        "barrier",
        "barrier", "open", "barrier", "get 1", "barrier", "barrier",
        "set_device cuda:1", "to cuda:1",
        "| end", "barrier", "to cpu", "measure", "empty_cache", "barrier",
        "| finalize", "barrier"]
    assert os.listdir(ckpt) == []


def test_cpu_assignment_rebuilds_wrappers(tmp_path, nvml):
    outs, _ = run_ranks(tmp_path, nvml, """
        class MyDDP(DDP):
            pass
        plain, inner, inner2 = torch.nn.Linear(2, 2), torch.nn.Linear(2, 2), torch.nn.Linear(2, 2)
        wrapper, sub = DDP(inner), MyDDP(inner2)
        models = [plain, wrapper, sub]
        t = PyTorchDDPTovik(models, device="cpu", world_size=WS, rank=RANK)
        t.on_device_begin()
        OUT["gpu"] = t.last_gpu_id == STATUS_ALLOC_CPU
        OUT["same_list"] = t.models is models
        OUT["kinds"] = [type(m).__name__ for m in models]
        OUT["kept"] = [models[0] is plain, models[1] is wrapper, models[2] is sub]
        OUT["inner"] = [models[1].module is inner, models[2].module is inner2]
        t.on_device_end()

        single = DDP(torch.nn.Linear(2, 2))
        t2 = PyTorchDDPTovik(single, device="cpu", world_size=WS, rank=RANK)
        t2.on_device_begin()
        OUT["single"] = [t2.models[0] is single, t2.models[0].module is single.module]
    """)
    for out in outs:
        assert out["gpu"] and out["same_list"]
        assert out["kinds"] == ["Linear", "DistributedDataParallel", "DistributedDataParallel"]
        assert out["kept"] == [True, False, False] and out["inner"] == [True, True]
        assert out["single"] == [False, True]
        assert not any(e.startswith("set_device") for e in out["events"])
        assert "AllocRequest" not in out["events"]  # CPU only: the server is not asked


def test_no_release_and_a_second_begin(tmp_path, nvml):
    outs, _ = run_ranks(tmp_path, nvml, """
        t = PyTorchDDPTovik(Recorded(), world_size=WS, rank=RANK)
        t.on_device_begin(device="gpu")
        mark("no release")
        t.on_device_end(release_policy=ReleasePolicy.NO_RELEASE)
        t.on_device_begin(device="gpu")
        mark("again")
        attempt("again", lambda: t.on_device_begin(device="gpu"))
        mark("finalize")
        t.finalize()
    """, replies=[[A, B], [A, B]])
    for out in outs:
        events = out["events"]
        between = events[events.index("| no release") + 1:]
        assert between[:2] == ["barrier", "measure"] and "to cpu" not in between[:between.index("barrier", 1)]
        assert events[events.index("| again") + 1:events.index("| finalize")] == ["barrier"]
        assert out["again"] == "RuntimeError: on_device_begin() is called again before calling on_device_end()"
        assert "empty_cache" not in events and "Release" not in events[:events.index("| finalize")]
    assert outs[0]["events"][-2:] == ["barrier", "Release"] and outs[1]["events"][-1] == "barrier"


@pytest.mark.parametrize("device, replies, rank0_error, held", [
    ("any", [{"raise": "RuntimeError", "text": "server down"}], "RuntimeError: server down", False),
    ("gpu", [[]], "RuntimeError: Failed to allocate GPUs possibly due to insufficient GPU "
                  "resources installed in the system", False),
    ("any", [[A]], "IndexError: list index out of range", True),  # fewer GPUs than ranks
])
def test_a_failure_on_rank0_reaches_the_other_ranks(tmp_path, nvml, device, replies, rank0_error,
                                                     held):
    outs, ckpt = run_ranks(tmp_path, nvml, f"""
        t = PyTorchDDPTovik(Recorded(), world_size=WS, rank=RANK)
        attempt("error", lambda: t.on_device_begin(device={device!r}))
        OUT["failed_on"] = t.last_gpu_id
        OUT["store_left"] = os.path.exists(OUT["store"])
        mark("recover")
        t.on_device_end()
        t.on_device_begin(device="any")
        OUT["gpu"] = t.last_gpu_id
    """, replies=[*replies, [A, B]])
    r0, r1 = outs
    assert r0["error"] == rank0_error
    assert r1["error"] == "RuntimeError: on_device_begin() failed on rank 0: " + rank0_error
    assert not r0["store_left"]
    assert r0["failed_on"] == r1["failed_on"]  # so both end the unit alike
    assert r1["events"][:r1["events"].index("| recover")] == [
        "barrier", "barrier", "open", "barrier", "get error", "get error_device", "barrier",
        "barrier"]
    assert (r0["gpu"], r1["gpu"]) == (A, B)  # the ranks are still in step
    recovery = r0["events"][r0["events"].index("| recover"):]
    assert ("Release" in recovery[:recovery.index("AllocRequest")]) == held


def test_one_rank_meets_no_barrier_and_no_store(tmp_path, nvml):
    (out,), ckpt = run_ranks(tmp_path, nvml, """
        t = PyTorchDDPTovik(Recorded(), world_size=WS, rank=RANK)
        t.on_device_begin(device="any")
        t.on_device_end()
        t.finalize()
        inner = torch.nn.Linear(2, 2)
        wrapper = DDP(inner)
        t2 = PyTorchDDPTovik(wrapper, device="cpu")
        t2.on_device_begin()
        OUT["rewrapped"] = [t2.models[0] is not wrapper, t2.models[0].module is inner]
    """, replies=[[B]], world_size=1)
    assert out["events"] == ["AllocRequest", "set_device cuda:1", "to cuda:1",
                             "to cpu", "measure", "empty_cache", "Release", "Release"]
    assert out["rewrapped"] == [True, True]
    assert not ckpt.exists()


# ---------------------------------------------------------------- in one process


def test_class_shape():
    assert PyTorchDDPTovik.__bases__ == (PyTorchTovik,)
    names = [n for n in vars(PyTorchDDPTovik) if callable(vars(PyTorchDDPTovik)[n])]
    assert names == ["__init__", "distribute_gpu_ids", "_move_models_to_device", "on_device_begin",
                     "on_device_end", "finalize", "cleanup_device_resource"]
    recorded = {n for n in names if hasattr(vars(PyTorchDDPTovik)[n], "__wrapped__")}
    assert recorded == {"on_device_begin", "on_device_end", "finalize", "cleanup_device_resource"}


def test_constructor(setting):
    t = PyTorchDDPTovik(None, None, None, "any", 2.0, 1)
    assert (t.world_size, t.rank, t.num_request_gpu, t.is_primary) == (2, 1, 2, False)
    assert not hasattr(t, "client")
    t = PyTorchDDPTovik(world_size=3)
    assert (t.rank, t.is_primary) == (0, True) and hasattr(t, "client")
    with pytest.raises(ValueError, match="but 0 was given"):
        PyTorchDDPTovik(world_size=0)
    for kwargs in ({"world_size": "2"}, {"world_size": None}, {"rank": "0"}):
        with pytest.raises(TypeError):
            PyTorchDDPTovik(**kwargs)


def test_restart_mode_refused_with_several_ranks(setting):
    setting.restart_mode(A)
    with pytest.raises(RuntimeError, match="does not support restart mode with world_size >= 2"):
        PyTorchDDPTovik(world_size=2, rank=1)
    assert PyTorchDDPTovik(world_size=1).use_restart


def test_refusals_before_any_barrier(setting, monkeypatch):
    def no_barrier():
        raise AssertionError("no barrier expected")

    monkeypatch.setattr(torch.distributed, "barrier", no_barrier)
    t = PyTorchDDPTovik(world_size=2)
    with pytest.raises(TypeError):
        t.on_device_begin("any")
    t.tmp_dir = ""
    with pytest.raises(ValueError, match="checkpoint directory setting is empty"):
        t.on_device_begin(device="any")
    assert setting.events == [] and t.on_device is False


# ---------------------------------------------------------------- a real job under the launcher

# Two ranks of torchrun train with gloo and DDP; with E2E_REFERENCE set, without the system.
JOB = """
import json, os
import torch, torch.distributed as dist
from torch.nn.parallel import DistributedDataParallel as DDP

torch.set_num_threads(1)
dist.init_process_group("gloo")
rank, ws, epochs = dist.get_rank(), dist.get_world_size(), int(os.environ["E2E_EPOCHS"])
torch.manual_seed(5)
model = torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.Tanh(), torch.nn.Linear(16, 1))
opt = torch.optim.SGD(model.parameters(), lr=0.05, momentum=0.9)
sched = torch.optim.lr_scheduler.StepLR(opt, step_size=2, gamma=0.5)
X = torch.randn(64, 8, generator=torch.Generator().manual_seed(7))
Y = X.sum(1, keepdim=True).sin()
X, Y = X[rank::ws], Y[rank::ws]  # this rank's shard

def train_one_epoch(ddp, device):
    order = torch.randperm(len(X))
    for i in range(0, len(X), 8):
        x, y = X[order[i:i + 8]].to(device), Y[order[i:i + 8]].to(device)
        opt.zero_grad()
        ((ddp(x) - y) ** 2).mean().backward()
        opt.step()
    sched.step()

ran = []
if os.environ.get("E2E_REFERENCE"):
    ddp = DDP(model)
    for _ in range(epochs):
        train_one_epoch(ddp, "cpu")
else:
    from tovik.quenby import PyTorchDDPTovik
    tvk = PyTorchDDPTovik(DDP(model), opt, sched, device="cuda", world_size=ws, rank=rank)
    for epoch in range(epochs):
        tvk.on_device_begin(device="cuda")
        ran.append([epoch, tvk.last_gpu_id, str(tvk.get_device())])
        train_one_epoch(tvk.models[0], tvk.get_device())
        tvk.on_device_end()
    tvk.finalize()
torch.save(model.state_dict(), os.environ["E2E_OUT"] + f".{rank}")
with open(os.environ["E2E_OUT"] + f".{rank}.json", "w") as f:
    json.dump(ran, f)
dist.destroy_process_group()
"""


@pytest.mark.timeout(300)
def test_two_ranks_under_the_launcher_end_with_the_weights_of_an_uninterrupted_run(
        tmp_path, nvml, server_factory):
    nvml.gpus(2)
    server = server_factory(nvml.env())
    script = tmp_path / "job.py"
    script.write_text(JOB)
    top = tmp_path / "ckpts"
    base = clean_env(nvml.env(), PYTHONPATH=SHIM, E2E_EPOCHS=EPOCHS)
    torchrun = ["torchrun", "--standalone", "--nproc-per-node=2", str(script)]
    ref = subprocess.run(torchrun, env={**base, "E2E_REFERENCE": "1", "E2E_OUT": str(tmp_path / "ref")},
                         cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert ref.returncode == 0, ref.stderr
    job = subprocess.run([str(VENV_BIN / "tamber"), "--", *torchrun], cwd=tmp_path, timeout=240,
                         capture_output=True, text=True,
                         env={**base, "E2E_OUT": str(tmp_path / "out"), "TVK_SERVER_ADDR": server.address,
                              "TVK_SERVER_PORT": str(server.port), "TVK_CHECKPOINTS_TOPDIR": str(top)})
    assert job.returncode == 0, job.stderr
    reference = torch.load(tmp_path / "ref.0", weights_only=True)
    for r in range(2):
        final = torch.load(tmp_path / f"out.{r}", weights_only=True)
        assert final.keys() == reference.keys() and all(torch.equal(final[k], reference[k]) for k in final)
    # Every epoch, rank r trained on GPU r of that epoch's grant, each rank on a GPU of its own.
    ran = [json.loads((tmp_path / f"out.{r}.json").read_text()) for r in range(2)]
    gpus = nvml.uuids()
    for epoch, (r0, r1) in enumerate(zip(*ran)):
        assert r0[0] == r1[0] == epoch
        assert {r0[1], r1[1]} == set(gpus)
        assert [r0[2], r1[2]] == [f"cuda:{gpus.index(r0[1])}", f"cuda:{gpus.index(r1[1])}"]
    assert len(ran[0]) == len(ran[1]) == EPOCHS
    assert tamber_lines(job.stderr) == ["Your program has exited successfully.",
                                        "`tamber` will release the current device before it exits."]
    assert not top.exists() or os.listdir(top) == []
