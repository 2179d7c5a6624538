#!/usr/bin/env python3
"""The memory of an idle engine: started in browser mode on a fresh data
folder, signed in, one small project opened and its panels listed (what the
interface asks first), then left alone; its resident and proportional set
sizes (/proc/PID/status VmRSS, smaps_rollup Pss) after a quiet period,
median of rounds, each on a fresh engine. Beside it, from the same run, the
resident size of a bare interpreter (`/usr/bin/python3 -c pass`-like
sleeping child), which no engine figure should be read against: the goal
is absolute.

Usage: bench/engine_memory_bench.py [BUILD_DIR] [ROUNDS] [QUIET_SECONDS]
Goal: at most 32 MB resident."""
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
os.environ["QUORVEL_BUILD_DIR"] = build
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
quiet = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0

from engine import Engine  # noqa: E402

SCRIPT = ("import matplotlib.pyplot as plt\n\ndef main():\n    fig, ax = plt.subplots()\n"
          "    ax.plot([1, 2])\n    fig.savefig('fig.pdf')\n")


def memory_of(pid):
    rss = pss = None
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024.0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return rss, pss


def one_round(root, k):
    figs = os.path.join(root, "figs%d" % k)
    os.makedirs(figs)
    with open(os.path.join(figs, "plot.py"), "w") as f:
        f.write(SCRIPT)
    subprocess.run(["/usr/bin/python3", "-c", "import runpy; runpy.run_path('plot.py')['main']()"], cwd=figs,
                   check=True, env=dict(os.environ, MPLBACKEND="Agg"))
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "c%d" % k), QUORVEL_DATA_DIR=os.path.join(root, "d%d" % k),
               HOME=os.path.join(root, "home%d" % k), QUORVEL_NO_UPDATE_CHECK="1")
    os.makedirs(env["HOME"])
    engine = Engine(env).wait_ready()
    try:
        cookie = engine.sign_in()
        status, opened, _ = engine.json("POST", "/api/projects/open", body={"path": figs}, headers={"Cookie": cookie},
                                        timeout=300)
        assert status == 200, opened
        status, listed, _ = engine.json("GET", "/api/panels?pj=" + opened["id"], headers={"Cookie": cookie},
                                        timeout=300)
        assert status == 200, listed
        time.sleep(quiet)
        return memory_of(engine.proc.pid)
    finally:
        engine.stop()


def main():
    root = tempfile.mkdtemp(prefix="quorvel-memory-bench-")
    try:
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
        rss, pss, anchors = [], [], []
        for k in range(rounds):
            r, s = one_round(root, k)
            rss.append(r)
            if s is not None:
                pss.append(s)
            child = subprocess.Popen(["/usr/bin/python3", "-c", "import time; time.sleep(3)"])
            time.sleep(1.0)
            anchors.append(memory_of(child.pid)[0])
            child.wait()
        print("idle engine: VmRSS median %.1f MB (min %.1f, max %.1f), Pss median %s MB; goal at most 32 MB"
              % (statistics.median(rss), min(rss), max(rss),
                 "%.1f" % statistics.median(pss) if pss else "n/a"))
        print("a bare /usr/bin/python3 for comparison: VmRSS median %.1f MB" % statistics.median(anchors))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
