"""The scheduling policies of the Halvex service, by name.

Listing them imports nothing but this package; a policy's module is imported
when the policy is loaded.
"""

import importlib

# Policy name -> (module under halvex.schedulers, class).
SCHEDULERS = {
    "simple": ("simple", "SimpleScheduler"),
    "backfill": ("backfill", "BackfillScheduler"),
    "affinity": ("loreth", "GPUAffinityScheduler"),
    "sharing": ("pellin", "GPUSharingScheduler"),
}

# The policy of a configuration that names none.
DEFAULT_SCHEDULER = "simple"


def load_policy(name):
    """The policy class named `name`; ValueError for a name that names none."""
    try:
        module, cls = SCHEDULERS[name]
    except KeyError:
        raise ValueError(f"unknown scheduler {name!r}; choose one of {', '.join(SCHEDULERS)}") from None
    return getattr(importlib.import_module(f"halvex.schedulers.{module}"), cls)
