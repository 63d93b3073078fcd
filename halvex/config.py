"""Configuration record of the Halvex service."""


class Config:
    """Settings of the service; the simulator's configuration extends it.

    `scheduler_type` (alias `scheduler`) names the scheduling policy;
    `resident_memory_manager_resident_memory_threshold` is a fraction of a
    device's total memory below which a single-GPU job may move to a device
    that its history does not name.
    """

    def __init__(self, scheduler="simple", resident_memory_manager_resident_memory_threshold=0):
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
