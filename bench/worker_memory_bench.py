#!/usr/bin/env python3
"""Resident memory of warm workers: one, then four (four figures of four
scripts, each rendered once through POST /api/engine/render on the real
engine), against /usr/bin/python3 with matplotlib holding the same figure
(the script run, the figure drawn once as SVG, the process kept alive),
one and four of them, measured in the same run (VmRSS summed over the
processes, after the renders settle). Two anchors: the script with its
savefig made a no-op (the interpreter holding the figure only), and the
script as it is, writing its PDF as the worker's build does (the PDF
writer brings fontTools and its caches).

Usage: bench/worker_memory_bench.py [BUILD_DIR]
Goals: one worker <= 1.1x one interpreter; four <= 1.3x four."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
os.environ["QUORVEL_BUILD_DIR"] = build

from engine import Engine  # noqa: E402

SCRIPT = '''import numpy as np
import matplotlib.pyplot as plt


def main():
    fig, axes = plt.subplots(1, 2, figsize=(6, 3))
    x = np.linspace(0, 10, 400)
    for k, ax in enumerate(axes):
        ax.plot(x, np.sin(x + %d + k), label="sin")
        ax.plot(x, np.cos(x + k), label="cos")
        ax.set_title("panel %%d" %% k)
        ax.legend()
    fig.savefig("fig%d.pdf")
'''

HOLDER = r'''
import io, sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import matplotlib.figure
ns = {"__name__": "holder"}
exec(compile(open(sys.argv[1]).read(), sys.argv[1], "exec"), ns)
original = matplotlib.figure.Figure.savefig
matplotlib.figure.Figure.savefig = lambda *a, **k: None
ns["main"]()
matplotlib.figure.Figure.savefig = original
plt.gcf().savefig(io.BytesIO(), format="svg")
print("ready", flush=True)
sys.stdin.read()
'''


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def workers_of(figs):
    """The worker processes serving this run's project: worker.py with its
    figures folder (the pool starts them outside the engine's own tree)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if any(a.endswith(b"worker.py") for a in argv) and figs.encode() in argv:
            found.append(int(name))
    return found


def holders(figs, n, env, saving=False):
    code = HOLDER.replace("matplotlib.figure.Figure.savefig = lambda *a, **k: None\n", "") if saving else HOLDER
    procs = []
    for k in range(n):
        p = subprocess.Popen(["/usr/bin/python3", "-B", "-c", code, os.path.join(figs, "fig%d.py" % k)], cwd=figs,
                             env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert p.stdout.readline().strip() == "ready"
        procs.append(p)
    time.sleep(1)
    total = sum(rss_kb(p.pid) for p in procs)
    for p in procs:
        p.stdin.close()
        p.wait()
    return total


def main():
    root = tempfile.mkdtemp(prefix="qv-worker-mem-")
    figs = os.path.join(root, "figs")
    os.makedirs(figs)
    scripts = {}
    for k in range(4):
        with open(os.path.join(figs, "fig%d.py" % k), "w") as f:
            f.write(SCRIPT % (k, k))
        with open(os.path.join(figs, "fig%d.pdf" % k), "wb") as f:
            f.write(b"%PDF-1.4\n")
        scripts["fig%d.py" % k] = {"entry": "main", "cost": "light", "stems": ["fig%d" % k]}
    with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
        json.dump({"scripts": scripts}, f)
    home = os.path.join(root, "home")
    os.makedirs(home)
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "c"), QUORVEL_DATA_DIR=os.path.join(root, "d"),
               HOME=home, QUORVEL_NO_UPDATE_CHECK="1", MPLBACKEND="Agg", QUORVEL_ZUDIRUZ="0")
    eng = Engine(env).wait_ready()
    try:
        jar = eng.sign_in()
        status, opened, _ = eng.json("POST", "/api/projects/open", body={"path": figs}, headers={"Cookie": jar})
        assert status == 200, opened
        pj = opened["id"]
        rows = []
        for k in range(4):
            status, body, _ = eng.json("POST", "/api/engine/render?pj=" + pj, body={"id": "fig%d.pdf" % k},
                                       headers={"Cookie": jar}, timeout=300)
            assert status == 200, body
            if k in (0, 3):
                time.sleep(2)
                ws = workers_of(figs)
                rows.append((k + 1, len(ws), sum(rss_kb(p) for p in ws)))
    finally:
        eng.stop()
    plain = [holders(figs, n, env) for n in (1, 4)]
    saving = [holders(figs, n, env, True) for n in (1, 4)]
    for (figures, n, kb), p, s, goal in zip(rows, plain, saving, (1.1, 1.3)):
        print("%d figure(s): %d worker(s) %.1f MB; interpreters holding the same figures %.1f MB: %.2fx (goal %.1fx); "
              "running the scripts as they are (PDF written) %.1f MB: %.2fx"
              % (figures, n, kb / 1024, p / 1024, kb / p, goal, s / 1024, kb / s))
    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
