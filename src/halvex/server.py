"""The Halvex service: GPU inventory, jobs and allocation over gRPC (command `halvex_server`).

One lock guards the scheduling policy, the GPU records and the job records;
every queue, release and cancel is followed by a `do_schedule`. A waiting
`AllocRequest` blocks its RPC thread until the policy grants it, the job is
deleted, the call is cancelled or the service stops.

A client keeps one `Attach` call open for its life. When the last open call of
a job ends (its processes are gone), the job is dropped as by `DeleteJob`: its
devices go back to the policy and its waiting requests are withdrawn.
"""

import argparse
import importlib
import logging
import signal
import sys
import threading
import uuid
from concurrent import futures

import grpc

from halvex.config import Config
from halvex.proto import halvex_pb2 as pb2
from halvex.proto import halvex_pb2_grpc as pb2_grpc
from halvex.scheduler import ANY_NODE, GPUAllocateRequest, GPUReleaseRequest, RealTimeClock, node_of

_logger = logging.getLogger("halvex.server")

DEFAULT_ADDRESS = "127.0.0.1"
DEFAULT_PORT = 50151
DEFAULT_MAX_WORKERS = 256

# Policy name -> (module under halvex.schedulers, class).
SCHEDULERS = {
    "simple": ("simple", "SimpleScheduler"),
    "backfill": ("backfill", "BackfillScheduler"),
    "affinity": ("loreth", "GPUAffinityScheduler"),
    "sharing": ("pellin", "GPUSharingScheduler"),
}


def load_policy(name):
    """The policy class named `name`; ValueError for a name that names none."""
    try:
        module, cls = SCHEDULERS[name]
    except KeyError:
        raise ValueError(f"unknown scheduler {name!r}; choose one of {', '.join(SCHEDULERS)}") from None
    return getattr(importlib.import_module(f"halvex.schedulers.{module}"), cls)


def find_local_devices():
    """Records of this host's GPUs; none when NVML cannot start or answer."""
    import pynvml
    from halvex.drevan import DeviceFinder

    try:
        return DeviceFinder().find_devices()
    except pynvml.NVMLError as e:
        _logger.error("No local GPU inventory: NVMLError %s", e)
        return []


class Job:
    """What the service knows of one job."""

    def __init__(self, job_uuid, env=None):
        self.uuid = job_uuid
        self.env = env              # pb2.JobEnvironment or None (a generic job)
        self.holdings = []          # granted GPUAllocateRequests not yet released
        self.pending = []           # queued GPUAllocateRequests
        self.history = []           # device lists of earlier grants, oldest first
        self.last_duration = None   # how long the job held its last grant


