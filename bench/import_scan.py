#!/usr/bin/env python3
"""The read-only import scan of a project of 400 scripts, against CPython
reading the same files, parsing them with ast.parse and walking their import
statements in one Python process (the anchor; the goal is at most 0.5x of
it). Both take the median of the same number of rounds; the scan's rounds
each start with an empty parse cache.
    bench/import_scan.py [BUILD_DIR] [ROUNDS]
"""
import ast
import os
import statistics
import subprocess
import sys
import tempfile
import time
from benchprogram import bench_program

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 9

BODIES = [
    "def main():\n    fig, ax = plt.subplots()\n    ax.plot(np.arange(10))\n    fig.savefig(OUT / 'fig{i}.pdf')\n",
    "def plot():\n    for k in ('a', 'b', 'c'):\n        plt.figure()\n        plt.savefig(f'panel{i}_{{k}}.png')\n",
    "def draw(data=None):\n    rows = [json.loads(l) for l in open('d{i}.jsonl')]\n"
    "    for n, r in enumerate(rows):\n        plt.plot(r['x'], r['y'])\n        plt.savefig(OUT / f's{i}_{{n}}.svg')\n",
    "import argparse\np = argparse.ArgumentParser()\np.add_argument('out')\nplt.plot([1])\n"
    "plt.savefig(p.parse_args().out)\n",
]
HEAD = ("from pathlib import Path\nimport json\nimport os, sys\nimport numpy as np\n"
        "import matplotlib\nimport matplotlib.pyplot as plt\nfrom matplotlib import colors as mcolors\n"
        "from .helpers import style  # noqa\nOUT = Path(__file__).parent / 'out'\n")


def make(root):
    paths = []
    for i in range(400):
        d = os.path.join(root, "group%d" % (i % 8), "part%d" % (i % 5))
        os.makedirs(d, exist_ok=True)
        text = HEAD + "\n\n".join(BODIES[j % 4].format(i=i) for j in range(i % 4, i % 4 + 3)) + "\n"
        text += "\n\nclass Helper%d:\n    def method(self, x):\n        return [y * 2 for y in x if y]\n" % i
        p = os.path.join(d, "script_%d.py" % i)
        with open(p, "w") as f:
            f.write(text)
        paths.append(p)
    return paths


def anchor(paths):
    t0 = time.perf_counter()
    found = 0
    for p in paths:
        with open(p, "rb") as f:
            tree = ast.parse(f.read(), p)
        for node in ast.walk(tree):
            if isinstance(node, (ast.Import, ast.ImportFrom)):
                found += 1
    return (time.perf_counter() - t0) * 1000.0, found


def main():
    with tempfile.TemporaryDirectory() as tmp:
        figs = os.path.join(tmp, "figs")
        paths = make(figs)
        env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(tmp, "c"), QUORVEL_DATA_DIR=os.path.join(tmp, "d"))
        out = subprocess.run([bench_program(BUILD, "scan-bench"), figs, str(ROUNDS)], env=env, check=True,
                             capture_output=True, text=True).stdout
        print(out.strip())
        scan_ms = float(out.split("median ")[1].split(" ms")[0])
        times = []
        for _ in range(ROUNDS):
            ms, found = anchor(paths)
            times.append(ms)
        base = statistics.median(times)
        print("anchor (CPython %s ast.parse + import walk, %d imports): median %.1f ms" %
              (sys.version.split()[0], found, base))
        print("ratio: %.2fx (goal at most 0.5x)" % (scan_ms / base))


if __name__ == "__main__":
    main()
