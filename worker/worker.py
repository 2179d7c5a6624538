"""Quorvel worker, the program the engine starts: it hands over to the
module workercore beside it, which holds the whole program.

An interpreter keeps the parse of its main file for as long as that file
runs, which for a worker is its whole life (several megabytes for the
program); a module's parse is dropped as soon as it is compiled, and a
module is read from its bytecode when there is some. So this file stays
small. Imported, it loads workercore the same way (an interpreter that
cannot load the program fails here as it would when starting it).
"""
import os
import sys

import bridgeboot

# The capture modules that ship beside this file; a missing one means the
# installation is incomplete (the engine reads this list from the source).
_ENGINE_MODULES = ("patchspec", "axestraversal", "figcapture", "previewbudget", "previews", "figmanifest",
                   "executionfact", "writetripwire", "rawfs", "readrescue", "inputobserver", "exitanalysis", "probemisses",
                   "blockedops", "unusedimports", "failfacts", "cmddiag", "runguards", "scriptinput", "textcache")

# The program is loaded the way the capture modules are, so that a missing
# workercore.py reads as an incomplete installation too.
core = bridgeboot.load_engine_modules(os.path.dirname(os.path.abspath(__file__)), ("workercore",)).workercore

if __name__ == "__main__":
    sys.exit(core.main(_ENGINE_MODULES))
