"""Simulation engine: jobs that share simulated GPUs through a scheduling policy.

Time is simulated. Events wait in a queue ordered by their simulated time (ties
in the order they were queued) and run in that order, so a simulation takes no
real time beyond its computation.

A job: START, then the before_init, init and preproc phases; per epoch it asks
the policy for one GPU and waits for the grant, holds the GPU through
on_device_begin, main and on_device_end, gives it back, and, between epochs,
runs post_and_pre; after the last epoch postproc, finalize and after_finalize,
then END. Each phase's duration is drawn from a normal distribution with the
configuration's (mean, standard deviation); a negative or non-finite draw
counts as 0.

Each event is printed on standard output as one JSON object on a line, with
the members "current_time" (simulated time), "state", "job_id" and "epoch";
phases add "duration", and the events of a held GPU add "gpu_device" (a list of
{"uuid", "index"}). "MAIN_PROCESSING" carries "main_processing_time" (the main
phase) and "overhead_time" (on_device_begin and on_device_end), the time that
the GPU spends on the job besides its work.
"""

import heapq
import itertools
import json
import math
import random
import sys

from halvex.scheduler import GPUAllocateRequest, GPUReleaseRequest

# Event states, in the order a job passes through them.
START = "START"
BEFORE_INIT = "BEFORE_INIT_PROCESSING"
INIT = "INIT_PROCESSING"
PRE_PROCESSING = "PRE_PROCESSING"
GPU_REQUESTED = "GPU_REQUESTED"
ON_DEVICE_BEGIN = "ON_DEVICE_BEGIN"
MAIN_PROCESSING = "MAIN_PROCESSING"
ON_DEVICE_END = "ON_DEVICE_END"
GPU_RELEASED = "GPU_RELEASED"
POST_AND_PRE_PROCESSING = "POST_AND_PRE_PROCESSING"
POST_PROCESSING = "POST_PROCESSING"
FINALIZE = "FINALIZE_PROCESSING"
AFTER_FINALIZE = "AFTER_FINALIZE_PROCESSING"
END = "END"

# Phases run on the CPU: before the first epoch, between two epochs, after the last.
_OPENING = ((BEFORE_INIT, "before_initial_processing_time"), (INIT, "initial_processing_time"),
            (PRE_PROCESSING, "pre_processing_time"))
_BETWEEN_EPOCHS = ((POST_AND_PRE_PROCESSING, "post_and_pre_processing_time"),)
_CLOSING = ((POST_PROCESSING, "post_processing_time"), (FINALIZE, "finalize_processing_time"),
            (AFTER_FINALIZE, "after_finalize_processing_time"))
_PHASE_PROPERTIES = tuple(p for _, p in _OPENING + _BETWEEN_EPOCHS + _CLOSING) + (
    "on_device_begin_processing_time", "main_processing_time", "on_device_end_processing_time")


class DummyGPUDevice:
    """A simulated GPU: identity, memory capacity, and the memory and jobs booked on it."""

    def __init__(self, description, uuid, index, memory_capacity):
        self.name = description
        self.uuid = uuid
        self.index = index
        self.total_memory = memory_capacity
        self.free_memory = memory_capacity
        self.job_count = 0

    def allocate(self, peak_memory_usage, resident_memory=0):
        """Book one job; a job without a memory estimate takes the whole device."""
        if peak_memory_usage:
            self.free_memory -= peak_memory_usage - (resident_memory or 0)
        else:
            self.free_memory = 0
        self.job_count += 1

    def release(self, peak_memory_usage, resident_memory=0):
        """Undo `allocate` with the same values."""
        if peak_memory_usage:
            self.free_memory += peak_memory_usage - (resident_memory or 0)
        else:
            self.free_memory = self.total_memory
        self.job_count -= 1

    def __repr__(self):
        return f"DummyGPUDevice(uuid={self.uuid!r}, index={self.index!r})"


def _device_entry(device):
    return {"uuid": getattr(device, "uuid", None), "index": getattr(device, "index", None)}


def _number(x):
    """`x` as json.dumps writes it."""
    if type(x) is float and x - x == 0.0:  # finite
        return float.__repr__(x)
    if type(x) is int:
        return int.__repr__(x)
    return json.dumps(x)


# Event lines are made by hand, member by member as json.dumps would write the
# event's mapping (its separators, number forms and escapes), and written in
# batches of this many lines.
_BATCH_LINES = 4096
_STATE_JSON = {state: json.dumps(state) for state in (
    START, BEFORE_INIT, INIT, PRE_PROCESSING, GPU_REQUESTED, ON_DEVICE_BEGIN, MAIN_PROCESSING,
    ON_DEVICE_END, GPU_RELEASED, POST_AND_PRE_PROCESSING, POST_PROCESSING, FINALIZE,
    AFTER_FINALIZE, END)}


