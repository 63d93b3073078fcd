"""The class swap without the server, seen from fresh interpreters that import the installed
package: the allocator name only, fixed when the module is loaded."""

import os
import textwrap
from pathlib import Path

import pytest

from conftest import run_python

CODE = textwrap.dedent("""
    import os
    import numpy as np
    from tovik import tensorflow as ttf
    from tovik.noop import NoopTovik
    tf = ttf.tf

    os.environ["TVK_WITHOUT_TVK"] = "" if os.environ.get("TVK_WITHOUT_TVK") else "1"
    print(ttf.TensorflowTovik is NoopTovik, ttf.TensorflowTovik.__name__,
          issubclass(ttf.TFModel, tf.keras.Model), issubclass(ttf.TVKTFCallback, tf.keras.callbacks.Callback))

    from tf_kit import Net

    seen = []
    class Watch(tf.keras.callbacks.Callback):
        def on_epoch_begin(self, epoch, logs=None):
            seen.append(epoch)

    model = Net()
    model.compile(optimizer="sgd", loss="mse")
    try:
        model.fit(np.ones((4, 2)), np.ones((4, 1)), epochs=2, verbose=0, callbacks=[Watch()])
    except Exception as e:
        print(type(e).__name__)
    else:
        print(seen)
""")


@pytest.mark.timeout(180)
@pytest.mark.parametrize("without, expected", [
    ("1", "True NoopTovik True True\n[0, 1]"),  # no server asked: training runs from epoch 0
    ("", "False TensorflowTovik True True\nTimeoutError"),  # the allocator looks for the server
])
def test_class_swap(tmp_path, nvml, without, expected):
    here = Path(__file__).resolve().parent
    r = run_python(CODE, nvml.env(TVK_WITHOUT_TVK=without, TVK_CHECKPOINTS_TOPDIR=str(tmp_path),
                                  HALVEX_CONNECT_TIMEOUT="0.1", TVK_SERVER_PORT="9", TF_CPP_MIN_LOG_LEVEL="3",
                                  PYTHONPATH=f"{here}{os.pathsep}{here.parent}"),
                   tmp_path, timeout=150)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == expected
