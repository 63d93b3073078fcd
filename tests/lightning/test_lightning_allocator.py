"""LightningTovik: the device of each unit, the change flag, its guards and refusals."""

import json
import logging
import os

import pytest
import torch

from lightning_kit import CPU, EXIT, G, H, reply, setting  # noqa: F401 (fixture)
from tovik import env
from tovik import lightning as tl
from tovik.tovik import ReleasePolicy, Tovik


@pytest.mark.parametrize("available, expected", [(False, "cpu"), (True, "gpu")])
def test_get_device_str(monkeypatch, caplog, available, expected):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: available)
    with caplog.at_level(logging.DEBUG, logger="tovik.lightning"):
        assert tl.get_device_str() == expected
    running = "Running on the GPU" if available else "Running on the CPU"
    assert caplog.messages == [f"torch.cuda.is_available(): {available}", running]


def test_new_allocator(setting):
    a = tl.LightningTovik(None)
    assert isinstance(a, Tovik) and not a.on_device
    assert (a.changed_device, a.gpu_id, a.last_gpu_id) == (False, CPU, CPU)
    assert a.client is not None and setting.events == []


# (started on, [(operation, answer)], expected gpu_id after each step, changed after each step)
TABLE = {
    "cpu run, nothing assigned": (CPU, [("begin", None), ("end", None)], [CPU, CPU], [False, False]),
    "cpu run, a GPU assigned": (CPU, [("begin", G), ("end", None)], [G, CPU], [True, True]),
    "gpu run, same GPU, then its end": (G, [("begin", G), ("end", None)], [G, CPU], [False, True]),
    "gpu run, another GPU": (G, [("begin", H)], [H], [True]),
    "gpu run, nothing assigned": (G, [("begin", None)], [CPU], [True]),
    "the flag stays set": (CPU, [("begin", G), ("end", None), ("begin", None)], [G, CPU, CPU],
                           [True, True, True]),
}


@pytest.mark.parametrize("start, steps, ids, changed", TABLE.values(), ids=TABLE.keys())
def test_units_in_restart_mode(setting, start, steps, ids, changed):
    setting.set(restart="1", gpu=start)
    a = tl.LightningTovik(None)
    seen = []
    for op, answer in steps:
        if op == "begin":
            setting.answer(answer)
            a.on_device_begin()
        else:
            a.on_device_end()
        seen.append((a.gpu_id, a.changed_device, a.on_device))
    assert seen == [(i, c, op == "begin") for i, c, (op, _) in zip(ids, changed, steps)]
    assert a.last_gpu_id == start  # never written
    requests = [e[1] for e in setting.events if e[0] == "alloc"]
    assert requests == [{"memory_usage_hint": None, "no_wait": True}] * len(requests)


def test_only_the_first_gpu_of_a_reply_counts(setting):
    setting.set(restart="1", gpu=G).answer(reply(G))
    a = tl.LightningTovik(None)
    a.client.answers.append(reply(G, G))
    a.on_device_begin()
    assert (a.gpu_id, a.changed_device) == (G, False)


@pytest.mark.parametrize("inherited, start", [
    (G, G), (f"{G},{H}", CPU), (CPU, CPU), ("", CPU), ("0", CPU)])
def test_start_device_outside_restart_mode(setting, inherited, start):
    # The launcher restarts a run on the GPU that it asked for: that GPU is no change.
    setting.set(gpu=inherited).answer(G)
    a = tl.LightningTovik(None)
    assert (a.last_gpu_id, a.gpu_id) == (start, start)
    a.on_device_begin()
    assert a.changed_device is (start != G)


def test_order_guards(setting):
    a = tl.LightningTovik(None)
    with pytest.raises(RuntimeError, match=r"^on_device_end\(\) is called before calling on_device_begin\(\)$"):
        a.on_device_end()
    assert (a.gpu_id, a.changed_device, a.on_device) == (CPU, False, False)
    setting.answer(G)
    a.on_device_begin()
    with pytest.raises(RuntimeError, match=r"^on_device_begin\(\) is called again before calling on_device_end\(\)$"):
        a.on_device_begin()
    assert a.gpu_id == G and len(setting.events) == 1  # the second call asked nothing


def test_request_errors_propagate_and_leave_the_unit_open(setting):
    setting.set(restart="1", gpu=G).answer(ConnectionError("down"), reply(assigned=True))
    a = tl.LightningTovik(None)
    with pytest.raises(ConnectionError):
        a.on_device_begin()
    assert (a.on_device, a.gpu_id, a.changed_device) == (True, G, False)
    a.on_device_end()
    a.changed_device = False
    a.gpu_id = G
    with pytest.raises(IndexError):  # assigned, but no GPU in the reply
        a.on_device_begin()
    assert (a.gpu_id, a.changed_device) == (G, False)