class _Job:
    def __init__(self, job_id):
        self.job_id = job_id
        self.job_id_json = _number(job_id)
        self.epoch = 0
        self.finished = False


class Simulator:
    """One simulation of the configuration's jobs over `scheduler`.

    The configuration gives `njob`, `nepoch`, `job_start_time_range` and the
    phase durations (read once, when the simulation starts); the scheduler
    queues, grants (in `do_schedule`) and takes back single-GPU requests.
    """

    def __init__(self, config, scheduler, rng=None):
        self._config = config
        self._scheduler = scheduler
        self._random = rng if rng is not None else random.Random()
        self._queue = []
        self._order = itertools.count()
        self._lines = []
        self._durations = {}
        self.now = 0.0

    def ibrex(self):
        """Run the whole simulation, printing its events; returns the end time."""
        config = self._config
        self._nepoch = config.nepoch
        self._durations = {prop: getattr(config, prop) for prop in _PHASE_PROPERTIES}
        low, high = config.job_start_time_range
        jobs = [_Job(i) for i in range(config.njob)]
        try:
            for job in jobs:
                self._at(self._random.uniform(low, high), self._start, job)
            queue, pop = self._queue, heapq.heappop
            while queue:
                self.now, _, action, args = pop(queue)
                action(*args)
        finally:
            self._write()
        stalled = [job.job_id for job in jobs if not job.finished]
        if stalled:
            raise RuntimeError(f"jobs {stalled} never got a GPU")
        return self.now

    # ------------------------------------------------------------ events

    def _at(self, time, action, *args):
        heapq.heappush(self._queue, (time, next(self._order), action, args))

    def _emit(self, job, state, members=""):
        """One event line; `members` is the JSON text of the members after "epoch"."""
        lines = self._lines
        lines.append(f'{{"current_time": {_number(self.now)}, "state": {_STATE_JSON[state]}, '
                     f'"job_id": {job.job_id_json}, "epoch": {job.epoch}{members}}}')
        if len(lines) >= _BATCH_LINES:
            self._write()

    def _write(self):
        if self._lines:
            self._lines.append("")
            sys.stdout.write("\n".join(self._lines))
            self._lines.clear()

    def _duration(self, phase_property):
        mean, stddev = self._durations[phase_property]
        value = self._random.gauss(mean, stddev) if stddev > 0 else mean
        return float(value) if math.isfinite(value) and value > 0 else 0.0

    def _phases(self, job, phases, then):
        """Run `phases` ((state, duration property) pairs) one after another, then `then(job)`."""
        if not phases:
            then(job)
            return
        (state, phase_property), rest = phases[0], phases[1:]
        duration = self._duration(phase_property)
        self._emit(job, state, f', "duration": {_number(duration)}')
        self._at(self.now + duration, self._phases, job, rest, then)

    # ------------------------------------------------------------ a job

    def _start(self, job):
        self._emit(job, START)
        self._phases(job, _OPENING, self._next_epoch)

    def _next_epoch(self, job):
        if job.epoch >= self._nepoch:
            self._phases(job, _CLOSING, self._end)
            return
        request = GPUAllocateRequest(
            job.job_id, 1, on_complete=lambda r: self._at(self.now, self._granted, job, r))
        self._emit(job, GPU_REQUESTED)
        self._scheduler.handle_allocate_request(request)
        self._scheduler.do_schedule()

    def _granted(self, job, request):
        gpus = json.dumps([_device_entry(d) for d in request.allocated_gpu_devices])
        begin = self._duration("on_device_begin_processing_time")
        main = self._duration("main_processing_time")
        end = self._duration("on_device_end_processing_time")
        self._emit(job, ON_DEVICE_BEGIN, f', "duration": {_number(begin)}, "gpu_device": {gpus}')
        self._at(self.now + begin, self._main, job, request, gpus, main, begin + end, end)

    def _main(self, job, request, gpus, main, overhead, end):
        self._emit(job, MAIN_PROCESSING, f', "gpu_device": {gpus}, "main_processing_time": '
                                          f'{_number(main)}, "overhead_time": {_number(overhead)}')
        self._at(self.now + main, self._on_device_end, job, request, gpus, end)

    def _on_device_end(self, job, request, gpus, end):
        self._emit(job, ON_DEVICE_END, f', "duration": {_number(end)}, "gpu_device": {gpus}')
        self._at(self.now + end, self._release, job, request, gpus)

    def _release(self, job, request, gpus):
        self._scheduler.handle_release_request(GPUReleaseRequest(request))
        self._emit(job, GPU_RELEASED, f', "gpu_device": {gpus}')
        job.epoch += 1
        between = _BETWEEN_EPOCHS if job.epoch < self._nepoch else ()
        self._phases(job, between, self._next_epoch)
        self._scheduler.do_schedule()

    def _end(self, job):
        job.finished = True
        self._emit(job, END)
