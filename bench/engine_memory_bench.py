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
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
quiet = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
cli = os.path.join(build, "quorvel-cli")

SCRIPT = ("import matplotlib.pyplot as plt\n\ndef main():\n    fig, ax = plt.subplots()\n"
          "    ax.plot([1, 2])\n    fig.savefig('fig.pdf')\n")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
    port = free_port()
    p = subprocess.Popen([cli, "--no-browser", "--port", str(port)], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    try:
        url = None
        for raw in p.stdout:
            line = raw.decode()
            if "#dnonce=" in line:
                url = line.strip()
                break

        def call(method, path, body=None, cookie=None):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
            hdrs = {"Host": "127.0.0.1:%d" % port}
            if cookie:
                hdrs["Cookie"] = cookie
            data = json.dumps(body).encode() if body is not None else None
            if data:
                hdrs["Content-Type"] = "application/json"
            c.request(method, path, body=data, headers=hdrs)
            r = c.getresponse()
            out = r.read()
            c.close()
            return r, out

        r, _ = call("POST", "/api/session/bootstrap", {"nonce": url.split("#dnonce=", 1)[1]})
        cookie = r.getheader("Set-Cookie").split(";", 1)[0]
        r, data = call("POST", "/api/projects/open", {"path": figs}, cookie)
        assert r.status == 200, data
        pj = json.loads(data)["id"]
        r, data = call("GET", "/api/panels?pj=" + pj, cookie=cookie)
        assert r.status == 200, data
        time.sleep(quiet)
        return memory_of(p.pid)
    finally:
        p.terminate()
        p.wait()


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