@pytest.mark.parametrize("call", [
    lambda a: a.on_device_begin(device="cuda"),
    lambda a: a.on_device_begin("cuda"),
    lambda a: a.on_device_end(release_policy=ReleasePolicy.NO_RELEASE),
    lambda a: a.on_device_end(ReleasePolicy.ALWAYS),
    lambda a: tl.LightningTovik(),
])
def test_unit_operations_take_no_arguments(setting, call):
    a = tl.LightningTovik(None)
    with pytest.raises(TypeError):
        call(a)
    assert setting.events == []


@pytest.mark.parametrize("call", [
    lambda a: a.save_checkpoint(epoch=1), lambda a: a.load_checkpoint(),
    lambda a: a.move_models_to_device(), lambda a: a.move_tensor_to_device(torch.ones(1)),
])
def test_framework_hooks_refuse(setting, call):
    a = tl.LightningTovik(None)
    with pytest.raises(Exception) as e:
        call(a)
    assert type(e.value) is Exception and e.value.args == ()


def test_constructor_passes_the_objects_and_its_errors(setting, monkeypatch):
    model, opt = torch.nn.Linear(1, 1), object()
    a = tl.LightningTovik(model, opt)
    assert a.models == [model] and a.optimizers == [opt] and a.schedulers == []
    import tovik.tovik as core
    monkeypatch.setattr(core, "new_client", lambda *args: (_ for _ in ()).throw(TimeoutError("no server")))
    with pytest.raises(TimeoutError):
        tl.LightningTovik(None)


def test_operations_are_recorded(setting, monkeypatch, tmp_path):
    history = tmp_path / "history.jsonl"
    monkeypatch.setenv("TVK_HISTORY_PATH", str(history))
    a = tl.LightningTovik(None)
    setting.answer(None)
    a.on_device_begin()
    a.on_device_end()
    with pytest.raises(Exception):
        a.load_checkpoint()
    names = [json.loads(line)["name"] for line in history.read_text().splitlines()]
    assert names == ["Tovik.__init__", "LightningTovik.__init__", "LightningTovik.on_device_begin",
                     "LightningTovik.on_device_end", "LightningTovik.load_checkpoint"]


# ---------------------------------------------------------------- the pipe, in process

@pytest.fixture
def pipe(setting, monkeypatch):
    read_fd, write_fd = os.pipe()
    setting.set(restart="1")
    for key, value in env.launcher_pipe_settings(read_fd, write_fd).items():
        monkeypatch.setenv(key, value)
    yield read_fd
    os.close(read_fd)
    os.close(write_fd)


@pytest.mark.parametrize("gpu_id", [CPU, G])
def test_ask_restart_writes_the_id_and_exits_0(setting, pipe, gpu_id):
    setting.set(gpu=G)
    a = tl.LightningTovik(None)
    a.gpu_id = gpu_id
    with pytest.raises(SystemExit) as e:
        a.ask_restart()
    assert e.value.code == 0
    assert os.read(pipe, 256) == gpu_id.encode()  # no terminator


def test_failed_write_does_not_exit(setting, monkeypatch):
    read_fd, write_fd = os.pipe()
    for key, value in env.launcher_pipe_settings(read_fd, write_fd).items():
        monkeypatch.setenv(key, value)
    os.close(read_fd)
    try:
        a = tl.LightningTovik(None)
        with pytest.raises(BrokenPipeError):
            a.ask_restart()
    finally:
        os.close(write_fd)


@pytest.mark.parametrize("restart, start, written, released", [
    ("1", G, EXIT.encode(), False),   # the job's end goes to the launcher
    ("1", CPU, b"", False),           # nothing held
    ("", G, b"", True),               # in-process mode: the GPU is given back
])
def test_finalize(setting, pipe, restart, start, written, released):
    setting.set(restart=restart, gpu=start)
    a = tl.LightningTovik(None)
    if written:
        with pytest.raises(SystemExit) as e:
            a.finalize()
        assert e.value.code == 0
    else:
        assert a.finalize() is None
    os.set_blocking(pipe, False)
    try:
        data = os.read(pipe, 256)
    except BlockingIOError:
        data = b""
    assert data == written
    assert ("release" in setting.events) is released
