"""Command line, torchrun scan, job creation and messages, in process."""

import importlib.metadata
import logging
import subprocess
import uuid

import pytest
from tamber_support import GPU_A, VENV_BIN

import tovik.tamber as tamber
from tovik import env

KEYS = (env.ENVKEY_WITHOUT_TVK, env.ENVKEY_HISTORY_PATH, env.ENVKEY_CHECKPOINTS_TOPDIR,
        env.ENVKEY_DISTRIBUTED_BACKEND, env.ENVKEY_GPUID, env.ENVKEY_JOB_STATUS,
        env.ENVKEY_JOB_UUID, env.ENVKEY_JOB_TOKEN)


@pytest.fixture
def environ(monkeypatch):
    """Parses tamber's words; what the parse exports to os.environ is gone after the test."""
    import os
    for key in KEYS:
        monkeypatch.delenv(key, raising=False)

    def parse(words, **inherited):
        for key, value in inherited.items():
            monkeypatch.setenv(getattr(env, key), value)
        monkeypatch.setattr("sys.argv", ["tamber", *words])
        return tamber._parse_cmdline()

    yield parse
    for key in KEYS:
        os.environ.pop(key, None)


def exported():
    import os
    return {key: os.environ[key] for key in KEYS if key in os.environ}


W, H, C = env.ENVKEY_WITHOUT_TVK, env.ENVKEY_HISTORY_PATH, env.ENVKEY_CHECKPOINTS_TOPDIR


@pytest.mark.parametrize("words, inherited, args, env_after", [
    (["--", "python3", "train.py", "--epochs", "3"], {},
     ["python3", "train.py", "--epochs", "3"], {}),
    (["python3", "train.py", "--without-tvk"], {}, ["python3", "train.py"], {W: "1"}),
    (["--history-path=", "--checkpoints-topdir", "", "a"],
     {"ENVKEY_HISTORY_PATH": "h0", "ENVKEY_CHECKPOINTS_TOPDIR": "c0"}, ["a"], {H: "h0", C: "c0"}),
    (["--history-path", "a", "--history-path", "b", "x"], {}, ["x"], {H: "b"}),
    (["--hist", "h", "--check=c", "--with", "x"], {}, ["x"], {W: "1", H: "h", C: "c"}),
    (["--", "a", "--", "-x", "--without-tvk"], {}, ["a", "--", "-x", "--without-tvk"], {}),
    (["a", "-", "-1", "b c"], {}, ["a", "-", "-1", "b c"], {}),
    (["a"], {"ENVKEY_WITHOUT_TVK": "1"}, ["a"], {W: "1"}),
    (["--history-path", "rel/h.log", "--checkpoints-topdir", "~/ck", "a"], {},
     ["a"], {H: "rel/h.log", C: "~/ck"}),
])
def test_options(environ, words, inherited, args, env_after):
    got_args, job_env = environ(words, **inherited)
    assert got_args == args
    assert isinstance(job_env, tamber.GenericJobEnvironment)
    assert exported() == env_after


@pytest.mark.parametrize("words, prog, error", [
    ([], "tamber", "the following arguments are required: args"),
    (["python3", "train.py", "--epochs", "3"], "tamber", "unrecognized arguments: --epochs 3"),
    (["torchrun", "--nnodes", "2", "train.py"], "tamber", "unrecognized arguments: --nnodes"),
    (["a", "--without-tvk", "b"], "tamber", "unrecognized arguments: b"),
    (["--history-path"], "tamber", "argument --history-path: expected one argument"),
    (["--"], "tamber", "the following arguments are required: args"),
    # The torchrun scan, of the words after "--".
    (["--", "torchrun", "--nnodes=1:4", "train.py"], "torchrun",
     "argument --nnodes: invalid int value: '1:4'"),
    (["--", "torchrun", "--nproc-per-node", "two", "t.py"], "torchrun",
     "argument --nproc-per-node/--nproc_per_node: invalid int value: 'two'"),
    (["--", "torchrun", "--nproc", "2", "t.py"], "torchrun", "ambiguous option: --nproc could match"),
    (["--", "torchrun", "t.py", "--rdzv"], "torchrun", "ambiguous option: --rdzv could match"),
    (["--", "torchrun", "t.py", "--nnodes"], "torchrun", "argument --nnodes: expected one argument"),
])
def test_usage_errors(environ, capsys, words, prog, error):
    with pytest.raises(SystemExit) as e:
        environ(["--history-path=h", *words])
    assert e.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith(f"usage: {prog}") and f"{prog}: error: {error}" in err
    assert exported() == {}


def test_a_command_with_options_goes_after_the_separator(environ, capsys):
    with pytest.raises(SystemExit) as e:
        environ(["python3", "-c", "print(1)"])
    assert e.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1] == (
        'tamber: error: unrecognized arguments: -c print(1) (a command with options of its own '
        'follows "--", e.g. "tamber -- python3 -c ...")')


