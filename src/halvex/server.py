"""The Halvex service: GPU inventory, jobs and allocation over gRPC (command `halvex_server`).

The service runs on one asyncio event loop (grpc.aio): an open Attach call or a
waiting AllocRequest is a coroutine, never a thread. The policy, the GPU
records and the job records are touched only on that loop, one handler step at
a time, so the policy is the one source of grants; every queue, release and
cancel is followed by a `do_schedule` while a request waits.

Jobs have identity: CreateJob returns a secret token, and every later call of
the job carries it in its metadata; calls for unknown jobs and calls without
the right token are refused and change nothing.

The service keeps its jobs (with a digest of each token, never the token), their
grants, the device that each rank ran on last and the last hold duration in an
SQLite database, written before a grant or a release is answered. On start it
reloads them: each reloaded grant keeps its GPUs, held through the policy by a
placeholder grant until the job gives them back.

A job's hold on its GPUs is a lease, renewed by its live clients over their
Attach calls and answered with the lease length. A job whose lease runs out
(no renewal for the lease: a cut or frozen client, a job created and never
attached, a reloaded job whose processes did not come back) is dropped as by
DeleteJob: its devices go back to the policy and its waiting requests are
withdrawn. The client counts its lease from the sending of the last renewal
that was answered, so it ends there before it ends here. A process that dies
has its kernel close its connection: the last Attach call of a job that ends
soon after a renewal ends by a death, and the job is dropped after a short
confirmation, unless a new call of the job comes first. A call that ends long
after the last renewal was cut by keep-alive; its job waits for its lease.
The sweep that drops jobs sees the service's own stalls (a frozen or starved
loop) as a gap in its sleep and extends every lease by it.
"""

import argparse
import asyncio
import collections
import errno
import hashlib
import hmac
import importlib
import importlib.metadata
import logging
import os
import secrets
import signal
import socket
import sys
import time
import uuid

import grpc

from halvex.client import DEFAULT_PORT, TOKEN_METADATA_KEY
from halvex.config import Config
from halvex.proto import halvex_pb2 as pb2
from halvex.proto import halvex_pb2_grpc as pb2_grpc
from halvex.scheduler import (ANY_NODE, GPUAllocateRequest, GPUReleaseRequest, RealTimeClock,
                              node_of, note_grant)
from halvex.schedulers import SCHEDULERS, load_policy
from halvex.state import (JobRow, StartError, StateStore, StateWriteError, claim_gpus,  # noqa: F401
                          decode_grants, encode_grants)

_logger = logging.getLogger("halvex.server")

DEFAULT_ADDRESS = "127.0.0.1"
DEFAULT_GRACE = 60.0  # seconds of a job's lease
# An Attach call that ends within this long of the job's last renewal ended by
# its process's death (keep-alive ends a cut call only seconds later); the job
# goes after the confirmation, unless a new call of the job comes first.
DEATH_WINDOW = 2.5
DEATH_CONFIRM = 2.0
# A sweep that wakes this much later than asked saw the service stall.
STALL = 1.0
STATE_DIR = os.path.join("~", ".halvex")
GPU_LOCKS = "/run/halvex"  # one lock file per GPU UUID, shared by the host's services
USER_GPU_LOCKS = os.path.join(STATE_DIR, "gpus")  # where a user who cannot make GPU_LOCKS keeps them
STATE_CHECK_INTERVAL = 1.0  # seconds between looks at the state file
LOG_LEVELS = ("DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL")
MAX_JOB_ID = 128  # characters

# The port is this server's alone; keep-alive pings find a dead or cut-off
# client within 10 s (gRPC waits for a ping's answer only as long as
# grpc.http2.ping_timeout_ms allows), and clients may ping as often as they do
# (client._channel_options).
# Calls that arrive faster than the loop takes them wait in gRPC's queue, which
# cancels them beyond a few thousand: every job's calls at once, as after a
# restart, must fit.
MAX_PENDING_CALLS = 1 << 20
SERVER_OPTIONS = [
    ("grpc.so_reuseport", 0),
    ("grpc.server.max_pending_requests", MAX_PENDING_CALLS),
    ("grpc.server.max_pending_requests_hard_limit", MAX_PENDING_CALLS),
    ("grpc.keepalive_time_ms", 5000),
    ("grpc.keepalive_timeout_ms", 5000),
    ("grpc.http2.ping_timeout_ms", 5000),
    ("grpc.keepalive_permit_without_calls", 1),
    ("grpc.http2.min_recv_ping_interval_without_data_ms", 1000),
    ("grpc.http2.max_ping_strikes", 0),
]

PLACEHOLDER_JOB = "(held by a reloaded grant)"

# Replies that are always the same; a reply is only read once it was returned.
UNASSIGNED = pb2.AllocReply(assigned=False)
RELEASED = pb2.ReleaseReply()

