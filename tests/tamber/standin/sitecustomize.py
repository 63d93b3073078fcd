"""Test-only stand-in for tovik.noop until the allocator core is merged."""

import importlib.util
import sys
import types

if importlib.util.find_spec("tovik.noop") is None:
    class NoopClass:
        def __init__(self, *args, **kwargs):
            pass

        def __getattr__(self, name):
            return self

        def __call__(self, *args, **kwargs):
            return self

    _noop = types.ModuleType("tovik.noop")
    _noop.NoopClass = NoopClass
    sys.modules["tovik.noop"] = _noop
