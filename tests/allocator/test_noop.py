"""The no-operation allocator over the fake NVML, the class swap and the call sink."""

import json
import textwrap

import pynvml
import pytest

from conftest import gpu, run_python
from tovik import env
from tovik import noop
from tovik import tovik as core

CPU = env.STATUS_ALLOC_CPU
SELF_USE = [{"pid": "self", "used_memory": 64, "sm_util": 10}]
WRAPPED = ["__init__", "update_state_dict", "on_device_begin", "on_device_end", "finalize",
           "save_checkpoint", "load_checkpoint", "move_models_to_device", "move_tensor_to_device"]


@pytest.fixture
def asked(monkeypatch):
    """Scripted utilisations by GPU UUID; notes each question."""
    class Questions(list):
        answers = {}

    questions = Questions()

    def utilization(uuid, pid):
        questions.append((uuid, pid))
        return questions.answers.get(uuid)

    monkeypatch.setattr(noop, "get_gpu_utilization_by_process", utilization)
    return questions


# ---------------------------------------------------------------- detection

@pytest.mark.parametrize("n, answers, expected, n_asked", [
    (0, [], None, 0),
    (3, [None, None, None], None, 3),
    (3, [None, 5, 7], 1, 2),  # the lowest used index wins; GPU 2 is not asked
    (3, [0.5, 9, 9], 0, 1),
    (3, [0, -1, None], None, 3),
    (2, [0.0, False], None, 2),
])
def test_detection(nvml, hooks, asked, n, answers, expected, n_asked):
    import os
    nvml.gpus(n)
    uuids = nvml.uuids()
    asked.answers.update(zip(uuids, answers))
    t = noop.NoopTovik()
    want = CPU if expected is None else uuids[expected]
    assert t.last_gpu_id == want and t.get_device() == want
    assert asked == [(u, os.getpid()) for u in uuids[:n_asked]]
    assert noop.NoopTovik._get_gpu_used() == want  # static, no instance needed


def test_detection_through_the_metrics_module(nvml, hooks):
    nvml.set([gpu(0, processes=[{"pid": 1, "sm_util": 90}]), gpu(1), gpu(2, processes=SELF_USE)])
    assert noop.NoopTovik().get_device() == nvml.uuids()[2]


def test_units_follow_the_used_gpu(nvml, hooks):
    nvml.gpus(2)
    t = noop.NoopTovik()
    assert (t.get_device(), t.on_device) == (CPU, False)
    nvml.set([gpu(0, processes=SELF_USE), gpu(1)])
    t.on_device_begin("cuda", 1 << 20)
    assert (t.get_device(), t.on_device) == (nvml.uuids()[0], True)
    nvml.set([gpu(0), gpu(1, processes=SELF_USE)])  # work moves during the unit
    assert t.get_device() == nvml.uuids()[0]
    t.on_device_end(core.ReleasePolicy.NO_RELEASE)
    assert (t.get_device(), t.on_device) == (nvml.uuids()[1], False)
    nvml.set([gpu(0), gpu(1)])
    t.finalize()
    assert t.get_device() == nvml.uuids()[1]  # finalize detects nothing


def test_no_order_guard(nvml, hooks):
    t = noop.NoopTovik()
    t.on_device_end()
    t.on_device_end(release_policy=0)
    assert t.on_device is False
    t.on_device_begin()
    t.on_device_begin(device="nonsense")
    assert t.on_device is True


def test_one_finder_per_allocator(nvml, hooks, monkeypatch):
    made = []
    real = noop.DeviceFinder
    monkeypatch.setattr(noop, "DeviceFinder", lambda: made.append(1) or real())
    nvml.gpus(2)
    t = noop.NoopTovik()
    for _ in range(5):
        t.on_device_begin()
        t.on_device_end()
    assert len(made) == len(hooks) == 1
    noop.NoopTovik().on_device_begin()
    assert len(made) == len(hooks) == 2


def test_errors_of_a_started_nvml_pass(nvml, hooks):
    nvml.set([gpu(0, processes=SELF_USE)])
    t = noop.NoopTovik()
    nvml.set(fail={"count": 999})
    for call in (t.on_device_begin, t.on_device_end, noop.NoopTovik):
        with pytest.raises(pynvml.NVMLError):
            call()
    assert (t.last_gpu_id, t.on_device) == (nvml.uuids()[0], False)


