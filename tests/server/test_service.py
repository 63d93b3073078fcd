"""The service's job and allocation calls, in process, on an event loop, with a stand-in
for the gRPC context."""

import asyncio
import logging

import grpc
import pytest

from halvex.client import TOKEN_METADATA_KEY
from halvex.config import Config
from halvex.proto import halvex_pb2 as pb2
from halvex.scheduler import SchedulerClock
from halvex.server import SCHEDULERS, HalvexService, StateStore, load_policy

GiB = 2**30


class Refused(Exception):
    def __init__(self, code, details):
        super().__init__(code, details)
        self.code = code


class Context:
    """The parts of grpc.aio.ServicerContext that the service uses."""

    def __init__(self, token=None, requests=()):
        self.metadata = ((TOKEN_METADATA_KEY, token),) if token is not None else ()
        self.requests = asyncio.Queue()  # an Attach call's requests; it waits for more
        for request in requests:
            self.requests.put_nowait(request)
        self.replies = []

    async def read(self):
        return await self.requests.get()

    async def write(self, reply):
        self.replies.append(reply)

    def peer(self):
        return "ipv4:127.0.0.1:1"

    def invocation_metadata(self):
        return self.metadata

    async def abort(self, code, details):
        raise Refused(code, details)

    async def send_initial_metadata(self, metadata):
        pass


class Clock(SchedulerClock):
    def __init__(self):
        self.now = 0

    @property
    def time(self):
        return self.now


def uuids(reply):
    return [g.gpu_uuid for g in reply.gpu_info_list] if reply.assigned else None


class Harness:
    """One service on its own event loop, and the tokens of the jobs that it created."""

    def __init__(self, service):
        self.service = service
        self.loop = asyncio.new_event_loop()
        self.tokens = {}

    def run(self, coro):
        return self.loop.run_until_complete(coro)

    def settle(self):
        for _ in range(5):
            self.run(asyncio.sleep(0))

    def context(self, job, token=...):
        return Context(self.tokens.get(job) if token is ... else token)

    def create(self, job, env=None, key=""):
        reply = self.run(self.service.CreateJob(
            pb2.CreateJobRequest(job_uuid=job, job_env=env, create_key=key), Context()))
        self.tokens[reply.job_uuid] = reply.job_token
        return reply

    def alloc_call(self, job, num_gpus=1, no_wait=False, hint=None, token=...):
        message = pb2.AllocRequestMessage(job_uuid=job, no_wait=no_wait, num_gpus=num_gpus)
        if hint is not None:
            message.memory_usage_hint.hint_type = "measurement"
            message.memory_usage_hint.n_bytes = hint
        return self.service.AllocRequest(message, self.context(job, token))

    def alloc(self, job, **kw):
        return uuids(self.run(self.alloc_call(job, **kw)))

    def waiter(self, job, **kw):
        """A waiting AllocRequest, queued on the loop; its task gives the reply."""
        task = self.loop.create_task(self.alloc_call(job, **kw))
        self.settle()
        return task

    def result(self, task):
        self.settle()
        assert task.done(), "still waiting"
        return uuids(task.result())

    def release(self, job, token=...):
        return self.run(self.service.Release(pb2.ReleaseRequest(job_uuid=job), self.context(job, token)))

    def delete(self, job, token=...):
        return self.run(self.service.DeleteJob(pb2.DeleteJobRequest(job_uuid=job), self.context(job, token)))

    def attach(self, job, token=...):
        """An open Attach call of `job`; cancel the task to end it, as a process end does."""
        context = Context(self.tokens.get(job) if token is ... else token, [pb2.AttachRequest(job_uuid=job)])
        task = self.loop.create_task(self.service.Attach(None, context))
        self.settle()
        return task

    def end(self, task):
        task.cancel()
        self.settle()

    def refused(self, coro):
        with pytest.raises(Refused) as e:
            self.run(coro)
        return e.value.code


@pytest.fixture
def make(nvml, tmp_path):
    from halvex.drevan import DeviceFinder

    made = []

    def make(n=1, scheduler="simple", store=None, grace=60.0, gpus=None, jobs=()):
        if gpus is None:
            nvml.gpus(n)
        else:
            nvml.set(gpus)
        service = HalvexService(DeviceFinder().find_devices(), Config(scheduler=scheduler), Clock(),
                                store=store, grace=grace)
        service.confirm = 0  # a process's death is taken as soon as its call ends
        h = Harness(service)
        made.append(h)
        for job in jobs:
            h.create(job)
        return h

    yield make
    for h in made:
        h.loop.close()


