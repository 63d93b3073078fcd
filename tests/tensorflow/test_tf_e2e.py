"""End to end: a Keras training job in restart mode under tamber, against a real halvex_server
with one GPU of the fake NVML. It trains every epoch on the GPU, ends the job on it, and the
launcher's final run on the CPU resumes after the last epoch with the trained weights."""

import os
import textwrap
from pathlib import Path

import pytest

from tovik import env
from trainer_kit import reference_and_job, tamber_lines

HERE = Path(__file__).resolve().parent

TRAIN = textwrap.dedent("""
    import json, os, sys
    # What TensorFlow prints first on some hosts, whatever TF_CPP_MIN_LOG_LEVEL says.
    print("WARNING: All log messages before absl::InitializeLog() is called are written to STDERR",
          file=sys.stderr, flush=True)
    from tovik import env
    from tf_kit import compiled, data, tf, weights

    def note(*fields):
        with open(os.environ["E2E_RUNS"], "a") as f:
            f.write(json.dumps(fields) + "\\n")

    note("run", env.get_inherited_gpu_id(), env.get_inherited_job_status())
    seen = []
    class Watch(tf.keras.callbacks.Callback):
        def on_epoch_begin(self, epoch, logs=None):
            seen.append(epoch)

    model = compiled()
    x, y = data()
    model.fit(x, y, epochs=3, batch_size=4, shuffle=False, verbose=0, callbacks=[Watch()])
    note("trained", seen)
    with open(os.environ["E2E_OUT"], "w") as f:
        json.dump(weights(model), f)
""")


@pytest.mark.timeout(300)
def test_keras_job_under_the_launcher(nvml, server_factory, tmp_path):
    nvml.gpus(1)
    gpu = nvml.uuids()[0]
    job, runs, out, ref, top = reference_and_job(nvml, server_factory(nvml.env()), tmp_path, TRAIN,
                                                 [HERE, HERE.parent], {"TVK_WITHOUT_TVK": 1})
    # The first run ends inside fit (the job-exit message); the final run trains nothing.
    assert runs == [["run", gpu, ""], ["run", env.STATUS_ALLOC_CPU, env.STATUS_JOB_EXIT], ["trained", []]]
    assert out == ref
    assert tamber_lines(job.stderr) == [
        "`tamber` will release the current device.",  # after the GPU run
        "Your program has exited successfully.", "`tamber` will release the current device before it exits."]
    assert not top.exists() or os.listdir(top) == []
