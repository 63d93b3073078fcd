"""The tensor tracer: storage keys, in-place moves, evacuation and restoration (fake GPU)."""

import gc
import logging

import pytest
import torch

from automatic_support import gpu  # noqa: F401 (fixtures)
from tovik import virel
from tovik.virel import PyTorchTensorTracer

CPU = torch.device("cpu")
GPU3 = torch.device("cuda", 3)
LEFTOVER = "There may be untracked tensors and some views may be broken. (1 storage refs. remain) "


def layout(t):
    return (tuple(t.size()), t.stride(), t.storage_offset(), t.dtype)


def test_module_level():
    assert virel.use_storage_as_key is True  # torch here is >= 2.2
    s = torch.zeros(2).untyped_storage()
    assert virel.get_storage_key(s) is s
    assert type(virel.make_storage_dict()).__name__ == "WeakIdKeyDictionary"
    assert [m for m in vars(PyTorchTensorTracer) if not m.startswith("__")] == [
        "canonicalize_device", "move_tensors", "register_untraced_tensors", "evacuate_tensors",
        "restore_tensors", "is_traced", "get_evacuated_device", "is_evacuated", "print_tensors",
        "add_grads"]


@pytest.mark.parametrize("given, expected", [("cuda:1", torch.device("cuda", 1)), ("cpu", CPU)])
def test_canonicalize_device(given, expected):
    tr = PyTorchTensorTracer()
    assert tr.canonicalize_device(given) == expected
    assert tr.canonicalize_device(GPU3) is GPU3
    with pytest.raises(RuntimeError, match="^cuda device index must be specified$"):
        tr.canonicalize_device("cuda")


def test_round_trip_keeps_objects_sharing_and_layout(gpu, caplog):
    """A base, a strided view and a slice of one storage, plus a tensor of its own."""
    base = torch.arange(12, dtype=torch.float64).reshape(3, 4).clone()
    view = base[1:, ::2]
    flat = base.view(-1)[5:9]
    other = torch.tensor([7, 8], dtype=torch.int32)
    group = [base, view, flat, other]
    before = [layout(t) for t in group]
    values = [t.clone() for t in group]
    tr = PyTorchTensorTracer()
    caplog.set_level(logging.WARNING, "tovik.virel")

    moved = tr.move_tensors(iter(group), CPU, GPU3)
    assert gpu.copies["cuda"] == [3, 3]  # one copy per storage, on the destination's index
    assert all(t.device == GPU3 for t in group) and len(moved) == 4
    assert all(t in moved for t in group)
    assert [layout(t) for t in group] == before
    assert base.untyped_storage() is view.untyped_storage() is flat.untyped_storage()
    base[1, :2] = -1.0  # still one storage: the views see the write
    assert view[0, 0] == -1.0 and flat[0] == -1.0
    base[1, :2] = torch.tensor([4.0, 5.0], dtype=torch.float64)

    back = tr.move_tensors(moved.keys(), GPU3, CPU)
    assert gpu.copies["cpu"] == 2 and len(back) == 4
    assert all(t.device == CPU for t in group)
    assert [layout(t) for t in group] == before
    assert all(torch.equal(t, v) for t, v in zip(group, values))
    assert caplog.records == []


def test_skips_and_duplicates(gpu):
    tr = PyTorchTensorTracer()
    on_gpu = gpu.tensor(3, 1.0, 2.0)
    host = torch.ones(2)
    moved = tr.move_tensors([on_gpu, host, host], CPU, GPU3)
    assert list(moved.keys()) == [host] and gpu.copies["cuda"] == [3]
    assert len(tr.move_tensors([on_gpu, host], GPU3, GPU3)) == 0
    assert len(tr.move_tensors([], CPU, GPU3)) == 0


def test_view_without_its_base_warns_and_leaves_the_base(gpu, caplog):
    base = torch.arange(6.0)
    view = base[2:]
    caplog.set_level(logging.WARNING, "tovik.virel")
    PyTorchTensorTracer().move_tensors([view], CPU, GPU3)
    assert view.device == GPU3 and base.device == CPU
    assert [r.getMessage() for r in caplog.records] == [LEFTOVER]


