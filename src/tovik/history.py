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

    def note(start):
        _append({"name": name, "pid": os.getpid(), "start": start, "end": time.time()})

    # Asked at the end of each call: the launcher's entry point sets the path itself.
    set_path = env.get_config_history_path

    @functools.wraps(operation)
    def wrapper(*args, **kwargs):
        start = time.time()
        try:
            result = operation(*args, **kwargs)
        except BaseException as error:
            if set_path():
                note(start)
            # The error is the caller's: its traceback leaves out the wrappers
            # (an adapter's wrapped operation calls the base's wrapped one). A
            # bare raise adds no entry for this frame.
            error.__traceback__ = _without_wrappers(error.__traceback__)
            raise
        if set_path():
            note(start)
        return result

    return wrapper


def _without_wrappers(tb):
    """`tb` without the entries of record_history's wrappers."""
    kept = []
    while tb is not None:
        if tb.tb_frame.f_code is not _WRAPPER_CODE:
            kept.append(tb)
        tb = tb.tb_next
    following = None
    for entry in reversed(kept):
        entry.tb_next = following
        following = entry
    return following


_WRAPPER_CODE = record_history(len).__code__
