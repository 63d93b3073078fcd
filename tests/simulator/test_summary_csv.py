"""read_file and create_time_config over small summary CSV files written by the tests."""

import json
import logging
import math
import pathlib

import pytest
from sim_csv_layout import FUNCTIONS, PHASE_FIELDS, PHASE_LABELS, columns, mean_of, stddev_of, write

from zorm_tools.simulator.oskel import SimulatorConfig, create_time_config, read_file

WARN_TAIL = ".                     Replacing with 0."


@pytest.fixture
def summary(tmp_path):
    """`summary(changes)`: write the standard layout with {position: [metric, function, cell]} changes."""
    def make(changes=None, extra=(), name="h.csv"):
        cols = columns()
        for position, col in (changes or {}).items():
            while len(cols) <= position:
                cols.append(["", f"pad{len(cols)}", 0.0])
            cols[position] = list(col)
        return write(tmp_path / name, cols, extra)
    return make


def csv_line(capsys):
    out = capsys.readouterr().out
    assert out.count("\n") == 1 and out.startswith("csvfile:")
    return json.loads(out[len("csvfile:"):], object_pairs_hook=lambda pairs: [list(p) for p in pairs])


def warnings(caplog):
    return [r.getMessage() for r in caplog.records
            if r.name == "zorm_tools.simulator.oskel" and r.levelno == logging.WARNING]


def test_full_layout(summary, capsys, caplog):
    df = read_file(summary())
    assert list(df.columns) == ["metric", "function", "value"]
    dropped = {0} | {start + FUNCTIONS.index(f) for start in (3, 30, 57, 84) for f in ("proc", "overhead")}
    assert list(df.index) == [i for i in range(111) if i not in dropped]
    assert df.loc[1].tolist() == ["time", "total", 120.0]
    assert df.loc[29].tolist() == ["time", FUNCTIONS[26], 29.0]
    assert df.loc[84].tolist() == ["std_deviation", "init", 0.25]
    assert all(type(v) is float for v in df["value"])

    config = SimulatorConfig()
    assert create_time_config(df, config) is config
    tp = config.time_param
    for label, phase in zip(PHASE_LABELS, PHASE_FIELDS):
        assert (getattr(tp, f"{phase}_mean"), getattr(tp, f"{phase}_stddev")) == (mean_of(label), stddev_of(label))
    assert config.main_processing_time == (mean_of("gpu_learning_predict"), stddev_of("gpu_learning_predict"))
    entries = csv_line(capsys)
    assert len(entries) == len(df)
    assert entries[:3] == [["total_time", 120.0], ["wall_time", 110.0], ["init_time", 3.0]]
    assert ["gpu_learning_predict_std_deviation", stddev_of("gpu_learning_predict")] in entries
    assert warnings(caplog) == []


def test_worked_example(summary, capsys, caplog):
    # The example's columns; the standard main pair is renamed, and the before_init pair
    # that the example displaces stands from 111 on.
    path = summary({1: ["time", "init", 4.0], 3: ["", "other", 3.0], 5: ["", "proc", "12"],
                    60: ["", "other60", 1.0], 87: ["", "other87", 1.0],
                    30: ["call_num", "init", 1], 57: ["average", "init", 4.0],
                    58: ["", "gpu_learning_predict", 2.5], 85: ["", "gpu_learning_predict", "-"],
                    111: ["average", "before_init", 0.5], 112: ["std_deviation", "before_init", 0.0]})
    df = read_file(path)
    assert 5 not in df.index
    assert df.loc[85].tolist() == ["std_deviation", "gpu_learning_predict", 0.0]
    assert warnings(caplog) == [
        "Non-numeric value found at index 85 (metric: std_deviation, function: gpu_learning_predict): -"
        + WARN_TAIL]
    config = create_time_config(df, SimulatorConfig())
    tp = config.time_param
    assert (tp.init_mean, tp.main_mean, tp.main_stddev, tp.before_init_mean) == (4.0, 2.5, 0.0, 0.5)
    wanted = [["init_time", 4.0], ["init_call_num", 1.0], ["init_average", 4.0],
              ["gpu_learning_predict_average", 2.5], ["gpu_learning_predict_std_deviation", 0.0]]
    assert [e for e in csv_line(capsys) if e in wanted] == wanted


@pytest.mark.parametrize("position, col, kept, key", [
    (2, ["", "wall", 1.0], True, "wall_Unnamed: 2_level_0"),
    (40, ["overhead_ratio", "f40", 1.0], True, "f40_call_num"),
    (111, ["overhead_ratio", "f111", 1.0], False, "f111_overhead_ratio"),
    (0, ["accelaration_ratio", "f0", 1.0], False, "f0_accelaration_ratio"),
    (2, ["overhead_ratio", "f2", 1.0], False, "f2_overhead_ratio"),
    (112, ["extra", "job_uuid", 1.0], False, "job_uuid_extra"),
    (113, ["extra", "f113", 1.0], True, "f113_extra"),
])
def test_relabelling_comes_before_dropping(summary, capsys, position, col, kept, key):
    df = read_file(summary({position: col}))
    assert (position in df.index) == kept
    create_time_config(df)
    assert (key in dict(csv_line(capsys))) == kept


