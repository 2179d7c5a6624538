#!/usr/bin/env python3
"""What choosing a project's interpreter costs.

1. Probe times (build/envresolve-bench): the health probe of the built-in
   runtime and of a project venv, first call and median of later calls,
   beside a bare start of the same interpreter importing matplotlib; and the
   worker resolution of a project whose record names the venv, first call
   (one matplotlib check in a child) and cached calls.
2. The warm render cost of the environment decision: one engine, two
   projects with the same script, one rendered by the built-in runtime and
   one by its own .venv (remembered for the project); warm one-patch renders
   of the two alternate so that both see the same machine load.

Usage: bench/environment_bench.py [BUILD_DIR] [ROUNDS]
Goal: once decided, the .venv project's warm render median within 2% of the
built-in runtime project's, measured in the same run."""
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
os.environ["QUORVEL_BUILD_DIR"] = build

from engine import Engine  # noqa: E402
from benchprogram import bench_program  # noqa: E402

SCRIPT = '''import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([0, 1, 2, 3], [0, 1, 4, 9])
    ax.set_title("bench")
    fig.savefig("fig.pdf")
'''


def title_gid(manifest):
    for el in manifest.get("elements", []):
        for e in el.get("editable", []):
            if e.get("prop") == "text" and e.get("value") == "bench":
                return el["gid"]
    raise AssertionError("no title element in the manifest")


def project(root, name, venv):
    figs = os.path.join(root, name)
    os.makedirs(figs)
    with open(os.path.join(figs, "fig.py"), "w") as f:
        f.write(SCRIPT)
    with open(os.path.join(figs, "fig.pdf"), "wb") as f:
        f.write(b"%PDF-1.4\n")
    with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
        json.dump({"scripts": {"fig.py": {"entry": "main", "cost": "light", "stems": ["fig"]}}}, f)
    if venv:
        subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", "--system-site-packages",
                        os.path.join(figs, ".venv")], check=True)
    return figs


def main():
    subprocess.run([bench_program(build, "envresolve-bench"), build, "10"], check=True)
    root = tempfile.mkdtemp(prefix="qv-env-bench-")
    plain = project(root, "plain", False)
    venv = project(root, "withvenv", True)
    config = os.path.join(root, "c")
    os.makedirs(config)
    with open(os.path.join(config, "config.json"), "w") as f:
        json.dump({"projects": {venv: {"environment": {
            "automatic": False, "trigger": "user_selected", "module": "", "python_relative": ".venv/bin/python"}}}}, f)
    home = os.path.join(root, "home")
    os.makedirs(home)
    env = dict(os.environ, QUORVEL_CONFIG_DIR=config, QUORVEL_DATA_DIR=os.path.join(root, "d"), HOME=home,
               QUORVEL_NO_UPDATE_CHECK="1", MPLBACKEND="Agg", QUORVEL_ZUDIRUZ="0")
    eng = Engine(env).wait_ready()
    try:
        jar = eng.sign_in()
        ids = {}
        for figs in (plain, venv):
            status, opened, _ = eng.json("POST", "/api/projects/open", body={"path": figs}, headers={"Cookie": jar})
            assert status == 200, opened
            ids[figs] = opened["id"]

        def render(figs, patches=()):
            t0 = time.perf_counter()
            status, body, _ = eng.json("POST", "/api/engine/render?pj=" + ids[figs],
                                       body={"id": "fig.pdf", "patches": list(patches)},
                                       headers={"Cookie": jar}, timeout=300)
            assert status == 200, body
            return (time.perf_counter() - t0) * 1000.0, body

        gids = {}
        for figs in (plain, venv):
            _ms, first = render(figs)
            gids[figs] = title_gid(first["manifest"])
        times = {plain: [], venv: []}
        stages = {plain: {}, venv: {}}
        for i in range(rounds + 5):
            for figs in ((plain, venv) if i % 2 == 0 else (venv, plain)):
                ms, body = render(figs, [{"gid": gids[figs], "prop": "text", "value": "t%d" % i}])
                if i >= 5:
                    times[figs].append(ms)
                    for k, val in body.get("timings", {}).items():
                        if isinstance(val, (int, float)):
                            stages[figs].setdefault(k, []).append(val)
        p, v = statistics.median(times[plain]), statistics.median(times[venv])
        print("warm one-patch render: .venv project %.1f ms, built-in runtime project %.1f ms (anchor): "
              "%+.1f%% (goal within 2%%) %s" % (v, p, (v / p - 1) * 100, "met" if v <= 1.02 * p else "not met"))
        for figs, label in ((venv, ".venv"), (plain, "built-in")):
            print("    %s stages (medians, ms): " % label + ", ".join(
                "%s %.1f" % (k, statistics.median(x)) for k, x in sorted(stages[figs].items())))
    finally:
        eng.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
