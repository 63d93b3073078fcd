"""GPUAffinityScheduler: memory fit, affinity by history, backfill, and moving unplaceable heads back."""

import collections
import inspect

import pytest

from halvex.config import Config
from halvex.scheduler import GPUAllocateRequest
from halvex.schedulers.loreth import GPUAffinityScheduler
from py_loreth import PyGPUAffinityScheduler  # noqa: F401 (its plain-Python reading, found here)
from queue_steps import head_grant, queue
from sched_records import (GiB, ManualClock, PlainDevice, clock, config, nv_devices,  # noqa: F401
                           release, request)

BUSY = 2**63 - 1


@pytest.fixture(params=["plain", "nv"])
def devices(request, nv_devices):
    """`devices(n, free=[...], resident=[...])`: n records of one kind with those memory values.

    Real records get them by booking: a job's peak lowers the free memory, resident
    memory lowers it too.
    """

    def make(n, free=None, resident=None):
        free = free or [None] * n
        resident = resident or [0] * n
        if request.param == "plain":
            return [PlainDevice(i, free_memory=f, resident_memory=r)
                    for i, (f, r) in enumerate(zip(free, resident))]
        records = nv_devices(n)
        for d, f, r in zip(records, free, resident):
            if r:
                d.allocate_resident_memory(r)
            if f is not None:
                d.allocate(d.free_memory - f, None)
        return records

    return make


