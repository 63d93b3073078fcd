"""What every scheduling policy keeps: a table over the policy classes."""

import pytest

from sched_records import PlainDevice, clock, config, nv_devices, request  # noqa: F401 (fixtures)
from side_by_side import policy_class
from halvex.scheduler import GPUAllocateRequest, GPUReleaseRequest, Scheduler
from halvex.schedulers import SCHEDULERS


# Every policy of the registry runs every contract case.
@pytest.fixture(params=sorted(SCHEDULERS))
def policy_cls(request):
    return policy_class(request.param)


class Unbooked(GPUAllocateRequest):
    """A request whose completion books nothing, so any booking seen came from the policy."""

    def complete(self, gpu_devices, time):
        self.allocated_gpu_devices = list(gpu_devices)
        self.last_gpu_allocated_time = time
        self.is_completed = True


class UnbookedRelease(GPUReleaseRequest):
    def complete(self, time):
        self.released_time = time
        self.is_completed = True


def test_is_a_scheduler_and_calls_the_base_constructor_first(policy_cls, config, clock, monkeypatch):
    seen = []
    original = Scheduler.__init__

    def spy(self, *args):
        seen.append((dict(vars(self)), args))
        original(self, *args)

    monkeypatch.setattr(Scheduler, "__init__", spy)
    devices = [PlainDevice(0), PlainDevice(1)]
    policy = policy_cls(config, devices, clock)
    assert isinstance(policy, Scheduler)
    assert seen == [({}, (config, devices, clock))]
    assert policy.all_gpu_devices is devices and policy._all_gpu_devices is devices
    assert devices == policy.all_gpu_devices and len(devices) == 2  # the caller's list untouched


@pytest.mark.parametrize("state", ["never queued", "granted", "cancelled"])
def test_cancelling_a_request_that_is_not_queued_raises_value_error(policy_cls, config, clock, state):
    policy = policy_cls(config, [PlainDevice(0)], clock)
    target, waiting = Unbooked("a", 1), Unbooked("b", 1)
    if state != "never queued":
        assert policy.handle_allocate_request(target) is True
    if state == "cancelled":
        policy.cancel_allocate_request(target)
    policy.do_schedule()  # grants `target` when it is still queued
    assert policy.handle_allocate_request(waiting) is True
    with pytest.raises(ValueError):
        policy.cancel_allocate_request(target)
    policy.cancel_allocate_request(waiting)  # the queue kept its other entry
    with pytest.raises(ValueError):
        policy.cancel_allocate_request(waiting)


def test_empty_queue_and_release_alone_grant_nothing(policy_cls, config, clock):
    devices = [PlainDevice(0)]
    policy = policy_cls(config, devices, clock)
    assert policy.do_schedule() is None
    first, second = Unbooked("a", 1), Unbooked("b", 1)
    policy.handle_allocate_request(first)
    assert not first.is_completed  # queueing grants nothing
    policy.do_schedule()
    assert first.allocated_gpu_devices == devices
    policy.handle_allocate_request(second)
    policy.do_schedule()
    assert not second.is_completed
    devices[0].job_count = 1  # the driver's booking: the releasing job still counts
    release = UnbookedRelease(first)
    clock.now = 7
    assert policy.handle_release_request(release) is None
    assert release.released_time == 7
    assert not second.is_completed  # a release grants nothing by itself
    clock.now = 9
    policy.do_schedule()
    assert second.allocated_gpu_devices == devices and second.last_gpu_allocated_time == 9


def test_no_booking_inside_a_policy(policy_cls, config, clock):
    devices = [PlainDevice(i) for i in range(3)]
    policy = policy_cls(config, devices, clock)
    requests = [Unbooked(f"j{i}", 1) for i in range(5)]
    for r in requests:
        policy.handle_allocate_request(r)
    policy.do_schedule()
    granted = [r for r in requests if r.is_completed]
    assert len(granted) == 3
    for r in granted:
        for d in r.allocated_gpu_devices:
            d.job_count = 1
        policy.handle_release_request(UnbookedRelease(r))
        for d in r.allocated_gpu_devices:
            d.job_count = 0
    policy.do_schedule()
    assert all(r.is_completed for r in requests)
    assert [d.bookings for d in devices] == [[], [], []]


def test_real_records_are_booked_by_completion(policy_cls, config, clock, nv_devices):
    devices = nv_devices(2)
    policy = policy_cls(config, devices, clock)
    job = request(1, job_id="a", peak_memory_usage=2**30)
    policy.handle_allocate_request(job)
    policy.do_schedule()
    (device,) = job.allocated_gpu_devices
    assert device in devices and device.job_count == 1
    assert device.free_memory == device.total_memory - 2**30
    policy.handle_release_request(GPUReleaseRequest(job))
    assert device.job_count == 0 and device.free_memory == device.total_memory