@pytest.mark.parametrize("words", [["--version"], ["--vers", "python3", "x"]])
def test_version(environ, capsys, words):
    with pytest.raises(SystemExit) as e:
        environ(words)
    assert e.value.code == 0
    assert capsys.readouterr().out == f"tamber {importlib.metadata.version('halvex-tovik')}\n"
    assert exported() == {}


def test_help(environ, capsys):
    with pytest.raises(SystemExit) as e:
        environ(["--help"])
    assert e.value.code == 0
    out = capsys.readouterr().out
    texts = ["usage: tamber", "CLI to run your program with TVK enabled", "Command to run with TVK enabled",
             "--without-tvk", "Disable GPU scheduling with TVK (for assessment purpose)",
             "--history-path", "Path of the job history file", "--checkpoints-topdir",
             "Directory where checkpoint directories for each job are stored"]
    assert_in_order(out, texts)
    assert exported() == {}


def test_help_ends_with_the_variables_of_the_modes_and_the_service():
    r = subprocess.run([str(VENV_BIN / "tamber"), "--help"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-6:] == [
        "environment:",
        "  TVK_USE_RESTART=1   restart mode: each new device starts the command again",
        "  TVK_ENABLE_AUTO=1   automatic mode: a PyTorch program written without the library",
        "  TVK_WITHOUT_TVK=1   without the Halvex service (as --without-tvk)",
        "  TVK_SERVER_ADDR     address of the Halvex service (default 127.0.0.1)",
        "  TVK_SERVER_PORT     port of the Halvex service (default 50151)"]


def assert_in_order(out, texts):
    flat, at = " ".join(out.split()), 0
    for text in texts:
        at = flat.index(text, at) + len(text)


@pytest.mark.parametrize("words, nprocs, nnodes, job_spec", [
    (["torchrun"], 1, 1, "none,"),
    (["torchrun", "--nnodes=2", "--nproc_per_node=4", "train.py"], 8, 2, "none,"),
    (["torchrun", "--rdzv-id=7", "--rdzv-endpoint=node:99", "train.py"], 1, 1, "7,node:99"),
    (["torchrun", "--nproc-per-node", "2", "--nproc_per_node", "3", "train.py"], 3, 1, "none,"),
    (["torchrun", "train.py", "--nnodes", "3", "--lr", "0.1", "-v"], 3, 3, "none,"),
    (["torchrun", "--nproc-per", "2", "x.py", "--rdzv_e", "h:1", "--rdzv_id=j"], 2, 1, "j,h:1"),
    (["torchrun", "--nnodes=3", "--nproc-per-node=-2", "x.py"], -6, 3, "none,"),
])
def test_torchrun_scan(environ, words, nprocs, nnodes, job_spec):
    args, job_env = environ(["--history-path=h", "--", *words])
    assert args == words
    assert isinstance(job_env, tamber.TorchrunEnvironment)
    assert (job_env.nprocs, job_env.nnodes, job_env.job_spec, job_env.nreqs) == (
        nprocs, nnodes, job_spec, nnodes)
    assert exported() == {H: "h", env.ENVKEY_DISTRIBUTED_BACKEND: "torchrun"}


def test_torchrun_scan_help(environ, capsys):
    with pytest.raises(SystemExit) as e:
        environ(["--", "torchrun", "train.py", "--help"])
    assert e.value.code == 0
    assert_in_order(capsys.readouterr().out, [
        "usage: torchrun", "Run with torchrun", "--nnodes", "Number of nodes",
        "--nproc-per-node", "--nproc_per_node", "Number of processes per node",
        "--rdzv-id", "--rdzv_id", "Rendezvous ID", "--rdzv-endpoint", "--rdzv_endpoint",
        "Rendezvous endpoint"])
    assert exported() == {}


@pytest.mark.parametrize("words", [
    ["/usr/bin/torchrun", "--nnodes=2", "t.py"],
    ["python3", "-m", "torch.distributed.run", "--nnodes=2", "t.py"],
    ["torchrun2", "--nnodes=2"],
])
def test_torchrun_only_by_its_word(environ, words):
    args, job_env = environ(["--", *words])
    assert isinstance(job_env, tamber.GenericJobEnvironment)
    assert exported() == {}


class Client:
    calls = []

    def __init__(self, *args, **kwargs):
        Client.calls.append(("new_client", args, kwargs))

    def CreateJob(self, job_env):
        Client.calls.append(("CreateJob", job_env))
        fields = {"job_uuid": Client.reply}
        if Client.token is not None:
            fields["job_token"] = Client.token
        return type("Reply", (), fields)()


@pytest.fixture
def client(monkeypatch):
    for key in KEYS:
        monkeypatch.delenv(key, raising=False)
    monkeypatch.setattr(tamber, "new_client", Client)
    monkeypatch.setattr(tamber, "get_config_server_addr_port", lambda: ("10.0.0.1", 4321))
    Client.calls = []
    Client.token = None
    return Client


@pytest.mark.parametrize("reply, token", [
    ("12345678-9ABC-DEF0-1234-56789ABCDEF0", "s3cret"), ("123456789abcdef0123456789ABCDEF0", None),
    ("{12345678-9abc-def0-1234-56789abcdef0}", ""), ("urn:uuid:12345678-9abc-def0-1234-56789abcdef0", None),
])
def test_job_created_on_the_server(client, monkeypatch, reply, token):
    made = uuid.UUID(int=7)
    monkeypatch.setattr(tamber, "set_new_job_id", lambda: made)
    monkeypatch.setenv(env.ENVKEY_JOB_TOKEN, "inherited")
    client.reply, client.token = reply, token
    job_env = tamber.GenericJobEnvironment()
    job_uuid, got = tamber._init_tvk_client(job_env)
    assert isinstance(got, Client)
    assert client.calls == [("new_client", (str(made), "10.0.0.1", 4321), {}), ("CreateJob", job_env)]
    assert job_uuid == uuid.UUID("12345678-9abc-def0-1234-56789abcdef0")
    assert exported() == {env.ENVKEY_JOB_UUID: "12345678-9abc-def0-1234-56789abcdef0",
                          env.ENVKEY_JOB_TOKEN: token or ""}


def test_job_creation_timeout_leaves_no_job_id(client, monkeypatch):
    def timeout(*args):
        raise TimeoutError("Cannot connect")
    monkeypatch.setattr(tamber, "new_client", timeout)
    with pytest.raises(TimeoutError, match="Cannot connect"):
        tamber._init_tvk_client(tamber.GenericJobEnvironment())
    assert exported() == {}


def test_job_without_the_server(client, monkeypatch):
    monkeypatch.setenv(env.ENVKEY_WITHOUT_TVK, "1")
    monkeypatch.setenv(env.ENVKEY_JOB_UUID, "inherited")
    monkeypatch.setenv(env.ENVKEY_JOB_TOKEN, "inherited")
    job_uuid, got = tamber._init_tvk_client(tamber.GenericJobEnvironment())
    assert isinstance(got, tamber.NoopClient) and client.calls == []
    assert got.Release() is got and got.DeleteJob() is got
    assert exported()[env.ENVKEY_JOB_UUID] == str(job_uuid) != "inherited"
    assert exported()[env.ENVKEY_JOB_TOKEN] == ""
    uuid.UUID(str(job_uuid))


@pytest.mark.parametrize("pair, error", [
    (("a", 1, 2), "too many values to unpack \\(expected 2\\)"),
    (("a",), "not enough values to unpack \\(expected 2, got 1\\)"),
])
@pytest.mark.parametrize("without", ["", "1"])
def test_address_must_be_a_pair(client, monkeypatch, pair, error, without):
    monkeypatch.setenv(env.ENVKEY_WITHOUT_TVK, without)
    monkeypatch.setattr(tamber, "get_config_server_addr_port", lambda: pair)
    with pytest.raises(ValueError, match=error):
        tamber._init_tvk_client(tamber.GenericJobEnvironment())
    assert client.calls == [] and env.ENVKEY_JOB_UUID not in exported()


CPU, EXIT = env.STATUS_ALLOC_CPU, env.STATUS_JOB_EXIT


@pytest.mark.parametrize("message, done, env_after, log", [
    (EXIT, False, {env.ENVKEY_GPUID: CPU, env.ENVKEY_JOB_STATUS: EXIT}, None),
    (CPU, False, {env.ENVKEY_GPUID: CPU}, None),
    (GPU_A, False, {env.ENVKEY_GPUID: GPU_A}, "Will use gpu_uuid: " + GPU_A),
    ("", True, {}, None),
    (env.STATUS_JOB_START, True, {}, None),
    (" " + GPU_A, True, {}, None),
    (CPU + "\n", True, {}, None),
    ("finished", True, {}, None),
])
def test_handle_message(client, caplog, message, done, env_after, log):
    caplog.set_level(logging.DEBUG, logger="tovik.tamber")
    assert tamber._handle_message(message) is done
    assert exported() == env_after
    assert [r.getMessage() for r in caplog.records] == ([log] if log else [])


def test_module_set_up():
    assert tamber.__doc__ == "TVK Driver program"
    assert tamber.main.__wrapped__.__name__ == "main"
    assert tamber.log_level == tamber._logger.level
    handlers = tamber._logger.handlers
    assert len(handlers) == 1 and isinstance(handlers[0], logging.StreamHandler)
    assert handlers[0].formatter is None and handlers[0].level == logging.NOTSET
    assert tamber.TVKClient.__name__ == "Client"
