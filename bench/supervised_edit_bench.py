#!/usr/bin/env python3
"""Editing 4 and 6 panels in turn: one-patch renders through
POST /api/engine/render, panel after panel, on an engine whose pool runs
supervised sessions (quorvel-zudiruz) beside the anchor measured in the same
run: an engine with direct workers (QUORVEL_ZUDIRUZ=0) on a copy of the same
project. Rounds are interleaved so that both see the same machine load.
Every process of the run is held to one CPU, the first this process may
use unless CPU is given: the CPUs of a virtual machine can differ in speed
by tens of percent, and the two engines on different CPUs would compare
the CPUs.

Usage: bench/supervised_edit_bench.py [BUILD_DIR] [ROUNDS] [PANEL_COUNTS] [CPU]
  PANEL_COUNTS: comma-separated, default 4,6.
Goal: the supervised median per edit within 1.1x of the direct median."""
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
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 6
counts = [int(c) for c in (sys.argv[3] if len(sys.argv) > 3 else "4,6").split(",")]
cpu = int(sys.argv[4]) if len(sys.argv) > 4 else min(os.sched_getaffinity(0))
os.sched_setaffinity(0, {cpu})  # inherited by every process started below
cli = os.path.join(build, "quorvel-cli")

SCRIPT = '''import matplotlib
import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([0, 1, 2], [0, {k}, 4])
    ax.set_title("title {stem}")
    fig.savefig("{stem}.pdf")
'''


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Engine:
    def __init__(self, root, figs, supervised):
        env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "c"), QUORVEL_DATA_DIR=os.path.join(root, "d"),
                   HOME=os.path.join(root, "home"), QUORVEL_NO_UPDATE_CHECK="1")
        env.pop("QUORVEL_MAX_ALIVE", None)
        if not supervised:
            env["QUORVEL_ZUDIRUZ"] = "0"
        os.makedirs(env["HOME"], exist_ok=True)
        self.port = free_port()
        self.proc = subprocess.Popen([cli, "--no-browser", "--port", str(self.port)], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        for raw in self.proc.stdout:
            line = raw.decode()
            if "#dnonce=" in line:
                nonce = line.strip().split("#dnonce=", 1)[1]
                break
        r, _ = self.call("POST", "/api/session/bootstrap", {"nonce": nonce})
        self.cookie = r.getheader("Set-Cookie").split(";", 1)[0]
        r, data = self.call("POST", "/api/projects/open", {"path": figs})
        assert r.status == 200, data
        self.pj = json.loads(data)["id"]

    def call(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=300)
        hdrs = {"Host": "127.0.0.1:%d" % self.port}
        if getattr(self, "cookie", None):
            hdrs["Cookie"] = self.cookie
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            hdrs["Content-Type"] = "application/json"
        c.request(method, path, body=data, headers=hdrs)
        r = c.getresponse()
        return r, r.read()

    def render(self, panel, patches=()):
        r, data = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": panel, "patches": list(patches)})
        assert r.status == 200, data
        return json.loads(data)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def title_gid(manifest, title):
    found = []

    def walk(node):
        if isinstance(node, dict):
            for entry in node.get("editable") or []:
                if isinstance(entry, dict) and entry.get("prop") == "text" and entry.get("value") == title:
                    found.append(node.get("gid"))
            for v in node.values():
                walk(v)
        elif isinstance(node, list):
            for v in node:
                walk(v)
    walk(manifest)
    return found[0]


def make_project(figs, n):
    os.makedirs(figs)
    scripts = {}
    for i in range(n):
        stem = "panel_%d" % i
        with open(os.path.join(figs, stem + ".py"), "w") as f:
            f.write(SCRIPT.format(stem=stem, k=i + 1))
        scripts[stem + ".py"] = {"entry": "main", "cost": "light", "stems": [stem]}
        with open(os.path.join(figs, stem + ".pdf"), "wb") as f:
            f.write(b"%PDF-1.4\n")
    with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
        json.dump({"scripts": scripts}, f)


def run(n):
    root = tempfile.mkdtemp(prefix="quorvel-edit-bench-")
    engines = {}
    try:
        for mode in ("supervised", "direct"):
            figs = os.path.join(root, mode, "figs")
            make_project(figs, n)
            engines[mode] = Engine(os.path.join(root, mode), figs, mode == "supervised")
        gids = {}
        for mode, e in engines.items():
            for i in range(n):
                panel = "panel_%d.pdf" % i
                gids[mode, i] = title_gid(e.render(panel)["manifest"], "title panel_%d" % i)
        times = {mode: [] for mode in engines}
        for r in range(rounds):
            for mode in (("supervised", "direct") if r % 2 == 0 else ("direct", "supervised")):
                e = engines[mode]
                for i in range(n):
                    patch = [{"gid": gids[mode, i], "prop": "text", "value": "edit %d" % r}]
                    t0 = time.perf_counter()
                    e.render("panel_%d.pdf" % i, patch)
                    times[mode].append(time.perf_counter() - t0)
        sup = statistics.median(times["supervised"])
        direct = statistics.median(times["direct"])
        print("%d panels in turn, %d edits each way:" % (n, len(times["direct"])))
        print("    anchor direct workers: %.1f ms per edit (median)" % (direct * 1000))
        print("    supervised:            %.1f ms per edit (median)  %.2fx anchor (goal 1.1x) %s"
              % (sup * 1000, sup / direct, "met" if sup <= 1.1 * direct else "not met"))
        sys.stdout.flush()
    finally:
        for e in engines.values():
            e.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    print("all processes on CPU %d" % cpu)
    for n in counts:
        run(n)


if __name__ == "__main__":
    main()
