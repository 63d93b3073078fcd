"""The registry of policies: listed without the service's dependencies, loaded by name."""

import subprocess
import sys

import pytest

from halvex.config import Config
from halvex.schedulers import DEFAULT_SCHEDULER, SCHEDULERS, load_policy
from halvex.scheduler import Scheduler

LIST = """
import sys
from halvex.schedulers import SCHEDULERS
print(" ".join(SCHEDULERS))
print(" ".join(m for m in ("grpc", "sqlite3", "halvex.client", "halvex.server") if m in sys.modules))
"""


def test_policies_are_listed_without_grpc_or_sqlite(tmp_path):
    out = subprocess.run([sys.executable, "-c", LIST], cwd=tmp_path, capture_output=True,
                         text=True, timeout=60, check=True).stdout.splitlines()
    assert out == [" ".join(SCHEDULERS), ""]


@pytest.mark.parametrize("name", sorted(SCHEDULERS))
def test_every_name_loads_a_policy(name):
    module, cls = SCHEDULERS[name]
    policy = load_policy(name)
    assert issubclass(policy, Scheduler)
    assert (policy.__module__, policy.__name__) == (f"halvex.schedulers.{module}", cls)


def test_an_unknown_name_is_refused_with_the_choices():
    with pytest.raises(ValueError, match="unknown scheduler 'fifo'; choose one of simple, backfill"):
        load_policy("fifo")


def test_the_configuration_defaults_to_the_registry_default():
    assert DEFAULT_SCHEDULER in SCHEDULERS
    assert Config().scheduler_type == DEFAULT_SCHEDULER
