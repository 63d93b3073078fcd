"""The service's job and allocation calls, in process, with a stand-in for the gRPC context."""

import threading

import pytest

from halvex.config import Config
from halvex.proto import halvex_pb2 as pb2
from halvex.scheduler import SchedulerClock
from halvex.server import HalvexService, load_policy

GiB = 2**30


class Context:
    """The parts of grpc.ServicerContext that the service uses."""

    def __init__(self):
        self.active = True
        self.callbacks = []

    def add_callback(self, callback):
        if not self.active:
            return False
        self.callbacks.append(callback)
        return True

    def is_active(self):
        return self.active

    def end(self):
        if not self.active:
            return
        self.active = False
        for callback in self.callbacks:
            callback()


class Clock(SchedulerClock):
    def __init__(self):
        self.now = 0

    @property
    def time(self):
        return self.now


@pytest.fixture
def make_service(nvml):
    from halvex.drevan import DeviceFinder

    def make(n, scheduler="simple"):
        nvml.gpus(n)
        return HalvexService(DeviceFinder().find_devices(), Config(scheduler=scheduler), Clock())

    return make


def alloc(service, job, num_gpus=1, no_wait=False, hint=None, context=None):
    message = pb2.AllocRequestMessage(job_uuid=job, no_wait=no_wait, num_gpus=num_gpus)
    if hint is not None:
        message.memory_usage_hint.hint_type = "measurement"
        message.memory_usage_hint.n_bytes = hint
    return service.AllocRequest(message, context or Context())


def uuids(reply):
    return [g.gpu_uuid for g in reply.gpu_info_list] if reply.assigned else None


def release(service, job):
    return service.Release(pb2.ReleaseRequest(job_uuid=job), Context())


def create(service, job, env=None):
    return service.CreateJob(pb2.CreateJobRequest(job_uuid=job, job_env=env), Context())


class Waiter:
    """A waiting AllocRequest on its own thread, as the gRPC thread pool runs it."""

    def __init__(self, service, job, **kw):
        self.context = kw.pop("context", None) or Context()
        self.reply = None
        self.thread = threading.Thread(
            target=lambda: setattr(self, "reply", alloc(service, job, context=self.context, **kw)))
        self.thread.start()
        self.queued = lambda: any(r.job_id == job for r in service.policy._requests)
        for _ in range(200):
            if self.queued() or not self.thread.is_alive():
                break
            threading.Event().wait(0.01)

    def result(self):
        self.thread.join(10)
        assert not self.thread.is_alive()
        return uuids(self.reply)


def test_unknown_policy_name():
    with pytest.raises(ValueError, match="unknown scheduler 'fifo'"):
        load_policy("fifo")


def test_records_carry_what_the_job_said(make_service):
    service = make_service(2)
    devices = service.devices
    torchrun = pb2.JobEnvironment(torchrun=pb2.TorchrunJob(nprocs=2, nnodes=2, job_spec="7,", nreqs=2))
    create(service, "t", torchrun)
    service.clock.now = 10
    assert uuids(alloc(service, "t", 2, hint=3 * GiB)) is not None
    (first,) = service.jobs["t"].holdings
    # Both GPUs lie on this host: one node, with the whole count.
    assert first.gpu_counts_on_nodes == {devices[0].address: 2}
    assert first.peak_memory_usage == 3 * GiB and first.allow_sharing
    assert first.execution_time is None and first.history == []
    assert [d.free_memory for d in devices] == [d.total_memory - 3 * GiB for d in devices]
    service.clock.now = 25
    release(service, "t")
    assert [d.free_memory for d in devices] == [d.total_memory for d in devices]
    assert alloc(service, "t", 1).assigned
    (second,) = service.jobs["t"].holdings
    assert second.peak_memory_usage is None and not second.allow_sharing
    assert second.execution_time == 15  # how long the job held its last grant
    assert second.history == [first.allocated_gpu_devices]
    assert second.is_contained_in_history(0, first.allocated_gpu_devices[0]) is True


