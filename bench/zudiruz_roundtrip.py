#!/usr/bin/env python3
"""Round trip of a `render` on a warm session: through quorvel-zudiruz
against the worker driven directly over its pipes, in the same run.

Usage: bench/zudiruz_roundtrip.py [BUILD_DIR] [RUNS]
Goal: the supervisor's median within 5% plus 1 ms of the direct median."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 50
python = "/usr/bin/python3"
worker = os.path.join(build, "worker.py")
sys.path.insert(0, build)
import patchspec  # noqa: E402

SCRIPT = """
import matplotlib.pyplot as plt
fig, ax = plt.subplots(figsize=(4, 3))
ax.plot([1, 2, 3], [1, 4, 9])
ax.set_title("squares")
fig.savefig("plot.pdf")
"""


def worker_argv(project):
    return [python, "-B", worker, "--script", os.path.join(project, "plot.py"), "--figures-dir", project,
            "--out-dir", os.path.join(project, "_out"), "--sandbox", project, "--entry", "__main__"]


def patches(i):
    return [{"gid": "axes_0", "prop": "title", "value": {"text": "run %d" % (i % 2)}}]


def direct(project):
    env = dict(os.environ, MPLBACKEND="Agg")
    proc = subprocess.Popen(worker_argv(project), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, cwd=project)

    def call(cmd, payload, stem=None):
        env = {"protocol_version": 1, "request_id": "r-" + uuid.uuid4().hex, "worker_generation": 1,
               "render_revision": 0, "cmd": cmd, "payload": payload}
        if stem:
            env["stem"] = stem
        if "patches" in payload:
            env["canonical_patch_hash"] = patchspec.patch_hash(payload["patches"])
        proc.stdin.write(json.dumps(env, ensure_ascii=False).encode() + b"\n")
        proc.stdin.flush()
        reply = json.loads(proc.stdout.readline())
        assert reply["ok"], reply
        return reply

    call("build", {})
    times = []
    for i in range(runs + 3):
        t = time.perf_counter()
        call("render", {"patches": patches(i)}, "plot")
        if i >= 3:
            times.append(time.perf_counter() - t)
    proc.stdin.close()
    proc.wait()
    return times


def supervised(project):
    proc = subprocess.Popen([os.path.join(build, "quorvel-zudiruz")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    n = [0]

    def call(op, **fields):
        n[0] += 1
        req = {"supervisor_protocol_version": 1, "request_id": "b-%d" % n[0], "op": op, "timeout_ms": 120000}
        req.update(fields)
        proc.stdin.write(json.dumps(req, ensure_ascii=False).encode() + b"\n")
        proc.stdin.flush()
        reply = json.loads(proc.stdout.readline())
        assert reply["ok"] and reply["request_id"] == req["request_id"], reply
        return reply

    sid = call("open_session", payload={"argv": worker_argv(project), "env": {"MPLBACKEND": "Agg"},
                                        "cwd": project})["session_id"]
    call("build", session_id=sid, payload={})
    times = []
    for i in range(runs + 3):
        t = time.perf_counter()
        call("render", session_id=sid, stem="plot", payload={"patches": patches(i)})
        if i >= 3:
            times.append(time.perf_counter() - t)
    proc.stdin.close()
    proc.wait()
    return times


root = tempfile.mkdtemp()
try:
    for name in ("a", "b"):
        os.makedirs(os.path.join(root, name))
        with open(os.path.join(root, name, "plot.py"), "w") as f:
            f.write(SCRIPT)
    d = statistics.median(direct(os.path.join(root, "a")))
    s = statistics.median(supervised(os.path.join(root, "b")))
    limit = d * 1.05 + 0.001
    print("direct render median      %.2f ms" % (d * 1000))
    print("supervised render median  %.2f ms (limit %.2f ms): %s" % (s * 1000, limit * 1000,
                                                                      "ok" if s <= limit else "OVER"))
finally:
    shutil.rmtree(root)
