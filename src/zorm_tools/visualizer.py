"""The `zorm_visualizer` command: a job-history log summarised into phase durations.

The log is what `tovik.history.record_history` writes: one JSON object per
recorded call, with its name (a qualified name such as
"NoopTovik.on_device_begin"), the process id and the start and end times in
seconds. The command reads the calls of one job and derives the durations of
its phases:

- init, on_device_begin, on_device_end, finalize: the allocator's calls of
  those names (construction for init);
- before_init: from the job's start to the first construction;
- preproc: from the end of construction to the first on_device_begin;
- gpu_learning_predict: each unit of work, from the end of an on_device_begin
  to the start of the following on_device_end (a job without units counts its
  whole run between construction and finalize as one unit);
- prepostproc: from the end of an on_device_end to the next on_device_begin;
- postproc: from the last on_device_end to finalize (or the job's end);
- after_finalize: from the end of finalize to the job's end.

The job's span is its launcher's entry call ("main", the longest one), else
the span of all calls. A call nested in a call of the same name in the same
process (an adapter calling its base) counts once.

With "-a" it writes the job-history summary CSV beside the log, named after
it with ".csv" in place of its last extension: a two-line header (metric,
function) and one data line, with the column groups "time" (positions 1-29),
"call_num" (30-56), "average" (57-83) and "std_deviation" (84-110).
"""

import argparse
import csv
import importlib.metadata
import json
import math
import os
import sys

PHASES = ("init", "before_init", "preproc", "gpu_learning_predict", "on_device_begin",
          "on_device_end", "prepostproc", "postproc", "finalize", "after_finalize")
# Recorded operations reported by name besides the phases.
OPERATIONS = ("update_state_dict", "save_checkpoint", "load_checkpoint", "move_models_to_device",
              "move_tensor_to_device", "get_device", "cleanup_device_resource", "on_train_start",
              "on_train_epoch_start", "on_train_batch_start", "on_train_batch_end",
              "on_train_epoch_end", "on_epoch_begin", "on_epoch_end", "on_train_end")
# "proc" is the whole job, "overhead" the time spent in the allocator's calls.
FUNCTIONS = PHASES + ("proc", "overhead") + OPERATIONS
METRICS = ("call_num", "average", "std_deviation")
INIT_NAMES = ("__init__", "init")
ENTRY_NAME = "main"

DESCRIPTION = "Summarise a job-history log into phase durations."
HELP_LOG = "job-history log (one JSON line per recorded call)"
HELP_ANALYZE = "write the summary CSV beside the log"
NO_CALLS = "no recorded calls in {path}"
BAD_LINE = "{path}:{lineno}: not a recorded call: {error}"


class Call:
    __slots__ = ("name", "pid", "start", "end")

    def __init__(self, name, pid, start, end):
        self.name, self.pid, self.start, self.end = name, pid, start, end

    @property
    def operation(self):
        return self.name.rsplit(".", 1)[-1]

    @property
    def duration(self):
        return max(0.0, self.end - self.start)


def read_calls(path):
    calls = []
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            if not line.strip():
                continue
            try:
                rec = json.loads(line)
                call = Call(str(rec["name"]), int(rec["pid"]), float(rec["start"]),
                            float(rec["end"]))
            except (ValueError, TypeError, KeyError) as e:
                raise ValueError(BAD_LINE.format(path=path, lineno=lineno, error=e)) from None
            calls.append(call)
    return calls


def outermost(calls, names):
    """The calls of these operations, without those nested in one of the same name and process."""
    kept, open_until = [], {}
    for c in sorted((c for c in calls if c.operation in names), key=lambda c: (c.start, -c.end)):
        key = (c.pid, c.operation)
        if key in open_until and c.end <= open_until[key]:
            continue
        open_until[key] = c.end
        kept.append(c)
    return kept


def gap(a, b):
    return max(0.0, b - a)


