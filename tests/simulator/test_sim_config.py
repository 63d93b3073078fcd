"""SimulatorConfig and JobStateTimeData: defaults, attribute order, options, parse, setters."""

import argparse
import inspect

import pytest

from halvex.config import Config
from zorm_tools.simulator import oskel
from zorm_tools.simulator.oskel import JobStateTimeData, SimulatorConfig

# (phase, property) in phase order, with the default mean.
PHASES = [
    ("init", "initial_processing_time", 1.0),
    ("before_init", "before_initial_processing_time", 0.0),
    ("preproc", "pre_processing_time", 0.0),
    ("main", "main_processing_time", 5.0),
    ("on_device_begin", "on_device_begin_processing_time", 1.0),
    ("on_device_end", "on_device_end_processing_time", 0.0),
    ("post_and_pre", "post_and_pre_processing_time", 2.0),
    ("postproc", "post_processing_time", 0.0),
    ("finalize", "finalize_processing_time", 1.0),
    ("after_finalize", "after_finalize_processing_time", 0.0),
]
FIELDS = [f"{phase}_{part}" for phase, _, _ in PHASES for part in ("mean", "stddev")]
OWN_ATTRS = ["_dummy_gpu_device_count", "_dummy_gpu_device_memory_capacity", "_njob", "_nepoch",
             "_csvfile", "_job_start_time_range", "_time_param", "_scheduler_type", "_parser",
             "_simulator_parser"]
OPTIONS = ["--njob", "--nepoch", "--csvfile", "--job-start-time-range"] + [
    "--" + f.replace("_", "-") for f in FIELDS]


def record(values=None):
    values = values or {f: float(i) for i, f in enumerate(FIELDS)}
    return JobStateTimeData(**values)


def parsed(words, config=None):
    config = config or SimulatorConfig()
    config.parse(config.parser.parse_args(words))
    return config


# ---------------------------------------------------------------- the record

def test_record_fields_construction_and_text():
    by_position = JobStateTimeData(*range(20))
    assert list(vars(by_position)) == FIELDS
    assert by_position == JobStateTimeData(**{f: i for i, f in enumerate(FIELDS)})
    assert by_position.init_stddev == 1 and by_position.after_finalize_stddev == 19
    assert repr(record()) == "JobStateTimeData(" + ", ".join(
        f"{f}={float(i)!r}" for i, f in enumerate(FIELDS)) + ")"
    with pytest.raises(TypeError):
        JobStateTimeData(*range(19))
    with pytest.raises(TypeError):
        JobStateTimeData(*range(20), extra=1)


def test_record_equality_hash_and_order():
    a, b = record(), record()
    assert a == b and not (a != b)
    b.main_stddev = 99.0
    assert a != b
    assert a != tuple(vars(a).values())
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        a < b  # noqa: B015


def test_default_record():
    default = inspect.signature(SimulatorConfig.__init__).parameters["time_param"].default
    assert default == JobStateTimeData(**{f: 0.0 for f in FIELDS} | {
        f"{p}_mean": m for p, _, m in PHASES})
    assert SimulatorConfig().time_param is default


# ---------------------------------------------------------------- construction

def test_defaults():
    c = SimulatorConfig()
    assert (c.dummy_gpu_device_count, c.dummy_gpu_device_memory_capacity) == (1, 2**37)
    assert (c.njob, c.nepoch, c.csvfile, c.job_start_time_range) == (1, 1, None, (0.0, 0.0))
    assert c.main_processing_time == (5.0, 0.0)
    assert c.scheduler_type == "simple"
    assert "scheduler_type" not in SimulatorConfig.__dict__
    assert isinstance(c, Config)


def test_attribute_order_follows_the_base():
    base = list(vars(Config()))
    assert "_njob" not in base and "_nepoch" not in base and "_scheduler_type" not in base
    assert list(vars(SimulatorConfig())) == base + OWN_ATTRS


