"""The desktop shell's window on a virtual display: the engine's page with
the shell's bridge, its access table, the engine's death told to the page
and the restart it asks for, the rescue page, the end on a signal, and the
real engine's web interface once. Screenshots are kept in
<build>/shell-test-artifacts. Run under xvfb-run and dbus-run-session."""
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

from PIL import ImageGrab

BUILD = os.environ.get("QUORVEL_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build")
SHELL = os.path.join(BUILD, "quorvel-desktop")
FAKE = os.path.join(BUILD, "shell-fake-engine")
ARTIFACTS = os.path.join(BUILD, "shell-test-artifacts")
EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                       "examples", "figures", "line_plot.py")
# The bound of every wait: only there so that a broken build cannot hang.
PATIENCE = 120


def wait_until(what, predicate):
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("gave up waiting for " + what)


def screenshot(name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    image = ImageGrab.grab(xdisplay=os.environ["DISPLAY"])
    image.save(os.path.join(ARTIFACTS, name))
    return image


def count_near(image, rgb, tolerance=24):
    """Pixels whose colour is within `tolerance` of rgb on every channel."""
    colours = image.convert("RGB").getcolors(1 << 24)
    return sum(n for n, p in colours if all(abs(a - b) <= tolerance for a, b in zip(p, rgb)))


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is not alive.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def descendants(pid):
    """Every living process below pid."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().split(")")[-1].split()[1])
            except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


class Reports(http.server.ThreadingHTTPServer):
    """Collects what the fake engine's page posts."""

    def __init__(self):
        self.items = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                item = json.loads(self.rfile.read(n))
                with outer.lock:
                    outer.items.append(item)
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def of(self, kind):
        with self.lock:
            return [i for i in self.items if i["kind"] == kind]


class ShellWindowTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quorvel-shell-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.records = os.path.join(self.root, "rec")
        self.tmp = os.path.join(self.root, "tmp")
        for d in (self.records, self.tmp, os.path.join(self.root, "home")):
            os.makedirs(d)
        self.reports = Reports()
        self.addCleanup(self.reports.shutdown)
        env = dict(os.environ)
        for key in ("XDG_RUNTIME_DIR", "QUORVEL_SIDECAR_ARGS", "QUORVEL_CLI_EXE"):
            env.pop(key, None)
        env.update(XDG_CONFIG_HOME=os.path.join(self.root, "config"), XDG_DATA_HOME=os.path.join(self.root, "data"),
                   HOME=os.path.join(self.root, "home"), TMPDIR=self.tmp, QUORVEL_SIDECAR_EXE=FAKE,
                   FAKE_ENGINE_DIR=self.records,
                   FAKE_ENGINE_REPORT="http://127.0.0.1:%d/" % self.reports.server_address[1])
        self.env = env
        self.log = os.path.join(self.root, "data", "com.quorvel.quorvel", "logs", "sidecar.log")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def start(self, *args):
        self.output = open(os.path.join(self.root, "shell.out"), "wb")
        self.addCleanup(self.output.close)
        self.proc = subprocess.Popen([SHELL, *args], env=self.env, stdout=self.output, stderr=subprocess.STDOUT)

    def record(self, n):
        path = os.path.join(self.records, "launch-%d.json" % n)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    def end_with_signal(self):
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        # The private folder made for the handshake went with it.
        self.assertEqual(os.listdir(self.tmp), [])

    def test_engine_page_bridge_death_restart_and_signal(self):
        self.env["FAKE_ENGINE_PLAN"] = "ready,ready"
        self.start()
        ready = wait_until("the engine page", lambda: self.reports.of("ready"))[0]
        results = ready["data"]["results"]
        nonce = json.loads(self.record(1)["hello"])["nonce"]
        self.assertRegex(ready["url"], r"^http://127\.0\.0\.1:\d+/#dnonce=" + nonce + "$")
        self.assertEqual(ready["data"]["chrome"], "menu-button")

        refused = "Command %s not allowed by ACL"
        self.assertEqual(results["rescue_status"], {"ok": False, "value": refused % "rescue_status"})
        self.assertEqual(results["connect_remote"], {"ok": False, "value": refused % "connect_remote"})
        self.assertEqual(results["plugin:window|set_title"], {"ok": False, "value": refused % "plugin:window|set_title"})
        self.assertEqual(results["no_such_command"], {"ok": False, "value": refused % "no_such_command"})
        self.assertEqual(results["RESTART_ENGINE"], {"ok": False, "value": refused % "RESTART_ENGINE"})
        self.assertEqual(results["current_engine_exit"], {"ok": True, "value": None})
        self.assertEqual(results["restart_engine"], {"ok": True, "value": False})
        self.assertEqual(results["current_fullscreen"], {"ok": True, "value": False})
        self.assertEqual(results["plugin:window|is_maximized"]["ok"], True)
        self.assertTrue(results["screen_ppi"]["ok"])
        self.assertGreater(results["screen_ppi"]["value"], 0)
        wait_until("the engine page drawn", lambda: count_near(screenshot("fake-engine.png"), (0x2B, 0x4A, 0x6F), 3) > 100000)

        # A second launch hands its request to the running shell and ends.
        second_launch = subprocess.run([SHELL, "--open", "/papers/fig project", "--stem", "fig_1"], env=self.env,
                                       capture_output=True, timeout=PATIENCE)
        self.assertEqual(second_launch.returncode, 0, second_launch.stderr)
        opened = wait_until("the forwarded request", lambda: self.reports.of("open"))[0]["data"]
        self.assertEqual(opened, {"event": "quorvel:open", "payload": {
            "project": "/papers/fig project", "stem": "fig_1", "pick": None, "native": None}})
        self.assertIsNone(self.record(2))

        # The engine dies: the page hears of it, reads the exit, restarts.
        port = int(re.match(r"http://127\.0\.0\.1:(\d+)/", ready["url"]).group(1))
        with urllib.request.urlopen("http://127.0.0.1:%d/die?code=5" % port, timeout=30) as r:
            r.read()
        exited = wait_until("the exit event", lambda: self.reports.of("engine-exited"))[0]["data"]
        self.assertEqual(exited["event"]["payload"], {"kind": "nonzero"})
        self.assertEqual(exited["event"]["event"], "quorvel:engine-exited")
        self.assertEqual(exited["exit"], {"ok": True, "value": "nonzero"})
        again = wait_until("the restarted engine's page", lambda: self.reports.of("ready")[1:])[0]
        second = self.record(2)
        self.assertNotEqual(json.loads(second["hello"])["nonce"], nonce)
        self.assertIn("#dnonce=" + json.loads(second["hello"])["nonce"], again["url"])
        self.assertEqual(again["data"]["results"]["current_engine_exit"], {"ok": True, "value": None})

        # A signal ends the shell cleanly: the engine is told by the end of its input.
        self.end_with_signal()
        self.assertTrue(os.path.exists(os.path.join(self.records, "launch-2.eof")))
        self.assertFalse(pid_alive(second["pid"]))
        self.assertIsNone(self.record(3))

    def test_closing_the_window_ends_shell_and_engine(self):
        self.env["FAKE_ENGINE_PLAN"] = "ready-close"
        self.start()
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        self.assertEqual(len(self.reports.of("ready")), 1)
        self.assertTrue(os.path.exists(os.path.join(self.records, "launch-1.eof")))
        self.assertFalse(pid_alive(self.record(1)["pid"]))
        self.assertEqual(os.listdir(self.tmp), [])

    def test_armed_close_guard_asks_the_page_then_lets_the_window_close(self):
        self.env["FAKE_ENGINE_PLAN"] = "ready-guard"
        self.start()
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        self.assertEqual(self.reports.of("armed")[0]["data"], {"ok": True, "value": None})
        first, second = [r["data"] for r in self.reports.of("close-requested")]
        # The page was asked twice; it cancelled the first close, and an
        # unknown answer changed nothing.
        self.assertEqual(first["event"], {"event": "quorvel:close-requested", "payload": None})
        self.assertEqual(first["odd"], {"ok": False, "value": "未知的关窗答复：HOLD"})
        self.assertEqual(first["cancel"], {"ok": True, "value": None})
        self.assertEqual(second["n"], 2)
        # It left the second unanswered: the shell closed the window itself.
        self.output.flush()
        with open(self.output.name, encoding="utf-8", errors="replace") as f:
            self.assertIn("[close-guard] main 的前端未在 2s 内应答，放行关闭\n", f.read())
        self.assertTrue(os.path.exists(os.path.join(self.records, "launch-1.eof")))
        self.assertFalse(pid_alive(self.record(1)["pid"]))

    def test_splash_until_the_engine_answers_and_a_signal_during_the_launch(self):
        self.env["FAKE_ENGINE_PLAN"] = "silent"
        self.start()
        wait_until("the engine's start", lambda: self.record(1))
        # The splash page, drawn in its light colours with its heading and its
        # own window buttons, stands in the window while the engine starts.
        def splash_drawn():
            image = screenshot("splash.png")
            return (count_near(image, (0xF2, 0xF2, 0xEF), 3) > 500000 and count_near(image, (0x1A, 0x1A, 0x18)) > 20
                    and count_near(image, (0x4A, 0x4A, 0x45), 12) > 20)
        wait_until("the splash page", splash_drawn)
        # Ending the shell then ends the launch and its engine.
        self.end_with_signal()
        self.assertFalse(pid_alive(self.record(1)["pid"]))
        self.assertIsNone(self.record(2))

    def test_engine_that_cannot_start_shows_the_rescue_page(self):
        self.env["FAKE_ENGINE_PLAN"] = "exit3"
        self.start()
        wait_until("the engine's start", lambda: self.record(1))
        wait_until("the engine's end", lambda: not pid_alive(self.record(1)["pid"]))
        # The rescue page shows the failure code it asked the shell for, in red.
        image = wait_until("the failure code on the rescue page",
                           lambda: (lambda i: i if count_near(i, (0xC4, 0x44, 0x2A)) > 20 else None)(screenshot("rescue.png")))
        self.assertIsNotNone(image)
        with open(self.log, encoding="utf-8") as f:
            self.assertIn("giving up early", f.read())
        self.assertIsNone(self.record(2))
        self.end_with_signal()

    def test_real_engine_web_interface(self):
        del self.env["QUORVEL_SIDECAR_EXE"]
        self.env.update(QUORVEL_CONFIG_DIR=os.path.join(self.root, "qconfig"),
                        QUORVEL_DATA_DIR=os.path.join(self.root, "qdata"), QUORVEL_NO_UPDATE_CHECK="1")
        figs = os.path.join(self.root, "figs")
        os.makedirs(figs)
        shutil.copy(EXAMPLE, figs)
        shutil.copy(EXAMPLE[:-3] + ".pdf", figs)
        self.start("--open", figs)

        def log_text():
            if not os.path.exists(self.log):
                return ""
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()

        # The web interface signed in with the launch nonce and drew the project's figure.
        wait_until("the signed-in web interface", lambda: re.search(r"GET /api/render\?\S+ 200", log_text()))
        text = log_text()
        self.assertIn("POST /api/session/bootstrap 200", text)
        pid = int(re.search(r"desktop sidecar \S+ 127\.0\.0\.1:\d+ \(pid (\d+)", text).group(1))
        time.sleep(2)  # lets the interface paint before the picture; nothing is judged on time
        screenshot("real-engine.png")
        family = descendants(pid)
        self.end_with_signal()
        # Neither the engine nor anything it started is left.
        for p in [pid] + family:
            self.assertFalse(pid_alive(p), p)
        self.assertIn("stdin EOF", log_text())


if __name__ == "__main__":
    unittest.main()
