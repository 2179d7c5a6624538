"""Loads the capture modules that ship beside the worker as plain modules
from their own folder, apart from any package of the user's environment."""

import importlib.util
import sys
import types


def load_engine_modules(folder, names):
    """Imports each named module from `folder` and returns them as the
    attributes of one namespace.  A missing file raises ModuleNotFoundError
    from this function, which tells an incomplete installation apart from a
    package the script itself lacks."""
    import os
    mods = types.SimpleNamespace()
    for name in names:
        path = os.path.join(folder, name + ".py")
        existing = sys.modules.get(name)
        if existing is not None and os.path.abspath(getattr(existing, "__file__", "") or "") == os.path.abspath(path):
            setattr(mods, name, existing)
            continue
        if not os.path.isfile(path):
            raise ModuleNotFoundError("No module named %r" % name, name=name)
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        try:
            spec.loader.exec_module(module)
        except BaseException:
            sys.modules.pop(name, None)
            raise
        setattr(mods, name, module)
    return mods
