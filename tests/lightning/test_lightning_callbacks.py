"""The two callbacks on a stand-in trainer: which hook calls the allocator, when a run restarts,
what it saves and gives back first, and the conversion of `batch_idx`."""

import logging
import types

import pytest
from lightning.pytorch.callbacks import ModelCheckpoint

from lightning_kit import CPU, EXIT, G, setting  # noqa: F401 (fixture)
from tovik import env
from tovik import lightning as tl

EPOCH, BATCH = env.GRANULARITY_EPOCH, env.GRANULARITY_BATCH


class Restarted(Exception):
    """Stands for the process exit of ask_restart."""


class Tvk:
    """Stands for the allocator: notes every call."""

    def __init__(self, events, granularity=EPOCH, changed=False, status=""):
        self.events = events
        self.switch_granularity = granularity
        self.changed_device = changed
        self.job_status = status
        self.client = types.SimpleNamespace(Release=lambda: events.append("release"))

    def on_device_begin(self):
        self.events.append("begin")

    def on_device_end(self):
        self.events.append("end")

    def ask_restart(self):
        self.events.append("restart")
        raise Restarted

    def finalize(self):
        self.events.append("finalize")


class BatchProgress:
    def __init__(self, events):
        self.events = events

    def reset_on_run(self):
        self.events.append("batch count reset")


class EpochCounts:
    """An epoch count at the start of an epoch: counted as ready, not yet as started."""

    def __init__(self, events, kind):
        self.events, self.kind, self.started, self._ready = events, kind, 2, 3

    @property
    def ready(self):
        return self._ready

    @ready.setter
    def ready(self, value):
        self.events.append(f"{self.kind} epochs ready {value}")
        self._ready = value


def stand_in_trainer(step=0, events=None):
    events = events if events is not None else []
    epochs = types.SimpleNamespace(total=EpochCounts(events, "total"),
                                   current=EpochCounts(events, "current"))
    loop = types.SimpleNamespace(epoch_loop=types.SimpleNamespace(batch_progress=BatchProgress(events)),
                                 epoch_progress=epochs)
    return types.SimpleNamespace(current_epoch=2, max_epochs=5, device_ids=[0], global_step=step,
                                 fit_loop=loop)


MODULE = types.SimpleNamespace(device="cpu")
HOOKS = {
    "epoch start": lambda cb, t: cb.on_train_epoch_start(t, MODULE),
    "epoch end": lambda cb, t: cb.on_train_epoch_end(t, MODULE),
    "batch start": lambda cb, t: cb.on_train_batch_start(t, MODULE, "batch", 3),
    "batch end": lambda cb, t: cb.on_train_batch_end(t, MODULE, {"loss": 1}, "batch", 3),
}


@pytest.mark.parametrize("granularity, calls", [
    (EPOCH, {"epoch start": ["begin"], "epoch end": ["end"], "batch start": [], "batch end": []}),
    (BATCH, {"epoch start": [], "epoch end": [], "batch start": ["begin"], "batch end": ["end"]}),
    ("step", {"epoch start": [], "epoch end": [], "batch start": [], "batch end": []}),
])
def test_communication_follows_the_granularity(granularity, calls):
    events = []
    cb = tl.TVKComunicate(Tvk(events, granularity))
    for name, hook in HOOKS.items():
        events.clear()
        assert hook(cb, stand_in_trainer()) is None
        assert events == calls[name], name


def test_communication_reads_the_granularity_at_each_call():
    events = []
    tvk = Tvk(events, "none")
    cb = tl.TVKComunicate(tvk=tvk)
    assert cb.tvk is tvk
    cb.on_train_epoch_start(None, None)
    tvk.switch_granularity = EPOCH
    cb.on_train_epoch_start(None, None)
    assert events == ["begin"]


@pytest.mark.parametrize("index, ok", [(3, True), (True, True), (3.7, True), ("3", False), (None, False)])
@pytest.mark.parametrize("kind", ["communicate", "checkpoint"])
def test_batch_idx_conversion(kind, index, ok, monkeypatch):
    events = []
    tvk = Tvk(events, BATCH, changed=True)
    seen = []
    if kind == "communicate":
        cb = tl.TVKComunicate(tvk)
    else:
        cb = tl.TVKCheckpoint(tvk)
        monkeypatch.setattr(tl.TVKCheckpoint, "save_and_restart_on_batch",
                            lambda self, t, m, b, i: seen.append(i))
    hooks = [lambda: cb.on_train_batch_start(stand_in_trainer(1), MODULE, "b", index),
             lambda: cb.on_train_batch_end(stand_in_trainer(1), MODULE, None, "b", index)]
    for hook in hooks:
        if ok:
            hook()
        else:
            with pytest.raises(TypeError):
                hook()
    if not ok:
        assert events == [] and seen == []
    elif kind == "communicate":
        assert events == ["begin", "end"]
    else:
        assert seen == [int(index)] and type(seen[0]) is int
        assert cb.last_global_step == 1


# ---------------------------------------------------------------- checkpoint and restart

@pytest.fixture
def saves(monkeypatch):
    """The base's own save handlers, noted instead of writing files."""
    events = []
    monkeypatch.setattr(ModelCheckpoint, "on_train_epoch_end",
                        lambda self, trainer, module: events.append(("save epoch", trainer.global_step)))
    monkeypatch.setattr(ModelCheckpoint, "on_train_batch_end",
                        lambda self, trainer, module, outputs, batch, idx:
                        events.append(("save batch", outputs, batch, idx)))
    return events


def checkpoint(events, **tvk):
    return tl.TVKCheckpoint(Tvk(events, **tvk), dirpath="/nonexistent", filename="checkpoint")