TEXT_LISTENING = "halvex_server listening on {}:{}"
TEXT_STOPPED = "halvex_server stopped on {}; its jobs and grants are kept in {}"
TEXT_STOPPED_UNKEPT = "halvex_server stopped on {}; nothing was kept (no --state file with --port 0)"
# One text per count: "1 GPU", "2 GPUs".
TEXT_NEVER = ("Job %s: %d GPU can never be granted here", "Job %s: %d GPUs can never be granted here")
TEXT_NEVER_MEMORY = ("Job %s: %d GPU with %d bytes of memory can never be granted here",
                     "Job %s: %d GPUs with %d bytes of memory each can never be granted here")
TEXT_POLICY = "Scheduling policy: %s over %s"
TEXT_RELOADED = "Reloaded %s and %s from %s"
TEXT_NO_GPUS = "No GPUs here: every allocation request is answered unassigned"
TEXT_NO_NVML = "No GPUs here (NVML cannot start: %s): every allocation request is answered unassigned"
TEXT_UNKNOWN_JOB = "unknown job {!r}"
TEXT_BAD_TOKEN = "job {!r}: missing or wrong job token"
TEXT_JOB_EXISTS = "job {!r} exists already"
TEXT_JOB_GONE = "job {!r} is gone"
TEXT_BAD_JOB_ID = "a job id has at most {} characters".format(MAX_JOB_ID)
TEXT_MALFORMED = "a request that does not parse"
TEXT_LOG_MALFORMED = ("%s sent a request that does not parse (answered INVALID_ARGUMENT; "
                      "further ones on its connection are not logged)")
TEXT_LOG_DIED = "Job %s: its processes are gone"
TEXT_LOG_LEASE = "Job %s: no renewal of its lease for %g s"
TEXT_LOG_STALL = "The service stalled for %.1f s: every lease is extended by it"


class _Malformed:
    """What a request's bytes that do not parse give in place of a message."""

    __slots__ = ()

    def __repr__(self):
        return "MALFORMED"


MALFORMED = _Malformed()


def shown(value):
    """A caller's text as it may reach the log: quoted, with escapes, unless it is plainly printable."""
    text = str(value)
    if text.isprintable() and not text.startswith(("'", '"')):
        return text
    return repr(text)


def counted(n, noun):
    """"1 GPU", "2 GPUs": a count and its noun in the right number."""
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def find_local_devices():
    """Records of this host's GPUs, and why there are none: the NVML error's text, or None.

    NVML is started here first: on a host without NVIDIA's driver the service
    says so once, in its warning, rather than through the finder's own errors.
    """
    import pynvml
    from halvex.drevan import DeviceFinder

    try:
        pynvml.nvmlInit()
    except pynvml.NVMLError as e:
        return [], str(e)
    try:
        return DeviceFinder().find_devices(), None
    except pynvml.NVMLError as e:
        return [], str(e)
    finally:
        pynvml.nvmlShutdown()  # counted: the finder's own start stays


def digest(secret):
    """What the service keeps of a secret: its SHA-256 (the secrets carry 256 random bits)."""
    return hashlib.sha256(secret.encode("utf-8")).digest()


def same_secret(secret, kept):
    """Whether `secret` is the one whose digest is `kept`, in constant time."""
    return kept is not None and secret is not None and hmac.compare_digest(digest(secret), kept)


def default_state_path(port):
    return os.path.join(os.path.expanduser(STATE_DIR), f"state-{port}.db")


class Job:
    """What the service knows of one job."""

    __slots__ = ("uuid", "token_digest", "create_digest", "env", "holdings", "pending",
                 "last_devices", "last_duration", "sessions", "attaches", "heard", "gone", "told", "row",
                 "verified", "plan")

    def __init__(self, job_uuid, token_digest, create_digest=None, env=None):
        self.uuid = job_uuid
        self.token_digest = token_digest
        self.create_digest = create_digest
        self.env = env              # pb2.JobEnvironment or None (a generic job)
        self.holdings = []          # granted GPUAllocateRequests and Reloaded grants not yet released
        self.pending = []           # queued GPUAllocateRequests
        self.last_devices = []      # rank -> record of the device that the rank ran on last
        self.last_duration = None   # how long the job held its last grant
        self.sessions = 0           # open Attach calls
        self.attaches = 0           # Attach calls opened so far
        self.heard = None           # monotonic time of its last renewal, never extended by a stall
        self.gone = None            # asyncio.Event set when the job is dropped, made at the first Attach
        self.told = None            # GPU counts already logged as never grantable
        self.row = None             # its row in the state database
        self.verified = None        # (token_digest, the token that matched it): no digest per call
        self.plan = None            # (env, num_gpus, peak, counts, never) of its last request


class Reloaded:
    """A grant reloaded from the state database; placeholder grants hold its devices."""

    __slots__ = ("allocated_gpu_devices", "granted_at")

    def __init__(self, devices, granted_at):
        self.allocated_gpu_devices = devices
        self.granted_at = granted_at  # wall-clock time


def _token_of(context):
    for key, value in context.invocation_metadata() or ():
        if key == TOKEN_METADATA_KEY:
            return value
    return None


