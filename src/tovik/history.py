"""Job history: one JSON line per decorated call when a history path is set."""

import functools
import json
import os
import time

from tovik import env


def _append(record):
    path = env.get_config_history_path()
    if not path:
        return
    line = json.dumps(record, separators=(",", ":")) + "\n"
    flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT
    try:
        fd = os.open(path, flags, 0o600)
    except FileNotFoundError:
        # A fresh home has no ~/.zorm yet: make the log's directory once.
        os.makedirs(os.path.dirname(os.path.abspath(path)), mode=0o700, exist_ok=True)
        fd = os.open(path, flags, 0o600)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def record_history(operation):
    """Wrap an operation so that each call is recorded; results and errors pass unchanged."""
    name = getattr(operation, "__qualname__", None) or getattr(operation, "__name__", repr(operation))

    @functools.wraps(operation)
    def wrapper(*args, **kwargs):
        start = time.time()
        try:
            return operation(*args, **kwargs)
        finally:
            # Asked at the end: the launcher's entry point sets the path itself.
            if env.get_config_history_path():
                _append({"name": name, "pid": os.getpid(), "start": start, "end": time.time()})

    return wrapper
