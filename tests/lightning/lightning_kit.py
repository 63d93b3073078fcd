"""Shared by the Lightning tests: a tiny LightningModule and a Lightning training program run in
a child process (the scripted service and the settings are the trainer tests' kit)."""

import os

import lightning
import torch

from trainer_kit import CPU, EXIT, G, H, reply, run_child, setting  # noqa: F401 (re-exported)


class Net(lightning.LightningModule):
    """A linear model, mean squared error, SGD."""

    def __init__(self, momentum=0.0):
        super().__init__()
        self.layer = torch.nn.Linear(3, 1)
        self.momentum = momentum

    def training_step(self, batch, batch_idx):
        x, y = batch
        return torch.nn.functional.mse_loss(self.layer(x), y)

    def configure_optimizers(self):
        return torch.optim.SGD(self.parameters(), lr=0.1, momentum=self.momentum)


# A training program for child processes: a scripted client (TEST_ANSWERS), an event
# log on standard output (one JSON line), and a linear model trained by the library's
# Trainer on 4 batches per epoch.
PROGRAM = r'''
import json, os, sys
import torch, lightning
from tovik import env, lightning as tl
from trainer_kit import install_scripted_client
from lightning_kit import Net

events = install_scripted_client()
real_save = tl.TVKCheckpoint._save_checkpoint
def save(self, trainer, path):
    real_save(self, trainer, path)
    events.append(["save", os.path.basename(path), trainer.global_step])
tl.TVKCheckpoint._save_checkpoint = save
real_write = env.write_launcher_message
def write(fd, text):
    events.append(["write", text])
    return real_write(fd, text)
env.write_launcher_message = write

class Watch(lightning.Callback):
    def on_train_start(self, trainer, module):
        events.append(["start", trainer.current_epoch, trainer.global_step])

torch.manual_seed(0)
gen = torch.Generator().manual_seed(1)
data = torch.utils.data.TensorDataset(torch.randn(16, 3, generator=gen), torch.randn(16, 1, generator=gen))
model = Net(momentum=0.9)
trainer = tl.Trainer(max_epochs=int(os.environ.get("TEST_EPOCHS", "2")), callbacks=[Watch()],
                     logger=False, enable_progress_bar=False, enable_model_summary=False,
                     limit_train_batches=int(os.environ.get("TEST_BATCHES", "4")))
def report(**more):
    print(json.dumps(dict(events=events, **more)), flush=True)
try:
    trainer.fit(model, torch.utils.data.DataLoader(data, batch_size=4))
except SystemExit as e:
    report(exit=e.code)
    raise
report(weights=[p.tolist() for p in model.parameters()], epoch=trainer.current_epoch,
       step=trainer.global_step)
'''


def run_program(tmp_path, answers, start, **options):
    """One run of PROGRAM; returns (exit status, pipe bytes, report)."""
    here = os.path.dirname(os.path.abspath(__file__))
    return run_child(tmp_path, PROGRAM, answers, start, path=[here, os.path.dirname(here)], **options)
