"""End to end: a Lightning training job in restart mode under tamber, against a real
halvex_server with one GPU of the fake NVML. Every device change restarts the program; it
resumes from its checkpoint and ends with the weights of an uninterrupted run."""

import os
import textwrap
import threading
import time
import uuid
from pathlib import Path

import pytest

from halvex.client import GenericJobEnvironment, new_client
from tovik import env
from trainer_kit import reference_and_job

HERE = Path(__file__).resolve().parent

# E2E_EPOCHS sets the number of epochs (2 by default). With E2E_GATE, the first epoch end that
# finds no file E2E_GATE.open writes E2E_GATE.waiting and waits for E2E_GATE.open.
TRAIN = textwrap.dedent("""
    import json, os, time
    import lightning, torch
    from lightning_kit import Net
    from tovik import env

    torch.manual_seed(0)
    gen = torch.Generator().manual_seed(1)
    data = torch.utils.data.TensorDataset(torch.randn(16, 3, generator=gen), torch.randn(16, 1, generator=gen))
    model = Net(momentum=0.9)
    options = dict(max_epochs=int(os.environ.get("E2E_EPOCHS", "2")), logger=False,
                   enable_progress_bar=False, enable_model_summary=False)
    if os.environ.get("E2E_REFERENCE"):
        trainer = lightning.Trainer(enable_checkpointing=False, **options)
    else:
        from tovik.lightning import Trainer
        trainer = Trainer(**options)

    def note(*fields):
        with open(os.environ["E2E_RUNS"], "a") as f:
            f.write(json.dumps(fields) + "\\n")

    class Watch(lightning.Callback):
        def on_train_start(self, trainer, module):
            note("train", trainer.current_epoch, trainer.global_step)

        def on_train_epoch_end(self, trainer, module):
            gate = os.environ.get("E2E_GATE")
            if gate and not os.path.exists(gate + ".open"):
                open(gate + ".waiting", "w").close()
                deadline = time.monotonic() + 120
                while not os.path.exists(gate + ".open"):
                    assert time.monotonic() < deadline, "the gate never opened"
                    time.sleep(0.05)

    note("run", env.get_inherited_gpu_id())

    trainer.callbacks.append(Watch())
    trainer.fit(model, torch.utils.data.DataLoader(data, batch_size=4))
    with open(os.environ["E2E_OUT"], "w") as f:
        json.dump([p.tolist() for p in model.parameters()], f)
""")


@pytest.mark.timeout(300)
def test_lightning_job_under_the_launcher(nvml, server_factory, tmp_path):
    nvml.gpus(1)
    gpu = nvml.uuids()[0]
    job, runs, out, ref, top = reference_and_job(nvml, server_factory(nvml.env()), tmp_path, TRAIN,
                                                 [HERE, HERE.parent], {"E2E_REFERENCE": 1})
    cpu = env.STATUS_ALLOC_CPU
    # Each epoch on the GPU, then its end gives the GPU back; a run on the CPU that is
    # given the GPU restarts at once, without a checkpoint.
    assert runs == [["run", gpu], ["train", 0, 0], ["run", cpu], ["train", 1, 4],
                    ["run", gpu], ["train", 1, 4], ["run", cpu]]  # the last run has nothing to train
    assert out == ref
    assert "Will use gpu_uuid: " + gpu in job.stderr
    assert not top.exists() or os.listdir(top) == []  # the job's checkpoint directory is gone


@pytest.mark.timeout(300)
def test_a_job_started_on_the_cpu_while_another_holds_the_gpu(nvml, server_factory, tmp_path):
    """Three epochs, [CPU, GPU, CPU, GPU, CPU]: resumed at epoch starts and epoch ends alike."""
    nvml.gpus(1)
    gpu, cpu = nvml.uuids()[0], env.STATUS_ALLOC_CPU
    server = server_factory(nvml.env())
    holder = new_client(str(uuid.uuid4()), server.address, server.port)
    holder.CreateJob(GenericJobEnvironment())
    assert holder.AllocRequest(no_wait=False).gpu_info_list[0].gpu_uuid == gpu
    gate = tmp_path / "gate"

    def hand_over():
        """Once the job has trained its first epoch on the CPU, the GPU goes back."""
        deadline = time.monotonic() + 200
        while not os.path.exists(f"{gate}.waiting") and time.monotonic() < deadline:
            time.sleep(0.05)
        holder.Release()
        open(f"{gate}.open", "w").close()

    thread = threading.Thread(target=hand_over, daemon=True)
    thread.start()
    try:
        _, runs, out, ref, _ = reference_and_job(
            nvml, server, tmp_path, TRAIN, [HERE, HERE.parent], {"E2E_REFERENCE": 1, "E2E_EPOCHS": 3},
            settings={"E2E_EPOCHS": 3, "E2E_GATE": gate})
    finally:
        thread.join(5)
        holder.DeleteJob()
        holder.close()
    assert runs == [["run", cpu], ["train", 0, 0], ["run", gpu], ["train", 1, 4], ["run", cpu],
                    ["train", 2, 8], ["run", gpu], ["train", 2, 8], ["run", cpu]]
    assert out == ref
