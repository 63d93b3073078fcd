"""The checkpoint file: record, round trip, safe and checked reading, atomic replacement and
the removal of what killed writers leave."""

import copy
import errno
import io
import logging
import os
import pickle
import random
import re
import signal
import stat
import subprocess
import sys
import textwrap
import time
import zlib

import numpy as np
import pytest
import torch

from conftest import run_python
from pytorch_support import setting  # noqa: F401 (fixture)
from tovik import env
from tovik.pytorch import PyTorchTovik, load_checkpoint, save_checkpoint

ALWAYS_KEYS = ["models", "random", "np_random", "torch", "torch_random"]
RESERVED = ["models", "random", "np_random", "torch", "torch_random", "cuda_random",
            "cuda_random_all", "optimizers", "schedulers"]


class Wrapper:
    """Stands for a data-parallel wrapper: the model under `module`."""

    def __init__(self, module):
        self.module = module


def training_state(seed):
    """A model, SGD with momentum and Adam after a step, and StepLR schedulers."""
    torch.manual_seed(seed)
    model = torch.nn.Sequential(torch.nn.Linear(4, 8), torch.nn.BatchNorm1d(8), torch.nn.Linear(8, 2))
    sgd = torch.optim.SGD(model[0].parameters(), lr=0.1, momentum=0.9)
    adam = torch.optim.Adam(model[2].parameters(), lr=0.01)
    scheds = [torch.optim.lr_scheduler.StepLR(sgd, 2, gamma=0.5),
              torch.optim.lr_scheduler.StepLR(adam, 3)]
    return model, [sgd, adam], scheds


def train(model, opts, scheds, steps=3):
    for _ in range(steps):
        model(torch.randn(5, 4)).sum().backward()
        for o in opts:
            o.step()
            o.zero_grad()
        for s in scheds:
            s.step()


def raw(fname):
    """The record as written (a file these tests made themselves)."""
    return torch.load(fname, weights_only=False)


def draws():
    return random.random(), float(np.random.rand()), torch.rand(3).tolist()


def same_state(a, b):
    """Equal nested states, tensors compared by value."""
    if isinstance(a, torch.Tensor):
        return isinstance(b, torch.Tensor) and torch.equal(a, b)
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same_state(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same_state(x, y) for x, y in zip(a, b))
    return a == b


def all_states(model, opts, scheds):
    return copy.deepcopy([model.state_dict(), *(o.state_dict() for o in opts),
                          *(s.state_dict() for s in scheds)])


def test_round_trip_restores_everything(tmp_path):
    fname = str(tmp_path / "checkpoint.bin")
    model, opts, scheds = training_state(0)
    train(model, opts, scheds)
    saved = all_states(model, opts, scheds)
    save_checkpoint(fname, [model], opts, scheds, {"epoch": 7, "loss": torch.tensor(0.5)})
    train(model, opts, scheds)  # what an uninterrupted run does next
    continued = all_states(model, opts, scheds)
    later_draws = draws()

    # a restarted process starts from other objects and other generator states
    model2, opts2, scheds2 = training_state(1)
    train(model2, opts2, scheds2, steps=1)
    models, optimizers, schedulers, user, record = load_checkpoint(fname, [model2], opts2, scheds2)
    assert models[0] is model2 and optimizers is opts2 and schedulers is scheds2
    assert same_state(all_states(model2, opts2, scheds2), saved)
    assert list(user) == ["epoch", "loss"] and user["epoch"] == 7
    assert list(record) == ALWAYS_KEYS + ["optimizers", "schedulers", "epoch", "loss"]
    train(model2, opts2, scheds2)  # the same batches, the same updates
    assert same_state(all_states(model2, opts2, scheds2), continued)
    assert draws() == later_draws


def test_reading_twice_gives_the_same_states(tmp_path):
    fname = tmp_path / "c.bin"
    save_checkpoint(str(fname), [])
    content = fname.read_bytes()
    load_checkpoint(str(fname), [], [], [])
    first = draws()
    load_checkpoint(str(fname), [], [], [])
    assert draws() == first and fname.read_bytes() == content


