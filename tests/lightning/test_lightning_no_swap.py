"""Without the server the Lightning adapter stays itself (seen from a fresh interpreter)."""

import textwrap

import pytest

from conftest import run_python

CODE = textwrap.dedent("""
    import sys
    from tovik import lightning as tl
    loaded = "tovik.noop" in sys.modules
    from tovik.noop import NoopTovik
    from tovik.tovik import Tovik
    print(tl.LightningTovik is NoopTovik, tl.LightningTovik.__bases__ == (Tovik,), loaded)
""")


@pytest.mark.timeout(120)
def test_no_class_swap(tmp_path, nvml):
    r = run_python(CODE, nvml.env(TVK_WITHOUT_TVK="1"), tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "False True False"
