"""Checkpoint save and load against bare torch.save / torch.load of the same record.

Run by hand:  .venv/bin/python bench/checkpoint/bench_checkpoint.py [--runs N] [--rounds R] [--dir D]

Two records: a model of about 97 MiB with SGD (no optimizer state), and the
same model with Adam (about 292 MiB: two state tensors per parameter). The
adapter's save builds the record, writes it to a temporary file while taking
its CRC-32, seals it, syncs it and renames it over the checkpoint; its load
reads the file once, checking the CRC-32 as the bytes arrive, with the safe
loader, and restores every state. The baselines, measured in the same run on
the same record: "bare save" is torch.save to a path plus fsync (what makes a
save durable); "bare load" is torch.load with the same safe loader plus
load_state_dict of the model and the optimizer.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np
import torch

os.environ.setdefault("TVK_WITHOUT_TVK", "")


def timed_pair(bare, adapter, runs):
    """Medians of the two, called in turn so that both meet the same machine."""
    bare(), adapter()  # warm-up: page cache, allocator
    samples = ([], [])
    for _ in range(runs):
        for fn, out in ((bare, samples[0]), (adapter, samples[1])):
            start = time.perf_counter()
            fn()
            out.append(time.perf_counter() - start)
    return statistics.median(samples[0]), statistics.median(samples[1])


def safe_globals():
    array = np.zeros(1, dtype=np.uint32)
    return [array.__reduce__()[0], np.ndarray, np.dtype, type(array.dtype)]


def measure(top, adam, runs):
    from tovik.pytorch import PyTorchTovik

    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(5000, 5000), torch.nn.Linear(5000, 100))
    if adam:
        opt = torch.optim.Adam(model.parameters(), lr=1e-3)
        model(torch.ones(1, 5000)).sum().backward()
        opt.step()  # fills the two state tensors per parameter
    else:
        opt = torch.optim.SGD(model.parameters(), lr=0.1)  # no momentum: no extra state
    size = sum(t.numel() * t.element_size() for t in model.state_dict().values())
    if adam:
        size += sum(t.numel() * t.element_size() for s in opt.state.values()
                    for t in s.values() if t.dim())
    tovik = PyTorchTovik(model, opt, None, is_primary=False)  # no server needed
    tovik.update_state_dict(epoch=1)
    tovik.save_checkpoint()
    record = torch.load(tovik.checkpoint_fname, weights_only=False)
    bare = os.path.join(top, "bare.bin")

    def bare_save():
        torch.save(record, bare)
        fd = os.open(bare, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)

    def bare_load():
        with torch.serialization.safe_globals(safe_globals()):
            loaded = torch.load(bare, map_location="cpu", weights_only=True)
        model.load_state_dict(loaded["models"][0])
        opt.load_state_dict(loaded["optimizers"][0])

    figures = {}
    figures["bare save"], figures["adapter save"] = timed_pair(bare_save, tovik.save_checkpoint, runs)
    figures["bare load"], figures["adapter load"] = timed_pair(bare_load, tovik.load_checkpoint, runs)
    return size, figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7, help="timed calls per figure, bare and adapter in turn (median)")
    parser.add_argument("--rounds", type=int, default=3, help="whole measurements, one after another")
    parser.add_argument("--dir", default=None, help="directory for the files (default: a temporary one)")
    args = parser.parse_args()

    ratios = {}
    for round_ in range(1, args.rounds + 1):
        for adam in (False, True):
            with tempfile.TemporaryDirectory(dir=args.dir) as top:
                os.environ["TVK_CHECKPOINTS_TOPDIR"] = os.path.join(top, "job")
                size, f = measure(top, adam, args.runs)
            name = f"{size / 2**20:.0f} MiB ({'Adam' if adam else 'SGD'})"
            save, load = f["adapter save"] / f["bare save"], f["adapter load"] / f["bare load"]
            ratios.setdefault(name, []).append((save, load))
            print(f"round {round_}, {name}, median of {args.runs}: "
                  f"save {f['adapter save'] * 1e3:7.1f} ms vs bare {f['bare save'] * 1e3:7.1f} ms "
                  f"= {save:.2f}x;  load {f['adapter load'] * 1e3:7.1f} ms vs bare "
                  f"{f['bare load'] * 1e3:7.1f} ms = {load:.2f}x", flush=True)
    print("goal: save and load at most 1.10x bare")
    for name, pairs in ratios.items():
        saves, loads = [p[0] for p in pairs], [p[1] for p in pairs]
        print(f"  {name:16s} save {min(saves):.2f}-{max(saves):.2f}x   load {min(loads):.2f}-{max(loads):.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