@pytest.mark.parametrize("count, keys", [
    (0, []), (1, ["cuda_random"]), (2, ["cuda_random", "cuda_random_all"]),
])
def test_cuda_generator_keys(tmp_path, monkeypatch, count, keys):
    calls = []
    monkeypatch.setattr(torch.cuda, "device_count", lambda: count)
    monkeypatch.setattr(torch.cuda, "get_rng_state", lambda: torch.tensor([7], dtype=torch.uint8))
    monkeypatch.setattr(torch.cuda, "get_rng_state_all",
                        lambda: [torch.tensor([i], dtype=torch.uint8) for i in range(count)])
    monkeypatch.setattr(torch.cuda, "set_rng_state", lambda s: calls.append(("one", s.tolist())))
    monkeypatch.setattr(torch.cuda, "set_rng_state_all",
                        lambda s: calls.append(("all", [t.tolist() for t in s])))
    fname = str(tmp_path / "c.bin")
    save_checkpoint(fname, [torch.nn.Linear(1, 1)], state_dict={"z": 1, "a": 2})
    record = load_checkpoint(fname, [], [], [])[4]
    assert list(record) == ALWAYS_KEYS + keys + ["optimizers", "schedulers", "z", "a"]
    expected = {"cuda_random": ("one", [7]), "cuda_random_all": ("all", [[i] for i in range(count)])}
    assert calls == [expected[k] for k in keys]  # restored from the keys, not from this host


def test_saved_tensors_come_back_in_host_memory(tmp_path, monkeypatch):
    fname = str(tmp_path / "c.bin")
    save_checkpoint(fname, [torch.nn.Linear(2, 2)])
    seen = {}
    real_load = torch.load

    def load(*args, **kwargs):
        seen.update(kwargs)
        return real_load(*args, **kwargs)

    monkeypatch.setattr(torch, "load", load)
    load_checkpoint(fname, [], [], [])
    assert seen == {"map_location": torch.device("cpu"), "weights_only": True}
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    seen.clear()
    load_checkpoint(fname, [], [], [])
    assert seen == {"weights_only": True}


@pytest.mark.parametrize("save_wrapped, load_wrapped", [(True, False), (False, True), (True, True)])
def test_wrapped_and_unwrapped_models(tmp_path, save_wrapped, load_wrapped):
    fname = str(tmp_path / "c.bin")
    source, target = torch.nn.Linear(3, 3), torch.nn.Linear(3, 3)
    save_checkpoint(fname, [Wrapper(source) if save_wrapped else source])
    entry = Wrapper(target) if load_wrapped else target
    assert load_checkpoint(fname, [entry], [], [])[0][0] is entry
    assert same_state(source.state_dict(), target.state_dict())
    assert list(raw(fname)["models"][0]) == ["weight", "bias"]


@pytest.mark.parametrize("saved, given", [(3, 2), (2, 3), (0, 2), (2, 0)])
def test_length_mismatches(tmp_path, saved, given):
    fname = str(tmp_path / "c.bin")
    sources = [torch.nn.Linear(2, 2) for _ in range(saved)]
    source_opts = [torch.optim.SGD(m.parameters(), lr=0.5, momentum=0.9) for m in sources]
    for m, o in zip(sources, source_opts):
        m(torch.ones(1, 2)).sum().backward()
        o.step()
    save_checkpoint(fname, sources, source_opts)
    targets = [torch.nn.Linear(2, 2) for _ in range(given)]
    target_opts = [torch.optim.SGD(m.parameters(), lr=0.1) for m in targets]
    untouched = [m.state_dict() for m in targets]
    load_checkpoint(fname, targets, target_opts, [])
    n = min(saved, given)
    for i in range(given):
        expected = sources[i].state_dict() if i < n else untouched[i]
        assert same_state(targets[i].state_dict(), expected)
        assert target_opts[i].param_groups[0]["lr"] == (0.5 if i < n else 0.1)


