"""Remote GPUs: scripted client replies, and a real halvex_server on 127.0.0.1."""

import logging
import socket

import pytest

from conftest import gpu
from halvex import drevan
from halvex.proto import halvex_pb2 as pb2

R = pb2.GetGPUDeviceResult


class ScriptedClient:
    address = "127.0.0.1"

    def __init__(self, listing=None, refresh=None):
        self.listing = listing
        self.refresh = refresh
        self.asked = []

    def GetAllInitialGPUDevices(self):
        if isinstance(self.listing, BaseException):
            raise self.listing
        return self.listing

    def GetOneUpdatedGPUDevice(self, gpu_info):
        self.asked.append(gpu_info)
        if isinstance(self.refresh, BaseException):
            raise self.refresh
        return self.refresh


def listing(result, *devices):
    return pb2.GetAllInitialGPUDevicesReply(result=result, gpu_devices=list(devices))


def device_msg(i, total=1000, free=1000):
    return pb2.GPUDevice(name="Fake GPU", uuid=f"GPU-{i}", index=i, bus_id=f"bus{i}",
                         total_memory=total, free_memory=free)


@pytest.fixture
def scripted(monkeypatch):
    made = []

    def new_client(**kwargs):
        made.append(kwargs)
        return client

    client = ScriptedClient()
    monkeypatch.setattr(drevan, "new_client", new_client)
    client.made = made
    return client


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]


def test_listing_builds_records(scripted, caplog):
    scripted.listing = listing(R.Succeeded, device_msg(0, 1000, 10), device_msg(1, 2000, 2000))
    finder = drevan.RemoteDeviceFinder("localhost", 5.0)
    assert scripted.made == [{"job_uuid": "dummy", "address": "localhost", "port": 5}]
    assert (finder._addr, finder._port) == ("localhost", 5)
    records = finder.find_devices()
    assert [(r.uuid, r.index, r.total_memory, r.free_memory, r.actual_free_memory) for r in records] == [
        ("GPU-0", 0, 1000, 1000, 1000), ("GPU-1", 1, 2000, 2000, 2000)]
    assert all(type(r) is drevan.RemoteGPUDevice and r._client is scripted for r in records)
    assert records[0].address == "127.0.0.1"
    assert finder.find_devices()[0] is not records[0]
    assert not caplog.records


@pytest.mark.parametrize("reply, error, logged", [
    (listing(R.NotFound), None, []),
    (listing(R.Failed), RuntimeError, [": Failed getting remote GPUDevices"]),
    (ConnectionError("gone"), ConnectionError, ["gone: Failed getting remote GPUDevices"]),
])
def test_listing_results(scripted, caplog, reply, error, logged):
    scripted.listing = reply
    finder = drevan.RemoteDeviceFinder("localhost", 1)
    if error is None:
        assert finder.find_devices() == []
    else:
        with pytest.raises(error) as info:
            finder.find_devices()
        if error is RuntimeError:
            assert info.value.args == ()
    assert errors(caplog) == logged


def test_listing_record_failure_is_logged(scripted, caplog):
    scripted.address = "no-such-host.invalid"
    scripted.listing = listing(R.Succeeded, device_msg(0))
    with pytest.raises(socket.gaierror) as info:
        drevan.RemoteDeviceFinder("localhost", 1).find_devices()
    assert errors(caplog) == [f"{info.value}: Failed getting remote GPUDevices"]


def test_connection_failure(monkeypatch, caplog):
    failure = OSError("refused")

    def new_client(**kwargs):
        raise failure

    monkeypatch.setattr(drevan, "new_client", new_client)
    with pytest.raises(OSError) as info:
        drevan.RemoteDeviceFinder("10.0.0.9", 7001)
    assert info.value is failure
    assert errors(caplog) == ["refused: Failed establishment of connection with 10.0.0.9:7001"]


def test_finder_argument_rules(scripted):
    with pytest.raises(TypeError):
        drevan.RemoteDeviceFinder(b"localhost", 1)
    with pytest.raises(TypeError):
        drevan.RemoteDeviceFinder("localhost", "1")
    assert scripted.made == []


@pytest.mark.parametrize("reply, error, logged, value", [
    (pb2.GetOneUpdatedGPUDeviceReply(result=R.Succeeded, gpu_device=device_msg(0, 1000, 123)), None, [], 123),
    (pb2.GetOneUpdatedGPUDeviceReply(result=R.NotFound), RuntimeError, [": Failed getting remote GPUDevice"], 1000),
    (TimeoutError("slow"), TimeoutError, ["slow: Failed getting remote GPUDevice"], 1000),
])
def test_refresh(caplog, reply, error, logged, value):
    client = ScriptedClient(refresh=reply)
    r = drevan.RemoteGPUDevice(client, "Fake GPU", "GPU-0", 0, "bus0", 1000)
    if error is None:
        assert r.update_actual_free_memory() is None
    else:
        with pytest.raises(error):
            r.update_actual_free_memory()
    assert r.actual_free_memory == value
    assert errors(caplog) == logged
    assert [(i.gpu_uuid, i.bus_id) for i in client.asked] == [("GPU-0", "bus0")]


def test_interrupt_passes_without_log(caplog):
    r = drevan.RemoteGPUDevice(ScriptedClient(refresh=KeyboardInterrupt()), "n", "u", 0, "b", 1)
    with pytest.raises(KeyboardInterrupt):
        r.update_actual_free_memory()
    assert not caplog.records


def test_remote_record_rules():
    client = ScriptedClient()
    with pytest.raises(TypeError):
        drevan.RemoteGPUDevice(client, "n", "u", "0", "b", 1)
    client.address = "no-such-host.invalid"
    with pytest.raises(socket.gaierror):
        drevan.RemoteGPUDevice(client, "n", "u", 0, "b", 1)


def test_against_real_server(nvml, server_factory):
    nvml.set([gpu(0, total=4096, free=1000), gpu(1, total=8192, free=8000)])
    server = server_factory(nvml.env())
    finder = drevan.RemoteDeviceFinder("127.0.0.1", server.port)
    records = finder.find_devices()
    assert [(r.uuid, r.index, r.total_memory, r.free_memory, r.actual_free_memory) for r in records] == [
        (nvml.uuids()[0], 0, 4096, 4096, 4096), (nvml.uuids()[1], 1, 8192, 8192, 8192)]
    records[0].update_actual_free_memory()
    assert records[0].actual_free_memory == 1000


def test_against_real_server_without_gpus(nvml, server_factory):
    server = server_factory(nvml.env())
    assert drevan.RemoteDeviceFinder("127.0.0.1", server.port).find_devices() == []


def test_no_server_times_out(monkeypatch, caplog):
    monkeypatch.setenv("HALVEX_CONNECT_TIMEOUT", "0.3")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(TimeoutError):
        drevan.RemoteDeviceFinder("127.0.0.1", port)
    assert errors(caplog)[0].endswith(f": Failed establishment of connection with 127.0.0.1:{port}")
