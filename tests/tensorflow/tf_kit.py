"""Shared by the TensorFlow tests: a tiny Keras model on the library's TFModel, its data, and a
Keras training program run in a child process (the scripted service and the settings are the
trainer tests' kit)."""

import os

import numpy as np

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
from tovik import tensorflow as ttf  # noqa: E402
from trainer_kit import CPU, EXIT, G, H, reply, run_child, setting  # noqa: E402,F401 (re-exported)

tf = ttf.tf


class Net(ttf.TFModel):
    """One dense layer."""

    def __init__(self):
        super().__init__()
        self.dense = tf.keras.layers.Dense(1)

    def call(self, x):
        return self.dense(x)


def compiled(seed=0):
    tf.keras.utils.set_random_seed(seed)
    model = Net()
    model.compile(optimizer=tf.keras.optimizers.SGD(0.05, momentum=0.9), loss="mse")
    return model


def data():
    rng = np.random.default_rng(5)
    return rng.random((16, 3)).astype("float32"), rng.random((16, 1)).astype("float32")


def weights(model):
    return [v.numpy().tolist() for v in model.weights]


# A training program: a scripted client (TEST_ANSWERS), an event log, 3 epochs of 4 batches.
PROGRAM = r'''
import json, os
from trainer_kit import install_scripted_client
from tf_kit import ttf, compiled, data, weights

events = install_scripted_client()
real_save = ttf.TensorflowTovik.save_checkpoint
def save(self):
    real_save(self)
    events.append(["save", int(self.epoch_count.numpy())])
ttf.TensorflowTovik.save_checkpoint = save

class Watch(ttf.tf.keras.callbacks.Callback):
    def on_epoch_begin(self, epoch, logs=None):
        events.append(["epoch", epoch])

model = compiled()
x, y = data()
def report(**more):
    print(json.dumps(dict(events=events, **more)), flush=True)
try:
    model.fit(x, y, epochs=3, batch_size=4, shuffle=False, verbose=0, callbacks=[Watch()])
except SystemExit as e:
    report(exit=e.code)
    raise
report(weights=weights(model))
'''


def run_program(tmp_path, answers, start, **options):
    """One run of PROGRAM; returns (exit status, pipe bytes, report)."""
    here = os.path.dirname(os.path.abspath(__file__))
    return run_child(tmp_path, PROGRAM, answers, start, path=[here, os.path.dirname(here)], **options)
