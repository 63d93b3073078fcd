"""The service's state store: one SQLite row per job, kept across restarts.

A row (`JobRow`) holds the job's id, the digests of its token and of its
creation key, its job environment, its grants (";"-separated, each the device
UUIDs in rank order, "@" and the grant's wall-clock time), the device that
each rank ran on last (UUIDs in rank order) and its last hold duration. Rows
are named by their row id (`add_job` returns it).

Writes are staged; on an event loop, the writes staged so far are committed
together, in one transaction, and `await committed()` returns once they are
(raising `StateWriteError` when that commit failed: the whole batch is then
rolled back). While one job at a time writes, the first `await committed()`
commits the batch at once (when nobody waits for it, the loop's next turn
does). While several jobs write at once, the batch waits for the writes of
the calls that come meanwhile: it is committed once the loop has turned a few
times without a new write, or has nothing else to run, and within a few
milliseconds of its first write. A batch of one write is that one statement,
which SQLite commits on its own. Without a running loop each write commits at
once.

A failed commit starts an episode (`failed`): one ERROR line, later writes
are dropped and `committed()` raises at once, until `recover(rows)` has
written the whole state anew from the caller's memory. `damage()` tells when
the file or its write-ahead file was removed, replaced or truncated under the
running service; `rebuild(rows)` then writes a new file.

Write-ahead logging without syncs: a commit is in the operating system's
hands at once and survives the end of the service's process; a crash of the
host itself may lose the last commits, and with the host go the jobs'
processes. A file beside the state (`<state>.lock`) holds the lock and tells
whether the last run stopped cleanly and how many jobs it left: a start that
finds the state missing, empty or without the write-ahead file that it
expects, or the write-ahead file damaged, is refused.
"""

import asyncio
import collections
import ctypes
import fcntl
import logging
import os
import sqlite3
import struct
import time

_logger = logging.getLogger("halvex.state")

JobRow = collections.namedtuple(
    "JobRow", "row job_uuid token_digest create_digest env grants last_devices last_duration")

SCHEMA_VERSION = 1  # PRAGMA user_version; 0 is the same table from before versions were kept

# Group commit: a write for another job within CROWD_NS of the one before it means that several
# jobs are at work; a batch then waits for QUIET_TURNS turns of the loop without a new write (or
# one turn that ran nothing else: shorter than IDLE_NS), and no longer than MAX_WAIT_NS.
CROWD_NS = 1_000_000
QUIET_TURNS = 6
IDLE_NS = 15_000
MAX_WAIT_NS = 2_000_000

MARK_OPEN = "open"    # the lock file's text while a service runs
MARK_CLEAN = "clean"  # ... after a clean stop, with the number of jobs kept

TEXT_MOVE_ASIDE = "move it aside to start without the jobs that it holds"
TEXT_START_EMPTY = ("restore it, or remove {0} and {0}.lock to start without its jobs "
                    "(their GPUs may still be in use)")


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


def _checksum(data, order, s0, s1):
    words = struct.unpack(f"{order}{len(data) // 4}I", data)
    for i in range(0, len(words), 2):
        s0 = (s0 + words[i] + s1) & 0xFFFFFFFF
        s1 = (s1 + words[i + 1] + s0) & 0xFFFFFFFF
    return s0, s1


def wal_damage(path):
    """Why the write-ahead file at `path` cannot be read whole, or None (also when it is absent).

    Frames that carry the header's salt must all hold their checksums; those
    after them are left from an earlier pass over the file.
    """
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    except OSError as e:
        return e.strerror
    if not data:
        return None
    if len(data) < 32:
        return "its header is cut short"
    magic, _, page_size, _, salt0, salt1, c0, c1 = struct.unpack(">8I", data[:32])
    if magic not in (0x377F0682, 0x377F0683) or page_size < 512 or page_size & (page_size - 1):
        return "its header is damaged"
    order = ">" if magic & 1 else "<"
    sums = _checksum(data[:24], order, 0, 0)
    if sums != (c0, c1):
        return "its header is damaged"
    size = 24 + page_size
    offset = 32
    while offset < len(data):
        header = data[offset:offset + 24]
        if len(header) < 24 or struct.unpack(">2I", header[8:16]) != (salt0, salt1):
            break
        if offset + size > len(data):
            return "its last frame is cut short"
        sums = _checksum(header[:8], order, *sums)
        sums = _checksum(data[offset + 24:offset + size], order, *sums)
        if sums != struct.unpack(">2I", header[16:24]):
            return f"its frame {(offset - 32) // size + 1} is damaged"
        offset += size
    return None


