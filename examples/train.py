"""A small PyTorch training job that shares GPUs through the library.

Each epoch is one unit of work: the job asks the service for a device, trains on
it and gives it back. The same program runs in every mode:

    tamber -- python3 examples/train.py 3                     # in-process mode
    TVK_USE_RESTART=1 tamber -- python3 examples/train.py 3   # restart mode
    tamber --without-tvk -- python3 examples/train.py 3       # without the service
    python3 examples/train.py 3                               # without the launcher: a job of its own
    TVK_WITHOUT_TVK=1 python3 examples/train.py 3             # without either

Options: --device any|cuda (any: an epoch that finds no free GPU trains on the
CPU; cuda: it waits for a GPU), --save PATH (the final weights).
"""

import argparse

import torch

from tovik import env

parser = argparse.ArgumentParser(description="Train a small model, one epoch per unit of work.")
parser.add_argument("epochs", type=int, nargs="?", default=3)
parser.add_argument("--device", choices=("any", "cuda"), default="any")
parser.add_argument("--save", metavar="PATH", help="write the final weights there")
args = parser.parse_args()

from tovik.pytorch import PyTorchTovik

served = not env.get_config_without_tvk()  # False: PyTorchTovik is the no-operation allocator

torch.manual_seed(0)
model = torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.Tanh(), torch.nn.Linear(16, 1))
optimizer = torch.optim.SGD(model.parameters(), lr=0.05, momentum=0.9)
scheduler = torch.optim.lr_scheduler.StepLR(optimizer, step_size=2, gamma=0.5)
X = torch.randn(256, 8)
Y = X.mean(1, keepdim=True).sin()

tvk = PyTorchTovik(model, optimizer, scheduler, device=args.device)
first_epoch = 0
if served:
    # Restart mode starts the program again at every device change: take up
    # the weights, optimizer, scheduler and random state where the last run
    # stopped. (No checkpoint yet, or in-process mode: nothing changes.)
    tvk.load_checkpoint()
    first_epoch = tvk.state_dict.get("epoch", 0)
else:
    # Without the service nothing is moved for the program: it picks its device.
    device = torch.device("cuda" if torch.cuda.is_available() else "cpu")
    model.to(device)

for epoch in range(first_epoch, args.epochs):
    tvk.on_device_begin()  # this epoch's device; the model, optimizer and scheduler move there
    if served:
        device = tvk.get_device()  # torch.device("cuda:N") or torch.device("cpu")
    for batch in torch.randperm(len(X)).split(32):
        x, y = X[batch].to(device), Y[batch].to(device)
        optimizer.zero_grad()
        loss = ((model(x) - y) ** 2).mean()
        loss.backward()
        optimizer.step()
    scheduler.step()
    print(f"epoch {epoch} on {device}: loss {loss.item():.4f}", flush=True)
    tvk.update_state_dict(epoch=epoch + 1)  # saved with every checkpoint from here on
    tvk.on_device_end()  # measures the GPU memory used and gives the GPU back
tvk.finalize()

if args.save:
    torch.save(model.state_dict(), args.save)
