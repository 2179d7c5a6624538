"""Quorvel worker, the program the engine starts: it hands over to the
module workercore beside it, which holds the whole program.

An interpreter keeps the parse of its main file for as long as that file
runs, which for a worker is its whole life (several megabytes for the
program); a module's parse is dropped as soon as it is compiled, and a
module is read from its bytecode when there is some. So this file stays
small. Imported, it loads workercore the same way (an interpreter that
cannot load the program fails here as it would when starting it).
"""
import importlib.util
import os
import sys

# The capture modules that ship beside this file; a missing one means the
# installation is incomplete (the engine reads this list from the source).
_ENGINE_MODULES = ("patchspec", "axestraversal", "figcapture", "previewbudget", "previews", "figmanifest",
                   "executionfact", "writetripwire", "rawfs", "readrescue", "inputobserver", "exitanalysis", "probemisses",
                   "blockedops", "unusedimports", "failfacts", "cmddiag", "runguards", "scriptinput", "textcache")

_CORE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "workercore.py")
core = sys.modules.get("workercore")
if core is None or os.path.abspath(getattr(core, "__file__", "") or "") != _CORE:
    if not os.path.isfile(_CORE):
        raise ModuleNotFoundError("No module named 'workercore'", name="workercore")
    _spec = importlib.util.spec_from_file_location("workercore", _CORE)
    core = importlib.util.module_from_spec(_spec)
    sys.modules["workercore"] = core
    try:
        _spec.loader.exec_module(core)
    except BaseException:
        sys.modules.pop("workercore", None)
        raise

if __name__ == "__main__":
    sys.exit(core.main(_ENGINE_MODULES))
