"""BackfillScheduler: first come, first served, with backfill by run-time estimates."""

import collections
import gc
import weakref

import pytest

from halvex.schedulers.backfill import BackfillScheduler
from py_backfill import PyBackfillScheduler  # noqa: F401 (its plain-Python reading, found here)
from queue_steps import head_grant, queue
from sched_records import (ManualClock, PlainDevice, clock, config, nv_devices,  # noqa: F401
                           release, request)

BUSY = 2**63 - 1  # busy without an estimate


@pytest.fixture(params=["plain", "nv"])
def devices(request, nv_devices):
    """`devices(*indexes)`: records of one kind, in the given order of their indexes."""

    def make(*indexes):
        if request.param == "plain":
            return [PlainDevice(i) for i in indexes]
        records = {d.index: d for d in nv_devices(max(indexes) + 1)}
        return [records[i] for i in indexes]

    return make


def policy_over(devices, clock, config):
    return BackfillScheduler(config, devices, clock)



def times(policy, devices):
    return [policy._gpu_device_times[d] for d in devices]



def test_constructor_fields(config, clock):
    d = [PlainDevice(2), PlainDevice(0)]
    policy = BackfillScheduler(config, d, clock)
    assert list(vars(policy))[-4:] == ["_free_gpu_devices", "_gpu_device_times", "_requests",
                                       "_backfill_requests"]
    assert type(policy._free_gpu_devices) is collections.deque and list(policy._free_gpu_devices) == d
    assert policy._gpu_device_times == {d[0]: 0, d[1]: 0}
    assert type(policy._requests) is collections.deque and not policy._requests
    assert policy._backfill_requests == []


@pytest.mark.parametrize("value", [(PlainDevice(0),), collections.deque(), None])
def test_constructor_refuses_anything_but_a_list(value, config, clock):
    with pytest.raises(TypeError, match="all_gpu_devices"):
        BackfillScheduler(config, value, clock)


def test_empty_queue_does_nothing_not_even_sort(devices, config, clock):
    d = devices(3, 1, 2)
    policy = policy_over(d, clock, config)
    policy.do_schedule()
    assert list(policy._free_gpu_devices) == d and clock.reads == 0


def change_pool(policy, change, config, clock, d):
    """Changes the free pool between two passes, from outside or by the policy's own operations."""
    pool = policy._free_gpu_devices
    if change == "reversed":
        pool.reverse()
    elif change == "rotated":
        pool.rotate(2)
    elif change == "replaced":
        policy._free_gpu_devices = collections.deque(reversed(pool))
    elif change == "emptied and refilled":
        pool.clear()
        pool.extend([d[4], d[0], d[2]])
    elif change == "another policy's pass":
        other = BackfillScheduler(config, list(reversed(d)), clock)
        queue(other, request(len(d) + 1))
        other.do_schedule()
        pool.rotate(1)
    elif change == "many released":
        policy.cancel_allocate_request(policy._requests[0])
        holder = request(len(d))
        queue(policy, holder)
        policy.do_schedule()
        queue(policy, request(len(d) + 1))
        holder.allocated_gpu_devices.reverse()
        policy.handle_release_request(release(holder))


@pytest.mark.parametrize("change", ["reversed", "rotated", "replaced", "emptied and refilled",
                                    "another policy's pass", "many released"])
def test_every_pass_sorts_the_pool_however_it_changed(config, clock, change):
    d = [PlainDevice(i) for i in (5, 3, 9, 1, 7, 3, 12, 0, 4, 8, 2, 6)]
    policy = BackfillScheduler(config, d, clock)
    queue(policy, request(len(d) + 1))  # never fits: a pass only sorts
    policy.do_schedule()
    change_pool(policy, change, config, clock, d)
    expected = sorted(policy._free_gpu_devices, key=lambda x: x.index)  # stable, as the pass
    policy.do_schedule()
    assert list(policy._free_gpu_devices) == expected


def test_head_takes_the_lowest_indexed_free_devices(devices, config, clock):
    d3, d1, d2 = devices(3, 1, 2)
    policy = policy_over([d3, d1, d2], clock, config)
    r = request(2)
    queue(policy, r)
    policy.do_schedule()
    assert r.allocated_gpu_devices == [d1, d2] and list(policy._free_gpu_devices) == [d3]
    assert d1.job_count == d2.job_count == 1  # booked by the request's completion


