#!/usr/bin/env python3
"""Preparation sessions through the real engine, two figures each with its
anchor from the same run:

1. Report polling: 64 open sessions of one 1 MB script (one per argument
   list), each report read back in turn for ROUNDS rounds; p50 and p99 of
   GET /api/engine/preparation-sessions/<id>, the observation_seq changes
   per report (0 when nothing moved), against GET /api/registry of the same
   project (a small read of the same engine).
2. The reuse road: a figure's panel plan answered from the built live
   session (nothing is sent to the worker) against the cold run that built
   it (a claimed `run`, the real script in a fresh worker), medians of
   wall time from the claim or the plan start to the terminal state.

Usage: bench/preparation_bench.py [BUILD_DIR] [ROUNDS]"""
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
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
os.environ["QUORVEL_BUILD_DIR"] = build

from engine import Engine  # noqa: E402

BIG = ("import argparse\nimport matplotlib\nmatplotlib.use('Agg')\nimport matplotlib.pyplot as plt\n"
       "p = argparse.ArgumentParser()\np.add_argument('--n', default='0')\na = p.parse_args()\n"
       + "# " + "x" * 1048576 + "\n"
       + "fig, ax = plt.subplots()\nax.plot([0, 1], [0, 1])\nfig.savefig('big_' + a.n + '.png')\n")
PLOT = ("import sys\nimport matplotlib\nmatplotlib.use('Agg')\nimport matplotlib.pyplot as plt\n"
        "fig, ax = plt.subplots()\nax.plot([0, 1, 2], [1, 0, 1])\n"
        "fig.savefig('_'.join(sys.argv[:0] + ['bench', 'plot']) + '.png')\n")


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def main():
    tmp = tempfile.mkdtemp(prefix="quorvel-prep-bench-")
    figs = os.path.join(tmp, "figs")
    os.makedirs(figs)
    with open(os.path.join(figs, "big.py"), "w") as f:
        f.write(BIG)
    with open(os.path.join(figs, "plot.py"), "w") as f:
        f.write(PLOT)
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(tmp, "c"), QUORVEL_DATA_DIR=os.path.join(tmp, "d"),
               QUORVEL_NO_UPDATE_CHECK="1", QUORVEL_ZUDIRUZ="0", HOME=os.path.join(tmp, "home"), MPLBACKEND="Agg")
    os.makedirs(env["HOME"])
    engine = Engine(env).wait_ready()
    try:
        jar = engine.sign_in()

        def call(method, path, body=None):
            status, data, _ = engine.json(method, path, body=body, headers={"Cookie": jar}, timeout=300)
            return status, data

        status, opened = call("POST", "/api/projects/open", {"path": figs})
        assert status == 200, opened
        pj = opened["id"]
        sessions = []
        for n in range(64):
            status, r = call("POST", "/api/engine/preparation-sessions?pj=" + pj, {"script": "big.py", "argv": ["--n", str(n)]})
            assert status == 201, r
            sessions.append((r["session_id"], r["observation_seq"]))
        ours, anchor, moves = [], [], 0
        for _ in range(rounds):
            for k, (sid, seq) in enumerate(sessions):
                t0 = time.perf_counter()
                status, r = call("GET", "/api/engine/preparation-sessions/%s?pj=%s" % (sid, pj))
                ours.append(time.perf_counter() - t0)
                assert status == 200, r
                moves += r["observation_seq"] - seq
                sessions[k] = (sid, r["observation_seq"])
                t0 = time.perf_counter()
                status, _ = call("GET", "/api/registry?pj=" + pj)
                anchor.append(time.perf_counter() - t0)
        reads = len(ours)
        print("report polling, 64 sessions of a %d KB script, %d reports: p50 %.2f ms, p99 %.2f ms; "
              "observation_seq moved %d times (%.3f per report); anchor GET /api/registry p50 %.2f ms, p99 %.2f ms"
              % (len(BIG) // 1024, reads, pct(ours, .5) * 1e3, pct(ours, .99) * 1e3, moves, moves / reads,
                 pct(anchor, .5) * 1e3, pct(anchor, .99) * 1e3))

        def wait_session(sid):
            while True:
                status, r = call("GET", "/api/engine/preparation-sessions/%s?pj=%s" % (sid, pj))
                if r["phase"] not in ("running", "ready_to_run"):
                    return r
                time.sleep(0.01)

        cold, warm = [], []
        for _ in range(rounds):
            status, r = call("POST", "/api/engine/preparation-sessions?pj=" + pj, {"script": "plot.py"})
            sid = r["session_id"]
            if status == 200:  # a later round: recheck, then a fresh action
                status, rr = call("POST", "/api/engine/preparation-sessions/%s/actions?pj=%s" % (sid, pj),
                                  {"action_id": [a for a in r["actions"] if a["kind"] == "recheck"][0]["id"],
                                   "expected_config_revision": r["config_revision"]})
                r = rr["report"]
            run = [a for a in r["actions"] if a["kind"] == "run"][0]
            t0 = time.perf_counter()
            status, c = call("POST", "/api/engine/preparation-sessions/%s/actions?pj=%s" % (sid, pj),
                             {"action_id": run["id"], "expected_config_revision": r["config_revision"]})
            assert status == 202, c
            done = wait_session(sid)
            cold.append(time.perf_counter() - t0)
            assert done["phase"] == "completed", done["outcome"]
            t0 = time.perf_counter()
            status, p = call("POST", "/api/engine/preparation?pj=" + pj, {"id": "runtime:plot.py#bench_plot"})
            assert status == 202, p
            while p["result"]["status"] in ("pending", "running"):
                time.sleep(0.002)
                status, p = call("GET", "/api/engine/preparation/%s?pj=%s" % (p["plan"]["plan_id"], pj))
            warm.append(time.perf_counter() - t0)
            assert p["result"]["status"] == "ready" and not p["result"]["created_runtime"], p["result"]
        print("reuse road: panel plan from the built session %.1f ms (median of %d); anchor: the cold run that "
              "built it %.1f ms; %.1fx faster" % (statistics.median(warm) * 1e3, rounds,
                                                   statistics.median(cold) * 1e3,
                                                   statistics.median(cold) / statistics.median(warm)))
    finally:
        engine.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
