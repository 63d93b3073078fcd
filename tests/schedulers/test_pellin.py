"""GPUSharingScheduler: single-GPU jobs, exclusive or sharing a GPU their peak memory fits."""

import collections
import logging

import pytest

from halvex.schedulers.pellin import GPUSharingScheduler
from py_pellin import PyGPUSharingScheduler  # noqa: F401 (its plain-Python reading, found here)
from queue_steps import queue
from sched_records import GiB, PlainDevice, clock, config, release, request  # noqa: F401


def policy_over(devices, clock, config):
    return GPUSharingScheduler(config, devices, clock)



def sharing(peak, job_id="s"):
    return request(1, job_id=job_id, allow_sharing=True, peak_memory_usage=peak)


def test_constructor_fields(config, clock):
    d = [PlainDevice(0), PlainDevice(1)]
    policy = GPUSharingScheduler(config, d, clock)
    assert list(vars(policy))[-3:] == ["_free_gpu_devices", "_sharing_gpu_devices", "_requests"]
    assert type(policy._free_gpu_devices) is collections.deque and list(policy._free_gpu_devices) == d
    assert policy._sharing_gpu_devices == [] and not policy._requests


@pytest.mark.parametrize("r, text", [
    (request(2, job_id="two"), "two or more GPU devices are currently not supported."),
    (request(0, job_id="none"), "two or more GPU devices are currently not supported."),
    (request(1, job_id="nopeak", allow_sharing=True),
     "sharing a GPU device without peak memory usage is not supported."),
])
def test_refused_requests_warn_and_are_not_queued(config, clock, caplog, r, text):
    policy = GPUSharingScheduler(config, [PlainDevice(0)], clock)
    with caplog.at_level(logging.WARNING, logger="halvex.scheduler"):
        assert policy.handle_allocate_request(r) is False
    assert [(rec.name, rec.levelno, rec.getMessage()) for rec in caplog.records] == [
        ("halvex.scheduler", logging.WARNING, f"{r}: {text}")]
    assert not policy._requests
    with pytest.raises(ValueError):
        policy.cancel_allocate_request(r)
    policy.do_schedule()  # later passes are not held up
    assert not r.is_completed


def test_a_request_that_does_not_share_needs_no_peak(config, clock, caplog):
    policy = GPUSharingScheduler(config, [PlainDevice(0)], clock)
    r = request(1)
    queue(policy, r)
    policy.do_schedule()
    assert r.is_completed and not caplog.records


def real_records(nvml, measured):
    """NvGPUDevice records over the fake NVML, which measures `measured[i]` bytes free."""
    from conftest import gpu
    from halvex.drevan import DeviceFinder

    nvml.set([gpu(i, free=m) for i, m in enumerate(measured)])
    return DeviceFinder().find_devices()


@pytest.fixture(params=["plain", "nv"])
def two(request, nvml):
    """`two(measured, booked)`: two records with that measured (found by a refresh) and booked
    free memory."""

    def make(measured=(16 * GiB, 16 * GiB), booked=(16 * GiB, 16 * GiB)):
        if request.param == "plain":
            return [PlainDevice(i, free_memory=b, actual_free_memory=m)
                    for i, (m, b) in enumerate(zip(measured, booked))]
        records = real_records(nvml, measured)
        for d, b in zip(records, booked):
            if b != d.total_memory:
                d.allocate(d.total_memory - b, None)
        return records

    return make


def test_an_exclusive_request_takes_the_first_free_device_whatever_its_memory(two, config, clock):
    d = two(measured=(GiB, 16 * GiB))
    policy = policy_over(d, clock, config)
    r = request(1, peak_memory_usage=8 * GiB)
    queue(policy, r)
    policy.do_schedule()
    assert r.allocated_gpu_devices == [d[0]] and list(policy._free_gpu_devices) == [d[1]]
    assert policy._sharing_gpu_devices == []


def test_a_sharing_request_takes_the_first_free_device_it_fits(two, config, clock):
    d = two(measured=(4 * GiB, 8 * GiB))
    policy = policy_over(d, clock, config)
    r = sharing(5 * GiB)
    queue(policy, r)
    policy.do_schedule()
    assert r.allocated_gpu_devices == [d[1]]
    assert policy._sharing_gpu_devices == [d[1]] and list(policy._free_gpu_devices) == [d[0]]


@pytest.mark.parametrize("measured, booked, peak, fits", [
    (8 * GiB, 8 * GiB, 8 * GiB, True),       # equality fits
    (8 * GiB, 8 * GiB, 8 * GiB + 1, False),  # one byte more does not
    (4 * GiB, 8 * GiB, 5 * GiB, False),      # measured below booked: measured decides
    (8 * GiB, 4 * GiB, 5 * GiB, False),      # booked below measured: booked decides
    (8 * GiB, 6 * GiB, 6 * GiB, True),
])
def test_memory_fit_on_the_smaller_free_value(two, config, clock, measured, booked, peak, fits):
    d = two(measured=(measured, measured), booked=(booked, booked))
    policy = policy_over([d[0]], clock, config)
    r = sharing(peak)
    queue(policy, r)
    policy.do_schedule()
    assert r.is_completed is fits


