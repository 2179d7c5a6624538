#!/usr/bin/env python3
"""PUT /api/autosave/<slot> of a 1,000-element document (the canvas of
bench/versions_bench.py, each round slightly different, as an editor sends
it) against an atomic write with fsync of the same bytes in Python
(temporary file, write, fsync, rename, fsync of the folder, on the same
disk), measured in the same run: interleaved rounds, medians of wall time.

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


def main():
    tmp = tempfile.mkdtemp(prefix="quorvel-autosave-bench-")
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(tmp, "c"), QUORVEL_DATA_DIR=os.path.join(tmp, "d"),
               QUORVEL_NO_UPDATE_CHECK="1", QUORVEL_ZUDIRUZ="0", HOME=os.path.join(tmp, "home"))
    os.makedirs(env["HOME"])
    engine = Engine(env).wait_ready()
    try:
        jar = engine.sign_in()
        slot = os.path.join(env["QUORVEL_DATA_DIR"], "layouts", "_autosave", "bench.json")
        bodies = [json.dumps(document(elements, k)).encode() for k in range(rounds + 1)]
        ours, anchor = [], []
        for k, body in enumerate(bodies):
            t0 = time.perf_counter()
            resp, data = engine.request("PUT", "/api/autosave/bench", body=body,
                                        headers={"Cookie": jar, "Content-Type": "application/json"}, timeout=60)
            took = time.perf_counter() - t0
            assert resp.status == 200, data
            with open(slot, "rb") as f:
                written = f.read()
            a = atomic_write(os.path.join(os.path.dirname(slot), "anchor.bin"), written)
            if k:  # the first round of each warms up
                ours.append(took)
                anchor.append(a)
        o, a = statistics.median(ours), statistics.median(anchor)
        print("autosave of %d elements (%d KB): PUT %.2f ms; anchor (atomic write with fsync, same bytes) %.2f ms; "
              "%.2fx (goal 2.5x)" % (elements, len(written) // 1024, o * 1e3, a * 1e3, o / a))
    finally:
        engine.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
