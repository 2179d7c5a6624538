"""Loads the capture modules that ship beside the worker as plain modules
from their own folder, apart from any package of the user's environment."""

import importlib.util
import sys
import types

# Modules a library imports on its own import although only one rarely taken
# road uses them: matplotlib's PDF and PostScript writers import fontTools'
# subsetter (about 12 MB with what it brings) for fonts embedded as TrueType,
# while a figure drawn with the default Type 3 fonts never calls it.
_DEFERRED = ("fontTools.subset",)


class _OnFirstUse:
    """A finder that hands the named modules to the other finders and makes
    their loading wait until something reads one of their attributes (the
    standard library's lazy loader); every other import is left alone."""

    def __init__(self, names):
        self.names = set(names)

    def find_spec(self, name, path=None, target=None):
        if name not in self.names:
            return None
        self.names.discard(name)
        for finder in sys.meta_path:
            find = getattr(finder, "find_spec", None) if finder is not self else None
            spec = find(name, path, target) if find is not None else None
            if spec is not None:
                break
        else:
            return None
        if spec.loader is not None and hasattr(spec.loader, "exec_module"):
            spec.loader = importlib.util.LazyLoader(spec.loader)
        return spec


def defer_rarely_used_imports():
    """Installs the finder above once per process, for the deferred modules
    not imported yet."""
    if any(isinstance(f, _OnFirstUse) for f in sys.meta_path):
        return
    names = [n for n in _DEFERRED if n not in sys.modules]
    if names:
        sys.meta_path.insert(0, _OnFirstUse(names))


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
