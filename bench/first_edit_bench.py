#!/usr/bin/env python3
"""The first edit after opening a dense figure (2,000 tick labels, the
figure of bench/dense_figure_bench.py) against an edit on an idle worker,
through POST /api/engine/render on the real engine. Each round starts its
own engine on a fresh project: the cold render, then at once a one-patch
edit (the first edit: the worker has just built the figure and its
export-grade snapshot is taken in the background), then, once the figure's
snapshots are stored and nothing moved there for 5 s, the same kind of edit
three times (the anchor, their median: an edit on an idle worker, from the
same run). Two edits are timed: a title edit and a
tick-label size edit (which draws every label again). Medians of rounds.

Usage: bench/first_edit_bench.py [BUILD_DIR] [ROUNDS] [LABELS]
Goal: the first edit at most 1.1x the idle one."""
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
labels = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
os.environ["QUORVEL_BUILD_DIR"] = build

from engine import Engine  # noqa: E402
from dense_figure_bench import make_project, title_gid  # noqa: E402


def ticks_gid(manifest):
    for el in manifest.get("elements", []):
        if el.get("gid", "").endswith(".xticks") and any(e.get("prop") == "fontsize" for e in el.get("editable", [])):
            return el["gid"]
    raise AssertionError("no tick element with a font size in the manifest")


def one_round(root, k, edit_kind):
    figs = os.path.join(root, "figs%d%s" % (k, edit_kind))
    make_project(figs, labels)
    home = os.path.join(root, "home%d%s" % (k, edit_kind))
    os.makedirs(home)
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "c%d%s" % (k, edit_kind)),
               QUORVEL_DATA_DIR=os.path.join(root, "d%d%s" % (k, edit_kind)), HOME=home,
               QUORVEL_NO_UPDATE_CHECK="1", MPLBACKEND="Agg")
    eng = Engine(env).wait_ready()
    try:
        jar = eng.sign_in()
        status, opened, _ = eng.json("POST", "/api/projects/open", body={"path": figs}, headers={"Cookie": jar})
        assert status == 200, opened
        pj = opened["id"]

        def render(patches=()):
            t0 = time.perf_counter()
            status, body, _ = eng.json("POST", "/api/engine/render?pj=" + pj,
                                       body={"id": "dense.pdf", "patches": list(patches)},
                                       headers={"Cookie": jar}, timeout=1800)
            assert status == 200, body
            return (time.perf_counter() - t0) * 1000.0, body

        _, first = render()
        if edit_kind == "title":
            gid, prop, values = title_gid(first["manifest"]), "text", ("first edit", "idle 1", "idle 2", "idle 3")
        else:
            gid, prop, values = ticks_gid(first["manifest"]), "fontsize", (4.0, 5.0, 4.5, 3.5)
        first_ms, _ = render([{"gid": gid, "prop": prop, "value": values[0]}])
        # The snapshots of the build are stored once its capture ends; the
        # worker is idle a while after the store last changed.
        store = os.path.join(figs, "quorvelfile", "figure_snapshots", "snapshots")
        deadline = time.monotonic() + 300
        seen, quiet_since = None, time.monotonic()
        while time.monotonic() < deadline:
            now = sorted(os.listdir(store)) if os.path.isdir(store) else []
            if now != seen:
                seen, quiet_since = now, time.monotonic()
            elif now and time.monotonic() - quiet_since > 5.0:
                break
            time.sleep(0.2)
        idle = [render([{"gid": gid, "prop": prop, "value": v}])[0] for v in values[1:]]
        return first_ms, statistics.median(idle)
    finally:
        eng.stop()


def main():
    root = tempfile.mkdtemp(prefix="qv-first-edit-bench-")
    try:
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
        for kind in ("title", "ticks"):
            firsts, idles = [], []
            for k in range(rounds):
                f, i = one_round(root, k, kind)
                firsts.append(f)
                idles.append(i)
            f, i = statistics.median(firsts), statistics.median(idles)
            print("%d labels, %s edit: first after the cold render %.0f ms (%s), on an idle worker %.0f ms (%s); "
                  "%.2fx (goal 1.1x)" % (labels, kind, f, ", ".join("%.0f" % v for v in firsts), i,
                                         ", ".join("%.0f" % v for v in idles), f / i))
            sys.stdout.flush()
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
