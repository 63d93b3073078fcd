"""The fake NVML: its structures match the installed pynvml's, and it reads its file only after a change."""

import ctypes
import os

import pynvml
import pytest

from conftest import FAKE_NVML, gpu


@pytest.mark.parametrize("name, ctype", [
    ("nvmlPciInfo_t", pynvml.nvmlPciInfo_t),
    ("nvmlMemory_t", pynvml.c_nvmlMemory_t),
    ("nvmlMemory_v2_t", pynvml.c_nvmlMemory_v2_t),
    ("nvmlProcessInfo_t", pynvml.c_nvmlProcessInfo_t),
    ("nvmlProcessUtilizationSample_t", pynvml.c_nvmlProcessUtilizationSample_t),
])
def test_struct_sizes(name, ctype):
    size = ctypes.CDLL(str(FAKE_NVML)).fakeNvmlStructSize
    size.restype = ctypes.c_ulong
    assert size(name.encode()) == ctypes.sizeof(ctype)


def test_process_queries(nvml):
    import os
    from conftest import gpu
    nvml.set([gpu(0, processes=[{"pid": "self", "used_memory": 512, "sm_util": 7},
                                {"pid": 1, "used_memory": 64, "sm_util": 0}])])
    pynvml.nvmlInit()
    handle = pynvml.nvmlDeviceGetHandleByUUID(nvml.uuids()[0])
    procs = pynvml.nvmlDeviceGetComputeRunningProcesses(handle)
    assert [(p.pid, p.usedGpuMemory) for p in procs] == [(os.getpid(), 512), (1, 64)]
    samples = pynvml.nvmlDeviceGetProcessUtilization(handle, 0)
    assert [(s.pid, s.smUtil) for s in samples] == [(os.getpid(), 7), (1, 0)]
    from tovik import metrics
    assert metrics.get_gpu_memory_used_by_process_nvml(nvml.uuids()[0], os.getpid()) == 512
    assert metrics.get_gpu_utilization_by_process(nvml.uuids()[0], os.getpid()) == 7
    assert metrics.get_gpu_utilization_by_process(nvml.uuids()[0], 999_999) is None
    pynvml.nvmlShutdown()


def parses():
    count = ctypes.CDLL(str(FAKE_NVML)).fakeNvmlConfigParses
    count.restype = ctypes.c_ulong
    return count()


def backdate(path, seconds=60):
    then = os.stat(path).st_mtime_ns - seconds * 10**9
    os.utime(path, ns=(then, then))


def name_of_first_gpu():
    return pynvml.nvmlDeviceGetName(pynvml.nvmlDeviceGetHandleByIndex(0))


@pytest.fixture
def started(nvml):
    pynvml.nvmlInit()
    yield nvml
    pynvml.nvmlShutdown()


def test_an_unchanged_file_is_parsed_once(started):
    started.gpus(64)
    backdate(started.path)
    before = parses()
    for _ in range(20):
        assert pynvml.nvmlDeviceGetCount() == 64
    assert parses() - before == 1


def rewrite_same_size(nvml):
    nvml.set([gpu(0, name="Fake GPX")])


def replace_keeping_times(nvml):
    """A new file of the same size and modification time, renamed over the old one."""
    st = os.stat(nvml.path)
    fresh = nvml.path.with_suffix(".new")
    fresh.write_text(nvml.path.read_text().replace("Fake GPU", "Fake GPX"))
    os.utime(fresh, ns=(st.st_atime_ns, st.st_mtime_ns))
    os.replace(fresh, nvml.path)


@pytest.mark.parametrize("settled, change", [
    (False, rewrite_same_size),      # within the timestamp granularity of the last read
    (True, rewrite_same_size),
    (True, replace_keeping_times),   # another inode, same size and modification time
    (True, lambda nvml: nvml.set([gpu(0, name="Fake GPU, renamed")])),
], ids=["same size at once", "same size later", "replaced", "other size"])
def test_a_changed_file_is_read_again(started, settled, change):
    started.set([gpu(0)])
    if settled:
        backdate(started.path)
    assert name_of_first_gpu() == "Fake GPU"
    change(started)
    assert name_of_first_gpu() != "Fake GPU"
