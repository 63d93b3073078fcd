"""Per-process GPU metrics through NVML."""

import pynvml

_started = False


def _ensure_nvml():
    global _started
    if not _started:
        pynvml.nvmlInit()
        _started = True


def get_gpu_memory_used_by_process_nvml(gpu_uuid, pid):
    """Bytes of GPU memory that process `pid` uses on GPU `gpu_uuid`, or None when unknown."""
    try:
        _ensure_nvml()
        handle = pynvml.nvmlDeviceGetHandleByUUID(gpu_uuid)
        for proc in pynvml.nvmlDeviceGetComputeRunningProcesses(handle):
            if proc.pid == pid:
                return proc.usedGpuMemory
    except pynvml.NVMLError:
        return None
    return None


def get_gpu_utilization_by_process(gpu_uuid, pid):
    """SM utilisation (percent) of GPU `gpu_uuid` by process `pid`, or None when unknown."""
    try:
        _ensure_nvml()
        handle = pynvml.nvmlDeviceGetHandleByUUID(gpu_uuid)
        samples = pynvml.nvmlDeviceGetProcessUtilization(handle, 0)
    except pynvml.NVMLError:
        return None
    for sample in samples:
        if sample.pid == pid:
            return sample.smUtil
    return None
