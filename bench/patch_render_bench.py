#!/usr/bin/env python3
"""A warm one-patch render (a new title each round) through
POST /api/engine/render on the real engine and worker, beside the anchor
measured in the same run: matplotlib's SVG save alone of the same figure
after the same change, in one Python process (`set_title`, then
`savefig(format="svg")`). Two figures: a small line plot and a 2x2 figure.
Rounds of the two alternate so that both see the same machine load.

Every process of the run (this one, the engine, its worker and the
anchor's) is held to one CPU, the first this process may use unless CPU
is given: the CPUs of a virtual machine can differ in speed by tens of
percent from one another, and a render and an anchor placed on different
ones would compare the CPUs.

Usage: bench/patch_render_bench.py [BUILD_DIR] [ROUNDS] [CPU]
Goal: the render's median within 1.15x of the SVG save's median."""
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
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 40
cpu = int(sys.argv[3]) if len(sys.argv) > 3 else min(os.sched_getaffinity(0))
os.sched_setaffinity(0, {cpu})  # inherited by every process started below
os.environ["QUORVEL_BUILD_DIR"] = build

from engine import Engine  # noqa: E402

FIGURES = {
    "line": '''import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([0, 1, 2, 3], [0, 1, 4, 9])
    ax.set_title("bench")
    fig.savefig("line.pdf")
''',
    "grid": '''import numpy as np
import matplotlib.pyplot as plt


def main():
    fig, axes = plt.subplots(2, 2, figsize=(6, 4.5))
    x = np.linspace(0, 10, 200)
    for k, ax in enumerate(axes.flat):
        ax.plot(x, np.sin(x + k), label="series %d" % k)
        ax.set_xlabel("time")
        ax.set_ylabel("value")
        ax.set_title("panel %d" % k)
    axes[0][0].set_title("bench")
    axes[0][0].legend()
    fig.tight_layout()
    fig.savefig("grid.pdf")
''',
}

# Reads one line per round ("go"), answers the ms of one SVG save after a
# new title: the figure stays in this process as it does in the worker.
ANCHOR = r'''
import io, sys, time
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
ns = {"__name__": "bench"}
exec(compile(open(sys.argv[1]).read(), sys.argv[1], "exec"), ns)
original = matplotlib.figure.Figure.savefig
matplotlib.figure.Figure.savefig = lambda *a, **k: None
ns["main"]()
matplotlib.figure.Figure.savefig = original
fig = plt.gcf()
ax = fig.axes[0]
i = 0
for line in sys.stdin:
    t0 = time.perf_counter()
    ax.set_title("t%d" % i)
    fig.savefig(io.BytesIO(), format="svg", dpi=72)
    print((time.perf_counter() - t0) * 1000.0, flush=True)
    i += 1
'''


def title_gid(manifest):
    for el in manifest.get("elements", []):
        for e in el.get("editable", []):
            if e.get("prop") == "text" and e.get("value") == "bench":
                return el["gid"]
    raise AssertionError("no title element in the manifest")


def main():
    root = tempfile.mkdtemp(prefix="qv-patch-bench-")
    figs = os.path.join(root, "figs")
    os.makedirs(figs)
    scripts = {}
    for stem, text in FIGURES.items():
        with open(os.path.join(figs, stem + ".py"), "w") as f:
            f.write(text)
        with open(os.path.join(figs, stem + ".pdf"), "wb") as f:
            f.write(b"%PDF-1.4\n")
        scripts[stem + ".py"] = {"entry": "main", "cost": "light", "stems": [stem]}
    with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
        json.dump({"scripts": scripts}, f)
    home = os.path.join(root, "home")
    os.makedirs(home)
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "c"), QUORVEL_DATA_DIR=os.path.join(root, "d"),
               HOME=home, QUORVEL_NO_UPDATE_CHECK="1", MPLBACKEND="Agg",
               QUORVEL_ZUDIRUZ=os.environ.get("QUORVEL_ZUDIRUZ", "0"))
    eng = Engine(env).wait_ready()
    print("all processes on CPU %d" % cpu)
    try:
        jar = eng.sign_in()
        status, opened, _ = eng.json("POST", "/api/projects/open", body={"path": figs}, headers={"Cookie": jar})
        assert status == 200, opened
        pj = opened["id"]

        def render(stem, patches=()):
            t0 = time.perf_counter()
            status, body, _ = eng.json("POST", "/api/engine/render?pj=" + pj,
                                       body={"id": stem + ".pdf", "patches": list(patches)},
                                       headers={"Cookie": jar}, timeout=300)
            assert status == 200, body
            return (time.perf_counter() - t0) * 1000.0, body

        for stem in FIGURES:
            _ms, first = render(stem)
            gid = title_gid(first["manifest"])
            anchor = subprocess.Popen(["/usr/bin/python3", "-c", ANCHOR, os.path.join(figs, stem + ".py")],
                                      env=env, cwd=figs, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            warm, saves, stages = [], [], {}
            try:
                for i in range(rounds + 5):
                    ms, body = render(stem, [{"gid": gid, "prop": "text", "value": "t%d" % i}])
                    anchor.stdin.write("go\n")
                    anchor.stdin.flush()
                    save = float(anchor.stdout.readline())
                    if i < 5:
                        continue
                    warm.append(ms)
                    saves.append(save)
                    for k, v in body["timings"].items():
                        if isinstance(v, (int, float)):
                            stages.setdefault(k, []).append(v)
            finally:
                anchor.stdin.close()
                anchor.wait()
            w, s = statistics.median(warm), statistics.median(saves)
            print("%s: warm one-patch render %.1f ms, anchor SVG save alone %.1f ms: %.2fx (goal 1.15x) %s"
                  % (stem, w, s, w / s, "met" if w <= 1.15 * s else "not met"))
            print("    worker stages (medians, ms): " + ", ".join(
                "%s %.1f" % (k, statistics.median(v)) for k, v in sorted(stages.items())))
            sys.stdout.flush()
    finally:
        eng.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
