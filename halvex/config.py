"""Configuration record of the Halvex service."""


class Config:
    """Settings of the service; the simulator's configuration extends it."""

    def __init__(self, scheduler="simple", resident_memory_manager_resident_memory_threshold=0):
        self.scheduler = scheduler
        self.resident_memory_manager_resident_memory_threshold = (
            resident_memory_manager_resident_memory_threshold)
