"""A writer of the launcher pipe writes to this run's pipe or nowhere: by the descriptor it
inherited, or, when that number holds something else (a worker of torchrun), by the path that
the launcher put in the environment; otherwise one line says that it cannot reach the launcher."""

import os
import socket
import subprocess
import sys
import textwrap

import pytest
from tamber_support import VENV_BIN, one_gpu_service

from tovik import env

SHIM = VENV_BIN.parents[1] / "tests" / "fakes" / "cuda"

WRITER = textwrap.dedent("""
    import sys
    from tovik import env
    env.write_launcher_message(env.get_inherited_pipeno(), "GPU-written")
""")


def no_tvk_env():
    return {k: v for k, v in os.environ.items() if not k.startswith(("TVK_", "CUDA_"))}


@pytest.fixture
def pipes():
    """Two pipes of this process, (read end, write end) each; closed afterwards."""
    made = [os.pipe(), os.pipe()]
    yield made
    for fds in made:
        for fd in fds:
            try:
                os.close(fd)
            except OSError:
                pass


def drained(fd):
    os.set_blocking(fd, False)
    try:
        return os.read(fd, 256)
    except BlockingIOError:
        return b""


def killed_launcher(rfd):
    """The path of a read end that was a launcher's, which was killed; closes `rfd`."""
    holder = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"], pass_fds=(rfd,))
    path = f"/proc/{holder.pid}/fd/{rfd}"
    os.close(rfd)
    holder.kill()
    holder.wait()
    return path


CASES = {
    # what the inherited number holds, the pipe the environment names, what happens to it
    "inherited pipe": ("pipe", "ok", None),
    "socket under the number, pipe by its path": ("socket", "ok", None),
    "socket, the launcher gone": (
        "socket", "closed",
        "OSError: cannot reach the launcher `tamber` of this job: '{path}': No such file or directory"),
    "socket, the path opens another pipe": (
        "socket", "other", "OSError: cannot reach the launcher `tamber` of this job: '{path}' is not "
                           "this job's launcher pipe"),
}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("held, named, line", CASES.values(), ids=CASES.keys())
def test_a_writer_writes_to_its_launchers_pipe_or_nowhere(pipes, held, named, line):
    (rfd, wfd), (other_r, other_w) = pipes
    settings = env.launcher_pipe_settings(rfd, wfd)
    if named == "other":  # the path leads to a pipe that is not this run's
        settings[env.ENVKEY_PIPE_PATH] = f"/proc/{os.getpid()}/fd/{other_r}"
    mine, peer = socket.socketpair()
    number = wfd if held == "pipe" else mine.fileno()
    settings[env.ENVKEY_PIPENO] = str(number)
    if named == "closed":
        settings[env.ENVKEY_PIPE_PATH] = killed_launcher(rfd)
    try:
        r = subprocess.run([sys.executable, "-c", WRITER], env={**no_tvk_env(), **settings},
                           pass_fds=(number,), capture_output=True, text=True, timeout=30)
        peer.setblocking(False)
        with pytest.raises(BlockingIOError):
            peer.recv(256)  # the socket under the pipe's number got nothing
    finally:
        mine.close()
        peer.close()
    assert drained(other_r) == b""
    if line is None:
        assert r.returncode == 0, r.stderr
        assert drained(rfd) == b"GPU-written"
    else:
        assert r.returncode == 1
        assert r.stderr.splitlines()[-1] == line.format(path=settings[env.ENVKEY_PIPE_PATH])


@pytest.mark.timeout(60)
def test_the_entry_module_that_cannot_reach_the_launcher_is_one_line(pipes, tmp_path):
    (rfd, wfd), _ = pipes
    settings = env.launcher_pipe_settings(rfd, wfd)
    settings[env.ENVKEY_PIPE_PATH] = path = killed_launcher(rfd)
    script = tmp_path / "script.py"
    script.write_text("open('ran', 'w')\n")
    r = subprocess.run([sys.executable, "-m", "tovik.pemmet_main", str(script)], cwd=tmp_path,
                       env={**no_tvk_env(), **settings, env.ENVKEY_WITHOUT_TVK: "1"},
                       capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stderr) == (1, "tovik.pemmet_main: cannot reach the launcher `tamber` of this "
                                           f"job: '{path}': No such file or directory\n")
    assert not (tmp_path / "ran").exists()


RESTART_OUTSIDE = textwrap.dedent("""
    import torch
    from tovik.pytorch import PyTorchTovik
    tvk = PyTorchTovik(torch.nn.Linear(2, 2), device="any")
    tvk.load_checkpoint()
    tvk.on_device_begin()
""")


@pytest.mark.timeout(120)
def test_restart_mode_outside_the_launcher_is_one_line(nvml, server_factory, tmp_path):
    server, script, _ = one_gpu_service(nvml, server_factory, tmp_path, RESTART_OUTSIDE)
    top = tmp_path / "ckpts"
    run_env = {k: v for k, v in nvml.env().items() if not k.startswith(("TVK_", "CUDA_"))}
    run_env.update(TVK_USE_RESTART="1", TVK_SERVER_ADDR=server.address, TVK_SERVER_PORT=str(server.port),
                   TVK_CHECKPOINTS_TOPDIR=str(top), PYTHONPATH=str(SHIM))
    r = subprocess.run([sys.executable, str(script)], env=run_env, cwd=tmp_path, capture_output=True,
                       text=True, timeout=100)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == (
        "OSError: restart mode runs under `tamber`: start the program as `tamber -- <command>`, "
        "or unset TVK_USE_RESTART")
    assert not any(top.rglob("checkpoint.bin"))  # no checkpoint that no run would load
