#!/usr/bin/env python3
"""GET /api/versions/<doc> on a timeline of 120 kept versions (60 automatic,
60 named, every one a slightly different document), for documents of 100
and 600 elements, against reading and parsing every file of the version
store in Python (json.loads of each envelope's head line and document),
measured in the same run: interleaved rounds, medians of wall time. The
listing should stay flat in the size of the documents.

Usage: bench/versions_bench.py [BUILD_DIR] [ROUNDS] [SIZES]
  SIZES: comma-separated element counts, default 100,600 (the largest that keeps 120 versions
  within the timeline's byte budget)."""
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
sizes = [int(s) for s in (sys.argv[3] if len(sys.argv) > 3 else "100,600").split(",")]
os.environ["QUORVEL_BUILD_DIR"] = build

from engine import Engine  # noqa: E402


def document(n, tag=0):
    """A canvas of n elements: panels (a third), texts and shapes, with the
    fields the editor writes."""
    objects = []
    for i in range(n):
        base = {"id": "o%05d" % i, "x": 3.5 + (i % 40) * 4.25, "y": 2.0 + (i // 40) * 3.125, "w": 4.0, "h": 2.5,
                "rotation": 0, "locked": False, "hidden": False, "z": i}
        if i % 3 == 0:
            base.update({"type": "panel", "fileId": "figs/f%03d/panel_%05d.pdf" % (i % 50, i), "fileKind": "pdf",
                         "crop": {"l": 0, "t": 0, "r": 0, "b": 0}, "scale": 0.5833333333333334, "label": "(%d)" % i})
        elif i % 3 == 1:
            base.update({"type": "text", "text": "Annotation %d, tag %d: signal α" % (i, tag), "size_pt": 7.5,
                         "font_family": "Arial", "bold": False, "color": "#222222", "align": "left"})
        else:
            base.update({"type": "shape", "shape": "rect", "stroke": "#000000", "stroke_pt": 0.5, "fill": None})
        objects.append(base)
    return {"schema": 2, "page": {"w": 183, "h": 247}, "objects": objects, "updatedAt": 1766000000000 + tag,
            "guides": [], "grid": {"on": True, "mm": 5}}


def python_anchor(store):
    t0 = time.perf_counter()
    for dirpath, _, names in os.walk(store):
        for name in names:
            with open(os.path.join(dirpath, name), "rb") as f:
                data = f.read()
            if name.endswith(".json") and dirpath.endswith("/s"):
                head, _, body = data.partition(b"\n")
                json.loads(head)
                json.loads(body)
            else:
                json.loads(data)
    return time.perf_counter() - t0


def run_size(tmp, n):
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(tmp, "c%d" % n), QUORVEL_DATA_DIR=os.path.join(tmp, "d%d" % n),
               QUORVEL_NO_UPDATE_CHECK="1", QUORVEL_ZUDIRUZ="0", HOME=os.path.join(tmp, "home%d" % n))
    os.makedirs(env["HOME"])
    engine = Engine(env).wait_ready()
    try:
        jar = engine.sign_in()

        def call(method, path, body=None):
            status, data, _ = engine.json(method, path, body=body, headers={"Cookie": jar}, timeout=600)
            return status, data

        for k in range(120):
            named = k % 2 == 1
            body = {"doc": document(n, k), "auto": not named, "named": named, "name": "v%d" % k if named else ""}
            status, out = call("POST", "/api/versions/bench", body)
            assert status == 200 and "version" in out, out
        store = os.path.join(env["QUORVEL_DATA_DIR"], "layouts", "_versions", "bench.vx")
        assert os.path.isdir(store), os.listdir(os.path.dirname(store))
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(store) for f in fs)
        ours, anchor = [], []
        status, listing = call("GET", "/api/versions/bench")
        assert status == 200 and len(listing["versions"]) == 120, (status, len(listing.get("versions", [])))
        for _ in range(rounds):
            anchor.append(python_anchor(store))
            t0 = time.perf_counter()
            status, listing = call("GET", "/api/versions/bench")
            ours.append(time.perf_counter() - t0)
            assert status == 200
        o, a = statistics.median(ours), statistics.median(anchor)
        print("%5d elements: 120 versions, store %.1f MB" % (n, size / 1e6))
        print("        GET /api/versions %7.1f ms   Python reading the store %7.1f ms   %5.2fx (goal 1x)"
              % (o * 1e3, a * 1e3, o / a))
        sys.stdout.flush()
        return o
    finally:
        engine.stop()


def main():
    tmp = tempfile.mkdtemp(prefix="quorvel-versions-bench-")
    try:
        times = [run_size(tmp, n) for n in sizes]
        if len(times) > 1:
            print("listing growth from %d to %d elements: x%.2f (flat is x1)" % (sizes[0], sizes[-1], times[-1] / times[0]))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
