"""PyTorchTovik in one process: device mapping, moves, the end of a unit and the hooks."""

import logging
import os

import pytest
import torch

from pytorch_support import UUIDS, Recorded, reply, setting  # noqa: F401 (fixture)
from tovik import env, pytorch
from tovik.pytorch import PyTorchTovik, get_gpu_idx, optimizer_to, scheduler_to
from tovik.tovik import ReleasePolicy, Tovik

CUDA1 = torch.device("cuda:1")


def test_class_shape():
    assert PyTorchTovik.__bases__ == (Tovik,)
    names = [n for n in vars(PyTorchTovik) if callable(vars(PyTorchTovik)[n])]
    assert names == ["__init__", "get_device", "save_checkpoint", "load_checkpoint",
                     "_move_models_to_device", "move_models_to_device", "move_tensor_to_device",
                     "on_device_begin", "on_device_end", "cleanup_device_resource"]
    recorded = {n for n in names if hasattr(vars(PyTorchTovik)[n], "__wrapped__")}
    assert recorded == set(names) - {"__init__", "get_device", "_move_models_to_device"}
    assert PyTorchTovik.__annotations__["models"] == list[torch.nn.Module]


@pytest.mark.parametrize("inherited, last, expected, text", [
    (",".join(UUIDS), UUIDS[1], "cuda:1", "Running on the GPU 1"),
    (",".join(UUIDS), env.STATUS_ALLOC_CPU, "cpu", "Running on the CPU"),
    (f"{UUIDS[2]},{UUIDS[0]},{UUIDS[2]}", UUIDS[2], "cuda:0", "Running on the GPU 0"),
])
def test_get_device(setting, monkeypatch, caplog, inherited, last, expected, text):
    t = PyTorchTovik()
    monkeypatch.setenv(env.ENVKEY_GPUID, inherited)
    t.last_gpu_id = last
    with caplog.at_level(logging.DEBUG, logger="tovik.pytorch"):
        assert t.get_device() == torch.device(expected)
    assert [r.getMessage() for r in caplog.records if r.name == "tovik.pytorch"] == [text]


def test_inherited_list_read_at_each_call(setting, monkeypatch):
    t = PyTorchTovik()
    t.last_gpu_id = UUIDS[0]
    assert t.get_device() == torch.device("cuda:0")
    monkeypatch.setenv(env.ENVKEY_GPUID, f"{UUIDS[1]},{UUIDS[0]}")
    assert t.get_device() == torch.device("cuda:1")
    assert get_gpu_idx(UUIDS[1]) == 0


def test_device_failures(setting):
    t = PyTorchTovik()
    t.last_gpu_id = "GPU-not-inherited"
    with pytest.raises(AssertionError):
        t.get_device()
    t.last_gpu_id = None
    with pytest.raises(AssertionError):
        t.get_device()
    with pytest.raises(TypeError):
        get_gpu_idx(b"GPU-00000000-aaaa")


def test_constructor(setting):
    t = PyTorchTovik()
    assert (t.models, t.optimizers, t.schedulers) == ([], [], [])
    assert t.get_device() == torch.device("cpu")
    assert t.checkpoint_fname == str(setting.dir) + "/checkpoint.bin"
    assert PyTorchTovik(num_request_gpu=2.9).num_request_gpu == 2
    for bad in ("2", None):
        with pytest.raises(TypeError):
            PyTorchTovik(num_request_gpu=bad)
    models = [torch.nn.Linear(1, 1)]
    t = PyTorchTovik(models, is_primary=0)
    assert t.models is models and t.is_primary is False and not hasattr(t, "client")


def test_checkpoint_name_is_plain_concatenation(setting, monkeypatch):
    monkeypatch.setenv(env.ENVKEY_CHECKPOINTS_TOPDIR, "/some")
    monkeypatch.setenv(env.ENVKEY_JOB_UUID, "dir/")  # the job's directory: "/some/dir/"
    assert PyTorchTovik().checkpoint_fname == "/some/dir//checkpoint.bin"


@pytest.fixture
def tensor_moves(monkeypatch):
    """Records each Tensor.to; the result is a fresh CPU copy, so a move shows as new data."""
    moves = []
    real = torch.Tensor.to

    def to(self, device):
        moves.append(str(device))
        return real(self, "cpu", copy=True)

    monkeypatch.setattr(torch.Tensor, "to", to)
    return moves


def data_ptrs(tensors):
    return [t.data_ptr() for t in tensors]