def test_unknown_policy_name():
    with pytest.raises(ValueError, match="unknown scheduler 'fifo'"):
        load_policy("fifo")


def test_records_carry_what_the_job_said(make):
    h = make(2)
    service, devices = h.service, h.service.devices
    torchrun = pb2.JobEnvironment(torchrun=pb2.TorchrunJob(nprocs=2, nnodes=2, job_spec="7,", nreqs=2))
    h.create("t", torchrun)
    service.clock.now = 10
    assert h.alloc("t", num_gpus=2, hint=3 * GiB) is not None
    (first,) = service.jobs["t"].holdings
    # Both GPUs lie on this host: one node, with the whole count.
    assert first.gpu_counts_on_nodes == {devices[0].address: 2}
    assert first.peak_memory_usage == 3 * GiB and first.allow_sharing
    assert first.execution_time is None and first.last_devices is service.jobs["t"].last_devices
    assert [d.free_memory for d in devices] == [d.total_memory - 3 * GiB for d in devices]
    service.clock.now = 25
    h.release("t")
    assert [d.free_memory for d in devices] == [d.total_memory for d in devices]
    assert service.jobs["t"].last_devices == first.allocated_gpu_devices
    assert first.is_contained_in_history(1, first.allocated_gpu_devices[1]) is True
    assert first.is_contained_in_history(1, first.allocated_gpu_devices[0]) is False
    assert first.is_contained_in_history(2, first.allocated_gpu_devices[0]) is None
    assert h.alloc("t", num_gpus=1)
    (second,) = service.jobs["t"].holdings
    assert second.peak_memory_usage is None and not second.allow_sharing
    assert second.execution_time == 15  # how long the job held its last grant


def test_a_job_keeps_one_device_per_rank_of_its_history(make):
    h = make(2, jobs=["a"])
    job = h.service.jobs["a"]
    for _ in range(300):
        assert h.alloc("a", num_gpus=2)
        h.release("a")
        assert h.alloc("a", num_gpus=1)
        h.release("a")
    assert len(job.last_devices) == 2
    h.alloc("a", num_gpus=1)
    (grant,) = job.holdings
    assert grant.last_devices is job.last_devices  # shared with the job, never copied


def test_a_job_that_still_holds_its_gpus_gets_them_again(make):
    h = make(2, jobs=["a"])
    held = h.alloc("a", num_gpus=1)
    assert h.alloc("a", num_gpus=1) == held  # after an end without release
    assert len(h.service.jobs["a"].holdings) == 1
    assert len(h.alloc("a", num_gpus=2)) == 2  # another count: given back, asked anew
    assert len(h.service.jobs["a"].holdings) == 1


def test_no_wait_is_answered_at_once_and_leaves_nothing_queued(make):
    h = make(1, jobs=["a", "b"])
    assert h.alloc("a")
    assert h.alloc("b", no_wait=True) is None
    assert not h.service.policy._requests and not h.service.jobs["b"].pending


@pytest.mark.parametrize("num_gpus, hint, told", [
    (0, None, "0 GPUs"), (4, None, "4 GPUs"), (2, 17 * GiB, f"2 GPUs with {17 * GiB} bytes of memory each"),
    (3, 9 * GiB, f"3 GPUs with {9 * GiB} bytes of memory each")])
def test_a_request_that_can_never_be_met_is_answered_unassigned(make, caplog, num_gpus, hint, told):
    h = make(gpus=[gpu(0, total=16 * GiB), gpu(1, total=16 * GiB), gpu(2, total=8 * GiB)], jobs=["a"])
    held = h.alloc("a", num_gpus=1)
    caplog.set_level(logging.INFO, "halvex.server")
    assert h.alloc("a", num_gpus=num_gpus, hint=hint) is None
    assert f"Job a: {told} can never be granted here" in [r.getMessage() for r in caplog.records]
    assert h.alloc("a", num_gpus=1) == held  # still held: nothing was released or queued
    assert not h.service.policy._requests


