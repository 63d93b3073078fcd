"""FunctionHook: the dispatch of torch calls and the function hooks.

The dispatch and the hooks are called directly with recording functions in
place of CUDA operations; results on a fake GPU stand for CUDA tensors.
"""

import logging

import pytest
import torch

from automatic_support import auto, gpu, setting  # noqa: F401 (fixtures)
from tovik.pemmet import FunctionHook, PyTorchAutomaticTVK

A = PyTorchAutomaticTVK
CUDA0, CUDA1, CUDA2 = (torch.device("cuda", i) for i in range(3))


class Recorder:
    """A torch callable's stand-in: records its arguments, returns what it is told."""

    def __init__(self, result=None):
        self.result = result
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


def dispatch(func, args=(), kwargs=None, types=()):
    return FunctionHook().__torch_function__(func, types, args, kwargs)


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "tovik.pemmet"]


@pytest.fixture
def held(auto):
    """A GPU (cuda:2) held for user index 0."""
    auto.grant(2)
    A.get_actual_device(0)
    auto.events.clear()
    return auto


def test_device_keyword_acquires_maps_and_traces(auto, gpu):
    auto.grant(2)
    result = gpu.tensor(2, 0.0, 0.0)
    f = Recorder(result)
    auto.clock.now = 123.0
    assert dispatch(f, (2,), {"device": "cuda"}) is result
    assert f.calls == [((2,), {"device": CUDA2})]
    assert A.tensor_tracer.tensors[result] == CUDA0 and A.final_call == 123.0


def test_integer_device_keyword_is_a_user_index(auto):
    auto.grant(1)
    f = Recorder(torch.zeros(1))
    dispatch(f, (), {"device": 1})
    assert f.calls[0][1] == {"device": CUDA1} and A.device_map_r == {1: CUDA1}


def test_positional_device_text_and_integers(held, gpu):
    host, on_gpu = torch.ones(1), gpu.tensor(2, 1.0)
    f = Recorder(torch.zeros(1))
    A.final_call = None
    dispatch(f, (host, "cuda:0"))
    assert f.calls[-1][0] == (host, CUDA2) and A.final_call is not None
    A.final_call = None
    dispatch(f, (host, 0))  # an integer is never a device here
    assert f.calls[-1][0] == (host, 0) and A.final_call is None
    dispatch(f, (on_gpu, 0))
    assert A.final_call is not None


@pytest.mark.parametrize("first_on_gpu, uses_cuda", [(False, False), (True, True)])
def test_sequence_counts_by_its_first_element(held, gpu, first_on_gpu, uses_cuda):
    a, b = gpu.tensor(2, 1.0), torch.ones(1)
    seq = [a, b] if first_on_gpu else [b, a]
    A.final_call = None
    dispatch(Recorder(torch.zeros(1)), (seq,))
    assert (A.final_call is not None) is uses_cuda


def test_deferred_check_runs_after_a_plain_call_only(auto, monkeypatch):
    checks = []
    monkeypatch.setattr(A, "release_device_if_timeout", classmethod(lambda cls, t: checks.append(t)))
    A.need_check_timeout = 2.0
    dispatch(torch.Tensor.is_floating_point, (torch.ones(1),))
    assert checks == []  # a hooked call leaves it pending
    dispatch(Recorder(1), (torch.ones(1),))
    assert checks == [2.0]


def test_cuda_use_does_not_run_the_deferred_check(held, monkeypatch):
    checks = []
    monkeypatch.setattr(A, "release_device_if_timeout", classmethod(lambda cls, t: checks.append(t)))
    A.need_check_timeout = 2.0
    dispatch(Recorder(torch.zeros(1)), (), {"device": "cuda:0"})
    assert checks == [] and A.need_check_timeout == 2.0


def test_evacuated_arguments_are_restored_first(held, gpu, caplog):
    a = gpu.tensor(2, 1.0, 2.0)
    b = gpu.tensor(2, 3.0)
    for t in (a, b):
        A.tensor_tracer.tensors[t] = CUDA0
    held.clock.now += 5
    A.release_device_if_timeout(2.0)
    assert a.device == b.device == torch.device("cpu")
    f = Recorder(torch.zeros(1))
    dispatch(f, (torch.ones(1),), {"other": a})  # by keyword only: not restored
    assert a.device == torch.device("cpu")
    held.grant(1)
    caplog.set_level(logging.DEBUG, "tovik.pemmet")
    devices = []
    dispatch(lambda pair: devices.append(pair[0].device), ((a, 5),))
    assert devices == [torch.device("cuda", 1)] and b.device == torch.device("cuda", 1)
    assert messages(caplog)[-2:] == ["restore tensors evacuated from 0 to cuda:1", "restore done"]
    assert A.tensor_tracer.evacuated_tensors_map == {}


