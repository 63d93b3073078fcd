"""Configuration record of the Halvex service."""

from halvex.schedulers import DEFAULT_SCHEDULER


class Config:
    """Settings of the service; the simulator's configuration extends it.

    `scheduler_type` (alias `scheduler`) names the scheduling policy (a name of
    `halvex.schedulers.SCHEDULERS`): the default policy unless one is named, and
    only a named one is kept in the instance;
    `resident_memory_manager_resident_memory_threshold` is a fraction of a
    device's total memory below which a single-GPU job may move to a device
    that its history does not name.
    """

    #: Name of a scheduling policy, a key of `halvex.schedulers.SCHEDULERS`.
    SchedulerType = str
    #: What a parsed command line asks the caller to do, for parsers that report one.
    Command = str

    _scheduler_type = DEFAULT_SCHEDULER

    def __init__(self, scheduler=None, resident_memory_manager_resident_memory_threshold=0):
        if scheduler is not None:
            self._scheduler_type = scheduler
        self.resident_memory_manager_resident_memory_threshold = (
            resident_memory_manager_resident_memory_threshold)

    @property
    def scheduler_type(self):
        return self._scheduler_type

    @property
    def scheduler(self):
        return self._scheduler_type

    @scheduler.setter
    def scheduler(self, value):
        self._scheduler_type = value
