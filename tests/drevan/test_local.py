"""Local GPUs over the real pynvml and the fake NVML."""

import logging
import socket
import textwrap
import types

import pynvml
import pytest

from conftest import gpu, run_python
from halvex import drevan


def uuids(records):
    return [r.uuid for r in records]


@pytest.mark.parametrize("gpu_list, indices", [
    (None, [0, 1, 2]), ([], [0, 1, 2]), ([2, 0], [2, 0]), ([1, 1], [1, 1]),
])
def test_index_selection(nvml, hooks, gpu_list, indices):
    nvml.gpus(3)
    records = drevan.DeviceFinder(gpu_list).find_devices()
    assert [r.index for r in records] == indices
    assert uuids(records) == [nvml.uuids()[i] for i in indices]
    assert all(type(r) is drevan.NvGPUDevice for r in records)
    assert len({id(r) for r in records}) == len(records)  # duplicates are distinct records


def test_record_fields_from_nvml(nvml, hooks):
    nvml.set([gpu(0, total=8192, free=1000)])
    (r,) = drevan.DeviceFinder().find_devices()
    assert (r.name, r.index, r._bus_id, r.total_memory) == ("Fake GPU", 0, "00000000:01:00.0", 8192)
    assert r.free_memory == r.actual_free_memory == 8192  # measured only by a refresh
    assert r.address == socket.gethostbyname(socket.gethostname())
    assert r._handle is not None


def test_gpu_list_kept_as_given(nvml, hooks):
    chosen = [0]
    assert drevan.DeviceFinder(chosen)._gpu_list is chosen
    with pytest.raises(TypeError):
        drevan.DeviceFinder((0, 1))
    with pytest.raises(TypeError):
        drevan.DeviceFinder._find_devices_nvml((0,))


def test_out_of_range_index_raises(nvml, hooks):
    nvml.gpus(2)
    with pytest.raises(pynvml.NVMLError):
        drevan.DeviceFinder([0, 2]).find_devices()


def test_no_gpus(nvml, hooks):
    assert drevan.DeviceFinder().find_devices() == []
    assert drevan.DeviceFinder._query_device_count() == 0


def test_count_failure_passes_through(nvml, hooks):
    nvml.gpus(1).set(fail={"count": 999})
    with pytest.raises(pynvml.NVMLError):
        drevan.DeviceFinder().find_devices()


def test_each_finder_registers_its_exit_hook(nvml, hooks):
    for _ in range(3):
        drevan.DeviceFinder()
    assert hooks == [drevan.DeviceFinder._cleanup_nvml] * 3


def test_start_failure(nvml, hooks, caplog):
    nvml.set(fail={"init": 9})
    with caplog.at_level(logging.DEBUG):
        finder = drevan.DeviceFinder()
    assert isinstance(finder, drevan.DeviceFinder)
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("halvex.drevan", logging.ERROR, "Failed nvml initialization: NVMLError Driver Not Loaded")]
    assert hooks == []


def test_start_failure_then_find_raises_and_hooks_at_exit(nvml, tmp_path):
    code = textwrap.dedent("""
        import pynvml
        from halvex import drevan
        f = drevan.DeviceFinder()
        try:
            f.find_devices()
        except pynvml.NVMLError as e:
            print("raised", type(e).__name__)
    """)
    nvml.gpus(1).set(fail={"init": 9})
    out = run_python(code, nvml.env(), tmp_path)
    assert out.stdout.strip() == "raised NVMLError_Uninitialized"
    assert "Failed nvml initialization: NVMLError Driver Not Loaded" in out.stderr
    assert not nvml.log.exists()

    nvml.set(fail={})
    out = run_python("from halvex import drevan\nfor _ in range(3): drevan.DeviceFinder()", nvml.env(), tmp_path)
    assert out.returncode == 0, out.stderr
    lines = [line.split()[0] for line in nvml.log.read_text().splitlines()]
    assert lines == ["nvmlInit"] * 3 + ["nvmlShutdown"] * 3


def test_refresh(nvml, hooks, caplog):
    nvml.set([gpu(0, total=8192, free=5000)])
    (r,) = drevan.DeviceFinder().find_devices()
    r.allocate(1000, None)
    with caplog.at_level(logging.INFO, logger="halvex.drevan"):
        assert r.update_actual_free_memory() is None
    assert r.actual_free_memory == 5000
    assert [m.getMessage() for m in caplog.records] == [
        f"Updated GPU free memory info: GPU:{r.uuid} predicted: 7192 actual: 5000"]

    caplog.clear()
    nvml.set([gpu(0, total=8192, free=10, fail_memory=999)])
    r.update_actual_free_memory()
    assert r.actual_free_memory == 5000
    assert [(m.levelno, m.getMessage()) for m in caplog.records] == [
        (logging.ERROR, f"Failed to get the information from '{r.uuid}': NVMLError (Unknown Error)")]


def test_record_needs_a_known_uuid(nvml, hooks):
    nvml.gpus(1)
    drevan.DeviceFinder()
    with pytest.raises(pynvml.NVMLError):
        drevan.NvGPUDevice("n", "GPU-unknown", 0, "b", 1)
    with pytest.raises(TypeError):
        drevan.NvGPUDevice("n", nvml.uuids()[0], "0", "b", 1)


def test_loading_starts_nothing(nvml, tmp_path):
    nvml.gpus(1)
    out = run_python("import halvex.drevan, sys; print(sorted(k for k in vars(halvex.drevan) if not k.startswith('__')))",
                     nvml.env(), tmp_path)
    assert out.returncode == 0, out.stderr
    assert not nvml.log.exists()
    assert "_logger" in out.stdout and "DeviceFinder" in out.stdout


def test_refresh_asks_a_replaced_memory_query(nvml, hooks, monkeypatch):
    nvml.set([gpu(0, total=8192, free=5000)])
    (r,) = drevan.DeviceFinder().find_devices()
    asked = []

    def query(handle, version=None):
        asked.append(version)
        return types.SimpleNamespace(free=123)

    with monkeypatch.context() as m:
        m.setattr(pynvml, "nvmlDeviceGetMemoryInfo", query)
        r.update_actual_free_memory()
    assert (r.actual_free_memory, asked) == (123, [pynvml.nvmlMemory_v2])
    r.update_actual_free_memory()
    assert r.actual_free_memory == 5000