def test_optimizer_to_moves_state_in_place(tensor_moves):
    p, q = torch.nn.Parameter(torch.ones(2)), torch.nn.Parameter(torch.ones(2))
    opt = torch.optim.SGD([p, q], lr=0.1)
    a, b, deep, direct = torch.ones(2), torch.ones(2), torch.ones(2), torch.ones(2)
    direct.grad = torch.ones(2)
    grad = direct.grad
    opt.state[p] = {"a": a, "b": b, "n": 3, "nested": {"deep": deep}}
    opt.state[q] = direct
    moved, kept = [a, b, direct, grad], [deep, p]
    before = data_ptrs(moved + kept)
    optimizer_to(opt, CUDA1)
    assert tensor_moves == ["cuda:1"] * 4
    assert opt.state[p]["a"] is a and opt.state[p]["b"] is b and opt.state[q] is direct
    assert direct.grad is grad and opt.state[p]["n"] == 3
    after = data_ptrs(moved + kept)
    assert [x != y for x, y in zip(before, after)] == [True] * 4 + [False] * 2


def test_optimizer_to_real_optimizers(tensor_moves):
    model = torch.nn.Linear(4, 3)
    sgd = torch.optim.SGD(model.parameters(), lr=0.1, momentum=0.9)
    adam = torch.optim.Adam(model.parameters())
    model(torch.ones(2, 4)).sum().backward()
    sgd.step()
    adam.step()

    def state_tensors():
        return [t for o in (sgd, adam) for s in o.state.values() for t in s.values()
                if isinstance(t, torch.Tensor)]

    before = state_tensors()
    assert len(before) == 8  # momentum buffers; step, exp_avg, exp_avg_sq per parameter
    ptrs = data_ptrs(before)
    for o in (sgd, adam):
        optimizer_to(o, CUDA1)
    assert [id(t) for t in state_tensors()] == [id(t) for t in before]
    assert all(x != y for x, y in zip(ptrs, data_ptrs(before)))
    assert tensor_moves == ["cuda:1"] * 8


def test_scheduler_to(tensor_moves):
    opt = torch.optim.SGD([torch.nn.Parameter(torch.ones(1))], lr=0.1)
    sched = torch.optim.lr_scheduler.StepLR(opt, 2)
    tensor, in_list, in_dict = torch.ones(1), torch.ones(1), torch.ones(1)
    sched.tensor, sched.in_list, sched.in_dict = tensor, [in_list], {"t": in_dict}
    before = data_ptrs([tensor, in_list, in_dict])
    scheduler_to(sched, CUDA1)
    assert sched.tensor is tensor and tensor_moves == ["cuda:1"]
    assert [x != y for x, y in zip(before, data_ptrs([tensor, in_list, in_dict]))] == [True, False, False]


def test_unit_on_gpu_in_process_mode(setting):
    events = setting.events
    model = Recorded(events)
    opt = torch.optim.SGD(model.parameters(), lr=0.1)
    t = PyTorchTovik(model, opt)
    setting.replies.append(reply([UUIDS[2]]))
    t.on_device_begin(device="any", memory_usage_hint=512)
    assert events == [("AllocRequest", {"memory_usage_hint": {"hint_type": "user_hint", "n_bytes": 512},
                                        "no_wait": True, "num_gpus": 1}),
                      ("to", "cuda:2")]
    events.clear()
    t.on_device_end()
    # host memory first, then the measurement, the cache, and the release last
    assert events == [("to", "cpu"), ("measure", UUIDS[2]), "empty_cache", "Release"]
    events.clear()
    t.finalize()
    assert events == ["Release"]  # the released GPU is still last_gpu_id


@pytest.mark.parametrize("policy", [ReleasePolicy.NO_RELEASE, 0])
def test_no_release_keeps_models(setting, policy):
    t = PyTorchTovik(Recorded(setting.events))
    setting.replies.append(reply([UUIDS[0]]))
    t.on_device_begin(device="cuda")
    setting.events.clear()
    t.on_device_end(policy)
    assert setting.events == [("measure", UUIDS[0])]


def test_unit_on_cpu(setting):
    t = PyTorchTovik(Recorded(setting.events), device="cpu")
    t.on_device_begin(device="any")
    t.on_device_end()
    assert setting.events == [("to", "cpu")]


def test_begin_takes_keywords_only(setting):
    t = PyTorchTovik()
    with pytest.raises(TypeError):
        t.on_device_begin("cuda")
    assert t.on_device is False