def test_each_node_gets_its_lowest_indexed_devices(config, clock):
    a0, b5, a2, b1, b3 = (PlainDevice(0, "a"), PlainDevice(5, "b"), PlainDevice(2, "a"),
                          PlainDevice(1, "b"), PlainDevice(3, "b"))
    policy = BackfillScheduler(config, [a0, b5, a2, b1, b3], clock)
    r = request(3, gpu_counts_on_nodes={"b": 2, "a": 1})
    queue(policy, r)
    policy.do_schedule()
    assert r.allocated_gpu_devices == [b1, b3, a0]
    assert list(policy._free_gpu_devices) == [a2, b5]


@pytest.mark.parametrize("count, on_nodes", [
    (3, {"a": 1, "b": 1}),  # the nodes together ask for fewer than the request
    (0, {None: 0}),         # a request that needs no device never fits
    (3, {None: 3}),         # more than are free
])
def test_requests_that_do_not_fit(config, clock, count, on_nodes):
    d = [PlainDevice(0, "a"), PlainDevice(1, "b")]
    policy = BackfillScheduler(config, d, clock)
    r = request(count, gpu_counts_on_nodes=on_nodes)
    assert policy._available_gpu_devices_for_request(r) == []
    queue(policy, r)
    policy.do_schedule()
    assert not r.is_completed and list(policy._requests) == [r]


def test_a_blocked_head_blocks_later_requests_without_estimate(devices, config, clock):
    d0, d1 = devices(0, 1)
    policy = policy_over([d0, d1], clock, config)
    head_grant(policy, clock, 0, 10)
    big, small = request(2, job_id="big"), request(1, job_id="small")
    queue(policy, big, small)
    policy.do_schedule()
    assert not big.is_completed and not small.is_completed  # small fits, but has no estimate


def test_end_times_of_head_grants_and_releases(devices, config):
    clock = ManualClock(100)
    d0, d1, d2 = devices(0, 1, 2)
    policy = policy_over([d0, d1, d2], clock, config)
    timed, untimed = request(2, execution_time=30), request(1)
    queue(policy, timed, untimed)
    policy.do_schedule()
    assert timed.last_gpu_allocated_time == 100
    assert times(policy, [d0, d1, d2]) == [130, 130, BUSY] and type(times(policy, [d2])[0]) is int
    policy.handle_release_request(release(untimed))
    policy.handle_release_request(release(timed))
    assert times(policy, [d0, d1, d2]) == [0, 0, 0]
    assert list(policy._free_gpu_devices) == [d2, d0, d1]  # appended in release order
    assert d0.job_count == d1.job_count == d2.job_count == 0
    later = request(2)
    queue(policy, later)
    policy.do_schedule()  # sorted back into place before the choice
    assert later.allocated_gpu_devices == [d0, d1]


@pytest.mark.parametrize("estimate, granted", [(70, True), (71, False)])
def test_backfill_ends_no_later_than_the_head_starts(devices, config, clock, estimate, granted):
    d0, d1 = devices(0, 1)
    policy = policy_over([d0, d1], clock, config)
    head_grant(policy, clock, 10, 90)  # d0 busy until 100
    clock.now = 30
    head, candidate = request(2, job_id="head"), request(1, job_id="c", execution_time=estimate)
    queue(policy, head, candidate)
    policy.do_schedule()
    assert candidate.is_completed is granted and not head.is_completed
    if granted:
        assert candidate.allocated_gpu_devices == [d1] and times(policy, [d1]) == [0]
        assert list(policy._requests) == [head] and policy._backfill_requests == []
        with pytest.raises(ValueError):
            policy.cancel_allocate_request(candidate)


def test_start_is_zero_when_the_head_waits_on_a_device_without_estimate(config, clock):
    d = [PlainDevice(0), PlainDevice(1)]
    policy = BackfillScheduler(config, d, clock)
    policy.handle_allocate_request(request(1))
    policy.do_schedule()  # d0 busy without estimate
    clock.now = 0
    candidate = request(1, execution_time=1)
    queue(policy, request(2), candidate)
    policy.do_schedule()
    assert not candidate.is_completed


