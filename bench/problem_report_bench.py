#!/usr/bin/env python3
"""Preparing a problem report (POST /api/diagnostics/send/seq, then
/api/diagnostics/send/prepare) on the real engine, with 15 MB of logs
(app.log and the project's worker log), against what a user would run
instead in the same run: `zip -r -q` of the project folder, app.log and
the workers' logs (app.log kept under the 1 MB where the engine rotates
it, the rest in the worker's log). Rounds alternate, one prepare then one zip; the first
prepare of the engine (the render environment probe runs inside it) is
printed on its own, the median of the later prepares beside the median of
the zips.

Usage: bench/problem_report_bench.py [BUILD_DIR] [ROUNDS] [LOG_MB]
Goal: a prepare within 2x the zip."""
import glob
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
log_mb = int(sys.argv[3]) if len(sys.argv) > 3 else 15
os.environ["QUORVEL_BUILD_DIR"] = build

from engine import Engine  # noqa: E402

SCRIPT = '''import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(4, 3))
    ax.plot([1, 2, 3], [2, 1, 3], label="a")
    ax.set_title("report")
    fig.savefig("report.pdf")
'''

LINES = ("{t} INFO quorvel.pool: render done stem=fig_{n} rev={h} elapsed_ms={ms} patches={p} worker_generation={g}\n",
         "{t} WARNING quorvel.http: slow request POST /api/engine/render?pj={h} took {ms} ms\n",
         "{t} INFO quorvel.export: export job {h} wrote exports/fig_{n}.pdf ({ms} KB)\n",
         "{t} DEBUG quorvel.watch: project poll changed={p} files={ms} digest={h}\n")


def fill(path, megabytes):
    """Appends varied log lines (ids, timings and names change from line to
    line, as in a real log) until the file has grown by `megabytes`."""
    rnd = random.Random(path)
    target = int(megabytes * 1024 * 1024)
    with open(path, "a", encoding="utf-8") as f:
        written = 0
        while written < target:
            lines = []
            for _ in range(1000):
                lines.append(rnd.choice(LINES).format(
                    t="2026-12-29 %02d:%02d:%02d,%03d" % (rnd.randrange(24), rnd.randrange(60), rnd.randrange(60),
                                                          rnd.randrange(1000)),
                    n=rnd.randrange(400), h="%016x" % rnd.getrandbits(64), ms=rnd.randrange(5000),
                    p=rnd.randrange(12), g=rnd.randrange(4)))
            chunk = "".join(lines)
            f.write(chunk)
            written += len(chunk)


def main():
    root = tempfile.mkdtemp(prefix="qv-report-bench-")
    figs = os.path.join(root, "figs")
    os.makedirs(figs)
    with open(os.path.join(figs, "report.py"), "w") as f:
        f.write(SCRIPT)
    with open(os.path.join(figs, "report.pdf"), "wb") as f:
        f.write(b"%PDF-1.4\n")
    with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
        f.write('{"scripts": {"report.py": {"entry": "main", "cost": "light", "stems": ["report"]}}}')
    home = os.path.join(root, "home")
    os.makedirs(home)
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
        status, body, _ = eng.json("POST", "/api/engine/render?pj=" + pj, body={"id": "report.pdf", "patches": []},
                                   headers={"Cookie": jar}, timeout=300)
        assert status == 200, body
        app_log = os.path.join(data, "cache", "app.log")
        worker_logs = sorted(glob.glob(os.path.join(data, "cache", "engine", "*", "worker.log")))
        assert os.path.exists(app_log) and worker_logs, (app_log, worker_logs)
        # The engine keeps app.log under 1 MB (it rotates past that): the
        # rest of the logs is the worker's.
        fill(app_log, 0.8 - os.path.getsize(app_log) / 1048576)
        fill(worker_logs[0], log_mb - os.path.getsize(app_log) / 1048576 - os.path.getsize(worker_logs[0]) / 1048576)
        app_bytes = os.path.getsize(app_log)
        logs_bytes = app_bytes + sum(os.path.getsize(p) for p in worker_logs)

        def prepare():
            t0 = time.perf_counter()
            status, seq, _ = eng.json("POST", "/api/diagnostics/send/seq?pj=" + pj, headers={"Cookie": jar})
            assert status == 200, seq
            status, summary, _ = eng.json(
                "POST", "/api/diagnostics/send/prepare?pj=%s&seq=%d" % (pj, seq["seq"]),
                body={"frontend_state": {"schema_version": 1}, "detail": {"console": []}},
                headers={"Cookie": jar}, timeout=300)
            assert status == 200, summary
            return time.perf_counter() - t0, summary

        out = os.path.join(root, "anchor.zip")

        def zip_files():
            if os.path.exists(out):
                os.unlink(out)
            t0 = time.perf_counter()
            subprocess.run(["zip", "-r", "-q", out, figs, app_log, *worker_logs], check=True)
            return time.perf_counter() - t0

        first, summary = prepare()
        ours, anchor = [], []
        for _ in range(rounds):
            ours.append(prepare()[0])
            anchor.append(zip_files())
        o, a = statistics.median(ours), statistics.median(anchor)
        print("logs %.1f MB (app.log %.1f MB and %d worker log), bundle %d KB, zip %d KB"
              % (logs_bytes / 1048576, app_bytes / 1048576, len(worker_logs), summary["size"] // 1024,
                 os.path.getsize(out) // 1024))
        print("first prepare of the engine %.1f ms (%.2fx the zip median)" % (first * 1e3, first / a))
        print("prepare median %.1f ms (%.1f..%.1f)   zip -r -q median %.1f ms (%.1f..%.1f)   %.2fx (goal 2x)"
              % (o * 1e3, min(ours) * 1e3, max(ours) * 1e3, a * 1e3, min(anchor) * 1e3, max(anchor) * 1e3, o / a))
    finally:
        eng.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