class Watched(GPUAllocateRequest):
    """A request that records the history questions and resident-memory lookups put to it."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.asked = []
        self.looked_up = 0

    def is_contained_in_history(self, index, gpu_device):
        self.asked.append((index, gpu_device))
        return super().is_contained_in_history(index, gpu_device)

    def resident_memory_of(self, gpu_device):
        self.looked_up += 1
        return super().resident_memory_of(gpu_device)



def ends(policy, devices):
    return [policy._gpu_device_estimated_end_times[d] for d in devices]



def test_constructor_fields(config, clock):
    d = [PlainDevice(1), PlainDevice(0)]
    policy = GPUAffinityScheduler(config, d, clock)
    assert list(vars(policy))[-4:] == ["_free_gpu_devices", "_requests", "_backfill_requests",
                                       "_gpu_device_estimated_end_times"]
    assert type(policy._free_gpu_devices) is list and policy._free_gpu_devices == d
    assert policy._free_gpu_devices is not d
    assert type(policy._requests) is collections.deque and not policy._requests
    assert policy._backfill_requests == []
    assert list(policy._gpu_device_estimated_end_times.items()) == [(d[0], 0), (d[1], 0)]


@pytest.mark.parametrize("value", [(PlainDevice(0),), collections.deque(), None])
def test_constructor_refuses_anything_but_a_list(value, config, clock):
    with pytest.raises(TypeError, match="all_gpu_devices"):
        GPUAffinityScheduler(config, value, clock)


def test_empty_queue_returns_at_once(config, clock):
    policy = GPUAffinityScheduler(config, [PlainDevice(0)], clock)
    assert policy.do_schedule() is None and clock.reads == 0


def test_a_head_wider_than_the_free_devices_ends_the_call(devices, config, clock):
    d = devices(2)
    policy = GPUAffinityScheduler(config, d, clock)
    wide, small = request(3, job_id="wide"), request(1, job_id="small")
    queue(policy, wide, small)
    policy.do_schedule()
    assert not wide.is_completed and not small.is_completed  # small would fit


def test_an_unplaceable_head_waits_while_a_device_is_busy(devices, config, clock):
    d = devices(2, free=[None, 4 * GiB])
    policy = GPUAffinityScheduler(config, d, clock)
    head_grant(policy, clock, 0, None)  # d0 busy
    big = request(1, job_id="big", peak_memory_usage=8 * GiB)
    small = request(1, job_id="small", peak_memory_usage=GiB)
    queue(policy, big, small)
    policy.do_schedule()
    assert not big.is_completed and not small.is_completed
    assert list(policy._requests) == [big, small]


def test_an_unplaceable_head_on_an_idle_pool_goes_to_the_back(devices, config, clock):
    d = devices(2, free=[4 * GiB, 4 * GiB])
    policy = GPUAffinityScheduler(config, d, clock)
    big = request(1, job_id="big", peak_memory_usage=8 * GiB)
    small = request(1, job_id="small", peak_memory_usage=GiB)
    queue(policy, big, small)
    policy.do_schedule()
    assert small.allocated_gpu_devices == [d[0]] and list(policy._requests) == [big]


def test_a_pass_over_requests_that_never_fit_an_idle_pool_ends(devices, config, clock):
    d = devices(2, free=[4 * GiB, 4 * GiB])
    policy = GPUAffinityScheduler(config, d, clock)
    never = [request(1, job_id=f"n{i}", peak_memory_usage=(5 + i) * GiB) for i in range(3)]
    queue(policy, *never)
    policy.do_schedule()
    assert list(policy._requests) == never  # each had its turn at the head, order kept
    assert not any(r.is_completed for r in never)


def test_end_times_of_head_grants_and_releases(devices, config):
    clock = ManualClock(100)
    d = devices(3)
    policy = GPUAffinityScheduler(config, d, clock)
    timed, untimed = request(2, execution_time=30), request(1)
    queue(policy, timed, untimed)
    policy.do_schedule()
    assert timed.last_gpu_allocated_time == 100
    assert ends(policy, timed.allocated_gpu_devices) == [130, 130]
    assert ends(policy, untimed.allocated_gpu_devices) == [BUSY]
    policy.handle_release_request(release(untimed))
    policy.handle_release_request(release(timed))
    assert ends(policy, d) == [0, 0, 0]
    assert policy._free_gpu_devices == untimed.allocated_gpu_devices + timed.allocated_gpu_devices


@pytest.mark.parametrize("peak, resident, free, fits", [
    (8 * GiB, 2 * GiB, 6 * GiB, True),   # 8 - 2 <= 6: an exact fit passes
    (8 * GiB, 2 * GiB, 5 * GiB, False),
    (8 * GiB, 0, 8 * GiB, True),
    (None, 0, 0, True),                  # no peak, nothing resident anywhere: the need is 0
])
def test_memory_fit(devices, config, clock, peak, resident, free, fits):
    (d,) = devices(1, free=[free])
    policy = GPUAffinityScheduler(config, [d], clock)
    r = request(1, peak_memory_usage=peak, resident_memory={d: resident} if resident else None)
    queue(policy, r)
    policy.do_schedule()
    assert r.is_completed is fits


def test_without_a_peak_the_need_is_the_largest_resident_amount_anywhere(config, clock):
    d = [PlainDevice(0, free_memory=3 * GiB), PlainDevice(1, free_memory=4 * GiB),
         PlainDevice(2, free_memory=9 * GiB)]
    policy = GPUAffinityScheduler(config, d, clock)
    policy.handle_allocate_request(request(1, peak_memory_usage=GiB))
    policy.do_schedule()  # d0 taken: the need below still counts d0's resident amount
    # Need 9 GiB (on d0); d1 holds 5 of them already: 9 - 5 <= 4 fits, d2 fits with 9 free.
    r = request(1, resident_memory={d[0]: 9 * GiB, d[1]: 5 * GiB, d[2]: None})
    queue(policy, r)
    assert policy.try_allocate_gpu_devices(r) == [d[1]]


def test_the_least_resident_fitting_device_is_taken_ties_in_free_order(devices, config, clock):
    d = devices(4, resident=[3 * GiB, GiB, 2 * GiB, GiB])
    policy = GPUAffinityScheduler(config, d, clock)
    first, second, third = (request(1, peak_memory_usage=GiB, job_id=n) for n in "abc")
    queue(policy, first, second, third)
    policy.do_schedule()
    assert [r.allocated_gpu_devices for r in (first, second, third)] == [[d[1]], [d[3]], [d[2]]]


def test_a_multi_gpu_job_keeps_to_its_history(config, clock):
    d = [PlainDevice(i) for i in range(4)]
    policy = GPUAffinityScheduler(config, d, clock)
    job = request(2, history=[[d[2], d[0]]])
    queue(policy, job)
    policy.do_schedule()
    assert job.allocated_gpu_devices == [d[2], d[0]]
    policy.handle_release_request(release(job))
    held = request(1, job_id="holder")
    queue(policy, held)
    policy.do_schedule()  # takes d1, the first free device now
    assert held.allocated_gpu_devices == [d[1]]
    again = request(2, history=[[d[1], d[0]]])
    queue(policy, again)
    policy.do_schedule()  # rank 0's device is busy: no other device will do
    assert not again.is_completed


@pytest.mark.parametrize("resident, threshold, moves", [
    (GiB, 0.125, True),          # 1 GiB < 16 GiB x 0.125 = 2 GiB
    (2 * GiB, 0.125, False),     # equal to the limit is refused
    (3 * GiB, 0.125, False),
    (0, 0, False),               # no threshold: never to a device the history does not name
])
def test_a_single_gpu_job_moves_only_below_the_resident_threshold(devices, clock, resident,
                                                                  threshold, moves):
    d = devices(2, resident=[0, resident])
    config = Config(resident_memory_manager_resident_memory_threshold=threshold)
    policy = GPUAffinityScheduler(config, d, clock)
    held = request(1, job_id="holder")
    queue(policy, held)
    policy.do_schedule()  # d0 held
    job = request(1, history=[[d[0]]])
    queue(policy, job)
    policy.do_schedule()
    assert job.is_completed is moves
    if moves:
        assert job.allocated_gpu_devices == [d[1]]


def test_without_history_any_fitting_device_is_admissible(config, clock):
    d = PlainDevice(0, resident_memory=15 * GiB)
    policy = GPUAffinityScheduler(config, [d], clock)
    assert policy.is_allocatable_gpu_device(request(1), d) is True


def test_a_device_chosen_for_an_earlier_rank_is_never_chosen_again(config, clock):
    d = [PlainDevice(0), PlainDevice(1)]
    policy = GPUAffinityScheduler(config, d, clock)
    job = request(2, history=[[d[0], d[0]]])
    queue(policy, job)
    policy.do_schedule()
    assert not job.is_completed  # rank 1's device is already rank 0's


@pytest.mark.parametrize("counts, indexes", [
    ({"a": 2, "b": 2}, [0, 1, 2, 3]),
    ({"a": 1, "b": 2}, [0, 2, 3]),  # node number x this node's count + local rank
])
def test_rank_indexes_over_nodes(config, clock, counts, indexes):
    d = [PlainDevice(0, "a"), PlainDevice(1, "a"), PlainDevice(2, "b"), PlainDevice(3, "b")]
    policy = GPUAffinityScheduler(config, d, clock)
    job = Watched("job", sum(counts.values()), gpu_counts_on_nodes=counts)
    granted = policy.try_allocate_gpu_devices(job)
    assert list(dict.fromkeys(index for index, _ in job.asked)) == indexes
    assert granted == [d[0]] + d[2:] if counts["a"] == 1 else granted == d
    assert policy._free_gpu_devices == [x for x in d if x not in granted]


def test_the_backfill_plan_numbers_ranks_regardless_of_nodes(config, clock):
    d = [PlainDevice(0, "a"), PlainDevice(1, "a"), PlainDevice(2, "b"), PlainDevice(3, "b")]
    policy = GPUAffinityScheduler(config, d, clock)
    head_grant(policy, clock, 0, 10, count=2)
    head = Watched("head", 3, gpu_counts_on_nodes={"a": 1, "b": 2})
    queue(policy, head)
    policy.do_schedule()  # 3 wanted, 2 free: straight to the backfill pass
    assert list(dict.fromkeys(index for index, _ in head.asked)) == [0, 1, 2]


@pytest.mark.parametrize("estimate, count, tried", [(50, 1, True), (51, 1, False), (10, 2, False)])
def test_backfill_tries_candidates_that_fit_now_and_end_in_time(config, clock, estimate, count,
                                                                tried):
    d = [PlainDevice(0), PlainDevice(1)]
    policy = GPUAffinityScheduler(config, d, clock)
    head_grant(policy, clock, 100, 100)  # d0 until 200
    clock.now = 150
    candidate = Watched("c", count, execution_time=estimate)
    queue(policy, request(2, job_id="head"), candidate)
    policy.do_schedule()
    assert (candidate.looked_up > 0) is tried and candidate.is_completed is tried


def test_candidates_in_ascending_device_time_keeping_arrival_order(config, clock):
    d = [PlainDevice(i) for i in range(6)]
    policy = GPUAffinityScheduler(config, d, clock)
    head_grant(policy, clock, 0, 100)
    order = []
    a = request(1, job_id="a", execution_time=4, on_complete=order.append)
    b = request(2, job_id="b", execution_time=2, on_complete=order.append)
    c = request(1, job_id="c", execution_time=3, on_complete=order.append)
    queue(policy, request(6, job_id="head"), a, b, c)
    policy.do_schedule()
    assert order == [c, a, b]
    assert ends(policy, d) == [100, 0, 0, 0, 0, 0]  # backfill grants record no end
    assert list(policy._requests)[0].job_id == "head" and policy._backfill_requests == []


def test_planned_devices_busy_without_estimate_leave_the_start_at_zero(config, clock):
    d = [PlainDevice(0), PlainDevice(1)]
    policy = GPUAffinityScheduler(config, d, clock)
    head_grant(policy, clock, 0, None)
    candidate = request(1, execution_time=1)
    queue(policy, request(2), candidate)
    policy.do_schedule()
    assert not candidate.is_completed


def test_the_pass_ends_once_no_device_is_free(config, clock):
    d = [PlainDevice(0), PlainDevice(1), PlainDevice(2, free_memory=GiB)]
    policy = GPUAffinityScheduler(config, d, clock)
    head_grant(policy, clock, 0, 100)
    picky = Watched("picky", 1, execution_time=1, peak_memory_usage=2 * GiB)  # fits d1 only
    taker = Watched("taker", 1, execution_time=2, peak_memory_usage=GiB)
    after = Watched("after", 1, execution_time=3)
    queue(policy, request(3, job_id="head"), after, taker, picky)
    policy.do_schedule()
    assert picky.allocated_gpu_devices == [d[1]] and taker.allocated_gpu_devices == [d[2]]
    assert after.looked_up == 0  # nothing free after taker: not even tried


def test_a_candidate_without_devices_does_not_end_the_pass(config, clock):
    d = [PlainDevice(0), PlainDevice(1, free_memory=GiB)]
    policy = GPUAffinityScheduler(config, d, clock)
    head_grant(policy, clock, 0, 100)
    too_big = request(1, job_id="big", execution_time=1, peak_memory_usage=2 * GiB)
    fits = request(1, job_id="fits", execution_time=2, peak_memory_usage=GiB)
    queue(policy, request(2, job_id="head"), too_big, fits)
    policy.do_schedule()
    assert fits.is_completed and not too_big.is_completed


def test_no_pass_without_free_devices_or_end_times(config, clock):
    d = [PlainDevice(0)]
    policy = GPUAffinityScheduler(config, d, clock)
    policy._free_gpu_devices.clear()  # the device held by a backfill grant: end time 0
    queue(policy, request(1, execution_time=1))
    policy.do_schedule()
    assert clock.reads == 0


def test_a_backfilled_device_counts_as_free_for_the_next_plan(config, clock):
    d = [PlainDevice(i) for i in range(3)]
    policy = GPUAffinityScheduler(config, d, clock)
    head_grant(policy, clock, 0, 20)  # d0 until 20
    wide = request(3, job_id="wide")
    first = request(1, job_id="first", execution_time=10)
    queue(policy, wide, first)
    policy.do_schedule()  # plan d1, d2, d0: start 20
    assert first.allocated_gpu_devices == [d[1]] and ends(policy, d) == [20, 0, 0]
    policy.cancel_allocate_request(wide)
    second = request(1, job_id="second", execution_time=10)
    queue(policy, request(2, job_id="pair"), second)
    policy.do_schedule()  # plan d1, d2 (end 0): start 0
    assert not second.is_completed


def test_a_head_wider_than_the_pool_is_planned_on_what_exists(config, clock):
    d = [PlainDevice(0), PlainDevice(1)]
    policy = GPUAffinityScheduler(config, d, clock)
    head_grant(policy, clock, 0, 80)
    candidate = request(1, execution_time=30)
    queue(policy, request(3, job_id="head"), candidate)
    policy.do_schedule()  # plan d1 then d0, no device for rank 2: start 80
    assert candidate.allocated_gpu_devices == [d[1]]


def test_a_head_whose_history_admits_no_device_is_not_planned(config, clock):
    d = [PlainDevice(0), PlainDevice(1), PlainDevice(2)]
    policy = GPUAffinityScheduler(config, d, clock)
    head_grant(policy, clock, 0, 80)
    elsewhere = PlainDevice(9)
    head = request(2, history=[[elsewhere, elsewhere]])
    candidate = request(1, execution_time=30)
    queue(policy, head, candidate)
    policy.do_schedule()  # no plan: start 0, nothing backfilled, no error
    assert not candidate.is_completed and list(policy._requests) == [head, candidate]


@pytest.mark.parametrize("change", ["gains", "loses"])
@pytest.mark.parametrize("leave", ["granted as head", "cancelled", "moved back, then cancelled"])
def test_an_estimate_that_changes_while_waiting_keeps_the_queues_in_step(config, clock, change,
                                                                         leave):
    d = [PlainDevice(0, free_memory=4 * GiB)]
    policy = GPUAffinityScheduler(config, d, clock)
    peak = 8 * GiB if leave.startswith("moved") else None
    target = request(1, job_id="target", execution_time=None if change == "gains" else 5,
                     peak_memory_usage=peak)
    other = request(1, job_id="other", execution_time=7, peak_memory_usage=8 * GiB)
    queue(policy, target, other)
    target.execution_time = 5 if change == "gains" else None
    if leave != "cancelled":
        policy.do_schedule()
    if leave == "granted as head":
        assert target.is_completed
    else:
        policy.cancel_allocate_request(target)
    assert list(policy._requests) == [other] and policy._backfill_requests == [other]


def test_is_allocatable_asks_the_history_first_and_keeps_its_defaults(config, clock):
    d0, d1 = PlainDevice(0), PlainDevice(1)
    policy = GPUAffinityScheduler(config, [d0, d1], clock)
    job = Watched("job", 2, history=[[d0, d1]])
    denied = [d0]
    assert policy.is_allocatable_gpu_device(job, d0, 0, denied) is False
    assert job.asked == [(0, d0)] and denied == [d0]  # asked although denied
    assert policy.is_allocatable_gpu_device(job, d0) is True
    assert policy.is_allocatable_gpu_device(job, d1) is False  # rank 0 ran on d0
    default = inspect.signature(GPUAffinityScheduler.is_allocatable_gpu_device).parameters
    assert default["index"].default == 0 and default["denied_gpu_devices"].default == []


def test_the_threshold_is_read_at_each_test(clock):
    d0, d1 = PlainDevice(0), PlainDevice(1, resident_memory=GiB)
    config = Config(resident_memory_manager_resident_memory_threshold=0)
    policy = GPUAffinityScheduler(config, [d0, d1], clock)
    job = request(1, history=[[d0]])
    assert policy.is_allocatable_gpu_device(job, d1) is False
    config.resident_memory_manager_resident_memory_threshold = 0.5
    assert policy.is_allocatable_gpu_device(job, d1) is True


def test_a_failed_search_takes_nothing(config, clock):
    d = [PlainDevice(0), PlainDevice(1)]
    policy = GPUAffinityScheduler(config, d, clock)
    job = request(2, history=[[d[0], PlainDevice(9)]])
    assert policy.try_allocate_gpu_devices(job) == [] and policy._free_gpu_devices == d
    assert policy.try_allocate_gpu_devices(request(1, gpu_counts_on_nodes={})) == []


def test_a_record_class_changed_between_passes_is_read_anew(nv_devices, config, clock, monkeypatch):
    """The native reads of a record's figures follow a change of its class."""
    from halvex.drevan import NvGPUDevice

    records = nv_devices(3)
    records[0].allocate_resident_memory(GiB)
    policy = GPUAffinityScheduler(config, records, clock)

    def grant():
        r = request(1)
        queue(policy, r)
        policy.do_schedule()
        policy.handle_release_request(release(r))
        return r.allocated_gpu_devices

    assert grant() == [records[1]]  # least resident memory first
    # Now the class says the resident memory is the reverse of the index.
    monkeypatch.setattr(NvGPUDevice, "resident_memory", property(lambda d: -d.index))
    assert grant() == [records[2]]


