#!/usr/bin/env python3
"""/api/panels on projects of 200, 2,000 and 20,000 assets: opening the
project, the first listing after opening (cold: render child, readiness
facts and entry freshness not yet warm) and the listings after it (warm),
each beside the anchor measured in the same run: `find DIR -type f -printf
'%s %T@\\n'` over the same tree (median of interleaved rounds).

Usage: bench/panels_bench.py [BUILD_DIR] [WARM_RUNS] [SIZES] [FIXTURES]
  SIZES: comma-separated asset counts, default 200,2000,20000.
  FIXTURES: comma-separated, default mixed,halves.
Two builds (or many cold listings) compared run by run:
  bench/panels_bench.py --fixture DIR N FIXTURE   draws a fixture into DIR
  bench/panels_bench.py --cold-once CLI DIR       one engine on fresh folders
      opens DIR, lists it once (cold), prints "cold MS anchor MS" with a
      `find` walk of DIR measured just before the listing, and ends;
so that a timer of whole commands can interleave two engines' cold
listings of one tree, reading each run's line.
Fixture `mixed`: 40% PNG, 25% SVG, 20% PDF, 10% JPEG and 5% TIFF files in
folders of at most 100 files, plus scripts that draw 2% of the PDFs.
Fixture `halves`: half PDF, half PNG panels in the same folders, with 10
scripts that draw ten of the PDFs. Fixtures are drawn once by
/usr/bin/python3 with matplotlib and copied."""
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

DRAW = """import sys, matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
fig, ax = plt.subplots(figsize=(2, 1.5))
ax.plot([1, 3, 2])
for ext in ("png", "svg", "pdf", "jpg", "tif"):
    fig.savefig(sys.argv[1] + "/seed." + ext, dpi=60)
"""
SCRIPT = ("import matplotlib.pyplot as plt\n\ndef main():\n    fig, ax = plt.subplots()\n"
          "    ax.plot([1, 2])\n    fig.savefig('%s.pdf')\n")
