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
