"""Settings of the client library, read from environment variables at each call."""

import ipaddress
import logging
import os
import re
import stat
import uuid

# The job's id and secret token, as the launcher hands them on, are the service's.
from halvex.inherited import (ENVKEY_JOB_TOKEN, ENVKEY_JOB_UUID,  # noqa: F401 (re-exported)
                              get_inherited_job_id, get_inherited_job_token)

# Variables through which the launcher hands settings to its child.
# The device list is CUDA's own visibility list: a run started on one GPU sees
# exactly that GPU as cuda:0, a run on the CPU (a status word there) sees none,
# and in in-process mode a GPU's position in the list is its CUDA index.
ENVKEY_GPUID = "CUDA_VISIBLE_DEVICES"
ENVKEY_JOB_STATUS = "TVK_JOB_STATUS"
ENVKEY_WITHOUT_TVK = "TVK_WITHOUT_TVK"
ENVKEY_HISTORY_PATH = "TVK_HISTORY_PATH"
ENVKEY_CHECKPOINTS_TOPDIR = "TVK_CHECKPOINTS_TOPDIR"
ENVKEY_PIPENO = "TVK_PIPENO"
# This run's launcher pipe, for every process of the job: its identity
# ("<st_dev>:<st_ino>") and a path that opens it. A process that did not
# inherit the write end (a worker of torchrun, which closes inherited
# descriptors) opens the pipe by the path.
ENVKEY_PIPE_ID = "TVK_PIPE_ID"
ENVKEY_PIPE_PATH = "TVK_PIPE_PATH"
ENVKEY_USE_RESTART = "TVK_USE_RESTART"
ENVKEY_ENABLE_AUTO = "TVK_ENABLE_AUTO"
ENVKEY_SERVER_ADDR = "TVK_SERVER_ADDR"
ENVKEY_SERVER_PORT = "TVK_SERVER_PORT"
ENVKEY_LOG_LEVEL = "TVK_LOG_LEVEL"
ENVKEY_SWITCHING_GRANULARITY = "TVK_SWITCHING_GRANULARITY"
ENVKEY_DISTRIBUTED_BACKEND = "TVK_DISTRIBUTED_BACKEND"
# CUDA numbers visible GPUs in PCI bus order, as NVML lists them.
ENVKEY_CUDA_DEVICE_ORDER = "CUDA_DEVICE_ORDER"

# Status words; none of them can be a GPU UUID ("GPU-..." / "MIG-...").
STATUS_JOB_START = "TVK_STATUS_JOB_START"
STATUS_JOB_EXIT = "TVK_STATUS_JOB_EXIT"
STATUS_ALLOC_CPU = "TVK_STATUS_ALLOC_CPU"

GRANULARITY_EPOCH = "epoch"
GRANULARITY_BATCH = "batch"

DEFAULT_SERVER_ADDR = "127.0.0.1"
from halvex.client import DEFAULT_PORT as DEFAULT_SERVER_PORT  # noqa: E402 (halvex_server's default)

_TRUE = ("1", "true", "yes", "on")


def _flag(key, default=False):
    value = os.environ.get(key)
    if value is None or value == "":
        return default
    return value.strip().lower() in _TRUE


def get_config_without_tvk():
    """True when the system runs without the Halvex server."""
    return _flag(ENVKEY_WITHOUT_TVK)


def get_config_use_restart():
    """True in restart mode: device changes restart the process."""
    return _flag(ENVKEY_USE_RESTART)


def get_config_enable_auto():
    """True in automatic mode."""
    return os.environ.get(ENVKEY_ENABLE_AUTO, "") == "1"


TEXT_BAD_PORT = "{}={!r} is not a port: give a number from 1 to 65535"
TEXT_BAD_ADDR = "{}={!r} is not a host name or an IP address"
_HOST_NAME = re.compile(r"(?!-)[A-Za-z0-9_-]{1,63}(?<!-)(\.(?!-)[A-Za-z0-9_-]{1,63}(?<!-))*\.?")


def _setting_error(text):
    """A ValueError that, left uncaught, shows as its one line (as the client's own errors do)."""
    from halvex.client import _shown_as_one_line
    return _shown_as_one_line(ValueError(text))


def get_config_server_addr_port():
    """(address, port) of the Halvex server; ValueError, naming the variable, for a value that is neither."""
    addr = os.environ.get(ENVKEY_SERVER_ADDR) or DEFAULT_SERVER_ADDR
    text = os.environ.get(ENVKEY_SERVER_PORT) or str(DEFAULT_SERVER_PORT)
    digits = text.strip()
    port = int(digits) if digits.isascii() and digits.isdigit() else 0
    if not 1 <= port <= 65535:
        raise _setting_error(TEXT_BAD_PORT.format(ENVKEY_SERVER_PORT, text))
    if not _is_host(addr):
        raise _setting_error(TEXT_BAD_ADDR.format(ENVKEY_SERVER_ADDR, addr))
    return addr, port


