"""Plain-Python transcription of GPUSharingScheduler (the reference of the side-by-side tests and benchmarks)."""

from collections import deque

from halvex.scheduler import Scheduler
from py_simple import PySimpleScheduler


class PyGPUSharingScheduler(Scheduler):
    def __init__(self, config, all_gpu_devices, clock):
        super().__init__(config, all_gpu_devices, clock)
        self._free_gpu_devices = deque(self.all_gpu_devices)
        self._sharing_gpu_devices = []
        self._requests = deque()

    def handle_allocate_request(self, request):
        if request.required_gpu_count != 1:
            self._logger.warning(f"{request}: two or more GPU devices are currently not supported.")
            return False
        if request.allow_sharing and request.peak_memory_usage is None:
            self._logger.warning(
                f"{request}: sharing a GPU device without peak memory usage is not supported.")
            return False
        self._requests.append(request)
        return True

    cancel_allocate_request = PySimpleScheduler.cancel_allocate_request

    def handle_release_request(self, request):
        for d in request.allocated_gpu_devices:
            if d.job_count == 1:
                if d in self._sharing_gpu_devices:
                    self._sharing_gpu_devices.remove(d)
                self._free_gpu_devices.append(d)
        request.complete(self._clock.time)

    def do_schedule(self):
        for d in self._free_gpu_devices:
            d.update_actual_free_memory()
        while self._requests:
            devices = self.try_allocate_gpu_device(self._requests[0])
            if not devices:
                return
            request = self._requests.popleft()
            request.complete(devices, self._clock.time)

    def try_allocate_gpu_device(self, request):
        def fits(d):
            assert request.peak_memory_usage is not None
            return request.peak_memory_usage <= min(d.actual_free_memory, d.free_memory)

        for d in self._free_gpu_devices:
            if not request.allow_sharing or fits(d):
                self._free_gpu_devices.remove(d)
                if request.allow_sharing:
                    self._sharing_gpu_devices.append(d)
                return [d]
        if request.allow_sharing:
            self._sharing_gpu_devices.sort(key=lambda d: d.job_count)
            for d in self._sharing_gpu_devices:
                if fits(d):
                    return [d]
        return []
