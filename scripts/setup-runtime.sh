#!/usr/bin/env bash
# Makes a built-in render runtime folder for this machine: bin/python3 is a
# link to Debian's interpreter (with python3-matplotlib and python3-numpy),
# and runtime-manifest.json describes it. The engine only reads the folder.
# Usage: setup-runtime.sh FOLDER
set -euo pipefail
target="${1:?usage: setup-runtime.sh FOLDER}"
python=/usr/bin/python3
if [ ! -x "$python" ]; then
  echo "setup-runtime: $python is missing" >&2
  exit 1
fi
mkdir -p "$target/bin"
ln -sfn "$python" "$target/bin/python3"
"$python" -B - "$target" <<'PY'
import json, os, platform, sys
target = sys.argv[1]
packages = {}
for dist in ("matplotlib", "numpy"):
    try:
        mod = __import__(dist)
    except ImportError:
        sys.exit("setup-runtime: %s lacks %s (install python3-%s)" % (sys.executable, dist, dist))
    packages[dist] = getattr(mod, "__version__", "unknown")
manifest = {
    "schema": 2,
    "packages": packages,
    "python": {"version": platform.python_version()},
    "platform": {"os": "linux", "arch": platform.machine()},
    "top_level": list(packages),
    "build": {"kind": "system-link", "interpreter": os.path.realpath(sys.executable)},
}
path = os.path.join(target, "runtime-manifest.json")
tmp = path + ".%d.tmp" % os.getpid()
with open(tmp, "w", encoding="utf-8") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
os.replace(tmp, path)
PY
