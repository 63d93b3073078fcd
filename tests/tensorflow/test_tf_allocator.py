"""TensorflowTovik: its checkpoint of counters and training objects, restored when it is made."""

import logging

import pytest

from tf_kit import compiled, data, setting, tf, ttf, weights  # noqa: F401 (fixture)


def checkpoints(setting):
    return sorted(p.name for p in setting.job_dir.glob("ckpt-*.index"))


def test_empty_directory_restores_nothing(setting, caplog):
    with caplog.at_level(logging.DEBUG, logger="tovik.tensorflow"):
        a = ttf.TensorflowTovik(None)
    assert (a.start_epoch, a.start_batch, bool(a.completed)) == (0, 0, False)
    assert [v.name for v in (a.epoch_count, a.batch_count, a.pstatus)] == [
        "epoch_count:0", "batch_count:0", "pstatus:0"]
    assert f"checkpoint dir: {setting.job_dir}" in caplog.messages
    a.save_checkpoint()
    names = {n.split("/")[0] for n, _ in tf.train.list_variables(str(setting.job_dir))}
    assert names == {"epoch_count", "batch_count", "pstatus", "save_counter", "_CHECKPOINTABLE_OBJECT_GRAPH"}


@pytest.mark.parametrize("recorded, saved", [
    ({"epoch_count": 4}, (5, 0, False)),
    ({"completed": True}, (0, 0, True)),
    ({"batch_count": 0, "epoch_count": 0}, (1, 1, False)),
    ({}, (0, 0, False)),
    ({"loss": 0.5, "epoch_count": 2}, (3, 0, False)),
])
def test_saved_counters_come_back(setting, caplog, recorded, saved):
    a = ttf.TensorflowTovik(None)
    a.update_state_dict(**recorded)
    with caplog.at_level(logging.DEBUG, logger="tovik.tensorflow"):
        assert a.save_checkpoint() is None
    logged = {"epoch_count": f"epoch_count = {saved[0]}", "batch_count": f"batch_count = {saved[1]}",
              "completed": f"completed = {saved[2]}"}
    assert [m for m in caplog.messages if " = " in m] == [logged[k] for k in recorded if k in logged]
    b = ttf.TensorflowTovik(None)
    assert (b.start_epoch, b.start_batch, bool(b.completed)) == saved
    assert checkpoints(setting) == ["ckpt-1.index"]


def test_newest_three_are_kept(setting):
    a = ttf.TensorflowTovik(None)
    for epoch in range(4):
        a.update_state_dict(epoch_count=epoch)
        a.save_checkpoint()
    assert checkpoints(setting) == ["ckpt-2.index", "ckpt-3.index", "ckpt-4.index"]
    assert ttf.TensorflowTovik(None).start_epoch == 4


def test_start_values_do_not_follow_the_variables(setting):
    a = ttf.TensorflowTovik(None)
    a.update_state_dict(epoch_count=6)
    a.save_checkpoint()
    assert a.start_epoch == 0 and int(a.epoch_count.numpy()) == 7


def test_failed_assignment_saves_nothing(setting):
    a = ttf.TensorflowTovik(None)
    a.update_state_dict(batch_count=1, epoch_count="x")
    with pytest.raises(TypeError):
        a.save_checkpoint()
    assert int(a.batch_count.numpy()) == 2 and checkpoints(setting) == []


def test_model_optimizer_and_further_objects_round_trip(setting):
    x, y = data()
    model = compiled()
    setting.answer(None)
    model.fit(x, y, epochs=1, batch_size=4, verbose=0)
    extra = tf.Variable(3.5)
    a = ttf.TensorflowTovik(model, model.optimizer, extra=extra)
    assert set(a.ckpt._trackable_children()) >= {"models", "optimizers", "extra", "epoch_count"}
    a.save_checkpoint()

    other = compiled(seed=1)
    other(x[:1])
    other.optimizer.build(other.trainable_variables)
    extra2 = tf.Variable(0.0)
    ttf.TensorflowTovik(other, other.optimizer, extra=extra2)
    assert weights(other) == weights(model) and float(extra2.numpy()) == 3.5
    assert [v.numpy().tolist() for v in other.optimizer.variables] == [
        v.numpy().tolist() for v in model.optimizer.variables]


def test_models_keyword(setting):
    mine, given = tf.Variable(1.0), tf.Variable(2.0)
    assert ttf.TensorflowTovik(None, models=mine).ckpt.models is mine
    assert ttf.TensorflowTovik(given, models=mine).ckpt.models is given


@pytest.mark.parametrize("name", ["epoch_count", "batch_count", "pstatus"])
def test_own_names_are_refused(setting, name):
    with pytest.raises(TypeError, match=f"multiple values for keyword argument '{name}'"):
        ttf.TensorflowTovik(None, **{name: tf.Variable(1)})


@pytest.mark.parametrize("call, text", [
    (lambda a: a.load_checkpoint(), "load_checkpoint() is not implemented"),
    (lambda a: a.move_models_to_device(), "move_models_to_device() is not implemented"),
    (lambda a: a.move_tensor_to_device(1), "move_tensor_to_device() is not implemented"),
])
def test_hooks_refuse(setting, call, text):
    with pytest.raises(NotImplementedError) as e:
        call(ttf.TensorflowTovik(None))
    assert str(e.value) == text


def test_release_always_on_a_gpu_needs_a_cleanup(setting):
    setting.answer("GPU-0000000a-0000-0000-0000-000000000000")
    a = ttf.TensorflowTovik(None)
    a.on_device_begin()
    with pytest.raises(NotImplementedError, match="cleanup_device_resource"):
        a.on_device_end()
