"""Records and fixtures of the policy tests: a hand-driven clock, plain device objects, real records.

Test modules import the fixtures they use from here (a conftest.py in this
folder would shadow the suite's own `conftest` module).
"""

import pytest

from halvex.config import Config
from halvex.scheduler import GPUAllocateRequest, GPUReleaseRequest, SchedulerClock

GiB = 2**30


class ManualClock(SchedulerClock):
    """A clock that stands still until a test moves it; counts its reads."""

    def __init__(self, now=0):
        self.now = now
        self.reads = 0

    @property
    def time(self):
        self.reads += 1
        return self.now


class PlainDevice:
    """Any object may stand for a GPU; this one carries what the policies may read.

    Booking calls are recorded in `bookings`, so a test can tell who booked.
    """

    def __init__(self, index, address=None, total_memory=16 * GiB, free_memory=None,
                 resident_memory=0, job_count=0, actual_free_memory=None):
        self.index = index
        if address is not None:
            self.address = address
        self.total_memory = total_memory
        self.free_memory = total_memory if free_memory is None else free_memory
        self.actual_free_memory = (self.free_memory if actual_free_memory is None
                                   else actual_free_memory)
        self.resident_memory = resident_memory
        self.job_count = job_count
        self.refreshes = 0
        self.bookings = []

    def update_actual_free_memory(self):
        self.refreshes += 1

    def allocate(self, peak_memory_usage, resident_memory):
        self.bookings.append(("allocate", peak_memory_usage, resident_memory))
        self.job_count += 1

    def release(self, peak_memory_usage, resident_memory):
        self.bookings.append(("release", peak_memory_usage, resident_memory))
        self.job_count -= 1

    def __repr__(self):
        return f"d{self.index}"


def request(count=1, **kw):
    """A real allocation request; keywords as GPUAllocateRequest takes them."""
    return GPUAllocateRequest(kw.pop("job_id", "job"), count, **kw)


def release(allocate_request):
    return GPUReleaseRequest(allocate_request)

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
