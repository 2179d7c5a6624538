#!/usr/bin/env python3
"""The render route end to end over loopback HTTP, against the real engine
and worker, compared in the same run with the bare matplotlib redraw and SVG
save of the same figure in one Python process.

  bench/render_roundtrip.py [BUILD_DIR] [ROUNDS]

Measures: the warm round trip of a one-patch edit (median; the engine's
own timings split it into server, worker stages and overhead), the cold
render of a panel (worker start and script build), and 8 concurrent
renders of 8 panels, cold and warm."""
import io
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 40
os.environ["QUORVEL_BUILD_DIR"] = build

from engine import Engine  # noqa: E402

SCRIPT = '''import numpy as np
import matplotlib.pyplot as plt


def main():
    x = np.linspace(0, 10, 400)
    fig, ax = plt.subplots(figsize=(6, 4))
    for k in range(3):
        ax.plot(x, np.sin(x + k), label="series %d" % k)
    ax.set_xlabel("time")
    ax.set_ylabel("value")
    ax.legend()
    ax.set_title("bench")
    fig.savefig("{stem}.pdf")
'''

BARE = r'''
import io, json, sys, time
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
ns = {"__name__": "bench"}
exec(compile(open(sys.argv[1]).read(), sys.argv[1], "exec"), ns)
original = matplotlib.figure.Figure.savefig
matplotlib.figure.Figure.savefig = lambda *a, **k: None
ns["main"]()
fig = plt.gcf()
ax = fig.axes[0]
matplotlib.figure.Figure.savefig = original
times = []
for i in range(int(sys.argv[2]) + 5):
    t0 = time.perf_counter()
    ax.set_title("t%d" % i)
    fig.canvas.draw()
    buf = io.BytesIO()
    fig.savefig(buf, format="svg")
    times.append((time.perf_counter() - t0) * 1000.0)
print(json.dumps(times[5:]))
'''

PANELS = ["bench_%d" % i for i in range(8)]


def median(values):
    return statistics.median(values) if values else 0.0


def main():
    root = tempfile.mkdtemp(prefix="qv-render-bench-")
    figs = os.path.join(root, "figs")
    os.makedirs(figs)
    scripts = {}
    for stem in PANELS:
        with open(os.path.join(figs, stem + ".py"), "w") as f:
            f.write(SCRIPT.format(stem=stem))
        with open(os.path.join(figs, stem + ".pdf"), "wb") as f:
            f.write(b"%PDF-1.4\n")
        scripts[stem + ".py"] = {"entry": "main", "cost": "light", "stems": [stem]}
    with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
        json.dump({"scripts": scripts}, f)
    home = os.path.join(root, "home")
    os.makedirs(home)
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "c"), QUORVEL_DATA_DIR=os.path.join(root, "d"),
               HOME=home, QUORVEL_NO_UPDATE_CHECK="1", MPLBACKEND="Agg", QUORVEL_MAX_ALIVE="8",
               # Direct sessions unless the caller asks for the supervisor.
               QUORVEL_ZUDIRUZ=os.environ.get("QUORVEL_ZUDIRUZ", "0"))
    eng = Engine(env).wait_ready()
    try:
        jar = eng.sign_in()
        status, opened, _ = eng.json("POST", "/api/projects/open", body={"path": figs}, headers={"Cookie": jar})
        assert status == 200, opened
        pj = opened["id"]

        def render(panel, patches=(), timeout=300):
            t0 = time.perf_counter()
            status, body, _ = eng.json("POST", "/api/engine/render?pj=" + pj,
                                       body={"id": panel + ".pdf", "patches": list(patches)},
                                       headers={"Cookie": jar}, timeout=timeout)
            ms = (time.perf_counter() - t0) * 1000.0
            assert status == 200, body
            return ms, body

        # Cold: worker start and script build of one panel.
        cold_ms, first = render(PANELS[0])
        t = first["timings"]
        print("cold render: %.1f ms (worker_get %.1f ms, script_build %.1f ms, build_total %.1f ms)"
              % (cold_ms, t.get("worker_get_ms", 0), t.get("script_build_ms", 0), t.get("build_total_ms", 0)))

        # Warm: a one-patch edit of the title, a new value each round.
        gid = None
        for el in first["manifest"].get("elements", []):
            for e in el.get("editable", []):
                if e.get("prop") == "text" and e.get("value") == "bench":
                    gid = el["gid"]
        assert gid, "no title element in the manifest"
        warm, stages = [], {}
        for i in range(rounds + 5):
            ms, body = render(PANELS[0], [{"gid": gid, "prop": "text", "value": "t%d" % i}])
            if i < 5:
                continue
            warm.append(ms)
            for k, v in body["timings"].items():
                if isinstance(v, (int, float)):
                    stages.setdefault(k, []).append(v)
        py = "/usr/bin/python3"
        bare = json.loads(subprocess.check_output([py, "-c", BARE, os.path.join(figs, PANELS[0] + ".py"),
                                                   str(rounds)], env=env))
        w, b = median(warm), median(bare)
        print("warm render round trip (HTTP, one patch): median %.2f ms over %d rounds" % (w, rounds))
        print("bare matplotlib redraw + SVG save:       median %.2f ms" % b)
        print("ratio %.3f (goal: within 10%% -> %s)" % (w / b if b else 0, "met" if w <= b * 1.10 else "NOT met"))
        print("where the time goes (medians, ms):")
        for k in sorted(stages):
            print("  %-18s %8.2f" % (k, median(stages[k])))
        server = median(stages.get("server_ms", []))
        total = median(stages.get("total_ms", []))
        worker = sum(median(stages.get(k, [])) for k in ("patch_apply_ms", "canvas_draw_ms", "manifest_ms"))
        print("  client-side HTTP and JSON beyond server_ms: %.2f" % (w - server))
        print("  engine beyond the worker round trip (server - total): %.2f" % (server - total))
        print("  worker beyond apply+draw+manifest (total - stages): %.2f" % (total - worker))

        # 8 concurrent renders of 8 panels: cold, then warm.
        for label in ("cold", "warm"):
            results = {}

            def one(panel):
                results[panel] = render(panel)[0]

            t0 = time.perf_counter()
            threads = [threading.Thread(target=one, args=(p,)) for p in PANELS]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            wall = (time.perf_counter() - t0) * 1000.0
            print("8 concurrent renders of 8 panels (%s): wall %.1f ms, slowest %.1f ms, median %.1f ms"
                  % (label, wall, max(results.values()), median(list(results.values()))))
    finally:
        eng.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