class WriteWatch:
    """Whether a file was written, through any descriptor, since the last ask: inotify's
    modification events, read without asking the file's times (a process that asks them makes
    the kernel stamp the file anew at its next write, which every commit would then pay for).
    OSError where inotify cannot watch the file."""

    IN_MODIFY = 0x2
    _libc = None

    def __init__(self, path):
        libc = WriteWatch._libc
        if libc is None:
            libc = WriteWatch._libc = ctypes.CDLL(None, use_errno=True)
        try:
            init, add = libc.inotify_init1, libc.inotify_add_watch
        except AttributeError:
            raise OSError("inotify is not available here") from None
        fd = init(os.O_NONBLOCK | os.O_CLOEXEC)
        if fd < 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
        if add(fd, os.fsencode(path), self.IN_MODIFY) < 0:
            errno = ctypes.get_errno()
            os.close(fd)
            raise OSError(errno, os.strerror(errno), path)
        self._fd = fd

    def written(self):
        """Whether the file was written since the last call (or since the watch began)."""
        seen = False
        while True:
            try:
                events = os.read(self._fd, 65536)
            except BlockingIOError:
                return seen
            seen = True
            if len(events) < 32768:  # what was queued is read; a later write is the next call's
                return True

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def _stat(path):
    try:
        return os.stat(path)
    except FileNotFoundError:
        return None


