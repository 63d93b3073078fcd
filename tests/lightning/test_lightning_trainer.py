"""The library's Trainer: what reaches lightning.Trainer, resuming from the job's checkpoint,
and real training on the CPU."""

import lightning
import pytest
import torch

from lightning_kit import Net, setting  # noqa: F401 (fixture)
from tovik import lightning as tl


@pytest.fixture
def base(monkeypatch):
    """lightning.Trainer's constructor and fit, noted instead of run."""
    calls = []
    monkeypatch.setattr(lightning.Trainer, "__init__",
                        lambda self, *args, **kwargs: calls.append(("init", args, kwargs)))
    monkeypatch.setattr(lightning.Trainer, "fit",
                        lambda self, *args, **kwargs: calls.append(("fit", args, kwargs)) or "result")
    return calls


@pytest.mark.parametrize("granularity, interval", [
    ("batch", {"every_n_train_steps": 1}), ("epoch", {"every_n_epochs": 1}), ("other", {"every_n_epochs": 1}),
])
def test_checkpoint_callback_follows_the_granularity(setting, base, monkeypatch, granularity, interval):
    setting.set(granularity=granularity)
    made = []
    real = tl.TVKCheckpoint

    def spy(tvk, *args, **kwargs):
        made.append(kwargs)
        return real(tvk, *args, **kwargs)

    monkeypatch.setattr(tl, "TVKCheckpoint", spy)
    t = tl.Trainer(7, max_epochs=3)
    (_, args, kwargs), = base
    assert args == (7,) and kwargs["max_epochs"] == 3 and kwargs["accelerator"] == "cpu"
    comm, ckpt = kwargs["callbacks"]
    assert type(comm) is tl.TVKComunicate and type(ckpt) is real
    assert comm.tvk is ckpt.tvk is t.tvk and isinstance(t.tvk, tl.LightningTovik)
    assert made == [dict(dirpath=str(setting.job_dir), filename="checkpoint",
                         save_on_train_epoch_end=True, **interval)]
    assert t.tmp_dir == str(setting.job_dir)
    assert t.checkpoint_fname == str(setting.job_dir) + "/checkpoint.ckpt"


class Mine(lightning.Callback):
    pass


@pytest.mark.parametrize("given, kept", [
    (lambda: [Mine(), Mine()], 2), (lambda: [], 0), (lambda: Mine(), 1), (lambda: None, 0),
])
def test_user_callbacks_come_first(setting, base, caplog, given, kept):
    value = given()
    with caplog.at_level("DEBUG", logger="tovik.lightning"):
        tl.Trainer(callbacks=value)
    passed = base[0][2]["callbacks"]
    if isinstance(value, list):
        assert passed is value  # the caller's list, extended in place
    assert len(passed) == kept + 2
    assert all(type(c) is Mine for c in passed[:kept])
    assert [type(c) for c in passed[kept:]] == [tl.TVKComunicate, tl.TVKCheckpoint]
    assert "user calbaks is registered" in caplog.messages


def test_accelerator_is_chosen_here(setting, base, monkeypatch):
    mine = []
    with pytest.raises(TypeError, match="accelerator"):
        tl.Trainer(accelerator="cpu", callbacks=mine)
    assert base == [] and len(mine) == 2
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    tl.Trainer()
    assert base[0][2]["accelerator"] == "gpu"


def test_checkpoint_name_is_plain_concatenation(setting, base, monkeypatch):
    monkeypatch.setattr(tl.LightningTovik, "tmp_dir", "/ckpt/", raising=False)
    real_init = tl.LightningTovik.__init__

    def init(self, *args):
        real_init(self, *args)
        self.tmp_dir = "/ckpt/"

    monkeypatch.setattr(tl.LightningTovik, "__init__", init)
    assert tl.Trainer().checkpoint_fname == "/ckpt//checkpoint.ckpt"


def test_fit_resumes_when_the_checkpoint_exists(setting, base, caplog):
    t = tl.Trainer()
    with caplog.at_level("DEBUG", logger="tovik.lightning"):
        assert t.fit("model", ckpt_path="mine.ckpt", max_steps=1) is None
        setting.job_dir.mkdir(parents=True)
        (setting.job_dir / "checkpoint.ckpt").mkdir()  # a plain existence test
        assert t.fit("model", ckpt_path="mine.ckpt") is None
    assert base[1:] == [("fit", ("model",), {"ckpt_path": "mine.ckpt", "max_steps": 1}),
                        ("fit", ("model",), {"ckpt_path": t.checkpoint_fname})]
    assert [m for m in caplog.messages if m.startswith("start train")] == [
        "start train from the beginning", "start train from the check_point"]


# ---------------------------------------------------------------- real training

def loader():
    gen = torch.Generator().manual_seed(3)
    data = torch.utils.data.TensorDataset(torch.randn(12, 3, generator=gen), torch.randn(12, 1, generator=gen))
    return torch.utils.data.DataLoader(data, batch_size=4)


def quiet_trainer(**kwargs):
    return tl.Trainer(logger=False, enable_progress_bar=False, enable_model_summary=False, **kwargs)


@pytest.mark.parametrize("granularity, requests", [("epoch", 2), ("batch", 6)])
def test_real_training_on_the_cpu(setting, granularity, requests):
    setting.set(granularity=granularity).answer(*[None] * requests)
    t = quiet_trainer(max_epochs=2)
    assert t.fit(Net(), loader()) is None
    assert t.global_step == 6 and t.tvk.on_device is False and t.tvk.changed_device is False
    assert [e[0] for e in setting.events] == ["alloc"] * requests
    assert sorted(p.name for p in setting.job_dir.iterdir()) == ["checkpoint.ckpt"]  # at train end
    saved = torch.load(setting.job_dir / "checkpoint.ckpt", weights_only=False)
    assert (saved["epoch"], saved["global_step"]) == (2, 6)

    # A second program of the job resumes from it and trains two epochs more.
    setting.answer(*[None] * requests)
    more = quiet_trainer(max_epochs=4)
    more.fit(Net(), loader())
    assert (more.global_step, len(setting.events)) == (12, 2 * requests)
