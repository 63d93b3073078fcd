"""The class swap, seen from fresh interpreters that import the installed package."""

import textwrap

import pytest

from conftest import run_python

CODE = textwrap.dedent("""
    import os
    from tovik import pytorch, quenby
    from tovik.noop import NoopTovik
    from tovik.tovik import Tovik

    class Mine(pytorch.PyTorchTovik):
        pass

    class MineDDP(quenby.PyTorchDDPTovik):
        pass

    os.environ["TVK_WITHOUT_TVK"] = "" if os.environ.get("TVK_WITHOUT_TVK") else "1"
    print(pytorch.PyTorchTovik is NoopTovik, quenby.PyTorchDDPTovik is NoopTovik,
          Mine.__bases__[0] is NoopTovik, MineDDP.__bases__[0] is NoopTovik,
          issubclass(Mine, Tovik), pytorch.PyTorchTovik.__name__)
    try:
        quenby.PyTorchDDPTovik(world_size=2, rank=1)
    except TypeError:
        print("TypeError")
    else:
        print("built")
""")


@pytest.mark.timeout(120)
@pytest.mark.parametrize("without, expected", [
    ("1", "True True True True True NoopTovik\nTypeError"),
    ("", "False False False False True PyTorchTovik\nbuilt"),
])
def test_class_swap(tmp_path, nvml, without, expected):
    r = run_python(CODE, nvml.env(TVK_WITHOUT_TVK=without, TVK_CHECKPOINTS_TOPDIR=str(tmp_path),
                                  HALVEX_CONNECT_TIMEOUT="0.1"), tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == expected