class HalvexService(pb2_grpc.HalvexServicer):
    """Keeps the GPU records and the jobs and answers the service's requests."""

    def __init__(self, devices, config=None, clock=None, store=None, grace=DEFAULT_GRACE,
                 no_gpus_reason=None):
        self.config = config or Config()
        self.devices = list(devices)
        self._by_uuid = {d.uuid: d for d in self.devices}
        self.clock = clock or RealTimeClock()
        self.grace = grace
        self.store = store if store is not None else StateStore()
        self.policy = load_policy(self.config.scheduler_type)(self.config, self.devices, self.clock)
        self.jobs = {}
        self._waits = {}       # waiting request -> future resolved when it is answered
        self._queued = 0       # requests queued in the policy
        self._renewed = collections.OrderedDict()  # job uuid -> monotonic time of its last renewal, oldest first
        self.confirm = DEATH_CONFIRM
        self._lease_reply = pb2.AttachReply(lease_ms=min(int(grace * 1000), 2**32 - 1))
        self._malformed_from = set()  # peers already logged for a request that does not parse
        self._held = {}        # device record -> [placeholder grant, reloaded grants on the device]
        self._replies = {}     # tuple of granted records -> AllocReply
        self.closing = False
        nodes = []
        for d in self.devices:
            if node_of(d) not in nodes:
                nodes.append(node_of(d))
        self._nodes = nodes
        on_node = {n: [d for d in self.devices if node_of(d) == n] for n in nodes}
        self._per_node = {n: len(ds) for n, ds in on_node.items()}
        # Total memories, largest first, of each node's GPUs (ANY_NODE: all of them).
        self._totals = {n: sorted((d.total_memory for d in ds), reverse=True) for n, ds in on_node.items()}
        self._totals[ANY_NODE] = sorted((d.total_memory for d in self.devices), reverse=True)
        _logger.info(TEXT_POLICY, type(self.policy).__name__, counted(len(self.devices), "GPU"))
        if not self.devices:
            if no_gpus_reason is None:
                _logger.warning(TEXT_NO_GPUS)
            else:
                _logger.warning(TEXT_NO_NVML, no_gpus_reason)
        self._reload()

    # Inventory

    async def GetAllInitialGPUDevices(self, request, context):
        if not self.devices:
            return pb2.GetAllInitialGPUDevicesReply(result=pb2.GetGPUDeviceResult.NotFound)
        return pb2.GetAllInitialGPUDevicesReply(
            result=pb2.GetGPUDeviceResult.Succeeded,
            gpu_devices=[d.to_pb2_gpu_device() for d in self.devices])

    async def GetOneUpdatedGPUDevice(self, request, context):
        device = self._by_uuid.get(request.gpu_info.gpu_uuid)
        if device is None:
            return pb2.GetOneUpdatedGPUDeviceReply(result=pb2.GetGPUDeviceResult.NotFound)
        device.update_actual_free_memory()
        message = device.to_pb2_gpu_device()
        message.free_memory = device.actual_free_memory
        return pb2.GetOneUpdatedGPUDeviceReply(result=pb2.GetGPUDeviceResult.Succeeded, gpu_device=message)

    # Jobs

    async def CreateJob(self, request, context):
        job_uuid = request.job_uuid or str(uuid.uuid4())
        if len(job_uuid) > MAX_JOB_ID:
            await context.abort(grpc.StatusCode.INVALID_ARGUMENT, TEXT_BAD_JOB_ID)
        env = request.job_env if request.HasField("job_env") else None
        env_bytes = env.SerializeToString() if env is not None else None
        job = self.jobs.get(job_uuid)
        if job is not None:
            own = same_secret(_token_of(context), job.token_digest)
            if not own and (not request.create_key or not same_secret(request.create_key, job.create_digest)):
                await context.abort(grpc.StatusCode.ALREADY_EXISTS, TEXT_JOB_EXISTS.format(job_uuid))
            await self._writable(context)
            before = job.env, job.token_digest
            token = None
            job.env = env
            if own:
                # The job's own process says how it runs; it keeps its token.
                self.store.set_env(job.row, env_bytes)
            else:
                # The same creation again (its reply was lost): a new token replaces the old.
                token = secrets.token_urlsafe(32)
                job.token_digest = digest(token)
                self.store.set_env(job.row, env_bytes, job.token_digest)
            after = job.env, job.token_digest
            try:
                await self.store.committed()
            except StateWriteError as e:
                if (job.env, job.token_digest) == after:  # the caller never got the new token
                    job.env, job.token_digest = before
                await context.abort(grpc.StatusCode.UNAVAILABLE, str(e))
            return pb2.CreateJobReply(job_uuid=job_uuid, job_token=token)
        await self._writable(context)
        token = secrets.token_urlsafe(32)
        create_digest = digest(request.create_key) if request.create_key else None
        job = self.jobs[job_uuid] = Job(job_uuid, digest(token), create_digest, env)
        self._renewed[job_uuid] = time.monotonic()
        job.row = self.store.add_job(job_uuid, job.token_digest, create_digest, env_bytes)
        try:
            await self.store.committed()
        except StateWriteError as e:
            # Nobody has its token: the job is as if never asked for.
            if self.jobs.get(job_uuid) is job and not (job.holdings or job.pending or job.sessions):
                del self.jobs[job_uuid]
                self._renewed.pop(job_uuid, None)
            await context.abort(grpc.StatusCode.UNAVAILABLE, str(e))
        _logger.info("Job %s created (%s)", shown(job_uuid), env.WhichOneof("kind") if env else "generic")
        return pb2.CreateJobReply(job_uuid=job_uuid, job_token=token)

    async def DeleteJob(self, request, context):
        job = self._authorized(request.job_uuid, context)
        if job is None:
            await self._refuse(request.job_uuid, context)
        await self._writable(context)
        self._drop_job(job)
        self._schedule()
        await self._written(context)
        _logger.info("Job %s deleted", shown(job.uuid))
        return pb2.DeleteJobReply()

    async def Attach(self, request_iterator, context):
        first = await context.read()
        if first is grpc.aio.EOF:
            return
        if first is MALFORMED:
            await self._malformed(context)
        job = self._authorized(first.job_uuid, context)
        if job is None:
            await self._refuse(first.job_uuid, context)
        job.sessions += 1
        job.attaches += 1
        if job.gone is None:
            job.gone = asyncio.Event()
        gone = asyncio.ensure_future(job.gone.wait())
        read = None
        try:
            request = first
            while True:
                if job.gone.is_set():
                    await context.abort(grpc.StatusCode.NOT_FOUND, TEXT_JOB_GONE.format(job.uuid))
                self._renew(job)
                reply = self._lease_reply
                if request.renewal:
                    reply = pb2.AttachReply(renewal=request.renewal, lease_ms=reply.lease_ms)
                await context.write(reply)
                read = asyncio.ensure_future(context.read())
                await asyncio.wait((read, gone), return_when=asyncio.FIRST_COMPLETED)
                if not read.done():
                    continue  # dropped: told at the top
                request = read.result()
                if request is grpc.aio.EOF:
                    return
                if request is MALFORMED:
                    await self._malformed(context)
        finally:
            gone.cancel()
            if read is not None:
                read.cancel()
            job.sessions -= 1
            if job.sessions == 0 and not self.closing and self.jobs.get(job.uuid) is job:
                # After a stall of the service the last renewal is old: never a death.
                if job.heard is not None and time.monotonic() - job.heard <= DEATH_WINDOW:
                    asyncio.get_running_loop().call_later(self.confirm, self._died, job, job.attaches)

    def _renew(self, job):
        renewed = self._renewed
        renewed.pop(job.uuid, None)
        renewed[job.uuid] = job.heard = time.monotonic()

    def _died(self, job, attaches):
        """Drop `job` when no call of it was opened since its last one ended soon after a renewal."""
        if job.sessions or job.attaches != attaches or self.closing or self.jobs.get(job.uuid) is not job:
            return
        _logger.info(TEXT_LOG_DIED, shown(job.uuid))
        self._drop_job(job)
        self._schedule()

    # Allocation

    async def AllocRequest(self, request, context):
        job = self._authorized(request.job_uuid, context)
        if job is None:
            await self._refuse(request.job_uuid, context)
        num_gpus = request.num_gpus
        holdings = job.holdings
        if len(holdings) == 1 and len(holdings[0].allocated_gpu_devices) == num_gpus:
            return self._assigned(holdings[0].allocated_gpu_devices)  # still held since the last grant
        if self.store.failed is not None and (holdings or request.no_wait):
            await self._writable(context)
        alloc = self._allocate_request(job, request)
        if alloc is None:
            return UNASSIGNED
        if holdings:
            self._release(job)
        if not self.policy.handle_allocate_request(alloc):
            self._schedule()
            await self._written(context)
            return UNASSIGNED
        job.pending.append(alloc)
        self._queued += 1
        self._schedule()
        if not alloc.is_completed:
            if request.no_wait:
                self._withdraw(job, alloc)
                self._schedule()
            else:
                answered = self._waits[alloc] = asyncio.get_running_loop().create_future()
                try:
                    await answered
                finally:
                    # Cut off (the client went away, or the service stops): withdrawn.
                    if not alloc.is_completed and alloc in job.pending:
                        self._withdraw(job, alloc)
                        if not self.closing:
                            self._schedule()
        while True:
            try:
                await self.store.committed()
                break
            except StateWriteError as e:
                if not (alloc.is_completed and alloc in job.holdings) or self.closing:
                    await context.abort(grpc.StatusCode.UNAVAILABLE, str(e))
            # Granted in a batch that could not be written: told once the whole state is.
            await self.store.recovered()
        if self.jobs.get(job.uuid) is not job:  # dropped while it waited
            await context.abort(grpc.StatusCode.NOT_FOUND, TEXT_JOB_GONE.format(job.uuid))
        if alloc.is_completed and alloc in job.holdings:  # not given back meanwhile
            return self._assigned(alloc.allocated_gpu_devices)
        return UNASSIGNED

    async def Release(self, request, context):
        job = self._authorized(request.job_uuid, context)
        if job is None:
            await self._refuse(request.job_uuid, context)
        if job.holdings:
            # Written before the GPUs go back: a release that cannot be written stays pending.
            await self._writable(context)
            self.store.end_grants(job.row, self._hold_duration(job))
            await self._written(context)
            if self.jobs.get(job.uuid) is job and job.holdings:
                self._release(job, written=True)
                self._schedule()
        return RELEASED

    # Upkeep

    def drop_detached(self, now=None):
        """Drop every job whose lease ran out: no renewal for the lease length."""
        now = time.monotonic() if now is None else now
        expired = []
        for job_uuid, since in self._renewed.items():
            if now - since < self.grace:
                break
            expired.append(job_uuid)
        for job_uuid in expired:
            job = self.jobs.get(job_uuid)
            if job is not None:
                _logger.info(TEXT_LOG_LEASE, shown(job_uuid), self.grace)
                self._drop_job(job)
            self._renewed.pop(job_uuid, None)
        if expired:
            self._schedule()

    def extend_leases(self, stall):
        """Extend every lease by `stall` seconds in which the service itself did not run."""
        _logger.warning(TEXT_LOG_STALL, stall)
        renewed = self._renewed
        for job_uuid in renewed:
            renewed[job_uuid] += stall

    async def sweep(self):
        """Run `drop_detached` for the service's life, extending the leases by the service's own stalls."""
        interval = min(max(self.grace / 8, 0.05), 0.5)
        while True:
            asked = time.monotonic()
            await asyncio.sleep(interval)
            try:
                late = time.monotonic() - asked - interval
                if late > STALL:
                    self.extend_leases(late)
                self.drop_detached()
            except Exception:  # the upkeep goes on; the operator sees why it failed once
                _logger.exception("Dropping the jobs whose lease ran out failed")

    def check_state(self):
        """Write the whole state anew when its file was damaged or writes failed and can work again."""
        store = self.store
        if store.staged:
            return  # once this iteration's writes are committed
        if store.failed is None:
            damage = store.damage()
            if damage is None:
                return
            if store.rebuild(self.rows()):
                _logger.error("The state file %s %s while the service ran: written anew from memory",
                              store.path, damage)
        else:
            store.recover(self.rows())
        self._schedule()

    async def keep_state(self, interval=STATE_CHECK_INTERVAL):
        """Run `check_state` for the service's life."""
        while True:
            await asyncio.sleep(interval)
            try:
                self.check_state()
            except Exception:  # the upkeep goes on; the operator sees why it failed once
                _logger.exception("Checking the state file failed")

    def rows(self):
        """Every job's row, from memory."""
        for job in self.jobs.values():
            last = None
            if job.last_devices:
                last = ",".join(d.uuid if d is not None else "" for d in job.last_devices)
            yield JobRow(job.row, job.uuid, job.token_digest, job.create_digest,
                         job.env.SerializeToString() if job.env is not None else None,
                         encode_grants(job.holdings) or None, last, job.last_duration)

    def close(self):
        """Stop: what is kept stays as it is for the next start; waiting calls are cut off."""
        self.closing = True

    # On the loop, between awaits

    def _authorized(self, job_uuid, context):
        """The job whose id and token the call carries; None when it is unknown or the token is wrong."""
        job = self.jobs.get(job_uuid)
        if job is None:
            return None
        token = _token_of(context)
        verified = job.verified
        if verified is not None and verified[0] is job.token_digest:
            if token is not None and hmac.compare_digest(token.encode("utf-8"), verified[1]):
                return job
            return None
        if same_secret(token, job.token_digest):
            job.verified = (job.token_digest, token.encode("utf-8"))
            return job
        return None

    async def _malformed(self, context):
        """Refuse a request that does not parse; logged once per connection."""
        peer = context.peer()
        if peer not in self._malformed_from:
            if len(self._malformed_from) >= 4096:
                self._malformed_from.clear()
            self._malformed_from.add(peer)
            _logger.warning(TEXT_LOG_MALFORMED, shown(peer))
        await context.abort(grpc.StatusCode.INVALID_ARGUMENT, TEXT_MALFORMED)

    async def _refuse(self, job_uuid, context):
        if job_uuid in self.jobs:
            await context.abort(grpc.StatusCode.PERMISSION_DENIED, TEXT_BAD_TOKEN.format(job_uuid))
        # An unknown id is the caller's text: shown no longer than an id can be.
        await context.abort(grpc.StatusCode.NOT_FOUND, TEXT_UNKNOWN_JOB.format(job_uuid[:MAX_JOB_ID]))

    def _schedule(self):
        """A scheduling pass, when a request waits and grants can be written."""
        if self._queued and self.store.failed is None:
            self.policy.do_schedule()

    async def _writable(self, context):
        """Refuse the call, changing nothing, while the state cannot be written."""
        if self.store.failed is not None:
            await context.abort(grpc.StatusCode.UNAVAILABLE, str(self.store.failed))

    async def _written(self, context):
        """Return once the call's writes are committed; UNAVAILABLE when they could not be.

        What the call changed stays in memory: a release or a drop that the
        file does not show yet leaves the file holding more than memory, and
        the file is written whole when it can be again.
        """
        try:
            await self.store.committed()
        except StateWriteError as e:
            await context.abort(grpc.StatusCode.UNAVAILABLE, str(e))

    def _drop_job(self, job):
        if self.jobs.get(job.uuid) is not job:
            return
        del self.jobs[job.uuid]
        self._renewed.pop(job.uuid, None)
        for alloc in list(job.pending):
            self._withdraw(job, alloc)
        if job.holdings:
            self._release(job)
        self.store.drop_job(job.row)
        if job.gone is not None:
            job.gone.set()

    def _gpu_counts_on_nodes(self, job, num_gpus):
        """The nodes of the job's request and the GPUs on each, from its job environment."""
        if not self._nodes:
            return {ANY_NODE: num_gpus}
        nnodes = 1
        if job.env is not None and job.env.WhichOneof("kind") == "torchrun":
            nnodes = max(1, min(job.env.torchrun.nnodes, len(self._nodes)))
        base, extra = divmod(num_gpus, nnodes)
        return {node: base + (1 if i < extra else 0) for i, node in enumerate(self._nodes[:nnodes])}

    def _never(self, job, num_gpus, peak, counts):
        """Why the request can never be met here (a log text and its values), or None."""
        if num_gpus < 1 or num_gpus > len(self.devices) or any(
                node is not ANY_NODE and n > self._per_node[node] for node, n in counts.items()):
            return TEXT_NEVER[num_gpus != 1], (job.uuid, num_gpus)
        if peak is not None:
            for node, n in counts.items():
                if n > 0 and self._totals[node][n - 1] < peak:
                    return TEXT_NEVER_MEMORY[num_gpus != 1], (job.uuid, num_gpus, peak)
        return None

    def _allocate_request(self, job, request):
        """The request record of an AllocRequest; None when it can never be met."""
        num_gpus = request.num_gpus
        peak = None
        if request.HasField("memory_usage_hint") and request.memory_usage_hint.n_bytes > 0:
            peak = request.memory_usage_hint.n_bytes
        plan = job.plan  # a job asks alike at every unit of work
        if plan is not None and plan[0] is job.env and plan[1] == num_gpus and plan[2] == peak:
            counts, never = plan[3], plan[4]
        else:
            counts = self._gpu_counts_on_nodes(job, num_gpus)
            never = self._never(job, num_gpus, peak, counts)
            job.plan = (job.env, num_gpus, peak, counts, never)
        if never is not None:
            # Once per job and count at INFO: a job asks again at every unit of work.
            if job.told is None:
                job.told = set()
            level = logging.DEBUG if num_gpus in job.told else logging.INFO
            job.told.add(num_gpus)
            text, values = never
            _logger.log(level, text, shown(values[0]), *values[1:])
            return None
        alloc = GPUAllocateRequest(
            job.uuid, num_gpus, gpu_counts_on_nodes=counts, peak_memory_usage=peak,
            execution_time=job.last_duration, allow_sharing=peak is not None,
            last_devices=job.last_devices, on_complete=self._granted)
        alloc.job = job
        return alloc

    def _granted(self, alloc):
        job = alloc.job
        if alloc in job.pending:
            job.pending.remove(alloc)
            self._queued -= 1
        alloc.granted_at = time.time()
        job.holdings.append(alloc)
        devices = alloc.allocated_gpu_devices
        if self.jobs.get(job.uuid) is job:
            last = None
            if note_grant(job.last_devices, devices):
                last = ",".join(d.uuid if d is not None else "" for d in job.last_devices)
            self.store.set_grants(job.row, encode_grants(job.holdings), last)
        if _logger.isEnabledFor(logging.DEBUG):
            _logger.debug("Job %s granted %s", shown(job.uuid), [d.uuid for d in devices])
        answered = self._waits.pop(alloc, None)
        if answered is not None and not answered.done():
            answered.set_result(None)

    def _withdraw(self, job, alloc):
        """Take a queued request out of the policy and answer it unassigned."""
        if alloc in job.pending:
            job.pending.remove(alloc)
            self._queued -= 1
            self.policy.cancel_allocate_request(alloc)
        answered = self._waits.pop(alloc, None)
        if answered is not None and not answered.done():
            answered.set_result(None)

    def _hold_duration(self, job):
        """How long the job's last grant has been held, as a release now would measure it."""
        grant = job.holdings[-1]
        if type(grant) is Reloaded:
            return time.time() - grant.granted_at
        return self.clock.time - grant.last_gpu_allocated_time

    def _release(self, job, written=False):
        """Give every device that the job holds back to the policy; `written`: its row says so already."""
        holdings, job.holdings = job.holdings, []
        for grant in holdings:
            if type(grant) is Reloaded:
                for device in grant.allocated_gpu_devices:
                    placeholder, users = self._held[device]
                    users.remove(grant)
                    if not users:
                        del self._held[device]
                        self.policy.handle_release_request(GPUReleaseRequest(placeholder))
                job.last_duration = time.time() - grant.granted_at
            else:
                release = GPUReleaseRequest(grant)
                self.policy.handle_release_request(release)
                job.last_duration = release.released_time - grant.last_gpu_allocated_time
        if not written and self.jobs.get(job.uuid) is job:
            self.store.end_grants(job.row, job.last_duration)

    def _assigned(self, devices):
        key = tuple(devices)
        reply = self._replies.get(key)
        if reply is None:
            if len(self._replies) >= 4096:
                self._replies.clear()
            reply = self._replies[key] = pb2.AllocReply(
                assigned=True, gpu_info_list=[d.to_gpu_info() for d in devices])
        return reply

    # Start

    def _reload(self):
        """Take back the jobs, grants and last devices of the state database."""
        rows = self.store.load()
        if not rows:
            return
        now = time.monotonic()
        reloaded = []
        for r in rows:
            job_uuid = r.job_uuid
            job_env = None
            if r.env is not None:
                job_env = pb2.JobEnvironment()
                job_env.ParseFromString(r.env)
            job = self.jobs[job_uuid] = Job(job_uuid, r.token_digest, r.create_digest, job_env)
            job.row = r.row
            job.last_duration = r.last_duration
            self._renewed[job_uuid] = now
            if r.last_devices:
                job.last_devices = [self._by_uuid.get(u) for u in r.last_devices.split(",")]
            for device_uuids, granted_at in decode_grants(r.grants):
                devices = [self._by_uuid.get(u) for u in device_uuids]
                if not devices or None in devices:
                    _logger.warning("Job %s: a reloaded grant names GPUs that are not here: %s",
                                    shown(job_uuid), ",".join(device_uuids))
                    continue
                grant = Reloaded(devices, granted_at)
                job.holdings.append(grant)
                reloaded.append(grant)
        self._hold(reloaded)
        _logger.info(TEXT_RELOADED, counted(len(rows), "job"), counted(len(reloaded), "grant"), self.store.path)

    def _hold(self, reloaded):
        """Have the policy grant each device of the reloaded grants to a placeholder.

        Every device is first granted to a placeholder of its own; those that no
        reloaded grant names are then released in the records' order.
        """
        if not reloaded:
            return
        placeholders = [GPUAllocateRequest(PLACEHOLDER_JOB, 1) for _ in self.devices]
        for placeholder in placeholders:
            self.policy.handle_allocate_request(placeholder)
        self.policy.do_schedule()
        by_device = {}
        for placeholder in placeholders:
            if placeholder.is_completed:
                by_device[placeholder.allocated_gpu_devices[0]] = placeholder
            else:
                self.policy.cancel_allocate_request(placeholder)
        if len(by_device) != len(self.devices):
            raise StartError(f"the {type(self.policy).__name__} policy did not hold every GPU "
                             "for the reloaded grants")
        named = {d for grant in reloaded for d in grant.allocated_gpu_devices}
        for device in self.devices:
            if device in named:
                self._held[device] = [by_device[device], []]
            else:
                self.policy.handle_release_request(GPUReleaseRequest(by_device[device]))
        for grant in reloaded:
            for device in grant.allocated_gpu_devices:
                self._held[device][1].append(grant)
        self.policy.do_schedule()