class StateStore:
    """The service's state in an SQLite database (see the module's text)."""

    SCHEMA = ("CREATE TABLE IF NOT EXISTS jobs (job_uuid TEXT PRIMARY KEY, token_digest BLOB NOT NULL,"
              " create_digest BLOB, env BLOB, grants TEXT, last_devices TEXT, last_duration REAL)")

    def __init__(self, path=":memory:"):
        self.path = path
        self.failed = None      # StateWriteError of the episode in which writes fail
        self._recovered = None  # future set when the episode ends
        self._lock = None
        self._batch = None      # future of the staged writes' commit, while some are staged on a loop
        self._db = None
        self._seen = None       # (device, inode, size) of the file and (device, inode) of its -wal
        self._wal_written = None  # modification time of the -wal after this service's last commit
        self._wal_fd = None       # the -wal that the connection writes, opened to read its times
        self._wal_watch = None    # its WriteWatch, where inotify can watch it (then no times are read)
        self._touched = False     # the -wal was written by another hand since
        self._staged = []         # (sql, args) of the batch, not executed yet
        if path == ":memory:":
            self._db = self._connect(path)
            return
        self._take(path)
        try:
            self._check_start()
            self._db = self._open()
            self._mark(MARK_OPEN)
        except BaseException:
            if self._db is not None:
                self._db.close()
            self._release_lock()
            raise

    # Opening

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

    def _check_start(self):
        """Refuse a state that cannot be whole, judged by what the last run left beside it."""
        path = self.path
        try:
            mark = os.pread(self._lock, 64, 0).decode("ascii", "replace").split()
        except OSError:
            mark = []
        main, wal = _stat(path), _stat(path + "-wal")
        was_open = mark[:1] == [MARK_OPEN]
        kept = int(mark[1]) if mark[:1] == [MARK_CLEAN] and len(mark) > 1 and mark[1].isdigit() else 0
        problem = None
        if main is None and (was_open or kept or wal is not None):
            problem = "is missing"
        elif main is not None and main.st_size == 0 and (was_open or kept or wal is not None):
            problem = "is empty"
        elif was_open and wal is None:
            problem = f"was not closed cleanly and its write-ahead file {path}-wal is missing"
        if problem is not None:
            held = f"it held {kept} jobs at the last stop" if kept else "the last run did not stop cleanly"
            raise StartError(f"the state file {path} {problem} ({held}); {TEXT_START_EMPTY.format(path)}")
        damage = wal_damage(path + "-wal")
        if damage is not None:
            raise StartError(f"the state file {path} cannot be read whole: its write-ahead file "
                             f"{path}-wal is damaged ({damage}); {TEXT_START_EMPTY.format(path)}")

    @staticmethod
    def _connect(path):
        db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        try:
            # The file is this process's alone (see _take): no shared-memory index, no lock per commit.
            db.execute("PRAGMA locking_mode=EXCLUSIVE")
            (version,) = db.execute("PRAGMA user_version").fetchone()
            if version > SCHEMA_VERSION:
                raise StartError(f"the state file {path} has schema version {version}; this "
                                 f"halvex_server reads version {SCHEMA_VERSION} and older")
            (mode,) = db.execute("PRAGMA journal_mode=WAL").fetchone()
            if mode != "wal" and path != ":memory:":
                raise sqlite3.OperationalError(f"cannot keep a write-ahead file (journal mode {mode})")
            db.execute("PRAGMA synchronous=OFF")
            db.execute(StateStore.SCHEMA)
            # Also a first write: the -wal exists from here on, as a start after a crash expects.
            db.execute(f"PRAGMA user_version={SCHEMA_VERSION}")
        except BaseException:
            db.close()
            raise
        return db

    def _open(self):
        path = self.path
        db = None
        try:
            db = self._connect(path)
            (check,) = db.execute("PRAGMA quick_check").fetchone()
            if check == "ok":
                # The state in the file itself; the -wal (kept open) then only holds this run's commits.
                db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        except sqlite3.Error as e:
            check = str(e)
        if check != "ok":
            if db is not None:
                db.close()
            raise StartError(f"cannot use the state file {path} ({check}); {TEXT_MOVE_ASIDE}")
        os.chmod(path, 0o600)
        self._note_files()
        return db

    def _note_files(self):
        self._close_wal_fd()
        try:
            self._wal_watch = WriteWatch(self.path + "-wal")
        except OSError:
            try:
                self._wal_fd = os.open(self.path + "-wal", os.O_RDONLY | os.O_CLOEXEC)
            except OSError:
                self._wal_fd = None
        main, wal = _stat(self.path), _stat(self.path + "-wal")
        self._seen = ((main.st_dev, main.st_ino, main.st_size) if main else None,
                      (wal.st_dev, wal.st_ino) if wal else None)
        self._touched = False
        self._note_commit()

    def _mark(self, *words):
        try:
            text = " ".join(str(w) for w in words).encode() + b"\n"
            os.ftruncate(self._lock, 0)
            os.pwrite(self._lock, text, 0)
        except OSError as e:
            _logger.warning("Cannot write %s.lock: %s", self.path, e.strerror)

    def _close_wal_fd(self):
        if self._wal_watch is not None:
            self._wal_watch.close()
            self._wal_watch = None
        if self._wal_fd is not None:
            os.close(self._wal_fd)
            self._wal_fd = None

    def _release_lock(self):
        self._close_wal_fd()
        if self._lock is not None:
            os.close(self._lock)
            self._lock = None

    def close(self, rows=None):
        """Stop: commit what is staged and fold the write-ahead file into the state file.

        `rows` (every job's `JobRow`) write the state anew when the writes
        failed or the file was damaged.
        """
        if self._batch is not None:
            self._commit()
        if self._lock is None:  # in memory
            self._db.close()
            return
        if rows is not None:
            rows = list(rows)
            if self.failed is None and self._db is not None:
                problem = self.damage() or wal_damage(self.path + "-wal")
                if problem is not None and self.rebuild(rows):
                    _logger.error("The state file %s %s: written anew from memory", self.path, problem)
            if self.failed is not None:
                self.recover(rows)
        clean = self.failed is None and self._db is not None
        if clean:
            try:
                (jobs,) = self._db.execute("SELECT count(*) FROM jobs").fetchone()
                self._db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            except sqlite3.Error as e:
                clean = False
                _logger.error("Cannot fold the state into %s at stop: %s", self.path, e)
        elif self.failed is not None:
            _logger.error("The state could not be written at stop: %s", self.failed)
        if self._db is not None:
            self._db.close()
            self._db = None
        if clean:
            self._mark(MARK_CLEAN, jobs)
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
        if self.failed is not None:
            raise self.failed
        cursor = self._write("INSERT OR REPLACE INTO jobs (job_uuid, token_digest, create_digest, env)"
                             " VALUES (?, ?, ?, ?)", (job_uuid, token_digest, create_digest, env),
                             now=True, job=job_uuid)
        if cursor is None:
            return None  # the batch fails
        self._job = cursor.lastrowid  # its later writes name it by its row
        return cursor.lastrowid

    def set_env(self, row, env, token_digest=None):
        if token_digest is None:
            self._write("UPDATE jobs SET env = ? WHERE rowid = ?", (env, row), job=row)
        else:
            self._write("UPDATE jobs SET env = ?, token_digest = ? WHERE rowid = ?", (env, token_digest, row),
                        job=row)

    def drop_job(self, row):
        self._write("DELETE FROM jobs WHERE rowid = ?", (row,), job=row)

    def set_grants(self, row, grants, last_devices=None):
        if last_devices is None:
            self._write("UPDATE jobs SET grants = ? WHERE rowid = ?", (grants, row), job=row)
        else:
            self._write("UPDATE jobs SET grants = ?, last_devices = ? WHERE rowid = ?",
                        (grants, last_devices, row), job=row)

    def end_grants(self, row, last_duration):
        self._write("UPDATE jobs SET grants = NULL, last_duration = ? WHERE rowid = ?", (last_duration, row),
                    job=row)

    async def committed(self):
        """Return once every write staged so far is committed; StateWriteError when that failed."""
        batch = self._batch
        if batch is not None:
            if not self._crowded(time.monotonic_ns()):
                # Committed here, with every write staged before it: the call is
                # answered without a further turn of the loop.
                self._commit()
                batch.result()
            else:
                # Committed by the queued callback, with the writes of the calls that come meanwhile.
                self._turned_at = time.monotonic_ns()
                await asyncio.shield(batch)
        if self.failed is not None:
            raise self.failed

    async def recovered(self):
        """Return once the state is written again after a failed commit."""
        while self.failed is not None:
            if self._recovered is None:
                self._recovered = asyncio.get_running_loop().create_future()
            await asyncio.shield(self._recovered)

    @property
    def staged(self):
        """Whether writes wait for their commit."""
        return self._batch is not None

    def _write(self, sql, args, now=False, job=None):
        """Stage a write for `job` (its row id or id); `now`: run it at once in the batch's
        transaction, for its cursor."""
        if self.failed is not None:
            return None  # written with the whole state when the episode ends
        at = time.monotonic_ns()
        if job != self._job and at - self._written_at < CROWD_NS:
            self._crowded_at = at
        self._job, self._written_at = job, at
        if self._batch is None:
            try:
                loop = asyncio.get_running_loop()
            except RuntimeError:
                return self._at_once(sql, args)
            self._batch = loop.create_future()
            self._began = self._turned_at = at
            self._writes_seen, self._quiet = self._writes, 0
            if self._queued is not loop:
                # One callback at a time: a caller that never lets the loop turn
                # (every batch committed at its await) queues no more of them.
                self._queued = loop
                loop.call_soon(self._commit_queued)
        self._writes += 1
        if not now:
            self._staged.append((sql, args))
            return None
        try:
            self._begin()
            return self._db.execute(sql, args)
        except sqlite3.Error as e:
            # Staging failed (e.g. the write-ahead file could not grow): the batch fails with it.
            self._failing = str(e)
            return None

    _failing = None  # why a write of the staged batch failed
    _queued = None   # the loop on which a commit of whatever batch is staged then is queued
    _job = None          # the job of the last write, and when it came
    _written_at = -CROWD_NS
    _crowded_at = -CROWD_NS  # when a write for another job came last within CROWD_NS
    _writes = 0          # writes staged so far
    _began = 0           # of the staged batch: when its first write came,
    _turned_at = 0       # when the loop last turned (or its caller began to wait),
    _writes_seen = 0     # _writes at that turn,
    _quiet = 0           # and how many turns since brought no new write

    def _crowded(self, now):
        return now - self._crowded_at < CROWD_NS

    def _commit_queued(self):
        now = time.monotonic_ns()
        if self._batch is not None and self._crowded(now) and now - self._began < MAX_WAIT_NS:
            wrote = self._writes != self._writes_seen
            idle = now - self._turned_at < IDLE_NS
            self._quiet = 0 if wrote else self._quiet + 1
            self._writes_seen, self._turned_at = self._writes, now
            if wrote or not (idle or self._quiet >= QUIET_TURNS):
                self._queued.call_soon(self._commit_queued)
                return
        self._queued = None
        self._commit()

    def _at_once(self, sql, args):
        try:
            cursor = self._db.execute(sql, args)  # commits on its own
        except sqlite3.Error as e:
            self._fail(str(e))
            raise self.failed from None
        if self._seen is not None:
            self._note_commit()
        return cursor

    def _begin(self):
        """Open the batch's transaction with the writes staged so far."""
        db = self._db
        if not db.in_transaction:
            db.execute("BEGIN")
        staged, self._staged = self._staged, []
        for sql, args in staged:
            db.execute(sql, args)

    def _commit(self):
        batch, self._batch = self._batch, None
        if batch is None:
            return
        reason, self._failing = self._failing, None
        if self._seen is not None:
            self._look()
        db = self._db
        try:
            if reason is not None:
                raise sqlite3.OperationalError(reason)
            if len(self._staged) == 1 and not db.in_transaction:
                (sql, args), = self._staged
                self._staged = []
                db.execute(sql, args)  # one statement, committed on its own
            else:
                self._begin()
                db.execute("COMMIT")
        except sqlite3.Error as e:
            self._staged = []
            try:
                if db.in_transaction:
                    db.execute("ROLLBACK")
            except sqlite3.Error:
                pass
            self._fail(str(e))
            batch.set_exception(self.failed)
            batch.exception()  # retrieved: a batch that nobody awaits is no loop error
        else:
            batch.set_result(None)
            if self._seen is not None:
                self._note_commit()

    def _wal_mtime(self):
        # Through the connection's own -wal (held open): one that replaces it is damage()'s to find.
        try:
            return os.fstat(self._wal_fd).st_mtime_ns if self._wal_fd is not None else None
        except OSError:
            return None

    def _look(self):
        """Before a commit: note whether another hand wrote the -wal since the last one."""
        if self._wal_watch is not None:
            if self._wal_watch.written():
                self._touched = True
        elif self._wal_mtime() != self._wal_written:
            self._touched = True

    def _note_commit(self):
        if self._wal_watch is not None:
            self._wal_watch.written()  # this commit's own writes
        else:
            self._wal_written = self._wal_mtime()

    def _written_since(self, wal):
        """Whether another hand wrote the -wal (`wal`: its stat) since this service's last commit."""
        if self._touched:
            return True
        if self._wal_watch is not None:
            return self._wal_watch.written()
        return wal.st_mtime_ns != self._wal_written

    def _fail(self, reason):
        if self.failed is None:
            self.failed = StateWriteError(self.path, reason)
            _logger.error("%s; calls that change the state are answered UNAVAILABLE until it can be "
                          "written again", self.failed)

    def _end_episode(self):
        self.failed = None
        if self._recovered is not None:
            self._recovered.set_result(None)
            self._recovered = None

    # Recovery

    def _fill(self, db, rows):
        db.execute("DELETE FROM jobs")
        db.executemany("INSERT INTO jobs (rowid, job_uuid, token_digest, create_digest, env, grants,"
                       " last_devices, last_duration) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows)

    def recover(self, rows):
        """After a failed commit, write every row anew; True once the state is written again."""
        if self.failed is None:
            return True
        if self._db is None:
            return self.rebuild(rows)
        try:
            self._db.execute("BEGIN")
            self._fill(self._db, rows)
            self._db.execute("COMMIT")
            self._note_commit()
        except sqlite3.Error:
            try:
                if self._db.in_transaction:
                    self._db.execute("ROLLBACK")
            except sqlite3.Error:
                pass
            return False
        _logger.warning("The state file %s is written again", self.path)
        self._end_episode()
        return True

    def damage(self):
        """What happened to the file or its -wal under this service, or None."""
        if self._seen is None or self._db is None:
            return None
        main, wal = _stat(self.path), _stat(self.path + "-wal")
        seen_main, seen_wal = self._seen
        if main is None:
            return "was removed"
        if (main.st_dev, main.st_ino) != seen_main[:2]:
            return "was replaced"
        if main.st_size < seen_main[2]:
            return "was truncated"
        if seen_wal is not None and wal is None:
            return f"lost its write-ahead file {self.path}-wal"
        if seen_wal is not None and (wal.st_dev, wal.st_ino) != seen_wal:
            return f"had its write-ahead file {self.path}-wal replaced"
        if wal is not None and self._written_since(wal):
            if wal_damage(self.path + "-wal") is not None:  # written by another hand
                return f"had its write-ahead file {self.path}-wal garbled"
            self._touched = False
            self._wal_written = wal.st_mtime_ns
        if main.st_size > seen_main[2]:  # grown by a checkpoint
            self._seen = ((main.st_dev, main.st_ino, main.st_size), seen_wal)
        if seen_wal is None and wal is not None:
            self._seen = (self._seen[0], (wal.st_dev, wal.st_ino))
        return None

    def rebuild(self, rows):
        """Write `rows` to a new state file in place of the one at the path; True when it is written."""
        if self._batch is not None:
            self._commit()
        rows = list(rows)
        if self._db is not None:
            try:
                self._db.close()
            except sqlite3.Error:
                pass
            self._db = None
        fresh = self.path + ".new"
        try:
            for leftover in (fresh, fresh + "-journal"):
                if os.path.exists(leftover):
                    os.unlink(leftover)
            db = sqlite3.connect(fresh, isolation_level=None)
            try:
                db.execute(self.SCHEMA)
                db.execute(f"PRAGMA user_version={SCHEMA_VERSION}")
                db.execute("BEGIN")
                self._fill(db, rows)
                db.execute("COMMIT")
            finally:
                db.close()
            os.chmod(fresh, 0o600)
            os.replace(fresh, self.path)
            for stale in (self.path + "-wal", self.path + "-shm"):
                if os.path.exists(stale):
                    os.unlink(stale)
            self._db = self._connect(self.path)
            self._db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            self._note_files()
        except (sqlite3.Error, OSError) as e:
            if self._db is not None:
                self._db.close()
                self._db = None
            reason = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
            if self.failed is None:
                self._fail(reason)
            return False
        if self.failed is not None:
            _logger.warning("The state file %s is written again", self.path)
            self._end_episode()
        return True


def claim_gpus(uuids, port, folder):
    """Hold a lock per GPU UUID in `folder` that names this service's port and pid.

    The open descriptors (closed with the process); StartError naming the
    service that manages one of the GPUs already.
    """
    held = []
    try:
        os.makedirs(folder, mode=0o755, exist_ok=True)
        for gpu in sorted(set(uuids)):
            name = "".join(c if c.isalnum() or c in "-_." else "_" for c in gpu)
            fd = os.open(os.path.join(folder, name + ".lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                owner = os.pread(fd, 64, 0).decode("ascii", "replace").split()
                os.close(fd)
                pid, other = (owner + ["?", "?"])[:2]
                raise StartError(f"GPU {gpu} is managed by the halvex_server on port {other} "
                                 f"(pid {pid}); stop it first") from None
            held.append(fd)
            os.ftruncate(fd, 0)
            os.pwrite(fd, f"{os.getpid()} {port}\n".encode(), 0)
    except OSError as e:
        for fd in held:
            os.close(fd)
        raise StartError(f"cannot hold the GPU locks in {folder}: {e.strerror} "
                         "(choose another folder with --gpu-locks)") from None
    except StartError:
        for fd in held:
            os.close(fd)
        raise
    return held
