"""Two training processes against a real halvex_server share one GPU, unit by unit."""

import json
import subprocess
import sys
import textwrap
import uuid

import pytest

from halvex.client import GenericJobEnvironment, new_client
from tovik import env

UNITS = 4
HOLD = 0.05  # seconds a unit keeps the GPU

# Waits for one line on standard input, so that both processes start together,
# then runs its units on the GPU ("cuda" only: the request waits for the GPU).
CHILD = textwrap.dedent(f"""
    import json, sys, time
    from tovik.tovik import Tovik

    class Adapter(Tovik):
        def save_checkpoint(self): pass
        def load_checkpoint(self): pass
        def move_models_to_device(self): pass
        def move_tensor_to_device(self, tensor_data): return tensor_data
        def cleanup_device_resource(self): pass

    a = Adapter(device="cuda")
    print("ready", flush=True)
    sys.stdin.readline()
    units = []
    for _ in range({UNITS}):
        a.on_device_begin()
        start = time.monotonic()
        time.sleep({HOLD})
        units.append([start, time.monotonic(), a.last_gpu_id])
        a.on_device_end()
        units[-1].append(a.last_memory_usage)
    a.finalize()
    print(json.dumps(units), flush=True)
""")


@pytest.mark.timeout(120)
def test_two_processes_take_turns_on_one_gpu(nvml, server_factory, tmp_path):
    nvml.gpus(1, processes=[{"pid": "self", "used_memory": 64 << 20, "sm_util": 10}])
    server = server_factory(nvml.env())
    jobs = [str(uuid.uuid4()) for _ in range(2)]
    launcher = [new_client(job, server.address, server.port) for job in jobs]
    tokens = [client.CreateJob(GenericJobEnvironment()).job_token for client in launcher]
    children = []
    try:
        for job, token in zip(jobs, tokens):
            child_env = nvml.env(**{env.ENVKEY_JOB_UUID: job, env.ENVKEY_JOB_TOKEN: token,
                                    env.ENVKEY_SERVER_ADDR: server.address,
                                    env.ENVKEY_SERVER_PORT: str(server.port)})
            for key in (env.ENVKEY_USE_RESTART, env.ENVKEY_HISTORY_PATH, env.ENVKEY_WITHOUT_TVK):
                child_env.pop(key, None)
            children.append(subprocess.Popen([sys.executable, "-c", CHILD], env=child_env,
                                             cwd=tmp_path, stdin=subprocess.PIPE,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                             text=True))
        for child in children:
            assert child.stdout.readline().strip() == "ready", child.stderr.read()
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        results = []
        for child in children:
            out, err = child.communicate(timeout=60)
            assert child.returncode == 0, err
            results.append(json.loads(out))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
        for client in launcher:
            client.DeleteJob()
            client.close()

    (gpu_uuid,) = nvml.uuids()
    units = sorted((start, end, owner, gpu, memory)
                   for owner, result in enumerate(results) for start, end, gpu, memory in result)
    assert len(units) == 2 * UNITS
    assert all(gpu == gpu_uuid and memory == 64 << 20 for _, _, _, gpu, memory in units)
    for before, after in zip(units, units[1:]):
        assert after[0] >= before[1], "two units held the one GPU at the same time"
    owners = [owner for _, _, owner, _, _ in units]
    # First come, first served: a job that gives the GPU back queues behind the other.
    assert all(a != b for a, b in zip(owners, owners[1:])), owners
