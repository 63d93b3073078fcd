"""The base allocator in one process, with a scripted client and scripted measurements."""

import json
import logging

import pytest

from allocator_kit import CPU, PID, U, Alloc, h, reply, settings  # noqa: F401
from tovik import env
from tovik import tovik as core

ALWAYS, NO_RELEASE = core.ReleasePolicy.ALWAYS, core.ReleasePolicy.NO_RELEASE
WRAPPED = ["__init__", "update_state_dict", "on_device_begin", "on_device_end", "finalize",
           "save_checkpoint", "load_checkpoint", "move_models_to_device", "move_tensor_to_device",
           "cleanup_device_resource"]


# ---------------------------------------------------------------- module and class

def test_module_names():
    assert [(m.name, m.value) for m in core.ReleasePolicy] == [("ALWAYS", 0), ("NO_RELEASE", 1)]
    assert core.ReleasePolicy.__doc__ == "Policy for device release, specified in `on_device_end()`"
    assert ALWAYS != 0 and NO_RELEASE != 1 and ALWAYS == core.ReleasePolicy(0)
    assert core.DeviceType.__args__ == ("any", "cpu", "gpu", "cuda")
    assert core.T.__name__ == "T"
    assert core.logger.name == "tovik.tovik"
    assert core.MemoryUsageHint.__name__ == "MemoryUsageHint"


@pytest.mark.parametrize("kind, expected", [
    ("any", {"cpu", "cuda"}), ("cpu", {"cpu"}), ("gpu", {"cuda"}), ("cuda", {"cuda"}),
    ("GPU", None), ("", None), (None, None), (b"any", None), (["any"], None)])
def test_get_device_set(kind, expected):
    got = core.get_device_set(kind)
    assert got == expected
    if expected is not None:
        assert got is not core.get_device_set(kind)  # a new set each time


def test_class_shape():
    assert core.Tovik.__abstractmethods__ == frozenset(
        {"save_checkpoint", "load_checkpoint", "move_models_to_device", "move_tensor_to_device"})
    with pytest.raises(TypeError):
        core.Tovik()
    names = [n for n in vars(core.Tovik) if not n.startswith("__") or n == "__init__"]
    assert [n for n in names if n in WRAPPED] == WRAPPED  # order of definition
    for name in WRAPPED:
        assert isinstance(getattr(core.Tovik, name).__wrapped__, object), name
    assert not hasattr(core.get_device_set, "__wrapped__")
    assert core.Tovik.models == core.Tovik.optimizers == core.Tovik.schedulers == []
    assert set(core.Tovik.__annotations__) >= {"last_gpu_id", "use_restart", "last_memory_usage",
                                               "models", "optimizers", "schedulers"}
    base = core.Tovik.__dict__
    assert base["save_checkpoint"](None) is None and base["move_tensor_to_device"](None, 1) is None
    for name, notes in [("on_device_end", {"release_policy": core.ReleasePolicy}),
                        ("move_tensor_to_device", {"tensor_data": core.T, "return": core.T})]:
        assert base[name].__annotations__ == base[name].__wrapped__.__annotations__ == notes


def test_every_operation_recorded(h, settings, monkeypatch, tmp_path):
    path = tmp_path / "history.jsonl"
    monkeypatch.setenv(env.ENVKEY_HISTORY_PATH, str(path))
    h.answer(reply(U[0]))
    a = Alloc()
    a.update_state_dict(epoch=1)
    a.on_device_begin()
    a.on_device_end(release_policy=ALWAYS)
    a.finalize()
    names = [json.loads(line)["name"] for line in path.read_text().splitlines()]
    # The adapter's cleanup_device_resource overrides the base's; the base's is reached below.
    assert names == ["Tovik.__init__", "Tovik.update_state_dict", "Tovik.on_device_begin",
                     "Tovik.on_device_end", "Tovik.finalize"]


# ---------------------------------------------------------------- construction

FIELDS = ["use_restart", "pipeno", "job_id", "num_request_gpu", "is_primary", "client", "tmp_dir",
          "last_gpu_id", "last_memory_usage", "switch_granularity", "job_status", "on_device",
          "device_set", "state_dict"]


