#!/usr/bin/env python3
"""An idle engine with a 20,000-file project open: the engine's CPU time
(all threads, from /proc) over a quiet period, as a share of one core, while
only the project watcher runs. The anchor, measured in the same run: the
CPU share that one `find DIR -type f -printf '%s %T@\\n'` walk of the same
tree per watcher interval (2 s) would cost.

Usage: bench/idle_watch_bench.py [BUILD_DIR] [FILES] [SECONDS]
Files: one script in ten, the rest PDF, SVG and PNG outputs in 100 folders.
Goal: under 1% of a core."""
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
files = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 30
cli = os.path.join(build, "quorvel-cli")
INTERVAL = 2.0
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_project(figs):
    scripts = {}
    for i in range(files):
        folder = os.path.join(figs, "panel%d" % (i % 100))
        os.makedirs(folder, exist_ok=True)
        stem = "fig%d" % i
        kind = i % 10
        if kind == 0:
            with open(os.path.join(folder, stem + ".py"), "w") as f:
                f.write("import matplotlib.pyplot as plt\nplt.savefig('%s.pdf')\n" % stem)
            scripts["panel%d/%s.py" % (i % 100, stem)] = {"entry": "__main__", "stems": [stem]}
        elif kind in (1, 2, 3):
            with open(os.path.join(folder, stem + ".svg"), "w") as f:
                f.write('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>')
        elif kind == 4:
            with open(os.path.join(folder, stem + ".png"), "wb") as f:
                f.write(b"\x89PNG\r\n\x1a\n")
        else:
            with open(os.path.join(folder, stem + ".pdf"), "wb") as f:
                f.write(b"%PDF-1.4\n")
    with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
        json.dump({"version": 1, "scripts": scripts}, f)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def main():
    root = tempfile.mkdtemp(prefix="quorvel-idle-bench-")
    figs = os.path.join(root, "figs")
    make_project(figs)
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "c"), QUORVEL_DATA_DIR=os.path.join(root, "d"),
               HOME=os.path.join(root, "home"), QUORVEL_NO_UPDATE_CHECK="1")
    os.makedirs(env["HOME"])
    port = free_port()
    p = subprocess.Popen([cli, "--no-browser", "--port", str(port)], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    try:
        for raw in p.stdout:
            line = raw.decode()
            if "#dnonce=" in line:
                nonce = line.strip().split("#dnonce=", 1)[1]
                break

        def call(method, path, body=None, cookie=None):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
            hdrs = {"Host": "127.0.0.1:%d" % port, "Content-Type": "application/json"}
            if cookie:
                hdrs["Cookie"] = cookie
            c.request(method, path, body=json.dumps(body).encode() if body is not None else None, headers=hdrs)
            r = c.getresponse()
            return r, r.read()

        r, _ = call("POST", "/api/session/bootstrap", {"nonce": nonce})
        cookie = r.getheader("Set-Cookie").split(";", 1)[0]
        r, data = call("POST", "/api/projects/open", {"path": figs}, cookie)
        assert r.status == 200, data
        time.sleep(5)  # the opening's own work settles
        c0, t0 = cpu_seconds(p.pid), time.monotonic()
        time.sleep(seconds)
        c1, t1 = cpu_seconds(p.pid), time.monotonic()
        share = (c1 - c0) / (t1 - t0)
        # The anchor: a find walk of the tree once per interval.
        walks = []
        for _ in range(5):
            before = os.times()
            subprocess.run(["find", figs, "-type", "f", "-printf", "%s %T@\\n"], check=True,
                           stdout=subprocess.DEVNULL)
            after = os.times()
            walks.append((after.children_user - before.children_user) + (after.children_system - before.children_system))
        walks.sort()
        anchor = walks[len(walks) // 2] / INTERVAL
        print("%d files, idle for %.0f s" % (files, t1 - t0))
        print("    anchor: find -type f -printf once per %.0f s = %.2f%% of a core" % (INTERVAL, 100 * anchor))
        print("    idle engine: %.2f%% of a core (goal under 1%%) %s"
              % (100 * share, "met" if share < 0.01 else "not met"))
    finally:
        p.terminate()
        p.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