def test_empty_lists_and_none_user_entries(tmp_path):
    a, b = str(tmp_path / "a.bin"), str(tmp_path / "b.bin")
    save_checkpoint(a, [])
    save_checkpoint(b, [], [], [], {})
    for f in (a, b):
        _, _, _, user, record = load_checkpoint(f, [], [], [])
        assert user == {} and record["optimizers"] == [] and record["schedulers"] == []
        assert list(record) == ALWAYS_KEYS + ["optimizers", "schedulers"]


@pytest.mark.parametrize("call", [
    lambda f: save_checkpoint(f, (torch.nn.Linear(1, 1),)),
    lambda f: save_checkpoint(f, [], None),
    lambda f: save_checkpoint(f, [], [], ()),
    lambda f: save_checkpoint(f, [], [], [], [("epoch", 1)]),
    lambda f: save_checkpoint(f.encode(), []),
    lambda f: save_checkpoint(f),
    lambda f: load_checkpoint(f, (), [], []),
    lambda f: load_checkpoint(f, [], None, []),
    lambda f: load_checkpoint(f, [], [], ()),
    lambda f: load_checkpoint(f, [], []),
])
def test_wrong_arguments_refused_before_any_io(tmp_path, monkeypatch, call):
    def no_io(*a, **k):
        raise AssertionError("no I/O expected")

    monkeypatch.setattr(torch, "save", no_io)
    monkeypatch.setattr(torch, "load", no_io)
    with pytest.raises(TypeError):
        call(str(tmp_path / "missing" / "c.bin"))
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("key", RESERVED)
def test_reserved_user_keys_refused(tmp_path, key):
    fname = tmp_path / "c.bin"
    save_checkpoint(str(fname), [])
    content = fname.read_bytes()
    with pytest.raises(ValueError, match=f"'{key}' is reserved"):
        save_checkpoint(str(fname), [], state_dict={"epoch": 1, key: 0})
    assert fname.read_bytes() == content


class _Marker:
    """Unpickling this object would create a file: what an unsafe loader runs."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


def test_reading_refuses_arbitrary_objects(tmp_path):
    fname = str(tmp_path / "c.bin")
    marker = tmp_path / "ran"
    save_checkpoint(fname, [])
    record = raw(fname)
    record["payload"] = _Marker(str(marker))
    torch.save(record, fname)
    with pytest.raises(RuntimeError, match="the file is not a checkpoint$") as caught:
        load_checkpoint(fname, [], [], [])
    assert isinstance(caught.value.__cause__, pickle.UnpicklingError)
    assert not marker.exists()


def flip_a_weight_byte(data, model):
    at = data.find(model.weight.detach().numpy().tobytes()[:64])
    assert at > 0
    return data[:at + 9] + bytes([data[at + 9] ^ 0x40]) + data[at + 10:]


def torch_file(obj):
    out = io.BytesIO()
    torch.save(obj, out)
    return out.getvalue()


def flip_a_padding_byte(data, model):
    """A byte of the padding before a record's data, which the loader itself skips."""
    at = data.find(b"ZZZZ")
    assert at > 0
    return data[:at] + b"Y" + data[at + 1:]


