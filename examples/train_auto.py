"""The same training written without the library: the automatic mode shares the GPU.

    TVK_ENABLE_AUTO=1 tamber -- python3 examples/train_auto.py [epochs]
"""

import sys
import time

import torch

epochs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
device = "cuda" if torch.cuda.is_available() else "cpu"
torch.manual_seed(0)
model = torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.Tanh(), torch.nn.Linear(16, 1)).to(device)
optimizer = torch.optim.SGD(model.parameters(), lr=0.05)
X = torch.randn(256, 8)
Y = X.sum(1, keepdim=True).sin()

for epoch in range(epochs):
    x, y = X.to(device), Y.to(device)
    for _ in range(20):
        optimizer.zero_grad()
        loss = ((model(x) - y) ** 2).mean()
        loss.backward()
        optimizer.step()
    print(f"epoch {epoch} on {device}: loss {loss.item():.4f}", flush=True)
    time.sleep(0.2)  # the rest of an epoch: data loading, evaluation
