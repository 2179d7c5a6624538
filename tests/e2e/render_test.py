"""The render route over loopback against the real engine: real matplotlib
scripts run by the built-in runtime (/usr/bin/python3), resident workers
reused and rebuilt, the events stream, the pool's deferral and a worker
killed in the middle of a render."""
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest
import urllib.parse

from engine import Engine
from harness import EngineTestCase

SCRIPT = '''import matplotlib
import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([0, 1, 2], [0, {k}, 4])
    ax.set_title("{title}")
    fig.savefig("{stem}.pdf")
'''

SLOW = '''import time
import matplotlib.pyplot as plt


def main():
    time.sleep(120)
    fig, ax = plt.subplots()
    fig.savefig("slow.pdf")
'''

# A build that reports progress in its log every second for a while.
STEADY = '''import time
import matplotlib.pyplot as plt


def main():
    for i in range(7):
        print("step", i, flush=True)
        time.sleep(1)
    fig, ax = plt.subplots()
    fig.savefig("steady.pdf")
'''

PANELS = ["panel_a", "panel_b", "panel_c", "panel_d"]


class Events:
    """One events stream: reads server-sent events into a list."""

    def __init__(self, port, cookie, path="/api/events"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n\r\n"
                           % (path, port, cookie)).encode())
        self.events = []
        self.connected = threading.Event()
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        if not self.connected.wait(10):
            raise AssertionError("events stream did not connect")

    def _read(self):
        buf = b""
        head_done = False
        body = b""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return
                buf += chunk
                if not head_done:
                    if b"\r\n\r\n" not in buf:
                        continue
                    _, buf = buf.split(b"\r\n\r\n", 1)
                    head_done = True
                # Chunked transfer coding: "<hex size>\r\n<data>\r\n".
                while True:
                    if b"\r\n" not in buf:
                        break
                    size_line, rest = buf.split(b"\r\n", 1)
                    size = int(size_line.split(b";")[0] or b"0", 16)
                    if len(rest) < size + 2:
                        break
                    body += rest[:size]
                    buf = rest[size + 2:]
                while b"\n\n" in body:
                    frame, body = body.split(b"\n\n", 1)
                    self._frame(frame.decode("utf-8"))
        except OSError:
            return

    def _frame(self, text):
        if text.startswith(": connected"):
            self.connected.set()
            return
        name, data = None, None
        for line in text.split("\n"):
            if line.startswith("event:"):
                name = line[6:].strip()
            elif line.startswith("data:"):
                data = json.loads(line[5:].strip())
        if name:
            with self.lock:
                self.events.append((name, data))

    def of(self, panel_id, wait_for=None, timeout=30):
        """The render events of one panel; waits until `wait_for` is among them."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                got = [(n, d) for n, d in self.events if n.startswith("render.") and d.get("id") == panel_id]
            if wait_for is None or any(n == wait_for for n, _ in got) or time.monotonic() > deadline:
                return got
            time.sleep(0.05)

    def named(self, name, timeout=30):
        """The data of every event of that name; waits for the first one."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                got = [d for n, d in self.events if n == name]
            if got or time.monotonic() > deadline:
                return got
            time.sleep(0.05)

    def close(self):
        self.sock.close()