class HalvexService(pb2_grpc.HalvexServicer):
    """Keeps the GPU records and the jobs and answers the service's requests."""

    def __init__(self, devices, config=None, clock=None):
        self.config = config or Config()
        self.devices = list(devices)
        self._by_uuid = {d.uuid: d for d in self.devices}
        self.clock = clock or RealTimeClock()
        self.lock = threading.RLock()
        self.policy = load_policy(self.config.scheduler_type)(self.config, self.devices, self.clock)
        self.jobs = {}
        self._sessions = {}   # job uuid -> number of open Attach calls
        self._waits = {}      # queued request -> threading.Event set when it is answered
        self._closed = threading.Event()
        nodes = []
        for d in self.devices:
            if node_of(d) not in nodes:
                nodes.append(node_of(d))
        self._nodes = nodes
        self._per_node = {n: sum(1 for d in self.devices if node_of(d) == n) for n in nodes}
        _logger.info("Scheduling policy: %s over %d GPUs", type(self.policy).__name__, len(self.devices))

    # Inventory

    def GetAllInitialGPUDevices(self, request, context):
        with self.lock:
            if not self.devices:
                return pb2.GetAllInitialGPUDevicesReply(result=pb2.GetGPUDeviceResult.NotFound)
            return pb2.GetAllInitialGPUDevicesReply(
                result=pb2.GetGPUDeviceResult.Succeeded,
                gpu_devices=[d.to_pb2_gpu_device() for d in self.devices])

    def GetOneUpdatedGPUDevice(self, request, context):
        with self.lock:
            device = self._by_uuid.get(request.gpu_info.gpu_uuid)
            if device is None:
                return pb2.GetOneUpdatedGPUDeviceReply(result=pb2.GetGPUDeviceResult.NotFound)
            device.update_actual_free_memory()
            message = device.to_pb2_gpu_device()
            message.free_memory = device.actual_free_memory
            return pb2.GetOneUpdatedGPUDeviceReply(
                result=pb2.GetGPUDeviceResult.Succeeded, gpu_device=message)

    # Jobs

    def CreateJob(self, request, context):
        job_uuid = request.job_uuid or str(uuid.uuid4())
        env = request.job_env if request.HasField("job_env") else None
        with self.lock:
            job = self._job(job_uuid)
            job.env = env
        _logger.info("Job %s created (%s)", job_uuid, env.WhichOneof("kind") if env else "generic")
        return pb2.CreateJobReply(job_uuid=job_uuid)

    def DeleteJob(self, request, context):
        with self.lock:
            self._drop_job(request.job_uuid)
        _logger.info("Job %s deleted", request.job_uuid)
        return pb2.DeleteJobReply()

    def Attach(self, request, context):
        job_uuid = request.job_uuid
        ended = threading.Event()

        def on_end():
            with self.lock:
                left = self._sessions.get(job_uuid, 0) - 1
                if left > 0:
                    self._sessions[job_uuid] = left
                else:
                    self._sessions.pop(job_uuid, None)
                    if job_uuid in self.jobs:
                        _logger.info("Job %s: its last connection is gone", job_uuid)
                        self._drop_job(job_uuid)
            ended.set()

        with self.lock:
            self._sessions[job_uuid] = self._sessions.get(job_uuid, 0) + 1
        if not context.add_callback(on_end):
            on_end()
        while not ended.is_set() and not self._closed.is_set():
            ended.wait(1.0)
        return iter(())

    # Allocation

    def AllocRequest(self, request, context):
        num_gpus = request.num_gpus
        with self.lock:
            job = self._job(request.job_uuid)
            held = [d for grant in job.holdings for d in grant.allocated_gpu_devices]
            if len(job.holdings) == 1 and len(held) == num_gpus:
                return self._assigned(held)  # still held since the last grant
            alloc = self._allocate_request(job, request)
            if alloc is None:
                return pb2.AllocReply(assigned=False)
            self._release(job)
            if not self.policy.handle_allocate_request(alloc):
                self.policy.do_schedule()
                return pb2.AllocReply(assigned=False)
            job.pending.append(alloc)
            done = self._waits[alloc] = threading.Event()
            self.policy.do_schedule()
            if not alloc.is_completed and request.no_wait:
                self._withdraw(job, alloc)
                self.policy.do_schedule()
        if not done.is_set():
            if not context.add_callback(lambda: self._cancelled(job, alloc)):
                self._cancelled(job, alloc)
            while not done.wait(1.0):
                if self._closed.is_set() or not context.is_active():
                    self._cancelled(job, alloc)
        if alloc.is_completed:
            return self._assigned(alloc.allocated_gpu_devices)
        return pb2.AllocReply(assigned=False)

    def Release(self, request, context):
        with self.lock:
            job = self.jobs.get(request.job_uuid)
            if job is not None and job.holdings:
                self._release(job)
                self.policy.do_schedule()
        return pb2.ReleaseReply()

    def close(self):
        """Answer every waiting request unassigned and end the open Attach calls."""
        self._closed.set()
        with self.lock:
            for job in list(self.jobs.values()):
                for alloc in list(job.pending):
                    self._withdraw(job, alloc)

    # Under the lock

    def _job(self, job_uuid):
        job = self.jobs.get(job_uuid)
        if job is None:
            job = self.jobs[job_uuid] = Job(job_uuid)
        return job

    def _drop_job(self, job_uuid):
        job = self.jobs.pop(job_uuid, None)
        if job is None:
            return
        for alloc in list(job.pending):
            self._withdraw(job, alloc)
        self._release(job)
        self.policy.do_schedule()

    def _gpu_counts_on_nodes(self, job, num_gpus):
        """The nodes of the job's request and the GPUs on each, from its job environment."""
        if not self._nodes:
            return {ANY_NODE: num_gpus}
        nnodes = 1
        if job.env is not None and job.env.WhichOneof("kind") == "torchrun":
            nnodes = max(1, min(job.env.torchrun.nnodes, len(self._nodes)))
        base, extra = divmod(num_gpus, nnodes)
        return {node: base + (1 if i < extra else 0) for i, node in enumerate(self._nodes[:nnodes])}

    def _allocate_request(self, job, request):
        """The request record of an AllocRequest; None when it can never be met."""
        num_gpus = request.num_gpus
        counts = self._gpu_counts_on_nodes(job, num_gpus)
        if num_gpus < 1 or num_gpus > len(self.devices) or any(
                node is not ANY_NODE and n > self._per_node[node] for node, n in counts.items()):
            _logger.info("Job %s: %d GPUs can never be granted here", job.uuid, num_gpus)
            return None
        peak = None
        if request.HasField("memory_usage_hint") and request.memory_usage_hint.n_bytes > 0:
            peak = request.memory_usage_hint.n_bytes
        return GPUAllocateRequest(
            job.uuid, num_gpus, gpu_counts_on_nodes=counts, peak_memory_usage=peak,
            execution_time=job.last_duration, allow_sharing=peak is not None,
            history=job.history, on_complete=lambda alloc: self._granted(job, alloc))

    def _granted(self, job, alloc):
        if alloc in job.pending:
            job.pending.remove(alloc)
        job.holdings.append(alloc)
        job.history.append(list(alloc.allocated_gpu_devices))
        _logger.debug("Job %s granted %s", job.uuid, [d.uuid for d in alloc.allocated_gpu_devices])
        done = self._waits.pop(alloc, None)
        if done is not None:
            done.set()

    def _withdraw(self, job, alloc):
        """Take a queued request out of the policy and answer it unassigned."""
        if alloc in job.pending:
            job.pending.remove(alloc)
            self.policy.cancel_allocate_request(alloc)
        done = self._waits.pop(alloc, None)
        if done is not None:
            done.set()

    def _cancelled(self, job, alloc):
        with self.lock:
            if not alloc.is_completed and alloc in job.pending:
                _logger.debug("Job %s: waiting request withdrawn", job.uuid)
                self._withdraw(job, alloc)
                self.policy.do_schedule()

    def _release(self, job):
        """Give every device that the job holds back to the policy."""
        holdings, job.holdings = job.holdings, []
        for alloc in holdings:
            release = GPUReleaseRequest(alloc)
            self.policy.handle_release_request(release)
            job.last_duration = release.released_time - alloc.last_gpu_allocated_time

    @staticmethod
    def _assigned(devices):
        return pb2.AllocReply(assigned=True, gpu_info_list=[d.to_gpu_info() for d in devices])


