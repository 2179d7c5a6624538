#!/usr/bin/env python3
"""The joint dependency plan of one script that imports 24 local modules
(each of about 120 lines; they import numpy, pandas, scipy and each other),
on Debian's python3, as the pre-run gate forms it before every new worker:
  - cold: the facts cache emptied first, so the facts probe (one child of
    the interpreter) and the static index of its environment are included;
  - warm: facts and index cached: the import scan with its local module
    following, the declarations and the per-import verdicts.
Both are medians over ROUNDS plans in one process (build/depplan-bench).
The anchor, from the same run, is what a user would otherwise run: one
process of the same interpreter that reads and parses the same 25 files
with ast, walks their imports, and lists the installed distributions with
importlib.metadata (median over ROUNDS whole-process runs, start-up
included).
    bench/dep_plan.py [BUILD_DIR] [ROUNDS]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchprogram import bench_program

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 9
PYTHON = "/usr/bin/python3"

BODY = '''
def analyse_{k}_{n}(data, scale=1.0):
    """Part {n} of module {k}."""
    total = 0.0
    for i, row in enumerate(data):
        if i % 3 == 0:
            total += row * scale
        elif i % 3 == 1:
            total -= row / (scale + 1)
        else:
            total += np.sqrt(abs(row))
    return {{"total": total, "count": len(data), "label": "m{k}"}}
'''

ANCHOR = r'''
import ast, os, sys, importlib.metadata as md
root = sys.argv[1]
names = set()
for f in sorted(os.listdir(root)):
    if f.endswith(".py"):
        with open(os.path.join(root, f), "rb") as fh:
            tree = ast.parse(fh.read())
        for n in ast.walk(tree):
            if isinstance(n, ast.Import):
                names.update(a.name.split(".")[0] for a in n.names)
            elif isinstance(n, ast.ImportFrom) and n.module and not n.level:
                names.add(n.module.split(".")[0])
dists = {d.metadata["Name"]: d.version for d in md.distributions()}
print(len(names), len(dists))
'''


def make_project(root):
    heads = ["import numpy as np\nimport json\n", "import numpy as np\nimport pandas as pd\n",
             "import numpy as np\nfrom scipy import stats\n", "import numpy as np\nimport os, sys\n"]
    for k in range(24):
        text = heads[k % 4]
        if k + 1 < 24 and k % 6 != 5:
            text += "import lab%02d\n" % (k + 1)
        text += "try:\n    import yaml\nexcept ImportError:\n    yaml = None\n"
        text += "".join(BODY.format(k=k, n=n) for n in range(10))
        with open(os.path.join(root, "lab%02d.py" % k), "w") as f:
            f.write(text)
    with open(os.path.join(root, "plot.py"), "w") as f:
        f.write("import matplotlib.pyplot as plt\n" + "".join("import lab%02d\n" % k for k in range(24)) +
                "plt.plot([1, 2])\nplt.savefig('out.png')\n")
    with open(os.path.join(root, "requirements.txt"), "w") as f:
        f.write("numpy>=1.24\npandas\nscipy>=1.9\nmatplotlib\n")


def main():
    root = tempfile.mkdtemp(prefix="quorvel-depplan-bench-")
    try:
        make_project(root)
        env = dict(os.environ, QUORVEL_DATA_DIR=os.path.join(root, ".data"))
        out = subprocess.run([bench_program(BUILD, "depplan-bench"), root, "plot.py", PYTHON, str(ROUNDS)],
                             capture_output=True, check=True, env=env).stdout
        ours = json.loads(out)
        times = []
        for _ in range(ROUNDS):
            t = time.perf_counter()
            subprocess.run([PYTHON, "-B", "-c", ANCHOR, root], check=True, capture_output=True)
            times.append((time.perf_counter() - t) * 1000)
        anchor = statistics.median(times)
        print("plan of a script with 24 local modules (%s, %d rounds): %d classes, %d needed, status %s"
              % (PYTHON, ROUNDS, ours["classes"], ours["needed"], ours["status"]))
        print("  cold plan:                      %8.1f ms  (facts probe and static index %.1f ms, the index alone %.1f ms)"
              % (ours["cold_ms"], ours["cold_facts_and_index_ms"], ours["index_ms"]))
        print("  warm plan (facts cached):       %8.1f ms" % ours["warm_ms"])
        print("  anchor: python3 ast + metadata: %8.1f ms" % anchor)
        print("  warm/anchor %.2f, cold/anchor %.2f" % (ours["warm_ms"] / anchor, ours["cold_ms"] / anchor))
    finally:
        shutil.rmtree(root, True)


if __name__ == "__main__":
    main()