@pytest.mark.parametrize("restart", [False, True])
def test_construction_fields(h, settings, monkeypatch, restart):
    if restart:
        monkeypatch.setenv(env.ENVKEY_USE_RESTART, "1")
    a = Alloc()
    assert list(vars(a)) == FIELDS
    assert h.made == [("job-42", "10.0.0.7", 6000)]
    assert vars(a) == {
        "use_restart": restart, "pipeno": 9, "job_id": "job-42", "num_request_gpu": 1,
        "is_primary": True, "client": h.client, "tmp_dir": env.get_config_checkpoints_topdir(),
        "last_gpu_id": U[2] if restart else CPU, "last_memory_usage": None,
        "switch_granularity": "batch", "job_status": "status-x", "on_device": False,
        "device_set": {"cpu", "cuda"}, "state_dict": {}}
    assert not hasattr(a, "available_gpu_ids")
    assert a.models is core.Tovik.models and a.models == []
    assert h.events == ["new_client"]


def test_constructor_arguments_by_position(h):
    model, opt, sched = object(), object(), object()
    a = Alloc(model, opt, sched, "cpu", 3, 0)
    assert (a.models, a.optimizers, a.schedulers) == ([model], [opt], [sched])
    assert (a.device_set, a.num_request_gpu, a.is_primary) == ({"cpu"}, 3, False)


@pytest.mark.parametrize("value, expected", [(2.9, 2), (True, 1), (3, 3), (1.0, 1)])
def test_num_request_gpu_is_truncated(h, value, expected):
    h.answer(reply(assigned=False))
    a = Alloc(num_request_gpu=value)
    assert a.num_request_gpu == expected and type(a.num_request_gpu) is int
    a.on_device_begin()
    assert h.client.requests()[0]["num_gpus"] == expected
    assert a.available_gpu_ids == [CPU] * expected


@pytest.mark.parametrize("value, error, text", [
    (0, ValueError, "num_request_gpu must be greater than or equal to 1, but 0 was given"),
    (-2.5, ValueError, "num_request_gpu must be greater than or equal to 1, but -2 was given"),
    (False, ValueError, "but 0 was given"),
    (None, TypeError, "num_request_gpu"),
    ("2", TypeError, "num_request_gpu"),
])
def test_num_request_gpu_refused_before_any_contact(h, value, error, text):
    with pytest.raises(error, match=text):
        Alloc(num_request_gpu=value)
    assert h.made == []


@pytest.mark.parametrize("answer, error", [
    (("10.0.0.1",), ValueError), (("a", 1, 2), ValueError), ((), ValueError), (5, TypeError)])
def test_address_must_be_a_pair(h, monkeypatch, answer, error):
    monkeypatch.setattr(core, "get_config_server_addr_port", lambda: answer)
    with pytest.raises(error):
        Alloc()
    with pytest.raises(error):
        Alloc(is_primary=False)  # every process reads it
    assert h.made == []


def test_address_pair_may_be_any_iterable(h, monkeypatch):
    monkeypatch.setattr(core, "get_config_server_addr_port", lambda: iter(["host", 7]))
    Alloc()
    assert h.made == [("job-42", "host", 7)]


@pytest.mark.parametrize("primary, stored", [(False, False), (0, False), ("", False), ("yes", True)])
def test_is_primary_by_truth_value(h, primary, stored):
    a = Alloc(is_primary=primary)
    assert a.is_primary is stored
    assert hasattr(a, "client") is stored
    assert h.made == ([("job-42", "10.0.0.7", 6000)] if stored else [])


def test_failing_getter_or_client_builds_nothing(h, monkeypatch):
    def boom():
        raise KeyError("setting")

    monkeypatch.setattr(core, "new_client", lambda *a: boom())
    with pytest.raises(KeyError):
        Alloc()
    monkeypatch.setattr(core, "get_inherited_job_status", boom)
    with pytest.raises(KeyError):
        Alloc(is_primary=False)


