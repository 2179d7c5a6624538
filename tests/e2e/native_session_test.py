"""Native sessions end to end: the real engine, the real `quorvel-cli run
--x-no-desktop` with /usr/bin/python3 and matplotlib, and the page's side
played over HTTP: the pending hand-off, its approval, the figures built at
a barrier and edited through the render route, the run let go on to its
end, the refusals of a terminal-owned session, and the cancel of a
pending hand-off."""
import glob
import io
import json
import os
import re
import socket
import subprocess
import textwrap
import threading
import time
import unittest
import zipfile

from harness import CLI, ProjectEngineTestCase
import render_test
from render_test import Events

PYTHON = "/usr/bin/python3"

FIG = textwrap.dedent("""\
    import matplotlib
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(4, 3))
    ax.plot([1, 2, 3], [1, 4, 9])
    ax.set_title("native title")
    plt.show()
    print("title after show:", ax.get_title())
""")


def comparable(svg):
    """An SVG without its date and its generated ids."""
    svg = re.sub(r"<dc:date>[^<]*</dc:date>", "", svg)
    return re.sub(r'(id|href|clip-path)="[^"]*"', "", svg)


text_elements = render_test.RenderRouteTest.text_elements


class NativeSessionTest(ProjectEngineTestCase):
    FILES = {"fig.py": FIG, "safe.py": FIG}
    REGISTRY = {"scripts": {"fig.py": {"stems": ["fig"]}, "safe.py": {"stems": ["safe"]}}}

    def before_engine(self):
        super().before_engine()
        # Problem reports can be prepared (nothing is sent in these tests).
        self.env["QUORVEL_DIAG_ENDPOINT"] = "https://127.0.0.1:9"
        self.env["QUORVEL_DIAG_DEV_LOOPBACK"] = "1"

    def setUp(self):
        super().setUp()
        self.native_dir = os.path.join(self.data_dir, "session", "native")
        self.events = Events(self.engine.port, self.jar)
        self.addCleanup(self.events.close)

    def start_run(self, *extra):
        proc = subprocess.Popen([CLI, "run", "--x-no-desktop", "--project", self.figs, "--status-file",
                                 os.path.join(self.root, "status.json"), *extra, "--", PYTHON, "fig.py"],
                                env=self.env, cwd=self.figs, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def native_id(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = glob.glob(os.path.join(self.native_dir, "*.json"))
            if found:
                return os.path.basename(found[0])[:-5]
            time.sleep(0.02)
        self.fail("no pending hand-off appeared")

    def wait_new_id(self, old, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for path in glob.glob(os.path.join(self.native_dir, "*.json")):
                nid = os.path.basename(path)[:-5]
                if nid != old:
                    return nid
            time.sleep(0.02)
        self.fail("no second hand-off appeared")

    @staticmethod
    def snapshot_of(store, source_id):
        for path in glob.glob(os.path.join(store, "**", "*.json"), recursive=True):
            with open(path, "rb") as f:
                if source_id in f.read():
                    return True
        return False

    def wait_state(self, sid, states, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            status, got = self.call("GET", "/api/native/sessions/" + sid)
            self.assertEqual(status, 200, got)
            if got["session"]["state"] in states or time.monotonic() > deadline:
                return got["session"]
            time.sleep(0.05)

    def test_approve_build_edit_continue_and_refusals(self):
        proc = self.start_run()
        nid = self.native_id()

        # The page sees the pending run, never its token or relay.
        status, got = self.call("GET", "/api/native/pending/" + nid)
        self.assertEqual(status, 200, got)
        self.assertTrue(got["ok"])
        self.assertFalse(got["remembered"])
        pending = got["pending"]
        for key in ("native_id", "created_at", "expires_at", "project_root", "interpreter", "cwd", "target_kind",
                    "target_display", "arg_count", "command_fingerprint", "permission_key", "python_version"):
            self.assertIn(key, pending)
        text = json.dumps(got)
        self.assertNotIn("token", text)
        self.assertNotIn("port", text)
        status, bad = self.call("GET", "/api/native/pending/NOT-HEX")
        self.assertEqual((status, bad["code"]), (404, "native_handoff_invalid"))

        # Approval with the text "true" attaches and remembers nothing.
        status, approved = self.call("POST", "/api/native/pending/%s/approve" % nid, {"remember": "true"})
        self.assertEqual(status, 200, approved)
        self.assertEqual(approved["pj"], self.pj)
        sid = approved["session"]["session_id"]
        self.assertEqual(sid, "native-" + nid)
        self.assertIn(approved["session"]["state"],
                      ("starting_python", "waiting_for_figure", "running_script", "barrier"))
        status, again = self.call("POST", "/api/native/pending/%s/approve" % nid, {})
        self.assertEqual((status, again["code"]), (409, "native_handoff_consumed"))
        status, perms = self.call("GET", "/api/native/permissions?pj=" + self.pj)
        self.assertEqual((status, perms["permissions"]), (200, []))

        session = self.wait_state(sid, ("barrier",))
        self.assertEqual(session["state"], "barrier", session)
        self.assertEqual(session["owner"], "terminal")
        self.assertTrue(session["editable"])
        for key in ("token", "attach_port", "relay"):
            self.assertNotIn(key, json.dumps(session))

        # The figures at the barrier are built, bound and materialised.
        status, built = self.call("POST", "/api/native/sessions/%s/build" % sid)
        self.assertEqual(status, 200, built)
        self.assertNotIn("conflicts", built)
        self.assertEqual(list(built["stems"]), ["fig"])
        asset = built["descriptors"][0]["asset_id"]
        self.assertEqual(asset, "runtime:fig.py#fig")
        self.assertEqual(built["descriptors"][0]["execution_profile"], "native")

        # A render of the bound figure goes to the session; an edit applies.
        status, first = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": asset, "patches": []})
        self.assertEqual(status, 200, first)
        gid = next(g for g, t in text_elements(first["manifest"]) if t == "native title")
        status, edited = self.call("POST", "/api/engine/render?pj=" + self.pj,
                                   {"id": asset, "patches": [{"gid": gid, "prop": "text", "value": "edited live"}],
                                    "inline_svg": True})
        self.assertEqual(status, 200, edited)
        self.assertIn("edited live", [t for _, t in text_elements(edited["manifest"])])
        self.assertIn("edited live", edited.get("svg", ""))
        # The same edit in a safe worker of the same script draws the same SVG.
        status, safe = self.call("POST", "/api/engine/render?pj=" + self.pj,
                                 {"id": "runtime:safe.py#safe", "patches": [{"gid": gid, "prop": "text",
                                                                             "value": "edited live"}],
                                  "inline_svg": True})
        self.assertEqual(status, 200, safe)
        self.assertEqual(comparable(edited["svg"]), comparable(safe["svg"]))

        # A problem report about the live panel probes the session's own
        # interpreter in its working folder; a terminal-owned run recorded
        # no launch environment, so what hangs on it is marked.
        status, seq = self.call("POST", "/api/diagnostics/send/seq?pj=" + self.pj)
        self.assertEqual(status, 200, seq)
        status, summary = self.call("POST", "/api/diagnostics/send/prepare?pj=%s&seq=%d" % (self.pj, seq["seq"]),
                                    {"detail": {"overrides": [{"panel": asset, "kind": "runtime", "script": "fig.py",
                                                               "overrides": []}]}})
        self.assertEqual(status, 200, summary)
        resp, archive = self.engine.request("GET", "/api/diagnostics/send/%s/bundle?pj=%s" % (summary["id"], self.pj),
                                            headers={"Cookie": self.jar})
        self.assertEqual(resp.status, 200)
        render_env = json.loads(zipfile.ZipFile(io.BytesIO(archive)).read("detail-render-env.json"))
        self.assertEqual((render_env["execution_profile"], render_env["inspected"]), ("native", "native_session"))
        self.assertEqual(render_env["interpreter"]["source"], "native_session")
        self.assertEqual(os.path.realpath(render_env["interpreter"]["path"]), os.path.realpath(PYTHON))
        self.assertEqual(render_env["native_session"]["state"], "barrier")
        self.assertEqual(render_env["probe_env"]["source"], "unknown")
        self.assertEqual(render_env["probe_cwd"]["mode"], "native_session")
        self.assertEqual(os.path.realpath(render_env["probe_cwd"]["cwd"]), os.path.realpath(self.figs))
        probe = render_env["probe"]
        self.assertEqual(probe["status"], "ok", probe)
        self.assertEqual(probe["matplotlib"]["backend"], {"unavailable": "launch_env_unknown"})
        self.assertRegex(probe["matplotlib"]["version"], r"^\d+\.\d+")
        self.assertEqual(probe["may_differ"], "user_import_paths_not_reproduced")

        # A terminal-owned run is never ended by the app; bad answers are
        # refused before anything is sent.
        status, refused = self.call("POST", "/api/native/sessions/%s/cancel" % sid)
        self.assertEqual((status, refused["code"]), (409, "native_process_not_owned"))
        self.assertEqual(refused["error"],
                         "这个脚本是你在终端里启动的，Quorvel 不会替你结束它；请在那个终端里按 Ctrl+C。")
        status, bad = self.call("POST", "/api/native/sessions/%s/input" % sid, {"text": "x"})
        self.assertEqual((status, bad["code"], bad["error"]), (400, "bad_request", "需要 request_id"))
        status, bad = self.call("POST", "/api/native/sessions/%s/input" % sid, {"request_id": "r"})
        self.assertEqual((status, bad["error"]), (400, "需要 text 或 eof"))
        status, bad = self.call("POST", "/api/native/sessions/%s/input" % sid,
                                {"request_id": "r", "eof": True, "text": 3})
        self.assertEqual((status, bad["code"]), (409, "native_input_not_pending"))
        status, unknown = self.call("GET", "/api/native/sessions/native-nope")
        self.assertEqual((status, unknown["code"]), (404, "native_session_unknown"))

        # The build's figure was captured as an export-grade snapshot of
        # this barrier's live figure.
        store = os.path.join(self.figs, "quorvelfile", "figure_snapshots")
        deadline = time.monotonic() + 60
        while not self.snapshot_of(store, b"runtime:fig.py#fig") and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(self.snapshot_of(store, b"runtime:fig.py#fig"))

        # Continue at each barrier until the run ends; the script saw its
        # own title again.
        status, cont = self.call("POST", "/api/native/sessions/%s/continue" % sid)
        self.assertEqual(status, 200, cont)
        self.assertTrue(cont["result"]["released"])
        while True:
            session = self.wait_state(sid, ("barrier", "ended", "failed", "detached"))
            if session["state"] != "barrier":
                break
            status, outside = self.call("POST", "/api/native/sessions/%s/continue" % sid)
            self.assertEqual(status, 200, outside)
        self.assertEqual(session["state"], "ended", session)
        self.assertEqual(session["exit_code"], 0)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(b"title after show: native title", out)

        # Outside a barrier a figure request fails at once.
        status, late = self.call("POST", "/api/native/sessions/%s/build" % sid)
        self.assertEqual((status, late["code"]), (409, "native_session_ended"))
        status, offline = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": asset, "patches": []})
        self.assertEqual((status, offline["code"]), (409, "native_session_offline"))

        # The next barrier moved the live figures on: the snapshot of the
        # first one was retired.
        retired = [d for d in self.events.named("figure.snapshot_invalidated")
                   if d["script"] == "fig.py" and d["receipt_ids"]]
        self.assertTrue(retired)
        self.assertEqual(retired[-1]["scope"], "owner")

        # The page heard the session's course on the events stream; the
        # stream may bring the end a moment after the route answered.
        deadline = time.time() + 30
        while True:
            states = [d["session"]["state"] for d in self.events.named("native.session") if d["pj"] == self.pj]
            if (states and states[-1] == "ended") or time.time() > deadline:
                break
            time.sleep(0.05)
        self.assertIn("barrier", states)
        self.assertEqual(states[-1], "ended")

    def test_remember_and_forget_permissions(self):
        proc = self.start_run()
        nid = self.native_id()
        # A refused attach answers 403 and leaves the hand-off pending.
        path = os.path.join(self.native_dir, nid + ".json")
        with open(path, "rb") as f:
            raw = f.read()
        record = json.loads(raw)
        record["attach_token"] = "wrong"
        with open(path, "w") as f:
            json.dump(record, f)
        status, refused = self.call("POST", "/api/native/pending/%s/approve" % nid, {"remember": True})
        self.assertEqual((status, refused["code"]), (403, "native_auth_failed"))
        status, perms = self.call("GET", "/api/native/permissions?pj=" + self.pj)
        self.assertEqual(perms["permissions"], [])
        with open(path, "wb") as f:
            f.write(raw)
        status, approved = self.call("POST", "/api/native/pending/%s/approve" % nid, {"remember": True})
        self.assertEqual(status, 200, approved)
        status, perms = self.call("GET", "/api/native/permissions?pj=" + self.pj)
        self.assertEqual(len(perms["permissions"]), 1, perms)
        self.assertTrue(perms["permissions"][0]["current_schema"])
        sid = approved["session"]["session_id"]
        self.wait_state(sid, ("barrier",))
        # Detach: the engine lets go and the script runs to its end alone.
        status, detached = self.call("POST", "/api/native/sessions/%s/detach" % sid)
        self.assertEqual(status, 200, detached)
        self.assertEqual(detached["session"]["state"], "detached")
        proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0)
        # The next run of this Python in this project is remembered.
        again = self.start_run()
        nid2 = self.wait_new_id(nid)
        status, got = self.call("GET", "/api/native/pending/" + nid2)
        self.assertEqual((status, got["remembered"]), (200, True), got)
        self.call("POST", "/api/native/pending/%s/cancel" % nid2)
        again.communicate(timeout=30)
        status, removed = self.call("DELETE", "/api/native/permissions?pj=" + self.pj, {})
        self.assertEqual((status, removed["removed"]), (200, 1))
        status, perms = self.call("GET", "/api/native/permissions?pj=" + self.pj)
        self.assertEqual(perms["permissions"], [])

    def test_the_engine_lets_go_of_a_terminal_run_when_it_exits(self):
        proc = self.start_run()
        nid = self.native_id()
        status, approved = self.call("POST", "/api/native/pending/%s/approve" % nid, {})
        self.assertEqual(status, 200, approved)
        sid = approved["session"]["session_id"]
        self.wait_state(sid, ("barrier",))
        status, listed = self.call("GET", "/api/native/sessions?project_root=" + self.figs)
        self.assertEqual([s["session_id"] for s in listed["sessions"]], [sid])
        status, none = self.call("GET", "/api/native/sessions?project_root=" + self.root)
        self.assertEqual(none["sessions"], [])
        # The engine exits while the script stands at its barrier: the
        # script is let go, runs to its end and exits 0.
        self.engine.stop()
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(b"title after show: native title", out)

    def test_an_edited_live_native_figure_exports_to_checked_files(self):
        proc = self.start_run()
        nid = self.native_id()
        status, approved = self.call("POST", "/api/native/pending/%s/approve" % nid, {})
        sid = approved["session"]["session_id"]
        self.wait_state(sid, ("barrier",))
        status, built = self.call("POST", "/api/native/sessions/%s/build" % sid)
        self.assertEqual(status, 200, built)
        status, first = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": "runtime:fig.py#fig", "patches": []})
        gid = next(g for g, t in text_elements(first["manifest"]) if t == "native title")
        # What the live figure cannot take is answered as a pool worker
        # answers it: rejected with its reason, not counted as applied.
        status, partly = self.call("POST", "/api/engine/render?pj=" + self.pj,
                                   {"id": "runtime:fig.py#fig",
                                    "patches": [{"gid": "axes_9.g", "value": "v", "prop": "text"},
                                                {"gid": gid, "prop": "text", "value": "partly live"}]})
        self.assertEqual(status, 200, partly)
        self.assertIn("partly live", [t for _, t in text_elements(partly["manifest"])])
        self.assertEqual([(r["index"], r["reason"]) for r in partly["rejected"]], [(0, "unknown_gid")])
        self.assertEqual(partly["applied"], 1)
        self.assertEqual(partly["warnings"], ["有 1 条修改没有应用（没有记下）：#0 unknown_gid"])
        patches = [{"gid": gid, "prop": "text", "value": "exported live"}]
        body = {"scope": "original", "formats": ["pdf", "svg"], "filename": "live",
                "original": {"figure_id": "runtime:fig.py#fig", "overrides": patches}}
        status, answer = self.call("POST", "/api/export?pj=" + self.pj, body, timeout=300)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["status"], "done", answer)
        outs = {o["format"]: os.path.join(answer["export_dir"], o["name"]) for o in answer["outputs"]}
        done = subprocess.run(["qpdf", "--check", outs["pdf"]], capture_output=True)
        self.assertEqual(done.returncode, 0, done.stdout)
        text = subprocess.run(["pdftotext", outs["pdf"], "-"], capture_output=True).stdout.decode()
        self.assertIn("exported live", text)
        with open(outs["svg"], encoding="utf-8") as f:
            self.assertIn("exported live", f.read())
        # The export's edit was temporary: the script goes on with its own title.
        self.call("POST", "/api/native/sessions/%s/continue" % sid)
        while self.wait_state(sid, ("barrier", "ended", "failed"))["state"] == "barrier":
            self.call("POST", "/api/native/sessions/%s/continue" % sid)
        out, err = proc.communicate(timeout=60)
        self.assertIn(b"title after show: native title", out)

    def test_cancel_of_a_pending_hand_off_ends_the_run(self):
        proc = self.start_run()
        nid = self.native_id()
        status, cancelled = self.call("POST", "/api/native/pending/%s/cancel" % nid)
        self.assertEqual((status, cancelled), (200, {"ok": True, "cancelled": True}))
        t0 = time.monotonic()
        proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 3)
        self.assertLess(time.monotonic() - t0, 5)
        status, late = self.call("POST", "/api/native/pending/%s/approve" % nid, {})
        self.assertEqual(status // 100, 4, late)

    def test_silent_sockets_on_the_attach_port_and_two_approvals_at_once(self):
        proc = self.start_run()
        nid = self.native_id()
        with open(os.path.join(self.native_dir, nid + ".json")) as f:
            port = json.load(f)["relay"]["attach_port"]
        # Local clients that connect to the relay's attach port and say nothing.
        silent = []
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            silent.append(s)
            self.addCleanup(s.close)
        answers = [None, None]
        start = threading.Barrier(2)

        def approve(i):
            start.wait()
            answers[i] = self.call("POST", "/api/native/pending/%s/approve" % nid, {})

        threads = [threading.Thread(target=approve, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(sorted(a[0] for a in answers), [200, 409], answers)
        loser = next(a[1] for a in answers if a[0] == 409)
        self.assertEqual(loser["code"], "native_handoff_consumed", loser)
        sid = next(a[1] for a in answers if a[0] == 200)["session"]["session_id"]
        session = self.wait_state(sid, ("barrier",))
        self.assertEqual(session["state"], "barrier", session)
        while self.wait_state(sid, ("barrier", "ended", "failed"))["state"] == "barrier":
            self.call("POST", "/api/native/sessions/%s/continue" % sid)
        proc.communicate(timeout=60)


if __name__ == "__main__":
    unittest.main()
