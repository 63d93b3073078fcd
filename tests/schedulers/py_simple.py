"""Plain-Python transcription of the first-come, first-served policy (the reference of the side-by-side tests and benchmarks)."""

import collections

from halvex.scheduler import Scheduler


def device_list(all_gpu_devices):
    """The constructors' device list, which must be a list."""
    if not isinstance(all_gpu_devices, list):
        raise TypeError("all_gpu_devices must be a list")
    return all_gpu_devices


class PySimpleScheduler(Scheduler):
    def __init__(self, config, all_gpu_devices, clock):
        super().__init__(config, device_list(all_gpu_devices), clock)
        self._free_gpu_devices = collections.deque(self.all_gpu_devices)
        self._requests = collections.deque()

    def handle_allocate_request(self, request):
        self._requests.append(request)
        return True

    def cancel_allocate_request(self, request):
        self._requests.remove(request)

    def handle_release_request(self, request):
        for device in request.allocated_gpu_devices:
            self._free_gpu_devices.append(device)
        request.complete(self._clock.time)

    def do_schedule(self):
        while self._requests:
            head = self._requests[0]
            if head.required_gpu_count > len(self._free_gpu_devices):
                return
            self._requests.popleft()
            devices = [self._free_gpu_devices.pop() for _ in range(head.required_gpu_count)]
            head.complete(devices, self._clock.time)
