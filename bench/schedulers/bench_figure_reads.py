"""The affinity policy's idle cycle at 4 and 512 GPUs beside the bare reads of one figure per GPU.

A pass of the affinity policy orders the free GPUs by resident memory, so it
reads that figure from every free record's instance dictionary, however few
ranks it places. This prints, measured in the same run over the same
NvGPUDevice records (fake NVML) and in the same cache state (batches
alternate, nothing else runs between them):

- the idle cycle of bench_scaling.py (a request queued, a pass grants it, it
  is released, a second pass finds nothing);
- "lookups": each record's dictionary searched for `_resident_memory`, bare
  (figure_reads.cpp, built here with the system's C++ compiler);
- "entries": the field read from the entry where it stands in the first
  record's dictionary, as the policy reads it;
- "floor": the idle cycle at 4 GPUs plus the entry reads of the other 508
  records: what the 512-GPU cycle would cost if reading the figures were its
  only work that grows with the pool.

bench_scaling.py alternates the policy with its plain-Python reading, whose
18 ms cycles leave the records out of the caches: the first cycles of each
batch there run colder than here.

    .venv/bin/python bench/schedulers/bench_figure_reads.py [--cycles N]
"""

import argparse
import importlib
import os
import subprocess
import sys
import sysconfig
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_scaling  # noqa: E402  (the records, the cycle and the timing)

SIZES = (4, 512)
FIELD = sys.intern("_resident_memory")


def figure_reads():
    """The bare readers, built into a temporary folder and loaded."""
    folder = tempfile.mkdtemp()
    out = os.path.join(folder, "figure_reads" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run([os.environ.get("CXX", "g++"), "-O2", "-shared", "-fPIC",
                    "-I" + sysconfig.get_paths()["include"], os.path.join(HERE, "figure_reads.cpp"),
                    "-o", out], check=True)
    sys.path.insert(0, folder)
    return importlib.import_module("figure_reads")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=2000)
    args = parser.parse_args(argv)

    reads = figure_reads()
    bench_scaling.fake_nvml(max(SIZES))
    sys.path.insert(0, os.path.join(bench_scaling.REPO, "tests", "schedulers"))
    import side_by_side
    from halvex.drevan import DeviceFinder
    devices = DeviceFinder().find_devices()
    policy = side_by_side.policy_class("affinity")

    loops = []
    for n in SIZES:
        loops.append(bench_scaling.idle_cycle(*bench_scaling.build(policy, devices[:n], 0, 0)))
    for read in (reads.lookups, reads.entries):
        for n in SIZES:
            records = devices[:n]
            assert read(records, FIELD) == n
            loops.append(lambda read=read, records=records: read(records, FIELD))
    idle, lookups, entries = (dict(zip(SIZES, row)) for row in
                              zip(*[iter(bench_scaling.measure(args.cycles, *loops))] * 2))
    lo, hi = SIZES
    floor = idle[lo] + entries[hi] - entries[lo]

    print(f"µs per cycle (median over batches), {hi} records against {lo}")
    print(f"{'':<12}{lo:>10}{hi:>10}{f'{hi}/{lo}':>8}")
    print(f"{'idle cycle':<12}{idle[lo]:>10.2f}{idle[hi]:>10.2f}{idle[hi] / idle[lo]:>7.2f}x")
    print(f"{'lookups':<12}{lookups[lo]:>10.2f}{lookups[hi]:>10.2f}")
    print(f"{'entries':<12}{entries[lo]:>10.2f}{entries[hi]:>10.2f}")
    print(f"{'floor':<12}{idle[lo]:>10.2f}{floor:>10.2f}{floor / idle[lo]:>7.2f}x"
          "  (the idle cycle at 4 plus the entry reads of the other records)")


if __name__ == "__main__":
    main()