@pytest.mark.parametrize("stray, dst, message", [
    (torch.device("cuda", 5), GPU3,
     "A tensor is on cuda:5. This device is neither source(cpu) nor destination(cuda:3)."),
])
def test_tensor_on_a_third_device_stops_the_move(gpu, stray, dst, message):
    first, third = torch.ones(2), gpu.tensor(stray.index, 1.0)
    last = torch.ones(2)
    with pytest.raises(RuntimeError) as e:
        PyTorchTensorTracer().move_tensors([first, third, last], CPU, dst)
    assert str(e.value) == message
    assert first.device == dst and last.device == CPU


def test_unsupported_destination_touches_nothing():
    taken = []

    def tensors():
        taken.append(1)
        yield torch.ones(1)

    with pytest.raises(RuntimeError, match=r"^Device type \(meta\) is not supported$"):
        PyTorchTensorTracer().move_tensors(tensors(), CPU, torch.device("meta"))
    assert taken == []


def test_moved_set_and_tracer_hold_tensors_weakly(gpu):
    tr = PyTorchTensorTracer()
    t = gpu.tensor(3, 1.0)
    tr.tensors[t] = torch.device("cuda", 0)
    tr.evacuate_tensors(0, "cuda:3")
    assert tr.get_evacuated_device(t) == 0
    del t
    gc.collect()
    assert len(tr.tensors) == 0 and len(tr.evacuated_tensors_map[0]) == 0


def test_evacuate_and_restore(gpu, caplog):
    tr = PyTorchTensorTracer()
    user0 = torch.device("cuda", 0)
    a = gpu.tensor(3, 1.0, 2.0, 3.0)
    v = a[1:]
    host = torch.ones(2)
    for t in (a, v, host):
        tr.tensors[t] = user0
    caplog.set_level(logging.DEBUG, "tovik.virel")

    tr.evacuate_tensors(0.9, GPU3)  # the index is truncated to 0
    assert a.device == v.device == CPU and a.untyped_storage() is v.untyped_storage()
    assert tr.get_evacuated_device(a) == tr.get_evacuated_device(v) == 0
    assert tr.get_evacuated_device(host) is None and not tr.is_evacuated(host)
    assert all(tr.tensors[t] == user0 and tr.is_traced(t) for t in (a, v, host))
    assert gpu.copies["cpu"] == 1

    b = gpu.tensor(3, 5.0)
    tr.tensors[b] = user0
    tr.evacuate_tensors(0, "cuda:3")  # a second evacuation adds to the group
    assert set(map(id, tr.evacuated_tensors_map[0].keys())) == {id(a), id(v), id(b)}
    tr.evacuate_tensors(1, "cuda:3")  # nothing left there: an empty group
    assert len(tr.evacuated_tensors_map[1]) == 0

    tr.restore_tensors(0, "cuda:4")
    assert list(tr.evacuated_tensors_map) == [1]
    assert a.device == v.device == b.device == torch.device("cuda", 4)
    assert host.device == CPU and gpu.copies["cuda"] == [4, 4]
    assert a.untyped_storage() is v.untyped_storage() and v.tolist() == [2.0, 3.0]
    assert caplog.records == []


def test_restore_failures_change_nothing():
    tr = PyTorchTensorTracer()
    tr.evacuated_tensors_map[0] = virel.WeakIdKeyDictionary()
    with pytest.raises(RuntimeError, match="cuda device index must be specified"):
        tr.restore_tensors(0, "cuda")
    with pytest.raises(KeyError):
        tr.restore_tensors(2, "cuda:1")
    with pytest.raises(TypeError):
        tr.restore_tensors(None, "cuda:1")
    assert list(tr.evacuated_tensors_map) == [0]


def test_evacuate_error_records_nothing(gpu):
    tr = PyTorchTensorTracer()
    stray = gpu.tensor(5, 1.0)
    tr.tensors[stray] = torch.device("cuda", 0)
    with pytest.raises(RuntimeError, match="neither source"):
        tr.evacuate_tensors(0, "cuda:3")
    assert tr.evacuated_tensors_map == {}


