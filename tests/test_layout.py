"""Every module of the three packages imports from the checkout's root: the
source folders sit below src/, so they never shadow the installed build."""

import subprocess
import sys

from conftest import REPO


def module_names():
    src = REPO / "src"
    for path in sorted(src.glob("*/**/*")):
        if path.suffix not in (".py", ".cpp") or path.parts[len(src.parts)] == "glue":
            continue
        if not (path.parent / "__init__.py").exists():
            continue  # a further source of a split module
        parts = path.relative_to(src).with_suffix("").parts
        yield ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def test_every_module_imports_from_the_checkout_root():
    names = list(module_names())
    assert "tovik.pytorch" in names and "halvex.schedulers.simple" in names
    script = "import importlib, sys\nfor n in sys.argv[1:]: importlib.import_module(n)\n"
    done = subprocess.run([sys.executable, "-c", script, *names], cwd=REPO,
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
