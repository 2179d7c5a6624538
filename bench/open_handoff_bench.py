"""The open hand-off and the runtime asset list, each beside its anchor in
the same run, against one browser-mode engine (build/quorvel-cli):

1. `quorvel-cli open Fig1.pdf --browser --port P --json` until its render
   verdict is verified (a stub `xdg-open` records the address; this script
   plays the page: it signs in with the nonce and renders the figure),
   beside the engine's own render of the same figure (`POST
   /api/engine/render`) with the same patch list.
2. `GET /api/runtime/assets` with 400 registered pyplot scripts beside
   `GET /api/panels` of the same project.

Run: /usr/bin/python3 bench/open_handoff_bench.py [build-dir]"""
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
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
CLI = os.path.join(BUILD, "quorvel-cli")
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from engine import Engine  # noqa: E402

REPEAT = 5
SCRIPTS = 400
SAVES = '''import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([1, 2, 3], [3, 1, 2])
    ax.set_title("%s")
    fig.savefig("Fig1.pdf")

if __name__ == "__main__":
    main()
'''
PYPLOT = '''import matplotlib.pyplot as plt

def main():
    fig, ax = plt.subplots()
    ax.plot([1, 2])
'''
STUB = '''#!/bin/sh
printf '%s\\n' "$1" >> "$QUORVEL_TEST_BROWSER_LOG"
'''


def median_ms(samples):
    return statistics.median(samples) * 1000


def main():
    root = tempfile.mkdtemp(prefix="quorvel-bench-open-")
    try:
        figs = os.path.join(root, "a", "b", "c", "figs")
        os.makedirs(figs)
        with open(os.path.join(figs, "fig1.py"), "w") as f:
            f.write(SAVES % "bench")
        subprocess.run(["/usr/bin/python3", "fig1.py"], cwd=figs, check=True, env=dict(os.environ, MPLBACKEND="Agg"))
        scripts = {"fig1.py": {"entry": "main", "stems": ["Fig1"]}}
        for i in range(SCRIPTS):
            name = "rt/s%03d.py" % i
            os.makedirs(os.path.join(figs, "rt"), exist_ok=True)
            with open(os.path.join(figs, name), "w") as f:
                f.write(PYPLOT)
            scripts[name] = {"entry": "main", "stems": ["rt%03d" % i]}
        with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
            json.dump({"version": 1, "scripts": scripts}, f)
        env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "config"),
                   QUORVEL_DATA_DIR=os.path.join(root, "data"), HOME=os.path.join(root, "home"),
                   QUORVEL_NO_UPDATE_CHECK="1", QUORVEL_ZUDIRUZ="0", MPLBACKEND="Agg")
        os.makedirs(env["HOME"])
        bindir = os.path.join(root, "bin")
        os.makedirs(bindir)
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write(STUB)
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        log = os.path.join(root, "browser.log")
        env["QUORVEL_TEST_BROWSER_LOG"] = log
        env["PATH"] = bindir + os.pathsep + env["PATH"]
        engine = Engine(env).wait_ready()
        try:
            jar = engine.sign_in()
            status, opened, _ = engine.json("POST", "/api/projects/open", body={"path": figs},
                                            headers={"Cookie": jar})
            pj = opened["id"]
            render_body = {"id": "Fig1.pdf", "patches": []}

            def render(cookie):
                status, body, _ = engine.json("POST", "/api/engine/render?pj=" + pj, body=render_body,
                                              headers={"Cookie": cookie}, timeout=300)
                assert status == 200, body

            render(jar)  # the worker warm for both sides
            handoff, direct = [], []
            for i in range(REPEAT):
                # A new title each time: both sides draw a figure not drawn before.
                render_body["patches"] = [{"gid": "axes_0.title", "prop": "text", "value": "h%d" % i}]
                seen = len(open(log).read().splitlines()) if os.path.exists(log) else 0
                t0 = time.perf_counter()
                proc = subprocess.Popen([CLI, "open", os.path.join(figs, "Fig1.pdf"), "--browser", "--port",
                                         str(engine.port), "--render-wait", "60", "--json"], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)

                def page():
                    while True:
                        lines = open(log).read().splitlines() if os.path.exists(log) else []
                        if len(lines) > seen:
                            break
                        time.sleep(0.01)
                    nonce = lines[-1].split("#dnonce=", 1)[1]
                    _, _, resp = engine.json("POST", "/api/session/bootstrap", body={"nonce": nonce})
                    render(resp.getheader("Set-Cookie").split(";", 1)[0])
                t = threading.Thread(target=page)
                t.start()
                out, err = proc.communicate(timeout=300)
                handoff.append(time.perf_counter() - t0)
                t.join()
                verdict = json.loads(out)["launch"]["render"]
                assert verdict["verified"], (out, err)
                render_body["patches"] = [{"gid": "axes_0.title", "prop": "text", "value": "d%d" % i}]
                t0 = time.perf_counter()
                render(jar)
                direct.append(time.perf_counter() - t0)
            print("open --browser to a verified verdict: median %.0f ms over %d" % (median_ms(handoff), REPEAT))
            print("anchor, the engine's own render of the figure: median %.0f ms" % median_ms(direct))
            assets, panels = [], []
            for _ in range(20):
                t0 = time.perf_counter()
                status, body, _ = engine.json("GET", "/api/runtime/assets?pj=" + pj, headers={"Cookie": jar},
                                              timeout=120)
                assets.append(time.perf_counter() - t0)
                assert status == 200, body
                t0 = time.perf_counter()
                status, body, _ = engine.json("GET", "/api/panels?pj=" + pj, headers={"Cookie": jar}, timeout=120)
                panels.append(time.perf_counter() - t0)
                assert status == 200, body
            print("GET /api/runtime/assets, %d scripts: median %.1f ms" % (SCRIPTS, median_ms(assets)))
            print("anchor, GET /api/panels of the same project: median %.1f ms" % median_ms(panels))
        finally:
            engine.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
