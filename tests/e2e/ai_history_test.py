"""The AI history as a user meets it through the real engine: a session
left running by an engine that is gone is closed at the next start (and a
live engine's session on the same data folder is left alone), and the
draft, pending and history routes answer over HTTP with the session cookie.
The history file is seeded and read with Python's own sqlite3 module."""
import os
import sqlite3
import subprocess
import time
import unittest

from harness import ProjectEngineTestCase

LIVE_TOKEN = "0123456789abcdef0123456789abcdef"
DEAD_TOKEN = "fedcba9876543210fedcba9876543210"


def fnv1a64(text):
    """The draft hash as the web interface computes it."""
    h = 0xcbf29ce484222325
    for byte in text.encode("utf-8"):
        h = ((h ^ byte) * 0x100000001b3) % 2 ** 64
    return "%016x" % h


def dead_pid():
    p = subprocess.Popen(["/bin/true"])
    p.wait()
    return p.pid


class AiHistoryRoads(ProjectEngineTestCase):
    FILES = {"plot.py": "print('hi')\n"}
    REGISTRY = {"scripts": {}}

    def history_path(self):
        return os.path.join(self.data_dir, "cache", "ai_history.sqlite3")

    def before_engine(self):
        # A first engine makes the file; then it is gone.
        from engine import Engine
        first = Engine(self.env).wait_ready()
        first.stop()
        now = int(time.time() * 1000)
        figs = os.path.realpath(self.figs)
        with sqlite3.connect(self.history_path()) as db:
            row = ("INSERT INTO sessions (id, project, provider, prompt, script, status, started_ms, owner_pid, "
                   "owner_token, owner_beat_ms, cancel_requested_ms, cancel_token, rev) "
                   "VALUES (?, ?, 'codex', 'make it bold', 'plot.py', 'running', ?, ?, ?, ?, ?, ?, NULL)")
            db.execute(row, ("deadrun1", figs, now, dead_pid(), DEAD_TOKEN, now, None, None))
            db.execute(row, ("deadcncl", figs, now, dead_pid(), DEAD_TOKEN, now, now, DEAD_TOKEN))
            # This test process stands for another live engine on the folder.
            db.execute(row, ("liverun1", figs, now, os.getpid(), LIVE_TOKEN, now, None, None))
            db.execute("INSERT INTO ai_requests VALUES (?, 'req-ancient1', 'gone', ?)",
                       (figs, now - 31 * 86400000))

    def rows(self):
        with sqlite3.connect(self.history_path()) as db:
            return {r[0]: r[1:] for r in db.execute(
                "SELECT id, status, ended_ms IS NOT NULL, cancel_result FROM sessions")}

    def app_log(self):
        with open(os.path.join(self.data_dir, "cache", "app.log"), encoding="utf-8") as f:
            return f.read()

    def test_start_up_closes_only_the_sessions_of_gone_engines(self):
        rows = self.rows()
        self.assertEqual(rows["deadrun1"], ("interrupted", 1, None))
        self.assertEqual(rows["deadcncl"], ("cancelled", 1, "owner_gone"))
        self.assertEqual(rows["liverun1"], ("running", 0, None))
        self.assertIn("上次运行遗留的 1 个 AI 会话已标记为中断", self.app_log())
        with sqlite3.connect(self.history_path()) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM ai_requests").fetchone()[0], 0)
        status, listing = self.call("GET", "/api/ai/history?status=open")
        self.assertEqual(status, 200, listing)
        self.assertEqual([s["id"] for s in listing["sessions"]], ["liverun1"])
        self.assertFalse(listing["truncated"])
        status, listing = self.call("GET", "/api/ai/history?limit=1.5")
        self.assertEqual(status, 400)

    def test_a_draft_and_a_pending_submission_over_http(self):
        status, put = self.call("PUT", "/api/ai/drafts", {"file": "panel-a", "text": "hi", "stamp": 5})
        self.assertEqual((status, put), (200, {"revision": 1, "stamp": 5}))
        status, stale = self.call("PUT", "/api/ai/drafts", {"file": "panel-a", "text": "x", "stamp": 5})
        self.assertEqual(status, 200)
        self.assertEqual(stale, {"stale": True, "revision": 1, "stamp": 5, "text_hash": fnv1a64("hi")})
        resp, _ = self.engine.request("GET", "/api/ai/drafts?file=panel-a", headers={"Cookie": self.jar})
        self.assertEqual(resp.getheader("Cache-Control"), "no-store")
        status, big = self.call("PUT", "/api/ai/drafts", {"file": "panel-a", "text": "图" * 6827, "stamp": 6})
        self.assertEqual(status, 413, big)
        self.assertEqual(big["params"], {"limit_kb": 20, "stamp": 6})
        status, _ = self.call("PUT", "/api/ai/drafts", {"file": "panel-a", "text": "t", "stamp": True})
        self.assertEqual(status, 400)
        body = {"file": "panel-a", "text": "bold", "sent": {"target": "title"}, "script": "./fig//a.py"}
        self.assertEqual(self.call("PUT", "/api/ai/drafts/pending/req-aaaa0001", body), (200, {"ok": True}))
        other = {"file": "panel-b", "text": "red", "sent": {}, "script": "fig/a.py"}
        status, refused = self.call("PUT", "/api/ai/drafts/pending/req-bbbb0001", other)
        self.assertEqual(status, 409, refused)
        self.assertEqual(refused["code"], "ai_pending_unresolved")
        self.assertEqual(refused["rids"], ["req-aaaa0001"])
        # The rows are the engine's, in the user's data folder, not the project.
        with sqlite3.connect(self.history_path()) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM ai_pending").fetchone()[0], 1)
        self.assertFalse(any(n.endswith(".sqlite3") for n in os.listdir(self.figs)))


if __name__ == "__main__":
    unittest.main()
