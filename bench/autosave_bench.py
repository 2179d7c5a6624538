#!/usr/bin/env python3
"""PUT /api/autosave/<slot> of a 1,000-element document (the canvas of
bench/versions_bench.py, each round slightly different, as an editor sends
it) against an atomic write with fsync of the same bytes in Python
(temporary file, write, fsync, rename, fsync of the folder, on the same
disk), measured in the same run: interleaved rounds, medians of wall time.

Two roads, interleaved in each round: without a project, and with a project
open (`pj`, as the web page sends it on every autosave) whose folder holds
a small PDF for each of the document's panels, so that binding the panels
to figure snapshots looks at real files.

Usage: bench/autosave_bench.py [BUILD_DIR] [ROUNDS] [ELEMENTS]"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 21
elements = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
os.environ["QUORVEL_BUILD_DIR"] = build

from engine import Engine  # noqa: E402
from versions_bench import document  # noqa: E402

# A one-page PDF of a few hundred bytes (offsets need not be exact for a
# file that is only hashed).
PDF = (b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
       b"2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
       b"3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 144 96]>>endobj\n"
       b"trailer<</Root 1 0 R>>\n%%EOF\n")


def atomic_write(path, data):
    t0 = time.perf_counter()
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(tmp, path)
    dfd = os.open(os.path.dirname(path), os.O_RDONLY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)
    return time.perf_counter() - t0


def project_folder(root, doc):
    """A project holding the file of every panel of the document."""
    os.makedirs(root)
    with open(os.path.join(root, "quorvel_registry.json"), "w") as f:
        f.write('{"scripts": {}}')
    for o in doc["objects"]:
        if o.get("type") == "panel":
            path = os.path.join(root, o["fileId"])
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(PDF)
    return root


def start(tmp, name):
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(tmp, name, "c"), QUORVEL_DATA_DIR=os.path.join(tmp, name, "d"),
               QUORVEL_NO_UPDATE_CHECK="1", QUORVEL_ZUDIRUZ="0", HOME=os.path.join(tmp, name, "home"))
    os.makedirs(env["HOME"])
    engine = Engine(env).wait_ready()
    return engine, engine.sign_in(), os.path.join(env["QUORVEL_DATA_DIR"], "layouts", "_autosave")


def main():
    tmp = tempfile.mkdtemp(prefix="quorvel-autosave-bench-")
    engines = []
    try:
        # An open project is every request's project when it names none:
        # the road without one has an engine of its own.
        bare = start(tmp, "bare")
        engines.append(bare[0])
        with_pj = start(tmp, "pj")
        engines.append(with_pj[0])
        project = project_folder(os.path.join(tmp, "project"), document(elements, 0))
        status, opened, _ = with_pj[0].json("POST", "/api/projects/open", body={"path": project},
                                            headers={"Cookie": with_pj[1]}, timeout=120)
        assert status == 200, opened
        roads = {"without a project": (bare, "/api/autosave/bench"),
                 "with a project": (with_pj, "/api/autosave/bench?pj=" + opened["id"])}
        bodies = [json.dumps(document(elements, k)).encode() for k in range(rounds + 1)]
        took = {name: [] for name in roads}
        anchor = {name: [] for name in roads}
        for k, body in enumerate(bodies):
            for name, ((engine, jar, slot_dir), path) in roads.items():
                t0 = time.perf_counter()
                resp, data = engine.request("PUT", path, body=body,
                                            headers={"Cookie": jar, "Content-Type": "application/json"}, timeout=60)
                t = time.perf_counter() - t0
                assert resp.status == 200, data
                with open(os.path.join(slot_dir, "bench.json"), "rb") as f:
                    written = f.read()
                a = atomic_write(os.path.join(slot_dir, "anchor.bin"), written)
                if k:  # the first round of each warms up
                    took[name].append(t)
                    anchor[name].append(a)
        for name in roads:
            o, a = statistics.median(took[name]), statistics.median(anchor[name])
            print("autosave of %d elements (%d KB), %s: PUT %.2f ms; anchor (atomic write with fsync, same bytes) "
                  "%.2f ms; %.2fx (goal 2.5x)" % (elements, len(written) // 1024, name, o * 1e3, a * 1e3, o / a))
    finally:
        for engine in engines:
            engine.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