def default_gpu_locks():
    """GPU_LOCKS where this user may make it (root, or an operator made it writable), else the
    user's own folder: services of one user then still refuse to share a GPU."""
    parent = os.path.dirname(GPU_LOCKS)
    if os.access(GPU_LOCKS, os.W_OK | os.X_OK) or (not os.path.exists(GPU_LOCKS) and os.access(parent, os.W_OK)):
        return GPU_LOCKS
    return os.path.expanduser(USER_GPU_LOCKS)


def _parser(message_class):
    """A request deserializer that gives MALFORMED for bytes that do not parse."""
    parse = message_class.FromString

    def deserialize(data):
        try:
            return parse(data)
        except Exception:  # protobuf's DecodeError, or an error of its C parser
            return MALFORMED

    return deserialize


def add_service(service, server):
    """Serve `service` on `server`, each request's bytes that do not parse refused in one line."""
    descriptor = pb2.DESCRIPTOR.services_by_name["Halvex"]
    handlers = {}
    for method in descriptor.methods:
        request = getattr(pb2, method.input_type.name)
        reply = getattr(pb2, method.output_type.name)
        behaviour = getattr(service, method.name)
        options = dict(request_deserializer=_parser(request), response_serializer=reply.SerializeToString)
        if method.client_streaming and method.server_streaming:
            handlers[method.name] = grpc.stream_stream_rpc_method_handler(behaviour, **options)
        else:
            handlers[method.name] = grpc.unary_unary_rpc_method_handler(_checked_by(service, behaviour), **options)
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(descriptor.full_name, handlers),))
    # Also registered by name: gRPC then finds a call's handler itself, not through Python.
    server.add_registered_method_handlers(descriptor.full_name, handlers)


