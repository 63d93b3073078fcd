"""Checkpoint save and load of a ~100 MB model: the adapter against bare torch.save / torch.load.

Run by hand:  .venv/bin/python bench/checkpoint/bench_checkpoint.py [--runs N] [--dir D]

The adapter's save builds the record (model, optimizer, scheduler, generator
states), writes it to a temporary file, gives it its CRC-32, syncs it and renames
it over the checkpoint; its load checks the CRC-32, reads with the safe loader
and restores every state. The bare figures write and read the same model's state
dict; "bare + fsync" adds the sync that makes a save durable, and "+ CRC-32" the
one pass over the file that the checksum costs: the adapter's own cost is
measured against that same work done by hand.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time
import zlib

import torch

os.environ.setdefault("TVK_WITHOUT_TVK", "")


def timed(fn, runs):
    fn()  # warm-up: page cache, allocator
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--dir", default=None, help="directory for the files (default: a temporary one)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=args.dir) as top:
        os.environ["TVK_CHECKPOINTS_TOPDIR"] = os.path.join(top, "job")
        from tovik.pytorch import PyTorchTovik

        model = torch.nn.Sequential(torch.nn.Linear(5000, 5000), torch.nn.Linear(5000, 100))
        opt = torch.optim.SGD(model.parameters(), lr=0.1)  # no momentum: no extra state
        sched = torch.optim.lr_scheduler.StepLR(opt, 10)
        size = sum(t.numel() * t.element_size() for t in model.state_dict().values())
        tovik = PyTorchTovik(model, opt, sched, is_primary=False)  # no server needed
        tovik.update_state_dict(epoch=1)
        bare = os.path.join(top, "bare.bin")

        def bare_save():
            torch.save(model.state_dict(), bare)

        def bare_save_fsync():
            torch.save(model.state_dict(), bare)
            fd = os.open(bare, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)

        def crc_pass():
            with open(bare, "rb") as f:
                crc = 0
                while chunk := f.read(1 << 22):
                    crc = zlib.crc32(chunk, crc)

        def bare_load():
            model.load_state_dict(torch.load(bare, map_location="cpu", weights_only=True))

        figures = {
            "bare torch.save": timed(bare_save, args.runs),
            "bare torch.save + fsync": timed(bare_save_fsync, args.runs),
            "bare torch.save + fsync + CRC-32": timed(lambda: (bare_save_fsync(), crc_pass()), args.runs),
            "adapter save_checkpoint()": timed(tovik.save_checkpoint, args.runs),
            "bare torch.load + load_state_dict": timed(bare_load, args.runs),
            "bare CRC-32 + torch.load + load_state_dict": timed(lambda: (crc_pass(), bare_load()),
                                                                args.runs),
            "adapter load_checkpoint()": timed(tovik.load_checkpoint, args.runs),
        }

    print(f"model state: {size / 2**20:.1f} MiB, median of {args.runs} runs")
    for name, seconds in figures.items():
        print(f"  {name:44s} {seconds * 1000:8.1f} ms")

    def beyond(adapter, bare):
        return (figures[adapter] / figures[bare] - 1) * 100

    save, load = "adapter save_checkpoint()", "adapter load_checkpoint()"
    print(f"adapter save beyond bare save + fsync:          {beyond(save, 'bare torch.save + fsync'):+.1f}%")
    print(f"adapter load beyond bare load:                  "
          f"{beyond(load, 'bare torch.load + load_state_dict'):+.1f}%")
    print(f"adapter save beyond the same work by hand:      "
          f"{beyond(save, 'bare torch.save + fsync + CRC-32'):+.1f}%  (goal: under +10%)")
    print(f"adapter load beyond the same work by hand:      "
          f"{beyond(load, 'bare CRC-32 + torch.load + load_state_dict'):+.1f}%  (goal: under +10%)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
