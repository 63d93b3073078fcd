"""The job identity a launcher hands on: the service's package owns it, the client library re-exports it."""

import socket
import subprocess
import sys

from halvex import inherited
from tovik import env

# A client made (it fails: nothing listens) with only the service's package loaded.
CLIENT = """
import socket, sys
from halvex.client import Client
try:
    Client("job", "127.0.0.1", {port}, timeout=0.2)
except Exception:
    pass
print(sorted(m for m in sys.modules if m.split(".")[0] == "tovik"))
"""


def test_the_client_does_not_load_the_client_library(tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    out = subprocess.run([sys.executable, "-c", CLIENT.format(port=port)], cwd=tmp_path,
                         capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout.strip() == "[]"


def test_the_client_library_re_exports_the_names(monkeypatch):
    for name in ("ENVKEY_JOB_UUID", "ENVKEY_JOB_TOKEN", "get_inherited_job_id",
                 "get_inherited_job_token"):
        assert getattr(env, name) is getattr(inherited, name)
    monkeypatch.setenv(inherited.ENVKEY_JOB_UUID, "job-7")
    monkeypatch.setenv(inherited.ENVKEY_JOB_TOKEN, "secret")
    assert (env.get_inherited_job_id(), env.get_inherited_job_token()) == ("job-7", "secret")
    monkeypatch.delenv(inherited.ENVKEY_JOB_TOKEN)
    assert inherited.get_inherited_job_token() == ""