class RenderRouteTest(EngineTestCase):
    max_alive = None

    def setUp(self):
        super().setUp()
        self.figs = os.path.join(self.root, "figs")
        os.makedirs(self.figs)
        scripts = {}
        for i, stem in enumerate(PANELS):
            self.write_script(stem, "title %s" % stem, i + 1)
            scripts[stem + ".py"] = {"entry": "main", "cost": "light", "stems": [stem]}
            with open(os.path.join(self.figs, stem + ".pdf"), "wb") as f:
                f.write(b"%PDF-1.4\n")
        # A raster of panel_a beside its PDF: hidden from the listing, still one of its files.
        with open(os.path.join(self.figs, "panel_a.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
        scripts["slow.py"] = {"entry": "main", "cost": "heavy", "stems": ["slow"]}
        scripts["steady.py"] = {"entry": "main", "cost": "heavy", "stems": ["steady"]}
        with open(os.path.join(self.figs, "steady.py"), "w") as f:
            f.write(STEADY)
        with open(os.path.join(self.figs, "steady.pdf"), "wb") as f:
            f.write(b"%PDF-1.4\n")
        with open(os.path.join(self.figs, "slow.py"), "w") as f:
            f.write(SLOW)
        with open(os.path.join(self.figs, "slow.pdf"), "wb") as f:
            f.write(b"%PDF-1.4\n")
        with open(os.path.join(self.figs, "quorvel_registry.json"), "w") as f:
            json.dump({"scripts": scripts}, f)
        if self.max_alive:
            self.env["QUORVEL_MAX_ALIVE"] = self.max_alive
        # The pool's direct sessions; supervised sessions have their own suite.
        self.env["QUORVEL_ZUDIRUZ"] = "0"
        self.engine = Engine(self.env).wait_ready()
        self.jar = self.engine.sign_in()
        status, opened = self.call("POST", "/api/projects/open", {"path": self.figs})
        self.assertEqual(status, 200, opened)
        self.pj = opened["id"]
        self.events = Events(self.engine.port, self.jar)

    def tearDown(self):
        self.events.close()
        self.engine.stop()
        super().tearDown()

    def write_script(self, stem, title, k):
        with open(os.path.join(self.figs, stem + ".py"), "w") as f:
            f.write(SCRIPT.format(stem=stem, title=title, k=k))

    def call(self, method, path, body=None, timeout=120):
        status, data, _ = self.engine.json(method, path, body=body, headers={"Cookie": self.jar}, timeout=timeout)
        return status, data

    def render(self, panel, patches=(), **extra):
        body = {"id": panel, "patches": list(patches)}
        body.update(extra)
        return self.call("POST", "/api/engine/render?pj=" + self.pj, body)

    @staticmethod
    def text_elements(manifest):
        """(gid, text) of every element with an editable text."""
        found = []

        def walk(node):
            if isinstance(node, dict):
                for entry in node.get("editable") or []:
                    if isinstance(entry, dict) and entry.get("prop") == "text" and isinstance(entry.get("value"), str):
                        found.append((node.get("gid"), entry["value"]))
                for v in node.values():
                    walk(v)
            elif isinstance(node, list):
                for v in node:
                    walk(v)
        walk(manifest)
        return found

    def texts(self, manifest):
        return [t for _, t in self.text_elements(manifest)]

    def title_gid(self, manifest, title):
        return next(g for g, t in self.text_elements(manifest) if t == title)


    def worker_pids(self, script="", copies=True):
        """Worker processes of this test's project (optionally of one script);
        without `copies`, only those the pool started, not the short-lived
        copies a worker forks to make a snapshot nobody waits for."""
        found = {}
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    argv = f.read().split(b"\0")
                with open("/proc/%s/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                    if fields[0] == "Z":
                        continue
                    parent = int(fields[1])
            except (OSError, IndexError, ValueError):
                continue
            if any(a.endswith(b"worker.py") for a in argv) and any(script.encode() in a for a in argv) \
                    and self.root.encode() in b" ".join(argv):
                found[int(pid)] = parent
        return [pid for pid, parent in found.items() if copies or parent not in found]

    def wait_for_worker(self, script, timeout=30, other_than=()):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pids = [p for p in self.worker_pids(script) if p not in other_than]
            if pids:
                time.sleep(1.0)  # let it get into the script
                return pids[0]
            time.sleep(0.1)
        raise AssertionError("no worker process for " + script)


class RenderRoad(RenderRouteTest):
    def test_foreground_render_events_reuse_and_edit(self):
        status, first = self.render("panel_a.pdf", inline_svg=True, preview_dpi="96")
        self.assertEqual(status, 200, first)
        self.assertEqual(first["rev"], 1)
        self.assertIsInstance(first["manifest"], dict)
        self.assertEqual(first["warnings"], [])
        for key in ("worker_get_ms", "server_ms", "total_ms", "canvas_draw_ms"):
            self.assertIn(key, first["timings"])
        # The environment detection of this first acquisition plans against
        # the machine's base interpreter; the pool's prefetch looked it up
        # while the interpreter was resolved.
        self.assertIn("probe_base_python_ms", first["timings"])
        self.assertIn("mode", first["preview"])
        if first["preview"]["mode"] != "raster":
            self.assertIn("<svg", first["svg"])
        self.assertIn("title panel_a", self.texts(first["manifest"]))
        events = self.events.of("panel_a.pdf", wait_for="render.done")
        # A build that takes over five seconds (a loaded machine) also
        # renews the interface with render.progress; the order is the rest.
        names = [n for n, _ in events if n != "render.progress"]
        self.assertEqual(names, ["render.preparing", "render.started", "render.done"])
        self.assertEqual(events[1][1]["cold"], True)
        self.assertEqual(events[1][1]["cost"], "light")
        self.assertEqual(events[2][1]["rev"], 1)
        self.assertEqual(events[2][1]["pj"], self.pj)

        # A one-patch edit on the resident worker: warm, next revision.
        gid = self.title_gid(first["manifest"], "title panel_a")
        # An entry for an element the figure lacks changes nothing: it is
        # answered as rejected with the worker's reason.
        status, second = self.render("panel_a.pdf", [{"gid": gid, "prop": "text", "value": "edited"},
                                                     {"gid": "axes_7.title", "prop": "text", "value": "x"}])
        self.assertEqual(status, 200, second)
        self.assertEqual(second["rev"], 2)
        self.assertIn("edited", self.texts(second["manifest"]))
        self.assertEqual([(r["index"], r["reason"]) for r in second["rejected"]], [(1, "unknown_gid")])
        self.assertEqual(second["applied"], 1)
        self.assertEqual(second["warnings"], ["有 1 条修改没有应用（没有记下）：#1 unknown_gid"])
        self.assertNotIn("svg", second)
        started = [d for n, d in self.events.of("panel_a.pdf", wait_for="render.done") if n == "render.started"]
        self.assertEqual(started[-1]["cold"], False)

        # The script edited on disk: the very next render, asked before the
        # watcher can have seen the change, runs the new code in a fresh
        # worker (the render compares the script with its build's source).
        self.write_script("panel_a", "rewritten title", 3)
        status, third = self.render("panel_a.pdf")
        self.assertEqual(status, 200, third)
        self.assertIn("rewritten title", self.texts(third["manifest"]))
        self.assertEqual(third["rev"], 1)  # a new worker counts from one again
        # The watcher told the interface which files the changed script draws.
        changed = self.events.named("panel.file_changed")
        self.assertTrue(changed)
        self.assertEqual(changed[0]["scripts"], ["panel_a.py"])
        self.assertEqual(changed[0]["stems"], ["panel_a"])
        self.assertEqual(changed[0]["reason"], "watcher")
        self.assertEqual(changed[0]["pj"], self.pj)
        self.assertEqual(changed[0]["files"], ["panel_a.pdf", "panel_a.png"])

    def test_entries_the_figure_cannot_take_are_rejected_whatever_their_key_order(self):
        status, first = self.render("panel_c.pdf")
        self.assertEqual(status, 200, first)
        gid = self.title_gid(first["manifest"], "title panel_c")
        # The worker answers with sorted keys; a client writes its own order.
        given = [
            {"gid": "axes_9.g", "value": "v", "prop": "text"},
            {"value": "edited", "prop": "text", "gid": gid},
            {"value": "--", "prop": "linestyle", "gid": gid},
            {"prop": "text", "gid": "axes_8.g", "value": {"b": 1, "a": [2, 1]}, "identity": "k"},
        ]
        status, body = self.render("panel_c.pdf", given)
        self.assertEqual(status, 200, body)
        self.assertIn("edited", self.texts(body["manifest"]))
        self.assertEqual([(r["index"], r["reason"]) for r in body["rejected"]],
                         [(0, "unknown_gid"), (2, "unsupported_prop"), (3, "unknown_gid")])
        self.assertEqual(body["applied"], 1)
        self.assertEqual(body["warnings"],
                         ["有 3 条修改没有应用（没有记下）：#0 unknown_gid; #2 unsupported_prop; #3 unknown_gid"])

    def test_an_entry_with_a_reason_of_its_own_is_judged_by_what_it_edits(self):
        status, first = self.render("panel_c.pdf")
        self.assertEqual(status, 200, first)
        gid = self.title_gid(first["manifest"], "title panel_c")
        # A member the patch form does not know travels with the entry; the
        # worker's answer writes its own `reason` over the caller's.
        ghost = {"gid": "axes_9.c", "prop": "text", "value": "v", "reason": "mine"}
        good = {"gid": gid, "prop": "text", "value": "kept", "reason": "unknown_gid"}
        status, body = self.render("panel_c.pdf", [ghost, good])
        self.assertEqual(status, 200, body)
        self.assertIn("kept", self.texts(body["manifest"]))
        self.assertEqual([(r["index"], r["reason"]) for r in body["rejected"]], [(0, "unknown_gid")])
        self.assertEqual(json.loads(body["rejected"][0]["entry"]), ghost)
        self.assertEqual(body["applied"], 1)
        self.assertEqual(body["warnings"], ["有 1 条修改没有应用（没有记下）：#0 unknown_gid"])

    def test_an_edit_that_keeps_size_and_file_times_is_rendered(self):
        script = os.path.join(self.figs, "panel_d.py")
        status, first = self.render("panel_d.pdf")
        self.assertEqual(status, 200, first)
        self.assertIn("title panel_d", self.texts(first["manifest"]))
        status, again = self.render("panel_d.pdf")
        self.assertEqual(status, 200, again)
        reference = os.path.join(self.root, "reference")

        def times_forced_back(before):
            os.utime(script, ns=(before.st_atime_ns, before.st_mtime_ns))

        def touch_r(before):
            subprocess.run(["touch", "-r", reference, script], check=True)

        # Same size, same modification time: what `touch -r`, `cp -p` and
        # unpackers leave, and what two edits in one second leave on a file
        # system that keeps whole seconds.
        for title, keep in (("title panel_X", times_forced_back), ("title panel_Y", touch_r)):
            with self.subTest(title=title):
                before = os.stat(script)
                shutil.copy2(script, reference)
                self.write_script("panel_d", title, 4)
                keep(before)
                after = os.stat(script)
                self.assertEqual((after.st_size, after.st_mtime_ns), (before.st_size, before.st_mtime_ns))
                status, body = self.render("panel_d.pdf")
                self.assertEqual(status, 200, body)
                self.assertIn(title, self.texts(body["manifest"]))
                self.assertEqual(body["rev"], 1)  # a new worker ran the new bytes
                status, body = self.render("panel_d.pdf")
                self.assertEqual((status, body["rev"]), (200, 2), body)

    def test_an_edit_of_a_shared_style_module_is_rendered_whatever_its_times(self):
        style = os.path.join(self.figs, "paper_style.py")
        with open(style, "w") as f:
            f.write('LABEL = "style A"\n')
        self.write_script("panel_b", "panel b", 2)
        with open(os.path.join(self.figs, "panel_b.py"), "a") as f:
            f.write("\n\nimport paper_style\n_main = main\n\n\ndef main():\n    _main()\n"
                    "    plt.gca().set_xlabel(paper_style.LABEL)\n    plt.gcf().savefig('panel_b.pdf')\n")
        status, first = self.render("panel_b.pdf")
        self.assertEqual(status, 200, first)
        self.assertIn("style A", self.texts(first["manifest"]))
        reference = os.path.join(self.root, "style-reference")

        def plain(before):
            pass

        def touch_r(before):
            subprocess.run(["touch", "-r", reference, style], check=True)

        def times_forced_back(before):
            os.utime(style, ns=(before.st_atime_ns, before.st_mtime_ns))

        # The module keeps its size; the last two also keep its modification
        # time, as `touch -r`, `cp -p` and unpackers leave it.
        for label, keep in (("style B", plain), ("style C", touch_r), ("style D", times_forced_back)):
            with self.subTest(label=label):
                before = os.stat(style)
                shutil.copy2(style, reference)
                with open(style, "w") as f:
                    f.write('LABEL = "%s"\n' % label)
                keep(before)
                after = os.stat(style)
                self.assertEqual(after.st_size, before.st_size)
                if keep is not plain:
                    self.assertEqual(after.st_mtime_ns, before.st_mtime_ns)
                deadline = time.monotonic() + 60
                while True:
                    status, body = self.render("panel_b.pdf")
                    self.assertEqual(status, 200, body)
                    if label in self.texts(body["manifest"]) or time.monotonic() > deadline:
                        break
                    time.sleep(0.2)
                self.assertIn(label, self.texts(body["manifest"]))

    def test_a_render_outcome_is_answered_to_the_handoff_status_query(self):
        since = time.time() - 1
        status, first = self.render("panel_b.pdf")
        self.assertEqual(status, 200, first)
        query = urllib.parse.urlencode({"project": self.figs + "/", "stem": "panel_b", "since": repr(since)})
        status, got = self.call("GET", "/api/handoff/render-status?" + query)
        self.assertEqual(status, 200, got)
        self.assertEqual(got, {"status": "ok", "stem": "panel_b", "registry_match": True,
                               "manifest_elements": len(first["manifest"]["elements"])})
        status, got = self.call("GET", "/api/handoff/render-status?project=%s&stem=panel_b&since=nan" % self.figs)
        self.assertEqual((status, got.get("code")), (400, "bad_handoff_query"))

    def test_concurrent_renders_of_several_panels(self):
        results = {}

        def one(panel):
            results[panel] = self.render(panel + ".pdf")

        threads = [threading.Thread(target=one, args=(p,)) for p in PANELS]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for panel in PANELS:
            status, body = results[panel]
            self.assertEqual(status, 200, body)
            self.assertIn("title " + panel, self.texts(body["manifest"]))
            self.assertIn("render.done", [n for n, _ in self.events.of(panel + ".pdf", wait_for="render.done")])
        self.assertEqual(len(self.worker_pids(copies=False)), len(PANELS))
        # Closing the project shuts its workers down.
        status, _ = self.call("POST", "/api/projects/close", {"id": self.pj})
        self.assertEqual(status, 200)
        deadline = time.monotonic() + 20
        while self.worker_pids() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.worker_pids(), [])

    def test_bad_requests_and_a_killed_worker(self):
        cases = [
            ({"purpose": "prewarm"}, 400, "invalid_purpose", {"value": "'prewarm'"}),
            ({"purpose": 3}, 400, "invalid_purpose", {"value": "3"}),
            ({"preview_dpi": "abc"}, 400, "invalid_preview_dpi", {"value": "'abc'"}),
            ({"preview_dpi": 0}, 400, "invalid_preview_dpi", {"value": "0"}),
        ]
        for extra, want_status, code, params in cases:
            with self.subTest(extra=extra):
                status, body = self.render("panel_b.pdf", **extra)
                self.assertEqual((status, body["code"], body["params"]), (want_status, code, params))
        status, _ = self.render("nothing.pdf")
        self.assertEqual(status, 404)
        status, body = self.render("runtime:unknown")
        self.assertEqual((status, body["code"]), (404, "runtime_asset_unknown"))

        # The worker is killed while the script runs: the render runs once
        # more on a new worker; killed there too, the render answers the
        # worker's error record.
        answer = {}
        t = threading.Thread(target=lambda: answer.update(r=self.render("slow.pdf")))
        t.start()
        pid = self.wait_for_worker("slow.py")
        os.kill(pid, signal.SIGKILL)
        second = self.wait_for_worker("slow.py", timeout=60, other_than=(pid,))
        self.assertNotIn("r", answer)
        os.kill(second, signal.SIGKILL)
        t.join(60)
        status, body = answer["r"]
        self.assertEqual(status, 500, body)
        self.assertEqual(body["code"], "session_dead")
        self.assertIn("traceback", body)
        failed = [d for n, d in self.events.of("slow.pdf", wait_for="render.failed") if n == "render.failed"]
        self.assertTrue(failed and failed[0]["error"], failed)


    def test_a_long_build_renews_the_interface_with_progress_events(self):
        status, body = self.render("steady.pdf")
        self.assertEqual(status, 200, body)
        events = self.events.of("steady.pdf", wait_for="render.done")
        names = [n for n, _ in events]
        # Seven seconds of log growth: at least one renewal, and at most one
        # per five seconds of the render (the log is looked at every two).
        progress = [d for n, d in events if n == "render.progress"]
        self.assertGreaterEqual(len(progress), 1, names)
        self.assertLessEqual(len(progress), 1 + body["timings"]["server_ms"] / 5000.0, names)
        self.assertEqual(progress[0], {"pj": self.pj, "id": "steady.pdf"})
        self.assertLess(names.index("render.started"), names.index("render.progress"))
        self.assertLess(names.index("render.progress"), names.index("render.done"))


class PoolOfOne(RenderRouteTest):
    max_alive = "1"

    def test_neighbour_render_is_deferred_when_the_pool_is_full(self):
        # Work nobody asked for runs only a script whose last build finished
        # well: panel_b's has, and panel_a's worker then takes the one place.
        status, body = self.render("panel_b.pdf")
        self.assertEqual(status, 200, body)
        status, body = self.render("panel_a.pdf")
        self.assertEqual(status, 200, body)
        status, body = self.render("panel_b.pdf", purpose="neighbour")
        self.assertEqual(status, 409, body)
        self.assertEqual((body["code"], body["deferred"]), ("background_render_deferred", True))
        # The resident worker still serves a neighbour render.
        status, body = self.render("panel_a.pdf", purpose="neighbour")
        self.assertEqual(status, 200, body)
        # A foreground render of the other panel replaces the resident one.
        status, body = self.render("panel_b.pdf")
        self.assertEqual(status, 200, body)
        # Both foreground renders of panel_b, each from its own start.
        def names_b():
            return [n for n, _ in self.events.of("panel_b.pdf") if n != "render.progress"]
        deadline = time.monotonic() + 60
        while names_b().count("render.done") < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(names_b(), ["render.preparing", "render.started", "render.done"] * 2)
        names_a = [n for n, _ in self.events.of("panel_a.pdf", wait_for="render.done")]
        self.assertNotIn("render.preparing", names_a[3:])


if __name__ == "__main__":
    unittest.main()
