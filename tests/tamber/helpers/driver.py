"""Runs the launcher with a scripted Halvex client; the client's calls go to the event log.

$TEST_CLIENT (JSON): "initial" (the GPU of the first-device request, none: the CPU),
"initial_fails", "create_timeout", "connect_timeout", "job_uuid" and "job_token" (CreateJob's
reply), "create_error" (CreateJob raises RuntimeError with this text), "connect_exit" (the client
raises SystemExit with this code),
"alloc_sleep" (seconds the first-device request takes); "real": the real client, its
successful calls recorded; "fail_handle_message": the launcher's message handling raises;
"fail_bind": binding the signal handler to a started child raises.
"""

import json
import os
import signal
import sys
import time

import grpc

import events
import tovik.tamber as tamber
from tovik import env

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from fakes.halvex_client import ScriptedClient  # noqa: E402  (tests/ on the path first)

config = json.loads(os.environ.get("TEST_CLIENT") or "{}")


class RpcFailure(grpc.RpcError):
    pass


def _state():
    return {"gpuid": os.environ.get(env.ENVKEY_GPUID),
            "ckpt_exists": os.path.isdir(env.get_config_checkpoints_topdir()),
            "leftovers": events.leftovers(os.environ["TEST_EVENTS"])}


def _on_call(name, kwargs):
    """Each call of the launcher goes to the event log, with what the tests look at."""
    if name == "new_client":
        if config.get("connect_timeout"):
            raise TimeoutError(f"Cannot connect to the Halvex server at {kwargs['address']}:{kwargs['port']}")
        if "connect_exit" in config:
            raise SystemExit(config["connect_exit"])
        events.record(name, **kwargs)
    elif name == "CreateJob":
        events.record(name, job_env=repr(kwargs["job_env"]))
    elif name == "AllocRequest":
        events.record(name, no_wait=kwargs.get("no_wait", False), num_gpus=kwargs.get("num_gpus", 1))
        time.sleep(config.get("alloc_sleep", 0))
    else:
        events.record(name, **_state())


def scripted_client():
    errors = {}
    if config.get("create_timeout"):
        errors["CreateJob"] = TimeoutError("CreateJob timed out")
    if "create_error" in config:
        errors["CreateJob"] = RuntimeError(config["create_error"])
    if config.get("initial_fails"):
        errors["AllocRequest"] = RpcFailure("unavailable")
    return ScriptedClient(then=config.get("initial"), errors=errors, job_uuid=config.get("job_uuid"),
                          job_token=config.get("job_token"), on_call=_on_call)


class Recorded:
    """The real client; each request that returns is recorded."""

    def __init__(self, client):
        self._client = client

    def __getattr__(self, name):
        attr = getattr(self._client, name)
        if not callable(attr):
            return attr

        def call(*args, **kwargs):
            result = attr(*args, **kwargs)
            events.record(name, **_state())
            return result

        return call


def failing_handle_message(message):
    raise RuntimeError("message handling failed")


real_signal_handler = tamber._signal_handler


def catches_sigterm(pid):
    with open(f"/proc/{pid}/status") as f:
        caught = next(line for line in f if line.startswith("SigCgt:")).split()[1]
    return int(caught, 16) & (1 << (signal.SIGTERM - 1))


def failing_signal_handler(tvk_client, proc=None):
    if proc is None:
        return real_signal_handler(tvk_client)
    while not catches_sigterm(proc.pid):  # the child is up, with its handler in place
        time.sleep(0.02)
    raise RuntimeError("binding the handler failed")


if config.get("fail_handle_message"):
    tamber._handle_message = failing_handle_message
if config.get("fail_bind"):
    tamber._signal_handler = failing_signal_handler
if config.get("real"):
    real_new_client = tamber.new_client
    tamber.new_client = lambda *args: Recorded(real_new_client(*args))
else:
    tamber.new_client = scripted_client().new_client
sys.argv = ["tamber"] + sys.argv[1:]
tamber.main()
