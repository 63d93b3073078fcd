"""A small PyTorch training job that shares GPUs through the library.

Each epoch is one unit of work: the job asks the service for a device, trains on
it and gives it back. Without a free GPU it trains on the CPU.

    tamber -- python3 examples/train.py [epochs]
"""

import sys

import torch

from tovik.pytorch import PyTorchTovik

epochs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
torch.manual_seed(0)
model = torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.Tanh(), torch.nn.Linear(16, 1))
optimizer = torch.optim.SGD(model.parameters(), lr=0.05)
X = torch.randn(256, 8)
Y = X.sum(1, keepdim=True).sin()

tvk = PyTorchTovik(model, optimizer)
for epoch in range(epochs):
    tvk.on_device_begin()
    device = tvk.get_device()
    x, y = X.to(device), Y.to(device)
    for _ in range(20):
        optimizer.zero_grad()
        loss = ((model(x) - y) ** 2).mean()
        loss.backward()
        optimizer.step()
    print(f"epoch {epoch} on {device}: loss {loss.item():.4f}", flush=True)
    tvk.on_device_end()
tvk.finalize()