def test_arguments_are_kept():
    tp = record()
    c = SimulatorConfig("h.csv", [1, 5], tp, "backfill")
    assert (c.csvfile, c.job_start_time_range, c.time_param, c.scheduler_type) == (
        "h.csv", (1.0, 5.0), tp, "backfill")
    assert c.time_param is tp
    assert c.parser.parse_args([]).job_start_time_range == (1.0, 5.0)
    assert c.parser.parse_args([]).main_mean == tp.main_mean


@pytest.mark.parametrize("kwargs", [
    {"csvfile": 1}, {"csvfile": b"h.csv"},
    {"job_start_time_range": (1, 2, 3)}, {"job_start_time_range": (1,)},
    {"job_start_time_range": "12"}, {"job_start_time_range": ("a", 1)},
    {"job_start_time_range": None}, {"job_start_time_range": {1: 2, 3: 4}},
])
def test_refused_arguments_stop_before_the_base(monkeypatch, kwargs):
    calls = []
    monkeypatch.setattr(Config, "__init__", lambda self: calls.append(self))
    with pytest.raises(TypeError):
        SimulatorConfig(**kwargs)
    assert calls == []


def test_argument_count_and_names():
    with pytest.raises(TypeError):
        SimulatorConfig(None, (0, 0), record(), "simple", 1)
    with pytest.raises(TypeError):
        SimulatorConfig(njob=3)


def test_time_param_without_fields_fails_while_adding_options():
    with pytest.raises(AttributeError):
        SimulatorConfig(time_param=object())


# ---------------------------------------------------------------- properties

@pytest.mark.parametrize("phase, prop, _", PHASES)
def test_phase_properties_read_the_record_now(phase, prop, _):
    c = SimulatorConfig(time_param=record())
    i = FIELDS.index(f"{phase}_mean")
    assert getattr(c, prop) == (float(i), float(i + 1))
    c.time_param = record({f: -1.0 for f in FIELDS})
    assert getattr(c, prop) == (-1.0, -1.0)


@pytest.mark.parametrize("value, stored", [(3.7, 3), (True, 1), (False, 0), (-2, -2), (7, 7)])
def test_count_setters_convert(value, stored):
    c = SimulatorConfig()
    c.njob = value
    c.nepoch = value
    assert (c._njob, c._nepoch) == (stored, stored)
    assert type(c._njob) is int


@pytest.mark.parametrize("value", ["3", None, [1]])
def test_count_setters_refuse(value):
    c = SimulatorConfig()
    with pytest.raises(TypeError):
        c.njob = value
    with pytest.raises(TypeError):
        c.nepoch = value
    assert (c.njob, c.nepoch) == (1, 1)


@pytest.mark.parametrize("stored, read", [(2.9, 2), (None, None), (5, 5)])
def test_integer_properties_convert_what_is_stored(stored, read):
    c = SimulatorConfig()
    for attr in ("_dummy_gpu_device_count", "_dummy_gpu_device_memory_capacity", "_njob", "_nepoch"):
        setattr(c, attr, stored)
    assert (c.dummy_gpu_device_count, c.dummy_gpu_device_memory_capacity, c.njob, c.nepoch) == (read,) * 4


@pytest.mark.parametrize("prop, attr", [("njob", "_njob"), ("dummy_gpu_device_count", "_dummy_gpu_device_count"),
                                        ("csvfile", "_csvfile")])
def test_properties_refuse_a_stored_value_of_another_kind(prop, attr):
    c = SimulatorConfig()
    setattr(c, attr, "x" if prop != "csvfile" else 5)
    with pytest.raises(TypeError):
        getattr(c, prop)


@pytest.mark.parametrize("prop", ["parser", "dummy_gpu_device_count", "dummy_gpu_device_memory_capacity",
                                  "csvfile", "job_start_time_range", "main_processing_time"])
def test_read_only_properties(prop):
    c = SimulatorConfig()
    before = getattr(c, prop)
    with pytest.raises(AttributeError):
        setattr(c, prop, 3)
    assert getattr(c, prop) == before