def test_counts_are_told_in_the_right_number(make, caplog, tmp_path):
    caplog.set_level(logging.INFO, "halvex.server")
    path = tmp_path / "state.db"
    h = make(gpus=[gpu(0, total=16 * GiB)], store=StateStore(str(path)), jobs=["a"])
    assert h.alloc("a", hint=17 * GiB) is None
    restart(make, h, path, "simple")
    told = [r.getMessage() for r in caplog.records]
    for line in ("Scheduling policy: SimpleScheduler over 1 GPU",
                 f"Job a: 1 GPU with {17 * GiB} bytes of memory can never be granted here",
                 f"Reloaded 1 job and 0 grants from {path}"):
        assert line in told, told


@pytest.mark.parametrize("name", sorted(SCHEDULERS))
def test_an_unsatisfiable_memory_hint_holds_back_no_one(make, name):
    h = make(4, name, jobs=["big", "plain"])
    assert h.result(h.waiter("big", hint=64 * GiB)) is None  # answered at once
    assert h.alloc("plain", no_wait=True) is not None


def test_release_serves_waiters_and_is_harmless_when_nothing_is_held(make):
    h = make(1, jobs=["a", "b"])
    h.release("b")
    held = h.alloc("a")
    waiter = h.waiter("b")
    assert not waiter.done()
    h.release("a")
    assert h.result(waiter) == held
    h.release("a")
    h.release("a")
    assert h.service.jobs["b"].holdings


def vanish(h, job, how, sessions):
    if how == "delete":
        h.delete(job)
        assert job not in h.service.jobs
        for session in sessions:  # its processes see the job gone
            h.settle()
            assert session.done() and session.exception().code == grpc.StatusCode.NOT_FOUND
        return
    h.end(sessions[0])
    assert job in h.service.jobs  # one of its processes is still there
    h.end(sessions[1])


@pytest.mark.parametrize("how", ["delete", "sessions end"])
def test_a_deleted_or_vanished_job_gives_its_devices_back(make, how):
    h = make(1, jobs=["a", "b"])
    sessions = [h.attach("a"), h.attach("a")]
    held = h.alloc("a")
    other = h.waiter("b")
    vanish(h, "a", how, sessions)
    assert h.result(other) == held
    assert "a" not in h.service.jobs


@pytest.mark.parametrize("how", ["delete", "sessions end"])
def test_a_deleted_or_vanished_job_stops_waiting(make, how):
    h = make(1, jobs=["a", "b", "x"])
    sessions = [h.attach("a"), h.attach("a")]
    held = h.alloc("x")
    own = h.waiter("a")
    behind = h.waiter("b")
    vanish(h, "a", how, sessions)
    h.settle()
    assert own.done() and own.exception().code == grpc.StatusCode.NOT_FOUND  # told, never "unassigned"
    h.release("x")
    assert h.result(behind) == held


def test_a_cancelled_waiting_request_is_withdrawn(make):
    h = make(1, jobs=["a", "gone", "behind"])
    held = h.alloc("a")
    gone = h.waiter("gone")
    behind = h.waiter("behind")
    h.end(gone)
    h.release("a")
    assert h.result(behind) == held
    assert not h.service.jobs["gone"].holdings


def test_close_leaves_waiting_requests_to_be_asked_again(make):
    h = make(1, jobs=["a", "b"])
    h.alloc("a")
    waiter = h.waiter("b")
    h.service.close()
    h.end(waiter)  # the server cuts the call off
    assert h.service.jobs["a"].holdings and "b" in h.service.jobs


# Identity


CALLS = {
    "AllocRequest": lambda h, job, token: h.alloc_call(job, num_gpus=1, token=token),
    "Release": lambda h, job, token: h.service.Release(pb2.ReleaseRequest(job_uuid=job), Context(token)),
    "DeleteJob": lambda h, job, token: h.service.DeleteJob(pb2.DeleteJobRequest(job_uuid=job),
                                                           Context(token)),
    "Attach": lambda h, job, token: h.service.Attach(None, Context(token, [pb2.AttachRequest(job_uuid=job)])),
}


@pytest.mark.parametrize("call", sorted(CALLS))
@pytest.mark.parametrize("token, code", [
    (None, grpc.StatusCode.PERMISSION_DENIED),
    ("not-the-token", grpc.StatusCode.PERMISSION_DENIED),
])
def test_a_call_without_the_job_token_changes_nothing(make, call, token, code):
    h = make(1, jobs=["a", "b"])
    held = h.alloc("a")
    assert h.refused(CALLS[call](h, "a", token)) == code
    assert "a" in h.service.jobs and h.service.jobs["a"].holdings
    assert h.alloc("b", no_wait=True) is None  # a's GPU is still a's
    h.release("a")
    assert h.alloc("b", no_wait=True) == held