def _is_host(text):
    bare = text[1:-1] if text.startswith("[") and text.endswith("]") else text
    try:
        ipaddress.ip_address(bare)
        return True
    except ValueError:
        return bare == text and len(text) <= 253 and _HOST_NAME.fullmatch(text) is not None


def get_checkpoints_rootdir():
    """The directory under which the jobs' checkpoint directories lie."""
    return os.environ.get(ENVKEY_CHECKPOINTS_TOPDIR) or os.path.join(
        os.path.expanduser("~"), ".tvk", "checkpoints")


def get_config_checkpoints_topdir():
    """The job's private checkpoint directory: <root>/<job id>."""
    return os.path.join(get_checkpoints_rootdir(), get_inherited_job_id() or "default")


def get_config_switching_granularity():
    return os.environ.get(ENVKEY_SWITCHING_GRANULARITY) or GRANULARITY_EPOCH


def get_config_log_level():
    import logging
    name = (os.environ.get(ENVKEY_LOG_LEVEL) or "INFO").upper()
    level = logging.getLevelName(name)
    return level if isinstance(level, int) else logging.INFO


def get_config_history_path():
    return os.environ.get(ENVKEY_HISTORY_PATH) or None


def get_inherited_pipeno():
    """Write end of the launcher pipe, or -1 when the launcher did not start us."""
    value = os.environ.get(ENVKEY_PIPENO)
    return int(value) if value else -1


def get_inherited_job_status():
    return os.environ.get(ENVKEY_JOB_STATUS, "")


def get_inherited_gpu_id():
    return os.environ.get(ENVKEY_GPUID, "")


def is_gpu_uuid(device_id):
    """True for an NVIDIA GPU or MIG UUID."""
    return isinstance(device_id, str) and device_id.startswith(("GPU-", "MIG-"))


def is_gpu(device_id):
    """True when the device id names a GPU rather than a status word."""
    return is_gpu_uuid(device_id)


# The launcher pipe. A child tells its launcher where to run next with one
# message: the UTF-8 text of a device id or a status word, at most
# LAUNCHER_MESSAGE_MAX bytes, with no terminator, written with one write(2)
# right before the child ends (a pipe write of at most PIPE_BUF bytes is never
# split or interleaved). Every writer goes through write_launcher_message, which
# writes to this run's pipe or nowhere (launcher_pipe): the inherited descriptor
# when it is that pipe, else the pipe opened by the path that the launcher put in
# the environment (a worker of torchrun inherits no descriptor). In automatic
# mode the entry module writes STATUS_JOB_START first and the allocator one
# more message later.
#
# How the launcher (tovik.tamber) takes the messages of one run:
# - It drains the pipe from the child's start until the child has ended, so a
#   child never blocks on a full pipe. Of a message it keeps the first
#   LAUNCHER_MESSAGE_MAX + 1 bytes (enough to tell an over-long one) and drops
#   the rest.
# - The wait ends with the child: what the pipe holds when the child's exit is
#   collected is the message. Bytes written later, and a pipe end that a
#   grandchild keeps open, do not count. A child that wrote nothing leaves the
#   empty message; several writes before the child's end make one message.
# - Automatic mode: a run whose bytes begin with STATUS_JOB_START has that word
#   as its first message, taken as soon as its bytes are in (the launcher then
#   starts polling the child with SIGUSR1); what follows it, up to the child's
#   end, is the one more message. Bytes that do not begin so are the run's only
#   message.
# - decode_launcher_message gives the message's text, or None when it is longer
#   than LAUNCHER_MESSAGE_MAX bytes. The launcher compares the text exactly with
#   STATUS_JOB_EXIT and STATUS_ALLOC_CPU, then asks is_gpu_uuid; anything else
#   (the empty text, any other text, an over-long message) ends the job.

LAUNCHER_MESSAGE_MAX = 128


def encode_launcher_message(text):
    """The bytes of one launcher message; ValueError for a text longer than the pipe carries."""
    data = str(text).encode("utf-8")
    if len(data) > LAUNCHER_MESSAGE_MAX:
        raise ValueError(f"launcher message of {len(data)} bytes; at most {LAUNCHER_MESSAGE_MAX}")
    return data


NOT_UNDER_LAUNCHER = (
    "restart mode runs under `tamber`: start the program as `tamber -- <command>`, "
    "or unset " + ENVKEY_USE_RESTART)
CANNOT_REACH_LAUNCHER = "cannot reach the launcher `tamber` of this job: {}"
NOT_ITS_PIPE = "{} is not this job's launcher pipe"

_opened_pipes = {}  # pipe identity -> a descriptor this process opened by the pipe's path


def pipe_identity(fd):
    """The identity of the pipe (or any file) open on `fd`, as ENVKEY_PIPE_ID holds it."""
    st = os.fstat(fd)
    return f"{st.st_dev}:{st.st_ino}"