def test_start_is_the_kth_smallest_end_time(config, clock):
    d = [PlainDevice(i) for i in range(4)]
    policy = BackfillScheduler(config, d, clock)
    for at, et in [(0, 50), (0, 20), (0, 40)]:
        head_grant(policy, clock, at, et)
    # Busy until 50, 20, 40; one free. A head of three starts at the third smallest, 40.
    head = request(3)
    fits, late = request(1, execution_time=40), request(1, execution_time=41)
    queue(policy, head, late, fits)
    policy.do_schedule()
    assert fits.is_completed and not late.is_completed


def test_no_backfill_pass_while_every_end_time_is_zero(config, clock):
    d = [PlainDevice(i) for i in range(3)]
    policy = BackfillScheduler(config, d, clock)
    holder = head_grant(policy, clock, 0, 10)
    big, backfilled = request(3, job_id="big"), request(1, job_id="b", execution_time=5)
    queue(policy, big, backfilled)
    policy.do_schedule()
    assert backfilled.is_completed and times(policy, backfilled.allocated_gpu_devices) == [0]
    policy.handle_release_request(release(holder))  # every end time 0 now, two devices free
    waiting = request(1, execution_time=1)
    queue(policy, waiting)
    reads = clock.reads
    policy.do_schedule()
    assert clock.reads == reads and not waiting.is_completed  # no pass ran: no clock read


def test_no_backfill_pass_with_an_empty_pool(config, clock):
    d = [PlainDevice(0)]
    policy = BackfillScheduler(config, d, clock)
    head_grant(policy, clock, 0, 10)
    queue(policy, request(1, execution_time=1))
    reads = clock.reads
    policy.do_schedule()
    assert clock.reads == reads


def test_candidates_in_ascending_device_time_keeping_arrival_order(config, clock):
    d = [PlainDevice(i) for i in range(6)]
    policy = BackfillScheduler(config, d, clock)
    head_grant(policy, clock, 0, 100)  # d0 busy until 100
    order = []
    a = request(1, job_id="a", execution_time=4, on_complete=order.append)   # key 4
    b = request(2, job_id="b", execution_time=2, on_complete=order.append)   # key 4
    c = request(1, job_id="c", execution_time=3, on_complete=order.append)   # key 3
    queue(policy, request(6, job_id="head"), a, b, c)
    policy.do_schedule()
    assert order == [c, a, b]
    assert [r.allocated_gpu_devices for r in order] == [[d[1]], [d[2]], [d[3], d[4]]]
    assert times(policy, d) == [100, 0, 0, 0, 0, 0]


def test_the_head_is_a_candidate_of_its_own_pass_and_is_not_granted_there(config, clock):
    d = [PlainDevice(0), PlainDevice(1)]
    policy = BackfillScheduler(config, d, clock)
    head_grant(policy, clock, 0, 100)
    head = request(2, execution_time=1)
    queue(policy, head)
    policy.do_schedule()
    assert not head.is_completed and policy._backfill_requests == [head]


def test_a_backfilled_device_counts_as_free_for_the_next_head_estimate(config, clock):
    d = [PlainDevice(0), PlainDevice(1), PlainDevice(2)]
    policy = BackfillScheduler(config, d, clock)
    head_grant(policy, clock, 0, 20)  # d0 until 20
    wide = request(3, job_id="wide")
    first = request(1, job_id="first", execution_time=10)
    queue(policy, wide, first)
    policy.do_schedule()  # start: third smallest of 20, 0, 0
    assert first.allocated_gpu_devices == [d[1]] and times(policy, d) == [20, 0, 0]
    policy.cancel_allocate_request(wide)
    second = request(1, job_id="second", execution_time=10)
    queue(policy, request(2, job_id="pair"), second)
    policy.do_schedule()  # start: second smallest of 20, 0, 0 = 0, as if d1 were free
    assert not second.is_completed


def test_a_head_larger_than_the_pool_uses_every_end_time(config, clock):
    d = [PlainDevice(0), PlainDevice(1)]
    policy = BackfillScheduler(config, d, clock)
    head_grant(policy, clock, 0, 50)
    head, candidate = request(3), request(1, execution_time=20)
    queue(policy, head, candidate)
    policy.do_schedule()  # fewer values than the head's count: the largest below the mark, 50
    assert candidate.is_completed and not head.is_completed


