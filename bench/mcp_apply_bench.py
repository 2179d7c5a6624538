#!/usr/bin/env python3
"""The apply round trip of the MCP figure tools against the same re-render
through the engine's HTTP render route, in one run on one figure:

  bench/mcp_apply_bench.py [BUILD_DIR] [ROUNDS]

Opens the figure once through `quorvel-cli mcp` over stdio, then sends
ROUNDS (50) applies with summary true, each a new title (the full list of
one patch); prints the median and spread of the round trip and the size of
the results (compact UTF-8 JSON, as hosts measure them). Then the engine
(`quorvel-cli`, loopback HTTP) renders the same figure with the same
one-patch lists through /api/engine/render."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 50
os.environ["QUORVEL_BUILD_DIR"] = build

from engine import Engine  # noqa: E402

SCRIPT = '''import numpy as np
import matplotlib.pyplot as plt


def main():
    x = np.linspace(0, 10, 400)
    fig, ax = plt.subplots(figsize=(6, 4))
    for k in range(3):
        ax.plot(x, np.sin(x + k), label="series %d" % k)
    ax.set_xlabel("time")
    ax.set_ylabel("value")
    ax.legend()
    ax.set_title("bench")
    fig.savefig("bench.pdf")
'''


def size(value):
    return len(json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8"))


def spread(values):
    values = sorted(values)
    return "median %.2f ms, p10 %.2f, p90 %.2f" % (statistics.median(values), values[len(values) // 10],
                                                   values[(len(values) * 9) // 10])


def title_gid(manifest):
    for el in manifest.get("elements", []):
        for e in el.get("editable", []):
            if e.get("prop") == "text" and e.get("value") == "bench":
                return el["gid"]
    raise SystemExit("no title element in the manifest")


def main():
    root = tempfile.mkdtemp(prefix="qv-mcp-apply-bench-")
    figs = os.path.join(root, "a", "b", "c", "figs")
    os.makedirs(figs)
    with open(os.path.join(figs, "bench.py"), "w") as f:
        f.write(SCRIPT)
    with open(os.path.join(figs, "bench.pdf"), "wb") as f:
        f.write(b"%PDF-1.4\n")
    with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
        json.dump({"scripts": {"bench.py": {"entry": "main", "cost": "light", "stems": ["bench"]}}}, f)
    home = os.path.join(root, "home")
    os.makedirs(home)
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "c"), QUORVEL_DATA_DIR=os.path.join(root, "d"),
               HOME=home, QUORVEL_NO_UPDATE_CHECK="1", QUORVEL_NO_JOURNAL_SYNC="1", MPLBACKEND="Agg",
               QUORVEL_MCP_ROOTS=figs, QUORVEL_ZUDIRUZ=os.environ.get("QUORVEL_ZUDIRUZ", "0"))
    try:
        p = subprocess.Popen([os.path.join(build, "quorvel-cli"), "mcp"], env=env, cwd=figs,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ids = [0]

        def call(name, arguments):
            ids[0] += 1
            p.stdin.write((json.dumps({"jsonrpc": "2.0", "id": ids[0], "method": "tools/call",
                                       "params": {"name": name, "arguments": arguments}}) + "\n").encode())
            p.stdin.flush()
            return json.loads(p.stdout.readline())["result"]

        t0 = time.perf_counter()
        opened = call("quorvel_open_figure", {"script_path": os.path.join(figs, "bench.py")})
        open_ms = (time.perf_counter() - t0) * 1000.0
        sid = opened["structuredContent"]["session_id"]
        gid = title_gid(opened["structuredContent"]["manifest"])
        print("MCP open (worker start, script build, render, preflight): %.1f ms, result %d bytes"
              % (open_ms, size(opened)))
        times, sizes = [], []
        for i in range(rounds + 5):
            t0 = time.perf_counter()
            r = call("quorvel_apply_overrides", {"session_id": sid, "summary": True,
                                                 "patches": [{"gid": gid, "prop": "text", "value": "t%d" % i}]})
            ms = (time.perf_counter() - t0) * 1000.0
            assert not r.get("isError"), r
            if i >= 5:
                times.append(ms)
                sizes.append(size(r))
        print("MCP apply with summary (%d rounds): %s; result %d..%d bytes (budget 16384)"
              % (rounds, spread(times), min(sizes), max(sizes)))
        p.stdin.close()
        p.wait()

        eng = Engine(env).wait_ready()
        try:
            jar = eng.sign_in()
            status, project, _ = eng.json("POST", "/api/projects/open", body={"path": figs}, headers={"Cookie": jar})
            assert status == 200, project

            def render(patches):
                t0 = time.perf_counter()
                status, body, _ = eng.json("POST", "/api/engine/render?pj=" + project["id"],
                                           body={"id": "bench.pdf", "patches": patches}, headers={"Cookie": jar},
                                           timeout=300)
                assert status == 200, body
                return (time.perf_counter() - t0) * 1000.0, body

            render([])
            http, http_sizes = [], []
            for i in range(rounds + 5):
                ms, body = render([{"gid": gid, "prop": "text", "value": "t%d" % i}])
                if i >= 5:
                    http.append(ms)
                    http_sizes.append(size(body))
            print("HTTP render route, same lists (%d rounds): %s; answer %d..%d bytes"
                  % (rounds, spread(http), min(http_sizes), max(http_sizes)))
            print("ratio MCP apply / HTTP render (medians): %.2f" % (statistics.median(times) / statistics.median(http)))
        finally:
            eng.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
