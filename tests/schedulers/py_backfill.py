"""Plain-Python transcription of BackfillScheduler (the reference of the side-by-side tests and benchmarks)."""

from collections import deque

from halvex.scheduler import Scheduler
from py_simple import device_list

INT64_MAX = 2**63 - 1


def end_time(request):
    """When the devices of a request just granted as head are expected back."""
    if request.execution_time:
        return request.execution_time + request.last_gpu_allocated_time
    return INT64_MAX


class PyBackfillScheduler(Scheduler):
    def __init__(self, config, all_gpu_devices, clock):
        super().__init__(config, device_list(all_gpu_devices), clock)
        self._free_gpu_devices = deque(self.all_gpu_devices)
        self._gpu_device_times = {d: 0 for d in self.all_gpu_devices}
        self._requests = deque()
        self._backfill_requests = []

    def handle_allocate_request(self, request):
        self._requests.append(request)
        if request.execution_time:
            self._backfill_requests.append(request)
        return True

    def cancel_allocate_request(self, request):
        self._requests.remove(request)
        if request in self._backfill_requests:
            self._backfill_requests.remove(request)

    def handle_release_request(self, request):
        for d in request.allocated_gpu_devices:
            self._free_gpu_devices.append(d)
            self._gpu_device_times[d] = 0
        request.complete(self._clock.time)

    def _available_gpu_devices_for_request(self, request):
        chosen = []
        for node in request.nodes_requiring_gpus:
            for _ in range(request.required_gpu_count_on_node(node)):
                found = self.filter_gpu_devices_by_node(node, list(self._free_gpu_devices), chosen)
                if not found:
                    return []
                chosen.append(found[0])
        if len(chosen) < request.required_gpu_count:
            return []
        return chosen

    def _take(self, chosen):
        self._free_gpu_devices = deque(d for d in self._free_gpu_devices
                                       if not any(d is c for c in chosen))

    def do_schedule(self):
        while self._requests:
            self._free_gpu_devices = deque(sorted(self._free_gpu_devices, key=lambda d: d.index))
            head = self._requests[0]
            chosen = self._available_gpu_devices_for_request(head)
            if chosen:
                next_job = self._requests.popleft()
                if next_job in self._backfill_requests:
                    self._backfill_requests.remove(next_job)
                self._take(chosen)
                next_job.complete(chosen, self._clock.time)
                for d in chosen:
                    self._gpu_device_times[d] = end_time(next_job)
                continue
            if self._free_gpu_devices and any(v != 0 for v in self._gpu_device_times.values()):
                self.do_backfill()
            return

    def do_backfill(self):
        next_job = self._requests[0]
        next_job_start_time = 0
        values = sorted(self._gpu_device_times.values())
        for _ in range(next_job.required_gpu_count):
            if values and values[0] < INT64_MAX:
                next_job_start_time = values.pop(0)
        candidates = sorted(self._backfill_requests,
                            key=lambda r: (r.execution_time or 0) * r.required_gpu_count)
        now_time = self._clock.time
        for request in candidates:
            chosen = self._available_gpu_devices_for_request(request)
            if (request.execution_time and chosen
                    and request.execution_time + now_time <= next_job_start_time):
                self._backfill_requests.remove(request)
                self._requests.remove(request)
                self._take(chosen)
                request.complete(chosen, self._clock.time)
