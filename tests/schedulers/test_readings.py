"""Every policy of the registry against its plain-Python reading, on random workloads."""

import pytest

import side_by_side
from halvex.schedulers import SCHEDULERS

WORKLOADS = 300  # per policy, seeds 0 .. 299; bench/schedulers/bench_readings.py runs more


@pytest.mark.parametrize("records", [False, True], ids=["plain", "records"])
@pytest.mark.parametrize("name", sorted(SCHEDULERS))
def test_every_grant_agrees_with_the_plain_python_reading(name, records):
    native, reading = side_by_side.policy_class(name), side_by_side.reading_class(name)
    grants = sum(side_by_side.run(native, reading, seed, records) for seed in range(WORKLOADS))
    assert grants > WORKLOADS  # the workloads do grant, not only queue and refuse