def test_registration(h):
    models, opt = [object(), object()], object()
    a = Alloc(model=models, optimizer=opt)
    assert a.models is models
    assert a.optimizers == [opt]
    assert a.schedulers is core.Tovik.schedulers
    pair = (object(), object())
    assert Alloc(model=pair).models == [pair]


# ---------------------------------------------------------------- device set x call device

CASES = [
    # constructor device, call device, reply, asked with no_wait, ids
    ("any", "any", reply(U[0], U[1]), True, [U[0], U[1]]),
    ("any", "any", reply(assigned=False), True, [CPU, CPU]),
    ("any", "cuda", reply(U[1]), False, [U[1]]),
    ("gpu", "any", reply(U[0]), False, [U[0]]),
    ("cuda", "gpu", reply(assigned=False), False, RuntimeError),
    ("any", "gpu", reply(assigned=False), False, RuntimeError),
    ("any", "cpu", None, None, [CPU, CPU]),
    ("cpu", "any", None, None, [CPU, CPU]),
    ("cpu", "cuda", None, None, [CPU, CPU]),  # empty acceptable set
    ("GPU", "any", None, None, TypeError),
    ("any", "GPU", None, None, TypeError),
    ("any", None, None, None, TypeError),
]


@pytest.mark.parametrize("ctor_device, call_device, answer, no_wait, expected", CASES)
def test_device_set_and_call_device(h, ctor_device, call_device, answer, no_wait, expected):
    if answer is not None:
        h.answer(answer)
    a = Alloc(device=ctor_device, num_request_gpu=2)
    if isinstance(expected, type):
        text = "^Failed to allocate GPUs possibly due to insufficient GPU resources installed " \
               "in the system$" if expected is RuntimeError else None
        with pytest.raises(expected, match=text):
            a.on_device_begin(device=call_device)
        assert a.on_device is True
        assert a.last_gpu_id == CPU and not hasattr(a, "available_gpu_ids")
    else:
        a.on_device_begin(device=call_device)
        assert a.available_gpu_ids == expected and a.last_gpu_id == expected[0]
    asked = [r["no_wait"] for r in h.client.requests()]
    assert asked == ([] if no_wait is None else [no_wait])


ACCEPTED = 'is not one of "any", "cpu", "gpu", "cuda"'


@pytest.mark.parametrize("ctor_device, call_device, text", [
    ("gpu0", "any", f"the device given to Alloc() {ACCEPTED}"),
    ("any", "gpu0", f"on_device_begin(device='gpu0'): the device {ACCEPTED}"),
    ("any", None, f"on_device_begin(device=None): the device {ACCEPTED}"),
])
def test_a_device_text_not_accepted_names_the_accepted_ones(h, ctor_device, call_device, text):
    a = Alloc(device=ctor_device)  # the constructor accepts it; the unit cannot begin
    with pytest.raises(TypeError) as e:
        a.on_device_begin(device=call_device)
    assert str(e.value) == text
    assert a.on_device is True and h.client.requests() == []


def test_non_primary_never_fails_on_device_texts(h):
    a = Alloc(device="GPU", is_primary=False)
    a.on_device_begin(device="nonsense", memory_usage_hint=7)
    assert a.on_device is True and a.last_gpu_id == CPU and not hasattr(a, "available_gpu_ids")
    a.on_device_end()
    a.finalize()
    assert h.events == []


# ---------------------------------------------------------------- memory hint

def measurement(n):
    return {"hint_type": "measurement", "n_bytes": n}


def user(n):
    return {"hint_type": "user_hint", "n_bytes": n}


HINTS = {
    "no hint": [(None, None, None)],
    "caller's 0 counts as none": [(0, None, None), (0.4, None, None)],
    "caller's hint, converted": [(512, None, user(512)), (512.9, None, user(512))],
    "measurement wins": [(512, 900, user(512)), (100, None, measurement(900)),
                         (None, None, measurement(900))],
    "measured 0 counts as none": [(None, 900, None), (300, 0, measurement(900)),
                                  (300, None, user(300))],
    "None keeps the last": [(None, 900, None), (None, None, measurement(900)),
                            (None, 700, measurement(900)), (None, None, measurement(700))],
}


