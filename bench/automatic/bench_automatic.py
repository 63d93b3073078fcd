"""Automatic-mode benchmark (run by hand): the cost of one intercepted torch call.

    .venv/bin/python bench/automatic/bench_automatic.py [--calls N] [--rounds N]

For a few kinds of call on small CPU tensors, the median time per call with the
mode `PyTorchAutomaticTVK.hook` active, without any mode, and under a mode whose
`__torch_function__` is the plainest Python pass-through (PyTorch's own cost of
a mode). Rounds of the three alternate so that drift hits them alike. The cost
of the automatic mode is its median less the median without a mode.
"""

import argparse
import statistics
import time
import types

import torch
from torch.overrides import TorchFunctionMode

from tovik import pemmet


class PassThrough(TorchFunctionMode):
    def __torch_function__(self, func, types, args=(), kwargs=None):
        return func(*args, **(kwargs or {}))


def setup():
    # No server: an allocator that never holds a GPU (the calls below use no CUDA).
    pemmet.PyTorchAutomaticTovik = lambda: types.SimpleNamespace(on_device=False)
    pemmet.PyTorchAutomaticTVK.init()


def cases():
    x, y = torch.ones(8), torch.ones(8)
    return {
        "torch.add(x, y)": lambda: torch.add(x, y),
        "x + y": lambda: x + y,
        "x.add_(y)": lambda: x.add_(y),
        "torch.zeros(8)": lambda: torch.zeros(8),
        "x.view(2, 4)": lambda: x.view(2, 4),
        "x.shape (no hook)": lambda: x.shape,
        "x.device (hook)": lambda: x.device,
    }


def per_call(fn, calls, mode):
    if mode is None:
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        return (time.perf_counter() - start) / calls
    with mode():
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        return (time.perf_counter() - start) / calls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=15)
    opts = parser.parse_args()
    setup()
    modes = {"plain": None, "pass-through": PassThrough, "automatic": pemmet.PyTorchAutomaticTVK.hook}
    print(f"{'call':<20} {'plain':>9} {'pass-thru':>10} {'automatic':>10} {'auto cost':>10} "
          f"{'mode floor':>10}  (us per call, median of {opts.rounds} rounds)")
    for name, fn in cases().items():
        per_call(fn, opts.calls // 10, pemmet.PyTorchAutomaticTVK.hook)  # warm up
        times = {m: [] for m in modes}
        for _ in range(opts.rounds):
            for m, mode in modes.items():
                times[m].append(per_call(fn, opts.calls, mode))
        med = {m: statistics.median(v) * 1e6 for m, v in times.items()}
        print(f"{name:<20} {med['plain']:9.2f} {med['pass-through']:10.2f} {med['automatic']:10.2f} "
              f"{med['automatic'] - med['plain']:10.2f} {med['pass-through'] - med['plain']:10.2f}")


if __name__ == "__main__":
    main()