def test_exact_integer_fit():
    d = PlainDevice(0, free_memory=2**53, actual_free_memory=2**53)
    policy = GPUSharingScheduler(None, [d], None)
    assert policy.try_allocate_gpu_device(sharing(2**53 + 1)) == []  # equal as doubles
    assert policy.try_allocate_gpu_device(sharing(float(2**53))) == [d]


def shared_pool(config, clock, counts):
    """A policy whose devices are all shared, with these job counts and room for more."""
    d = [PlainDevice(i, free_memory=8 * GiB) for i in range(len(counts))]
    policy = GPUSharingScheduler(config, d, clock)
    for device in d:
        r = sharing(GiB)
        queue(policy, r)
        policy.do_schedule()
        assert r.allocated_gpu_devices == [device]
    for device, n in zip(d, counts):
        device.job_count = n
    return policy, d


def test_with_no_free_fit_the_fitting_shared_device_with_fewest_jobs_wins(config, clock):
    policy, (s1, s2) = shared_pool(config, clock, [2, 1])
    r = sharing(GiB)
    queue(policy, r)
    policy.do_schedule()
    assert r.allocated_gpu_devices == [s2] and policy._sharing_gpu_devices == [s2, s1]


def test_equal_job_counts_keep_the_sharing_order(config, clock):
    policy, (s1, s2, s3) = shared_pool(config, clock, [2, 1, 1])
    s2.free_memory = s2.actual_free_memory = GiB // 2  # too small now
    r = sharing(GiB)
    queue(policy, r)
    policy.do_schedule()
    assert r.allocated_gpu_devices == [s3] and policy._sharing_gpu_devices == [s2, s3, s1]


def test_an_exclusive_head_waits_for_a_free_device(config, clock):
    policy, (s1,) = shared_pool(config, clock, [1])
    exclusive, behind = request(1, job_id="x"), sharing(GiB, "behind")
    queue(policy, exclusive, behind)
    policy.do_schedule()
    assert not exclusive.is_completed and not behind.is_completed  # s1 has room for behind


@pytest.mark.parametrize("jobs, stays_shared", [(2, True), (1, False)])
def test_releasing_a_shared_device(config, clock, jobs, stays_shared):
    policy, (s1, s2) = shared_pool(config, clock, [1, 1])
    first = s1_job = sharing(GiB)
    queue(policy, first)
    policy.do_schedule()  # s1 again (fewest jobs, first in the list)
    s1.job_count = jobs
    policy.handle_release_request(release(s1_job))
    assert (s1 in policy._sharing_gpu_devices) is stays_shared
    assert list(policy._free_gpu_devices) == ([] if stays_shared else [s1])


def test_an_exclusive_device_goes_to_the_back_of_the_free_pool(config, clock):
    d = [PlainDevice(0), PlainDevice(1)]
    policy = GPUSharingScheduler(config, d, clock)
    r = request(1)
    queue(policy, r)
    policy.do_schedule()
    clock.now = 4
    rel = release(r)
    policy.handle_release_request(rel)
    assert list(policy._free_gpu_devices) == [d[1], d[0]] and rel.released_time == 4
    assert d[0].job_count == 0


def test_only_free_devices_are_refreshed_also_with_an_empty_queue(config, clock):
    d = [PlainDevice(i) for i in range(3)]
    policy = GPUSharingScheduler(config, d, clock)
    policy.do_schedule()
    assert [x.refreshes for x in d] == [1, 1, 1]
    queue(policy, sharing(GiB), request(1, job_id="x"))
    policy.do_schedule()  # refreshes all three, then grants d0 (shared) and d1 (exclusive)
    policy.do_schedule()
    assert [x.refreshes for x in d] == [2, 2, 3]


def test_a_sharing_request_that_lost_its_peak_while_waiting_fails_the_pass(config, clock):
    policy, (s1, s2) = shared_pool(config, clock, [2, 1])
    r = sharing(GiB)
    queue(policy, r)
    r.peak_memory_usage = None
    with pytest.raises(AssertionError) as failure:
        policy.do_schedule()
    assert str(failure.value) == "" and list(policy._requests) == [r]
    assert policy._sharing_gpu_devices == [s2, s1]  # the sort had already run


def test_real_records_share_by_their_booked_and_measured_memory(nvml, config, clock):
    d = real_records(nvml, (10 * GiB, 3 * GiB))
    policy = policy_over(d, clock, config)
    first, second, third = sharing(6 * GiB, "a"), sharing(4 * GiB, "b"), sharing(4 * GiB, "c")
    queue(policy, first, second, third)
    policy.do_schedule()
    # first takes d0 (10 GiB measured); second does not fit d1 (3 GiB measured) and shares
    # d0 (4 GiB measured, 10 booked left); third finds d0 full (0 measured).
    assert first.allocated_gpu_devices == second.allocated_gpu_devices == [d[0]]
    assert (d[0].job_count, d[0].free_memory, d[0].actual_free_memory) == (2, 6 * GiB, 0)
    assert not third.is_completed and list(policy._requests) == [third]
    policy.handle_release_request(release(first))
    assert policy._sharing_gpu_devices == [d[0]]  # second still runs there
    policy.handle_release_request(release(second))
    assert policy._sharing_gpu_devices == [] and list(policy._free_gpu_devices) == [d[1], d[0]]
    assert d[0].job_count == 0 and d[0].free_memory == d[0].total_memory
