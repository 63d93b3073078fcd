"""Plain-Python transcription of GPUAffinityScheduler (the reference of the side-by-side tests and benchmarks)."""

from collections import deque

from halvex.scheduler import Scheduler
from py_backfill import INT64_MAX, PyBackfillScheduler, end_time
from py_simple import device_list


class PyGPUAffinityScheduler(Scheduler):
    def __init__(self, config, all_gpu_devices, clock):
        super().__init__(config, device_list(all_gpu_devices), clock)
        self._free_gpu_devices = list(self.all_gpu_devices)
        self._requests = deque()
        self._backfill_requests = []
        self._gpu_device_estimated_end_times = {d: 0 for d in self.all_gpu_devices}

    # Queueing and cancelling are the backfill policy's.
    handle_allocate_request = PyBackfillScheduler.handle_allocate_request
    cancel_allocate_request = PyBackfillScheduler.cancel_allocate_request

    def handle_release_request(self, request):
        for d in request.allocated_gpu_devices:
            self._free_gpu_devices.append(d)
            self._gpu_device_estimated_end_times[d] = 0
        request.complete(self._clock.time)

    def do_schedule(self):
        rotations = 0
        while self._requests:
            head = self._requests[0]
            if head.required_gpu_count > len(self._free_gpu_devices):
                self.do_backfill()
                return
            devices = self.try_allocate_gpu_devices(head)
            if not devices:
                if len(self._all_gpu_devices) == len(self._free_gpu_devices):
                    self._requests.append(self._requests.popleft())
                    rotations += 1
                    if rotations >= len(self._requests):
                        return
                    continue
                self.do_backfill()
                return
            self._requests.popleft()
            if head in self._backfill_requests:
                self._backfill_requests.remove(head)
            head.complete(devices, self._clock.time)
            for d in devices:
                self._gpu_device_estimated_end_times[d] = end_time(head)
            rotations = 0

    def do_backfill(self):
        next_job = self._requests[0]
        next_job_start_time = 0
        planned = []
        if not self._free_gpu_devices and all(
                v == 0 for v in self._gpu_device_estimated_end_times.values()):
            return
        by_end = sorted(self._gpu_device_estimated_end_times,
                        key=lambda d: self._gpu_device_estimated_end_times[d])
        for index in range(next_job.required_gpu_count):
            allocatable = [d for d in by_end
                           if self.is_allocatable_gpu_device(next_job, d, index, planned)]
            if not allocatable:
                break
            planned.append(allocatable[0])
        ends = [self._gpu_device_estimated_end_times[d] for d in planned]
        next_job_start_time = max((e for e in ends if e != INT64_MAX), default=0)
        candidates = sorted(self._backfill_requests,
                            key=lambda r: r.required_gpu_count * (r.execution_time or 0))
        now_time = self._clock.time
        for request in candidates:
            if (request.execution_time
                    and request.required_gpu_count <= len(self._free_gpu_devices)
                    and request.execution_time + now_time <= next_job_start_time):
                devices = self.try_allocate_gpu_devices(request)
                if not devices:
                    continue
                self._backfill_requests.remove(request)
                self._requests.remove(request)
                request.complete(devices, self._clock.time)
            if not self._free_gpu_devices:
                return

    def try_allocate_gpu_devices(self, request):
        gpu_devices = []

        def is_free_gpu_devices(gpu_device):
            resident_memory_of_gpu = request.resident_memory_of(gpu_device)
            max_resident_memory = 0
            for d in self._all_gpu_devices:
                r = request.resident_memory_of(d)
                if r:
                    max_resident_memory = max(max_resident_memory, r)
            need = request.peak_memory_usage or max_resident_memory
            return need - (resident_memory_of_gpu or 0) <= gpu_device.free_memory

        free_gpu_devices = sorted(filter(is_free_gpu_devices, self._free_gpu_devices),
                                  key=lambda d: d.resident_memory)
        if not free_gpu_devices:
            return []
        for node_num, node in enumerate(request.nodes_requiring_gpus):
            on_node = self.filter_gpu_devices_by_node(node, free_gpu_devices)
            local_world_size = request.required_gpu_count_on_node(node)
            for local_rank in range(local_world_size):
                index = node_num * local_world_size + local_rank
                allocatable = [d for d in on_node
                               if self.is_allocatable_gpu_device(request, d, index, gpu_devices)]
                if not allocatable:
                    return []
                gpu_devices.append(allocatable[0])
        for d in gpu_devices:
            self._free_gpu_devices.remove(d)
        return gpu_devices

    def is_allocatable_gpu_device(self, request, gpu_device, index=0, denied_gpu_devices=[]):
        in_history = request.is_contained_in_history(index, gpu_device)
        if gpu_device in denied_gpu_devices:
            return False
        if in_history or in_history is None:
            return True
        return (request.required_gpu_count == 1
                and gpu_device.resident_memory < gpu_device.total_memory
                * self._config.resident_memory_manager_resident_memory_threshold)