@pytest.mark.parametrize("call", sorted(CALLS))
def test_an_unknown_job_gets_nothing(make, call):
    h = make(1, jobs=["a"])
    assert h.refused(CALLS[call](h, "never-created", h.tokens["a"])) == grpc.StatusCode.NOT_FOUND
    assert set(h.service.jobs) == {"a"}


def test_unknown_job_ids_leave_the_job_table_at_its_size(make):
    h = make(1, jobs=["a"])
    for i in range(10000):
        h.refused(h.alloc_call(f"unknown-{i}", token=h.tokens["a"]))
    assert set(h.service.jobs) == {"a"} and not h.service._renewed.keys() - {"a"}


def test_jobs_without_an_id_get_their_own(make):
    h = make(1)
    a, b = h.create("").job_uuid, h.create("").job_uuid
    assert a != b and h.tokens[a] != h.tokens[b]
    assert h.alloc(a) and h.alloc(b, no_wait=True) is None


def test_a_job_is_created_once(make):
    h = make(1)
    first = h.create("a", key="k1").job_token
    assert h.refused(h.service.CreateJob(pb2.CreateJobRequest(job_uuid="a"), Context())) == \
        grpc.StatusCode.ALREADY_EXISTS
    assert h.refused(h.service.CreateJob(pb2.CreateJobRequest(job_uuid="a", create_key="k2"),
                                         Context())) == grpc.StatusCode.ALREADY_EXISTS
    assert h.alloc("a")  # the first token still holds
    # The same creation again, as after a lost reply: a new token, and the old one is void.
    again = h.create("a", key="k1").job_token
    assert again and again != first
    assert h.refused(h.alloc_call("a", token=first)) == grpc.StatusCode.PERMISSION_DENIED
    assert h.alloc("a", token=again)
    # The job's own process may say again how it runs; it keeps its token.
    torchrun = pb2.JobEnvironment(torchrun=pb2.TorchrunJob(nprocs=2, nnodes=1, nreqs=1))
    reply = h.run(h.service.CreateJob(pb2.CreateJobRequest(job_uuid="a", job_env=torchrun),
                                      Context(again)))
    assert reply.job_token == "" and h.service.jobs["a"].env == torchrun


def test_a_job_without_a_connection_is_dropped_after_the_grace_period(make):
    h = make(2, grace=30.0, jobs=["idle", "attached", "holder"])
    session = h.attach("attached")
    held = h.alloc("holder")
    service = h.service
    service.drop_detached(now=service._renewed["idle"] + 29)
    assert set(service.jobs) == {"idle", "attached", "holder"}
    service.drop_detached(now=service._renewed["holder"] + 30)
    assert set(service.jobs) == {"attached"}
    assert held[0] in h.alloc("attached", num_gpus=2)  # the holder's GPU came back
    h.end(session)
    assert not service.jobs


def test_a_stall_of_the_service_costs_no_job_its_lease(make):
    h = make(1, grace=30.0, jobs=["a", "b"])
    session = h.attach("a")
    held = h.alloc("a")
    service = h.service
    # The service did not run for 40 s: the last renewals lie that far back, and a call
    # that keep-alive ended meanwhile is seen only now.
    for job_uuid in service._renewed:
        service._renewed[job_uuid] -= 40
    service.jobs["a"].heard -= 40
    service.extend_leases(40)
    service.drop_detached()
    h.end(session)
    assert set(service.jobs) == {"a", "b"} and h.alloc("a") == held
    service.drop_detached(now=service._renewed["a"] + 30)  # then no renewal for the lease
    assert not service.jobs


# State across a restart


def gpu(i, total=16 * GiB):
    from conftest import gpu as entry
    return entry(i, total=total)


def restart(make, h, path, scheduler, grace=60.0):
    """A new service over the state file of `h`, whose store is closed first."""
    h.service.store.close()
    again = make(len(h.service.devices), scheduler, StateStore(str(path)), grace)
    again.tokens = h.tokens
    return again