@pytest.mark.parametrize("position, function, warned", [
    (0, "job_uuid", False), (3 + FUNCTIONS.index("proc"), "proc", False),
    (57 + FUNCTIONS.index("overhead"), "overhead", False),
    (57, "init", True), (100, FUNCTIONS[16], True),
])
def test_text_cells_warn_only_in_kept_rows(summary, capsys, caplog, position, function, warned):
    df = read_file(summary({position: ["average" if position == 57 else "", function, "n.a."]}))
    assert len(warnings(caplog)) == int(warned)
    if warned:
        assert warnings(caplog)[0].startswith(f"Non-numeric value found at index {position} ")
        assert df.loc[position, "value"] == 0.0 and type(df.loc[position, "value"]) is float
        config = create_time_config(df)
        if function == "init":
            assert config.time_param.init_mean == 0.0
        assert dict(csv_line(capsys))[f"{function}_" + df.loc[position, "metric"]] == 0.0


def test_empty_and_special_cells(summary, capsys, caplog):
    df = read_file(summary({57: ["average", "init", ""], 58: ["", "before_init", "inf"],
                            59: ["", "preproc", "nan"]}))
    assert math.isnan(df.loc[57, "value"]) and math.isinf(df.loc[58, "value"])
    config = create_time_config(df)
    assert math.isnan(config.time_param.init_mean)
    assert config.time_param.before_init_mean == math.inf
    out = capsys.readouterr().out
    assert '"init_average": NaN' in out and '"before_init_average": Infinity' in out
    assert warnings(caplog) == []


def test_first_matching_row_fills_the_record_and_the_last_the_line(summary, capsys):
    # A blank metric label in the average group becomes "average": a second init_average row.
    later = 57 + FUNCTIONS.index("step3")
    df = read_file(summary({later: ["", "init", 42.0]}))
    config = create_time_config(df)
    assert config.time_param.init_mean == mean_of("init")
    entries = csv_line(capsys)
    keys = [k for k, _ in entries]
    assert keys.count("init_average") == 1
    assert dict(entries)["init_average"] == 42.0
    assert keys.index("init_average") < keys.index("before_init_average")


def test_without_config_a_new_one_is_made(summary, capsys):
    config = create_time_config(read_file(summary()))
    assert isinstance(config, SimulatorConfig)
    assert (config.csvfile, config.njob) == (None, 1)
    assert config.time_param.init_mean == mean_of("init")


@pytest.mark.parametrize("position", [57 + PHASE_LABELS.index("prepostproc"), 84 + PHASE_LABELS.index("prepostproc")])
def test_missing_phase_pair_changes_nothing(summary, capsys, position):
    df = read_file(summary({position: ["", "renamed", 1.0]}))
    config = SimulatorConfig()
    before = config.time_param
    with pytest.raises(IndexError):
        create_time_config(df, config)
    assert config.time_param is before
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("changes, extra, error", [
    ({1: ["tiem", "total", 1.0]}, (), ValueError),
    ({30: ["calls", "init", 1.0]}, (), ValueError),
    ({57: ["", "init", 1.0]}, (), ValueError),
    ({84: ["stddev", "init", 1.0]}, (), ValueError),
    ({}, [[1.0] * 111], ValueError),  # two data lines: row 1 is column 0's second cell
])
def test_label_checks(summary, changes, extra, error):
    with pytest.raises(error):
        read_file(summary(changes, extra))


def test_short_or_empty_tables(tmp_path):
    cols = columns()[:84]
    with pytest.raises(KeyError):
        read_file(write(tmp_path / "short.csv", cols))
    empty = tmp_path / "empty.csv"
    empty.write_text(",".join(c[0] for c in columns()) + "\n" + ",".join(c[1] for c in columns()) + "\n")
    with pytest.raises(KeyError):
        read_file(str(empty))


def test_a_short_value_line_names_the_missing_columns(tmp_path):
    # A line shorter than the header would read as NaN cells, like empty ones.
    cols = columns()
    path = write(tmp_path / "short.csv", cols)
    lines = open(path).read().splitlines()
    with open(path, "w") as f:
        f.write("\n".join(lines[:2] + [",".join(lines[2].split(",")[:60])]) + "\n")
    with pytest.raises(ValueError) as error:
        read_file(path)
    missing = ", ".join(f"{p} {'average' if p < 84 else 'std_deviation'}/{cols[p][1]}"
                        for p in range(60, 111))
    assert str(error.value) == (f"summary CSV {path}: data line 3 has 60 of the header's 111 "
                                f"fields; missing columns: {missing}")


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        read_file(str(tmp_path / "absent.csv"))


class Text(str):
    pass


@pytest.mark.parametrize("value", [None, pathlib.Path("h.csv"), Text("h.csv"), b"h.csv"])
def test_input_file_must_be_exactly_text(value):
    with pytest.raises(TypeError, match="input_file"):
        read_file(value)
