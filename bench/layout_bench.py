#!/usr/bin/env python3
"""Layout document timings against a real engine on loopback.

- autosave: 200 saves of a 1 MB layout document (PUT /api/autosave), median
  and p99; anchor: the same bytes written atomically by Python in the same
  folder (temporary file, fsync, rename, folder fsync), 200 times.
- open: GET /api/layouts/<name> of a layout of 30 panels, median of 50;
  anchor: GET /api/version on the same connection kind.
- versions: POST /api/versions/<doc> of a 1 MB document with 1 and with 120
  versions present, median of 20 each; anchor: the atomic write above.

Usage: bench/layout_bench.py [BUILD_DIR]"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build"))
os.environ["QUORVEL_BUILD_DIR"] = build

import harness  # noqa: E402
from engine import Engine  # noqa: E402

harness.CLI = os.path.join(build, "quorvel-cli")


def doc_of(size, panels=0, tag=0):
    objects = [{"id": "p%d" % i, "type": "panel", "fileId": "fig%02d.png" % i, "x": 5 + i, "y": 5 + i, "w": 40,
                "h": 30} for i in range(panels)]
    d = {"schema": 2, "page": {"w": 180, "h": 120}, "objects": objects, "tag": tag}
    pad = size - len(json.dumps(d))
    d["pad"] = "x" * max(0, pad)
    return d


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def atomic_write(path, data):
    tmp = path + ".bench.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, data)
    os.fsync(fd)
    os.close(fd)
    os.rename(tmp, path)
    dfd = os.open(os.path.dirname(path), os.O_RDONLY)
    os.fsync(dfd)
    os.close(dfd)


def main():
    root = tempfile.mkdtemp(prefix="quorvel-layout-bench-")
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "config"), QUORVEL_DATA_DIR=os.path.join(root, "data"),
               QUORVEL_NO_UPDATE_CHECK="1", HOME=os.path.join(root, "home"))
    os.makedirs(env["HOME"])
    engine = Engine(env).wait_ready()
    try:
        cookie = engine.sign_in()

        def call(method, path, body=None):
            t0 = time.perf_counter()
            resp, data = engine.request(method, path, body=body, headers={"Cookie": cookie,
                                                                         "Content-Type": "application/json"}, timeout=60)
            dt = time.perf_counter() - t0
            assert resp.status == 200, (resp.status, data[:200])
            return dt

        bodies = [json.dumps(doc_of(1000000, tag=i)).encode() for i in range(2)]
        saves = [call("PUT", "/api/autosave/bench", bodies[i % 2]) for i in range(200)]
        slot_dir = os.path.join(env["QUORVEL_DATA_DIR"], "layouts", "_autosave")
        anchor = []
        for i in range(200):
            t0 = time.perf_counter()
            atomic_write(os.path.join(slot_dir, "anchor.json"), bodies[i % 2])
            anchor.append(time.perf_counter() - t0)
        print("autosave of 1 MB: median %.1f ms, p99 %.1f ms (200 saves)" % (statistics.median(saves) * 1e3,
                                                                              pct(saves, 99) * 1e3))
        print("  anchor, atomic write of the same bytes: median %.1f ms, p99 %.1f ms" %
              (statistics.median(anchor) * 1e3, pct(anchor, 99) * 1e3))

        call("POST", "/api/layouts/Thirty", json.dumps(doc_of(20000, panels=30)).encode())
        opens = [call("GET", "/api/layouts/Thirty") for _ in range(50)]
        versions = [call("GET", "/api/version") for _ in range(50)]
        print("open a layout of 30 panels: median %.2f ms (50 reads)" % (statistics.median(opens) * 1e3))
        print("  anchor, GET /api/version: median %.2f ms" % (statistics.median(versions) * 1e3))

        def vbody(i, size=1000000):
            return json.dumps({"doc": doc_of(size, tag=i), "auto": False}).encode()

        resp, _ = engine.request("POST", "/api/versions/bench1", body=vbody(0),
                                 headers={"Cookie": cookie, "Content-Type": "application/json"})
        if resp.status != 200:
            print("versions: no version routes in this build (%d)" % resp.status)
            return
        few = []
        for i in range(20):
            t0 = time.perf_counter()
            resp, data = engine.request("POST", "/api/versions/bench1", body=vbody(i + 1),
                                        headers={"Cookie": cookie, "Content-Type": "application/json"})
            few.append(time.perf_counter() - t0)
            vid = json.loads(data)["version"]["id"]
            call("DELETE", "/api/versions/bench1/" + vid)  # back to one version
        for i in range(119):
            call("POST", "/api/versions/bench120", vbody(i, 10000))
        many = [call("POST", "/api/versions/bench120", vbody(1000 + i)) for i in range(20)]
        print("version append of 1 MB with 1 version present: median %.1f ms; with 120: median %.1f ms" %
              (statistics.median(few) * 1e3, statistics.median(many) * 1e3))
        print("  anchor, atomic write of 1 MB: median %.1f ms" % (statistics.median(anchor) * 1e3))
    finally:
        engine.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