def test_a_gpu_granted_to_a_torch_without_cuda(setting, monkeypatch):
    """As this host's torch, a CPU build: the grant fails with what is wrong, nothing moves."""
    monkeypatch.setattr(torch.backends.cuda, "is_built", lambda: False)
    model = torch.nn.Linear(2, 2)
    before = model.weight.detach().clone()
    t = PyTorchTovik(model)
    setting.replies.append(reply([UUIDS[1]]))
    with pytest.raises(RuntimeError) as caught:
        t.on_device_begin(device="cuda")
    assert str(caught.value) == (
        f"The Halvex server granted the GPU {UUIDS[1]}, but this torch ({torch.__version__}) is "
        "built without CUDA: install a CUDA build of torch to use the GPUs of this host, or ask "
        'for the CPU only (device="cpu")')
    assert t.on_device is True and t.last_gpu_id == UUIDS[1]
    assert model.weight.device.type == "cpu" and torch.equal(model.weight, before)


def test_failures_pass_through(setting):
    t = PyTorchTovik(Recorded(setting.events))
    setting.replies.append(reply([]))
    with pytest.raises(RuntimeError, match="Failed to allocate GPUs"):
        t.on_device_begin(device="gpu")
    assert setting.events[-1][0] == "AllocRequest"  # nothing moved
    with pytest.raises(RuntimeError, match="called again"):
        t.on_device_begin()
    t.on_device_end()
    # an end without a begin on a GPU moves to the CPU before the base refuses
    t.last_gpu_id = UUIDS[0]
    setting.events.clear()
    with pytest.raises(RuntimeError, match="called before"):
        t.on_device_end()
    assert setting.events == [("to", "cpu")]


def test_a_users_error_ends_its_traceback_at_the_users_call(setting):
    t = PyTorchTovik(Recorded(setting.events), device="gpu0")
    with pytest.raises(TypeError, match=r"^the device given to PyTorchTovik\(\) is not one of ") as e:
        t.on_device_begin()  # the adapter's wrapped operation calls the base's
    entries = []
    tb = e.value.__traceback__
    while tb is not None:
        entries.append((tb.tb_frame.f_code.co_filename, tb.tb_frame.f_code.co_name))
        tb = tb.tb_next
    assert entries == [(__file__, "test_a_users_error_ends_its_traceback_at_the_users_call")]


def test_move_tensor_to_device(setting):
    t = PyTorchTovik()
    x = torch.ones(2)
    assert t.move_tensor_to_device(x) is x  # already on the CPU
    t.last_gpu_id = UUIDS[1]
    seen = []

    class Movable:
        def to(self, device):
            seen.append(str(device))
            return "moved"

    assert t.move_tensor_to_device(Movable()) == "moved"
    assert seen == ["cuda:1"]


def test_restart_mode_end_saves_without_moving(setting):
    read, write = setting.restart_mode(UUIDS[0])
    try:
        model = Recorded(setting.events)
        t = PyTorchTovik(model)
        setting.replies.append(reply([UUIDS[0]]))
        t.on_device_begin(device="any")  # same GPU as this run: no restart
        setting.events.clear()
        with pytest.raises(SystemExit) as exit_info:
            t.on_device_end()
        assert exit_info.value.code == 1
        assert os.read(read, 128) == env.STATUS_ALLOC_CPU.encode()
        assert ("to", "cpu") not in setting.events and "empty_cache" not in setting.events
        assert os.path.exists(t.checkpoint_fname)
    finally:
        os.close(read)
        os.close(write)


def test_subclass_overrides_the_move(setting):
    moved = []

    class Mine(PyTorchTovik):
        def _move_models_to_device(self, device):
            moved.append(str(device))

    t = Mine()
    setting.replies.append(reply([UUIDS[1]]))
    t.on_device_begin(device="any")
    t.on_device_end()
    assert moved == ["cuda:1", "cpu"]


def test_cleanup_calls_only_the_cache(setting):
    PyTorchTovik().cleanup_device_resource()
    assert setting.events == ["empty_cache"]
    assert pytorch.logger.name == "tovik.pytorch"


@pytest.mark.parametrize("loads, told", [(False, 1), (True, 0)], ids=["not loaded", "loaded"])
def test_a_run_that_does_not_resume_is_told_once(setting, caplog, loads, told):
    read, write = setting.restart_mode(UUIDS[0])
    try:
        t = PyTorchTovik(Recorded(setting.events))
        t.save_checkpoint()  # what the run before this one left
        if loads:
            t.load_checkpoint()
        for _ in range(2):  # two units on this run's GPU: no restart
            setting.replies.append(reply([UUIDS[0]]))
            t.on_device_begin(device="any")
            t.on_device_end(ReleasePolicy.NO_RELEASE)
    finally:
        os.close(read)
        os.close(write)
    lines = [r.getMessage() for r in caplog.records if r.name == "tovik.pytorch" and r.levelname == "WARNING"]
    assert lines == [f"The job's checkpoint {t.checkpoint_fname} exists but was not loaded: this run starts "
                     "from scratch. Call load_checkpoint() before the first on_device_begin() to resume "
                     "where the last run stopped"] * told
