"""Event log shared by the test programs and the scripted client: one JSON line per event."""

import json
import os
import time


def record(kind, **fields):
    path = os.environ.get("TEST_EVENTS")
    if not path:
        return
    fields.update(ev=kind, t=time.time(), pid=os.getpid())
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, (json.dumps(fields) + "\n").encode())
    finally:
        os.close(fd)


def read(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def alive(pid):
    """True while process `pid` runs (a zombie does not count)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state not in ("Z", "X")


def leftovers(path):
    """Processes of the job's grandchildren that still run."""
    return [e["pid"] for e in read(path) if e["ev"] in ("grandchild", "worker") and alive(e["pid"])]
