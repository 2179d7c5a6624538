#!/usr/bin/env python3
"""/api/panels on a project of 2,000 assets: the first listing after opening
(cold: render child, readiness facts and entry freshness not yet warm) and
the listings after it (warm).

Usage: bench/panels_bench.py [BUILD_DIR] [WARM_RUNS]
Assets: 800 PNG, 500 SVG, 400 PDF, 200 JPEG and 100 TIFF files in 20
folders, 40 scripts that draw 40 of the PDFs. Fixtures are drawn once by
/usr/bin/python3 with matplotlib and copied."""
import http.client
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
warm_runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
cli = os.path.abspath(os.path.join(build, "quorvel-cli"))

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
COUNTS = {"png": 800, "svg": 500, "pdf": 400, "jpg": 200, "tif": 100}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    root = tempfile.mkdtemp(prefix="quorvel-panels-bench-")
    seed = os.path.join(root, "seed")
    figs = os.path.join(root, "figs")
    os.makedirs(seed)
    subprocess.run(["/usr/bin/python3", "-c", DRAW, seed], check=True)
    n = 0
    for ext, count in COUNTS.items():
        for i in range(count):
            folder = os.path.join(figs, "f%02d" % (n % 20))
            os.makedirs(folder, exist_ok=True)
            # Distinct names so that no raster hides behind a PDF twin.
            shutil.copy(os.path.join(seed, "seed." + ext), os.path.join(folder, "%s_%04d.%s" % (ext, i, ext)))
            n += 1
    for i in range(40):
        folder = os.path.join(figs, "f%02d" % (i % 20))
        with open(os.path.join(folder, "plot_%02d.py" % i), "w") as f:
            f.write(SCRIPT % ("pdf_%04d" % i))
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "c"), QUORVEL_DATA_DIR=os.path.join(root, "d"),
               HOME=os.path.join(root, "home"), QUORVEL_NO_UPDATE_CHECK="1")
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
        nonce = url.split("#dnonce=", 1)[1]

        def call(method, path, body=None, cookie=None):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
            hdrs = {"Host": "127.0.0.1:%d" % port}
            if cookie:
                hdrs["Cookie"] = cookie
            data = None
            if body is not None:
                data = json.dumps(body).encode()
                hdrs["Content-Type"] = "application/json"
            c.request(method, path, body=data, headers=hdrs)
            r = c.getresponse()
            return r, r.read()

        r, _ = call("POST", "/api/session/bootstrap", {"nonce": nonce})
        cookie = r.getheader("Set-Cookie").split(";", 1)[0]
        t0 = time.perf_counter()
        r, data = call("POST", "/api/projects/open", {"path": figs}, cookie)
        open_s = time.perf_counter() - t0
        assert r.status == 200, data
        pj = json.loads(data)["id"]
        t0 = time.perf_counter()
        r, data = call("GET", "/api/panels?pj=" + pj, cookie=cookie)
        cold = time.perf_counter() - t0
        body = json.loads(data)
        assert r.status == 200, body
        warm = []
        for _ in range(warm_runs):
            t0 = time.perf_counter()
            r, data = call("GET", "/api/panels?pj=" + pj, cookie=cookie)
            warm.append(time.perf_counter() - t0)
            assert r.status == 200
        print("assets: %d panels, %d unsupported; open %.2f s" % (len(body["panels"]), len(body["unsupported"]), open_s))
        print("/api/panels cold: %.2f s" % cold)
        print("/api/panels warm: median %.2f s (min %.2f, %d runs)" % (statistics.median(warm), min(warm), len(warm)))
    finally:
        p.terminate()
        p.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
