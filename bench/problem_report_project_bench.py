#!/usr/bin/env python3
"""Preparing a problem report (POST /api/diagnostics/send/seq, then
/api/diagnostics/send/prepare) on the real engine for a used project: 200
registered scripts of which 3 were rendered (each in a worker with a log
of its own), 15 MB of ordinary log lines in all with WORKER_LOG_MB in each of the
3 worker logs and the rest in the engine's log (app.log and the files its
rotation keeps, app.log.1 and app.log.2), against what a user would run
instead: `zip -r -q` of the project folder, the engine's logs and the 3
worker logs. Both sides are timed as whole processes, the prepare as the
two requests made by curl (the project, the logs and the engine stay the
same between rounds). Rounds alternate, one prepare then one zip; medians
of wall time.

Usage: bench/problem_report_project_bench.py [BUILD_DIR] [ROUNDS] [WORKER_LOG_MB]
       bench/problem_report_project_bench.py BUILD_DIR --hold DIR [WORKER_LOG_MB]
  WORKER_LOG_MB: 4 by default (the engine's log then holds 3 MB); with 15,
  the engine's log keeps its 3 MB.
  --hold DIR: builds the fixture, writes DIR/prepare.sh and DIR/zip.sh (the
  two commands, for a timer of one's own), prints their paths and keeps the
  engine running until standard input ends.
Goal: a prepare within 2x the zip, for 4 and for 15 MB worker logs."""
import glob
import os
import random
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
args = sys.argv[1:]
build = os.path.abspath(args[0] if args else "build")
hold = None
if len(args) > 2 and args[1] == "--hold":
    hold = os.path.abspath(args[2])
    rounds = 0
    worker_mb = float(args[3]) if len(args) > 3 else 4
else:
    rounds = int(args[1]) if len(args) > 1 else 7
    worker_mb = float(args[2]) if len(args) > 2 else 4
ENGINE_LOG_MB = 3.0
os.environ["QUORVEL_BUILD_DIR"] = build

from engine import Engine  # noqa: E402

SCRIPT = '''import matplotlib.pyplot as plt
import numpy as np


def main():
    x = np.linspace(0, 1, 50)
    fig, ax = plt.subplots(figsize=(4, 3))
    ax.plot(x, x ** {n} + {n}, label="series {n}")
    ax.set_xlabel("time (s)")
    ax.set_ylabel("signal")
    ax.set_title("figure {n}")
    ax.legend()
    fig.savefig("fig_{n:03d}.pdf")
'''

LINES = ("{t} INFO quorvel.pool: render done stem=fig_{n} rev={h} elapsed_ms={ms} patches={p} worker_generation={g}\n",
         "{t} WARNING quorvel.http: slow request POST /api/engine/render?pj={h} took {ms} ms\n",
         "{t} INFO quorvel.export: export job {h} wrote exports/fig_{n}.pdf ({ms} KB)\n",
         "{t} DEBUG quorvel.watch: project poll changed={p} files={ms} digest={h}\n")

WORKER_LINES = ("[worker] render fig_{n:03d} rev={h} in {ms} ms, {p} patches applied\n",
                "[worker] savefig fig_{n:03d}.pdf {ms} bytes dpi=300\n",
                "/usr/lib/python3/dist-packages/matplotlib/axes/_base.py:{ms}: UserWarning: Attempting to set "
                "identical low and high xlims makes transformation singular; automatically expanding.\n",
                "[worker] gc generation {g} collected {ms} objects in {p} ms\n")


def fill(path, megabytes, lines, mode="a"):
    """Writes varied log lines (ids, timings and names change from line to
    line, as in a real log) until `megabytes` more are in the file."""
    rnd = random.Random(path)
    target = int(megabytes * 1024 * 1024)
    with open(path, mode, encoding="utf-8") as f:
        written = 0
        while written < target:
            chunk = "".join(
                rnd.choice(lines).format(
                    t="2026-12-29 %02d:%02d:%02d,%03d" % (rnd.randrange(24), rnd.randrange(60), rnd.randrange(60),
                                                          rnd.randrange(1000)),
                    n=rnd.randrange(200), h="%016x" % rnd.getrandbits(64), ms=rnd.randrange(5000),
                    p=rnd.randrange(12), g=rnd.randrange(4))
                for _ in range(1000))
            f.write(chunk)
            written += len(chunk)


def mb(path):
    return os.path.getsize(path) / 1048576 if os.path.exists(path) else 0.0


def fixture(root):
    figs = os.path.join(root, "figs")
    os.makedirs(figs)
    scripts = {}
    for n in range(200):
        with open(os.path.join(figs, "fig_%03d.py" % n), "w") as f:
            f.write(SCRIPT.format(n=n))
        scripts["fig_%03d.py" % n] = {"entry": "main", "cost": "light", "stems": ["fig_%03d" % n]}
    for n in range(3):
        with open(os.path.join(figs, "fig_%03d.pdf" % n), "wb") as f:
            f.write(b"%PDF-1.4\n")
    with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
        import json
        json.dump({"scripts": scripts}, f)
    home = os.path.join(root, "home")
    os.makedirs(home)
    return figs, home


