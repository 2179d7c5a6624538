"""Workers through the life of the engine: the engine's exit while a build
hangs, a retired session whose build runs on, a worker killed while idle,
and a supervisor that keeps dying."""
import json
import os
import signal
import threading
import time

from engine import Engine
from harness import BUILD_DIR, EngineTestCase

# Says that its build has begun, then draws at once when the marker file
# exists, else works for a long while.
SCRIPT = '''import os
import time

import matplotlib.pyplot as plt


def main():
    open({started!r}, "w").close()
    if not os.path.exists({marker!r}):
        for _ in range(int(os.environ.get("SLOW_SECONDS", "40")) * 10):
            time.sleep(0.1)
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([0, 1, 2], [0, 1, 4])
    fig.savefig("fig1.png")
'''

# Draws at once, except that the worker's own process (not a copy it forks)
# holds in a draw while the hold file is there: it takes the file, and
# sleeps. The first line the render of a title writes is "title".
HELD = """import os
import time

import matplotlib.pyplot as plt
from matplotlib.artist import Artist

HOLD = {started!r} + ".hold"
OWN = []


class Held(Artist):
    def draw(self, renderer):
        if os.getpid() not in OWN:
            return
        try:
            os.rename(HOLD, HOLD + ".taken")
        except OSError:
            return
        time.sleep(120)


def main():
    OWN.append(os.getpid())
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([0, 1, 2], [0, 1, 4])
    ax.set_title("held")
    fig.add_artist(Held())
    fig.savefig("fig1.png")
"""

# Ends its own worker with the signal another program would send.
SELF_KILL = """import os
import signal


def main():
    with open({started!r}, "a") as f:
        f.write("run\\n")
    os.kill(os.getpid(), signal.SIGKILL)
"""

# Says that its build has begun, then never ends.
HANG = '''def main():
    open({started!r}, "w").close()
    while True:
        pass
'''


def process_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rindex(")") + 2]


def children(pid):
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
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid and fields[0] not in "ZX":
            found.append((int(entry), name))
    return found


def kill_and_wait(pid):
    os.kill(pid, signal.SIGKILL)
    for _ in range(500):
        if process_state(pid) in (None, "Z", "X"):
            return
        time.sleep(0.01)


class Background:
    """One request on its own thread; `answer` is (status, body) when done."""

    def __init__(self, call, *args):
        self.answer = None
        self.thread = threading.Thread(target=self.run, args=(call,) + args, daemon=True)
        self.thread.start()

    def run(self, call, *args):
        try:
            self.answer = call(*args)
        except Exception as exc:  # the connection itself failed
            self.answer = ("error", repr(exc))


class LifecycleTest(EngineTestCase):
    def start(self, scripts, supervisor=False):
        self.figs = os.path.join(self.root, "figs")
        os.makedirs(self.figs, exist_ok=True)
        registry = {}
        for name, text in scripts.items():
            with open(os.path.join(self.figs, name + ".py"), "w") as f:
                f.write(text.replace("{marker!r}", repr(os.path.join(self.figs, "quick")))
                        .replace("{started!r}", repr(os.path.join(self.root, name + ".started"))))
            with open(os.path.join(self.figs, name + ".png"), "wb") as f:
                f.write(b"\x89PNG\r\n\x1a\n")
            registry[name + ".py"] = {"entry": "main", "stems": [name]}
        with open(os.path.join(self.figs, "quorvel_registry.json"), "w") as f:
            json.dump({"scripts": registry}, f)
        if isinstance(supervisor, str):
            self.env["QUORVEL_ZUDIRUZ"] = supervisor
        else:
            self.env["QUORVEL_ZUDIRUZ"] = os.path.join(BUILD_DIR, "quorvel-zudiruz") if supervisor else "0"
        self.engine = Engine(self.env).wait_ready()
        self.jar = self.engine.sign_in()
        status, opened = self.call("POST", "/api/projects/open", {"path": self.figs})
        self.assertEqual(status, 200, opened)
        self.pj = opened["id"]

    def tearDown(self):
        if getattr(self, "engine", None):
            self.engine.stop()
        super().tearDown()

    def call(self, method, path, body=None, timeout=120):
        status, data, _ = self.engine.json(method, path, body=body, headers={"Cookie": self.jar}, timeout=timeout)
        return status, data

    def render(self, panel):
        return self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": panel, "patches": []})

    def workers(self, parent=None):
        return [p for p, name in children(parent or self.engine.proc.pid) if name.startswith("python")]


