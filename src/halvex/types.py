"""Types shared by the service and its clients."""

from typing import TypedDict


class MemoryUsageHint(TypedDict):
    """What a job tells the service of its GPU memory use."""

    hint_type: str  # "measurement" or "user_hint"
    n_bytes: int