@pytest.mark.parametrize("units", HINTS.values(), ids=HINTS.keys())
def test_memory_hint(h, units):
    a = Alloc()
    for caller_hint, measured, _ in units:
        h.answer(reply(U[0]))
        h.usage.append(measured)
        a.on_device_begin(memory_usage_hint=caller_hint)
        a.on_device_end()
    assert [r["memory_usage_hint"] for r in h.client.requests()] == [u[2] for u in units]
    assert h.measured == [(U[0], PID)] * len(units)


def test_hint_not_a_number(h):
    a = Alloc()
    for bad in ("512", [1], 1j):
        with pytest.raises(TypeError):
            a.on_device_begin(memory_usage_hint=bad)
    assert a.on_device is False and h.client.requests() == []


def test_request_keywords_in_order(h):
    h.answer(reply(U[0]))
    Alloc(num_request_gpu=1).on_device_begin()
    assert list(h.client.requests()[0]) == ["memory_usage_hint", "no_wait", "num_gpus"]


# ---------------------------------------------------------------- replies

@pytest.mark.parametrize("uuids", [[U[2], U[0], U[1]], [U[3]]], ids=["three", "shorter"])
def test_reply_order_and_shorter_list(h, uuids):
    h.answer(reply(*uuids))
    a = Alloc(num_request_gpu=3)
    a.on_device_begin()
    assert a.available_gpu_ids == uuids and a.last_gpu_id == uuids[0]


def test_empty_assigned_reply(h):
    h.answer(reply(U[1]), reply(assigned=True))
    a = Alloc()
    a.on_device_begin()
    a.on_device_end(NO_RELEASE)
    with pytest.raises(IndexError):
        a.on_device_begin()
    assert a.on_device is True and a.available_gpu_ids == [U[1]] and a.last_gpu_id == U[1]


def test_client_error_passes_and_leaves_unit_open(h):
    h.answer(ConnectionError("down"))
    a = Alloc()
    with pytest.raises(ConnectionError):
        a.on_device_begin()
    assert a.on_device is True
    with pytest.raises(RuntimeError, match=r"on_device_begin\(\) is called again"):
        a.on_device_begin()
    assert len(h.client.requests()) == 1


# ---------------------------------------------------------------- end and finalize

def on_gpu(h, primary=True):
    a = Alloc(is_primary=primary)
    if primary:
        h.answer(reply(U[0]))
        a.on_device_begin()
    else:
        a.last_gpu_id = U[0]  # as the distributed adapter sets it in every rank
        a.on_device_begin()
    del h.events[:]
    return a


@pytest.mark.parametrize("primary, gpu, policy, events", [
    (True, True, ALWAYS, ["measure", "cleanup", "release"]),
    (True, True, NO_RELEASE, ["measure"]),
    (True, True, 0, ["measure"]),  # a plain number is no member
    (True, False, ALWAYS, []),
    (False, True, ALWAYS, ["measure", "cleanup"]),
    (False, True, NO_RELEASE, ["measure"]),
    (False, False, ALWAYS, []),
])
def test_end(h, primary, gpu, policy, events):
    if gpu:
        a = on_gpu(h, primary)
    else:
        a = Alloc(device="cpu", is_primary=primary)
        a.on_device_begin()
        del h.events[:]
    h.usage.append(64)
    last = a.last_gpu_id
    a.on_device_end(release_policy=policy)
    assert h.events == events
    assert a.on_device is False and a.last_gpu_id == last
    assert a.last_memory_usage == (64 if gpu else None)
    with pytest.raises(RuntimeError, match=r"^on_device_end\(\) is called before calling "
                                           r"on_device_begin\(\)$"):
        a.on_device_end()
    assert h.events == events