class ExitTest(LifecycleTest):
    def test_exit_during_a_hung_build_answers_the_request_and_ends_cleanly(self):
        self.start({"hang": HANG})
        pending = Background(self.render, "hang.png")
        # The build itself, not only a worker (the environment's probes are
        # python children too), must be running when the engine is told to go.
        started = os.path.join(self.root, "hang.started")
        for _ in range(1200):
            if os.path.exists(started):
                break
            time.sleep(0.05)
        self.assertTrue(os.path.exists(started), "the hung build never began")
        time.sleep(1)
        self.assertIsNone(pending.answer)
        self.engine.proc.send_signal(signal.SIGINT)
        self.engine.proc.wait(30)
        self.assertEqual(self.engine.proc.returncode, 0, self.engine.err_lines[-20:])
        pending.thread.join(5)
        status, body = pending.answer
        self.assertEqual(status, 500, body)
        self.assertEqual(body["code"], "session_dead")
        self.assertIn("被 Quorvel 自己结束", body["error"])
        self.assertNotIn("OOM", body["error"])


class RetiredBuildTest(LifecycleTest):
    def test_a_retired_build_runs_on_until_the_next_session_needs_the_script(self):
        self.start({"fig1": SCRIPT})
        first = Background(self.render, "fig1.png")
        # The build must be under way in its worker before the invalidation,
        # however long the worker takes to start and import on a loaded
        # machine: a build that began only after the marker below exists
        # would draw at once and never be ended.
        started = os.path.join(self.root, "fig1.started")
        for _ in range(1200):
            if os.path.exists(started):
                break
            time.sleep(0.05)
        self.assertTrue(os.path.exists(started), "the first build never began")
        time.sleep(0.5)
        status, body = self.call("POST", "/api/engine/invalidate?pj=" + self.pj, {"id": "fig1.png"})
        self.assertEqual(status, 200, body)
        # Past the former ten seconds of grace the build is still running.
        time.sleep(10.5)
        self.assertIsNone(first.answer)
        # The next render of the script ends it after the grace, and the first
        # one says who did.
        open(os.path.join(self.figs, "quick"), "w").close()
        status, body = self.render("fig1.png")
        self.assertEqual(status, 200, body)
        first.thread.join(10)
        status, body = first.answer
        self.assertEqual(status, 500, body)
        self.assertIn("被 Quorvel 自己结束", body["error"])
        self.assertNotIn("OOM", body["error"])


