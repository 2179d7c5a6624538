#!/usr/bin/env python3
"""Two costs of the MCP server:
  - the secret scrub over 1 MiB of adversarial text (long runs of '=',
    quotes and base64-like characters) against 1 MiB of ordinary log text,
    as a ratio in one run (build/scrub-bench); it must stay linear;
  - the initialize + tools/list round trip of a cold `quorvel-cli mcp`
    process, from its start to the tools/list answer.
    bench/mcp_bench.py [BUILD_DIR] [ROUNDS]"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from benchprogram import bench_program

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9

r = json.loads(subprocess.run([bench_program(build, "scrub-bench"), str(rounds)], check=True,
                              capture_output=True, text=True).stdout)
print("scrub of %d bytes: ordinary median %.1f ms, adversarial median %.1f ms, ratio %.2f"
      % (r["bytes"], r["ordinary_median_ms"], r["adversarial_median_ms"], r["ratio"]))

with tempfile.TemporaryDirectory(prefix="quorvel-mcp-bench-") as root:
    env = dict(os.environ, HOME=root, QUORVEL_CONFIG_DIR=os.path.join(root, "config"),
               QUORVEL_DATA_DIR=os.path.join(root, "data"), QUORVEL_NO_UPDATE_CHECK="1",
               QUORVEL_NO_JOURNAL_SYNC="1", QUORVEL_MCP_ROOTS=root + "/p")
    os.makedirs(os.path.join(root, "p"))
    lines = (json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"protocolVersion": "2025-11-25", "clientInfo": {"name": "bench"}}}) + "\n"
             + json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/list"}) + "\n").encode()
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        p = subprocess.Popen([os.path.join(build, "quorvel-cli"), "mcp"], env=env, cwd=root,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        p.stdin.write(lines)
        p.stdin.flush()
        p.stdout.readline()
        answer = json.loads(p.stdout.readline())
        times.append((time.perf_counter() - t0) * 1000)
        assert len(answer["result"]["tools"]) >= 11
        p.stdin.close()
        p.wait()
    print("cold initialize + tools/list: median %.1f ms, min %.1f ms over %d starts"
          % (statistics.median(times), min(times), rounds))
