"""gRPC client of the Halvex service."""

import importlib
import os


class _LazyModule:
    """Imports its module at first use and then takes its place here: grpc and the
    protocol load in about 0.1 s, which a command that never connects does not pay."""

    def __init__(self, global_name, module_name, *submodules):
        self._global_name = global_name
        self._module_name = module_name
        self._submodules = submodules

    def __getattr__(self, attr):
        module = importlib.import_module(self._module_name)
        for name in self._submodules:
            importlib.import_module(name)
        globals()[self._global_name] = module
        return getattr(module, attr)


grpc = _LazyModule("grpc", "grpc", "grpc.experimental")
pb2 = _LazyModule("pb2", "halvex.proto.halvex_pb2")
pb2_grpc = _LazyModule("pb2_grpc", "halvex.proto.halvex_pb2_grpc")

CONNECT_TIMEOUT_ENV = "HALVEX_CONNECT_TIMEOUT"
DEFAULT_CONNECT_TIMEOUT = 10.0


class JobEnvironment:
    """How a job runs; sent with CreateJob."""

    def to_pb2(self):
        raise NotImplementedError


class GenericJobEnvironment(JobEnvironment):
    """A single training program."""

    def to_pb2(self):
        return pb2.JobEnvironment(generic=pb2.GenericJob())

    def __repr__(self):
        return "GenericJobEnvironment()"


class TorchrunEnvironment(JobEnvironment):
    """A torchrun group: `nprocs` processes over `nnodes` nodes, `nreqs` requests per unit."""

    def __init__(self, nprocs, nnodes, job_spec, nreqs):
        self.nprocs = nprocs
        self.nnodes = nnodes
        self.job_spec = job_spec
        self.nreqs = nreqs

    def to_pb2(self):
        return pb2.JobEnvironment(torchrun=pb2.TorchrunJob(
            nprocs=self.nprocs, nnodes=self.nnodes, job_spec=self.job_spec, nreqs=self.nreqs))

    def __repr__(self):
        return (f"TorchrunEnvironment(nprocs={self.nprocs!r}, nnodes={self.nnodes!r}, "
                f"job_spec={self.job_spec!r}, nreqs={self.nreqs!r})")


def _target(address, port):
    host = f"[{address}]" if ":" in address and not address.startswith("[") else address
    return f"{host}:{int(port)}"


class Client:
    """Connection of one process to the Halvex service, on behalf of one job."""

    def __init__(self, job_uuid, address, port, timeout=None):
        self.job_uuid = str(job_uuid)
        self.address = address
        self.port = int(port)
        if timeout is None:
            timeout = float(os.environ.get(CONNECT_TIMEOUT_ENV) or DEFAULT_CONNECT_TIMEOUT)
        # Streaming calls are served on the caller's thread, so that the open
        # Attach call keeps no thread of this process inside gRPC.
        self._channel = grpc.insecure_channel(
            _target(address, port),
            options=[(grpc.experimental.ChannelOptions.SingleThreadedUnaryStream, 1)])
        try:
            grpc.channel_ready_future(self._channel).result(timeout=timeout)
        except grpc.FutureTimeoutError:
            self._channel.close()
            raise TimeoutError(
                f"Cannot connect to the Halvex server at {_target(address, port)}") from None
        self._stub = pb2_grpc.HalvexStub(self._channel)
        # Open for the client's life: the service sees the process end when
        # this call ends, and gives back what the job held once all of its
        # processes are gone. No reply ever comes on it.
        self._attach = self._stub.Attach(pb2.AttachRequest(job_uuid=self.job_uuid))

    def close(self):
        self._attach.cancel()
        self._channel.close()

    def GetAllInitialGPUDevices(self):
        return self._stub.GetAllInitialGPUDevices(pb2.GetAllInitialGPUDevicesRequest())

    def GetOneUpdatedGPUDevice(self, gpu_info):
        return self._stub.GetOneUpdatedGPUDevice(pb2.GetOneUpdatedGPUDeviceRequest(gpu_info=gpu_info))

    def CreateJob(self, job_env):
        env = job_env.to_pb2() if job_env is not None else None
        return self._stub.CreateJob(pb2.CreateJobRequest(job_uuid=self.job_uuid, job_env=env))

    def DeleteJob(self):
        return self._stub.DeleteJob(pb2.DeleteJobRequest(job_uuid=self.job_uuid))

    def AllocRequest(self, memory_usage_hint=None, no_wait=False, num_gpus=1):
        hint = None
        if memory_usage_hint is not None:
            hint = pb2.MemoryUsageHint(hint_type=memory_usage_hint["hint_type"],
                                       n_bytes=int(memory_usage_hint["n_bytes"]))
        return self._stub.AllocRequest(pb2.AllocRequestMessage(
            job_uuid=self.job_uuid, memory_usage_hint=hint, no_wait=bool(no_wait),
            num_gpus=int(num_gpus)))

    def Release(self):
        return self._stub.Release(pb2.ReleaseRequest(job_uuid=self.job_uuid))


def new_client(job_uuid, address, port):
    """Connect to the Halvex server at address:port; TimeoutError when it does not answer."""
    return Client(job_uuid, address, port)