def test_register_untraced_tensors(gpu, caplog):
    tr = PyTorchTensorTracer()
    base = gpu.tensor(3, 1.0, 2.0, 3.0, 4.0)
    v1, v2 = base[1:], base[:2]
    host_base = torch.ones(3)
    host_view = host_base[1:]
    for t in (v1, v2, host_view):
        tr.tensors[t] = torch.device("cuda", 0)
    user = torch.device("cuda", 7)
    caplog.set_level(logging.DEBUG, "tovik.virel")
    tr.register_untraced_tensors({3: user})
    assert tr.tensors[base] is user and len(tr.tensors) == 4
    tr.register_untraced_tensors({3: user})  # the base is traced now
    assert [r.getMessage() for r in caplog.records] == ["register 1 tensors", "register 0 tensors"]

    other = gpu.tensor(6, 1.0, 2.0)
    other_view = other[1:]
    tr.tensors[other_view] = torch.device("cuda", 0)
    with pytest.raises(KeyError):
        tr.register_untraced_tensors({3: user})
    with pytest.raises(TypeError):
        tr.register_untraced_tensors(type("D", (dict,), {})({6: user}))


def test_add_grads():
    tr = PyTorchTensorTracer()
    w = torch.ones(2, requires_grad=True)
    no_grad = torch.ones(2, requires_grad=True)
    (w * 2).sum().backward()
    inner = w * 3  # not a leaf
    inner.retain_grad()
    inner.sum().backward()
    for t in (w, no_grad, inner):
        tr.tensors[t] = torch.device("cuda", 0)
    tr.add_grads()
    assert tr.tensors[w.grad] == CPU and not tr.is_traced(inner.grad)
    tr.tensors[w.grad] = torch.device("cuda", 3)
    tr.add_grads()  # an already traced gradient keeps its device
    assert tr.tensors[w.grad] == torch.device("cuda", 3) and len(tr.tensors) == 4


def backward_outside(t):
    (t * 2).sum().backward()


def grad_after_a_look(tr, t):
    """Gradient made after add_grads has already looked at the leaf."""
    tr.add_grads()
    backward_outside(t)


def grad_replaced(tr, t):
    """The traced gradient dropped and a new one made."""
    backward_outside(t)
    tr.add_grads()
    t.grad = None
    backward_outside(t)


def grad_among_many_writes(tr, t):
    """The leaf written once, then many other tensors written before add_grads."""
    backward_outside(t)
    keep = [torch.ones(1) for _ in range(3000)]
    for k in keep:
        tr.tensors[k] = CPU
    tr.tensors[t] = CPU
    del keep[::2]  # some of the written tensors die before add_grads


def map_replaced(tr, t):
    """The tracer's `tensors` replaced by a plain weak identity map."""
    tr.tensors = virel.WeakIdKeyDictionary()
    tr.tensors[t] = CPU
    backward_outside(t)


@pytest.mark.parametrize("scenario", [grad_after_a_look, grad_replaced, grad_among_many_writes,
                                      map_replaced])
def test_add_grads_finds_every_new_gradient(scenario):
    tr = PyTorchTensorTracer()
    w = torch.ones(2, requires_grad=True)
    tr.tensors[w] = torch.device("cuda", 0)
    scenario(tr, w)
    tr.add_grads()
    assert tr.is_traced(w.grad) and tr.tensors[w.grad] == CPU


@pytest.mark.parametrize("other", [1, "x", None, torch.device("cpu")])
def test_queries_accept_any_object(other):
    tr = PyTorchTensorTracer()
    tr.evacuated_tensors_map[0] = virel.WeakIdKeyDictionary()
    assert type(tr.tensors) is virel.WeakIdKeyDictionary
    assert not tr.is_traced(other) and tr.get_evacuated_device(other) is None
    assert not tr.is_evacuated(other)


def test_print_tensors(gpu, capsys):
    tr = PyTorchTensorTracer()
    tr.print_tensors()
    assert capsys.readouterr().out == "-" * 18 + "\n" + "-" * 18 + "\n"
    t = gpu.tensor(3, 1.0, 2.0)
    tr.tensors[t] = torch.device("cuda", 0)
    tr.evacuate_tensors(0, GPU3)
    tr.print_tensors()
    line = capsys.readouterr().out.splitlines()[1]
    assert line.startswith(f"tensor(id={id(t)}, device=cpu, dtype=torch.float32, numel=2,use_count=")
    assert line.endswith(f", storage_id={id(t.untyped_storage())},evacuated=True)")
