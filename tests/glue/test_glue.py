"""The glue's native functions and classes, seen from Python, with record_history applied."""

import abc
import functools
import importlib.util
import inspect
import json
import logging
import subprocess
import sys
import sysconfig

import pytest

from conftest import REPO


@pytest.fixture(scope="session")
def probe(tmp_path_factory):
    out = tmp_path_factory.mktemp("probe")
    target = out / ("_glue_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    includes = subprocess.run([sys.executable, "-m", "pybind11", "--includes"], check=True,
                              capture_output=True, text=True).stdout.split()
    subprocess.run(["g++", "-std=c++17", "-O0", "-shared", "-fPIC", "-fvisibility=hidden", *includes,
                    f"-I{REPO / 'src'}", str(REPO / "src/glue/glue.cpp"), str(REPO / "tests/glue/probe.cpp"),
                    "-o", str(target)], check=True)
    found = importlib.util.spec_from_file_location("_glue_probe", target)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture
def Impl(probe):
    class Impl(probe.Base):
        size = 1

        def hook(self):
            return "impl:" + super().hook()

    return Impl


def test_binds_as_method_and_passes_arguments(Impl):
    obj = Impl(5)
    assert obj.value == 5
    with pytest.raises(TypeError, match=r"echo\(\) missing 1 required keyword-only argument: 'c'"):
        obj.echo(1)
    assert obj.echo(1, 3, 5, 6, c=7, x=8) == (obj, 1, 3, (5, 6), 7, 4, {"x": 8})
    assert obj.echo(a=1, c=2, d=3) == (obj, 1, 2, (), 2, 3, {})
    assert Impl.echo(obj, 1, c=0)[0] is obj
    kw = {"c": 1, "d": 2}
    assert obj.echo(0, **kw)[4:6] == (1, 2)


@pytest.mark.parametrize("call, message", [
    (lambda o: o.echo(), "missing 1 required positional argument: 'a'"),
    (lambda o: o.echo(1, a=2, c=0), "got multiple values for argument 'a'"),
    (lambda o: o.fail(), "missing 1 required positional argument: 'kind'"),
    (lambda o: o.fail(1, 2), r"takes 2 positional arguments but 3 were given"),
    (lambda o: o.fail(kind=1, other=2), "got an unexpected keyword argument 'other'"),
])
def test_binding_errors(Impl, call, message):
    with pytest.raises(TypeError, match=message):
        call(Impl())


def test_metadata_and_signature(probe, Impl):
    echo = probe.Base.echo.__wrapped__
    assert (echo.__name__, echo.__qualname__, echo.__module__) == ("echo", "Base.echo", "_glue_probe")
    assert echo.__doc__ == "Return what it was given."
    assert str(inspect.signature(echo)) == "(self, a, b=2, *rest, c, d=4, **kw)"
    assert str(inspect.signature(probe.Base.echo)) == str(inspect.signature(echo))
    obj = Impl()
    assert str(inspect.signature(obj.echo)) == "(a, b=2, *rest, c, d=4, **kw)"
    bound = echo.__get__(obj, Impl)
    assert bound.__self__ is obj and str(inspect.signature(bound)) == "(a, b=2, *rest, c, d=4, **kw)"
    assert echo.__get__(None, Impl) is echo
    echo.note = "set"
    assert echo.__dict__["note"] == "set"
    wrapped = functools.wraps(echo)(lambda *a, **k: None)
    assert (wrapped.__name__, wrapped.__qualname__, wrapped.__doc__, wrapped.note) == (
        "echo", "Base.echo", "Return what it was given.", "set")


def test_abstract_members(probe, Impl):
    assert probe.Base.__abstractmethods__ == frozenset({"hook", "size"})
    assert type(probe.Base) is abc.ABCMeta
    with pytest.raises(TypeError):
        probe.Base()
    assert Impl().hook() == "impl:base hook"  # super() reaches the native body through the wrapper


def test_exceptions_and_exit_pass_through(Impl):
    obj = Impl()
    with pytest.raises(ValueError, match="bad value"):
        obj.fail("value")
    with pytest.raises(SystemExit) as info:
        obj.fail("exit")
    assert info.value.code == 3
    with pytest.raises(KeyboardInterrupt):
        obj.fail("interrupt")


def test_exit_status_reaches_the_process(probe, tmp_path):
    code = (f"import importlib.util\n"
            f"s = importlib.util.spec_from_file_location('_glue_probe', {probe.__file__!r})\n"
            f"m = importlib.util.module_from_spec(s); s.loader.exec_module(m)\n"
            f"class C(m.Base):\n    size = 0\n    def hook(self): pass\n"
            f"C().fail('exit')\n")
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert out.returncode == 3, out.stderr


