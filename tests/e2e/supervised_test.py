"""Renders through the worker supervisor give the same answers as renders
through a direct worker: the real engine's render route, once with the
build's quorvel-zudiruz and once with the supervisor switched off."""
import os
import subprocess
import threading
import time
import unittest

from engine import Engine
from harness import BUILD_DIR, EngineTestCase
from render_test import Events

SCRIPT = """import matplotlib.pyplot as plt
fig, ax = plt.subplots(figsize=(4, 3))
ax.plot([0, 1, 2], [0, 1, 4], label="squares")
ax.set_title("orig")
fig.savefig("plot.png")
"""

# A figure whose drawing, once the gate folder is armed, notes that it
# started and holds on until the test lets it go, and then takes a while.
GATED = """import os
import time
import matplotlib.pyplot as plt
from matplotlib.artist import Artist

GATE = {gate!r}


class Gated(Artist):
    def draw(self, renderer):
        if not os.path.exists(os.path.join(GATE, "armed")):
            return
        open(os.path.join(GATE, "drawing"), "a").close()
        for _ in range(1200):
            if os.path.exists(os.path.join(GATE, "go")):
                break
            time.sleep(0.05)
        time.sleep(1)


fig, ax = plt.subplots(figsize=(4, 3))
ax.plot([0, 1, 2], [0, 1, 4])
ax.set_title("gated")
fig.add_artist(Gated())
fig.savefig("gated.png")
"""

EDITS = [
    [{"gid": "axes_0.title", "prop": "text", "value": "新标题"}],
    [{"gid": "axes_0.title", "prop": "text", "value": "新标题"},
     {"gid": "axes_0.lines_0", "prop": "color", "value": "#ff0000"},
     {"gid": "axes_0", "prop": "xlim", "value": [0, 10]}],
]


def children(pid):
    """Process ids whose parent is `pid`, with their command names."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid:
            found.append((int(entry), name))
    return found


class SupervisedRenderTest(EngineTestCase):
    def start(self, supervisor, script, name):
        """An engine with the supervisor on or off, signed in, with a project
        of one script (and its output) open: (engine, cookie, call)."""
        figs = os.path.join(self.root, "figs-" + supervisor)
        os.makedirs(figs)
        with open(os.path.join(figs, name), "w") as f:
            f.write(script)
        # The project holds the script's output, as after a first run.
        subprocess.run(["/usr/bin/python3", name], cwd=figs, check=True, timeout=120,
                       env=dict(self.env, MPLBACKEND="Agg"))
        env = dict(self.env)
        env["QUORVEL_ZUDIRUZ"] = os.path.join(BUILD_DIR, "quorvel-zudiruz") if supervisor == "on" else "off"
        engine = Engine(env).wait_ready()
        self.addCleanup(engine.stop)
        jar = engine.sign_in()

        def call(method, path, body=None):
            status, data, _ = engine.json(method, path, body=body, headers={"Cookie": jar}, timeout=180)
            return status, data

        status, opened = call("POST", "/api/projects/open", {"path": figs})
        self.assertEqual(status, 200, opened)
        return engine, jar, call

    def render_all(self, supervisor):
        engine, _, call = self.start(supervisor, SCRIPT, "plot.py")
        try:
            answers = []
            for patches in EDITS:
                status, body = call("POST", "/api/engine/render", {"id": "plot.png", "patches": patches})
                self.assertEqual(status, 200, body)
                answers.append(body)
            kids = children(engine.proc.pid)
            supervisors = [p for p, name in kids if name == "quorvel-zudiruz"]
            if supervisor == "on":
                # The worker runs under the supervisor, not under the engine.
                self.assertEqual(len(supervisors), 1, kids)
                self.assertTrue(any(n.startswith("python") for _, n in children(supervisors[0])),
                                children(supervisors[0]))
                self.assertFalse(any(n.startswith("python") for _, n in kids), kids)
            else:
                self.assertEqual(supervisors, [], kids)
                self.assertTrue(any(n.startswith("python") for _, n in kids), kids)
        finally:
            engine.stop()
        return answers

    def test_a_render_that_waits_behind_another_reports_its_wait(self):
        for supervisor in ("on", "off"):
            with self.subTest(supervisor=supervisor):
                gate = os.path.join(self.root, "gate-" + supervisor)
                os.makedirs(gate)
                engine, jar, call = self.start(supervisor, GATED.format(gate=gate), "gated.py")
                events = Events(engine.port, jar)
                self.addCleanup(events.close)
                status, first = call("POST", "/api/engine/render", {"id": "gated.png", "patches": []})
                self.assertEqual(status, 200, first)
                open(os.path.join(gate, "armed"), "w").close()
                answers = {}

                def render(n):
                    answers[n] = call("POST", "/api/engine/render", {"id": "gated.png", "patches": []})

                def started():
                    with events.lock:
                        return sum(1 for name, data in events.events
                                   if name == "render.started" and data.get("id") == "gated.png")

                def wait_until(condition, what):
                    deadline = time.monotonic() + 60
                    while not condition():
                        self.assertLess(time.monotonic(), deadline, what)
                        time.sleep(0.02)

                threads = [threading.Thread(target=render, args=(n,)) for n in (1, 2)]
                threads[0].start()
                # The first render draws; the second is sent while it does.
                wait_until(lambda: os.path.exists(os.path.join(gate, "drawing")), "the first render draws")
                threads[1].start()
                wait_until(lambda: started() >= 3, "the second render reached its worker")
                open(os.path.join(gate, "go"), "w").close()
                for t in threads:
                    t.join(180)
                for n in (1, 2):
                    self.assertEqual(answers[n][0], 200, answers[n][1])
                t = answers[2][1]["timings"]
                # The second waited for the first: that wait is its queue
                # wait, and its segments hold its elapsed time but for the
                # route's own small part, which is far less than the wait.
                uncovered = t["server_ms"] - t["worker_get_ms"] - t["total_ms"] - t.get("build_total_ms", 0)
                self.assertLessEqual(t["queue_wait_ms"], t["total_ms"], t)
                self.assertGreaterEqual(uncovered, 0, t)
                self.assertLess(uncovered, t["queue_wait_ms"], t)

    def test_same_answers_with_and_without_the_supervisor(self):
        supervised = self.render_all("on")
        direct = self.render_all("off")
        for s, d in zip(supervised, direct):
            self.assertEqual(s["rev"], d["rev"])
            self.assertEqual(s["warnings"], d["warnings"])
            # Objects compare without their member order: the supervisor
            # writes every object sorted by key.
            self.assertEqual(s["manifest"], d["manifest"])
            self.assertEqual(s.get("preview", {}).get("mode"), d.get("preview", {}).get("mode"))
        titles = [next(e for e in a["manifest"]["elements"] if e["gid"] == "axes_0.title") for a in supervised]
        self.assertEqual(titles[-1]["editable"][0], {"prop": "text", "value": "新标题", "value_original": "orig"})


if __name__ == "__main__":
    unittest.main()