def _moved(record, resident):
    """The figure set again after the record's other fields: it now stands last."""
    fields = vars(record)
    del fields["_resident_memory"]
    fields["_resident_memory"] = resident


def _equal_key(record, resident):
    """The figure kept under a key equal to the field's name, but another string object (a
    dictionary that once held a key other than a string keeps the key it is given)."""
    fields = vars(record)
    fields[0] = None
    del fields[0], fields["_resident_memory"]
    key = "".join(["_resident", "_memory"])
    fields[key] = resident
    assert next(k for k in fields if k == key) is key


def _fields_first(record, resident):
    """Other fields written before the figure, which then stands later."""
    fields = vars(record)
    rest = {k: fields.pop(k) for k in list(fields)}
    fields["note"] = None
    fields["_resident_memory"] = resident
    fields.update((k, v) for k, v in rest.items() if k != "_resident_memory")


@pytest.mark.parametrize("layout", [_moved, _equal_key, _fields_first])
@pytest.mark.parametrize("shuffled", [False, True], ids=["ascending", "shuffled"])
def test_a_large_pool_is_taken_least_resident_first_wherever_a_record_keeps_its_figure(
        nv_devices, config, clock, layout, shuffled):
    """Every other record keeps its figure elsewhere in its dictionary; some do not fit."""
    import random

    rng = random.Random(7)
    records = nv_devices(40)
    resident = sorted(rng.choice([0, GiB, 2 * GiB, 3 * GiB]) for _ in records)
    if shuffled:
        rng.shuffle(resident)
    for i, (d, r) in enumerate(zip(records, resident)):
        if i % 2:
            layout(d, r)
        else:
            vars(d)["_resident_memory"] = r
        if i % 5 == 0:
            vars(d)["_free_memory"] = GiB // 2
    policy = GPUAffinityScheduler(config, records, clock)
    job = request(25, peak_memory_usage=GiB)
    expected = [d for d in sorted(records, key=lambda d: d.resident_memory)
                if d.free_memory >= GiB][:25]
    assert policy.try_allocate_gpu_devices(job) == expected
    assert policy._free_gpu_devices == [d for d in records if d not in expected]


@pytest.mark.parametrize("cls", [GPUAffinityScheduler, PyGPUAffinityScheduler])
def test_a_device_dropped_from_the_pool_while_a_pass_tests_the_fit_is_not_taken(
        cls, config, clock):
    """A record's own property takes the second device out of the policy, which frees it."""
    import weakref

    from side_by_side import RecordDevice

    class Hooked(RecordDevice):
        hook = None

        @property
        def free_memory(self):
            hook, self.hook = self.hook, None
            if hook:
                hook()
            return self._free_memory

    d = [Hooked(i, i, None, 16, 16, i) for i in range(4)]  # resident memory i: in pool order
    policy = cls(config, d, clock)

    def drop():
        dropped = policy._free_gpu_devices.pop(1)
        policy._all_gpu_devices.remove(dropped)
        del policy._gpu_device_estimated_end_times[dropped]

    d[0].hook = drop
    first, second, third = d[0], weakref.ref(d[1]), d[2]
    del d
    assert policy.try_allocate_gpu_devices(request(2, peak_memory_usage=1)) == [first, third]
    assert second() is None