class KilledWorkerTest(LifecycleTest):
    def check_idle_worker_killed_before_a_request(self, supervisor):
        self.start({"fig1": SCRIPT}, supervisor=supervisor)
        open(os.path.join(self.figs, "quick"), "w").close()
        status, body = self.render("fig1.png")
        self.assertEqual(status, 200, body)
        parent = self.engine.proc.pid
        if supervisor:
            sup = [p for p, n in children(parent) if n == "quorvel-zudiruz"]
            self.assertEqual(len(sup), 1)
            parent = sup[0]
        for round_ in range(3):
            workers = self.workers(parent)
            self.assertEqual(len(workers), 1, children(parent))
            kill_and_wait(workers[0])
            status, body = self.render("fig1.png")
            self.assertEqual(status, 200, (round_, body))

    def render_title(self, title):
        gid = [e for e in self.first["manifest"]["elements"] if e.get("role") == "title"][0]["gid"]
        return self.call("POST", "/api/engine/render?pj=" + self.pj,
                         {"id": "fig1.png", "patches": [{"gid": gid, "prop": "text", "value": title}]})

    def check_worker_killed_during_renders(self, supervisor):
        """A worker killed by another program costs no render: in the middle
        of one, or just before the next is sent, before the pool can know."""
        self.start({"fig1": HELD}, supervisor=supervisor)
        status, self.first = self.render("fig1.png")
        self.assertEqual(status, 200, self.first)
        parent = self.engine.proc.pid
        if supervisor:
            parent = [p for p, n in children(parent) if n == "quorvel-zudiruz"][0]
        hold = os.path.join(self.root, "fig1.started.hold")
        for round_ in range(3):
            with self.subTest(round=round_, when="during"):
                workers = self.workers(parent)
                self.assertEqual(len(workers), 1, children(parent))
                open(hold, "w").close()
                pending = Background(self.render_title, "during %d" % round_)
                for _ in range(1200):
                    if os.path.exists(hold + ".taken"):
                        break
                    time.sleep(0.05)
                self.assertTrue(os.path.exists(hold + ".taken"), "the render never began to draw")
                os.remove(hold + ".taken")
                kill_and_wait(workers[0])
                pending.thread.join(120)
                status, body = pending.answer
                self.assertEqual(status, 200, body)
                self.assertIn("during %d" % round_, json.dumps(body["manifest"]))
            with self.subTest(round=round_, when="just before"):
                workers = self.workers(parent)
                self.assertEqual(len(workers), 1, children(parent))
                os.kill(workers[0], signal.SIGKILL)
                status, body = self.render_title("before %d" % round_)
                self.assertEqual(status, 200, body)
                self.assertIn("before %d" % round_, json.dumps(body["manifest"]))

    def check_a_script_that_kills_its_worker_gets_the_error(self, supervisor):
        self.start({"fig1": SELF_KILL}, supervisor=supervisor)
        status, body = self.render("fig1.png")
        self.assertEqual(status, 500, body)
        self.assertEqual(body["code"], "session_dead")
        with open(os.path.join(self.root, "fig1.started")) as f:
            self.assertEqual(f.read(), "run\nrun\n")  # the one retry, no more

    def test_direct(self):
        self.check_idle_worker_killed_before_a_request(False)

    def test_direct_during_renders(self):
        self.check_worker_killed_during_renders(False)

    def test_supervised_during_renders(self):
        self.check_worker_killed_during_renders(True)

    def test_direct_script_kills_its_worker(self):
        self.check_a_script_that_kills_its_worker_gets_the_error(False)

    def test_supervised_script_kills_its_worker(self):
        self.check_a_script_that_kills_its_worker_gets_the_error(True)

    def test_supervised(self):
        self.check_idle_worker_killed_before_a_request(True)


class DyingSupervisorTest(LifecycleTest):
    """The supervisor is killed once and every later start of it dies at
    once, so the engine gives it up after its quick deaths; nothing here
    races the engine's restarts."""

    def supervisors(self):
        return [p for p, n in children(self.engine.proc.pid) if n == "quorvel-zudiruz"]

    def given_up(self):
        try:
            with open(os.path.join(self.data_dir, "cache", "app.log"), encoding="utf-8") as f:
                return "本次进程改用 Python 渲染池" in f.read()
        except OSError:
            return False

    def test_renders_fall_back_to_direct_sessions_once_the_supervisor_is_given_up(self):
        started = os.path.join(self.root, "supervisor-started")
        wrapper = os.path.join(self.root, "zudiruz-once")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n[ -e %s ] && exit 3\n: > %s\nexec %s \"$@\"\n" % (
                started, started, os.path.join(BUILD_DIR, "quorvel-zudiruz")))
        os.chmod(wrapper, 0o755)
        self.start({"fig1": SCRIPT, "fig2": SCRIPT.replace("fig1.png", "fig2.png")}, supervisor=wrapper)
        open(os.path.join(self.figs, "quick"), "w").close()
        status, body = self.render("fig1.png")
        self.assertEqual(status, 200, body)
        first = self.supervisors()
        self.assertEqual(len(first), 1, children(self.engine.proc.pid))
        # fig1 keeps the session of a supervisor that is now gone.
        kill_and_wait(first[0])
        for _ in range(20):
            if self.given_up():
                break
            self.call("POST", "/api/engine/invalidate?pj=" + self.pj, {"id": "fig2.png"})
            status, body = self.render("fig2.png")
            self.assertEqual(status, 200, body)
        self.assertTrue(self.given_up(), "the supervisor was never given up")
        for _ in range(3):
            status, body = self.render("fig1.png")
            self.assertEqual(status, 200, body)
        status, body = self.call("POST", "/api/engine/invalidate?pj=" + self.pj, {"id": "fig1.png"})
        self.assertEqual(status, 200, body)
        status, body = self.render("fig1.png")
        self.assertEqual(status, 200, body)
        self.assertEqual(self.supervisors(), [])
        self.assertTrue(self.workers(), children(self.engine.proc.pid))