def test_python_subclass_overrides(Impl):
    class Sub(Impl):
        def echo(self, *args, **kwargs):
            return ("sub",) + super().echo(*args, **kwargs)

    obj = Sub()
    assert obj.echo(1, c=2) == ("sub", obj, 1, 2, (), 2, 4, {})


def test_properties_static_class_methods_annotations(probe, Impl):
    obj = Impl()
    obj.value = 9
    assert obj.value == 9 and vars(obj)["_value"] == 9
    assert probe.Base.value.__doc__ == "The value."
    assert probe.Base.twice(21) == 42 and obj.twice("ab") == "abab"
    assert Impl.make() is Impl and obj.make() is Impl
    assert probe.Base.__annotations__ == {"value": int}
    assert probe.Base.__doc__ == "Probe base class."


@pytest.mark.parametrize("value, expected", [
    (3.9, 3), (-3.9, -3), (True, 1), (False, 0), (7, 7), (2**80, 2**80)])
def test_to_int(probe, value, expected):
    result = probe.to_int(value)
    assert result == expected and type(result) is int


@pytest.mark.parametrize("value", ["5", b"5", None, 1j, [1], float("nan")])
def test_to_int_refuses(probe, value):
    with pytest.raises((TypeError, ValueError)):
        probe.to_int(value)


def test_text_and_list(probe):
    assert probe.to_text("a") == "a"
    for bad in (b"a", 1, None):
        with pytest.raises(TypeError):
            probe.to_text(bad)
    assert probe.to_list([1]) == [1]
    for bad in ((1,), None, "ab"):
        with pytest.raises(TypeError):
            probe.to_list(bad)


def test_log_formats_only_when_enabled(probe, caplog):
    logger = logging.getLogger("glue.probe")
    with caplog.at_level(logging.INFO, logger="glue.probe"):
        assert probe.log(logger, logging.DEBUG, "hidden") == 0
        assert probe.log(logger, logging.INFO, "100% shown") == 1
    assert [r.getMessage() for r in caplog.records] == ["100% shown"]


def test_log_format_passes_text_and_arguments(probe, caplog):
    logger = logging.getLogger("glue.probe")
    with caplog.at_level(logging.INFO, logger="glue.probe"):
        probe.log_format(logger, logging.DEBUG, "hidden")
        probe.log_format(logger, logging.INFO, [1, "a"])
    (record,) = caplog.records
    assert (record.msg, record.args, record.getMessage()) == ("value %s", ([1, "a"],), "value [1, 'a']")


def test_history_file(Impl, tmp_path, monkeypatch):
    path = tmp_path / "history.jsonl"
    monkeypatch.setenv("TVK_HISTORY_PATH", str(path))
    obj = Impl()
    obj.echo(1, c=2)
    with pytest.raises(SystemExit):
        obj.fail("exit")
    records = [json.loads(line) for line in path.read_text().splitlines()]
    assert [r["name"] for r in records] == ["Base.__init__", "Base.echo", "Base.fail"]
    assert all(r["start"] <= r["end"] for r in records)
    monkeypatch.delenv("TVK_HISTORY_PATH")
    obj.echo(1, c=2)
    assert len(path.read_text().splitlines()) == 3


class Recorder:
    """A context manager that notes what its __exit__ receives."""

    def __init__(self, suppress):
        self.suppress, self.seen = suppress, []

    def __enter__(self):
        self.seen.append("enter")

    def __exit__(self, *exc):
        self.seen.append(exc[0])
        return self.suppress


@pytest.mark.parametrize("suppress", [False, True])
def test_within_is_a_with_block(probe, suppress):
    def ok():
        return 5

    def boom():
        raise KeyError("k")

    cm = Recorder(suppress)
    assert probe.within(cm, ok) == 5
    assert cm.seen == ["enter", None]
    cm = Recorder(suppress)
    if suppress:
        assert probe.within(cm, boom) is None
    else:
        with pytest.raises(KeyError):
            probe.within(cm, boom)
    assert cm.seen == ["enter", KeyError]


def test_format(probe):
    assert probe.format("%s of %s", 3, [1]) == "3 of [1]"
    assert probe.format("only %s", {"a": 1}) == "only {'a': 1}"


@pytest.mark.parametrize("value", ["x", "\udcff", ("a", 1)])
def test_raise_format_raises_the_formatted_message(probe, value):
    with pytest.raises(LookupError) as info:
        probe.raise_format(value)
    assert type(info.value) is LookupError and info.value.args == ("no %r here (7)" % (value,),)


def test_a_cycle_through_a_default_value_is_collected(probe):
    import gc

    native = type(probe.to_int)
    probe.make_cycle("cycle_probe")
    gc.collect()
    assert not [o for o in gc.get_objects() if type(o) is native and o.__name__ == "cycle_probe"]
