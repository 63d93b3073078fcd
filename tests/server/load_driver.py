"""Many jobs against one halvex_server on 127.0.0.1, over a few connections (grpc.aio).

    python load_driver.py PORT JOBS WAITING HOLD_MS [ATTACHED [UNITS]]

Creates JOBS jobs and keeps one Attach call open for each; then WAITING of them
run UNITS units each (default 1): a unit asks for one GPU and waits, holds the
grant until the go (below), then for HOLD_MS milliseconds, and releases it. A
job ends its Attach call after its last unit.

Talks with its parent on standard output (one JSON list per line) and waits for
a line on standard input after each stage: ["attached", n] after the first
JOBS // 20 jobs and again after all of them, ["waiting", n] once every request
was sent, then, after the go, ["span", gpu, asked, granted, released] per
grant, as each ends, and ["done"]. With ATTACHED 0 the driver does not wait
for the service to count each Attach call (its initial metadata) before it goes on.
"""

import asyncio
import json
import sys
import time

import grpc

from halvex.client import TOKEN_METADATA_KEY
from halvex.proto import halvex_pb2 as pb2
from halvex.proto import halvex_pb2_grpc as pb2_grpc

JOBS_PER_CHANNEL = 100


def say(*words):
    print(json.dumps(words), flush=True)


async def stage(*words):
    say(*words)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)


class Job:
    def __init__(self, stub, token, job_uuid):
        self.stub = stub
        self.uuid = job_uuid
        self.metadata = ((TOKEN_METADATA_KEY, token),)
        self.attach = None

    async def open(self, counted):
        self.attach = self.stub.Attach(metadata=self.metadata)
        await self.attach.write(pb2.AttachRequest(job_uuid=self.uuid))  # its lease, renewed once
        if counted:
            await self.attach.initial_metadata()  # the service counts the call for the job

    async def units(self, n, go, hold):
        for _ in range(n):
            asked = time.monotonic()
            reply = await self.stub.AllocRequest(
                pb2.AllocRequestMessage(job_uuid=self.uuid, num_gpus=1), metadata=self.metadata)
            granted = time.monotonic()
            assert reply.assigned, "a waiting request came back unassigned"
            await go.wait()
            await asyncio.sleep(hold)
            released = time.monotonic()
            await self.stub.Release(pb2.ReleaseRequest(job_uuid=self.uuid), metadata=self.metadata)
            say("span", reply.gpu_info_list[0].gpu_uuid, asked, granted, released)
        self.attach.cancel()


async def create(stub, counted):
    reply = await stub.CreateJob(pb2.CreateJobRequest())
    job = Job(stub, reply.job_token, reply.job_uuid)
    await job.open(counted)
    return job


async def main(port, njobs, nwaiting, hold_ms, counted=1, nunits=1):
    channels = [grpc.aio.insecure_channel(f"127.0.0.1:{port}")
                for _ in range(max(1, -(-njobs // JOBS_PER_CHANNEL)))]
    stubs = [pb2_grpc.HalvexStub(c) for c in channels]
    jobs = []
    for count in (max(1, njobs // 20), njobs):
        jobs += await asyncio.gather(*(create(stubs[i % len(stubs)], counted)
                                       for i in range(len(jobs), count)))
        await stage("attached", len(jobs))
    go = asyncio.Event()
    units = [asyncio.ensure_future(job.units(nunits, go, hold_ms / 1000)) for job in jobs[:nwaiting]]
    await asyncio.sleep(0.5)  # the requests reach the queue
    await stage("waiting", nwaiting)
    go.set()
    await asyncio.gather(*units)
    for job in jobs[nwaiting:]:
        job.attach.cancel()
    for channel in channels:
        await channel.close()
    say("done")


if __name__ == "__main__":
    asyncio.run(main(*map(int, sys.argv[1:])))