# A restart at an epoch's start first makes the trainer's state that of the last epoch's end.
REWOUND = ["batch count reset", "total epochs ready 2", "current epochs ready 2"]

# (granularity, changed, job status, [(hook, global step)], expected events)
RESTARTS = {
    "epoch, unchanged": (EPOCH, False, "", [("epoch start", 0), ("epoch end", 4), ("epoch start", 4)], []),
    "epoch, change at the first start": (EPOCH, True, "", [("epoch start", 0)],
                                         [*REWOUND, "restart"]),
    "epoch, change at an end after steps": (
        EPOCH, True, "", [("epoch end", 4)], [("save epoch", 4), "release", "restart"]),
    "epoch, change at a start after a trained epoch": (
        EPOCH, False, "", [("epoch end", 4), ("change", 0), ("epoch start", 4)],
        [*REWOUND, ("save epoch", 4), "release", "restart"]),
    "epoch, nothing trained in the epoch": (EPOCH, True, "", [("epoch end", 0)], ["restart"]),
    "epoch, final run": (EPOCH, True, EXIT, [("epoch start", 0), ("epoch end", 4), ("epoch start", 4)], []),
    "epoch, batch hooks do nothing": (EPOCH, True, "", [("batch start", 3), ("batch end", 4)], []),
    "batch, batch end never restarts": (BATCH, True, "", [("batch end", 4)], []),
    "batch, next batch start restarts": (
        BATCH, True, "", [("batch end", 4), ("batch start", 4)],
        [("save batch", None, "batch", 3), "release", "restart"]),
    "batch, first batch start": (BATCH, True, "", [("batch start", 0)], ["restart"]),
    "batch, final run": (BATCH, True, EXIT, [("batch end", 4), ("batch start", 4)], []),
    "batch, epoch hooks do nothing": (BATCH, True, "", [("epoch end", 4), ("epoch start", 4)], []),
    "other granularity": ("step", True, "", [(h, 4) for h in HOOKS], []),
}


@pytest.mark.parametrize("granularity, changed, status, steps, expected", RESTARTS.values(),
                         ids=RESTARTS.keys())
def test_restart_decisions(saves, granularity, changed, status, steps, expected):
    cb = checkpoint(saves, granularity=granularity, changed=changed, status=status)
    for hook, step in steps:
        if hook == "change":
            cb.tvk.changed_device = True
            continue
        try:
            HOOKS[hook](cb, stand_in_trainer(step, saves))
        except Restarted:
            break
    assert saves == expected


def test_logs_at_unit_starts(saves, caplog):
    cb = checkpoint(saves, changed=True)
    with caplog.at_level(logging.DEBUG, logger="tovik.lightning"):
        with pytest.raises(Restarted):
            cb.on_train_epoch_start(stand_in_trainer(7), MODULE)
        cb.tvk.switch_granularity = BATCH
        cb.tvk.changed_device = False
        cb.on_train_batch_start(stand_in_trainer(7), MODULE, "b", 3)
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("INFO", "Epoch 3/5"), ("DEBUG", "devices [0]"), ("DEBUG", "pl_module.device cpu"),
        ("DEBUG", "trainer.current_epoch 2"), ("DEBUG", "trainer.global_step 7"),
        ("DEBUG", "change device"),
        ("INFO", "Batch index: 3"), ("DEBUG", "devices [0]"), ("DEBUG", "pl_module.device cpu"),
        ("DEBUG", "not change device")]


def test_a_failing_save_asks_for_no_restart(monkeypatch):
    events = []

    def fail(self, trainer, module):
        raise OSError("disk full")

    monkeypatch.setattr(ModelCheckpoint, "on_train_epoch_end", fail)
    cb = checkpoint(events, changed=True)
    with pytest.raises(OSError):
        cb.on_train_epoch_end(stand_in_trainer(4), MODULE)
    assert events == []


@pytest.mark.parametrize("granularity", [EPOCH, BATCH, "step"])
def test_train_end_saves_then_finalizes(monkeypatch, granularity):
    events = []
    cb = checkpoint(events, granularity=granularity)
    cb.best_model_path = "/nonexistent/checkpoint.ckpt"
    monkeypatch.setattr(tl.TVKCheckpoint, "_monitor_candidates", lambda self, t: {"m": 1})
    monkeypatch.setattr(tl.TVKCheckpoint, "_get_metric_interpolated_filepath_name",
                        lambda self, c, t, best: events.append(("path", c, best)) or "/p.ckpt")
    monkeypatch.setattr(tl.TVKCheckpoint, "_save_checkpoint", lambda self, t, p: events.append(("save", p)))
    cb.on_train_end(stand_in_trainer(0), MODULE)
    assert events == [("path", {"m": 1}, "/nonexistent/checkpoint.ckpt"), ("save", "/p.ckpt"), "finalize"]


def test_constructor_arguments_reach_the_base():
    events = []
    tvk = Tvk(events)
    cb = tl.TVKCheckpoint(tvk=tvk, dirpath="/d", filename="checkpoint", every_n_train_steps=1,
                          save_on_train_epoch_end=True)
    assert (cb.tvk, cb.last_global_step, cb.dirpath, cb.filename) == (tvk, 0, "/d", "checkpoint")
    assert cb._every_n_train_steps == 1 and cb._save_on_train_epoch_end is True
    assert tl.TVKCheckpoint.__doc__.splitlines()[0] == "Callback function to save checkpoint for restart process."
    with pytest.raises(TypeError):
        tl.TVKComunicate(tvk, unknown=1)
