"""Automatic-mode benchmark (run by hand), each figure beside its baseline of the same run.

    .venv/bin/python bench/automatic/bench_automatic.py [--only calls,backward,waiting,moves]
        [--calls N] [--rounds N]

calls     For a few kinds of call on small CPU tensors, the median time per call with
          the mode `PyTorchAutomaticTVK.hook` active, without any mode, and under a
          mode whose `__torch_function__` is the plainest Python pass-through
          (PyTorch's own cost of a mode).
backward  `loss.backward()` of a small model while 100, 1,000 and 10,000 tensors are
          traced, against the pass-through mode (goal: at most 1.5x).
waiting   `torch.add(x, y)` on the CPU while 100 evacuated tensors wait to be
          restored, against the pass-through mode (goal: at most 1.5x).
moves     Evacuating and restoring 2,000 tensors of 4 KiB, and one large tensor,
          against plain copies of the same storages (goals: at most 3x and 1.2x).
          The GPU is a fake one: a storage copy "to cuda:3" stays in host memory and
          is recorded as lying there, and `Tensor.device` reports it so; the fake's
          own cost of those device reads is printed beside the figures.

Rounds of a figure and its baseline alternate so that drift hits them alike;
medians are printed.
"""

import argparse
import statistics
import time
import types
import weakref

import torch
from torch.overrides import TorchFunctionMode
from torch.utils.weak import WeakIdKeyDictionary

from tovik import pemmet

A = pemmet.PyTorchAutomaticTVK
CUDA0 = torch.device("cuda", 0)


class PassThrough(TorchFunctionMode):
    def __torch_function__(self, func, types, args=(), kwargs=None):
        return func(*args, **(kwargs or {}))


def setup():
    # No server: an allocator that never holds a GPU (the calls below use no CUDA).
    pemmet.PyTorchAutomaticTovik = lambda: types.SimpleNamespace(on_device=False)
    A.init()


def alternate(rounds, **measures):
    """Median of each measure (a function returning seconds), rounds interleaved."""
    times = {name: [] for name in measures}
    for _ in range(rounds):
        for name, measure in measures.items():
            times[name].append(measure())
    return {name: statistics.median(v) for name, v in times.items()}


def row(label, value, base, unit=1e6, goal=None):
    ratio = value / base
    mark = "" if goal is None else ("  ok" if ratio <= goal else f"  over {goal}x")
    return f"{label:<34} {value * unit:10.1f} {base * unit:10.1f} {ratio:7.2f}x{mark}"


# ---------------------------------------------------------------- calls

def call_cases():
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


