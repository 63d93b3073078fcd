"""Random workloads run through a native policy and its plain-Python reading side by side.

A workload is made from a seed: GPU records on one node or on several, with
memory figures; a resident-memory threshold; and a sequence of driver
operations (queue a request, cancel one, release a grant, move the clock,
change what the next refresh measures, change a waiting request's estimate or
peak, schedule). The same workload is built twice, once for each
implementation, and the two run in lockstep. After every operation the result
(return value or exception type), the grants and releases so far (which
request got which records, at which time), every field of the two policies and
the records' memory figures must agree.

The reading of `halvex.schedulers.<module>.<Class>` is the class `Py<Class>`
that the policy's test file `test_<module>.py` names.
"""

import importlib
import random

from halvex.config import Config
from halvex.drevan import GPUDevice
from halvex.scheduler import GPUAllocateRequest
from halvex.schedulers import SCHEDULERS

# Fields of the policy base, shared by both implementations.
BASE_FIELDS = {"_config", "_all_gpu_devices", "_clock", "_logger"}


def policy_class(name):
    module, cls = SCHEDULERS[name]
    return getattr(importlib.import_module(f"halvex.schedulers.{module}"), cls)


def reading_class(name):
    module, cls = SCHEDULERS[name]
    tests = importlib.import_module(f"test_{module}")
    reading = getattr(tests, f"Py{cls}", None)
    assert reading is not None, f"test_{module}.py names no plain-Python reading Py{cls}"
    return reading


# ---------------------------------------------------------------- records


class Clock:
    def __init__(self):
        self.time = 0


def booked(device, peak, resident, sign):
    """A record's free and measured free memory after a grant (sign +1) or a release (-1)."""
    if peak:
        moved = sign * (peak - (resident or 0))
        return device.free_memory - moved, device.actual_free_memory - moved
    if sign > 0:
        return 0, 0
    return device.total_memory - device.resident_memory, device.total_memory


class Device:
    """A GPU record: what the policies read; bookings move it as the GPU records' own do."""

    def __init__(self, number, index, node, total, free, resident):
        self.number = number
        self.index = index
        if node is not None:
            self.address = node
        self.total_memory = total
        self.free_memory = free
        self.actual_free_memory = free
        self.measured = free
        self.resident_memory = resident
        self.job_count = 0

    def update_actual_free_memory(self):
        self.actual_free_memory = self.measured

    def book(self, peak, resident, sign):
        self.job_count += sign
        self.free_memory, self.actual_free_memory = booked(self, peak, resident, sign)

    def __repr__(self):
        return f"d{self.number}"


class Request:
    """An allocation request; `history` maps a rank to the device number it last ran on."""

    def __init__(self, world, number, count, nodes, execution_time, peak, sharing, history,
                 resident):
        self.world = world
        self.number = number
        self.required_gpu_count = count
        self.nodes = nodes
        self.execution_time = execution_time
        self.peak_memory_usage = peak
        self.allow_sharing = sharing
        self.history = history
        self.resident = resident
        self.allocated_gpu_devices = None
        self.last_gpu_allocated_time = None

    @property
    def nodes_requiring_gpus(self):
        return list(self.nodes)

    def required_gpu_count_on_node(self, node):
        return self.nodes.get(node, 0)

    def is_contained_in_history(self, index, gpu_device):
        last = self.history.get(index)
        return None if last is None else last == gpu_device.number

    def resident_memory_of(self, gpu_device):
        return self.resident.get(gpu_device.number)

    def complete(self, devices, time):
        devices = list(devices)
        for d in devices:
            d.book(self.peak_memory_usage, self.resident_memory_of(d), +1)
        self.allocated_gpu_devices = devices
        self.last_gpu_allocated_time = time
        self.world.events.append(("grant", self.number, [d.number for d in devices], time))

    def __repr__(self):
        return f"r{self.number}"


class Release:
    def __init__(self, request):
        self.request = request
        self.allocated_gpu_devices = list(request.allocated_gpu_devices)

    def complete(self, time):
        r = self.request
        for d in self.allocated_gpu_devices:
            d.book(r.peak_memory_usage, r.resident_memory_of(d), -1)
        r.world.events.append(("release", r.number, time))


