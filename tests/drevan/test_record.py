"""The GPU record's bookkeeping, conversions and argument rules, on both concrete kinds."""

import decimal

import pytest

from halvex import drevan
from halvex.proto import halvex_pb2 as pb2

T = 10_000


class Plain(drevan.GPUDevice):
    """The base record with its four abstract members supplied."""

    actual_free_memory = property(lambda self: None)
    address = property(lambda self: "127.0.0.1")

    def update_actual_free_memory(self):
        pass

    def get_resident_memory_of_proc(self, pid):
        return 0


class Client:
    address = "127.0.0.1"


def remote(total=T):
    return drevan.RemoteGPUDevice(Client(), "Fake GPU", "GPU-1", 0, "00:01.0", total)


def test_new_record_state():
    r = Plain("Fake GPU", "GPU-1", 2, "00:01.0", T)
    assert (r.name, r.uuid, r.gpu_uuid, r.index, r.total_memory) == ("Fake GPU", "GPU-1", "GPU-1", 2, T)
    assert (r.free_memory, r.used_memory, r.resident_memory, r.job_count, r.is_free) == (T, 0, 0, 0, True)
    assert str(r) == "GPU-1"
    assert list(vars(r)) == ["_name", "_uuid", "_index", "_bus_id", "_total_memory",
                             "_free_memory", "_resident_memory", "_job_count"]


@pytest.mark.parametrize("ops, free, jobs", [
    ([("allocate", None, None)], 0, 1),
    ([("allocate", 0, 300)], 0, 1),
    ([("allocate", False, 300)], 0, 1),
    ([("allocate", 4000, None)], T - 4000, 1),
    ([("allocate", 4000, 1000)], T - 3000, 1),
    ([("allocate", 1000, 4000)], T + 3000, 1),               # resident above peak raises it
    ([("allocate", 4000, 1000), ("release", 4000, 1000)], T, 0),
    ([("release", 4000, 1000)], T + 3000, -1),               # job count goes below 0
    ([("allocate", 4000, None), ("release", None, 77)], T, 0),  # missing peak: total - resident
    ([("allocate_resident_memory", 700), ("allocate", 4000, 700)], T - 4000, 1),
    ([("allocate_resident_memory", 700), ("release", None, 0)], T - 700, -1),
    ([("allocate_resident_memory", 700), ("release_resident_memory", 700)], T, 0),
])
def test_booking_table(ops, free, jobs):
    r = Plain("n", "u", 0, "b", T)
    for name, *args in ops:
        assert getattr(r, name)(*args) is None
    assert (r.free_memory, r.job_count) == (free, jobs)
    assert r.used_memory == T - free
    assert r.is_free == (free == T)


def test_resident_booking():
    r = Plain("n", "u", 0, "b", T)
    r.allocate_resident_memory(700)
    assert (r.resident_memory, r.free_memory, r.used_memory, r.is_free, r.job_count) == (700, T - 700, 700, False, 0)


def test_release_without_peak_ignores_other_jobs():
    r = Plain("n", "u", 0, "b", T)
    r.allocate(3000, None)
    r.allocate(2000, None)
    r.release(None, None)
    assert (r.free_memory, r.job_count, r.is_free) == (T, 1, True)


@pytest.mark.parametrize("value, stored", [(3.9, 3), (-3.9, -3), (True, 1), (False, 0),
                                           (decimal.Decimal("7.5"), 7), (2**70, 2**70)])
def test_integer_conversion(value, stored):
    r = Plain("n", "u", value, "b", value)
    assert r.index == stored and type(r.index) is int
    assert r.total_memory == stored and r.free_memory == stored
    r.allocate_resident_memory(value)
    assert r.resident_memory == stored


@pytest.mark.parametrize("args", [
    (None, "u", 0, "b", T), ("n", b"u", 0, "b", T), ("n", "u", "5", "b", T),
    ("n", "u", 0, "b", "10000"), ("n", "u", None, "b", T), ("n", "u", 0, None, T),
    ("n", "u", 1j, "b", T), ("n", "u", [1], "b", T),
])
def test_constructor_refuses(args):
    with pytest.raises(TypeError):
        Plain(*args)


def test_constructor_keywords_and_arity():
    r = Plain(name="n", uuid="u", index=1, bus_id="b", total_memory=5)
    assert (r.index, r.total_memory) == (1, 5)
    with pytest.raises(TypeError):
        Plain("n", "u", 1, "b")
    with pytest.raises(TypeError):
        Plain("n", "u", 1, "b", 5, 6)


@pytest.mark.parametrize("call", [
    lambda r: r.allocate("5", None), lambda r: r.allocate(None, b"1"), lambda r: r.release("1", 1),
    lambda r: r.allocate_resident_memory(None), lambda r: r.release_resident_memory("1"),
    lambda r: r.allocate(1), lambda r: r.get_resident_memory_of_proc(None),
])
def test_booking_argument_errors(call):
    r = remote()
    with pytest.raises(TypeError):
        call(r)
    assert (r.free_memory, r.job_count, r.resident_memory) == (T, 0, 0)


def test_abstract_members():
    assert drevan.GPUDevice.__abstractmethods__ == frozenset(
        {"actual_free_memory", "update_actual_free_memory", "address", "get_resident_memory_of_proc"})
    with pytest.raises(TypeError):
        drevan.GPUDevice("n", "u", 0, "b", T)
    assert issubclass(drevan.NvGPUDevice, drevan.GPUDevice)
    assert drevan.NvGPUDevice.__abstractmethods__ == frozenset()
    assert drevan.RemoteGPUDevice.__abstractmethods__ == frozenset()
    # Only an explicit call reaches the base bodies, which do nothing.
    r = remote()
    assert drevan.GPUDevice.update_actual_free_memory(r) is None
    assert drevan.GPUDevice.get_resident_memory_of_proc(r, 1) is None