def _checked_by(service, handler):
    async def checked(request, context):
        if request is MALFORMED:
            await service._malformed(context)
        return await handler(request, context)

    return checked


def _port(text):
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"invalid port {text!r}: a number from 0 to 65535")
    return port


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not value > 0:
        raise argparse.ArgumentTypeError(f"invalid duration {text!r}: a number of seconds above 0")
    return value


def _version():
    try:
        return importlib.metadata.version("halvex-tovik")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def _parse_args(argv):
    parser = argparse.ArgumentParser(prog="halvex_server", description="Halvex GPU scheduling service")
    parser.add_argument("--version", action="version", version=f"halvex_server {_version()}")
    parser.add_argument("--address", default=DEFAULT_ADDRESS, help="Address to listen on")
    parser.add_argument("--port", type=_port, default=DEFAULT_PORT,
                        help="Port to listen on, 0 to 65535 (0 picks a free one)")
    parser.add_argument("--scheduler", default="simple", choices=list(SCHEDULERS),
                        help="Scheduling policy")
    parser.add_argument("--resident-memory-threshold", type=float, default=0.0,
                        help="Fraction of a GPU's total memory below which a single-GPU job may "
                             "move to a GPU that its history does not name (affinity policy)")
    parser.add_argument("--state", default=None,
                        help=f"SQLite file that keeps the jobs and grants across restarts "
                             f"(default {os.path.join(STATE_DIR, 'state-<port>.db')}; "
                             f"with --port 0 nothing is kept)")
    parser.add_argument("--grace", type=_seconds, default=DEFAULT_GRACE,
                        help="Seconds of a job's lease: a job whose clients did not renew it for "
                             f"this long is dropped and its GPUs go back (default {DEFAULT_GRACE:g})")
    parser.add_argument("--gpu-locks", default=os.environ.get("HALVEX_GPU_LOCKS") or default_gpu_locks(),
                        help="Folder of the host's GPU locks: one service per GPU "
                             f"(default $HALVEX_GPU_LOCKS, else {GPU_LOCKS}, or "
                             f"{os.path.join(STATE_DIR, 'gpus')} for a user who cannot make {GPU_LOCKS})")
    parser.add_argument("--log-level", default="INFO", type=str.upper, choices=LOG_LEVELS,
                        help="Log level")
    return parser.parse_args(argv)