class RecordDevice(GPUDevice):
    """The same record on the inventory's record class: its figures live behind the inventory's
    own properties, so the policies read them as they read the service's records."""

    actual_free_memory = None  # a plain field here, set by the constructor and the refresh

    def __init__(self, number, index, node, total, free, resident):
        super().__init__(f"gpu{number}", f"GPU-{number}", index, f"bus{number}", total)
        self.number = number
        self._node = node
        self._free_memory = free
        self._resident_memory = resident
        self.actual_free_memory = self.measured = free

    @property
    def address(self):
        if self._node is None:
            raise AttributeError("address")
        return self._node

    def update_actual_free_memory(self):
        self.actual_free_memory = self.measured

    def get_resident_memory_of_proc(self, pid):
        return 0

    def book(self, peak, resident, sign):
        self._job_count += sign
        self._free_memory, self.actual_free_memory = booked(self, peak, resident, sign)

    def __repr__(self):
        return f"d{self.number}"


class RecordRequest(GPUAllocateRequest):
    """The same request as the service's request record: history and resident memory are
    answered by the record's own methods (a rank without history runs last on a stray
    device)."""

    STRAY = object()

    def __init__(self, world, number, count, nodes, execution_time, peak, sharing, history,
                 resident):
        by_number = {d.number: d for d in world.devices}
        last = [by_number.get(history.get(rank), self.STRAY)
                for rank in range(max(history, default=-1) + 1)]
        super().__init__(f"job{number}", count, gpu_counts_on_nodes=nodes,
                         peak_memory_usage=peak, execution_time=execution_time,
                         allow_sharing=sharing, last_devices=last,
                         resident_memory={by_number[n]: v for n, v in resident.items()
                                          if n in by_number})
        self.required_gpu_count = count
        self.world = world
        self.number = number

    def complete(self, devices, time):
        Request.complete(self, devices, time)

    def __repr__(self):
        return f"r{self.number}"


# ---------------------------------------------------------------- workloads


