"""The Halvex service: GPU inventory over gRPC (command `halvex_server`)."""

import argparse
import logging
import signal
import sys
import threading
from concurrent import futures

import grpc

from halvex.config import Config
from halvex.proto import halvex_pb2 as pb2
from halvex.proto import halvex_pb2_grpc as pb2_grpc

_logger = logging.getLogger("halvex.server")

DEFAULT_ADDRESS = "127.0.0.1"
DEFAULT_PORT = 50151


def find_local_devices():
    """Records of this host's GPUs; none when NVML cannot start or answer."""
    import pynvml
    from halvex.drevan import DeviceFinder

    try:
        return DeviceFinder().find_devices()
    except pynvml.NVMLError as e:
        _logger.error("No local GPU inventory: NVMLError %s", e)
        return []


class HalvexService(pb2_grpc.HalvexServicer):
    """Keeps the GPU records and answers the service's requests."""

    def __init__(self, devices, config=None):
        self.config = config or Config()
        self.devices = list(devices)
        self._by_uuid = {d.uuid: d for d in self.devices}
        self.lock = threading.RLock()

    # Inventory

    def GetAllInitialGPUDevices(self, request, context):
        with self.lock:
            if not self.devices:
                return pb2.GetAllInitialGPUDevicesReply(result=pb2.GetGPUDeviceResult.NotFound)
            return pb2.GetAllInitialGPUDevicesReply(
                result=pb2.GetGPUDeviceResult.Succeeded,
                gpu_devices=[d.to_pb2_gpu_device() for d in self.devices])

    def GetOneUpdatedGPUDevice(self, request, context):
        with self.lock:
            device = self._by_uuid.get(request.gpu_info.gpu_uuid)
            if device is None:
                return pb2.GetOneUpdatedGPUDeviceReply(result=pb2.GetGPUDeviceResult.NotFound)
            device.update_actual_free_memory()
            message = device.to_pb2_gpu_device()
            message.free_memory = device.actual_free_memory
            return pb2.GetOneUpdatedGPUDeviceReply(
                result=pb2.GetGPUDeviceResult.Succeeded, gpu_device=message)


def serve(address, port, service, max_workers=64):
    """Start a gRPC server for `service`; returns (server, bound port)."""
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=max_workers))
    pb2_grpc.add_HalvexServicer_to_server(service, server)
    host = f"[{address}]" if ":" in address else address
    bound = server.add_insecure_port(f"{host}:{port}")
    if bound == 0:
        raise OSError(f"cannot listen on {host}:{port}")
    server.start()
    return server, bound


def _parse_args(argv):
    parser = argparse.ArgumentParser(prog="halvex_server", description="Halvex GPU scheduling service")
    parser.add_argument("--address", default=DEFAULT_ADDRESS, help="Address to listen on")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help="Port to listen on (0 picks a free one)")
    parser.add_argument("--scheduler", default="simple", help="Scheduling policy")
    parser.add_argument("--log-level", default="INFO", help="Log level")
    return parser.parse_args(argv)


def main(argv=None):
    args = _parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=args.log_level.upper(), format="%(asctime)s %(name)s %(levelname)s %(message)s")
    config = Config(scheduler=args.scheduler)
    service = HalvexService(find_local_devices(), config)
    server, port = serve(args.address, args.port, service)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    print(f"halvex_server listening on {args.address}:{port}", file=sys.stderr, flush=True)
    stop.wait()
    server.stop(grace=1).wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