def bench_calls(opts):
    modes = {"plain": None, "pass-through": PassThrough, "automatic": A.hook}
    print(f"{'call':<20} {'plain':>9} {'pass-thru':>10} {'automatic':>10} {'auto cost':>10} "
          f"{'mode floor':>10}  (us per call)")
    for name, fn in call_cases().items():
        per_call(fn, opts.calls // 10, A.hook)  # warm up
        med = alternate(opts.rounds, **{m: (lambda mode=mode: per_call(fn, opts.calls, mode))
                                        for m, mode in modes.items()})
        med = {m: v * 1e6 for m, v in med.items()}
        print(f"{name:<20} {med['plain']:9.2f} {med['pass-through']:10.2f} "
              f"{med['automatic']:10.2f} {med['automatic'] - med['plain']:10.2f} "
              f"{med['pass-through'] - med['plain']:10.2f}")


# ---------------------------------------------------------------- backward

def bench_backward(opts):
    print(f"{'backward() of a small model':<34} {'automatic':>10} {'pass-thru':>10} "
          f"{'ratio':>8}  (us per call)")
    model = torch.nn.Sequential(torch.nn.Linear(16, 16), torch.nn.ReLU(), torch.nn.Linear(16, 1))
    x = torch.randn(4, 16)
    for n in (100, 1000, 10000):
        A.init()
        tensors = A.tensor_tracer.tensors
        traced = [torch.ones(1) for _ in range(n - len(list(model.parameters())))]
        for t in [*model.parameters(), *traced]:
            tensors[t] = CUDA0

        def backward(mode):
            total = 0.0
            for _ in range(opts.backward_calls):
                model.zero_grad(set_to_none=True)
                loss = model(x).sum()
                with mode():
                    start = time.perf_counter()
                    loss.backward()
                    total += time.perf_counter() - start
            return total / opts.backward_calls

        backward(A.hook)  # warm up
        med = alternate(opts.rounds, automatic=lambda: backward(A.hook),
                        passthrough=lambda: backward(PassThrough))
        backward(A.hook)
        assert all(A.tensor_tracer.is_traced(p.grad) for p in model.parameters())
        print(row(f"  {n:>6} traced tensors", med["automatic"], med["passthrough"], goal=1.5))


# ---------------------------------------------------------------- waiting

def bench_waiting(opts):
    print(f"{'torch.add(x, y), 100 waiting':<34} {'automatic':>10} {'pass-thru':>10} "
          f"{'ratio':>8}  (us per call)")
    A.init()
    waiting = [torch.ones(4) for _ in range(100)]
    group = WeakIdKeyDictionary()
    for t in waiting:
        A.tensor_tracer.tensors[t] = CUDA0
        group[t] = None
    A.tensor_tracer.evacuated_tensors_map[0] = group
    x, y = torch.ones(8), torch.ones(8)
    fn = lambda: torch.add(x, y)  # noqa: E731
    per_call(fn, opts.calls // 10, A.hook)
    med = alternate(opts.rounds, automatic=lambda: per_call(fn, opts.calls, A.hook),
                    passthrough=lambda: per_call(fn, opts.calls, PassThrough))
    print(row("  plain CPU call", med["automatic"], med["passthrough"], goal=1.5))
    A.tensor_tracer.evacuated_tensors_map.clear()


# ---------------------------------------------------------------- moves

class FakeGpu:
    """Storage copies to "cuda:i" stay in host memory and are recorded as lying there."""

    def __init__(self):
        placed = {}  # data_ptr -> (weak reference to the recorded storage, cuda index)
        real_device = torch._C.TensorBase.device
        devices = {}

        def where(storage):
            entry = placed.get(storage.data_ptr())
            return None if entry is None or entry[0]() is not storage else entry[1]

        def device(t):
            index = where(t.untyped_storage())
            if index is None:
                return real_device.__get__(t)
            return devices.setdefault(index, torch.device("cuda", index))

        def storage_cuda(storage, index=None):
            copy = copy_bytes(storage)
            placed[copy.data_ptr()] = (weakref.ref(copy), index)
            return copy

        def storage_cpu(storage):
            return storage if where(storage) is None else copy_bytes(storage)

        self.saved = (torch.Tensor.__dict__.get("device"), torch.UntypedStorage.cuda,
                      torch.UntypedStorage.cpu)
        torch.Tensor.device = property(device)
        torch.UntypedStorage.cuda = storage_cuda
        torch.UntypedStorage.cpu = storage_cpu

    def close(self):
        device, cuda, cpu = self.saved
        if device is None:
            del torch.Tensor.device
        else:
            torch.Tensor.device = device
        torch.UntypedStorage.cuda, torch.UntypedStorage.cpu = cuda, cpu

    def tensors(self, index, count, numel):
        out = []
        for _ in range(count):
            storage = torch.UntypedStorage.cuda(torch.rand(numel).untyped_storage(), index)
            t = torch.empty(0)
            t.set_(storage, 0, (numel,), (1,))
            out.append(t)
        return out


def copy_bytes(storage):
    """A plain copy of a storage's bytes (what moving a storage off a device costs)."""
    return torch.UntypedStorage(storage.nbytes()).copy_(storage)


def bench_moves(opts):
    print(f"{'evacuate / restore':<34} {'tracer':>10} {'copies':>10} {'ratio':>8}  "
          f"(ms per move; the fake's device reads in brackets)")
    gpu = FakeGpu()
    try:
        for count, numel, goal, rounds in ((2000, 1024, 3.0, opts.rounds),
                                           (1, 64 * 1024 * 1024, 1.2, max(5, opts.rounds))):
            A.init()
            tracer = A.tensor_tracer
            group = gpu.tensors(3, count, numel)
            for t in group:
                tracer.tensors[t] = CUDA0
            gpu3 = torch.device("cuda", 3)

            def timed(fn):
                start = time.perf_counter()
                fn()
                return time.perf_counter() - start

            def evacuate():
                return timed(lambda: tracer.evacuate_tensors(0, gpu3))

            def restore():
                return timed(lambda: tracer.restore_tensors(0, gpu3))

            def copies():
                storages = [t.untyped_storage() for t in group]
                return timed(lambda: [copy_bytes(s) for s in storages])

            def device_reads():
                return timed(lambda: [t.device for t in group])

            times = {"evacuate": [], "restore": [], "copies": [], "reads": []}
            for _ in range(rounds):
                times["copies"].append(copies())
                times["reads"].append(device_reads())
                times["evacuate"].append(evacuate())
                times["restore"].append(restore())
            assert all(t.device == gpu3 for t in group)
            med = {k: statistics.median(v) for k, v in times.items()}
            size = f"{count} x {numel * 4 // 1024} KiB" if count > 1 else f"1 x {numel * 4 >> 20} MiB"
            for what in ("evacuate", "restore"):
                line = row(f"  {what} {size}", med[what], med["copies"], unit=1e3, goal=goal)
                print(f"{line}  [{med['reads'] * 1e3:.1f}]")
            del group
    finally:
        gpu.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", default="calls,backward,waiting,moves")
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--backward-calls", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=9)
    opts = parser.parse_args()
    setup()
    sections = {"calls": bench_calls, "backward": bench_backward, "waiting": bench_waiting,
                "moves": bench_moves}
    for name in opts.only.split(","):
        sections[name](opts)
        print()


if __name__ == "__main__":
    main()