class Workload:
    """Everything a seed decides: the records and the operations, as plain data."""

    def __init__(self, seed):
        rng = random.Random(seed)
        self.seed = seed
        n = rng.choice([1, 2, 3, 4, 4, 6, 8, 12, 24])
        self.nodes = rng.choice([[None], [None], ["a", "b"], ["a", "b", "c"]])
        indexes = list(range(n))
        rng.shuffle(indexes)
        if rng.random() < 0.2:  # equal indexes: the stable sorts keep the list's order
            indexes = [i // 2 for i in indexes]
        self.devices = [(i, indexes[i], rng.choice(self.nodes), 16,
                         rng.choice([16, rng.randint(0, 16), rng.randint(4, 16)]),
                         rng.choice([0, 0, rng.randint(0, 12)])) for i in range(n)]
        self.threshold = rng.choice([0, 0.25, 0.5, 1])
        self.operations = [self.operation(rng, n) for _ in range(rng.randint(20, 120))]

    def operation(self, rng, n):
        kind = rng.choices(["queue", "schedule", "release", "tick", "cancel", "measure",
                            "estimate", "peak"], [30, 25, 12, 12, 6, 5, 3, 1])[0]
        if kind == "queue":
            return kind, self.request(rng, n)
        if kind == "tick":
            return kind, rng.choice([1, 5, 30, 0.5])
        if kind == "measure":
            return kind, (rng.randrange(n), rng.randint(0, 16))
        if kind == "estimate":
            return kind, (rng.random(), rng.choice([None, 0, rng.randint(1, 60)]))
        return kind, rng.random()  # picks among what exists when the operation runs

    def request(self, rng, n):
        count = rng.choices([0, 1, 2, 3, n + 1], [1, 12, 5, 2, 1])[0]
        named = [node for node in self.nodes if node is not None]
        if named and rng.random() < 0.5:
            split = {}
            for _ in range(count):
                node = rng.choice(named)
                split[node] = split.get(node, 0) + 1
            if rng.random() < 0.1:  # the nodes together ask for fewer or more than the request
                split[rng.choice(named)] = rng.randint(0, 2)
            nodes = split or {rng.choice(named): 0}
        else:
            nodes = {None: count}
        execution_time = rng.choice([None, 0, rng.randint(1, 60), rng.randint(1, 60),
                                     rng.randint(1, 20), rng.randint(1, 60) / 2])
        peak = rng.choice([None, 0, rng.randint(1, 16), rng.randint(1, 8)])
        sharing = rng.random() < 0.4
        history = {}
        if rng.random() < 0.4:
            history = {rank: rng.choice(list(range(n)) + [99]) for rank in range(max(count, 1))
                       if rng.random() < 0.9}
        resident = {}
        if rng.random() < 0.4:
            resident = {rng.randrange(n): rng.choice([None, 0, rng.randint(1, 16)])
                        for _ in range(rng.randint(1, 3))}
        return count, nodes, execution_time, peak, sharing, history, resident


class World:
    """One implementation's side of a workload."""

    def __init__(self, cls, workload, records=False):
        self.events = []
        self.request_class = RecordRequest if records else Request
        self.devices = [(RecordDevice if records else Device)(*fields)
                        for fields in workload.devices]
        self.clock = Clock()
        self.config = Config(resident_memory_manager_resident_memory_threshold=workload.threshold)
        self.policy = cls(self.config, self.devices, self.clock)
        self.requests = []  # every request made, by number
        self.queued = []    # numbers the policy took and still holds
        self.held = []      # granted and not yet released, in grant order

    def pick(self, numbers, r):
        return numbers[int(r * len(numbers))] if numbers else None

    def apply(self, kind, arg):
        """Runs one operation; returns its result, or the type of the exception it raised."""
        try:
            return self.run(kind, arg)
        except Exception as e:  # noqa: BLE001 (the two sides must raise alike)
            return type(e)
        finally:
            self.settle()

    def run(self, kind, arg):
        p = self.policy
        if kind == "queue":
            r = self.request_class(self, len(self.requests), *arg)
            self.requests.append(r)
            taken = p.handle_allocate_request(r)
            if taken:
                self.queued.append(r.number)
            return taken
        if kind == "schedule":
            return p.do_schedule()
        if kind == "release":
            number = self.pick(self.held, arg)
            if number is None:
                return None
            self.held.remove(number)
            return p.handle_release_request(Release(self.requests[number]))
        if kind == "tick":
            self.clock.time += arg
            return None
        if kind == "cancel":
            # Mostly a waiting request; now and then one that is not queued.
            pool = self.queued if arg < 0.8 or not self.requests else range(len(self.requests))
            number = self.pick(list(pool), arg if arg < 0.8 else (arg - 0.8) * 5)
            if number is None:
                return None
            result = p.cancel_allocate_request(self.requests[number])
            self.queued.remove(number)
            return result
        if kind == "measure":
            index, value = arg
            self.devices[index].measured = value
            return None
        if kind == "estimate":
            r, value = arg
            number = self.pick(self.queued, r)
            if number is not None:
                self.requests[number].execution_time = value
            return None
        if kind == "peak":
            number = self.pick(self.queued, arg)
            if number is not None:
                self.requests[number].peak_memory_usage = None
            return None
        raise AssertionError(kind)

    def settle(self):
        """Moves requests that the policy granted from the waiting to the held."""
        for r in self.requests:
            if r.allocated_gpu_devices is not None and r.number in self.queued:
                self.queued.remove(r.number)
                self.held.append(r.number)

    def fields(self):
        """The policy's own fields, with records and requests by number, and what the records
        hold (a refresh changes their measured free memory)."""
        fields = {name: plain(value) for name, value in vars(self.policy).items()
                  if name not in BASE_FIELDS}
        fields["records"] = [(d.free_memory, d.actual_free_memory, d.job_count)
                             for d in self.devices]
        return fields


def plain(value):
    if isinstance(value, (Device, Request, RecordDevice, RecordRequest)):
        return value.number
    if isinstance(value, dict):
        return [(plain(k), plain(v)) for k, v in value.items()]
    if isinstance(value, (list, tuple)) or type(value).__name__ == "deque":
        return [plain(v) for v in value]
    return value


def run(native_cls, reading_cls, seed, records=False):
    """Runs workload `seed` on both; an AssertionError names the seed and the first difference.

    With `records`, the records and requests are the inventory's and the service's classes."""
    workload = Workload(seed)
    native, reading = World(native_cls, workload, records), World(reading_cls, workload, records)
    where = f"seed {seed}" + (" (records)" if records else "")
    assert native.fields() == reading.fields(), f"{where}: the constructors' fields differ"
    for step, (kind, arg) in enumerate(workload.operations):
        here = f"{where}, operation {step} ({kind})"
        got, expected = native.apply(kind, arg), reading.apply(kind, arg)
        assert got == expected, f"{here}: native gave {got!r}, the reading {expected!r}"
        assert native.events == reading.events, (
            f"{here}: grants differ\n  native  {native.events}\n  reading {reading.events}")
        assert native.fields() == reading.fields(), (
            f"{here}: fields differ\n  native  {native.fields()}\n  reading {reading.fields()}")
    return len(native.events)
