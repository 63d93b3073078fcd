"""The state store's commit path on an event loop: a caller returns from committed() only once
its writes are committed, a failed commit reaches every caller, and a caller that is cancelled
while it waits stops neither the commit nor the others."""

import asyncio
import sqlite3

import pytest
import uvloop

from halvex.state import StateStore, StateWriteError

LOOPS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}


class Connection:
    """The store's connection, noting which staged grants each COMMIT took; `fail` makes COMMIT
    fail as a full disk makes it fail."""

    def __init__(self, db, fail=False):
        self._db = db
        self.fail = fail
        self.staged = []
        self.committed = set()

    def execute(self, sql, args=()):
        if sql == "COMMIT":
            if self.fail:
                raise sqlite3.OperationalError("database or disk is full")
            result = self._db.execute(sql, args)
            self.committed.update(self.staged)
            self.staged = []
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


def test_a_failed_commit_reaches_every_caller_and_rolls_the_batch_back(run, store):
    row = store.add_job("a", b"d" * 32, None, None)
    store._db = Connection(store._db, fail=True)

    async def handler(name):
        store.set_grants(row, name)
        await store.committed()

    async def main():
        return await asyncio.gather(handler("x"), handler("y"), return_exceptions=True)

    errors = run(main())
    assert [type(e) for e in errors] == [StateWriteError, StateWriteError]
    assert "database or disk is full" in str(errors[0])
    store._db.fail = False
    assert not store._db.in_transaction and store.load()[0].grants is None


def test_a_cancelled_caller_stops_neither_the_commit_nor_the_others(run, store):
    row = store.add_job("a", b"d" * 32, None, None)

    async def handler(name):
        store.set_grants(row, name)
        await store.committed()

    async def main():
        cancelled = asyncio.ensure_future(handler("first"))
        other = asyncio.ensure_future(handler("second"))
        await asyncio.sleep(0)  # both wrote and wait for the commit
        cancelled.cancel()
        await other
        with pytest.raises(asyncio.CancelledError):
            await cancelled

    run(main())
    assert store.load()[0].grants == "second"