def test_a_job_that_still_holds_its_gpus_gets_them_again(make_service):
    service = make_service(2)
    held = uuids(alloc(service, "a", 1))
    assert uuids(alloc(service, "a", 1)) == held  # after an end without release
    assert len(service.jobs["a"].holdings) == 1
    assert len(uuids(alloc(service, "a", 2))) == 2  # another count: given back, asked anew
    assert len(service.jobs["a"].holdings) == 1


def test_no_wait_is_answered_at_once_and_leaves_nothing_queued(make_service):
    service = make_service(1)
    assert alloc(service, "a").assigned
    assert not alloc(service, "b", no_wait=True).assigned
    assert not service.policy._requests and not service.jobs["b"].pending


@pytest.mark.parametrize("num_gpus", [0, 3])
def test_a_request_that_can_never_be_met_is_answered_unassigned(make_service, num_gpus):
    service = make_service(2)
    held = uuids(alloc(service, "a", 1))
    assert not alloc(service, "a", num_gpus).assigned
    assert [uuids(service._assigned(g.allocated_gpu_devices)) for g in service.jobs["a"].holdings] == [held]
    assert not service.policy._requests


def test_release_serves_waiters_and_is_harmless_when_nothing_is_held(make_service):
    service = make_service(1)
    release(service, "nobody")
    held = uuids(alloc(service, "a"))
    waiter = Waiter(service, "b")
    assert waiter.queued()
    release(service, "a")
    assert waiter.result() == held
    release(service, "a")
    release(service, "a")
    assert service.jobs["b"].holdings


def attach(service, job, n=1):
    """`n` open Attach calls of `job`, as its processes keep them."""
    sessions = [Context() for _ in range(n)]
    for context in sessions:
        threading.Thread(target=service.Attach, args=(pb2.AttachRequest(job_uuid=job), context),
                         daemon=True).start()
    for _ in range(200):
        if service._sessions.get(job) == n:
            break
        threading.Event().wait(0.01)
    return sessions


def vanish(service, job, how, sessions):
    if how == "delete":
        service.DeleteJob(pb2.DeleteJobRequest(job_uuid=job), Context())
        assert job not in service.jobs
        for context in sessions:  # its processes end later: nothing more to do
            context.end()
        return
    sessions[0].end()
    assert job in service.jobs  # one of its processes is still there
    sessions[1].end()


@pytest.mark.parametrize("how", ["delete", "sessions end"])
def test_a_deleted_or_vanished_job_gives_its_devices_back(make_service, how):
    service = make_service(1)
    sessions = attach(service, "a", 2)
    held = uuids(alloc(service, "a"))
    other = Waiter(service, "b")
    vanish(service, "a", how, sessions)
    assert other.result() == held
    assert "a" not in service.jobs


@pytest.mark.parametrize("how", ["delete", "sessions end"])
def test_a_deleted_or_vanished_job_stops_waiting(make_service, how):
    service = make_service(1)
    sessions = attach(service, "a", 2)
    held = uuids(alloc(service, "x"))
    own = Waiter(service, "a")
    behind = Waiter(service, "b")
    vanish(service, "a", how, sessions)
    assert own.result() is None
    release(service, "x")
    assert behind.result() == held


def test_a_cancelled_waiting_request_is_withdrawn(make_service):
    service = make_service(1)
    held = uuids(alloc(service, "a"))
    gone = Waiter(service, "gone", num_gpus=1)
    behind = Waiter(service, "behind")
    gone.context.end()
    assert gone.result() is None
    release(service, "a")
    assert behind.result() == held
    assert not service.jobs["gone"].holdings


def test_close_answers_every_waiting_request(make_service):
    service = make_service(1)
    alloc(service, "a")
    waiter = Waiter(service, "b")
    service.close()
    assert waiter.result() is None