@pytest.mark.parametrize("wrap, restored", [
    (lambda a, other: ([[other, a]],), True),
    (lambda a, other: ({"k": a},), True),
    (lambda a, other: (torch.ones(1), ("x", (a,))), True),
    (lambda a, other: (other, [other], 3, "cuda"), False),  # traced, but not evacuated
])
def test_evacuated_tensors_are_found_among_nested_arguments(held, gpu, wrap, restored):
    a, other = gpu.tensor(2, 1.0), gpu.tensor(2, 2.0)
    A.tensor_tracer.tensors[a] = CUDA0
    held.clock.now += 5
    A.release_device_if_timeout(2.0)
    A.tensor_tracer.tensors[other] = CUDA0  # traced after the release: not evacuated
    held.grant(1)
    dispatch(Recorder(torch.zeros(1)), wrap(a, other))
    assert (a.device == torch.device("cuda", 1)) is restored
    assert bool(A.tensor_tracer.evacuated_tensors_map) is not restored


def test_results_are_traced_under_the_first_label(held, gpu):
    r1, r2, cpu = gpu.tensor(2, 1.0), gpu.tensor(5, 2.0), torch.ones(1)
    dispatch(Recorder((cpu, [r1, r2])))
    tensors = A.tensor_tracer.tensors
    assert tensors[r1] == tensors[r2] == CUDA0 and cpu not in tensors
    unmapped = gpu.tensor(4, 1.0)
    dispatch(Recorder(unmapped))
    assert tensors[unmapped] == torch.device("cuda", 4)


def test_keyword_map_and_types(auto):
    f = Recorder(0)
    dispatch(f, (1,), None)
    dispatch(f, [2], {})
    assert f.calls == [((1,), {}), ((2,), {})]
    with pytest.raises(TypeError):
        dispatch(f, (), None, types=[])


def test_dispatch_before_init_fails(auto, monkeypatch):
    monkeypatch.delattr(FunctionHook, "func_hooks")
    with pytest.raises(AttributeError):
        dispatch(Recorder(0))


def call_hook(name, func, *args, **kwargs):
    return getattr(FunctionHook, name)(func, (), args, kwargs)


@pytest.mark.parametrize("text, label, expected", [
    ("tensor([1., 2.], device='cuda:3')", CUDA0, "tensor([1., 2.], device='cuda:0')"),
    ("tensor([1., 2.])", CUDA0, "tensor([1., 2.], device='cuda:0')"),
    ("tensor([1, 2], dtype=torch.int32)", CUDA0, "tensor([1, 2], device='cuda:0', dtype=torch.int32)"),
    ("tensor([1., 2.], requires_grad=True)", CUDA0,
     "tensor([1., 2.], requires_grad=True, device='cuda:0')"),
    ("tensor([1., 2.])", None, "tensor([1., 2.])"),
])
def test_hook_tensor_repr(auto, gpu, text, label, expected):
    t = gpu.tensor(3, 1.0, 2.0) if "cuda:3" in text else torch.ones(2)
    if label is not None:
        A.tensor_tracer.tensors[t] = label
    assert call_hook("hook_tensor_repr", Recorder(text), t) == expected


def test_hook_tensor_repr_needs_a_closing_parenthesis(auto):
    t = torch.ones(1)
    A.tensor_tracer.tensors[t] = CUDA0
    with pytest.raises(AssertionError):
        call_hook("hook_tensor_repr", Recorder("tensor[1.]"), t)


def test_hook_tensor_device(auto):
    t, u = torch.ones(1), torch.ones(1)
    A.tensor_tracer.tensors[t] = CUDA0
    real = torch.device("cpu")
    assert call_hook("hook_tensor_device", Recorder(real), t) == CUDA0
    assert call_hook("hook_tensor_device", Recorder(real), u) == real


@pytest.mark.parametrize("args, kwargs, parsed, expected_args, expected_kwargs, expected_first", [
    (("cuda:1",), {}, CUDA2, (CUDA2,), {}, CUDA1),
    ((torch.float64,), {}, None, (torch.float64,), {}, None),
    ((1,), {}, CUDA2, (CUDA2,), {}, CUDA1),
    ((), {"device": "cuda:1", "dtype": None}, CUDA2, (), {"device": CUDA2, "dtype": None}, CUDA1),
])
def test_hook_parse_to(auto, args, kwargs, parsed, expected_args, expected_kwargs, expected_first):
    if parsed is not None:
        auto.grant(2)
    f = Recorder((parsed, None, False, None))
    result = call_hook("hook_parse_to", f, *args, **kwargs)
    assert f.calls == [(expected_args, expected_kwargs)]
    assert result == (expected_first, None, False, None)
    assert auto.names() == (["AllocRequest"] if parsed is not None else [])


