#!/usr/bin/env python3
"""A figure with many tick labels (2,000 and 20,000 by default: 20 axes
with 100 or 1,000 labelled ticks each) through POST /api/engine/render on
the real engine and worker: the cold render (the first after opening the
project: build and draw) and warm one-patch title edits, against the
script alone (/usr/bin/python3 running it, saving its PDF) measured in the
same run, rounds interleaved, medians. The worker's stage timings of the
warm edits are printed beside them (script_build_ms there is the build the
session keeps, not work done for the edit).

The first cold render runs on a fresh data folder, so its worker also
builds matplotlib's font list (the engine gives workers a matplotlib folder
of their own), which the script alone has from its first round on. A second
engine, whose data folder holds the font list the script alone made, gives
the cold render of a user who has run Quorvel before.

Usage: bench/dense_figure_bench.py [BUILD_DIR] [WARM_ROUNDS] [SIZES]
Goals: warm edit <= 0.2x the script alone; cold render <= 1.2x it."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
sizes = [int(s) for s in (sys.argv[3] if len(sys.argv) > 3 else "2000,20000").split(",")]
os.environ["QUORVEL_BUILD_DIR"] = build

from engine import Engine  # noqa: E402

SCRIPT = '''import numpy as np
import matplotlib.pyplot as plt

PER_AXES = %d


def main():
    fig, axes = plt.subplots(4, 5, figsize=(16, 10))
    x = np.arange(PER_AXES)
    for k, ax in enumerate(axes.flat):
        ax.plot(x, np.sin(x / 7.0 + k))
        ax.set_xticks(x)
        ax.set_xticklabels(["%%d" %% v for v in x], fontsize=3)
    axes[0][0].set_title("bench")
    fig.savefig("dense.pdf")
'''


def title_gid(manifest):
    for el in manifest.get("elements", []):
        for e in el.get("editable", []):
            if e.get("prop") == "text" and e.get("value") == "bench":
                return el["gid"]
    raise AssertionError("no title element in the manifest")


def make_project(figs, labels):
    os.makedirs(figs)
    with open(os.path.join(figs, "dense.py"), "w") as f:
        f.write(SCRIPT % (labels // 20))
    with open(os.path.join(figs, "dense.pdf"), "wb") as f:
        f.write(b"%PDF-1.4\n")
    with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
        json.dump({"scripts": {"dense.py": {"entry": "main", "cost": "light", "stems": ["dense"]}}}, f)


def run_size(root, labels):
    figs = os.path.join(root, "figs%d" % labels)
    make_project(figs, labels)
    home = os.path.join(root, "home%d" % labels)
    os.makedirs(home)
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "c%d" % labels),
               QUORVEL_DATA_DIR=os.path.join(root, "d%d" % labels), HOME=home, QUORVEL_NO_UPDATE_CHECK="1",
               MPLBACKEND="Agg", QUORVEL_ZUDIRUZ=os.environ.get("QUORVEL_ZUDIRUZ", "0"))
    alone_dir = os.path.join(root, "alone%d" % labels)
    os.makedirs(alone_dir)
    shutil.copy(os.path.join(figs, "dense.py"), alone_dir)

    def script_alone():
        t0 = time.perf_counter()
        subprocess.run(["/usr/bin/python3", "-c", "import dense; dense.main()"], cwd=alone_dir, env=env, check=True)
        return (time.perf_counter() - t0) * 1000.0

    anchors = [script_alone()]
    eng = Engine(env).wait_ready()
    try:
        jar = eng.sign_in()
        status, opened, _ = eng.json("POST", "/api/projects/open", body={"path": figs}, headers={"Cookie": jar})
        assert status == 200, opened
        pj = opened["id"]

        def render(patches=(), eng=eng, jar=jar, pj=pj):
            t0 = time.perf_counter()
            status, body, _ = eng.json("POST", "/api/engine/render?pj=" + pj,
                                       body={"id": "dense.pdf", "patches": list(patches)},
                                       headers={"Cookie": jar}, timeout=1800)
            assert status == 200, body
            return (time.perf_counter() - t0) * 1000.0, body

        cold, first = render()
        cold_t = first.get("timings", {})
        gid = title_gid(first["manifest"])
        warm, stages = [], {}
        for i in range(rounds):
            anchors.append(script_alone())
            ms, body = render([{"gid": gid, "prop": "text", "value": "t%d" % i}])
            warm.append(ms)
            for k, v in body.get("timings", {}).items():
                if isinstance(v, (int, float)):
                    stages.setdefault(k, []).append(v)
    finally:
        eng.stop()
    # The cold render again, on an engine whose workers find the font list.
    anchors.append(script_alone())
    figs2 = os.path.join(root, "again%d" % labels)
    make_project(figs2, labels)
    env2 = dict(env, QUORVEL_CONFIG_DIR=os.path.join(root, "c2-%d" % labels),
                QUORVEL_DATA_DIR=os.path.join(root, "d2-%d" % labels))
    cache = subprocess.run(["/usr/bin/python3", "-c", "import matplotlib; print(matplotlib.get_cachedir())"],
                           env=env, check=True, capture_output=True, text=True).stdout.strip()
    mpl = os.path.join(env2["QUORVEL_DATA_DIR"], "cache", "mpl")
    os.makedirs(mpl, mode=0o700)
    for name in os.listdir(cache):
        if name.startswith("fontlist-") and name.endswith(".json"):
            shutil.copyfile(os.path.join(cache, name), os.path.join(mpl, name))
    eng2 = Engine(env2).wait_ready()
    try:
        jar2 = eng2.sign_in()
        status, opened, _ = eng2.json("POST", "/api/projects/open", body={"path": figs2}, headers={"Cookie": jar2})
        assert status == 200, opened
        cold2, second = render(eng=eng2, jar=jar2, pj=opened["id"])
        cold2_t = second.get("timings", {})
    finally:
        eng2.stop()
    a, w = statistics.median(anchors), statistics.median(warm)
    print("%6d tick labels: script alone %.0f ms (median of %d)" % (labels, a, len(anchors)))
    print("        cold render %8.0f ms  %5.2fx (goal 1.2x)   stages: %s" % (cold, cold / a, ", ".join(
        "%s %.0f" % (k, v) for k, v in sorted(cold_t.items()) if isinstance(v, (int, float)))))
    print("        cold render %8.0f ms  %5.2fx (font list made)   stages: %s" % (cold2, cold2 / a, ", ".join(
        "%s %.0f" % (k, v) for k, v in sorted(cold2_t.items()) if isinstance(v, (int, float)))))
    print("        warm edit   %8.0f ms  %5.2fx (goal 0.2x)   each: %s   stages: %s" % (w, w / a, ", ".join(
        "%.0f" % v for v in warm), ", ".join(
        "%s %.0f" % (k, statistics.median(v)) for k, v in sorted(stages.items()))))
    sys.stdout.flush()


def main():
    root = tempfile.mkdtemp(prefix="qv-dense-bench-")
    try:
        for n in sizes:
            run_size(root, n)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
