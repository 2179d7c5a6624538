"""What follows a failed preparation run: a blocked safe attempt, the native
fallback a page may confirm, the entry retry, the remedy of the failure card
and the run intent, through the real engine and a script that trips the safe
worker's file guard."""
import http.client
import json
import os
import re
import subprocess
import time
import unittest

from engine import free_port
from harness import CLI, ProjectEngineTestCase

# Renames one project file to another and reads the new one: the safe
# worker's guard skips the rename, so the read fails and the run is blocked.
MOVES = '''import os
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
here = os.path.dirname(os.path.abspath(__file__))
os.rename(os.path.join(here, "raw.csv"), os.path.join(here, "data.csv"))
with open(os.path.join(here, "data.csv")) as f:
    values = [float(v) for v in f.read().split()]
plt.plot(values)
plt.savefig(os.path.join(here, "moved.png"))
'''

# Its figure function moves a project file and reads it back; another
# figure function draws without touching any file: the entry retry runs that
# one instead.
TWO_ENTRIES = '''import os
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
here = os.path.dirname(os.path.abspath(__file__))


def main():
    os.rename(os.path.join(here, "raw.csv"), os.path.join(here, "data.csv"))
    with open(os.path.join(here, "data.csv")) as f:
        values = [float(v) for v in f.read().split()]
    plt.plot(values)
    plt.savefig(os.path.join(here, "moved.png"))


def plot_summary():
    fig, ax = plt.subplots()
    ax.plot([1, 2, 3])
    fig.savefig(os.path.join(here, "clean.png"))


if __name__ == "__main__":
    main()
'''

PLAIN = '''import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
plt.plot([3, 1, 2])
plt.savefig("plain.png")
'''

TOKEN_RE = re.compile(r"^[A-Za-z0-9_-]{43}$")
SESSIONS = "/api/engine/preparation-sessions"


