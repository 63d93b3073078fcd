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
import types

import grpc

import events
import tovik.tamber as tamber
from tovik import env

config = json.loads(os.environ.get("TEST_CLIENT") or "{}")


class RpcFailure(grpc.RpcError):
    pass


def _state():
    return {"gpuid": os.environ.get(env.ENVKEY_GPUID),
            "ckpt_exists": os.path.isdir(env.get_config_checkpoints_topdir()),
            "leftovers": events.leftovers(os.environ["TEST_EVENTS"])}


class ScriptedClient:
    def __init__(self, job_uuid, address, port):
        if config.get("connect_timeout"):
            raise TimeoutError("Cannot connect to the Halvex server at " f"{address}:{port}")
        if "connect_exit" in config:
            raise SystemExit(config["connect_exit"])
        self.job_uuid = job_uuid
        events.record("new_client", job_uuid=job_uuid, address=address, port=port)

    def CreateJob(self, job_env):
        events.record("CreateJob", job_env=repr(job_env))
        if config.get("create_timeout"):
            raise TimeoutError("CreateJob timed out")
        if "create_error" in config:
            raise RuntimeError(config["create_error"])
        reply = types.SimpleNamespace(job_uuid=config.get("job_uuid", self.job_uuid))
        if "job_token" in config:
            reply.job_token = config["job_token"]
        return reply

    def AllocRequest(self, memory_usage_hint=None, no_wait=False, num_gpus=1):
        events.record("AllocRequest", no_wait=no_wait, num_gpus=num_gpus)
        time.sleep(config.get("alloc_sleep", 0))
        if config.get("initial_fails"):
            raise RpcFailure("unavailable")
        gpu = config.get("initial")
        infos = [types.SimpleNamespace(gpu_uuid=gpu)] if gpu else []
        return types.SimpleNamespace(assigned=bool(gpu), gpu_info_list=infos)

    def Release(self):
        events.record("Release", **_state())

    def DeleteJob(self):
        events.record("DeleteJob", **_state())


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
    tamber.new_client = ScriptedClient
sys.argv = ["tamber"] + sys.argv[1:]
tamber.main()
