"""Steps shared by the tests of the policies that queue and backfill by estimates."""

from sched_records import request


def queue(policy, *requests):
    """Queues each request; every one must be taken."""
    for r in requests:
        assert policy.handle_allocate_request(r) is True


def head_grant(policy, clock, at, execution_time, count=1):
    """Grants a new request as head at time `at`; returns it."""
    clock.now = at
    r = request(count, job_id=f"head@{at}", execution_time=execution_time)
    queue(policy, r)
    policy.do_schedule()
    assert r.is_completed
    return r
