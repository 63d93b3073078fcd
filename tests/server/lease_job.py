"""A training job for the lease tests: it takes one GPU, uses it in steps and prints each use.

Arguments: address, port, seconds of use per grant, and seconds to go on asking again (0: one
grant). Prints "granted <gpu> <t>" once the GPU is its own, "use <gpu> <t>" for each step, `t`
on the host's monotonic clock taken before the step's lease check (so the lease held at `t`),
and "released <gpu> <t>" once it gave the GPU back.
"""

import sys
import time

from halvex.client import new_client

address, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
until = time.monotonic() + (float(sys.argv[4]) if len(sys.argv) > 4 else 0)
client = new_client("", address, port)
while True:
    reply = client.AllocRequest(num_gpus=1)
    gpu = reply.gpu_info_list[0].gpu_uuid
    print("granted", gpu, time.monotonic(), flush=True)
    end = time.monotonic() + seconds
    while True:
        t = time.monotonic()
        if t >= end:
            break
        client.check_lease()
        print("use", gpu, t, flush=True)
        time.sleep(0.02)  # the step's work
    client.Release()
    print("released", gpu, time.monotonic(), flush=True)
    if time.monotonic() >= until:
        break
