"""Job-history summary CSV files for the tests, laid out as the reader expects.

Columns by position: 0 the job id, 1 and 2 two time totals, 3-29 the rest of the
time group, 30-56 call_num, 57-83 average, 84-110 std_deviation; each group's
label stands only in its first column. Each group after the first holds the 27
functions of FUNCTIONS in order; extra columns may follow from position 111.
"""

import csv

# The CSV label of each phase, in phase order, and the record field it fills.
PHASE_LABELS = ["init", "before_init", "preproc", "gpu_learning_predict", "on_device_begin",
                "on_device_end", "prepostproc", "postproc", "finalize", "after_finalize"]
PHASE_FIELDS = ["init", "before_init", "preproc", "main", "on_device_begin", "on_device_end",
                "post_and_pre", "postproc", "finalize", "after_finalize"]
FUNCTIONS = PHASE_LABELS + ["proc", "overhead"] + [f"step{i}" for i in range(15)]
GROUPS = [("time", 3), ("call_num", 30), ("average", 57), ("std_deviation", 84)]


def mean_of(label):
    return 1.5 + PHASE_LABELS.index(label)


def stddev_of(label):
    return 0.25 * (1 + PHASE_LABELS.index(label))


def columns():
    """[metric, function, cell] per position, for positions 0-110."""
    cols = [["job", "job_uuid", "0d7c1e9a-job"], ["time", "total", 120.0], ["time", "wall", 110.0]]
    for metric, start in GROUPS:
        for j, function in enumerate(FUNCTIONS):
            label = metric if j == 0 and metric != "time" else ""
            value = float(start + j)
            if function in PHASE_LABELS and metric == "average":
                value = mean_of(function)
            elif function in PHASE_LABELS and metric == "std_deviation":
                value = stddev_of(function)
            cols.append([label, function, value])
    return cols


def write(path, cols, extra_rows=()):
    """Write the two header lines and one data line (plus `extra_rows`, cell lists)."""
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow([c[0] for c in cols])
        w.writerow([c[1] for c in cols])
        w.writerow([c[2] for c in cols])
        for row in extra_rows:
            w.writerow(row)
    return str(path)
