#!/usr/bin/env python3
"""A one-patch re-render through a native session at a barrier, through the
real engine's render route.

  bench/native_session_bench.py [BUILD_DIR] [ROUNDS]

The engine runs in browser mode on fresh folders; `quorvel-cli run
--x-no-desktop` runs a matplotlib script in /usr/bin/python3 and the bench
approves it, builds its figures at the first barrier and then times ROUNDS
one-patch renders of the bound figure (POST /api/engine/render, median and
p90). Anchor, in the same run: the same script registered a second time and
rendered with the same patch by a safe worker of the engine's pool, warm.
The SVG of the last edit is compared between the two (ids and the
date aside)."""
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
os.environ["QUORVEL_BUILD_DIR"] = build
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from engine import Engine  # noqa: E402

CLI = os.path.join(build, "quorvel-cli")
PYTHON = "/usr/bin/python3"
SCRIPT = textwrap.dedent('''\
    import numpy as np
    import matplotlib.pyplot as plt
    x = np.linspace(0, 10, 400)
    fig, ax = plt.subplots(figsize=(6, 4))
    for k in range(3):
        ax.plot(x, np.sin(x + k), label="series %d" % k)
    ax.set_xlabel("time")
    ax.set_ylabel("value")
    ax.set_title("bench")
    ax.legend()
    plt.show()
''')


def title_gid(manifest):
    found = []

    def walk(node):
        if isinstance(node, dict):
            for e in node.get("editable") or []:
                if isinstance(e, dict) and e.get("prop") == "text" and e.get("value") == "bench":
                    found.append(node.get("gid"))
            for v in node.values():
                walk(v)
        elif isinstance(node, list):
            for v in node:
                walk(v)
    walk(manifest)
    return found[0]


def main():
    root = tempfile.mkdtemp(prefix="quorvel-native-bench-")
    try:
        figs = os.path.join(root, "figs")
        os.makedirs(figs)
        for name in ("fig.py", "safe.py"):
            with open(os.path.join(figs, name), "w") as f:
                f.write(SCRIPT)
        with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
            json.dump({"scripts": {"fig.py": {"stems": ["fig"]}, "safe.py": {"stems": ["safe"]}}}, f)
        env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "config"),
                   QUORVEL_DATA_DIR=os.path.join(root, "data"), HOME=os.path.join(root, "home"),
                   QUORVEL_NO_UPDATE_CHECK="1", QUORVEL_ZUDIRUZ="0")
        os.makedirs(env["HOME"])
        engine = Engine(env).wait_ready()
        try:
            jar = engine.sign_in()

            def call(method, path, body=None):
                status, data, _ = engine.json(method, path, body=body, headers={"Cookie": jar}, timeout=300)
                if status != 200:
                    raise SystemExit("%s %s: %s %s" % (method, path, status, data))
                return data

            pj = call("POST", "/api/projects/open", {"path": figs})["id"]
            proc = subprocess.Popen([CLI, "run", "--x-no-desktop", "--project", figs, "--", PYTHON, "fig.py"],
                                    env=env, cwd=figs, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    stdin=subprocess.DEVNULL)
            native_dir = os.path.join(env["QUORVEL_DATA_DIR"], "session", "native")
            while not glob.glob(os.path.join(native_dir, "*.json")):
                time.sleep(0.02)
            nid = os.path.basename(glob.glob(os.path.join(native_dir, "*.json"))[0])[:-5]
            sid = call("POST", "/api/native/pending/%s/approve" % nid, {})["session"]["session_id"]
            while call("GET", "/api/native/sessions/" + sid)["session"]["state"] != "barrier":
                time.sleep(0.02)
            call("POST", "/api/native/sessions/%s/build" % sid)

            def measure(asset):
                first = call("POST", "/api/engine/render?pj=" + pj, {"id": asset, "patches": []})
                gid = title_gid(first["manifest"])
                times = []
                svg = None
                for i in range(rounds):
                    patch = [{"gid": gid, "prop": "text", "value": "edit %d" % (i % 2)}]
                    t0 = time.perf_counter()
                    out = call("POST", "/api/engine/render?pj=" + pj,
                               {"id": asset, "patches": patch, "inline_svg": i == rounds - 1})
                    times.append((time.perf_counter() - t0) * 1000)
                    svg = out.get("svg", svg)
                return times, svg

            native_ms, native_svg = measure("runtime:fig.py#fig")
            safe_ms, safe_svg = measure("runtime:safe.py#safe")
            call("POST", "/api/native/sessions/%s/continue" % sid)
            while call("GET", "/api/native/sessions/" + sid)["session"]["state"] not in ("ended", "failed"):
                if call("GET", "/api/native/sessions/" + sid)["session"]["state"] == "barrier":
                    call("POST", "/api/native/sessions/%s/continue" % sid)
                time.sleep(0.05)
            proc.wait(60)
        finally:
            engine.stop()

        def strip(svg):
            svg = re.sub(r"<dc:date>[^<]*</dc:date>", "", svg or "")
            return re.sub(r'(id|href|clip-path)="[^"]*"', "", svg)

        def fmt(ms):
            return "median %.1f ms, p90 %.1f ms" % (statistics.median(ms), sorted(ms)[int(len(ms) * 0.9) - 1])

        print("one-patch re-render, %d rounds, through POST /api/engine/render" % rounds)
        print("  native session at a barrier: " + fmt(native_ms))
        print("  safe worker (anchor):        " + fmt(safe_ms))
        print("  same SVG (ids, date aside):  %s" % (strip(native_svg) == strip(safe_svg)))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