def test_hook_parse_to_passes_a_tensor(held, gpu):
    t = gpu.tensor(2, 1.0)
    f = Recorder((CUDA2, torch.float32, False, None))
    assert call_hook("hook_parse_to", f, t)[0] == CUDA0
    assert f.calls[0][0] == (t,)


@pytest.mark.parametrize("lhs_label, rhs_label", [(None, CUDA0), (CUDA1, None), (None, None)])
def test_hook_tensor_data_set(auto, lhs_label, rhs_label):
    lhs, rhs = torch.ones(1), torch.zeros(1)
    tensors = A.tensor_tracer.tensors
    for t, label in ((lhs, lhs_label), (rhs, rhs_label)):
        if label is not None:
            tensors[t] = label
    f = Recorder("done")
    assert call_hook("hook_tensor_data_set", f, lhs, rhs) == "done"
    assert tensors.get(lhs) == rhs_label


def test_hook_tensor_backward_traces_new_grads(auto):
    w = torch.ones(2, requires_grad=True)
    A.tensor_tracer.tensors[w] = CUDA0
    A.final_call = 7.0
    loss = (w * 2).sum()
    call_hook("hook_tensor_backward", torch.Tensor.backward, loss)
    assert A.tensor_tracer.tensors[w.grad] == torch.device("cpu") and A.final_call == 7.0


def test_backward_traces_gradients_of_leaves_that_need_one_later(auto):
    w = torch.ones(2)  # traced while it needs no gradient
    A.tensor_tracer.tensors[w] = CUDA0
    A.tensor_tracer.add_grads()
    w.requires_grad = True
    call_hook("hook_tensor_backward", torch.Tensor.backward, (w * 2).sum())
    assert A.tensor_tracer.tensors[w.grad] == torch.device("cpu")


@pytest.mark.parametrize("args, kwargs, expected_args, expected_kwargs, user", [
    ((), {}, (), {"device": CUDA2}, 0),
    ((1,), {}, (CUDA2,), {}, 1),
    ((), {"device": "cuda:1"}, (), {"device": CUDA2}, 1),
    ((), {"device": None}, (), {"device": CUDA2}, 0),
    ((), {"non_blocking": True}, (), {"non_blocking": True, "device": CUDA2}, 0),
])
def test_hook_tensor_cuda(auto, gpu, args, kwargs, expected_args, expected_kwargs, user):
    auto.grant(2)
    t = torch.ones(1)
    result = gpu.tensor(2, 1.0)
    f = Recorder(result)
    auto.clock.now = 55.0
    assert call_hook("hook_tensor_cuda", f, t, *args, **kwargs) is result
    assert f.calls == [((t, *expected_args), expected_kwargs)]
    assert A.tensor_tracer.tensors[result] == torch.device("cuda", user) and A.final_call == 55.0


def test_hook_tensor_cuda_restores_the_tensor_group(held, gpu, caplog):
    a, b = gpu.tensor(2, 1.0), gpu.tensor(2, 2.0)
    for t in (a, b):
        A.tensor_tracer.tensors[t] = CUDA0
    held.clock.now += 5
    A.release_device_if_timeout(2.0)
    held.grant(1)
    stranger = torch.ones(1)
    call_hook("hook_tensor_cuda", Recorder(gpu.tensor(1, 0.0)), stranger)  # acquires, restores nothing
    assert a.device == torch.device("cpu")
    caplog.set_level(logging.DEBUG, "tovik.pemmet")
    call_hook("hook_tensor_cuda", Recorder(gpu.tensor(1, 0.0)), a, "cuda:0")
    assert a.device == b.device == torch.device("cuda", 1)
    assert "restore tensors evacuated from 0 to cuda:1" in messages(caplog)


def test_nohook_passes_straight_through(auto):
    sentinel = object()
    f = Recorder(sentinel)
    assert call_hook("nohook", f, 1, x=2) is sentinel and f.calls == [((1,), {"x": 2})]


def test_mode_over_real_tensors(auto):
    """The mode active around real CPU tensors: labels shown, dtype moves acquire nothing."""
    t = torch.tensor([1.0, 2.0])
    A.tensor_tracer.tensors[t] = CUDA0
    model = torch.nn.Linear(2, 1)
    with A.hook():
        assert repr(t) == "tensor([1., 2.], device='cuda:0')" and t.device == CUDA0
        assert repr(torch.tensor([3.0])) == "tensor([3.])"
        model.to(torch.float64)
        u = torch.zeros(2)
        u.data = t
        w = torch.ones(2, requires_grad=True)
        A.tensor_tracer.tensors[w] = CUDA0
        (w * t).sum().backward()
    assert auto.names() == [] and A.tensor_tracer.tensors[u] == CUDA0
    assert A.tensor_tracer.is_traced(w.grad)
