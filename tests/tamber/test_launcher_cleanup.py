"""Removal of the job's checkpoint directory: what it refuses, and no symbolic link followed."""

import json
import os
import subprocess
import sys

import pytest

# The SIGINT handler without a child, in a fresh launcher process, with the
# directory and (unless "real") the recursive removal replaced.
CODE = """
import json, os, sys, types
import tovik.tamber as t
calls = []
if not os.environ.get("REAL_RMTREE"):
    t.shutil = types.SimpleNamespace(rmtree=lambda *a, **k: calls.append([list(a), k]))
t.get_config_checkpoints_topdir = lambda: os.environ["CKPT"]
import atexit
atexit.register(lambda: print(json.dumps(calls)))
t._signal_handler(t.NoopClient())(2, None)
"""


def clean_up(tmp_path, path, real=False):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TVK_")}
    env.update(HOME=str(tmp_path / "home"), CKPT=path,
               TVK_CHECKPOINTS_TOPDIR=str(tmp_path / "top"), REAL_RMTREE="1" if real else "")
    r = subprocess.run([sys.executable, "-c", CODE], env=env, cwd=tmp_path, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 130, r.stderr
    return json.loads(r.stdout), r.stderr


@pytest.mark.timeout(60)
@pytest.mark.parametrize("path, removed", [
    ("{top}/job", True),
    ("{top}/job/", True),
    ("", False),
    ("/", False),
    ("//", False),
    ("{home}", False),
    ("{home}/.", False),
    ("{top}", False),
    ("{top}/job/..", False),
    ("{link}", False),
])
def test_refused_paths(tmp_path, path, removed):
    home, top = tmp_path / "home", tmp_path / "top"
    (top / "job").mkdir(parents=True)
    home.mkdir()
    (tmp_path / "link").symlink_to(top / "job")
    path = path.format(top=top, home=home, link=tmp_path / "link")
    calls, err = clean_up(tmp_path, path)
    if removed:
        assert calls == [[[path], {"ignore_errors": True}]]
    else:
        assert calls == [] and f"Not removing the checkpoint directory {path!r}" in err


@pytest.mark.timeout(60)
def test_links_inside_are_not_followed(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "data").write_text("keep")
    job = tmp_path / "top" / "job"
    (job / "sub").mkdir(parents=True)
    (job / "sub" / "checkpoint.bin").write_text("x")
    (job / "sub" / "to-outside").symlink_to(outside)
    (tmp_path / "home").mkdir()
    clean_up(tmp_path, str(job), real=True)
    assert not job.exists()
    assert (outside / "data").read_text() == "keep"
    clean_up(tmp_path, str(job), real=True)  # a missing directory is no error