def _why_not(address, port):
    """Why `address:port` cannot be bound, as the system tells it."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.bind((address, port))
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            return "the port is in use"
        return e.strerror or str(e)
    except (ValueError, UnicodeError) as e:
        return str(e)
    return "gRPC refused it"


def bind(server, address, port):
    """Bind `server` to address:port, the port for it alone; the bound port, or StartError."""
    host = f"[{address}]" if ":" in address else address
    try:
        bound = server.add_insecure_port(f"{host}:{port}")
    except RuntimeError:
        bound = 0
    if bound == 0:
        raise StartError(f"cannot listen on {host}:{port}: {_why_not(address, port)}")
    return bound


async def _serve(args):
    server = grpc.aio.server(options=SERVER_OPTIONS)
    port = bind(server, args.address, args.port)
    path = args.state or (default_state_path(port) if args.port != 0 else ":memory:")
    store = StateStore(path)
    stopped_by = []
    service = None
    claims = []
    try:
        devices, why = find_local_devices()
        claims = claim_gpus([d.uuid for d in devices], port, args.gpu_locks)
        config = Config(scheduler=args.scheduler,
                        resident_memory_manager_resident_memory_threshold=args.resident_memory_threshold)
        try:
            service = HalvexService(devices, config, store=store, grace=args.grace, no_gpus_reason=why)
        except ImportError as e:
            raise StartError(f"scheduling policy {args.scheduler!r} is not available: {e}") from None
        add_service(service, server)
        await server.start()
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, lambda sig=sig: (stopped_by.append(sig), stop.set()))
        upkeep = [asyncio.ensure_future(service.sweep()), asyncio.ensure_future(service.keep_state())]
        print(TEXT_LISTENING.format(args.address, port), file=sys.stderr, flush=True)
        await stop.wait()
        for task in upkeep:
            task.cancel()
        service.close()
        await server.stop(grace=None)
    finally:
        store.close(service.rows() if service is not None else None)
        for fd in claims:
            os.close(fd)
    name = signal.Signals(stopped_by[0]).name
    done = TEXT_STOPPED.format(name, os.path.abspath(path)) if path != ":memory:" else \
        TEXT_STOPPED_UNKEPT.format(name)
    print(done, file=sys.stderr, flush=True)


def event_loop_factory():
    """uvloop's event loop where it is installed, else None (asyncio's own).

    Each call hops between gRPC's poller thread and the loop a few times;
    uvloop's wake-ups and callbacks cost less than asyncio's."""
    try:
        import uvloop
    except ImportError:
        return None
    return uvloop.new_event_loop


def main(argv=None):
    args = _parse_args(sys.argv[1:] if argv is None else argv)
    # gRPC's own log lines (read when gRPC starts, at the server's creation)
    # repeat what the one-line errors say; they are left to it at DEBUG.
    if args.log_level != "DEBUG":
        os.environ.setdefault("GRPC_VERBOSITY", "NONE")
    logging.basicConfig(level=args.log_level, format="%(asctime)s %(name)s %(levelname)s %(message)s")
    for name in ("grpc", "asyncio"):  # their details are not the operator's
        logging.getLogger(name).setLevel(max(logging.getLogger().level, logging.WARNING))
    try:
        with asyncio.Runner(loop_factory=event_loop_factory()) as runner:
            runner.run(_serve(args))
    except StartError as e:
        print(f"halvex_server: {e}", file=sys.stderr, flush=True)
        return 1
    except KeyboardInterrupt:  # before the loop's own handler was in place
        return 128 + signal.SIGINT
    return 0


if __name__ == "__main__":
    sys.exit(main())
