"""What a program sees when the service cannot be reached: one line, no traceback."""

import socket
import sys
import subprocess
import textwrap

import pytest

from conftest import VENV_BIN, run_python

pytestmark = pytest.mark.timeout(60)

CONNECT = "from halvex.client import new_client; new_client('', '127.0.0.1', {port})"

TRAINING = textwrap.dedent("""
    import torch
    from tovik.pytorch import PyTorchTovik

    PyTorchTovik(torch.nn.Linear(2, 1), device="cuda")
""")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def advice(proxy):
    if proxy:
        return ('Current proxy settings: [Proxy]   https_proxy="http://proxy.invalid:3128" [NoProxy] None '
                "Please add '127.0.0.1' to the `no_proxy` environment variable.")
    return ("Current proxy settings: [Proxy]   None [NoProxy] None "
            "Please check the halvex address ('127.0.0.1') and your network settings including proxy.")


@pytest.mark.parametrize("proxy", [False, True])
@pytest.mark.parametrize("how", ["client", "training program", "tamber"])
def test_a_service_out_of_reach_is_told_in_one_line(nvml, tmp_path, how, proxy):
    port = free_port()
    env = nvml.env(HALVEX_CONNECT_TIMEOUT="0.5", TVK_SERVER_ADDR="127.0.0.1", TVK_SERVER_PORT=str(port))
    for key in ("TVK_JOB_UUID", "TVK_JOB_TOKEN", "TVK_WITHOUT_TVK", "TVK_USE_RESTART", "grpc_proxy",
                "https_proxy", "http_proxy", "no_grpc_proxy", "no_proxy"):
        env.pop(key, None)
    if proxy:
        env["https_proxy"] = "http://proxy.invalid:3128"
    if how == "tamber":
        r = subprocess.run([str(VENV_BIN / "tamber"), "--", sys.executable, "-c", "pass"], env=env,
                           cwd=tmp_path, capture_output=True, text=True, timeout=50)
    else:
        r = run_python(CONNECT.format(port=port) if how == "client" else TRAINING, env, tmp_path)
    assert r.returncode == 1
    assert r.stderr == (f"Cannot connect to the Halvex server at 127.0.0.1:{port} "
                        f"(no answer within 0.5 s). {advice(proxy)}\n")


@pytest.mark.parametrize("call", ["Release", "AllocRequest"])
def test_a_service_that_does_not_come_back_is_told_in_one_line(nvml, server_factory, monkeypatch, call):
    from halvex.client import new_client

    nvml.gpus(1)
    srv = server_factory(nvml.env())
    monkeypatch.setenv("HALVEX_CONNECT_TIMEOUT", "0.5")
    c = new_client("", srv.address, srv.port)
    assert c.AllocRequest(no_wait=True).assigned
    srv.proc.kill()
    srv.proc.wait()
    with pytest.raises(TimeoutError) as e:
        getattr(c, call)()
    assert str(e.value).startswith(f"Cannot connect to the Halvex server at 127.0.0.1:{srv.port} "
                                   "(no answer within 0.5 s). Current proxy settings:")
    c.close()
