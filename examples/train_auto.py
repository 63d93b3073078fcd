"""The same training written without the library: the automatic mode shares the GPU.

    TVK_ENABLE_AUTO=1 tamber -- python3 examples/train_auto.py 3
    python3 examples/train_auto.py 3          # as it is, without the launcher

The GPU is asked for at the first torch call that uses CUDA and given back once
no torch call has used CUDA for 2 seconds: with --pause 4 it goes back between
epochs and the tensors return to a GPU at the next epoch. --save PATH writes
the final weights.
"""

import argparse
import time

import torch

parser = argparse.ArgumentParser(description="Train a small model on CUDA when there is one.")
parser.add_argument("epochs", type=int, nargs="?", default=3)
parser.add_argument("--pause", type=float, default=0.2, metavar="SECONDS",
                    help="time between epochs without CUDA use (data loading, evaluation)")
parser.add_argument("--save", metavar="PATH", help="write the final weights there")
args = parser.parse_args()

device = "cuda" if torch.cuda.is_available() else "cpu"
torch.manual_seed(0)
model = torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.Tanh(), torch.nn.Linear(16, 1)).to(device)
optimizer = torch.optim.SGD(model.parameters(), lr=0.05, momentum=0.9)
scheduler = torch.optim.lr_scheduler.StepLR(optimizer, step_size=2, gamma=0.5)
X = torch.randn(256, 8)
Y = X.mean(1, keepdim=True).sin()

for epoch in range(args.epochs):
    for batch in torch.randperm(len(X)).split(32):
        x, y = X[batch].to(device), Y[batch].to(device)
        optimizer.zero_grad()
        loss = ((model(x) - y) ** 2).mean()
        loss.backward()
        optimizer.step()
    scheduler.step()
    print(f"epoch {epoch} on {device}: loss {loss.item():.4f}", flush=True)
    time.sleep(args.pause)

if args.save:
    torch.save(model.state_dict(), args.save)