MISMATCH = "its content does not match its checksum (the file is damaged)"
DAMAGE = {
    "a flipped byte in tensor data": (flip_a_weight_byte, MISMATCH),
    "a changed byte that torch.load skips": (flip_a_padding_byte, MISMATCH),
    "empty": (lambda data, model: b"", "the file is empty"),
    "cut in half": (lambda data, model: data[:len(data) // 2], "the file is truncated or damaged"),
    "cut in its checksum": (lambda data, model: data[:-10], "the file is truncated or damaged"),
    "text": (lambda data, model: b"epoch 3\n", "the file is not a checkpoint"),
    "a torch file of a tensor": (lambda data, model: torch_file(torch.ones(3)),
                                 "the file is not a checkpoint"),
}


@pytest.mark.parametrize("damage, what", DAMAGE.values(), ids=DAMAGE.keys())
def test_a_damaged_file_gives_one_clear_error(tmp_path, damage, what):
    fname = tmp_path / "checkpoint.bin"
    model = torch.nn.Linear(32, 32)
    save_checkpoint(str(fname), [model])
    fname.write_bytes(damage(fname.read_bytes(), model))
    target = torch.nn.Linear(32, 32)
    before = copy.deepcopy(target.state_dict())
    with pytest.raises(RuntimeError) as caught:
        load_checkpoint(str(fname), [target], [], [])
    assert str(caught.value) == f"Cannot load the checkpoint {fname}: {what}"
    assert same_state(target.state_dict(), before)


def test_a_checkpoint_without_a_checksum_still_loads(tmp_path):
    """A file written before checkpoints carried their checksum: torch.save's own archive."""
    fname = tmp_path / "checkpoint.bin"
    model = torch.nn.Linear(3, 3)
    save_checkpoint(str(fname), [model], state_dict={"epoch": 5})
    torch.save(raw(fname), fname)
    target = torch.nn.Linear(3, 3)
    assert load_checkpoint(str(fname), [target], [], [])[3] == {"epoch": 5}
    assert same_state(target.state_dict(), model.state_dict())


MARK = b"tovik checkpoint crc32:"


def seal_by_hand(path):
    """What every writer of checkpoints did: zlib's CRC-32 of all bytes before the comment's
    length field, in a comment after the mark."""
    data = path.read_bytes()
    assert data[-22:-18] == b"PK\x05\x06" and data[-2:] == b"\0\0"
    digest = b"%08x" % zlib.crc32(data[:-2])
    path.write_bytes(data[:-2] + (len(MARK) + 8).to_bytes(2, "little") + MARK + digest)


@pytest.mark.parametrize("width", [1, 37, 300, 1000])
def test_the_checksum_is_zlibs_crc32_of_the_archive(tmp_path, width):
    """Files of many lengths (the checksum runs in 16- and 128-byte steps and a tail)."""
    fname = tmp_path / "checkpoint.bin"
    model = torch.nn.Linear(width, 3)
    save_checkpoint(str(fname), [model], state_dict={"epoch": width})
    data = fname.read_bytes()
    assert data[-8 - len(MARK):-8] == MARK
    assert data[-8:] == b"%08x" % zlib.crc32(data[:-len(MARK) - 8 - 2])


def test_a_file_sealed_by_hand_loads_and_its_damage_is_found(tmp_path):
    """An archive of torch.save to a path (records named after the file), sealed by zlib."""
    fname = tmp_path / "checkpoint.bin"
    model = torch.nn.Linear(300, 300)
    save_checkpoint(str(fname), [model], state_dict={"epoch": 7})
    torch.save(raw(fname), fname)
    seal_by_hand(fname)
    target = torch.nn.Linear(300, 300)
    assert load_checkpoint(str(fname), [target], [], [])[3] == {"epoch": 7}
    assert same_state(target.state_dict(), model.state_dict())
    fname.write_bytes(flip_a_weight_byte(fname.read_bytes(), model))
    with pytest.raises(RuntimeError, match=re.escape(MISMATCH)):
        load_checkpoint(str(fname), [target], [], [])


def test_failed_save_keeps_the_earlier_file(tmp_path):
    fname = tmp_path / "c.bin"
    save_checkpoint(str(fname), [torch.nn.Linear(2, 2)])
    content = fname.read_bytes()
    with pytest.raises(Exception):
        save_checkpoint(str(fname), [], state_dict={"bad": lambda: 0})  # cannot be pickled
    assert fname.read_bytes() == content
    assert os.listdir(tmp_path) == ["c.bin"]  # no temporary file left behind


def test_missing_directory_and_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        save_checkpoint(str(tmp_path / "no" / "c.bin"), [])
    with pytest.raises(FileNotFoundError):
        load_checkpoint(str(tmp_path / "c.bin"), [], [], [])


def test_record_without_a_key(tmp_path, caplog):
    fname = str(tmp_path / "c.bin")
    torch.save({"models": [], "optimizers": [], "schedulers": [], "random": random.getstate()}, fname)
    with pytest.raises(KeyError, match="np_random"):
        load_checkpoint(fname, [], [], [])
    save_checkpoint(fname, [], state_dict={"epoch": 1})
    with caplog.at_level(logging.DEBUG, logger="tovik.pytorch"):
        load_checkpoint(fname, [], [], [])
    assert "state_dict: dict_keys(['epoch'])" in caplog.messages


# ---------------------------------------------------------------- the adapter's hooks


def test_adapter_hooks(setting):
    model, opts, scheds = training_state(0)
    other = torch.nn.Linear(1, 1)
    t = PyTorchTovik([model, other], opts[0])
    assert t.load_checkpoint() == ([model, other], opts[0], [], None)  # no file yet
    t.update_state_dict(epoch=4)
    t.save_checkpoint()
    assert stat.S_IMODE(os.stat(setting.dir).st_mode) == 0o700
    assert os.listdir(setting.dir) == ["checkpoint.bin"]

    single = PyTorchTovik(torch.nn.Sequential(*training_state(1)[0]), training_state(1)[1][0])
    single.models = [t.models[0]]
    m, o, s, record = single.load_checkpoint()
    assert (m, o, s) == (model, single.optimizers[0], [])
    assert list(record) == ALWAYS_KEYS + ["optimizers", "schedulers", "epoch"]
    assert single.state_dict == {"epoch": 4}


def test_adapter_refuses_an_empty_directory_setting(setting, monkeypatch):
    t = PyTorchTovik(torch.nn.Linear(1, 1))
    t.tmp_dir = ""
    calls = []
    monkeypatch.setattr(os, "makedirs", lambda *a, **k: calls.append(a))
    monkeypatch.setattr(torch, "save", lambda *a, **k: calls.append(a))
    with pytest.raises(ValueError, match="checkpoint directory setting is empty"):
        t.save_checkpoint()
    assert calls == []


# Saves a model of about 64 MiB with weights 1, then, after a line on standard
# input, with weights 2.
SAVER = textwrap.dedent("""
    import sys, torch
    from tovik.pytorch import save_checkpoint
    model = torch.nn.Linear(4096, 4096)
    for value in (1.0, 2.0):
        torch.nn.init.constant_(model.weight, value)
        save_checkpoint(sys.argv[1], [model])
        print("saved", flush=True)
        sys.stdin.readline()
""")


def temporaries(directory):
    return sorted(p for p in os.listdir(directory) if p.endswith(".tmp"))


def caught_in_a_save(directory, sig):
    """A child that `sig` reached during its second save, with its temporary file still there."""
    fname = directory / "checkpoint.bin"
    for _attempt in range(5):
        proc = subprocess.Popen([sys.executable, "-c", SAVER, str(fname)], cwd=directory,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert proc.stdout.readline() == "saved\n"
        proc.stdin.write("go\n")
        proc.stdin.flush()
        deadline = time.monotonic() + 30
        while not temporaries(directory) and proc.poll() is None:
            assert time.monotonic() < deadline
            time.sleep(0.0005)
        proc.send_signal(sig)
        if temporaries(directory):  # else the save had ended before the signal came
            return proc
        proc.kill()
        proc.wait(30)
    raise AssertionError("the child was never caught during a save")


def test_kill_during_save_keeps_the_previous_checkpoint(tmp_path):
    """A process killed while it saves a large model leaves the earlier file whole."""
    proc = caught_in_a_save(tmp_path, signal.SIGKILL)
    proc.wait(30)
    assert temporaries(tmp_path)
    weights = raw(tmp_path / "checkpoint.bin")["models"][0]["weight"]
    assert torch.all(weights == 1.0)


NEXT = {"save": lambda fname: save_checkpoint(str(fname), [torch.nn.Linear(1, 1)]),
        "load": lambda fname: load_checkpoint(str(fname), [], [], [])}


@pytest.mark.parametrize("next_call", NEXT.values(), ids=NEXT.keys())
def test_a_dead_writers_temporary_goes_at_the_next_save_or_load(tmp_path, next_call):
    proc = caught_in_a_save(tmp_path, signal.SIGKILL)
    proc.wait(30)
    assert len(temporaries(tmp_path)) == 1
    next_call(tmp_path / "checkpoint.bin")
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("next_call", NEXT.values(), ids=NEXT.keys())
def test_a_live_writers_temporary_stays(tmp_path, next_call):
    proc = caught_in_a_save(tmp_path, signal.SIGSTOP)
    try:
        left = temporaries(tmp_path)
        next_call(tmp_path / "checkpoint.bin")
        assert temporaries(tmp_path) == left
    finally:
        proc.send_signal(signal.SIGCONT)
    assert proc.stdout.readline() == "saved\n"  # its save ends as if nothing had happened
    proc.stdin.close()
    assert proc.wait(30) == 0
    assert temporaries(tmp_path) == []
    assert torch.all(raw(tmp_path / "checkpoint.bin")["models"][0]["weight"] == 2.0)


def test_save_from_a_process_started_outside_the_tree(tmp_path, nvml):
    """The installed module writes a file that a plain torch.load reads."""
    r = run_python(textwrap.dedent("""
        import torch
        from tovik.pytorch import save_checkpoint
        save_checkpoint("c.bin", [torch.nn.Linear(1, 1)], state_dict={"epoch": 2})
    """), nvml.env(), tmp_path)
    assert r.returncode == 0, r.stderr
    assert torch.load(tmp_path / "c.bin", weights_only=False)["epoch"] == 2


# ---------------------------------------------------------------- file systems that refuse


def test_a_full_disk_names_the_file_and_leaves_the_earlier_checkpoint(tmp_path, tmpfs):
    small = tmpfs(tmp_path / "small", "size=4m")
    fname = small / "checkpoint.bin"
    save_checkpoint(str(fname), [torch.nn.Linear(10, 10)], state_dict={"epoch": 1})
    earlier = fname.read_bytes()
    with pytest.raises(OSError) as caught:
        save_checkpoint(str(fname), [torch.nn.Linear(1024, 1024)])  # 4 MiB of weights
    assert str(caught.value) == f"Cannot save the checkpoint {fname}: No space left on device"
    assert caught.value.errno == errno.ENOSPC
    assert os.listdir(small) == ["checkpoint.bin"]
    assert fname.read_bytes() == earlier
    assert load_checkpoint(str(fname), [], [], [])[3] == {"epoch": 1}


def test_a_read_only_directory_names_the_file(tmp_path, tmpfs):
    fname = tmpfs(tmp_path / "ro", "ro,size=1m") / "checkpoint.bin"
    with pytest.raises(OSError) as caught:
        save_checkpoint(str(fname), [torch.nn.Linear(2, 2)])
    assert str(caught.value) == f"Cannot save the checkpoint {fname}: Read-only file system"
    assert caught.value.errno == errno.EROFS


@pytest.fixture
def restarting(setting):
    """The setting in restart mode, in a run started on the CPU."""
    read, write = setting.restart_mode(env.STATUS_ALLOC_CPU)
    yield setting
    os.close(read)
    os.close(write)


WHERE_READ_ONLY = {"the directory": lambda setting: setting.dir,
                   "a parent, the directory missing": lambda setting: setting.dir.parent}


@pytest.mark.parametrize("where", WHERE_READ_ONLY.values(), ids=WHERE_READ_ONLY.keys())
def test_restart_mode_finds_an_unwritable_directory_before_the_first_unit(restarting, tmpfs, where):
    tmpfs(where(restarting), "ro,size=1m")
    t = PyTorchTovik(torch.nn.Linear(2, 2))
    with pytest.raises(OSError) as caught:
        t.on_device_begin(device="cpu")
    assert str(caught.value) == (
        f"Cannot write checkpoints to the checkpoint directory {restarting.dir}: Read-only file "
        "system (restart mode saves one there; point TVK_CHECKPOINTS_TOPDIR or tamber "
        "--checkpoints-topdir at a writable directory)")
    assert not t.on_device


def test_restart_mode_leaves_nothing_in_a_writable_directory(restarting):
    t = PyTorchTovik(torch.nn.Linear(2, 2))
    t.on_device_begin(device="cpu")
    assert os.listdir(restarting.dir) == []
    assert stat.S_IMODE(os.stat(restarting.dir).st_mode) == 0o700
