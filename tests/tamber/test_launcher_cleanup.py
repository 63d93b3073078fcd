"""Removal of the job's checkpoint directory: what it refuses, and no symbolic link followed."""

import json
import os
import subprocess
import sys

import pytest

# A job that ends at once (the command `true`), in a fresh launcher process, with
# the directory and (unless "real") the recursive removal replaced.
CODE = """
import json, os, sys, types
import tovik.tamber as t
calls = []
if not os.environ.get("REAL_RMTREE"):
    t.shutil = types.SimpleNamespace(rmtree=lambda *a, **k: calls.append([list(a), k]))
t.get_config_checkpoints_topdir = lambda: os.environ["CKPT"]
import atexit
atexit.register(lambda: print(json.dumps(calls)))
sys.argv = ["tamber", "--without-tvk", "--", "true"]
t.main()
"""


def launcher_env(tmp_path, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TVK_")}
    env.update(HOME=str(tmp_path / "home"), TVK_CHECKPOINTS_TOPDIR=str(tmp_path / "top"), **extra)
    return env


def clean_up(tmp_path, path, real=False):
    env = launcher_env(tmp_path, CKPT=path, REAL_RMTREE="1" if real else "")
    r = subprocess.run([sys.executable, "-c", CODE], env=env, cwd=tmp_path, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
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
        # Without its trailing slash: a last component swapped for a link is never followed.
        assert calls == [[[path.rstrip("/")], {"ignore_errors": True}]]
        # The replaced removal leaves the directory: a warning, and the job ends as it would.
        assert f"Could not remove the checkpoint directory {path!r}" in err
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


# Swaps the directory for a symbolic link to `outside` and back, as fast as it can.
SWAPPER = """
import os, sys
path, outside = sys.argv[1], sys.argv[2]
aside = path + ".aside"
while True:
    try:
        if not os.path.lexists(path) and not os.path.lexists(aside):
            os.makedirs(os.path.join(path, "sub"))
            open(os.path.join(path, "sub", "checkpoint.bin"), "w").close()
        os.rename(path, aside)
        os.symlink(outside, path)
        os.unlink(path)
        os.rename(aside, path)
    except OSError:
        pass
"""

# Many jobs in one launcher process, each ending at once; the client counts DeleteJob.
JOBS = """
import os, sys
import tovik.tamber as t
path = os.environ["CKPT"]
t.get_config_checkpoints_topdir = lambda: path
deleted = []

class Client:
    def CreateJob(self, job_env):
        return self
    def Release(self):
        pass
    def DeleteJob(self):
        deleted.append(1)

t.NoopClient = Client
sys.argv = ["tamber", "--without-tvk", "--", "true"]
for _ in range(int(os.environ["JOBS"])):
    try:
        t.main()
    except SystemExit as e:
        assert e.code == 0, e.code
print(len(deleted))
"""


@pytest.mark.timeout(120)
def test_directory_swapped_for_a_link_during_the_clean_up(tmp_path):
    outside = tmp_path / "outside"
    (outside / "sub").mkdir(parents=True)
    (outside / "keep").write_text("keep")
    (outside / "sub" / "keep").write_text("keep")
    (tmp_path / "home").mkdir()
    job = tmp_path / "top" / "job"
    job.parent.mkdir()
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(job), str(outside)])
    try:
        r = subprocess.run([sys.executable, "-c", JOBS], env=launcher_env(tmp_path, CKPT=str(job), JOBS="300"),
                           cwd=tmp_path, capture_output=True, text=True, timeout=100)
    finally:
        swapper.kill()
        swapper.wait()
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.split() == ["300"]
    assert "Traceback" not in r.stderr
    assert sorted(p.relative_to(outside).as_posix() for p in outside.rglob("*")) == ["keep", "sub", "sub/keep"]
    assert (outside / "keep").read_text() == (outside / "sub" / "keep").read_text() == "keep"
