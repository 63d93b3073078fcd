"""SimpleScheduler: first come, first served, the free pool used as a stack."""

import collections

import pytest

from halvex.schedulers.simple import SimpleScheduler
from py_simple import PySimpleScheduler  # noqa: F401 (its plain-Python reading, found here)
from sched_records import ManualClock, PlainDevice, clock, config, nv_devices  # noqa: F401 (fixtures)


class Req:
    """The members the policy reads of a request: a count and `complete`."""

    def __init__(self, count=1, name="r"):
        self.required_gpu_count = count
        self.name = name
        self.grants = []

    def complete(self, devices, time):
        self.grants.append((devices, time))

    def __repr__(self):
        return self.name


class Rel:
    def __init__(self, devices):
        self.allocated_gpu_devices = devices
        self.times = []

    def complete(self, time):
        self.times.append(time)


@pytest.fixture(params=["plain", "object", "nv"])
def devices(request, nv_devices):
    """`devices(n)`: n records of one kind: plain objects with members, bare objects, NvGPUDevice."""
    kind = request.param

    def make(n):
        if kind == "plain":
            return [PlainDevice(i) for i in range(n)]
        if kind == "object":
            return [object() for _ in range(n)]
        return nv_devices(n)

    return make


def make(devices, n=3, clock=None):
    d = devices(n)
    return SimpleScheduler(None, d, clock or ManualClock()), d


def granted(req):
    (devices, _), = req.grants
    return devices


def queue(policy, *reqs):
    for r in reqs:
        assert policy.handle_allocate_request(r) is True


def test_constructor_keeps_the_list_and_starts_free(devices, config, clock):
    d = devices(3)
    policy = SimpleScheduler(config, d, clock)
    assert type(policy._free_gpu_devices) is collections.deque and list(policy._free_gpu_devices) == d
    assert type(policy._requests) is collections.deque and not policy._requests
    assert policy._config is config and policy._clock is clock and policy.all_gpu_devices is d


@pytest.mark.parametrize("value", [None, (1, 2), collections.deque([1]), "ab"])
def test_constructor_refuses_anything_but_a_list(value, config, clock):
    with pytest.raises(TypeError, match="all_gpu_devices"):
        SimpleScheduler(config, value, clock)


def test_one_pass_grants_from_the_back_in_arrival_order(devices):
    policy, (d0, d1, d2) = make(devices)
    a, b, c = Req(name="a"), Req(name="b"), Req(name="c")
    queue(policy, a, b, c)
    policy.do_schedule()
    assert [granted(r) for r in (a, b, c)] == [[d2], [d1], [d0]]
    assert not policy._requests and not policy._free_gpu_devices


@pytest.mark.parametrize("count, grant, left", [
    (2, [2, 1], [0]),   # two of three: taken from the back, in the order taken
    (3, [2, 1, 0], []),  # exactly what is free
    (0, [], [0, 1, 2]),  # nothing wanted: granted at once with an empty list
])
def test_multi_gpu_grants(devices, count, grant, left):
    policy, d = make(devices)
    r = Req(count)
    queue(policy, r)
    policy.do_schedule()
    assert granted(r) == [d[i] for i in grant]
    assert list(policy._free_gpu_devices) == [d[i] for i in left]


def test_released_records_go_to_the_back_and_are_granted_first(devices):
    clock = ManualClock(5)
    policy, (d0, d1, d2) = make(devices, clock=clock)
    holder = Req(3)
    queue(policy, holder)
    policy.do_schedule()
    release = Rel([d0, d2])
    policy.handle_release_request(release)
    assert release.times == [5] and list(policy._free_gpu_devices) == [d0, d2]
    first, second = Req(name="first"), Req(name="second")
    queue(policy, first, second)
    clock.now = 6
    policy.do_schedule()
    assert first.grants == [([d2], 6)] and second.grants == [([d0], 6)]


def test_a_head_that_does_not_fit_holds_back_everything(devices):
    policy, (d0, d1, d2) = make(devices)
    holder, big, small = Req(2, "holder"), Req(2, "big"), Req(1, "small")
    queue(policy, holder, big, small)
    policy.do_schedule()
    assert granted(holder) == [d2, d1] and not big.grants and not small.grants
    assert list(policy._requests) == [big, small]


def test_a_request_that_can_never_be_met_waits_until_cancelled(devices):
    policy, d = make(devices)
    never, behind = Req(4, "never"), Req(1, "behind")
    queue(policy, never, behind)
    policy.do_schedule()
    assert not never.grants and not behind.grants
    policy.cancel_allocate_request(never)
    policy.do_schedule()
    assert granted(behind) == [d[2]]


def test_cancel_removes_the_first_equal_entry_only(devices):
    policy, _ = make(devices, n=0)
    a, b = Req(name="a"), Req(name="b")
    queue(policy, a, b, a)
    policy.cancel_allocate_request(a)
    assert list(policy._requests) == [b, a]


class WatchingClock(ManualClock):
    """Records, at each read, what the pool holds, so a test sees when time is read."""

    def __init__(self, policy_box):
        super().__init__(1)
        self.box = policy_box
        self.pools = []

    @property
    def time(self):
        self.pools.append(list(self.box[0]._free_gpu_devices))
        return super().time


def test_time_is_read_after_the_records_have_moved(devices):
    box = []
    clock = WatchingClock(box)
    policy, (d0, d1, d2) = make(devices, clock=clock)
    box.append(policy)
    r = Req(2)
    queue(policy, r)
    policy.do_schedule()
    policy.handle_release_request(Rel([d2, d1]))
    assert clock.pools == [[d0], [d0, d2, d1]]


class Broken(Exception):
    pass


def test_a_failed_grant_puts_the_head_and_its_records_back(devices):
    policy, (d0, d1, d2) = make(devices)

    class Failing(Req):
        def complete(self, devices, time):
            raise Broken

    bad, behind = Failing(2, "bad"), Req(1, "behind")
    queue(policy, bad, behind)
    with pytest.raises(Broken):
        policy.do_schedule()
    assert list(policy._requests) == [bad, behind]
    assert list(policy._free_gpu_devices) == [d0, d1, d2]


def test_a_failing_clock_reaches_the_caller_and_changes_nothing(devices):
    class BadClock(ManualClock):
        @property
        def time(self):
            raise Broken

    policy, d = make(devices, clock=BadClock())
    r = Req(1)
    queue(policy, r)
    with pytest.raises(Broken):
        policy.do_schedule()
    assert list(policy._requests) == [r] and list(policy._free_gpu_devices) == d
    with pytest.raises(Broken):
        policy.handle_release_request(Rel([]))
