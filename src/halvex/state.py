"""The service's state store: one SQLite row per job, kept across restarts.

A row (`JobRow`) holds the job's id, the digests of its token and of its
creation key, its job environment, its grants (";"-separated, each the device
UUIDs in rank order, "@" and the grant's wall-clock time), the device that
each rank ran on last (UUIDs in rank order) and its last hold duration. Rows
are named by their row id (`add_job` returns it).

Writes are staged in one transaction; on an event loop, every write staged
during one iteration of the loop is committed together at the start of the
next one, and `await committed()` returns once the writes staged so far are
committed (raising `StateWriteError` when that commit failed: the whole batch
is then rolled back). Without a running loop each write commits at once.

Write-ahead logging without syncs: a commit is in the operating system's
hands at once and survives the end of the service's process; a crash of the
host itself may lose the last commits (or damage the file, which then stops
the next start), and with the host go the jobs' processes.
"""

import asyncio
import collections
import fcntl
import os
import sqlite3

JobRow = collections.namedtuple(
    "JobRow", "row job_uuid token_digest create_digest env grants last_devices last_duration")


class StartError(Exception):
    """A reason why the service cannot start, told to the operator in one line."""


class StateWriteError(Exception):
    """A commit of the state failed: `path` and `reason` say which file and why."""

    def __init__(self, path, reason):
        super().__init__(f"cannot write the state file {path}: {reason}")
        self.path = path
        self.reason = reason


def encode_grants(holdings):
    """The grants column of holdings that have `allocated_gpu_devices` and `granted_at`."""
    return ";".join(",".join(d.uuid for d in h.allocated_gpu_devices) + "@" + repr(h.granted_at)
                    for h in holdings)


def decode_grants(text):
    """[(device UUIDs, wall-clock time)] of a job row's grants."""
    out = []
    for entry in text.split(";") if text else ():
        devices, _, at = entry.rpartition("@")
        out.append((devices.split(",") if devices else [], float(at)))
    return out


class StateStore:
    """The service's state in an SQLite database (see the module's text)."""

    SCHEMA = ("CREATE TABLE IF NOT EXISTS jobs (job_uuid TEXT PRIMARY KEY, token_digest BLOB NOT NULL,"
              " create_digest BLOB, env BLOB, grants TEXT, last_devices TEXT, last_duration REAL)")

    def __init__(self, path=":memory:"):
        self.path = path
        self._lock = None
        self._batch = None  # future of the staged writes' commit, while some are staged on a loop
        if path != ":memory:":
            self._take(path)
        self._db = None
        try:
            self._db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
            # The file is this process's alone (see _take): no shared-memory index, no lock per commit.
            self._db.execute("PRAGMA locking_mode=EXCLUSIVE")
            self._db.execute("PRAGMA journal_mode=WAL")
            self._db.execute("PRAGMA synchronous=OFF")
            self._db.execute(self.SCHEMA)
            (check,) = self._db.execute("PRAGMA quick_check").fetchone()
        except sqlite3.Error as e:
            check = str(e)
        if check != "ok":
            if self._db is not None:
                self._db.close()
            self._release_lock()
            raise StartError(f"cannot use the state file {path} ({check}); "
                             "move it aside to start without the jobs that it holds")
        if path != ":memory:":
            os.chmod(path, 0o600)

    def _take(self, path):
        """Make the file's folder and hold the file's lock: one server per state file."""
        folder = os.path.dirname(os.path.abspath(path))
        try:
            os.makedirs(folder, mode=0o700, exist_ok=True)
            fd = os.open(path + ".lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        except OSError as e:
            raise StartError(f"cannot use the state file {path}: {e.strerror}") from None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            raise StartError(f"the state file {path} is in use by another halvex_server") from None
        self._lock = fd

    def _release_lock(self):
        if self._lock is not None:
            os.close(self._lock)
            self._lock = None

    def close(self):
        if self._batch is not None:
            self._commit()
        self._db.close()
        self._release_lock()

    # Reading

    def load(self):
        """Every job's row (`JobRow`)."""
        return [JobRow._make(r) for r in self._db.execute(
            "SELECT rowid, job_uuid, token_digest, create_digest, env, grants, last_devices,"
            " last_duration FROM jobs")]

    # Writing: staged, committed with the loop iteration's other writes

    def add_job(self, job_uuid, token_digest, create_digest, env):
        """The row id of a new job's row."""
        return self._write("INSERT OR REPLACE INTO jobs (job_uuid, token_digest, create_digest, env)"
                           " VALUES (?, ?, ?, ?)", (job_uuid, token_digest, create_digest, env)).lastrowid

    def set_env(self, row, env, token_digest=None):
        if token_digest is None:
            self._write("UPDATE jobs SET env = ? WHERE rowid = ?", (env, row))
        else:
            self._write("UPDATE jobs SET env = ?, token_digest = ? WHERE rowid = ?", (env, token_digest, row))

    def drop_job(self, row):
        self._write("DELETE FROM jobs WHERE rowid = ?", (row,))

    def set_grants(self, row, grants, last_devices=None):
        if last_devices is None:
            self._write("UPDATE jobs SET grants = ? WHERE rowid = ?", (grants, row))
        else:
            self._write("UPDATE jobs SET grants = ?, last_devices = ? WHERE rowid = ?",
                        (grants, last_devices, row))

    def end_grants(self, row, last_duration):
        self._write("UPDATE jobs SET grants = NULL, last_duration = ? WHERE rowid = ?", (last_duration, row))

    async def committed(self):
        """Return once every write staged so far is committed; StateWriteError when that failed."""
        batch = self._batch
        if batch is None:
            return
        # The batch's commit was queued at its first write, so before this
        # task's next step: one step later it is done, and no future of the
        # batch's needs shielding from this task's cancellation.
        await asyncio.sleep(0)
        if not batch.done():
            await asyncio.shield(batch)
        batch.result()

    def _write(self, sql, args):
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            loop = None
        if self._batch is None:
            if loop is None:
                return self._db.execute(sql, args)  # commits on its own
            self._db.execute("BEGIN")
            self._batch = loop.create_future()
            loop.call_soon(self._commit)
        return self._db.execute(sql, args)

    def _commit(self):
        batch, self._batch = self._batch, None
        if batch is None:
            return
        try:
            self._db.execute("COMMIT")
        except sqlite3.Error as e:
            if self._db.in_transaction:
                self._db.execute("ROLLBACK")
            batch.set_exception(StateWriteError(self.path, str(e)))
            batch.exception()  # retrieved: a batch that nobody awaits is no loop error
        else:
            batch.set_result(None)
