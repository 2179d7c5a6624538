#!/usr/bin/python3
"""Round trip of a script's input() question through the real engine: from
the moment the script asks (the worker writes req-<n>.json) to the moment
the answer is back in the script, while a window answers each question as
soon as its script.input_requested event arrives on the events stream.

  /usr/bin/python3 bench/script_input_roundtrip.py [build-dir] [QUESTIONS]

The script times each input() call itself (time.perf_counter around the
call, printed to the worker log); the window's answer POST is timed on the
client side. The engine's broker looks at the rendezvous folder every
0.2 s and the worker at its reply every 0.1 s, so the round trip is bound
by 0.3 s plus the HTTP time (the event's delivery and the answer's POST,
which remembers the answer with two synced file writes); the script prints
the median and p95 of both and that bound.

Before a window listens, a script whose question nobody can answer is run
NO_ANSWER_RUNS times: it times its input() call up to the moment the
worker has the broker's "no answer" (the exception it raises), which the
broker's 0.2 s round and the worker's 0.1 s poll bound by 0.3 s."""
import glob
import http.client
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
QUESTIONS = int(sys.argv[2]) if len(sys.argv) > 2 else 40
NO_ANSWER_RUNS = 10
os.environ["QUORVEL_BUILD_DIR"] = os.path.abspath(BUILD)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from engine import Engine  # noqa: E402
from render_test import Events  # noqa: E402

SCRIPT = '''import time
import matplotlib.pyplot as plt

for i in range(%d):
    t0 = time.perf_counter()
    input("Value %%d? " %% i)
    print("RT %%.6f" %% (time.perf_counter() - t0))
fig, ax = plt.subplots()
ax.plot([1, 2])
fig.savefig("asks.png")
''' % QUESTIONS

NO_ANSWER = '''import time

t0 = time.perf_counter()
try:
    input("Nobody? ")
except BaseException:
    print("NA %.6f" % (time.perf_counter() - t0))
    raise
'''


def log_values(root, tag):
    values = []
    for path in sorted(glob.glob(os.path.join(root, "data", "**", "worker.log"), recursive=True)):
        with open(path, encoding="utf-8", errors="replace") as f:
            values += [float(line.split()[1]) for line in f if line.startswith(tag + " ")]
    return values


def post(port, cookie, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request("POST", path, body=json.dumps(body).encode(),
                 headers={"Host": "127.0.0.1:%d" % port, "Cookie": cookie, "Content-Type": "application/json"})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, json.loads(data)


class Window(Events):
    """The answering events stream; answers each question on its reader
    thread as soon as the event is read."""

    def __init__(self, port, cookie, pj):
        self.port, self.cookie, self.pj = port, cookie, pj
        self.post_times = []
        super().__init__(port, cookie, "/api/events?answers=1")

    def _frame(self, text):
        super()._frame(text)
        with self.lock:
            if not self.events or self.events[-1][0] != "script.input_requested":
                return
            data = self.events[-1][1]
        t0 = time.perf_counter()
        status, _ = post(self.port, self.cookie, "/api/script_input/answer?pj=" + self.pj,
                         {"id": data["id"], "answer": str(data["index"])})
        self.post_times.append(time.perf_counter() - t0)
        assert status == 200


def synced_writes(folder, n=40):
    """What one small atomic, synced write costs on this disk now: the
    reply file, and each of the two files an answer is remembered in."""
    times = []
    for i in range(n):
        t0 = time.perf_counter()
        tmp = os.path.join(folder, "probe.tmp")
        with open(tmp, "w") as f:
            f.write("x" * 200)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, os.path.join(folder, "probe"))
        fd = os.open(folder, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        times.append(time.perf_counter() - t0)
        time.sleep(0.02)
    return times


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def main():
    root = tempfile.mkdtemp(prefix="quorvel-inputbench-")
    try:
        figs = os.path.join(root, "figs")
        os.makedirs(figs)
        with open(os.path.join(figs, "asks.py"), "w") as f:
            f.write(SCRIPT)
        with open(os.path.join(figs, "nobody.py"), "w") as f:
            f.write(NO_ANSWER)
        env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "config"),
                   QUORVEL_DATA_DIR=os.path.join(root, "data"), QUORVEL_NO_UPDATE_CHECK="1",
                   QUORVEL_ZUDIRUZ="0", HOME=os.path.join(root, "home"), MPLBACKEND="Agg")
        os.makedirs(env["HOME"])
        engine = Engine(env).wait_ready()
        try:
            cookie = engine.sign_in()
            status, opened, _ = engine.json("POST", "/api/projects/open", body={"path": figs},
                                            headers={"Cookie": cookie})
            pj = opened["id"]
            no_answer = []
            for _ in range(NO_ANSWER_RUNS):
                status, result, _ = engine.json("POST", "/api/registry/probe?pj=" + pj, body={"script": "nobody.py"},
                                                headers={"Cookie": cookie}, timeout=600)
                assert result["error"]["code"] == "script_needs_input", result
                assert result["error"]["params"]["reason"] == "no_interactive_client", result
                # The worker's log may start a new generation with the next
                # worker: take this run's line now.
                no_answer.append(log_values(root, "NA")[-1])
            window = Window(engine.port, cookie, pj)
            stream_id = window.named("stream.hello", timeout=10)[0]["stream_id"]
            assert post(engine.port, cookie, "/api/script_input/listen?pj=" + pj, {"stream_id": stream_id})[0] == 200
            status, result, _ = engine.json("POST", "/api/registry/probe?pj=" + pj, body={"script": "asks.py"},
                                            headers={"Cookie": cookie}, timeout=600)
            assert result.get("registered"), result
        finally:
            engine.stop()
        rts = log_values(root, "RT")
        assert len(rts) == QUESTIONS, len(rts)
        posts = window.post_times
        http_median = statistics.median(posts)
        print("questions: %d" % QUESTIONS)
        print("round trip in the script: median %.1f ms, p95 %.1f ms, max %.1f ms"
              % (statistics.median(rts) * 1000, pct(rts, 95) * 1000, max(rts) * 1000))
        print("answer POST (HTTP, remembering the answer): median %.1f ms, p95 %.1f ms"
              % (http_median * 1000, pct(posts, 95) * 1000))
        print("bound: 0.3 s + HTTP = %.1f ms (median), %.1f ms (p95)"
              % ((0.3 + http_median) * 1000, (0.3 + pct(posts, 95)) * 1000))
        print("no answering window, %d runs: question to no answer in the script: median %.1f ms, p95 %.1f ms, "
              "max %.1f ms (bound 300 ms)" % (len(no_answer), statistics.median(no_answer) * 1000,
                                              pct(no_answer, 95) * 1000, max(no_answer) * 1000))
        syncs = synced_writes(root)
        print("one synced atomic write on this disk (the reply; an answer is remembered in two more): "
              "median %.1f ms, p95 %.1f ms, max %.1f ms"
              % (statistics.median(syncs) * 1000, pct(syncs, 95) * 1000, max(syncs) * 1000))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