def test_metrics_errors_pass(nvml, hooks, monkeypatch):
    nvml.gpus(1)
    t = noop.NoopTovik()
    monkeypatch.setattr(noop, "get_gpu_utilization_by_process", lambda u, p: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        t.on_device_begin()
    assert t.on_device is False


# ---------------------------------------------------------------- the other operations

def test_operations_do_nothing(nvml, hooks, monkeypatch):
    monkeypatch.setenv(env.ENVKEY_PIPENO, "11")
    model, opt, sched = object(), object(), object()
    t = noop.NoopTovik(model, opt, sched, "cuda")
    assert vars(t).keys() - {"_device_finder"} == {"last_gpu_id", "pipeno", "on_device"}
    assert t.pipeno == 11
    assert t.models is core.Tovik.models == [] and t.optimizers == [] and t.schedulers == []
    tensor = [1, 2]
    assert t.move_tensor_to_device(tensor) is tensor
    assert t.update_state_dict(epoch_count=3) is None
    for name in ("finalize", "save_checkpoint", "move_models_to_device"):
        assert getattr(t, name)() is None
    for name in ("state_dict", "use_restart", "job_id", "client", "tmp_dir", "available_gpu_ids",
                 "last_memory_usage", "device_set", "is_primary"):
        with pytest.raises(AttributeError):
            getattr(t, name)
    with pytest.raises(RuntimeError, match=r"^Can not use load_checkpoint\(\) without tamber$"):
        t.load_checkpoint()
    assert noop.NoopTovik.load_checkpoint.__doc__ == "Cannot return checkpoint in no-op mode"
    assert noop.NoopTovik.__doc__ == "Tovik processing no operation"
    with pytest.raises(AttributeError, match="use_restart"):
        t.cleanup_device_resource()  # the base's, which none of its operations calls


@pytest.mark.parametrize("call", [
    lambda: noop.NoopTovik(object(), num_request_gpu=2),
    lambda: noop.NoopTovik(is_primary=False),
    lambda: noop.NoopTovik(None, None, None, "any", 1),
    lambda: noop.NoopTovik().on_device_begin(memory_usage_hint="512"),
    lambda: noop.NoopTovik().move_tensor_to_device(),
])
def test_refused_arguments(nvml, hooks, call):
    with pytest.raises(TypeError):
        call()


def test_shape(tmp_path, nvml, hooks, monkeypatch):
    assert issubclass(noop.NoopTovik, core.Tovik) and noop.NoopTovik.__abstractmethods__ == frozenset()
    for name in WRAPPED:
        assert hasattr(noop.NoopTovik.__dict__[name], "__wrapped__"), name
    for name in ("get_device", "_get_gpu_used"):
        assert not hasattr(getattr(noop.NoopTovik, name), "__wrapped__"), name
    assert noop.NoopTovik.on_device_end.__wrapped__.__signature__.parameters[
        "release_policy"].default is core.ReleasePolicy.ALWAYS
    path = tmp_path / "history.jsonl"
    monkeypatch.setenv(env.ENVKEY_HISTORY_PATH, str(path))
    t = noop.NoopTovik()
    t.on_device_begin()
    t.get_device()
    names = [json.loads(line)["name"] for line in path.read_text().splitlines()]
    assert names == ["NoopTovik.__init__", "NoopTovik.on_device_begin"]


# ---------------------------------------------------------------- without NVML

NO_NVML = textwrap.dedent("""
    import logging, sys
    logging.basicConfig(stream=sys.stderr, format="%(name)s|%(message)s")
    from tovik.noop import NoopTovik
    t = NoopTovik()
    t.on_device_begin(); t.on_device_end(); t.on_device_begin()
    print(t.get_device(), NoopTovik._get_gpu_used())
""")


@pytest.mark.timeout(120)
@pytest.mark.parametrize("library", ["fake, start fails", "absent"])
def test_without_nvml_runs_on_the_cpu(nvml, tmp_path, library):
    nvml.gpus(2, processes=SELF_USE).set(fail={"init": 9})
    child_env = nvml.env()
    if library == "absent":
        child_env.pop("LD_LIBRARY_PATH")
    out = run_python(NO_NVML, child_env, tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [CPU, CPU]
    failures = [line for line in out.stderr.splitlines() if "Failed nvml initialization" in line]
    assert len(failures) == 2  # the allocator's one finder, and the finder of the static call


@pytest.mark.timeout(120)
def test_one_nvml_start_per_allocator_in_a_process(nvml, tmp_path):
    nvml.set([gpu(0), gpu(1, processes=SELF_USE)])
    code = ("from tovik.noop import NoopTovik\nt = NoopTovik()\n"
            "for _ in range(10): t.on_device_begin(); t.on_device_end()\nprint(t.get_device())")
    out = run_python(code, nvml.env(), tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == nvml.uuids()[1]
    calls = [line.split()[0] for line in nvml.log.read_text().splitlines()]
    # One start by the allocator's finder, with its exit hook; one by the metrics module.
    assert calls == ["nvmlInit", "nvmlInit", "nvmlShutdown"]


# ---------------------------------------------------------------- class swap

class Target:
    pass


@pytest.mark.parametrize("condition, swapped", [
    (0, False), (None, False), ("", False), ([], False), (True, True), (1, True),
    ("False", True), ("0", True), ([0], True)])
def test_replace_to_target_class_if(condition, swapped):
    ran = []

    @noop.replace_to_target_class_if(condition, Target)
    class Decorated:
        ran.append(1)

    assert (Decorated is Target) is swapped
    assert ran == [1]  # the class statement runs in full either way
    if not swapped:
        assert Decorated.__name__ == "Decorated"


def test_replace_condition_taken_once():
    class Flag:
        calls = 0

        def __bool__(self):
            Flag.calls += 1
            return True

    decorator = noop.replace_to_target_class_if(condition=Flag(), target_class=Target)
    assert decorator(int) is Target and decorator(cls=str) is Target and Flag.calls == 1
    with pytest.raises(TypeError):
        decorator()
    with pytest.raises(TypeError):
        decorator(int, str)
    assert noop.replace_to_target_class_if.__doc__ == (
        "A Decorator replacing a decorated class to a target class if condition is True")

    class Bad:
        def __bool__(self):
            raise ValueError("no truth")

    with pytest.raises(ValueError, match="no truth"):
        noop.replace_to_target_class_if(Bad(), Target)


SWAP = textwrap.dedent("""
    import os
    from tovik.env import get_config_without_tvk
    from tovik.noop import NoopTovik, replace_to_target_class_if
    from tovik.tovik import Tovik

    @replace_to_target_class_if(get_config_without_tvk(), NoopTovik)
    class Adapter(Tovik):
        def save_checkpoint(self): pass
        def load_checkpoint(self): pass
        def move_models_to_device(self): pass
        def move_tensor_to_device(self, tensor_data): return tensor_data

    class Derived(Adapter):
        pass

    os.environ["TVK_WITHOUT_TVK"] = "0" if get_config_without_tvk() else "1"
    print(Adapter is NoopTovik, Derived.__mro__[1].__name__, type(Derived()).__mro__[1].__name__)
""")


@pytest.mark.timeout(120)
@pytest.mark.parametrize("without, expected", [("1", "True NoopTovik"), ("0", "False Adapter")])
def test_swap_seen_from_a_fresh_interpreter(nvml, tmp_path, without, expected):
    nvml.gpus(1)
    code = SWAP
    if without == "0":  # a Tovik needs settings and a client; stop before building one
        code = code.replace(", type(Derived()).__mro__[1].__name__", "")
    out = run_python(code, nvml.env(TVK_WITHOUT_TVK=without), tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[:2] == expected.split()
    if without == "1":
        assert out.stdout.split()[2] == "NoopTovik"


# ---------------------------------------------------------------- call sink

def test_noop_class():
    sink = noop.NoopClass(1, "a", job_env=object())
    assert noop.NoopClass.__mro__ == (noop.NoopClass, object)
    assert sink and sink() is sink and sink(1, x=2) is sink
    assert sink.CreateJob(object()).job_uuid is sink
    assert sink.Release() is sink and sink.DeleteJob() is sink
    assert sink.a.b(1).c.d() is sink
    assert sink == sink and sink != noop.NoopClass() and not isinstance(sink, str)
    for protocol in (len, iter):
        with pytest.raises(TypeError):
            protocol(sink)
    assert str(sink).startswith("<tovik.noop.NoopClass object at")
    assert vars(sink) == {}