def phase_samples(calls):
    """Durations per function label (lists of seconds)."""
    entries = [c for c in calls if c.name == ENTRY_NAME]
    if entries:
        job = max(entries, key=lambda c: c.duration)
        begin, end = job.start, job.end
    else:
        begin, end = min(c.start for c in calls), max(c.end for c in calls)
    inits = outermost(calls, INIT_NAMES)
    begins = outermost(calls, ("on_device_begin",))
    ends = outermost(calls, ("on_device_end",))
    finals = outermost(calls, ("finalize",))

    s = {f: [] for f in FUNCTIONS}
    s["proc"] = [gap(begin, end)]
    s["init"] = [c.duration for c in inits]
    s["on_device_begin"] = [c.duration for c in begins]
    s["on_device_end"] = [c.duration for c in ends]
    s["finalize"] = [c.duration for c in finals]
    s["overhead"] = [c.duration for c in inits + begins + ends + finals]
    ready = inits[0].end if inits else begin
    closing = finals[0].start if finals else end
    if inits:
        s["before_init"] = [gap(begin, inits[0].start)]
    if begins:
        s["preproc"] = [gap(ready, begins[0].start)]
        for b in begins:
            nxt = next((e for e in ends if e.start >= b.end), None)
            if nxt is not None:
                s["gpu_learning_predict"].append(gap(b.end, nxt.start))
        for e in ends:
            nxt = next((b for b in begins if b.start >= e.end), None)
            if nxt is not None:
                s["prepostproc"].append(gap(e.end, nxt.start))
        if ends:
            s["postproc"] = [gap(ends[-1].end, closing)]
    else:
        s["gpu_learning_predict"] = [gap(ready, closing)]
    if finals:
        s["after_finalize"] = [gap(finals[-1].end, end)]
    for name in OPERATIONS:
        s[name] = [c.duration for c in outermost(calls, (name,))]
    return s, begin, end


def mean(xs):
    return sum(xs) / len(xs) if xs else 0.0


def stddev(xs):
    """Sample standard deviation; 0.0 for fewer than two samples."""
    if len(xs) < 2:
        return 0.0
    m = mean(xs)
    return math.sqrt(sum((x - m) ** 2 for x in xs) / (len(xs) - 1))


def summary_rows(job_id, samples, begin, end):
    """The two header lines and the data line of the summary CSV."""
    metrics = ["job_uuid", "time", "time"]
    functions = ["job_uuid", "start", "end"]
    values = [job_id, repr(begin), repr(end)]
    for f in FUNCTIONS:
        metrics.append("time")
        functions.append(f)
        values.append(repr(float(sum(samples[f]))))
    for metric, stat in zip(METRICS, (len, mean, stddev)):
        for f in FUNCTIONS:
            metrics.append(metric)
            functions.append(f)
            values.append(repr(stat(samples[f])))
    return metrics, functions, values


def csv_path_for(log_path):
    return os.path.splitext(log_path)[0] + ".csv"


def main(argv=None):
    parser = argparse.ArgumentParser(prog="zorm_visualizer", description=DESCRIPTION)
    parser.add_argument("log", help=HELP_LOG)
    parser.add_argument("-a", "--analyze", action="store_true", help=HELP_ANALYZE)
    parser.add_argument("--version", action="version",
                        version=f"zorm_visualizer {importlib.metadata.version('halvex-tovik')}")
    args = parser.parse_args(argv)
    try:
        calls = read_calls(args.log)
        if not calls:
            raise ValueError(NO_CALLS.format(path=args.log))
    except (OSError, ValueError) as e:
        print(f"zorm_visualizer: {e}", file=sys.stderr)
        return 1
    samples, begin, end = phase_samples(calls)
    for f in PHASES:
        xs = samples[f]
        print(f"{f}: mean={mean(xs):.6f} std={stddev(xs):.6f} calls={len(xs)}")
    print(f"proc: {samples['proc'][0]:.6f}")
    if args.analyze:
        job_id = os.path.splitext(os.path.basename(args.log))[0]
        out = csv_path_for(args.log)
        with open(out, "w", newline="", encoding="utf-8") as f:
            csv.writer(f).writerows(summary_rows(job_id, samples, begin, end))
        print(f"wrote {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