# Fixture name -> (shares of each kind, number of scripts for n assets).
FIXTURES = {
    "mixed": ([("png", 0.40), ("svg", 0.25), ("pdf", 0.20), ("jpg", 0.10), ("tif", 0.05)], lambda n: max(1, n // 50)),
    "halves": ([("pdf", 0.5), ("png", 0.5)], lambda n: 10),
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def build_tree(seed, figs, n_assets, fixture):
    shares, scripts = FIXTURES[fixture]
    folders = max(20, n_assets // 100)
    n = 0
    for ext, share in shares:
        for i in range(int(n_assets * share)):
            folder = os.path.join(figs, "f%03d" % (n % folders))
            os.makedirs(folder, exist_ok=True)
            # Distinct names so that no raster hides behind a PDF twin.
            shutil.copyfile(os.path.join(seed, "seed." + ext), os.path.join(folder, "%s_%05d.%s" % (ext, i, ext)))
            n += 1
    for i in range(scripts(n_assets)):
        folder = os.path.join(figs, "f%03d" % (i % folders))
        with open(os.path.join(folder, "plot_%04d.py" % i), "w") as f:
            f.write(SCRIPT % ("pdf_%05d" % i))


def find_walk(figs):
    t0 = time.perf_counter()
    subprocess.run(["find", figs, "-type", "f", "-printf", "%s %T@\\n"], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


def draw_seed(seed):
    subprocess.run(["/usr/bin/python3", "-c", DRAW, seed], check=True)


class Engine:
    """An engine on fresh configuration and data folders under `home`,
    holding a session cookie."""

    def __init__(self, cli, home):
        env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(home, "c"), QUORVEL_DATA_DIR=os.path.join(home, "d"),
                   HOME=os.path.join(home, "home"), QUORVEL_NO_UPDATE_CHECK="1")
        os.makedirs(env["HOME"])
        self.port = free_port()
        self.proc = subprocess.Popen([cli, "--no-browser", "--port", str(self.port)], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.cookie = None
        try:
            url = None
            for raw in self.proc.stdout:
                line = raw.decode()
                if "#dnonce=" in line:
                    url = line.strip()
                    break
            nonce = url.split("#dnonce=", 1)[1]
            r, _ = self.call("POST", "/api/session/bootstrap", {"nonce": nonce})
            self.cookie = r.getheader("Set-Cookie").split(";", 1)[0]
        except BaseException:
            self.stop()
            raise

    def call(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=1800)
        hdrs = {"Host": "127.0.0.1:%d" % self.port}
        if self.cookie:
            hdrs["Cookie"] = self.cookie
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            hdrs["Content-Type"] = "application/json"
        c.request(method, path, body=data, headers=hdrs)
        r = c.getresponse()
        return r, r.read()

    def open(self, figs):
        r, data = self.call("POST", "/api/projects/open", {"path": os.path.abspath(figs)})
        assert r.status == 200, data
        return json.loads(data)["id"]

    def list(self, pj):
        t0 = time.perf_counter()
        r, data = self.call("GET", "/api/panels?pj=" + pj)
        took = time.perf_counter() - t0
        assert r.status == 200, data
        return took, data

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def run_size(cli, root, seed, n_assets, fixture, warm_runs):
    figs = os.path.join(root, "figs%d%s" % (n_assets, fixture))
    build_tree(seed, figs, n_assets, fixture)
    engine = Engine(cli, os.path.join(root, "s%d%s" % (n_assets, fixture)))
    try:
        anchors = [find_walk(figs) for _ in range(3)]
        t0 = time.perf_counter()
        pj = engine.open(figs)
        open_s = time.perf_counter() - t0
        cold, data = engine.list(pj)
        body = json.loads(data)
        warm = []
        for _ in range(warm_runs):
            anchors.append(find_walk(figs))
            warm.append(engine.list(pj)[0])
        anchor = statistics.median(anchors)
        w = statistics.median(warm)
        ms = lambda s: s * 1000.0
        print("%6d assets (%s): %d panels, %d unsupported" % (n_assets, fixture, len(body["panels"]), len(body["unsupported"])))
        print("        anchor find -type f -printf: %.1f ms (median of %d)" % (ms(anchor), len(anchors)))
        print("        open   %9.1f ms  %6.1fx anchor (goal 10x)" % (ms(open_s), open_s / anchor))
        print("        cold   %9.1f ms  %6.1fx anchor (goal 6x)" % (ms(cold), cold / anchor))
        print("        warm   %9.1f ms  %6.1fx anchor (goal 3x; median of %d, min %.1f ms)"
              % (ms(w), w / anchor, len(warm), ms(min(warm))))
        print("        per asset: open %.1f us, cold %.1f us, warm %.1f us"
              % (1e6 * open_s / n_assets, 1e6 * cold / n_assets, 1e6 * w / n_assets))
        sys.stdout.flush()
    finally:
        engine.stop()
        shutil.rmtree(figs, ignore_errors=True)


def cold_once(cli, figs):
    home = tempfile.mkdtemp(prefix="quorvel-panels-cold-")
    try:
        engine = Engine(cli, home)
        try:
            pj = engine.open(figs)
            anchor = find_walk(figs)
            cold = engine.list(pj)[0]
            print("cold %.1f anchor %.1f" % (cold * 1000.0, anchor * 1000.0))
        finally:
            engine.stop()
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--fixture":
        seed = tempfile.mkdtemp(prefix="quorvel-panels-seed-")
        try:
            draw_seed(seed)
            build_tree(seed, sys.argv[2], int(sys.argv[3]), sys.argv[4])
        finally:
            shutil.rmtree(seed, ignore_errors=True)
        return
    if len(sys.argv) == 4 and sys.argv[1] == "--cold-once":
        cold_once(os.path.abspath(sys.argv[2]), sys.argv[3])
        return
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    warm_runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    sizes = [int(s) for s in (sys.argv[3] if len(sys.argv) > 3 else "200,2000,20000").split(",")]
    fixtures = (sys.argv[4] if len(sys.argv) > 4 else "mixed,halves").split(",")
    cli = os.path.abspath(os.path.join(build, "quorvel-cli"))
    root = tempfile.mkdtemp(prefix="quorvel-panels-bench-")
    seed = os.path.join(root, "seed")
    os.makedirs(seed)
    draw_seed(seed)
    try:
        for fixture in fixtures:
            for n in sizes:
                run_size(cli, root, seed, n, fixture, warm_runs)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
