"""A user program for the launcher tests; what each run does comes from $TEST_PLAN.

$TEST_PLAN is a JSON list with one entry per run (the last one repeats):
  write / write_hex   message to the launcher pipe, in one write; note_write: record it
  write_size          write "GPU-x...x" of this many bytes, in one write
  sleep_before        seconds before the write; sleep: seconds after it
  exit                exit status; kill: end by SIGKILL
  on_term             {"delay": s, "exit": n}: record SIGTERM, then exit after s seconds
  usr1                record every SIGUSR1
  ckpt                create the job's checkpoint directory with a file in it
  grandchild          {"pipe": keep the pipe's write end, "ignore_term": ignore SIGTERM}: start a
                      process that records itself and sleeps
"""

import json
import os
import signal
import subprocess
import sys
import time

import events
from tovik import env


def open_fds():
    fds = []
    for name in os.listdir("/proc/self/fd"):
        try:
            os.fstat(int(name))
        except OSError:
            continue  # the listing's own descriptor
        fds.append(int(name))
    return sorted(fds)


GRANDCHILD = """
import signal, sys, time
import events
if {ignore_term}:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
events.record("grandchild")
print("ready", flush=True)
time.sleep(60)
"""


def start_grandchild(plan, pipeno):
    proc = subprocess.Popen([sys.executable, "-c", GRANDCHILD.format(ignore_term=bool(plan.get("ignore_term")))],
                            stdout=subprocess.PIPE, pass_fds=(pipeno,) if plan.get("pipe") else ())
    proc.stdout.readline()  # it has recorded itself


def main():
    plan = json.loads(os.environ["TEST_PLAN"])
    run = sum(1 for e in events.read(os.environ["TEST_EVENTS"]) if e["ev"] == "start")
    step = plan[min(run, len(plan) - 1)]
    with open("/proc/self/cmdline", "rb") as f:
        cmdline = [w.decode() for w in f.read().split(b"\0")[:-1]]
    pipeno = env.get_inherited_pipeno()
    events.record("start", run=run, gpuid=os.environ.get(env.ENVKEY_GPUID),
                  job_status=os.environ.get(env.ENVKEY_JOB_STATUS),
                  job_uuid=os.environ.get(env.ENVKEY_JOB_UUID), argv=sys.argv, cmdline=cmdline,
                  job_token=os.environ.get(env.ENVKEY_JOB_TOKEN),
                  fds=open_fds(), pipeno=pipeno, ckpt_dir=env.get_config_checkpoints_topdir(),
                  leftovers=events.leftovers(os.environ["TEST_EVENTS"]),
                  launcher_threads=len(os.listdir(f"/proc/{os.getppid()}/task")),
                  pipe_is_fifo=pipeno >= 0 and os.path.stat.S_ISFIFO(os.fstat(pipeno).st_mode))

    if "on_term" in step:
        term = step["on_term"]

        def on_term(signum, frame):
            events.record("term", run=run)
            time.sleep(term.get("delay", 0))
            events.record("end", run=run)
            os._exit(term.get("exit", 0))

        signal.signal(signal.SIGTERM, on_term)
    if step.get("usr1"):
        signal.signal(signal.SIGUSR1, lambda s, f: events.record("usr1", run=run))
    if step.get("ckpt"):
        os.makedirs(env.get_config_checkpoints_topdir(), exist_ok=True)
        with open(os.path.join(env.get_config_checkpoints_topdir(), "checkpoint.bin"), "w") as f:
            f.write("x")
    if "grandchild" in step:
        start_grandchild(step["grandchild"], pipeno)
    time.sleep(step.get("sleep_before", 0))
    if "write" in step:
        os.write(pipeno, step["write"].encode())
    if "write_hex" in step:
        os.write(pipeno, bytes.fromhex(step["write_hex"]))
    if "write_size" in step:
        os.write(pipeno, ("GPU-" + "x" * (step["write_size"] - 4)).encode())
    if step.get("note_write"):
        events.record("wrote", run=run)
    deadline = time.monotonic() + step.get("sleep", 0)
    while time.monotonic() < deadline:
        time.sleep(0.05)
    events.record("end", run=run)
    if step.get("kill"):
        os.kill(os.getpid(), signal.SIGKILL)
    sys.exit(step.get("exit", 0))


if __name__ == "__main__":
    main()