@pytest.mark.parametrize("name", sorted(SCHEDULERS))
def test_grants_jobs_and_histories_survive_a_restart(make, tmp_path, name):
    path = tmp_path / "state.db"
    h = make(4, name, StateStore(str(path)), jobs=["a", "b", "c"])
    count = 1 if name == "sharing" else 2  # the sharing policy grants one GPU per request
    a = h.alloc("a", num_gpus=count)
    h.service.clock.now = 5
    h.alloc("b")
    h.service.clock.now = 12
    h.release("b")
    b = h.alloc("b")
    held = set(a) | set(b)
    again = restart(make, h, path, name)
    service = again.service
    assert set(service.jobs) == {"a", "b", "c"}
    assert service.jobs["b"].last_duration == 7
    assert [d.uuid for d in service.jobs["b"].last_devices] == b
    # The reloaded grants keep their GPUs: other jobs get only the free ones.
    for i in range(4 - len(held)):
        again.create(f"new-{i}")
        free = again.alloc(f"new-{i}", no_wait=True)
        assert free is not None and not set(free) & held
    assert again.alloc("c", no_wait=True) is None
    assert again.alloc("a", num_gpus=count) == a  # asked again while held: the same GPUs
    again.release("a")
    assert again.alloc("c", no_wait=True) is not None
    assert again.refused(again.alloc_call("b", token="stale")) == grpc.StatusCode.PERMISSION_DENIED
    assert again.alloc("b") == b


@pytest.mark.parametrize("name", sorted(SCHEDULERS))
def test_a_reloaded_job_that_does_not_come_back_gives_its_gpus_back(make, tmp_path, name):
    path = tmp_path / "state.db"
    h = make(2, name, StateStore(str(path)), jobs=["gone", "back", "waiter"])
    gone, back = h.alloc("gone"), h.alloc("back")
    again = restart(make, h, path, name, grace=30.0)
    sessions = [again.attach("back"), again.attach("waiter")]
    waiter = again.waiter("waiter")
    service = again.service
    service.drop_detached(now=service._renewed["gone"] + 29)
    assert not waiter.done()
    service.drop_detached(now=service._renewed["gone"] + 30)
    assert set(service.jobs) == {"back", "waiter"}
    assert again.result(waiter) == gone
    again.release("back")
    again.create("late")
    assert again.alloc("late", no_wait=True) == back
    for session in sessions:
        again.end(session)


def test_the_state_file_holds_no_token(make, tmp_path):
    path = tmp_path / "state.db"
    h = make(1, store=StateStore(str(path)), jobs=["a"])
    h.alloc("a")
    h.service.store.close()
    kept = b"".join(p.read_bytes() for p in tmp_path.glob("state.db*"))
    assert h.tokens["a"].encode() not in kept
    assert oct(path.stat().st_mode & 0o777) == "0o600"


def test_a_state_file_of_another_schema_version_is_migrated_or_refused(tmp_path):
    import sqlite3

    from halvex.server import StartError

    path = tmp_path / "state.db"
    old = sqlite3.connect(path)  # as kept before versions were
    old.execute(StateStore.SCHEMA)
    old.execute("INSERT INTO jobs (job_uuid, token_digest) VALUES ('a', x'00')")
    old.commit()
    old.close()
    store = StateStore(str(path))
    assert [r.job_uuid for r in store.load()] == ["a"]
    store.close()
    newer = sqlite3.connect(path)
    assert newer.execute("PRAGMA user_version").fetchone() == (1,)
    newer.execute("PRAGMA user_version=7")
    newer.close()
    with pytest.raises(StartError) as e:
        StateStore(str(path))
    assert str(e.value) == (f"the state file {path} has schema version 7; this halvex_server reads "
                            "version 1 and older")


def test_a_state_file_serves_one_server(tmp_path):
    from halvex.server import StartError

    first = StateStore(str(tmp_path / "state.db"))
    with pytest.raises(StartError, match="in use by another halvex_server"):
        StateStore(str(tmp_path / "state.db"))
    first.close()
    StateStore(str(tmp_path / "state.db")).close()


def test_a_request_that_can_never_be_met_is_logged_once_per_job(make, caplog):
    caplog.set_level(logging.DEBUG, "halvex.server")
    h = make(0, jobs=["a", "b"])
    for _ in range(3):
        for job, n in (("a", 1), ("b", 2)):
            assert h.alloc(job, num_gpus=n) is None
    told = [r.getMessage() for r in caplog.records if r.levelno >= logging.INFO and "here" in r.getMessage()]
    assert told == ["No GPUs here: every allocation request is answered unassigned",
                    "Job a: 1 GPU can never be granted here", "Job b: 2 GPUs can never be granted here"]
