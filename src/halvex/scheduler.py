"""Scheduler base of the Halvex service: the policy base, clocks and request records.

A policy queues `GPUAllocateRequest` records, takes the devices of
`GPUReleaseRequest` records back and grants requests only inside `do_schedule`,
by calling `complete(devices, time)`. Booking memory and jobs on the GPU
records happens in the records' `complete`, never in a policy.
"""

import abc
import logging
import time

_logger = logging.getLogger("halvex.scheduler")

# A node that stands for every node: a request that names it may take devices
# of any node, and a device without an address lies on it.
ANY_NODE = None


def node_of(gpu_device):
    """The node on which a GPU record lies: its network address, if it has one."""
    return getattr(gpu_device, "address", ANY_NODE)


def note_grant(last_devices, gpu_devices):
    """Record a grant in `last_devices` (rank -> record it ran on last); the ranks that changed."""
    changed = []
    for rank, device in enumerate(gpu_devices):
        if rank < len(last_devices):
            if last_devices[rank] is device:
                continue
            last_devices[rank] = device
        else:
            last_devices.append(device)
        changed.append(rank)
    return changed


class SchedulerClock(abc.ABC):
    """Source of the current time of a scheduler, in the unit of execution times."""

    @property
    @abc.abstractmethod
    def time(self):
        """The current time, read anew at each use."""


class RealTimeClock(SchedulerClock):
    """Seconds on the monotonic clock of this host."""

    @property
    def time(self):
        return time.monotonic()


class Scheduler(abc.ABC):
    """Base of the scheduling policies.

    A policy is driven one operation at a time (the driver serialises the
    calls): `handle_allocate_request`, `cancel_allocate_request` and
    `handle_release_request` as requests arrive, then `do_schedule`.
    """

    def __init__(self, config, all_gpu_devices, clock):
        self._config = config
        self._all_gpu_devices = all_gpu_devices
        self._clock = clock
        self._logger = _logger

    @property
    def all_gpu_devices(self):
        """The GPU records given to the constructor, in their order."""
        return self._all_gpu_devices

    def filter_gpu_devices_by_node(self, node, gpu_devices, excluded_gpu_devices=None):
        """The records of `gpu_devices` on `node` and not in `excluded_gpu_devices`, in order.

        Records are told apart by identity.
        """
        excluded = {id(d) for d in excluded_gpu_devices} if excluded_gpu_devices else ()
        return [d for d in gpu_devices
                if id(d) not in excluded and (node is ANY_NODE or node_of(d) == node)]

    @abc.abstractmethod
    def handle_allocate_request(self, request):
        """Queue `request`; True when it was queued."""

    @abc.abstractmethod
    def cancel_allocate_request(self, request):
        """Withdraw a queued request; ValueError when it is not queued."""

    @abc.abstractmethod
    def handle_release_request(self, request):
        """Take back the devices of `request` and complete it."""

    @abc.abstractmethod
    def do_schedule(self):
        """Grant what can be granted now."""


class GPUAllocateRequest:
    """One job's request for GPUs, as the policies see it.

    `gpu_counts_on_nodes` maps each node that needs GPUs to its count, in node
    order; without it the request needs `required_gpu_count` GPUs on any node.
    `required_gpu_count` defaults to the sum of the counts. What the request
    knows of the job's earlier grants is, for each rank, the record that the
    rank ran on last: `last_devices` (a list in rank order, kept by the driver
    and shared, not copied), or folded from `history`, the earlier grants
    oldest first, each a list of records in rank order. `resident_memory` maps
    a record to the bytes that the job keeps resident on it.
    `on_complete(request)` is called once the grant has been booked.
    """

    def __init__(self, job_id, required_gpu_count=None, *, gpu_counts_on_nodes=None,
                 peak_memory_usage=None, execution_time=None, allow_sharing=False,
                 history=None, last_devices=None, resident_memory=None, on_complete=None):
        if gpu_counts_on_nodes is None:
            count = 1 if required_gpu_count is None else required_gpu_count
            gpu_counts_on_nodes = {ANY_NODE: count}
        else:
            gpu_counts_on_nodes = dict(gpu_counts_on_nodes)
        if required_gpu_count is None:
            required_gpu_count = sum(gpu_counts_on_nodes.values())
        self.job_id = job_id
        self.required_gpu_count = required_gpu_count
        self.gpu_counts_on_nodes = gpu_counts_on_nodes
        self.peak_memory_usage = peak_memory_usage
        self.execution_time = execution_time
        self.allow_sharing = allow_sharing
        if last_devices is None:
            last_devices = []
            for grant in history or ():
                note_grant(last_devices, grant)
        self.last_devices = last_devices
        self.resident_memory = resident_memory if resident_memory is not None else {}
        self.on_complete = on_complete
        self.allocated_gpu_devices = None
        self.last_gpu_allocated_time = None
        self.is_completed = False

    @property
    def nodes_requiring_gpus(self):
        """The nodes that need GPUs, in order."""
        return list(self.gpu_counts_on_nodes)

    def required_gpu_count_on_node(self, node):
        """GPUs wanted on `node` (0 for a node that the request does not name)."""
        return self.gpu_counts_on_nodes.get(node, 0)

    def is_contained_in_history(self, index, gpu_device):
        """Whether rank `index` last ran on `gpu_device`; None when no earlier grant names the rank."""
        last = self.last_devices
        if 0 <= index < len(last):
            return last[index] is gpu_device
        return None

    def resident_memory_of(self, gpu_device):
        """Bytes that this job keeps resident on `gpu_device` (0 when none)."""
        return self.resident_memory.get(gpu_device, 0)

    def complete(self, gpu_devices, time):
        """Grant `gpu_devices` at `time`: book the job's memory and count on each record."""
        if self.is_completed:
            raise RuntimeError(f"{self} is already completed")
        gpu_devices = list(gpu_devices)
        for device in gpu_devices:
            device.allocate(self.peak_memory_usage, self.resident_memory_of(device))
        self.allocated_gpu_devices = gpu_devices
        self.last_gpu_allocated_time = time
        self.is_completed = True
        if self.on_complete is not None:
            self.on_complete(self)

    def __repr__(self):
        return (f"GPUAllocateRequest(job_id={self.job_id!r}, "
                f"required_gpu_count={self.required_gpu_count!r})")


class GPUReleaseRequest:
    """The devices that one granted request gives back.

    `complete(time)` books the release on each record with the same values as
    the grant; the policy calls it after it has taken the devices back.
    """

    def __init__(self, allocate_request, on_complete=None):
        if not allocate_request.is_completed:
            raise ValueError(f"{allocate_request} holds no devices")
        self.allocate_request = allocate_request
        self.allocated_gpu_devices = list(allocate_request.allocated_gpu_devices)
        self.on_complete = on_complete
        self.released_time = None
        self.is_completed = False

    def complete(self, time):
        if self.is_completed:
            raise RuntimeError(f"{self} is already completed")
        request = self.allocate_request
        for device in self.allocated_gpu_devices:
            device.release(request.peak_memory_usage, request.resident_memory_of(device))
        self.released_time = time
        self.is_completed = True
        if self.on_complete is not None:
            self.on_complete(self)

    def __repr__(self):
        return f"GPUReleaseRequest(job_id={self.allocate_request.job_id!r})"