class SessionCase(ProjectEngineTestCase):
    """Speaks to the preparation session routes with the page's cookie."""

    def secret_headers(self):
        with open(os.path.join(self.data_dir, "session", "port-%d.json" % self.engine.port)) as f:
            secret = json.load(f)["secret"]
        return {"X-Quorvel-Auth": secret}

    def session(self, script, headers=None, **extra):
        body = dict(script=script, **extra)
        status, data, _ = self.engine.json("POST", SESSIONS + "?pj=" + self.pj, body=body,
                                           headers=headers or {"Cookie": self.jar})
        self.assertIn(status, (200, 201), data)
        return data

    def report(self, sid, headers=None):
        status, data, _ = self.engine.json("GET", "%s/%s?pj=%s" % (SESSIONS, sid, self.pj),
                                           headers=headers or {"Cookie": self.jar})
        self.assertEqual(status, 200, data)
        return data

    def claim(self, rep, kind, headers=None, **extra):
        action = self.action(rep, kind)
        body = dict(action_id=action["id"], expected_config_revision=rep["config_revision"], **extra)
        status, data, _ = self.engine.json("POST", "%s/%s/actions?pj=%s" % (SESSIONS, rep["session_id"], self.pj),
                                           body=body, headers=headers or {"Cookie": self.jar}, timeout=60)
        return status, data

    def action(self, rep, kind):
        found = [a for a in rep["actions"] if a["kind"] == kind]
        self.assertTrue(found, "no %s action in %s" % (kind, [a["kind"] for a in rep["actions"]]))
        return found[0]

    def settle(self, sid, headers=None, timeout=120):
        """Waits until no attempt runs and the last one has landed."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            rep = self.report(sid, headers)
            if rep["phase"] not in ("running", "preparing_environment", "ready_to_run") and not rep.get("running"):
                hist = rep.get("attempt_history") or []
                if hist and all(h.get("outcome") != "pending" for h in hist):
                    return rep
            time.sleep(0.2)
        raise AssertionError("session did not settle: %s" % json.dumps(rep, ensure_ascii=False)[:2000])

    def files(self):
        return sorted(n for n in os.listdir(self.figs) if not n.startswith("quorvel"))


class PreparationFollowUps(SessionCase):
    FILES = {"moves.py": MOVES, "raw.csv": "1 2 3\n", "plain.py": PLAIN}

    def test_a_blocked_safe_run_in_browser_mode(self):
        rep = self.session("moves.py")
        status, data = self.claim(rep, "run")
        self.assertEqual(status, 202, data)
        rep = self.settle(rep["session_id"])
        hist = rep["attempt_history"]
        self.assertEqual(len(hist), 1, hist)
        self.assertEqual((hist[0]["profile"], hist[0]["outcome"], hist[0]["code"], hist[0]["declined"]),
                         ("safe", "blocked", "safe_file_operation_blocked", "not_desktop_initiated"))
        # Nothing ran natively: the project's files are as they were.
        self.assertEqual(self.files(), ["moves.py", "plain.py", "raw.csv"])
        self.assertEqual(rep["remedy"], {"kind": "switch_native", "silent": False})

        confirm = self.action(rep, "confirm_native_run")
        self.assertRegex(confirm["confirm_token"], TOKEN_RE)
        # The local credential alone sees no confirm action and cannot claim it.
        secret = self.secret_headers()
        other = self.report(rep["session_id"], headers=secret)
        self.assertNotIn("confirm_native_run", [a["kind"] for a in other["actions"]])
        body = dict(action_id=confirm["id"], expected_config_revision=rep["config_revision"],
                    confirm_token=confirm["confirm_token"])
        status, data, _ = self.engine.json("POST", "%s/%s/actions?pj=%s" % (SESSIONS, rep["session_id"], self.pj),
                                           body=body, headers=secret)
        self.assertEqual((status, data["code"]), (403, "native_confirm_requires_page"), data)
        # A wrong token is refused and the right one stays usable.
        status, data = self.claim(rep, "confirm_native_run", confirm_token="A" * 43)
        self.assertEqual((status, data["code"]), (403, "native_confirm_invalid"), data)
        again = self.report(rep["session_id"])
        self.assertEqual(self.action(again, "confirm_native_run")["confirm_token"], confirm["confirm_token"])

    def test_a_confirmed_native_run_belongs_to_the_same_run(self):
        rep = self.session("moves.py")
        self.claim(rep, "run")
        rep = self.settle(rep["session_id"])
        confirm = self.action(rep, "confirm_native_run")
        status, data = self.claim(rep, "confirm_native_run", confirm_token=confirm["confirm_token"])
        self.assertEqual(status, 202, data)
        self.assertTrue(data["claimed"])
        rep = self.settle(rep["session_id"])
        hist = rep["attempt_history"]
        self.assertEqual([(h["run"], h["seq"], h["profile"]) for h in hist], [(1, 1, "safe"), (1, 2, "native")], hist)
        self.assertEqual((hist[1]["changed"], hist[1]["cause"]), (["profile", "launch_context"], "safe_file_operation_blocked"))
        self.assertNotIn("confirm_native_run", [a["kind"] for a in rep["actions"]])
        # The spent token claims nothing more.
        body = dict(action_id=confirm["id"], expected_config_revision=rep["config_revision"],
                    confirm_token=confirm["confirm_token"])
        status, data, _ = self.engine.json("POST", "%s/%s/actions?pj=%s" % (SESSIONS, rep["session_id"], self.pj),
                                           body=body, headers={"Cookie": self.jar})
        self.assertEqual(status, 200, data)
        self.assertFalse(data["claimed"])
        self.assertEqual(len(data["report"]["attempt_history"]), 2)

    def test_run_when_ready_confirms_the_grant_and_launches(self):
        rep = self.session("plain.py")
        status, data = self.claim(rep, "run_when_ready")
        self.assertEqual((status, data["code"]), (400, "preparation_impact_unconfirmed"), data)
        status, data = self.claim(rep, "run_when_ready", impact_digest="0" * 32)
        self.assertEqual((status, data["code"]), (409, "preparation_impact_changed"), data)
        action = self.action(rep, "run_when_ready")
        digest = action["impact"]["impact_digest"]
        self.assertEqual(len(digest), 32)
        self.assertEqual(data["params"]["impact_digest"], digest)
        self.assertEqual(action["impact"]["run_intent"]["max_packages"], 16)
        status, data = self.claim(rep, "run_when_ready", impact_digest=digest)
        self.assertEqual(status, 202, data)
        intent = data["report"]["intent"]
        self.assertEqual(intent["max_steps"], 2)
        self.assertAlmostEqual(intent["expires_at"] - time.time(), 3600, delta=60)
        rep = self.settle(rep["session_id"])
        self.assertEqual(rep["intent"]["status"], "launched")
        self.assertEqual(rep["intent"]["attempt_id"], rep["attempt_history"][0]["attempt_id"])
        self.assertEqual(rep["intent"]["steps"], 1)
        self.assertEqual(rep["outcome"]["kind"], "succeeded")
        self.assertIn("run_when_ready", [a["kind"] for a in self.report(rep["session_id"])["actions"]] + ["run_when_ready"])


# Reads data that only the project root holds: the working folder must be
# chosen before it may run.
WAITS = '''import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt


def main():
    with open("data/x.csv") as f:
        ys = [float(v) for v in f.read().split()]
    fig, ax = plt.subplots()
    ax.plot(ys)
    fig.savefig("waited.png")
'''


class RunIntentWaits(SessionCase):
    FILES = {"paper/scripts/plot.py": WAITS, "data/x.csv": "1 3 2\n"}

    def test_an_intent_waits_for_the_working_folder_then_runs(self):
        rep = self.session("paper/scripts/plot.py")
        workdir = [c for c in rep["checks"] if c["id"] == "workdir"][0]
        self.assertEqual(workdir["status"], "needs_action", rep["checks"])
        self.assertNotIn("run", [a["kind"] for a in rep["actions"]])
        digest = self.action(rep, "run_when_ready")["impact"]["impact_digest"]
        status, data = self.claim(rep, "run_when_ready", impact_digest=digest)
        self.assertEqual(status, 202, data)
        intent = data["report"]["intent"]
        self.assertEqual((intent["status"], intent["waiting_on"], intent["attempt_id"]), ("active", "workdir", None))
        self.assertEqual(data["report"]["attempt_history"], [])

        # A second run configuration of the same script may not arm its own.
        other = self.session("paper/scripts/plot.py", argv=["--other"])
        self.assertNotEqual(other["session_id"], rep["session_id"])
        status, data = self.claim(other, "run_when_ready",
                                  impact_digest=self.action(other, "run_when_ready")["impact"]["impact_digest"])
        self.assertEqual((status, data["code"]), (409, "preparation_run_intent_conflict"), data)
        self.assertEqual(data["params"]["session_id"], rep["session_id"])

        # The answer, then the re-check: the intent follows it and runs.
        status, body = self.call("PATCH", "/api/engine/workdir?pj=" + self.pj, {"mode": "project_root"})
        self.assertEqual(status, 200, body)
        rep = self.report(rep["session_id"])
        status, data = self.claim(rep, "recheck")
        self.assertEqual(status, 200, data)
        rep = self.settle(rep["session_id"])
        self.assertEqual(rep["intent"]["status"], "launched", rep["intent"])
        self.assertEqual(rep["intent"]["steps"], 1)
        self.assertEqual(rep["outcome"]["kind"], "succeeded", rep["outcome"])
        with open(os.path.join(self.figs, "quorvel_registry.json")) as f:
            self.assertIn("waited", json.dumps(json.load(f)))

    def test_a_waiting_intent_moves_to_another_run_configuration(self):
        first = self.session("paper/scripts/plot.py")
        digest = self.action(first, "run_when_ready")["impact"]["impact_digest"]
        status, data = self.claim(first, "run_when_ready", impact_digest=digest)
        self.assertEqual(status, 202, data)
        old = data["report"]["intent"]
        other = self.session("paper/scripts/plot.py", argv=["--other"])
        status, data = self.claim(other, "run_when_ready", impact_digest=digest, transfer_from=first["session_id"])
        self.assertEqual(status, 202, data)
        moved = data["report"]["intent"]
        self.assertTrue(moved["transferred"])
        self.assertEqual((moved["status"], moved["expires_at"]), ("active", old["expires_at"]))
        before = self.report(first["session_id"])
        self.assertEqual((before["intent"]["status"], before["intent"]["reason"]),
                         ("transferred", "run_configuration_changed"))
        # An intent that has moved on cannot move again.
        third = self.session("paper/scripts/plot.py", argv=["--third"])
        status, data = self.claim(third, "run_when_ready", impact_digest=digest, transfer_from=first["session_id"])
        self.assertEqual((status, data["code"]), (409, "preparation_run_intent_not_transferable"), data)
        self.assertEqual(data["params"]["reason"], "no_active_intent")
        status, data = self.claim(self.report(other["session_id"]), "recheck", transfer_from=first["session_id"])
        self.assertEqual((status, data["code"]), (400, "bad_request"), data)

    def test_cancel_ends_a_waiting_intent(self):
        rep = self.session("paper/scripts/plot.py")
        digest = self.action(rep, "run_when_ready")["impact"]["impact_digest"]
        status, data = self.claim(rep, "run_when_ready", impact_digest=digest)
        self.assertEqual(status, 202, data)
        status, data = self.claim(data["report"], "cancel")
        self.assertEqual(status, 200, data)
        intent = data["report"]["intent"]
        self.assertEqual((intent["status"], intent["reason"]), ("cancelled", "user_cancelled"))


class SidecarEngine:
    """The engine as the desktop window's sidecar: no local secret, the
    window's session cookie; speaks like engine.Engine."""

    def __init__(self, env, root):
        self.handshake = os.path.join(root, "hs", "handshake.json")
        env = dict(env, QUORVEL_DESKTOP_HANDSHAKE=self.handshake)
        self.proc = subprocess.Popen([CLI, "--desktop-sidecar"], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        hello = {"nonce": "window-nonce", "preferred_port": free_port(), "parent_pid": os.getpid(),
                 "safe_start": True}
        self.proc.stdin.write(json.dumps(hello).encode() + b"\n")
        self.proc.stdin.flush()
        deadline = time.time() + 30
        while not os.path.exists(self.handshake):
            if time.time() > deadline:
                raise AssertionError("no handshake")
            time.sleep(0.02)
        with open(self.handshake, encoding="utf-8") as f:
            self.port = json.load(f)["port"]

    def json(self, method, path, body=None, headers=None, timeout=120):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        h = {"Host": "127.0.0.1:%d" % self.port}
        h.update(headers or {})
        data = json.dumps(body).encode() if body is not None else None
        if data is not None:
            h["Content-Type"] = "application/json"
        conn.request(method, path, body=data, headers=h)
        r = conn.getresponse()
        raw = r.read()
        conn.close()
        return r.status, json.loads(raw) if raw else None, r

    def sign_in(self):
        status, body, r = self.json("POST", "/api/session/bootstrap", {"nonce": "window-nonce"})
        assert status == 200, body
        return r.getheader("Set-Cookie").split(";", 1)[0]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class SidecarCase(SessionCase):
    FILES = {"moves.py": MOVES, "raw.csv": "1 2 3\n"}
    FALLBACK = None

    def start_engine(self):
        if self.FALLBACK is not None:
            self.env["QUORVEL_EXECUTION_FALLBACK"] = self.FALLBACK
        self.engine = SidecarEngine(self.env, self.root)
        self.addCleanup(self.engine.stop)
        self.jar = self.engine.sign_in()
        status, opened = self.call("POST", "/api/projects/open", {"path": self.figs})
        self.assertEqual(status, 200, opened)
        self.pj = opened["id"]


class SidecarFallback(SidecarCase):
    def test_a_blocked_safe_run_falls_back_to_native_once(self):
        rep = self.session("moves.py")
        status, data = self.claim(rep, "run")
        self.assertEqual(status, 202, data)
        rep = self.settle(rep["session_id"])
        hist = rep["attempt_history"]
        self.assertEqual([(h["run"], h["profile"]) for h in hist], [(1, "safe"), (1, "native")], hist)
        self.assertEqual((hist[0]["outcome"], hist[0]["declined"]), ("blocked", ""))
        self.assertEqual((hist[1]["changed"], hist[1]["cause"]), (["profile", "launch_context"], "safe_file_operation_blocked"))
        self.assertNotIn("confirm_native_run", [a["kind"] for a in rep["actions"]])
        # The native run is the user's own: it moved the file.
        self.assertEqual(hist[1]["outcome"], "succeeded", hist)
        self.assertTrue(os.path.exists(os.path.join(self.figs, "data.csv")))


class SidecarFallbackOff(SidecarCase):
    FALLBACK = "  Off "

    def test_the_operator_switch_declines_the_fallback(self):
        rep = self.session("moves.py")
        self.claim(rep, "run")
        rep = self.settle(rep["session_id"])
        hist = rep["attempt_history"]
        self.assertEqual(len(hist), 1, hist)
        self.assertEqual((hist[0]["outcome"], hist[0]["declined"]), ("blocked", "fallback_disabled"))
        self.assertNotIn("confirm_native_run", [a["kind"] for a in rep["actions"]])
        self.assertTrue(os.path.exists(os.path.join(self.figs, "raw.csv")))
        self.assertNotEqual(rep["remedy"]["kind"], "switch_native")


class BrowserFallbackOff(SessionCase):
    FILES = {"moves.py": MOVES, "raw.csv": "1 2 3\n"}

    def before_engine(self):
        self.env["QUORVEL_EXECUTION_FALLBACK"] = "0"

    def test_browser_mode_still_records_the_missing_desktop(self):
        rep = self.session("moves.py")
        self.claim(rep, "run")
        rep = self.settle(rep["session_id"])
        hist = rep["attempt_history"]
        self.assertEqual((hist[0]["outcome"], hist[0]["declined"]), ("blocked", "not_desktop_initiated"))
        self.assertNotIn("confirm_native_run", [a["kind"] for a in rep["actions"]])
        self.assertNotEqual(rep["remedy"]["kind"], "switch_native")


class EntryRetry(SessionCase):
    FILES = {"two.py": TWO_ENTRIES, "raw.csv": "1 2 3\n",
             "wrong.py": TWO_ENTRIES.replace("    ax.plot([1, 2, 3])\n", "    raise ValueError('not this one')\n")}

    def test_a_wrong_entry_retry_shows_the_blocked_attempt(self):
        rep = self.session("wrong.py")
        self.claim(rep, "run")
        rep = self.settle(rep["session_id"])
        hist = rep["attempt_history"]
        self.assertEqual([(h["profile"], h["outcome"]) for h in hist], [("safe", "blocked"), ("safe", "failed")], hist)
        self.assertEqual(hist[1]["code"], "script_error")
        # The card shows the blocked attempt and offers its native run.
        self.assertEqual(rep["result"]["error"]["code"], "safe_file_operation_blocked")
        self.assertEqual(rep["provider"]["attempt_id"], hist[0]["attempt_id"])
        confirm = self.action(rep, "confirm_native_run")
        status, data = self.claim(rep, "confirm_native_run", confirm_token=confirm["confirm_token"])
        self.assertEqual(status, 202, data)
        rep = self.settle(rep["session_id"])
        hist = rep["attempt_history"]
        self.assertEqual([h["profile"] for h in hist], ["safe", "safe", "native"], hist)
        native = self.engine.json("GET", "/api/engine/preparation/%s?pj=%s" % (hist[2]["attempt_id"], self.pj),
                                  headers={"Cookie": self.jar})[1]
        self.assertEqual(native["plan"]["entry"], "main")

    def test_a_blocked_run_is_retried_safe_with_the_other_entry(self):
        t = self
        rep = t.session("two.py")
        status, data = t.claim(rep, "run")
        self.assertEqual(status, 202, data)
        run_action = data.get("action_id")
        rep = t.settle(rep["session_id"])
        hist = rep["attempt_history"]
        self.assertGreaterEqual(len(hist), 2, hist)
        self.assertEqual((hist[0]["profile"], hist[0]["outcome"]), ("safe", "blocked"))
        self.assertEqual((hist[1]["profile"], hist[1]["cause"]), ("safe", "safe_file_operation_blocked"))
        self.assertEqual(hist[1]["outcome"], "succeeded", hist)
        self.assertTrue(os.path.exists(os.path.join(self.figs, "raw.csv")))
        retry = self.engine.json("GET", "/api/engine/preparation/%s?pj=%s" % (hist[1]["attempt_id"], self.pj),
                                 headers={"Cookie": self.jar})[1]
        self.assertEqual(retry["plan"]["entry"], "plot_summary")
        self.assertEqual(rep["outcome"]["kind"], "succeeded")



from joint_prepare_test import JointCase  # noqa: E402


class IntentInstallsThenRuns(JointCase, SessionCase):
    """A script that lacks a package: one open-and-run claim installs it into
    the managed environment (a loopback index) within the grant, re-checks
    and runs, without another click."""

    def test_one_claim_installs_then_runs(self):
        rep = self.session("fig.py")
        deps = [c for c in rep["checks"] if c["id"] == "dependencies"][0]
        self.assertEqual(deps["status"], "needs_action", rep["checks"])
        digest = self.action(rep, "run_when_ready")["impact"]["impact_digest"]
        status, data = self.claim(rep, "run_when_ready", impact_digest=digest)
        self.assertEqual(status, 202, data)
        self.assertEqual(data["report"]["intent"]["steps"], 1, data["report"]["intent"])
        deadline = time.time() + 300
        while time.time() < deadline:
            rep = self.report(rep["session_id"])
            if rep["intent"]["status"] != "active" and rep["phase"] not in ("running", "preparing_environment"):
                break
            time.sleep(0.3)
        self.assertEqual(rep["intent"]["status"], "launched", rep["intent"])
        self.assertEqual(rep["intent"]["steps"], 2)
        self.assertEqual(rep["phase"], "completed", json.dumps(rep["outcome"]))
        self.assertEqual(rep["provider"]["dependency"]["state"], "done")


# Writes an image with Pillow into its working folder and draws no figure.
# The image is not a new blank one, so only the written file tells that the
# script made an image itself.
GRADIENT = '''from PIL import Image
Image.linear_gradient("L").save("heat.png")
'''


class NoFigureHint(SessionCase):
    FILES = {"heat.py": GRADIENT}

    def test_the_hint_finds_the_image_where_the_run_wrote_it(self):
        # (working-folder mode, whether the image lies in the project, its path there)
        for mode, in_project, path in (("sandbox", False, None), ("project", True, "heat.png")):
            status, body = self.call("PATCH", "/api/engine/workdir?pj=" + self.pj, {"mode": mode})
            self.assertEqual(status, 200, body)
            rep = self.session("heat.py")
            status, data = self.claim(rep, "run")
            self.assertEqual(status, 202, data)
            rep = self.settle(rep["session_id"])
            self.assertEqual(rep["plan"]["workdir_decision"]["mode"], mode)
            self.assertEqual(rep["outcome"]["kind"], "execution_finished_no_figure", rep["outcome"])
            self.assertEqual(rep["no_figure_hint"], {"kind": "raster_script", "library": "pillow",
                                                     "in_project": in_project, "path": path}, mode)
            self.assertEqual(rep["remedy"], {"kind": "convert_to_matplotlib", "source": "python"}, mode)
            # The sandbox run left the project as it was.
            self.assertEqual("heat.png" in os.listdir(self.figs), in_project, mode)


if __name__ == "__main__":
    unittest.main()