def test_time_param_setter_keeps_the_object():
    c, tp = SimulatorConfig(), object()
    c.time_param = tp
    assert c.time_param is tp


# ---------------------------------------------------------------- parse

def test_empty_command_line_keeps_every_value():
    c = SimulatorConfig()
    pair, tp = c.job_start_time_range, c.time_param
    parsed([], c)
    assert (c.njob, c.nepoch, c.csvfile) == (1, 1, None)
    assert c.job_start_time_range is pair
    assert c.time_param == tp and c.time_param is not tp


def test_parse_copies_the_options():
    c = parsed(["--njob", "4", "--nepoch", "2", "--before-init-mean", "0.5", "--on-device-end-stddev", "0.25",
                "--job-start-time-range", "0", "100", "--csvfile", "x.csv"])
    assert "'_njob': 4, '_nepoch': 2, " in repr(vars(c))
    assert (c.time_param.before_init_mean, c.time_param.on_device_end_stddev) == (0.5, 0.25)
    assert c.before_initial_processing_time == (0.5, 0.0)
    assert c.on_device_end_processing_time == (0.0, 0.25)
    assert c.job_start_time_range == [0.0, 100.0]
    assert c.csvfile == "x.csv"
    assert list(vars(c))[-len(OWN_ATTRS):] == OWN_ATTRS


def test_parse_overwrites_earlier_changes_with_the_defaults():
    c = SimulatorConfig(csvfile="given.csv")
    c.njob = 7
    parsed([], c)
    assert (c.njob, c.csvfile) == (1, None)


def test_parse_reads_the_process_command_line(monkeypatch):
    monkeypatch.setattr("sys.argv", ["zorm_simulator", "--nepoch", "3"])
    c = SimulatorConfig()
    assert c.parse() is None
    assert c.nepoch == 3


def test_parse_takes_the_given_object_unchanged():
    c = SimulatorConfig()
    values = vars(c.parser.parse_args([])) | {"njob": "many", "main_mean": "x"}
    c.parse(argparse.Namespace(**values))
    assert c._njob == "many" and c.time_param.main_mean == "x"


def test_parse_with_a_missing_attribute():
    c = SimulatorConfig()
    tp = c.time_param
    values = vars(c.parser.parse_args([])) | {"njob": 5, "nepoch": 6}
    del values["csvfile"]
    with pytest.raises(AttributeError):
        c.parse(argparse.Namespace(**values))
    assert (c.njob, c.nepoch) == (5, 6)
    values["csvfile"] = "a.csv"
    del values["finalize_stddev"]
    with pytest.raises(AttributeError):
        c.parse(argparse.Namespace(**values))
    assert c.time_param is tp


@pytest.mark.parametrize("words, status", [
    (["--job-start-time-range", "5"], 2),
    (["--njob", "2.5"], 2),
    (["--main-mean", "fast"], 2),
    (["--unknown"], 2),
    (["-h"], 0),
])
def test_command_line_refusals_and_help(monkeypatch, capsys, words, status):
    monkeypatch.setattr("sys.argv", ["zorm_simulator", *words])
    c = SimulatorConfig()
    with pytest.raises(SystemExit) as exit_info:
        c.parse()
    assert exit_info.value.code == status
    assert c.njob == 1


def test_help_lists_the_options_in_order_with_defaults():
    c = SimulatorConfig()
    text = c.parser.format_help()
    general, group = text.split("simulator options:")
    assert "-h, --help" in general
    positions = [group.index(f"  {option} ") for option in OPTIONS]
    assert positions == sorted(positions)
    assert "Number of jobs (default: 1)" in group
    assert "Standard deviation of after_finalize time distribution" in " ".join(group.split())
    assert " ".join(group.split()).count("(default:") == 24
    groups = [g.title for g in c.parser._action_groups]
    assert groups[-1] == "simulator options" and c._simulator_parser.description is None


def test_module_contents():
    assert oskel.logger.name == "zorm_tools.simulator.oskel"
    assert oskel.read_file.__doc__.startswith("read log file and create dataframe.")