def test_identity_only():
    a, b = Plain("n", "u", 0, "b", T), Plain("n", "u", 0, "b", T)
    assert a != b and a == a and len({a, b}) == 2


def test_conversions():
    r = remote()
    r.allocate(T + 5, None)
    msg = r.to_pb2_gpu_device()
    assert isinstance(msg, pb2.GPUDevice)
    assert (msg.name, msg.uuid, msg.index, msg.bus_id, msg.total_memory, msg.free_memory) == (
        "Fake GPU", "GPU-1", 0, "00:01.0", T, -5)
    info = r.to_gpu_info()
    assert isinstance(info, pb2.GPUInfo) and (info.gpu_uuid, info.bus_id) == ("GPU-1", "00:01.0")
    assert [f.name for f, _ in info.ListFields()] == ["gpu_uuid", "bus_id"]


def test_docs():
    g = drevan.GPUDevice
    assert g.__init__.__doc__ == "Initialize this GPU device."
    assert g.is_free.__doc__ == "Return True if GPU device is free, otherwise False."
    assert g.actual_free_memory.__doc__.splitlines()[-1] == "Should be implemented at child classes"
    assert drevan.NvGPUDevice.__doc__ == "Nvidia GPU Device"
    assert drevan.DeviceFinder.find_devices.__doc__ == "Find GPU devices on the system"


# Measured free memory of the two kinds: (operations, expected actual_free_memory)
MEASURED = [
    ([("allocate", 4000, 1000)], T - 3000),
    ([("allocate", 4000, None)], T - 4000),
    ([("allocate", None, 1000)], 0),
    ([("allocate", 0, 1000)], 0),
    ([("release", 4000, 1000)], T + 3000),
    ([("allocate", 4000, None), ("release", None, 1000)], T),
    ([("allocate_resident_memory", 500)], T),
    ([("allocate_resident_memory", 500), ("release_resident_memory", 500)], T + 500),
    ([("allocate_resident_memory", 500), ("release", None, 0)], T),
]


def nv_record(nvml):
    from conftest import gpu
    nvml.set([gpu(0, total=T)])
    drevan.DeviceFinder()  # NVML must be started before a record is built
    return drevan.NvGPUDevice("Fake GPU", nvml.uuids()[0], 0, "b", T)


@pytest.mark.parametrize("ops, actual", MEASURED)
@pytest.mark.parametrize("kind", ["nv", "remote"])
def test_measured_free_memory(kind, ops, actual, nvml):
    r = nv_record(nvml) if kind == "nv" else remote()
    assert r.actual_free_memory == T
    for name, *args in ops:
        getattr(r, name)(*args)
    assert r.actual_free_memory == actual


@pytest.mark.parametrize("kind", ["nv", "remote"])
def test_kinds_release_without_peak(kind, nvml):
    r = nv_record(nvml) if kind == "nv" else remote()
    r.allocate_resident_memory(600)
    r.allocate(2000, 600)
    r.release(None, 600)
    assert (r.actual_free_memory, r.free_memory) == (T, T - 600)


@pytest.mark.parametrize("kind", ["nv", "remote"])
def test_resident_memory_of_any_process(kind, nvml):
    r = nv_record(nvml) if kind == "nv" else remote()
    assert r.get_resident_memory_of_proc(0) == 1073741824
    assert r.get_resident_memory_of_proc(999_999_999) == 1073741824
    assert r.get_resident_memory_of_proc(3.5) == 1073741824
    with pytest.raises(TypeError):
        r.get_resident_memory_of_proc(None)


def test_python_subclass_overrides_and_super(nvml, caplog):
    class Counting(drevan.RemoteGPUDevice):
        def allocate(self, peak_memory_usage, resident_memory):
            self.calls = getattr(self, "calls", 0) + 1
            return super().allocate(peak_memory_usage, resident_memory)

    r = Counting(Client(), "n", "u", 0, "b", T)
    r.allocate(100, None)
    assert (r.calls, r.free_memory, r.actual_free_memory, r.job_count) == (1, T - 100, T - 100, 1)
    assert not caplog.records


def own_members(cls):
    return [k for k in vars(cls) if not k.startswith("_") or k in ("__init__", "__str__")]


def test_member_order():
    assert own_members(drevan.GPUDevice) == [
        "__init__", "__str__", "name", "uuid", "index", "gpu_uuid", "total_memory", "used_memory",
        "free_memory", "resident_memory", "is_free", "job_count", "to_gpu_info", "to_pb2_gpu_device",
        "actual_free_memory", "update_actual_free_memory", "address", "allocate", "release",
        "allocate_resident_memory", "release_resident_memory", "get_resident_memory_of_proc"]
    assert own_members(drevan.NvGPUDevice) == [
        "__init__", "actual_free_memory", "update_actual_free_memory", "address", "allocate",
        "release", "release_resident_memory", "get_resident_memory_of_proc"]
    assert own_members(drevan.RemoteGPUDevice) == [
        "__init__", "actual_free_memory", "update_actual_free_memory", "allocate", "release",
        "address", "release_resident_memory", "get_resident_memory_of_proc"]
