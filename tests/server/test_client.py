"""What a program sees when the service cannot be reached: one line, no traceback."""

import signal
import socket
import sys
import subprocess
import textwrap

import pytest

from conftest import VENV_BIN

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


def waiting(port, seconds):
    """What the client says at once, and then, with the proxy advice, when its wait ends."""
    how = (f"start it (halvex_server --port {port}), or set TVK_SERVER_ADDR and TVK_SERVER_PORT to "
           "where one runs.")
    return (f"Waiting up to {seconds} s for halvex_server at 127.0.0.1:{port}: {how}",
            f"No halvex_server answered at 127.0.0.1:{port} within {seconds} s: {how}")


def out_of_reach(tmp_path, how, env, **popen):
    """The client, a training program or tamber, started against `env`'s service address."""
    if how == "tamber":
        return subprocess.Popen([str(VENV_BIN / "tamber"), "--", sys.executable, "-c", "pass"], env=env,
                                cwd=tmp_path, stderr=subprocess.PIPE, text=True, **popen)
    port = env.get("TVK_SERVER_PORT")
    code = CONNECT.format(port=port) if how == "client" else TRAINING
    return subprocess.Popen([sys.executable, "-c", code], env=env, cwd=tmp_path, stderr=subprocess.PIPE,
                            text=True, **popen)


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
    proc = out_of_reach(tmp_path, how, env)
    err = proc.stderr.read()
    assert proc.wait(50) == 1
    first, last = waiting(port, "0.5")
    assert err == f"{first}\n{last} {advice(proxy)}\n"


@pytest.mark.parametrize("how, status", [("tamber", 128 + signal.SIGINT),
                                         ("training program", -signal.SIGINT)])
def test_ctrl_c_while_waiting_for_the_service_ends_without_a_traceback(nvml, tmp_path, how, status):
    port = free_port()
    env = nvml.env(TVK_SERVER_ADDR="127.0.0.1", TVK_SERVER_PORT=str(port))
    for key in ("TVK_JOB_UUID", "TVK_JOB_TOKEN", "TVK_WITHOUT_TVK", "TVK_USE_RESTART", "HALVEX_CONNECT_TIMEOUT"):
        env.pop(key, None)
    # As in a terminal's foreground, whatever this run's own SIGINT disposition is.
    proc = out_of_reach(tmp_path, how, env, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    first = proc.stderr.readline()  # at once: nothing listens on the port
    proc.send_signal(signal.SIGINT)
    assert (first, proc.stderr.read(), proc.wait(20)) == (waiting(port, 60)[0] + "\n", "", status)


@pytest.mark.parametrize("variable, value, line", [
    ("TVK_SERVER_PORT", "5037a", "TVK_SERVER_PORT='5037a' is not a port: give a number from 1 to 65535"),
    ("TVK_SERVER_PORT", "70000", "TVK_SERVER_PORT='70000' is not a port: give a number from 1 to 65535"),
    ("TVK_SERVER_ADDR", "127.0.0.1:5037", "TVK_SERVER_ADDR='127.0.0.1:5037' is not a host name or an IP address"),
    ("TVK_SERVER_ADDR", "gpu host", "TVK_SERVER_ADDR='gpu host' is not a host name or an IP address"),
])
@pytest.mark.parametrize("how", ["training program", "tamber"])
def test_a_service_address_that_is_no_address_is_one_line_naming_the_variable(nvml, tmp_path, how,
                                                                            variable, value, line):
    env = {k: v for k, v in nvml.env().items() if not k.startswith("TVK_")}
    env[variable] = value
    proc = out_of_reach(tmp_path, how, env)
    err = proc.stderr.read()
    assert proc.wait(30) == 1
    assert err == ("Failed to create the job: " if how == "tamber" else "") + line + "\n"


@pytest.mark.parametrize("value, expected", [
    ("", ("127.0.0.1", 50151)), (" 6000 ", ("127.0.0.1", 6000)), ("::1", ("::1", 50151)),
    ("[::1]", ("[::1]", 50151)), ("gpu-7.example.org", ("gpu-7.example.org", 50151))])
def test_service_addresses_that_are_accepted(monkeypatch, value, expected):
    from tovik import env

    variable = "TVK_SERVER_PORT" if value.strip().isdigit() else "TVK_SERVER_ADDR"
    monkeypatch.delenv("TVK_SERVER_ADDR", raising=False)
    monkeypatch.delenv("TVK_SERVER_PORT", raising=False)
    monkeypatch.setenv(variable, value)
    assert env.get_config_server_addr_port() == expected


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
    # Held (bound, not listening): another test's service cannot start on the freed port and answer.
    held = socket.socket()
    held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the killed one's closing connections
    held.bind((srv.address, srv.port))
    with held, pytest.raises(TimeoutError) as e:
        getattr(c, call)()
    assert str(e.value).startswith(waiting(srv.port, "0.5")[1] + " Current proxy settings:")
    c.close()


# A job that holds its connection across a restart of the service.
ACROSS = """
import sys
from halvex.client import new_client
c = new_client("", "127.0.0.1", int(sys.argv[1]))
assert c.AllocRequest(no_wait=True).assigned
print("attached", flush=True)
sys.stdin.readline()
c.Release()
assert c.AllocRequest(no_wait=True).assigned
c.Release()
"""


def test_a_service_restart_leaves_no_grpc_lines_in_the_jobs_output(nvml, server_factory, tmp_path):
    nvml.gpus(1)
    env = nvml.env()
    env.pop("GRPC_VERBOSITY", None)
    first = server_factory(env)
    job = subprocess.Popen([sys.executable, "-c", ACROSS, str(first.port)], env=env, cwd=tmp_path,
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert job.stdout.readline() == "attached\n"
    first.stop()  # SIGTERM: the service says GOAWAY on the job's open call
    server_factory(env, "--state", first.state, "--port", str(first.port))
    out, err = job.communicate("go\n", timeout=60)
    assert (job.returncode, err) == (0, "")