def test_never_fitting_requests_are_queued(config, clock):
    policy = BackfillScheduler(config, [PlainDevice(0)], clock)
    r = request(5, execution_time=3)
    assert policy.handle_allocate_request(r) is True
    assert list(policy._requests) == [r] and policy._backfill_requests == [r]


@pytest.mark.parametrize("change", ["gains", "loses"])
@pytest.mark.parametrize("leave", ["granted as head", "cancelled"])
def test_an_estimate_that_changes_while_waiting_keeps_the_queues_in_step(config, clock, change,
                                                                         leave):
    policy = BackfillScheduler(config, [PlainDevice(0)], clock)
    blocker = head_grant(policy, clock, 0, None)
    target = request(1, job_id="target", execution_time=None if change == "gains" else 5)
    other = request(1, job_id="other", execution_time=7)
    queue(policy, target, other)
    target.execution_time = 5 if change == "gains" else None
    if leave == "cancelled":
        policy.cancel_allocate_request(target)
    else:
        policy.handle_release_request(release(blocker))
        policy.do_schedule()
        assert target.is_completed
    assert list(policy._requests) == [other] and policy._backfill_requests == [other]


def test_exact_integer_times(config, clock):
    d = [PlainDevice(0), PlainDevice(1), PlainDevice(2)]
    policy = BackfillScheduler(config, d, clock)
    head_grant(policy, clock, 10, 2**63 - 12)  # until 2**63 - 2, just below the mark
    clock.now = 0
    fits, late = request(1, execution_time=2**63 - 2), request(1, execution_time=2**63 - 1)
    queue(policy, request(3), late, fits)
    policy.do_schedule()  # start 2**63 - 2; as doubles both estimates would round to 2**63
    assert fits.is_completed and not late.is_completed
    assert times(policy, d) == [2**63 - 2, 0, 0]


def test_float_times_mix_with_integers(config):
    clock = ManualClock(1)
    d = [PlainDevice(0), PlainDevice(1)]
    policy = BackfillScheduler(config, d, clock)
    head_grant(policy, clock, 1, 0.5)
    assert times(policy, [d[0]]) == [1.5]
    clock.now = 1
    candidate = request(1, execution_time=0.5)  # 0.5 + 1 <= 1.5
    queue(policy, request(2), candidate)
    policy.do_schedule()
    assert candidate.is_completed


class Broken(Exception):
    pass


def test_a_failing_completion_leaves_the_queues_and_skips_the_end_times(config, clock):
    d = [PlainDevice(0)]
    policy = BackfillScheduler(config, d, clock)

    def fail(_):
        raise Broken

    r = request(1, execution_time=5, on_complete=fail)
    queue(policy, r)
    with pytest.raises(Broken):
        policy.do_schedule()
    assert not policy._requests and not policy._backfill_requests
    assert times(policy, d) == [0] and not policy._free_gpu_devices


class CountedDevice(PlainDevice):
    """A record that counts the reads of its index."""

    reads = 0

    @property
    def index(self):
        CountedDevice.reads += 1
        return self._index

    @index.setter
    def index(self, value):
        self._index = value


def test_each_policy_remembers_its_own_sorted_pool(config, clock):
    pools = [[CountedDevice(i) for i in (3, 1, 2)] for _ in range(2)]
    policies = [BackfillScheduler(config, devices, clock) for devices in pools]

    def idle_cycle(policy):
        r = request(1)
        policy.handle_allocate_request(r)
        policy.do_schedule()
        policy.handle_release_request(release(r))

    for p in policies:
        idle_cycle(p)
    CountedDevice.reads = 0
    for p in policies * 2:  # passes of the two alternate
        idle_cycle(p)
    assert CountedDevice.reads == 4  # each pass reads the index of the one record released


def test_a_policy_that_is_gone_leaves_no_record_alive(config, clock):
    devices = [PlainDevice(i) for i in (2, 1, 0)]
    policy = BackfillScheduler(config, devices, clock)
    policy.handle_allocate_request(request(1))
    policy.do_schedule()  # sorts the pool; two records stay in it
    kept = weakref.ref(devices[0])
    del policy, devices
    gc.collect()
    assert kept() is None