@pytest.mark.parametrize("primary, gpu, released, events", [
    (True, True, False, ["release"]),
    (True, True, True, ["release"]),  # the unit's release does not clear last_gpu_id
    (True, False, False, []),
    (False, True, True, []),
])
def test_finalize(h, primary, gpu, released, events):
    a = on_gpu(h, primary) if gpu else Alloc(is_primary=primary)
    del h.events[:]
    if released:
        a.on_device_end()
        del h.events[:]
    open_unit = a.on_device
    assert a.finalize() is None
    assert h.events == events and a.on_device is open_unit


def test_finalize_keeps_an_open_unit_open(h):
    a = on_gpu(h)
    a.finalize()
    assert a.on_device is True and h.events == ["release"]


def test_base_cleanup_refuses_in_process_mode(h):
    class NoCleanup(Alloc):
        cleanup_device_resource = core.Tovik.cleanup_device_resource

    h.answer(reply(U[0]))
    a = NoCleanup()
    a.on_device_begin()
    with pytest.raises(NotImplementedError, match="^No-restart TVK implementations must implement "
                                                  r"cleanup_device_resource\(\)$"):
        a.on_device_end()
    assert a.on_device is True and "release" not in h.events
    a.use_restart = True
    assert a.cleanup_device_resource() is None


@pytest.mark.parametrize("failing", ["measure", "cleanup", "release"])
def test_failures_at_end_leave_unit_open(h, monkeypatch, failing):
    a = on_gpu(h)
    error = OSError(failing)
    if failing == "measure":
        monkeypatch.setattr(core, "get_gpu_memory_used_by_process_nvml",
                            lambda *args: (_ for _ in ()).throw(error))
    elif failing == "cleanup":
        monkeypatch.setattr(a, "cleanup_device_resource", lambda: (_ for _ in ()).throw(error))
    else:
        h.client.errors["Release"] = error
    with pytest.raises(OSError, match=failing):
        a.on_device_end()
    assert a.on_device is True


# ---------------------------------------------------------------- state and logging

def test_update_state_dict(h, caplog):
    a = Alloc()
    a.update_state_dict(epoch=1, loss=0.5)
    with caplog.at_level(logging.DEBUG, logger="tovik.tovik"):
        assert a.update_state_dict(epoch=2) is None
    assert a.state_dict == {"epoch": 2, "loss": 0.5}
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("tovik.tovik", logging.DEBUG, "  update state_dict: {'epoch': 2}")]
    with pytest.raises(TypeError):
        a.update_state_dict({"epoch": 3})


def test_in_process_units_log_nothing(h, caplog):
    h.answer(reply(U[0]), reply(U[1]), reply(assigned=False))
    a = Alloc()
    with caplog.at_level(logging.DEBUG):
        for _ in range(2):
            a.on_device_begin()
            a.on_device_end()
        with pytest.raises(RuntimeError):
            a.on_device_begin(device="cuda")
        a.finalize()
    assert [r for r in caplog.records if r.name == "tovik.tovik"] == []


def test_unit_of_work_road(h):
    """Two units on different GPUs, the second kept, then the end of the job."""
    h.answer(reply(U[0]), reply(U[1]))
    h.usage.extend([900, 800])
    a = Alloc()
    a.on_device_begin(memory_usage_hint=100)
    a.on_device_end()
    a.on_device_begin(memory_usage_hint=100)
    a.on_device_end(NO_RELEASE)
    a.finalize()
    assert h.events == ["new_client", "alloc", "measure", "cleanup", "release", "alloc", "measure",
                        "release"]
    assert [r["memory_usage_hint"] for r in h.client.requests()] == [user(100), measurement(900)]
    assert a.last_gpu_id == U[1] and a.last_memory_usage == 800


def test_subclass_through_super_and_keywords(h):
    seen = []

    class Adapter(Alloc):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            seen.append(self.tmp_dir)

        def on_device_begin(self, **kwargs):
            super().on_device_begin(**kwargs)
            seen.append(self.last_gpu_id)

    h.answer(reply(U[3]))
    a = Adapter(None, None, None, "any", num_request_gpu=1, is_primary=True)
    a.on_device_begin(device="cuda", memory_usage_hint=None)
    a.on_device_end(release_policy=NO_RELEASE)
    assert seen[1:] == [U[3]] and a.on_device is False
