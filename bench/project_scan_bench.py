#!/usr/bin/env python3
"""The import scan through the engine (POST /api/project/scan, polled until
it ends) on projects of 10, 100, 300 and 1,000 plotting scripts, against what
a user would run instead in one Python process: read every script, parse it
with ast.parse, walk its import statements, and map the imports to installed
distributions with importlib.metadata.packages_distributions() (the anchor;
the goal is at most 0.5x at 1,000 scripts, and a ratio that does not grow
with the number of scripts).

The project is opened first, so that static discovery has written its
registry and the run-configuration store holds the discovered stems of
every script, as on a user's machine. `cold` is the first scan of a freshly
started engine (empty parse cache); `rescan` is a forced scan after it
(every script's parse taken from the cache). Rounds alternate an engine
scan and the anchor; figures are medians.

Usage: bench/project_scan_bench.py [BUILD_DIR] [ROUNDS] [SIZES]
  SIZES: comma-separated script counts, default 10,100,300,1000."""
import ast
import importlib.metadata
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
os.environ["QUORVEL_BUILD_DIR"] = build
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
sizes = [int(s) for s in (sys.argv[3] if len(sys.argv) > 3 else "10,100,300,1000").split(",")]

from engine import Engine  # noqa: E402

HEAD = ("from pathlib import Path\nimport json\nimport os, sys\nimport numpy as np\n"
        "import matplotlib\nimport matplotlib.pyplot as plt\nfrom matplotlib import colors as mcolors\n")
BODY = ("\n\ndef main():\n    fig, ax = plt.subplots()\n    ax.plot(np.arange(10))\n"
        "    ax.set_title('panel {i}')\n    fig.savefig('fig_{i}.pdf')\n\n\n"
        "class Helper{i}:\n    def method(self, x):\n        return [y * 2 for y in x if y]\n\n\n"
        "if __name__ == '__main__':\n    main()\n")


def make_project(root, n):
    paths = []
    for i in range(n):
        d = os.path.join(root, "group%d" % (i % 10))
        os.makedirs(d, exist_ok=True)
        p = os.path.join(d, "plot_%04d.py" % i)
        with open(p, "w") as f:
            f.write(HEAD + BODY.format(i=i))
        paths.append(p)
    return paths


def anchor(paths):
    t0 = time.perf_counter()
    modules = set()
    for p in paths:
        with open(p, "rb") as f:
            tree = ast.parse(f.read(), p)
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                modules.update(a.name.split(".")[0] for a in node.names)
            elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
                modules.add(node.module.split(".")[0])
    dists = importlib.metadata.packages_distributions()
    found = {m: dists.get(m) for m in modules}
    return time.perf_counter() - t0, len(found)


def scan(engine, cookie, pj, force):
    """One scan through the engine, from the request to its end."""
    t0 = time.perf_counter()
    status, snap, _ = engine.json("POST", "/api/project/scan?pj=" + pj, body={"force": force, "reason": "manual"},
                                  headers={"Cookie": cookie}, timeout=1800)
    assert status in (200, 202), snap
    while snap.get("state") == "running":
        time.sleep(0.002)
        _, snap, _ = engine.json("GET", "/api/project/scan?pj=" + pj, headers={"Cookie": cookie}, timeout=1800)
    elapsed = time.perf_counter() - t0
    assert snap.get("state") in ("complete", "partial"), snap.get("state")
    return elapsed, snap


def run_size(root, n):
    figs = os.path.join(root, "figs%d" % n)
    paths = make_project(figs, n)
    tag = "s%d" % n
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, tag, "c"), QUORVEL_DATA_DIR=os.path.join(root, tag, "d"),
               HOME=os.path.join(root, tag, "home"), QUORVEL_NO_UPDATE_CHECK="1")
    os.makedirs(env["HOME"])
    anchors, cold, warm = [], [], []
    report = None
    for _ in range(rounds):
        anchors.append(anchor(paths)[0])
        e = Engine(env).wait_ready()
        try:
            cookie = e.sign_in()
            status, opened, _ = e.json("POST", "/api/projects/open", body={"path": figs}, headers={"Cookie": cookie},
                                       timeout=1800)
            assert status == 200, opened
            s, report = scan(e, cookie, opened["id"], False)
            cold.append(s)
            anchors.append(anchor(paths)[0])
            warm.append(scan(e, cookie, opened["id"], True)[0])
        finally:
            e.stop()
    a = statistics.median(anchors)
    c = statistics.median(cold)
    w = statistics.median(warm)
    store = os.path.join(env["QUORVEL_DATA_DIR"], "runconfigs")
    held = 0
    for name in os.listdir(store) if os.path.isdir(store) else []:
        with open(os.path.join(store, name)) as f:
            held += len(json.load(f).get("captures", {}))
    print("%5d scripts: %s, %d items, %d targets, %d in the run-configuration store, issues %s"
          % (n, report["state"], len(report["scripts"]), len(report["targets"]), held,
             sorted({i.get("code") for i in report["issues"]})))
    print("        anchor ast walk + packages_distributions: %8.1f ms (median of %d)" % (a * 1e3, len(anchors)))
    print("        cold scan %8.1f ms  %5.2fx anchor (goal 0.5x at 1,000)" % (c * 1e3, c / a))
    print("        rescan    %8.1f ms  %5.2fx anchor" % (w * 1e3, w / a))
    sys.stdout.flush()
    shutil.rmtree(figs, ignore_errors=True)


def main():
    root = tempfile.mkdtemp(prefix="quorvel-scan-bench-")
    try:
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
        for n in sizes:
            run_size(root, n)
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
