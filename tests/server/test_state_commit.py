"""The state store's commit path on an event loop: a caller returns from committed() only once
its writes are committed, a failed commit reaches every caller, writes staged together are
committed in one transaction, the calls of several jobs at work at once share a commit, and a
batch that nobody waits for is committed all the same."""

import asyncio
import sqlite3

import pytest
import uvloop

from halvex import state
from halvex.state import StateStore, StateWriteError

LOOPS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}


class Connection:
    """The store's connection, noting which staged grants each commit took (a COMMIT, or a write
    outside a transaction, which SQLite commits on its own) and how many commits there were;
    `fail` makes a commit fail as a full disk makes it fail."""

    def __init__(self, db, fail=False):
        self._db = db
        self.fail = fail
        self.staged = []
        self.committed = set()
        self.commits = 0

    def execute(self, sql, args=()):
        alone = sql.startswith(("UPDATE", "INSERT", "DELETE")) and not self._db.in_transaction
        if sql == "COMMIT" or alone:
            if self.fail:
                raise sqlite3.OperationalError("database or disk is full")
            if alone and sql.startswith("UPDATE jobs SET grants"):
                self.staged.append(args[0])
            result = self._db.execute(sql, args)
            self.committed.update(self.staged)
            self.staged = []
            self.commits += 1
            return result
        if sql.startswith("UPDATE jobs SET grants"):
            self.staged.append(args[0])
        return self._db.execute(sql, args)

    def __getattr__(self, name):
        return getattr(self._db, name)


@pytest.fixture(params=sorted(LOOPS))
def run(request):
    loop = LOOPS[request.param]()
    yield loop.run_until_complete
    loop.close()


@pytest.fixture
def crowd(monkeypatch):
    """Writes for other jobs count as coming at once, however slowly the test runs."""
    monkeypatch.setattr(state, "CROWD_NS", 10**15)
    monkeypatch.setattr(state, "MAX_WAIT_NS", 10**15)


@pytest.fixture
def store(tmp_path):
    s = StateStore(str(tmp_path / "state.db"))
    yield s
    s.close()


def test_each_caller_returns_once_its_writes_are_committed(run, store):
    row = store.add_job("a", b"d" * 32, None, None)  # no loop: committed at once
    db = store._db = Connection(store._db)
    seen = []

    async def handler(name, delay):
        for _ in range(delay):
            await asyncio.sleep(0)
        store.set_grants(row, name)
        await store.committed()
        seen.append(name in db.committed)

    async def main():
        await asyncio.gather(*(handler(f"h{i}", i % 3) for i in range(9)))

    run(main())
    assert seen == [True] * 9
    assert len(db.committed) == 9


@pytest.mark.parametrize("jobs", [1, 2])
def test_a_failed_commit_reaches_every_caller_and_rolls_the_batch_back(run, store, crowd, jobs):
    # One job: each call commits at its await; two: the calls wait for one commit together.
    rows = [store.add_job(name, b"d" * 32, None, None) for name in "ab"[:jobs]]
    store._db = Connection(store._db, fail=True)

    async def handler(row, name):
        store.set_grants(row, name)
        await store.committed()

    async def main():
        return await asyncio.gather(handler(rows[0], "x"), handler(rows[-1], "y"), return_exceptions=True)

    errors = run(main())
    assert [type(e) for e in errors] == [StateWriteError, StateWriteError]
    assert "database or disk is full" in str(errors[0])
    store._db.fail = False
    assert not store._db.in_transaction and [r.grants for r in store.load()] == [None] * jobs


def test_the_calls_of_jobs_at_work_at_once_share_one_commit(run, store, crowd):
    rows = [store.add_job(f"j{i}", b"d" * 32, None, None) for i in range(8)]
    db = store._db = Connection(store._db)
    seen = {}

    async def handler(i):
        store.set_grants(rows[i], f"g{i}")
        await store.committed()
        seen[i] = f"g{i}" in db.committed

    async def main():
        tasks = [asyncio.ensure_future(handler(i)) for i in range(8)]
        await asyncio.sleep(0)
        tasks[3].cancel()  # a caller cut off while it waits stops nobody's commit
        await asyncio.gather(*tasks, return_exceptions=True)
        assert not store.staged

    run(main())
    assert db.commits == 1 and db.committed == {f"g{i}" for i in range(8)}
    assert seen == {i: True for i in range(8) if i != 3}


def test_a_job_alone_is_committed_at_its_await_after_the_crowd(run, store, crowd, monkeypatch):
    a, b = store.add_job("a", b"d" * 32, None, None), store.add_job("b", b"e" * 32, None, None)
    db = store._db = Connection(store._db)

    async def main():
        store.set_grants(a, "crowded")  # b's creation came just before: not alone
        waiting = asyncio.ensure_future(store.committed())
        await asyncio.sleep(0)
        assert db.commits == 0
        await waiting
        monkeypatch.setattr(state, "CROWD_NS", 0)  # the other job's last write is long past
        turned = []
        for i in range(3):
            store.set_grants(a, f"alone{i}")
            asyncio.get_running_loop().call_soon(turned.append, i)
            await store.committed()  # committed here: the loop does not turn
            assert (db.commits, turned) == (2 + i, [])
            await asyncio.sleep(0)
            turned.clear()

    run(main())
    assert store.load()[0].grants == "alone2"


def test_writes_staged_together_are_one_commit_and_an_unawaited_batch_is_committed(run, store):
    row = store.add_job("a", b"d" * 32, None, None)
    other = store.add_job("b", b"e" * 32, None, None)
    db = store._db = Connection(store._db)

    async def main():
        # One step stages two grants (as a scheduling pass does); their callers wait afterwards.
        store.set_grants(row, "first")
        store.set_grants(other, "second")
        await asyncio.gather(store.committed(), store.committed())
        assert (db.commits, db.committed) == (1, {"first", "second"})
        store.set_grants(row, "unawaited")  # e.g. a grant whose waiting call was cut off
        # Two jobs wrote just now: the batch may wait for its quiet turns of the loop, no more.
        for _ in range(state.QUIET_TURNS + 2):
            await asyncio.sleep(0)
        assert not store.staged and "unawaited" in db.committed

    run(main())
    assert [r.grants for r in store.load()] == ["unawaited", "second"]


def test_a_caller_that_never_lets_the_loop_turn_queues_one_commit_callback(store):
    # Each batch is committed at its await; callbacks queued per batch would pile up unrun.
    loop = asyncio.new_event_loop()
    queued = []
    call_soon = loop.call_soon
    loop.call_soon = lambda callback, *args, **kwargs: (queued.append(callback),
                                                        call_soon(callback, *args, **kwargs))[1]
    row = store.add_job("a", b"d" * 32, None, None)

    async def main():
        for i in range(100):
            store.set_grants(row, f"g{i}")
            await store.committed()

    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
    assert len([c for c in queued if getattr(c, "__self__", None) is store]) == 1
    assert store.load()[0].grants == "g99"