def main():
    root = tempfile.mkdtemp(prefix="qv-report-project-bench-")
    figs, home = fixture(root)
    data = os.path.join(root, "d")
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "c"), QUORVEL_DATA_DIR=data, HOME=home,
               QUORVEL_NO_UPDATE_CHECK="1", QUORVEL_NO_JOURNAL_SYNC="1", MPLBACKEND="Agg",
               QUORVEL_DIAG_ENDPOINT="https://127.0.0.1:9", QUORVEL_DIAG_DEV_LOOPBACK="1")
    eng = Engine(env).wait_ready()
    try:
        jar = eng.sign_in()
        status, project, _ = eng.json("POST", "/api/projects/open", body={"path": figs}, headers={"Cookie": jar})
        assert status == 200, project
        pj = project["id"]
        for n in range(3):
            status, body, _ = eng.json("POST", "/api/engine/render?pj=" + pj,
                                       body={"id": "fig_%03d.pdf" % n, "patches": []},
                                       headers={"Cookie": jar}, timeout=300)
            assert status == 200, body
        cache = os.path.join(data, "cache")
        app_log = os.path.join(cache, "app.log")
        worker_logs = sorted(glob.glob(os.path.join(cache, "engine", "*", "worker.log")),
                             key=os.path.getmtime)
        assert os.path.exists(app_log) and worker_logs, (app_log, worker_logs)
        # Each script renders in a worker of its own, with its own log.
        assert len(worker_logs) == 3, worker_logs
        for w in worker_logs:
            fill(w, worker_mb - mb(w), WORKER_LINES)
        # The engine's log as its rotation (past 1 MB) leaves it: app.log
        # under 1 MB, the rest in app.log.1 and app.log.2.
        fill(app_log + ".2", 1.2, LINES, "w")
        fill(app_log + ".1", 1.0, LINES, "w")
        fill(app_log, ENGINE_LOG_MB - 2.2 - mb(app_log), LINES)
        engine_logs = [p for p in (app_log, app_log + ".1", app_log + ".2") if os.path.exists(p)]
        logs_mb = sum(mb(p) for p in engine_logs + worker_logs)

        out = os.path.join(root, "anchor.zip")
        body = '{"frontend_state":{"schema_version":1},"detail":{"console":[]}}'
        base = "http://127.0.0.1:%d" % eng.port
        hdr = "-H %s -H %s" % (shlex.quote("Cookie: " + jar), shlex.quote("Host: 127.0.0.1:%d" % eng.port))
        prepare_sh = os.path.join(root, "prepare.sh")
        with open(prepare_sh, "w") as f:
            f.write("#!/bin/sh\nset -e\n"
                    "seq=$(curl -sf -X POST %s '%s/api/diagnostics/send/seq?pj=%s' | sed 's/.*\"seq\": *\\([0-9]*\\).*/\\1/')\n"
                    "curl -sf -o /dev/null -X POST %s -H 'Content-Type: application/json' --data %s "
                    "\"%s/api/diagnostics/send/prepare?pj=%s&seq=$seq\"\n"
                    % (hdr, base, pj, hdr, shlex.quote(body), base, pj))
        zip_sh = os.path.join(root, "zip.sh")
        with open(zip_sh, "w") as f:
            f.write("#!/bin/sh\nrm -f %s\nexec zip -r -q %s %s\n"
                    % (shlex.quote(out), shlex.quote(out), " ".join(shlex.quote(p) for p in [figs, *engine_logs,
                                                                                            *worker_logs])))
        os.chmod(prepare_sh, 0o755)
        os.chmod(zip_sh, 0o755)

        def timed(cmd):
            t0 = time.perf_counter()
            subprocess.run(cmd, check=True)
            return time.perf_counter() - t0

        first_prepare = timed([prepare_sh])
        status, summary, _ = eng.json("POST", "/api/diagnostics/send/seq?pj=" + pj, headers={"Cookie": jar})
        status, summary, _ = eng.json("POST", "/api/diagnostics/send/prepare?pj=%s&seq=%d" % (pj, summary["seq"]),
                                      body={"frontend_state": {"schema_version": 1}, "detail": {"console": []}},
                                      headers={"Cookie": jar}, timeout=300)
        assert status == 200, summary
        timed([zip_sh])
        print("logs %.1f MB (engine %.1f MB in %d files, worker logs %s MB), %d scripts, bundle %d KB, zip %d KB"
              % (logs_mb, sum(mb(p) for p in engine_logs), len(engine_logs),
                 "+".join("%.1f" % mb(w) for w in worker_logs), 200, summary["size"] // 1024,
                 os.path.getsize(out) // 1024))
        if hold:
            os.makedirs(hold, exist_ok=True)
            for src in (prepare_sh, zip_sh):
                shutil.copy(src, os.path.join(hold, os.path.basename(src)))
            print("prepare: %s\nzip: %s\n(the engine runs until standard input ends)"
                  % (os.path.join(hold, "prepare.sh"), os.path.join(hold, "zip.sh")))
            sys.stdout.flush()
            sys.stdin.read()
            return
        print("first prepare of the engine %.1f ms" % (first_prepare * 1e3))
        ours, anchor = [], []
        for _ in range(rounds):
            ours.append(timed([prepare_sh]))
            anchor.append(timed([zip_sh]))
        o, a = statistics.median(ours), statistics.median(anchor)
        print("prepare median %.1f ms (%.1f..%.1f)   zip -r -q median %.1f ms (%.1f..%.1f)   %.2fx (goal 2x)"
              % (o * 1e3, min(ours) * 1e3, max(ours) * 1e3, a * 1e3, min(anchor) * 1e3, max(anchor) * 1e3, o / a))
    finally:
        eng.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
