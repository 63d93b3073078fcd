"""TFModel and its callback: what reaches Keras's fit, the epoch bracketing, resuming at the
first unfinished epoch with the saved weights."""

import logging

import pytest

from tf_kit import CPU, compiled, data, setting, tf, ttf, weights  # noqa: F401 (fixture)
from tovik.tovik import ReleasePolicy


class Noted(tf.keras.callbacks.Callback):
    def __init__(self):
        super().__init__()
        self.epochs = []

    def on_epoch_begin(self, epoch, logs=None):
        self.epochs.append(epoch)


@pytest.fixture
def spied(monkeypatch):
    """The allocator operations that the callback calls, noted on the real allocator."""
    calls = []
    for name in ("on_device_begin", "on_device_end", "update_state_dict", "finalize"):
        real = getattr(ttf.TensorflowTovik, name)

        def spy(self, *args, _real=real, _name=name, **kwargs):
            calls.append((_name, args, kwargs))
            return _real(self, *args, **kwargs)

        monkeypatch.setattr(ttf.TensorflowTovik, name, spy)
    return calls


def test_every_epoch_is_bracketed_and_training_end_finalizes(setting, spied, caplog):
    setting.answer(None, None)
    x, y = data()
    model = compiled()
    with caplog.at_level(logging.DEBUG, logger="tovik.tensorflow"):
        history = model.fit(x, y, epochs=2, batch_size=4, verbose=0)
    assert list(history.history) == ["loss"] and len(history.history["loss"]) == 2
    no_release = {"release_policy": ReleasePolicy.NO_RELEASE}
    assert spied == [("on_device_begin", (), {}), ("update_state_dict", (), {"epoch_count": 0}),
                     ("on_device_end", (), no_release),
                     ("on_device_begin", (), {}), ("update_state_dict", (), {"epoch_count": 1}),
                     ("on_device_end", (), no_release), ("finalize", (), {})]
    assert "user calbaks is not registered" in caplog.messages
    assert [e[1]["no_wait"] for e in setting.events] == [True, True]


@pytest.mark.parametrize("given", ["list", "single", "none"])
def test_user_callbacks(setting, given):
    setting.answer(None)
    x, y = data()
    mine = Noted()
    value = {"list": [mine], "single": mine, "none": None}[given]
    compiled().fit(x, y, epochs=1, verbose=0, callbacks=value)
    if given == "list":
        assert len(value) == 2 and type(value[1]) is ttf.TVKTFCallback  # the caller's list grew
    if given != "none":
        assert mine.epochs == [0]


def test_fit_starts_at_the_restored_epoch(setting, spied):
    a = ttf.TensorflowTovik(None)
    a.update_state_dict(epoch_count=4)
    a.save_checkpoint()
    spied.clear()
    x, y = data()
    mine = Noted()
    model = compiled()
    history = model.fit(x, y, epochs=5, verbose=0, callbacks=[mine])
    assert mine.epochs == [] and history.history == {}  # nothing left, training still ends
    assert [c[0] for c in spied] == ["finalize"]
    setting.answer(None)
    model.fit(x, y, epochs=6, verbose=0, callbacks=[mine])
    assert mine.epochs == [5]


def test_resumed_model_has_the_saved_weights(setting):
    x, y = data()
    first = compiled()
    setting.answer(None)
    first.fit(x, y, epochs=1, batch_size=4, shuffle=False, verbose=0)
    a = ttf.TensorflowTovik(first)
    a.update_state_dict(epoch_count=0)
    a.save_checkpoint()

    class Check(tf.keras.callbacks.Callback):
        def on_epoch_begin(self, epoch, logs=None):
            self.seen = (epoch, weights(self.model))

    check = Check()
    resumed = compiled(seed=9)  # not built: fit builds it before the restore
    setting.answer(None)
    resumed.fit(x, y, epochs=2, batch_size=4, shuffle=False, verbose=0, callbacks=[check])
    assert check.seen == (1, weights(first))


def test_initial_epoch_is_chosen_here(setting):
    mine = []
    x, y = data()
    with pytest.raises(TypeError, match="initial_epoch"):
        compiled().fit(x, y, initial_epoch=1, callbacks=mine)
    assert len(mine) == 1 and setting.events == []


def test_model_takes_no_arguments():
    with pytest.raises(TypeError):
        ttf.TFModel(1)
    with pytest.raises(TypeError):
        ttf.TFModel(name="x")


def test_callback_hooks(setting):
    events = []

    class Tvk:
        def on_device_begin(self):
            events.append("begin")

        def update_state_dict(self, **kwargs):
            events.append(kwargs)

        def on_device_end(self, release_policy=ReleasePolicy.ALWAYS):
            events.append(release_policy)

        def finalize(self):
            events.append("finalize")

    cb = ttf.TVKTFCallback(Tvk())
    assert cb.on_epoch_begin(0, {}) is None and cb.on_epoch_end(3) is None
    cb.on_train_end()
    cb.on_train_end({"loss": 1.0})
    assert events == ["begin", {"epoch_count": 3}, ReleasePolicy.NO_RELEASE, "finalize", "finalize"]
