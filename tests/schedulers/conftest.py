"""Fixtures of the policy tests."""

import pytest

from halvex.config import Config
from sched_records import ManualClock


@pytest.fixture
def clock():
    return ManualClock()


@pytest.fixture
def config():
    return Config()


@pytest.fixture
def nv_devices(nvml):
    """`nv_devices(n, **gpu_kw)`: n real NvGPUDevice records over the fake NVML."""
    from halvex.drevan import DeviceFinder

    def make(n, **kw):
        nvml.gpus(n, **kw)
        return DeviceFinder().find_devices()

    return make