def launcher_pipe_settings(rfd, wfd):
    """The variables through which the processes of a run find its pipe (read end, write end)."""
    return {ENVKEY_PIPENO: str(wfd), ENVKEY_PIPE_ID: pipe_identity(wfd),
            ENVKEY_PIPE_PATH: f"/proc/{os.getpid()}/fd/{rfd}"}


def under_launcher():
    """True when this process belongs to a run of the launcher."""
    return bool(os.environ.get(ENVKEY_PIPE_ID))


def _is_pipe(fd, identity):
    try:
        st = os.fstat(fd)
    except OSError:
        return False
    return stat.S_ISFIFO(st.st_mode) and f"{st.st_dev}:{st.st_ino}" == identity


def launcher_pipe(fd):
    """A write descriptor of this run's launcher pipe.

    `fd` when it is that pipe; else one opened by the pipe's path, kept open for
    the process's life. OSError with one line when this process was not started
    by the launcher, or when the pipe cannot be reached; a descriptor that is
    not the pipe is never written to.
    """
    identity = os.environ.get(ENVKEY_PIPE_ID)
    if not identity:
        raise OSError(NOT_UNDER_LAUNCHER)
    if fd >= 0 and _is_pipe(fd, identity):
        return fd
    if identity in _opened_pipes:
        return _opened_pipes[identity]
    path = os.environ.get(ENVKEY_PIPE_PATH) or ""
    try:
        # Non-blocking: the open fails at once (ENXIO) when the pipe has no reader.
        opened = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise OSError(CANNOT_REACH_LAUNCHER.format(f"{path!r}: {e.strerror or e}")) from None
    if not _is_pipe(opened, identity):
        os.close(opened)
        raise OSError(CANNOT_REACH_LAUNCHER.format(NOT_ITS_PIPE.format(repr(path))))
    os.set_blocking(opened, True)
    _opened_pipes[identity] = opened
    return opened


def write_launcher_message(fd, text):
    """Write one message to this run's launcher pipe: `fd` when it is that pipe (see launcher_pipe)."""
    data = encode_launcher_message(text)
    os.write(launcher_pipe(fd), data)


def decode_launcher_message(data):
    """The text of a message the launcher took (undecodable bytes replaced); None when over-long."""
    data = bytes(data)
    if len(data) > LAUNCHER_MESSAGE_MAX:
        return None
    return data.decode("utf-8", "replace")


# Set-up of the launcher (`tamber`): what its children inherit.

_logger = logging.getLogger("tovik.env")


def open_pipe_for_child_write():
    """A new launcher pipe (read end, write end), named in the environment (launcher_pipe_settings).

    Both ends are non-inheritable: the launcher passes the write end to its child
    under the same number and keeps the read end to itself; processes that did
    not inherit the write end open the pipe through the read end's /proc path.
    """
    rfd, wfd = os.pipe()
    os.environ.update(launcher_pipe_settings(rfd, wfd))
    return rfd, wfd


def set_new_job_id():
    """A fresh job id."""
    return uuid.uuid4()


def set_distributed_backend(backend):
    """Tell the children which launcher runs their ranks (e.g. "torchrun")."""
    os.environ[ENVKEY_DISTRIBUTED_BACKEND] = backend


def _local_gpu_uuids():
    import pynvml
    try:
        pynvml.nvmlInit()
    except pynvml.NVMLError as e:
        _logger.debug("no local GPUs: NVMLError %s", e)
        return []
    try:
        return [pynvml.nvmlDeviceGetUUID(pynvml.nvmlDeviceGetHandleByIndex(i))
                for i in range(pynvml.nvmlDeviceGetCount())]
    finally:
        pynvml.nvmlShutdown()


def set_all_devices_visible():
    """In-process mode: the children may use every GPU of this host, in NVML order."""
    os.environ[ENVKEY_CUDA_DEVICE_ORDER] = "PCI_BUS_ID"
    os.environ[ENVKEY_GPUID] = ",".join(_local_gpu_uuids())


def set_initial_device_with_tvk(tvk_client):
    """Restart mode: the first run's device, from the service (the CPU when none is free).

    True when ENVKEY_GPUID holds the device; False when the service could not be asked.
    """
    import grpc
    os.environ[ENVKEY_CUDA_DEVICE_ORDER] = "PCI_BUS_ID"
    try:
        reply = tvk_client.AllocRequest(memory_usage_hint=None, no_wait=True, num_gpus=1)
    except grpc.RpcError as e:
        _logger.error("Failed to set up the first device: %s", e)
        return False
    device = STATUS_ALLOC_CPU
    if reply.assigned and len(reply.gpu_info_list) > 0:
        device = reply.gpu_info_list[0].gpu_uuid
    os.environ[ENVKEY_GPUID] = device
    return True
