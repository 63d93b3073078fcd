"""The fake NVML's structures match the ctypes definitions of the installed pynvml."""

import ctypes

import pynvml
import pytest

from conftest import FAKE_NVML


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