def serve(address, port, service, max_workers=DEFAULT_MAX_WORKERS):
    """Start a gRPC server for `service`; returns (server, bound port).

    Each open Attach call and each waiting AllocRequest holds one worker thread.
    """
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=max_workers))
    pb2_grpc.add_HalvexServicer_to_server(service, server)
    host = f"[{address}]" if ":" in address else address
    bound = server.add_insecure_port(f"{host}:{port}")
    if bound == 0:
        raise OSError(f"cannot listen on {host}:{port}")
    server.start()
    return server, bound


def _parse_args(argv):
    parser = argparse.ArgumentParser(prog="halvex_server", description="Halvex GPU scheduling service")
    parser.add_argument("--address", default=DEFAULT_ADDRESS, help="Address to listen on")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help="Port to listen on (0 picks a free one)")
    parser.add_argument("--scheduler", default="simple", choices=list(SCHEDULERS),
                        help="Scheduling policy")
    parser.add_argument("--resident-memory-threshold", type=float, default=0.0,
                        help="Fraction of a GPU's total memory below which a single-GPU job may "
                             "move to a GPU that its history does not name (affinity policy)")
    parser.add_argument("--log-level", default="INFO", help="Log level")
    return parser.parse_args(argv)


def main(argv=None):
    args = _parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=args.log_level.upper(), format="%(asctime)s %(name)s %(levelname)s %(message)s")
    config = Config(scheduler=args.scheduler,
                    resident_memory_manager_resident_memory_threshold=args.resident_memory_threshold)
    try:
        service = HalvexService(find_local_devices(), config)
    except ImportError as e:
        _logger.error("Scheduling policy %r is not available: %s", args.scheduler, e)
        return 1
    server, port = serve(args.address, args.port, service)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    print(f"halvex_server listening on {args.address}:{port}", file=sys.stderr, flush=True)
    stop.wait()
    service.close()
    server.stop(grace=1).wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
