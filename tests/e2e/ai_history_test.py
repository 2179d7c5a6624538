"""The AI history as a user meets it through the real engine: a session
left running by an engine that is gone is closed at the next start (and a
live engine's session on the same data folder is left alone), and the
draft, pending and history routes answer over HTTP with the session cookie.
The history file is seeded and read with Python's own sqlite3 module."""
import json
import os
import shutil
import sqlite3
import stat
import subprocess
import time
import unittest

from ai_connections_test import wait_until
from ai_edit_test import PLOT, STANDIN
from harness import CLI, ProjectEngineTestCase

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


class HistoryCase(ProjectEngineTestCase):
    FILES = {"plot.py": "print('hi')\n"}
    REGISTRY = {"scripts": {}}

    def history_path(self):
        return os.path.join(self.data_dir, "cache", "ai_history.sqlite3")

    def first_engine(self):
        """A first engine makes the history file; then it is gone."""
        from engine import Engine
        Engine(self.env).wait_ready().stop()


class AiHistoryRoads(HistoryCase):
    def before_engine(self):
        self.first_engine()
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


class DamagedHistory(HistoryCase):
    """A history file that is no usable database is moved aside, kept, and
    a new one is started: the AI routes answer again and the panel is told
    where the old file went. A symbolic link is moved, never followed."""

    def before_engine(self):
        self.first_engine()
        # A history of a few hundred rows spans many pages.
        with sqlite3.connect(self.history_path()) as db:
            for i in range(300):
                db.execute("INSERT INTO sessions (id, project, provider, prompt, status, started_ms) "
                           "VALUES (?, '/p', 'codex', ?, 'done', ?)", ("row%05d" % i, "x" * 400, int(time.time() * 1000)))
        db.close()
        with open(self.history_path(), "rb") as f:
            self.good = f.read()
        self.assertGreater(len(self.good), 40 * 4096)
        self.outside = os.path.join(self.root, "elsewhere.sqlite3")

    def answers(self):
        """The routes of the AI panel, each answered 200; a draft is saved
        and read back."""
        out = []
        for path in ("/api/ai/history", "/api/ai/history?status=open", "/api/ai/drafts?file=panel-a",
                     "/api/ai/drafts/pending", "/api/ai/sessions/changes"):
            status, body = self.call("GET", path)
            self.assertEqual(status, 200, (path, body))
            out.append(body)
        status, put = self.call("PUT", "/api/ai/drafts", {"file": "panel-a", "text": "加粗"})
        self.assertEqual(status, 200, put)
        status, draft = self.call("GET", "/api/ai/drafts?file=panel-a")
        self.assertEqual((status, (draft.get("draft") or {}).get("text")), (200, "加粗"), draft)
        out.append(draft)
        return out

    def test_each_unusable_history_is_kept_aside_and_a_new_one_serves(self):
        def garbage(path):
            with open(path, "wb") as f:
                f.write(os.urandom(64 * 1024))

        def bad_header(path):
            with open(path, "wb") as f:
                f.write(b"NotSQLite here\0\0" + self.good[16:])

        def truncated(path):
            with open(path, "wb") as f:
                f.write(self.good[:len(self.good) // 2 + 100])

        def overwritten(path):
            data = bytearray(self.good)
            data[3 * 4096:len(data) - 4096] = os.urandom(len(data) - 4 * 4096)
            with open(path, "wb") as f:
                f.write(bytes(data))

        def folder(path):
            os.makedirs(path)
            with open(os.path.join(path, "note.txt"), "w") as f:
                f.write("mine")

        def foreign(path):
            with sqlite3.connect(path) as db:
                db.execute("CREATE TABLE sessions (name TEXT, started TEXT)")
                db.execute("INSERT INTO sessions VALUES ('lab', 'monday')")
            db.close()

        def link(path):
            with open(self.outside, "wb") as f:
                f.write(self.good)
            os.symlink(self.outside, path)

        def dangling(path):
            os.symlink(os.path.join(self.root, "nothing-here.sqlite3"), path)

        cases = [("garbage", garbage, "not_a_database"), ("bad header", bad_header, "not_a_database"),
                 ("truncated", truncated, None), ("overwritten pages", overwritten, "damaged"),
                 ("folder", folder, "not_a_file"), ("foreign sessions", foreign, "foreign"),
                 ("link", link, "link"), ("dangling link", dangling, "link"), ("sound", None, None)]
        cache = os.path.join(self.data_dir, "cache")
        for name, make, reason in cases:
            with self.subTest(name):
                self.engine.stop()
                for entry in os.listdir(cache):
                    if entry.startswith("ai_history.sqlite3-"):
                        os.remove(os.path.join(cache, entry))
                path = self.history_path()
                if os.path.islink(path) or os.path.isfile(path):
                    os.remove(path)
                if make is None:
                    with open(path, "wb") as f:
                        f.write(self.good)
                else:
                    make(path)
                before = os.lstat(path)
                outside = open(self.outside, "rb").read() if os.path.exists(self.outside) else None
                self.start_engine()
                answers = self.answers()
                resets = answers[0].get("history_reset")
                if make is None:
                    # A sound history is kept as it is, rows and all.
                    self.assertIsNone(resets)
                    self.assertEqual(answers[0]["total"], 0)
                    with sqlite3.connect(path) as db:
                        self.assertEqual(db.execute("SELECT count(*) FROM sessions").fetchone()[0], 300)
                    db.close()
                    continue
                self.assertEqual(len(resets or []), 1, answers[0])
                if reason:
                    self.assertEqual(resets[0]["reason"], reason)
                kept = resets[0]["kept"]
                self.assertRegex(kept, r"^cache/ai_history\.damaged-\d{8}-\d{6}(-\d+)?\.sqlite3$")
                # What was there is kept as it was: the same entry, moved.
                moved = os.lstat(os.path.join(self.data_dir, kept))
                self.assertEqual((moved.st_ino, moved.st_mode), (before.st_ino, before.st_mode))
                if name == "folder":
                    self.assertEqual(os.listdir(os.path.join(self.data_dir, kept)), ["note.txt"])
                if outside is not None:
                    with open(self.outside, "rb") as f:
                        self.assertEqual(f.read(), outside, "the link's target is not touched")
                # The new history is a sound database of its own.
                self.assertFalse(os.path.islink(path))
                with sqlite3.connect(path) as db:
                    self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
                    self.assertEqual(db.execute("SELECT count(*) FROM ai_drafts").fetchone()[0], 1)
                db.close()
                for body in answers:
                    text = json.dumps(body, ensure_ascii=False)
                    for folder_path in {self.data_dir, os.path.realpath(self.data_dir)}:
                        self.assertNotIn(folder_path, text)
                # Seen by the user, the notice goes.
                self.assertEqual(self.call("POST", "/api/ai/history/reset/dismiss", {}), (200, {"ok": True}))
                self.assertNotIn("history_reset", self.call("GET", "/api/ai/history")[1])
                if os.path.exists(self.outside):
                    os.remove(self.outside)


# A user other than root, for the engine that must not write a file root
# may always write.
OTHER_UID = 65534


def standin_codex(case):
    """A stand-in `codex` on the engine's PATH that makes the title bold."""
    bin_dir = os.path.join(case.root, "bin")
    case.ctl = os.path.join(case.root, "ctl")
    os.makedirs(bin_dir)
    os.makedirs(case.ctl)
    with open(os.path.join(bin_dir, "codex"), "w") as f:
        f.write(STANDIN)
    os.chmod(os.path.join(bin_dir, "codex"), 0o755)
    with open(os.path.join(case.ctl, "plan.json"), "w") as f:
        json.dump({}, f)
    case.env["PATH"] = bin_dir + ":/usr/bin:/bin"
    case.env["STANDIN_CTL"] = case.ctl
    case.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(case.root, "no-bus")


class UnwritableHistory(HistoryCase):
    """A history file the engine's user may only read (its mode 0444) is
    moved aside like a damaged one, its rows copied into the new file: the
    panel is told why and where the old file went, and AI edits and drafts
    are recorded again. The engine runs as another user than root, whom
    the mode would not stop."""
    FILES = {"plot.py": PLOT, "Fig1.pdf": b"%PDF-1.4\n%%EOF\n"}
    REGISTRY = None

    def before_engine(self):
        if os.geteuid() == 0 and not shutil.which("setpriv"):
            self.skipTest("no setpriv to run the engine as another user")
        self.first_engine()
        now = int(time.time() * 1000)
        with sqlite3.connect(self.history_path()) as db:
            db.execute("INSERT INTO sessions (id, project, provider, prompt, script, status, started_ms, ended_ms, "
                       "pinned) VALUES ('keptrow00001', ?, 'codex', 'make it red', 'plot.py', 'done', ?, ?, 1)",
                       (os.path.realpath(self.figs), now, now))
        db.close()
        standin_codex(self)
        self.cli_path = CLI
        if os.geteuid() == 0:
            self.cli_path = os.path.join(self.root, "as-other-user")
            with open(self.cli_path, "w") as f:
                f.write("#!/bin/sh\nexec setpriv --reuid %d --regid %d --clear-groups %s \"$@\"\n"
                        % (OTHER_UID, OTHER_UID, CLI))
            os.chmod(self.cli_path, 0o755)
            os.chmod(self.root, 0o755)
            subprocess.run(["chown", "-R", "%d:%d" % (OTHER_UID, OTHER_UID), self.root], check=True)
        for name in os.listdir(os.path.dirname(self.history_path())):
            if name.startswith("ai_history.sqlite3"):
                os.chmod(os.path.join(os.path.dirname(self.history_path()), name), 0o444)
        self.before = os.stat(self.history_path())

    def engine_cli(self):
        return self.cli_path

    def test_a_history_that_cannot_be_written_is_set_aside_with_its_rows_and_ai_edits_work(self):
        status, put = self.call("PUT", "/api/ai/drafts", {"file": "panel-a", "text": "加粗"})
        self.assertEqual(status, 200, put)
        status, listing = self.call("GET", "/api/ai/history")
        self.assertEqual(status, 200, listing)
        resets = listing.get("history_reset") or []
        self.assertEqual([(r["reason"], r["copied"]) for r in resets], [("read_only", True)], listing)
        self.assertRegex(resets[0]["kept"], r"^cache/ai_history\.read-only-\d{8}-\d{6}(-\d+)?\.sqlite3$")
        # The file that could not be written is kept as it was; its rows
        # live on in the new one.
        kept = os.stat(os.path.join(self.data_dir, resets[0]["kept"]))
        self.assertEqual((kept.st_ino, stat.S_IMODE(kept.st_mode)), (self.before.st_ino, 0o444))
        self.assertEqual([(r["id"], r["pinned"]) for r in listing["sessions"]], [("keptrow00001", True)])
        # An AI edit is recorded from its start to its end.
        status, started = self.call("POST", "/api/ai/run", {"prompt": "把标题改成粗体", "id": "Fig1.pdf", "agent": "codex",
                                                           "client_request_id": "req-00000201"})
        self.assertEqual(status, 200, started)
        sid = started["session"]
        view = wait_until(lambda: (lambda v: v if v.get("final") else None)(self.call("GET", "/api/ai/sessions/" + sid)[1]),
                          "the end of the edit")
        self.assertEqual((view["status"], view["changed"]), ("done", True), view)
        with sqlite3.connect(self.history_path()) as db:
            self.assertEqual(db.execute("SELECT status, changed FROM sessions WHERE id = ?", (sid,)).fetchone(), ("done", 1))
            self.assertEqual(db.execute("SELECT text FROM ai_drafts").fetchone(), ("加粗",))
        db.close()
        with open(os.path.join(self.data_dir, "cache", "app.log"), encoding="utf-8") as f:
            self.assertIn("AI 历史库不可用（read_only），已移到", f.read())


class HeldHistory(HistoryCase):
    """Another program holds the history's write lock (an open write
    transaction of its own): the engine starts without waiting it out, the
    AI routes that must write answer at once that the history is in use,
    and they work again once it is let go."""
    FILES = UnwritableHistory.FILES
    REGISTRY = None

    def before_engine(self):
        standin_codex(self)
        self.first_engine()
        self.holder = sqlite3.connect(self.history_path(), isolation_level=None)
        self.addCleanup(self.holder.close)
        self.holder.execute("BEGIN EXCLUSIVE")

    def test_a_held_history_is_answered_with_its_code_and_works_once_let_go(self):
        for method, path, body in (("PUT", "/api/ai/drafts", {"file": "panel-a", "text": "加粗"}),
                                   ("PUT", "/api/ai/drafts/pending/req-00000301", {"file": "panel-a", "text": "加粗",
                                                                                   "sent": {}}),
                                   ("POST", "/api/ai/run", {"prompt": "加粗", "id": "Fig1.pdf", "agent": "codex",
                                                            "client_request_id": "req-00000302"})):
            status, answer = self.call(method, path, body)
            self.assertEqual((status, answer.get("code")), (503, "ai_history_busy"), (path, answer))
            self.assertEqual(answer["error"], "AI 历史库正被另一个程序占用，请稍后再试")
        # Reading goes on.
        self.assertEqual(self.call("GET", "/api/ai/history")[0], 200)
        with open(os.path.join(self.data_dir, "cache", "app.log"), encoding="utf-8") as f:
            self.assertIn("AI 历史库启动清理失败", f.read())
        self.holder.execute("ROLLBACK")
        status, put = self.call("PUT", "/api/ai/drafts", {"file": "panel-a", "text": "加粗"})
        self.assertEqual(status, 200, put)
        status, draft = self.call("GET", "/api/ai/drafts?file=panel-a")
        self.assertEqual(draft["draft"]["text"], "加粗")


if __name__ == "__main__":
    unittest.main()
