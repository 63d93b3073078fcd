"""The service killed with SIGKILL and started again while jobs hold every GPU and others wait."""

import json
import queue
import signal
import subprocess
import sys
import threading

import pytest
from server_support import held_once

pytestmark = pytest.mark.timeout(180)

GPUS = 4
UNITS = 3
GRACE = "3"

# A job without the launcher. A holder takes a GPU, keeps it until a line comes
# on its standard input, then gives it back and runs UNITS more units; a waiter
# runs UNITS units. Every hold is printed as ["span", gpu, start, end].
JOB = """
import json, sys, time
from halvex.client import new_client
mode, port = sys.argv[1], int(sys.argv[2])
c = new_client("", "127.0.0.1", port)
def say(*words):
    print(json.dumps(words), flush=True)
def unit(hold):
    reply = c.AllocRequest(num_gpus=1)
    assert reply.assigned
    start = time.monotonic()
    gpu = reply.gpu_info_list[0].gpu_uuid
    hold(gpu)
    end = time.monotonic()
    c.Release()
    say("span", gpu, start, end)
if mode == "holder":
    unit(lambda gpu: (say("held", gpu), sys.stdin.readline()))
else:
    say("asking")
for _ in range({units}):
    unit(lambda gpu: time.sleep(0.05))
say("done")
""".format(units=UNITS)


def start(mode, port, env, cwd):
    return subprocess.Popen([sys.executable, "-c", JOB, mode, str(port)], env=env, cwd=cwd,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def said(proc):
    return json.loads(proc.stdout.readline())


def test_a_restart_keeps_every_grant_and_gives_back_the_gpus_of_the_dead(nvml, server_factory, tmp_path):
    nvml.gpus(GPUS)
    env = nvml.env()
    first = server_factory(env, "--grace", GRACE)
    holders = [start("holder", first.port, env, tmp_path) for _ in range(GPUS)]
    held = [said(p) for p in holders]
    assert sorted(gpu for _, gpu in held) == sorted(nvml.uuids())
    waiters = [start("waiter", first.port, env, tmp_path) for _ in range(2)]
    assert [said(p) for p in waiters] == [["asking"]] * 2

    first.proc.send_signal(signal.SIGKILL)
    first.proc.wait(10)
    dead = holders.pop()  # this job dies while the service is away
    dead.send_signal(signal.SIGKILL)
    dead.wait(10)
    server_factory(env, "--state", first.state, "--port", str(first.port), "--grace", GRACE)

    # After the grace period the dead job's GPU goes to a waiter; the holders
    # keep theirs until they give them back.
    lines = queue.Queue()
    readers = [threading.Thread(target=lambda p=p: [lines.put(json.loads(line)) for line in p.stdout])
               for p in waiters]
    for reader in readers:
        reader.start()
    first_grant = lines.get(timeout=60)
    assert first_grant[0] == "span" and first_grant[1] == held[-1][1]
    for proc in holders:
        proc.stdin.write("go\n")
        proc.stdin.flush()
    spans = [first_grant]
    for proc in holders:
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
        spans += [line for line in map(json.loads, out.splitlines()) if line[0] == "span"]
    for proc, reader in zip(waiters, readers):
        assert proc.wait(120) == 0, proc.stderr.read()
        reader.join(10)
    while not lines.empty():
        line = lines.get()
        assert line[0] in ("span", "done")
        spans += [line] if line[0] == "span" else []
    assert len(spans) == len(holders) * (UNITS + 1) + len(waiters) * UNITS
    held_once(span[1:] for span in spans)
