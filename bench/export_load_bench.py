"""100 background exports started at once through the real engine
(POST /api/export/start, one-panel canvas, PNG at 150 ppi), followed on the
state route until every job ends: prints the wall time from the first
start to the last end, the engine's peak thread count while they run
(sampled from /proc every 10 ms) and how the jobs ended. Anchor from the
same run: 100 synchronous exports of the same canvas (POST /api/export),
also sent at once, with the same three figures. The render child serves
one request at a time and lets 32 more wait; a background job waits for
its turn, a synchronous caller that finds the queue full gets its answer
at once. Run:
/usr/bin/python3 bench/export_load_bench.py [build-dir]"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
os.environ["QUORVEL_BUILD_DIR"] = os.path.abspath(BUILD)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from engine import Engine  # noqa: E402

JOBS = 100


def threads_of(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        return 0
    return 0


class PeakThreads:
    """Samples the engine's thread count until stopped."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, threads_of(self.pid))
            time.sleep(0.01)

    def done(self):
        self.stop.set()
        self.thread.join()
        return self.peak


def body(name):
    return {"scope": "canvas", "formats": ["png"], "ppi": 150, "filename": name, "overwrite": "rename",
            "canvas": {"page_w_mm": 90, "page_h_mm": 70,
                       "objects": [{"type": "panel", "id": "fig.png", "x_mm": 5, "y_mm": 5, "w_mm": 80,
                                    "h_mm": 60}]}}


def failure(output):
    error = output.get("error") or {}
    params = error.get("params") or {}
    code = error.get("code") or ""
    return code + ("/" + params["raster_code"] if params.get("raster_code") else "")


def at_once(n, fn):
    results = [None] * n
    gate = threading.Barrier(n)

    def one(i):
        gate.wait()
        results[i] = fn(i)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def main():
    root = tempfile.mkdtemp(prefix="quorvel-export-load-")
    figs = os.path.join(root, "figs")
    os.makedirs(figs)
    subprocess.run(["/usr/bin/python3", "-c",
                    "import matplotlib; matplotlib.use('Agg'); import matplotlib.pyplot as plt;"
                    "fig, ax = plt.subplots(figsize=(4, 3)); ax.plot([0, 1, 2], [0, 1, 4]);"
                    "fig.savefig('fig.png', dpi=150)"], cwd=figs, check=True)
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "config"), QUORVEL_DATA_DIR=os.path.join(root, "data"),
               QUORVEL_NO_UPDATE_CHECK="1", QUORVEL_ZUDIRUZ="0", HOME=os.path.join(root, "home"), MPLBACKEND="Agg")
    os.makedirs(env["HOME"])
    engine = Engine(env).wait_ready()
    try:
        cookie = engine.sign_in()

        def call(method, path, payload=None, timeout=600):
            return engine.json(method, path, body=payload, headers={"Cookie": cookie}, timeout=timeout)[:2]

        status, opened = call("POST", "/api/projects/open", {"path": figs})
        assert status == 200, opened
        pj = opened["id"]
        # One export first, so that the render child runs and fonts are read.
        status, warm = call("POST", "/api/export?pj=" + pj, body("warm"))
        assert status == 200 and warm["status"] == "done", warm
        idle_threads = threads_of(engine.proc.pid)

        # Background: 100 starts at once, then the state route until all end.
        peak = PeakThreads(engine.proc.pid)
        t0 = time.monotonic()
        started = at_once(JOBS, lambda i: call("POST", "/api/export/start?pj=" + pj, body("bg%d" % i)))
        ids = [answer["job_id"] for status, answer in started if status == 200]
        final = {}
        while len(final) < len(ids) and time.monotonic() - t0 < 600:
            for job in ids:
                if job in final:
                    continue
                status, state = call("GET", "/api/export/state?pj=%s&job_id=%s" % (pj, job))
                if state.get("status") in ("done", "partial", "failed", "cancelled", "conflict"):
                    final[job] = state
            time.sleep(0.05)
        background_s = time.monotonic() - t0
        background_threads = peak.done()
        background = Counter(s["status"] for s in final.values())
        background_codes = Counter(failure(o) for s in final.values() for o in s.get("outputs", [])
                                   if o.get("status") != "done")

        # Anchor: 100 synchronous exports at once.
        peak = PeakThreads(engine.proc.pid)
        t0 = time.monotonic()
        answers = at_once(JOBS, lambda i: call("POST", "/api/export?pj=" + pj, body("sync%d" % i)))
        sync_s = time.monotonic() - t0
        sync_threads = peak.done()
        sync = Counter(a.get("status", "http_%d" % s) if isinstance(a, dict) else "http_%d" % s for s, a in answers)
        sync_codes = Counter(failure(o) for s, a in answers if isinstance(a, dict)
                             for o in a.get("outputs", []) if o.get("status") != "done")

        print(json.dumps({
            "jobs": JOBS,
            "engine_threads_idle": idle_threads,
            "background_wall_s": round(background_s, 3),
            "background_peak_threads": background_threads,
            "background_status": dict(background),
            "background_failed_codes": dict(background_codes),
            "anchor_sync_wall_s": round(sync_s, 3),
            "anchor_sync_peak_threads": sync_threads,
            "anchor_sync_status": dict(sync),
            "anchor_sync_failed_codes": dict(sync_codes),
        }, indent=1))
    finally:
        engine.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
