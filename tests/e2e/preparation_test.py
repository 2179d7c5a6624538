"""Preparation sessions and plans through the real engine: a session checks a
script without running anything, a claimed `run` runs the real script in a
safe worker and registers the figures it drew (read back from
quorvel_registry.json), repeated claims start nothing new, stale revisions
and bad bodies are refused, the events stream carries `preparation.session`,
and the single plan routes answer a static panel without starting a thread."""
import hashlib
import http.client
import json
import os
import re
import subprocess
import threading
import time
import unittest

from harness import ProjectEngineTestCase
from script_input_test import Window

PLOT = '''import sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([0, 1, 2], [1, 0, 1])
ax.set_title("prep")
# A name static discovery cannot fold: only a run tells the stem.
fig.savefig("_".join(sys.argv[:0] + ["prep", "plot"]) + ".png")
'''

SLOW = '''import sys
import time
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

time.sleep(30)
fig, ax = plt.subplots()
ax.plot([0, 1], [0, 1])
fig.savefig("_".join(sys.argv[:0] + ["slow", "plot"]) + ".png")
'''

ARGS = '''import argparse
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

p = argparse.ArgumentParser()
p.add_argument("--name", default="a")
args = p.parse_args()
fig, ax = plt.subplots()
ax.plot([0, 1], [0, 1])
fig.savefig("args_" + args.name + ".png")
'''

ASKS = '''import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

name = input("Name? ")
fig, ax = plt.subplots()
ax.set_title(name)
fig.savefig("asked_" + name + ".png")
'''

# A minimal PNG no script owns.
STATIC_PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6300010000000500010d0a2db40000000049454e44ae426082")


class EventListener:
    """Collects the `preparation.session` events of one stream."""

    def __init__(self, engine, jar):
        self.events = []
        self.lock = threading.Lock()
        self.conn = http.client.HTTPConnection("127.0.0.1", engine.port, timeout=300)
        self.conn.request("GET", "/api/events", headers={"Host": "127.0.0.1:%d" % engine.port, "Cookie": jar})
        self.resp = self.conn.getresponse()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        name = None
        try:
            while True:
                line = self.resp.readline().decode("utf-8", "replace").rstrip("\n")
                if not line and self.resp.isclosed():
                    return
                if line.startswith("event:"):
                    name = line.split(":", 1)[1].strip()
                elif line.startswith("data:") and name == "preparation.session":
                    with self.lock:
                        self.events.append(json.loads(line.split(":", 1)[1]))
        except OSError:
            return

    def of(self, session_id):
        with self.lock:
            return [e for e in self.events if e.get("session_id") == session_id]


class PreparationSessions(ProjectEngineTestCase):
    FILES = {"plot.py": PLOT, "slow.py": SLOW, "args.py": ARGS, "asks.py": ASKS, "static.png": STATIC_PNG}

    def create(self, body):
        return self.call("POST", "/api/engine/preparation-sessions?pj=" + self.pj, body)

    def report(self, sid):
        return self.call("GET", "/api/engine/preparation-sessions/%s?pj=%s" % (sid, self.pj))

    def act(self, sid, body):
        return self.call("POST", "/api/engine/preparation-sessions/%s/actions?pj=%s" % (sid, self.pj), body)

    def action(self, report, kind):
        found = [a for a in report["actions"] if a["kind"] == kind]
        self.assertEqual(len(found), 1, report["actions"])
        return found[0]

    def wait_phase(self, sid, phases, timeout=240):
        deadline = time.time() + timeout
        while time.time() < deadline:
            status, r = self.report(sid)
            self.assertEqual(status, 200, r)
            if r["phase"] in phases:
                return r
            time.sleep(0.2)
        self.fail("phase never reached %s: %s" % (phases, r["phase"]))

    def registry(self):
        if not os.path.exists(os.path.join(self.figs, "quorvel_registry.json")):
            return {}
        with open(os.path.join(self.figs, "quorvel_registry.json"), encoding="utf-8") as f:
            return json.load(f)

    def test_check_then_run_registers_the_figures(self):
        listener = EventListener(self.engine, self.jar)
        time.sleep(0.3)
        status, r = self.create({"script": "plot.py"})
        self.assertEqual(status, 201, r)
        self.assertRegex(r["session_id"], r"^psess-[0-9a-f]{32}$")
        self.assertEqual((r["session_version"], r["config_revision"], r["observation_seq"]), (1, 1, 1))
        self.assertEqual(r["phase"], "ready_to_run", r["checks"])
        self.assertEqual(r["outcome"], {"kind": "pending"})
        self.assertEqual([c["id"] for c in r["checks"]], ["target", "environment", "workdir", "dependencies", "data"])
        self.assertTrue(all(c["status"] == "ok" for c in r["checks"]), r["checks"])
        # The launch context of the safe run the plan describes.
        self.assertEqual(r["plan"]["launch_context"], {
            "launch_context_version": 1, "profile": "safe", "target_kind": "script", "target": "plot.py",
            "entry": "__main__", "argv": [], "cwd_mode": "sandbox", "cwd_origin": "sandbox",
            "write_mode": "sandboxed", "passthrough_savefig": False, "grant": r["plan"]["grant"]})
        run = self.action(r, "run")
        self.assertRegex(run["id"], r"^act-[0-9a-f]{32}$")
        self.assertEqual(run["config_revision"], 1)
        self.assertEqual(run["impact"]["writes_to_project"], ["quorvel_registry.json"])
        self.assertTrue(run["impact"]["executes_user_script"])
        # Nothing ran: nothing registered, no attempt.
        self.assertNotIn("prep_plot", json.dumps(self.registry()))
        self.assertEqual((r["provider"]["attempts"], r["attempt_history"], r["result"]), (0, [], None))
        # The plan's public payload holds no machine path.
        text = json.dumps(r)
        self.assertNotIn(self.figs, text)
        self.assertNotIn("/usr/bin/python3", text)

        # The same target again is the same session; a second report keeps
        # the sequence and the action ids.
        status, again = self.create({"script": "plot.py"})
        self.assertEqual((status, again["session_id"]), (200, r["session_id"]))
        status, read = self.report(r["session_id"])
        self.assertEqual(read["observation_seq"], 1)
        self.assertEqual(self.action(read, "run")["id"], run["id"])

        # A claim with another revision is refused before the claim.
        status, refused = self.act(r["session_id"], {"action_id": run["id"], "expected_config_revision": 2})
        self.assertEqual((status, refused["code"], refused["params"]),
                         (409, "preparation_config_revision_changed", {"config_revision": 1}))
        status, claimed = self.act(r["session_id"], {"action_id": run["id"], "expected_config_revision": 1})
        self.assertEqual(status, 202, claimed)
        self.assertTrue(claimed["claimed"])
        # A double click claims nothing new.
        status, twice = self.act(r["session_id"], {"action_id": run["id"], "expected_config_revision": 1})
        self.assertEqual((status, twice["claimed"]), (200, False))
        self.assertEqual(twice["report"]["provider"]["attempts"], 1)

        done = self.wait_phase(r["session_id"], ("completed", "partial", "action_required"))
        self.assertEqual(done["phase"], "completed", json.dumps(done)[:3000])
        self.assertEqual(done["outcome"], {"kind": "succeeded"})
        self.assertEqual(done["facts"], {"execution_finished": True, "figure_captured": True})
        self.assertEqual([d["stem"] for d in done["captured"]], ["prep_plot"])
        self.assertEqual(len(done["attempt_history"]), 1)
        h = done["attempt_history"][0]
        self.assertEqual((h["run"], h["seq"], h["profile"], h["outcome"]), (1, 1, "safe", "succeeded"))
        self.assertEqual(h["attempt_id"], done["provider"]["attempt_id"])
        self.assertEqual(done["result"]["status"], "ready")
        self.assertTrue(done["result"]["created_runtime"])
        self.assertEqual(done["result"]["receipt"]["profile"], "safe")
        # The registry names the script with the stem it drew.
        reg = self.registry()
        self.assertIn("prep_plot", json.dumps(reg))
        self.assertIn("plot.py", json.dumps(reg))
        status, panels = self.call("GET", "/api/registry?pj=" + self.pj)
        self.assertIn("plot.py", panels["scripts"])
        # No run action comes back for a finished session without a recheck;
        # the events stream told every change.
        deadline = time.time() + 10
        while time.time() < deadline and len(listener.of(r["session_id"])) < 3:
            time.sleep(0.1)
        evs = listener.of(r["session_id"])
        self.assertGreaterEqual(len(evs), 3, evs)
        self.assertEqual(set(evs[0]), {"pj", "session_id", "project_id", "target", "config_revision"})
        self.assertEqual((evs[0]["pj"], evs[0]["target"]["script"]), (self.pj, "plot.py"))

    def test_a_run_waiting_on_input_shows_its_question(self):
        window = Window(self)
        try:
            status, r = self.create({"script": "asks.py"})
            self.assertEqual(status, 201, r)
            self.assertIsNone(r["runtime_input"])
            run = self.action(r, "run")
            status, claimed = self.act(r["session_id"], {"action_id": run["id"], "expected_config_revision": 1})
            self.assertEqual(status, 202, claimed)
            q = window.question(1)
            # The report shows the question the window was asked, under its id.
            waiting = self.wait_phase(r["session_id"], ("awaiting_runtime_input",), timeout=60)
            self.assertEqual(waiting["runtime_input"]["id"], q["id"])
            status, body = self.call("POST", "/api/script_input/answer?pj=" + self.pj, {"id": q["id"], "answer": "qv"})
            self.assertEqual(status, 200, body)
            done = self.wait_phase(r["session_id"], ("completed", "partial", "action_required"))
            self.assertEqual(done["phase"], "completed", json.dumps(done)[:3000])
            self.assertIsNone(done["runtime_input"])
            self.assertEqual([d["stem"] for d in done["captured"]], ["asked_qv"])
        finally:
            window.close()

    def test_reuse_sends_nothing_to_the_worker(self):
        status, r = self.create({"script": "plot.py", "execution": "safe"})
        self.assertEqual(status, 201, r)
        run = self.action(r, "run")
        self.act(r["session_id"], {"action_id": run["id"], "expected_config_revision": 1})
        first = self.wait_phase(r["session_id"], ("completed", "partial", "action_required"))
        self.assertEqual(first["phase"], "completed")
        # The same live session serves the figure's panel plan without
        # running the script again: nothing is sent to the worker.
        status, plan = self.call("POST", "/api/engine/preparation?pj=" + self.pj, {"id": "runtime:plot.py#prep_plot"})
        self.assertEqual(status, 202, plan)
        pid = plan["plan"]["plan_id"]
        deadline = time.time() + 60
        while plan["result"]["status"] in ("pending", "running") and time.time() < deadline:
            time.sleep(0.1)
            status, plan = self.call("GET", "/api/engine/preparation/%s?pj=%s" % (pid, self.pj))
        self.assertEqual(plan["result"]["status"], "ready", plan["result"])
        self.assertEqual(plan["result"]["note"], "复用现有 runtime，没有重新执行脚本")
        self.assertFalse(plan["result"]["created_runtime"])
        self.assertTrue(plan["result"]["existing_runtime"]["built"])
        self.assertEqual(plan["plan"]["target"], "asset")
        # Another project's id does not find the plan.
        status, other = self.call("GET", "/api/engine/preparation/%s?pj=%s" % (pid, "0" * 12))
        self.assertEqual(status, 409, other)  # no such open project
        status, again = self.act(r["session_id"], {"action_id": self.action(first, "recheck")["id"],
                                                   "expected_config_revision": first["config_revision"]})
        self.assertEqual(status, 200, again)
        rerun = self.action(again["report"], "run")
        status, second = self.act(r["session_id"], {"action_id": rerun["id"],
                                                    "expected_config_revision": again["report"]["config_revision"]})
        self.assertEqual(status, 202, second)
        done = self.wait_phase(r["session_id"], ("completed", "partial", "action_required"))
        self.assertEqual(done["phase"], "completed")
        self.assertEqual(len(done["attempt_history"]), 2)
        # A session that has run before forces a rebuild: a new execution.
        self.assertTrue(done["result"]["created_runtime"], done["result"])

    def panel_plan(self, asset_id):
        status, plan = self.call("POST", "/api/engine/preparation?pj=" + self.pj, {"id": asset_id})
        self.assertEqual(status, 202, plan)
        deadline = time.time() + 120
        while plan["result"]["status"] in ("pending", "running") and time.time() < deadline:
            time.sleep(0.1)
            status, plan = self.call("GET", "/api/engine/preparation/%s?pj=%s" % (plan["plan"]["plan_id"], self.pj))
        return plan

    def test_a_script_edited_just_before_a_plan_runs_is_run_again(self):
        # The project watcher polls every few seconds; a plan that starts
        # right after an edit first lets it take the change in, so the live
        # session built from the old bytes does not serve the new script.
        status, r = self.create({"script": "plot.py", "execution": "safe"})
        self.act(r["session_id"], {"action_id": self.action(r, "run")["id"], "expected_config_revision": 1})
        self.assertEqual(self.wait_phase(r["session_id"], ("completed", "partial", "action_required"))["phase"],
                         "completed")
        reused = self.panel_plan("runtime:plot.py#prep_plot")
        self.assertEqual(reused["result"]["note"], "复用现有 runtime，没有重新执行脚本", reused["result"])
        with open(os.path.join(self.figs, "plot.py"), "w") as f:
            f.write(PLOT.replace('ax.set_title("prep")', 'ax.set_title("edited")'))
        fresh = self.panel_plan("runtime:plot.py#prep_plot")
        self.assertEqual(fresh["result"]["status"], "ready", fresh["result"])
        self.assertTrue(fresh["result"]["existing_runtime"]["built"], fresh["result"])
        self.assertNotEqual(fresh["result"]["note"], "复用现有 runtime，没有重新执行脚本")
        self.assertTrue(fresh["result"]["created_runtime"], fresh["result"])

    def test_cancel_during_a_run(self):
        status, r = self.create({"script": "slow.py"})
        self.assertEqual(status, 201, r)
        self.act(r["session_id"], {"action_id": self.action(r, "run")["id"], "expected_config_revision": 1})
        running = self.wait_phase(r["session_id"], ("running",))
        cancel = self.action(running, "cancel")
        status, c = self.act(r["session_id"], {"action_id": cancel["id"], "expected_config_revision": 1})
        self.assertEqual((status, c["claimed"]), (200, True))
        done = self.wait_phase(r["session_id"], ("cancelled",), timeout=60)
        self.assertEqual(done["outcome"], {"kind": "cancelled"})
        self.assertEqual(done["facts"], {"execution_finished": False, "figure_captured": False})
        self.assertEqual(done["attempt_history"][0]["outcome"], "cancelled")
        self.assertNotIn("slow_plot", json.dumps(self.registry()))

    def test_refusals(self):
        cases = [
            ({"script": "plot.py", "id": "static.png"}, 400, "bad_request", {"fields": ["script", "id"]}),
            ({}, 400, "bad_request", {"fields": ["script", "id"]}),
            ({"id": "static.png", "argv": ["--x"]}, 400, "bad_request", {"fields": ["argv", "id"]}),
            ({"id": ""}, 400, "bad_request", {}),
            ({"script": "plot.py", "execution": "auto"}, 400, "bad_request", {"fields": ["execution"]}),
            ({"script": "plot.py", "reuse_last_success": "yes"}, 400, "bad_request",
             {"fields": ["reuse_last_success"]}),
            ({"script": "plot.py", "entry": "1bad"}, 400, "invalid_entry", {"entry": "1bad"}),
            ({"script": "plot.py", "execution": "native"}, 403, "native_requires_desktop", {}),
            ({"script": "missing.py"}, 404, "script_not_found", None),
        ]
        for body, want, code, params in cases:
            status, r = self.create(body)
            self.assertEqual((status, r.get("code")), (want, code), body)
            if params is not None:
                self.assertEqual(r["params"], params, body)
        # An empty argv beside an id counts as none.
        status, r = self.create({"id": "static.png", "argv": []})
        self.assertEqual(status, 201, r)
        self.assertEqual(r["phase"], "completed")
        self.assertEqual(r["outcome"], {"kind": "static_source"})
        self.assertEqual(r["checks"], [])
        # Unknown and another project's sessions.
        status, r404 = self.report("psess-" + "0" * 32)
        self.assertEqual((status, r404["code"], r404["params"]["reason"]),
                         (404, "preparation_session_not_found", "unknown_or_restarted"))
        status, s = self.create({"script": "plot.py"})
        sid = s["session_id"]
        run = self.action(s, "run")
        for body, key in [({"action_id": run["id"], "expected_config_revision": True}, []),
                          ({"action_id": run["id"], "expected_config_revision": 1, "extra": 1}, ["extra"]),
                          ({"action_id": 5, "expected_config_revision": 1}, [])]:
            status, r = self.act(sid, body)
            self.assertEqual((status, r["code"], r["params"]["unexpected"]), (400, "bad_request", key), body)
        status, r = self.act(sid, {"action_id": run["id"]})
        self.assertEqual((status, r["code"], r["params"]), (400, "bad_request", {"field": "expected_config_revision"}))
        status, r = self.act(sid, {"action_id": "act-" + "1" * 32, "expected_config_revision": 1})
        self.assertEqual((status, r["code"]), (404, "preparation_action_unknown"))
        # Nothing ran.
        self.assertNotIn("prep_plot", json.dumps(self.registry()))

    def test_arguments_schema_and_stale_script(self):
        status, r = self.create({"script": "args.py", "argv": ["--name", "b"]})
        self.assertEqual(status, 201, r)
        self.assertEqual([c["id"] for c in r["checks"]][-1], "arguments")
        self.assertEqual(r["target"]["argv_count"], 2)
        # Its tokens are counted in the launch context, never written there.
        ctx = r["plan"]["launch_context"]
        self.assertEqual((ctx["argv"], ctx["argv_count"], ctx["run_config"]), ([], 2, r["plan"]["run_config"]))
        self.assertNotIn("--name", json.dumps(r["plan"]))
        self.assertEqual(r["action"] if False else self.action(r, "run")["impact"]["script_arguments"], 2)
        req = [q for q in r["requirements"] if q["id"] == "arguments"]
        self.assertEqual(req[0]["payload"]["argv_count"], 2)
        # A changed argument declaration makes the session stale at once.
        with open(os.path.join(self.figs, "args.py"), "a") as f:
            f.write('p.add_argument("--more")\n')
        status, stale = self.report(r["session_id"])
        self.assertEqual(stale["phase"], "action_required")
        self.assertEqual(stale["outcome"],
                         {"kind": "stale", "code": "preparation_plan_stale", "reason": "script_changed"})
        self.assertEqual([a["kind"] for a in stale["actions"]], ["recheck"])
        status, re = self.act(r["session_id"], {"action_id": stale["actions"][0]["id"],
                                                "expected_config_revision": 1})
        self.assertEqual(re["report"]["config_revision"], 2)
        self.assertEqual(re["report"]["phase"], "ready_to_run")
        run = self.action(re["report"], "run")
        status, done = self.act(r["session_id"], {"action_id": run["id"], "expected_config_revision": 2})
        self.assertEqual(status, 202, done)
        done = self.wait_phase(r["session_id"], ("completed", "partial", "action_required"))
        self.assertEqual(done["phase"], "completed", json.dumps(done)[:2000])
        self.assertIn("args_b", json.dumps(self.registry()))


class PreparationPlans(ProjectEngineTestCase):
    FILES = {"plot.py": PLOT, "static.png": STATIC_PNG, "empty.png": b""}

    def test_static_panel_plan(self):
        status, r = self.call("POST", "/api/engine/preparation?pj=" + self.pj, {"id": "static.png"})
        self.assertEqual(status, 202, r)
        self.assertEqual(r["result"]["status"], "static_source_available")
        self.assertEqual(r["result"]["note"], "这张图没有脚本，只有静态原件")
        # The panel's own file as a source artifact: its byte identity, no
        # execution identity.
        self.assertEqual(r["plan"]["static_source"], {
            "source_id": "static.png", "origin": "static", "kind": "png",
            "bytes_sha256": hashlib.sha256(STATIC_PNG).hexdigest(), "size_bytes": len(STATIC_PNG),
            "receipt_id": None, "generation": None, "patch_hash": None, "receipt_identity": None,
            "source_artifact_version": 1})
        self.assertIsNone(r["plan"]["script"])
        self.assertRegex(r["plan"]["plan_id"], r"^prep-[0-9a-f]{32}$")
        status, got = self.call("GET", "/api/engine/preparation/%s?pj=%s" % (r["plan"]["plan_id"], self.pj))
        self.assertEqual((status, got["result"]["status"]), (200, "static_source_available"))
        status, c = self.call("POST", "/api/engine/preparation/%s/cancel?pj=%s" % (r["plan"]["plan_id"], self.pj), {})
        self.assertEqual((status, c["cancelling"]), (200, False))
        status, e = self.call("POST", "/api/engine/preparation?pj=" + self.pj, {"id": "empty.png"})
        self.assertEqual(e["result"]["note"], "这张图没有脚本，也没有可读的静态原件")
        self.assertIsNone(e["plan"]["static_source"])
        for path in ["/api/engine/preparation/prep-%s" % ("0" * 32),
                     "/api/engine/preparation/prep-%s/cancel" % ("0" * 32)]:
            status, nf = self.call("POST" if path.endswith("cancel") else "GET", path + "?pj=" + self.pj,
                                  {} if path.endswith("cancel") else None)
            self.assertEqual((status, nf["code"]), (404, "preparation_not_found"), path)
        status, bad = self.call("POST", "/api/engine/preparation?pj=" + self.pj, {})
        self.assertEqual((status, bad["code"], bad["error"]), (400, "bad_request", "缺少面板 id"))





import shutil  # noqa: E402
import tempfile  # noqa: E402

import zipfile  # noqa: E402

import wheelhouse  # noqa: E402
from joint_prepare_test import JointCase, shared_wheels  # noqa: E402


class SessionPreparesDependencies(JointCase):
    """A script that lacks a package: the session asks for the dependency
    preparation, the claimed action installs it through the joint
    preparation (a loopback index), the session re-checks on the new
    environment and the claimed run draws and registers the figure."""

    def wait(self, sid, until, timeout=300):
        deadline = time.time() + timeout
        while time.time() < deadline:
            status, r = self.call("GET", "/api/engine/preparation-sessions/%s?pj=%s" % (sid, self.pj))
            self.assertEqual(status, 200, r)
            if until(r):
                return r
            time.sleep(0.2)
        self.fail("session never got there: %s %s" % (r["phase"], r["outcome"]))

    def test_prepare_then_run(self):
        status, r = self.call("POST", "/api/engine/preparation-sessions?pj=" + self.pj, {"script": "fig.py"})
        self.assertEqual(status, 201, r)
        self.assertEqual(r["phase"], "awaiting_confirmation", json.dumps(r["checks"]))
        deps = [c for c in r["checks"] if c["id"] == "dependencies"][0]
        self.assertEqual((deps["status"], deps["code"]), ("needs_action", "dependency_preparation_required"))
        self.assertEqual([a["kind"] for a in r["actions"]], ["recheck", "prepare_dependencies", "run_when_ready"])
        prep = r["actions"][1]
        self.assertTrue(prep["impact"]["installs_packages"])
        self.assertFalse(prep["impact"]["executes_user_script"])
        digest = prep["impact"]["impact_digest"]
        # Without the digest the user saw, nothing is installed.
        status, refused = self.call("POST", "/api/engine/preparation-sessions/%s/actions?pj=%s" % (r["session_id"], self.pj),
                                    {"action_id": prep["id"], "expected_config_revision": 1})
        self.assertEqual((status, refused["code"]), (400, "preparation_impact_unconfirmed"))
        status, claimed = self.call("POST", "/api/engine/preparation-sessions/%s/actions?pj=%s" % (r["session_id"], self.pj),
                                    {"action_id": prep["id"], "expected_config_revision": 1, "impact_digest": digest})
        self.assertEqual(status, 202, claimed)
        self.assertIn(claimed["report"]["phase"], ("preparing_environment", "ready_to_run"))
        ready = self.wait(r["session_id"], lambda x: x["phase"] != "preparing_environment")
        self.assertEqual(ready["phase"], "ready_to_run", json.dumps(ready)[:3000])
        self.assertEqual(ready["config_revision"], 2)
        self.assertEqual(ready["dependency_delta"]["previous_impact_digest"], digest)
        self.assertEqual(ready["provider"]["dependency"]["state"], "done")
        run = [a for a in ready["actions"] if a["kind"] == "run"][0]
        status, started = self.call("POST", "/api/engine/preparation-sessions/%s/actions?pj=%s" % (r["session_id"], self.pj),
                                    {"action_id": run["id"], "expected_config_revision": 2})
        self.assertEqual(status, 202, started)
        done = self.wait(r["session_id"], lambda x: x["phase"] not in ("running", "ready_to_run"))
        self.assertEqual(done["phase"], "completed", json.dumps(done)[:3000])
        self.assertEqual(done["result"]["receipt"]["profile"], "safe")


COMPUTED = """import importlib
import matplotlib.pyplot as plt
# A computed name: the static scan cannot see the import, only a run does.
mod = importlib.import_module("sk" + "learn")


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.set_title("value=" + str(mod.VALUE))
    fig.savefig("computed.pdf")
"""

NEWER_STDLIB = """import matplotlib.pyplot as plt
import _pyrepl


def main():
    fig, ax = plt.subplots()
    fig.savefig("never.png")
"""


class SessionClaims:
    """Claims of a session's actions and waiting for the session to settle."""

    def claim(self, r, kind, **extra):
        found = [a for a in r["actions"] if a["kind"] == kind]
        self.assertEqual(len(found), 1, r["actions"])
        body = dict({"action_id": found[0]["id"], "expected_config_revision": r["config_revision"]}, **extra)
        status, claimed = self.call("POST", "/api/engine/preparation-sessions/%s/actions?pj=%s" % (r["session_id"], self.pj),
                                    body)
        self.assertEqual(status, 202, claimed)
        return claimed

    def settled(self, sid, timeout=300):
        deadline = time.time() + timeout
        while time.time() < deadline:
            status, r = self.call("GET", "/api/engine/preparation-sessions/%s?pj=%s" % (sid, self.pj))
            self.assertEqual(status, 200, r)
            if r["phase"] not in ("running", "preparing_environment") and r["outcome"]["kind"] != "running":
                return r
            time.sleep(0.2)
        self.fail("session never settled: %s %s" % (r["phase"], r["outcome"]))


class SessionMissingAtRunTime(SessionClaims, JointCase):
    """A module that only the run finds missing: the failed run leaves a
    record of what installing it would take, the session asks for that one
    package (no `run` offered meanwhile), the claim installs it from the
    loopback index into the managed environment, and the re-checked session
    runs and registers the figure. A standard module of a newer Python is
    no install offer."""
    REGISTRY = {"scripts": {"computed.py": {"entry": "main", "cost": "light", "stems": ["computed"]},
                            "newer.py": {"entry": "main", "cost": "light", "stems": ["never"]}}}

    def setUp(self):
        self.FILES = {"computed.py": COMPUTED, "newer.py": NEWER_STDLIB}
        self.wheel_dir = tempfile.mkdtemp(prefix="quorvel-wheels-")
        self.addCleanup(shutil.rmtree, self.wheel_dir, True)
        self.index = wheelhouse.PackageIndex(shared_wheels())
        self.addCleanup(self.index.stop)
        self.index.add(wheelhouse.toy_wheel(self.wheel_dir, "scikit-learn", "1.0", module="sklearn",
                                            body="VALUE = 'installed'\n"))
        ProjectEngineTestCase.setUp(self)

    def session(self, script):
        status, r = self.call("POST", "/api/engine/preparation-sessions?pj=" + self.pj, {"script": script})
        self.assertEqual(status, 201, r)
        self.assertEqual(r["phase"], "ready_to_run", json.dumps(r["checks"]))
        return r

    def test_the_failed_run_offers_the_one_package_then_runs(self):
        r = self.session("computed.py")
        self.claim(r, "run")
        failed = self.settled(r["session_id"])
        self.assertEqual(failed["phase"], "awaiting_confirmation", json.dumps(failed)[:3000])
        self.assertEqual(failed["outcome"], {"kind": "needs_dependencies", "reason": "rerun_required"})
        self.assertTrue(failed["facts"]["execution_finished"])
        self.assertFalse(failed["facts"]["figure_captured"])
        kinds = [a["kind"] for a in failed["actions"]]
        self.assertNotIn("run", kinds)
        self.assertNotIn("run_when_ready", kinds)
        prep = [a for a in failed["actions"] if a["kind"] == "prepare_dependencies"][0]
        # The impact of installing that one package into the managed environment.
        self.assertEqual((prep["impact"]["target_kind"], prep["impact"]["installs"]), ("quorvel_managed", ["scikit-learn"]))
        self.assertTrue(prep["impact"]["installs_packages"])
        self.assertFalse(prep["impact"]["executes_user_script"])
        digest = prep["impact"]["impact_digest"]
        need = [q for q in failed["requirements"] if q["id"] == "dependencies"][0]
        self.assertEqual((need["kind"], need["origin"], need["code"]),
                         ("dependency_authorization", "runtime_missing", "missing_dependency"))
        self.assertEqual(need["payload"]["module"], "sklearn")
        self.assertTrue(need["payload"]["installable"])
        self.assertEqual(need["payload"]["requirement"]["requirement"], "scikit-learn")
        self.assertEqual((need["payload"]["impact_digest"], need["payload"]["rerun_required"]), (digest, True))
        self.assertEqual(failed["result"]["error"]["code"], "missing_dependency")
        self.assertEqual(self.index.requests, [], "nothing is installed before the claim")

        claimed = self.claim(failed, "prepare_dependencies", impact_digest=digest)
        self.assertIn(claimed["report"]["phase"], ("preparing_environment", "ready_to_run"))
        ready = self.settled(r["session_id"])
        self.assertEqual(ready["phase"], "ready_to_run", json.dumps(ready)[:3000])
        self.assertEqual(ready["config_revision"], failed["config_revision"] + 1)
        self.assertEqual(ready["provider"]["dependency"]["origin"], "runtime_missing")
        self.assertEqual(ready["provider"]["dependency"]["state"], "done")
        self.assertEqual(ready["dependency_delta"]["origin"], "runtime_missing")
        self.assertTrue(ready["dependency_delta"]["rerun_required"])
        self.assertTrue(any("scikit-learn" in p or "scikit_learn" in p for p in self.index.requests), self.index.requests)

        self.claim(ready, "run")
        done = self.settled(r["session_id"])
        self.assertEqual((done["phase"], done["outcome"]["kind"]), ("completed", "succeeded"), json.dumps(done)[:3000])
        with open(os.path.join(self.figs, "quorvel_registry.json"), encoding="utf-8") as f:
            self.assertIn("computed", json.load(f)["scripts"]["computed.py"]["stems"])

    def test_a_standard_module_of_a_newer_python_is_no_install_offer(self):
        r = self.session("newer.py")
        self.claim(r, "run")
        failed = self.settled(r["session_id"])
        self.assertEqual((failed["phase"], failed["outcome"]["kind"], failed["outcome"]["code"]),
                         ("action_required", "failed", "missing_dependency"), json.dumps(failed)[:3000])
        self.assertNotIn("prepare_dependencies", [a["kind"] for a in failed["actions"]])
        need = [q for q in failed["requirements"] if q["id"] == "dependencies"][0]
        self.assertEqual(need["origin"], "runtime_missing")
        self.assertEqual({k: need["payload"][k] for k in ("module", "installable", "code", "route", "rerun_required")},
                         {"module": "_pyrepl", "installable": False, "code": "stdlib_module_missing",
                          "route": "stdlib_missing", "rerun_required": True})
        self.assertEqual(self.index.requests, [])



class PlanEnvironmentEvidence(ProjectEngineTestCase):
    """The plan's environment evidence names what the engine found and gave
    up about the project's own environments, with project-relative paths
    only: the first-open discovery of the project's venvs, and an automatic
    choice that was just invalidated (told by one plan only)."""
    FILES = {"plot.py": PLOT, "other.py": PLOT.replace('"prep", "plot"', '"other", "plot"')}

    def before_engine(self):
        if self._testMethodName == "test_first_open_discovery":
            # The older adoption mode looks at the project's venvs when it
            # opens; this one has no matplotlib.
            self.env["QUORVEL_ENV_ADOPTION"] = "legacy"
            subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", os.path.join(self.figs, ".venv")],
                           check=True)
        else:
            # An automatic choice of a project venv that is gone now.
            os.makedirs(self.config_dir, exist_ok=True)
            record = {"automatic": True, "trigger": "missing_dependency", "module": "seaborn",
                      "python_relative": ".venv/bin/python"}
            with open(os.path.join(self.config_dir, "config.json"), "w") as f:
                json.dump({"projects": {os.path.normpath(self.figs): {"environment": record}}}, f)

    def environment(self, script):
        status, r = self.call("POST", "/api/engine/preparation-sessions?pj=" + self.pj, {"script": script})
        self.assertIn(status, (200, 201), r)
        self.assertNotIn(self.figs, json.dumps(r))
        return r["plan"]["environment"]

    def test_first_open_discovery(self):
        env = self.environment("plot.py")
        found = env["discovery"]
        self.assertIsNotNone(found, env)
        self.assertFalse(found["ok"])
        self.assertEqual(found["candidates"], [".venv"])
        self.assertEqual([r["venv"] for r in found["rejected"]], [".venv"])
        self.assertTrue(found["rejected"][0]["code"], found)
        self.assertEqual(found["code"], found["rejected"][0]["code"])
        self.assertIsNone(env["invalidated"])

    def test_an_invalidated_choice_is_told_once(self):
        env = self.environment("plot.py")
        self.assertEqual(env["invalidated"], {"python": ".venv/bin/python", "reason": "missing",
                                              "trigger": "missing_dependency"}, env)
        self.assertIsNone(env["discovery"])
        self.assertIsNone(self.environment("other.py")["invalidated"])



VENV_IMPORT = """import matplotlib.pyplot as plt
import qvtoyv


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.set_title("value=" + qvtoyv.VALUE)
    fig.savefig("venvfig.pdf")
"""


class AdoptedAtTheRun(SessionClaims, ProjectEngineTestCase):
    """The project's own venv has what the script imports, but nothing the
    project controls runs before the user clicks run: the session checks
    without starting the venv's interpreter (its dependency question waits
    for that check), the claimed run adopts the venv, the plan is made again
    for it in place and the script runs there."""
    FILES = {"venvfig.py": VENV_IMPORT, "declared.py": '# /// script\n# dependencies = ["qvtoyv==1.0"]\n# ///\n' + VENV_IMPORT.replace("venvfig", "declared")}
    REGISTRY = {"scripts": {"venvfig.py": {"entry": "main", "cost": "light", "stems": ["venvfig"]},
                            "declared.py": {"entry": "main", "cost": "light", "stems": ["declared"]}}}

    def before_engine(self):
        self.env["PATH"] = "/usr/local/bin:/usr/bin:/bin"
        for key in [k for k in self.env if k.startswith("PIP_")]:
            del self.env[key]
        self.make_venv(with_module=self._testMethodName != "test_a_venv_that_lacks_the_module_asks_the_question_after_the_run")

    def make_venv(self, with_module=True):
        """The project's .venv: Debian's python3 with its packages (and qvtoyv)."""
        from prerun_gate_test import plain_venv
        prefix = os.path.dirname(os.path.dirname(plain_venv(os.path.join(self.figs, ".venv"))))
        if not with_module:
            return
        lib = os.path.join(prefix, "lib")
        site = os.path.join(lib, os.listdir(lib)[0], "site-packages")
        wheels = tempfile.mkdtemp(prefix="quorvel-wheels-")
        self.addCleanup(shutil.rmtree, wheels, True)
        with zipfile.ZipFile(wheelhouse.toy_wheel(wheels, "qvtoyv", "1.0", body="VALUE = 'venv'\n")) as z:
            z.extractall(site)

    def test_the_run_adopts_the_venv_and_replans_in_place(self):
        status, r = self.call("POST", "/api/engine/preparation-sessions?pj=" + self.pj, {"script": "venvfig.py"})
        self.assertEqual(status, 201, r)
        self.assertEqual(r["phase"], "ready_to_run", json.dumps(r["checks"]))
        deps = [c for c in r["checks"] if c["id"] == "dependencies"][0]
        self.assertEqual((deps["status"], deps["detail"]["deferred"]), ("ok", "project_environment"))
        self.assertTrue(r["plan"]["dependency_preparation"]["project_check_pending"])
        self.assertIsNone(r["plan"]["required_input"])
        self.assertNotEqual(r["plan"]["environment"]["python"], ".venv/bin/python")
        self.claim(r, "run")
        done = self.settled(r["session_id"])
        self.assertEqual((done["phase"], done["outcome"]["kind"]), ("completed", "succeeded"), json.dumps(done)[:4000])
        # The attempt ran on the venv under the plan it was claimed with,
        # made again for the venv; the session shows that plan now.
        self.assertEqual(done["plan"]["plan_id"], done["provider"]["attempt_id"])
        self.assertEqual((done["plan"]["environment"]["python"], done["plan"]["environment"]["source"]),
                         (".venv/bin/python", "project_venv"))
        self.assertEqual(done["result"]["receipt"]["python_source"], "project_venv", done["result"]["receipt"])
        self.assertEqual(done["config_revision"], 1)
        with open(os.path.join(self.figs, "quorvel_registry.json"), encoding="utf-8") as f:
            self.assertIn("venvfig", json.load(f)["scripts"]["venvfig.py"]["stems"])


    def test_a_venv_that_lacks_the_module_asks_the_question_after_the_run(self):
        # The check the session deferred finds the venv cannot run the script
        # either: nothing runs, and the session, planned again at once, asks
        # the dependency question under a new revision.
        status, r = self.call("POST", "/api/engine/preparation-sessions?pj=" + self.pj, {"script": "declared.py"})
        self.assertEqual((status, r["phase"]), (201, "ready_to_run"), json.dumps(r["checks"]))
        self.assertTrue(r["plan"]["dependency_preparation"]["project_check_pending"])
        self.claim(r, "run")
        deadline = time.time() + 120
        while time.time() < deadline:
            status, asked = self.call("GET", "/api/engine/preparation-sessions/%s?pj=%s" % (r["session_id"], self.pj))
            if asked["config_revision"] > 1:
                break
            time.sleep(0.2)
        self.assertFalse(os.path.exists(os.path.join(self.figs, "declared.pdf")))
        self.assertEqual(asked["phase"], "awaiting_confirmation", json.dumps(asked)[:4000])
        self.assertEqual(asked["config_revision"], 2)
        self.assertIn("prepare_dependencies", [a["kind"] for a in asked["actions"]])
        self.assertNotIn("project_check_pending", asked["plan"]["dependency_preparation"])


SWAPPED = """import importlib
import matplotlib.pyplot as plt
# A computed name: only a run finds the module, and only the project's venv has it.
mod = importlib.import_module("qv" + "swap")


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.set_title("value=" + mod.VALUE)
    fig.savefig("swapped.pdf")
"""


class SwitchedAtRunTime(SessionClaims, ProjectEngineTestCase):
    """A module only the run finds missing, which the project's own venv has:
    the pool switches to the venv between its two executions."""
    FILES = {"swapped.py": SWAPPED}
    REGISTRY = {"scripts": {"swapped.py": {"entry": "main", "cost": "light", "stems": ["swapped"]}}}

    def before_engine(self):
        self.env["PATH"] = "/usr/local/bin:/usr/bin:/bin"
        # The user turned the discovery of their own environments off: the
        # run's environment decision adopts nothing, only the pool's switch
        # after a missing module looks at the project's venv.
        self.env["QUORVEL_USER_ENV_DISCOVERY"] = "0"
        from prerun_gate_test import plain_venv
        prefix = os.path.dirname(os.path.dirname(plain_venv(os.path.join(self.figs, ".venv"))))
        lib = os.path.join(prefix, "lib")
        with open(os.path.join(lib, os.listdir(lib)[0], "site-packages", "qvswap.py"), "w") as f:
            f.write("VALUE = 'venv'\n")

    def test_the_switch_between_the_two_executions_stops_the_stale_plan(self):
        status, r = self.call("POST", "/api/engine/preparation-sessions?pj=" + self.pj, {"script": "swapped.py"})
        self.assertEqual((status, r["phase"]), (201, "ready_to_run"), json.dumps(r["checks"]))
        self.assertNotEqual(r["plan"]["environment"]["python"], ".venv/bin/python")
        self.claim(r, "run")
        done = self.settled(r["session_id"])
        # The first execution missed the module; the pool found it in the
        # project's venv and switched; the plan named another interpreter,
        # so the hook stopped the second execution.
        self.assertEqual((done["phase"], done["outcome"]),
                         ("action_required", {"kind": "stale", "code": "preparation_plan_stale",
                                              "reason": "environment_changed"}), json.dumps(done)[:4000])
        result = done["result"]
        self.assertEqual({k: result["error"][k] for k in ("code", "reason", "executed")},
                         {"code": "preparation_plan_stale", "reason": "environment_changed", "executed": True})
        self.assertEqual(result["note"],
                         "缺包后自动换了解释器，计划随之过期（environment_changed）：没有按新环境重跑；请重新准备")
        marks = [(e["phase"], e["status"], e.get("facts", {}).get("code")) for e in result["trace"]]
        self.assertEqual(marks[-1], ("execute", "failed", "preparation_plan_stale"), marks)
        self.assertEqual([(h["outcome"], h["code"]) for h in done["attempt_history"]],
                         [("failed", "preparation_plan_stale")])
        self.assertFalse(os.path.exists(os.path.join(self.figs, "swapped.pdf")))
        # The switch is remembered for the project: a re-check plans the
        # venv, and the run there draws the figure.
        with open(os.path.join(self.config_dir, "config.json"), encoding="utf-8") as f:
            record = json.load(f)["projects"][os.path.normpath(self.figs)]["environment"]
        self.assertEqual((record["automatic"], record["trigger"], record["module"]),
                         (True, "missing_dependency", "qvswap"), record)
        recheck = [a for a in done["actions"] if a["kind"] == "recheck"]
        self.assertEqual(len(recheck), 1, done["actions"])
        status, answer = self.call("POST", "/api/engine/preparation-sessions/%s/actions?pj=%s" % (r["session_id"], self.pj),
                                   {"action_id": recheck[0]["id"], "expected_config_revision": done["config_revision"]})
        self.assertEqual(status, 200, answer)
        rechecked = answer["report"]
        self.assertEqual((rechecked["config_revision"], rechecked["phase"]), (2, "ready_to_run"),
                         json.dumps(rechecked)[:3000])
        self.assertEqual(rechecked["plan"]["environment"]["python"], ".venv/bin/python")
        self.claim(rechecked, "run")
        ran = self.settled(r["session_id"])
        self.assertEqual((ran["phase"], ran["outcome"]["kind"]), ("completed", "succeeded"), json.dumps(ran)[:4000])
        self.assertEqual(ran["result"]["receipt"]["python_source"], "project_venv")
        self.assertEqual([h["outcome"] for h in ran["attempt_history"]], ["failed", "succeeded"])


class SwitchedToTheMachinesPython(SessionClaims, ProjectEngineTestCase):
    """The module is missing from the Python the engine starts first (its
    built-in runtime, else the first python3 on PATH: a venv of the user's
    tools) but this machine's own python3 has it (in the user's site
    folder): the pool adopts that Python between its two executions. The
    user's own interpreter implies the script's folder as working folder,
    so the hook makes the plan again in place (same id) and the second
    execution runs."""
    FILES = {"swapped.py": SWAPPED}
    REGISTRY = {"scripts": {"swapped.py": {"entry": "main", "cost": "light", "stems": ["swapped"]}}}

    def before_engine(self):
        from prerun_gate_test import plain_venv
        tools = plain_venv(os.path.join(self.root, "tools"))
        self.env["PATH"] = os.path.dirname(tools) + ":/usr/local/bin:/usr/bin:/bin"
        site = subprocess.run(["/usr/bin/python3", "-c", "import site; print(site.getusersitepackages())"],
                              env=self.env, capture_output=True, text=True, check=True).stdout.strip()
        self.assertTrue(site.startswith(self.env["HOME"]), site)
        os.makedirs(site)
        with open(os.path.join(site, "qvswap.py"), "w") as f:
            f.write("VALUE = 'machine'\n")

    def test_the_grant_is_absorbed_and_the_second_execution_runs(self):
        status, r = self.call("POST", "/api/engine/preparation-sessions?pj=" + self.pj, {"script": "swapped.py"})
        self.assertEqual((status, r["phase"]), (201, "ready_to_run"), json.dumps(r["checks"]))
        self.assertEqual((r["plan"]["grant"]["decided"], r["plan"]["grant"]["implied_by"]), (False, None))
        self.claim(r, "run")
        done = self.settled(r["session_id"])
        self.assertEqual((done["phase"], done["outcome"]), ("completed", {"kind": "succeeded"}), json.dumps(done)[:4000])
        # Between the two executions the hook absorbed the implied grant.
        trace = done["result"]["trace"]
        after_spawn = [(e["phase"], e["status"], e.get("facts")) for e in trace][[e["phase"] for e in trace].index("spawn") + 1:]
        self.assertEqual(after_spawn[0], ("check", "ok", {"grant_absorbed": "user_interpreter", "grant_mode": "project"}),
                         trace)
        self.assertEqual(after_spawn[1][:2], ("execute", "ok"), trace)
        # One attempt of one run; the plan it ran under (same id, made again
        # for the machine's Python) is the session's plan now.
        self.assertEqual([(h["outcome"], h["cause"]) for h in done["attempt_history"]], [("succeeded", "")])
        self.assertEqual(done["plan"]["plan_id"], done["provider"]["attempt_id"])
        self.assertEqual(done["config_revision"], 1)
        self.assertEqual(done["plan"]["grant"]["implied_by"], "user_interpreter")
        self.assertEqual(done["plan"]["environment"]["source"], "system")
        self.assertEqual(done["plan"]["launch_context"]["grant"], done["plan"]["grant"])
        self.assertEqual(done["result"]["receipt"]["python_source"], "system")
        self.assertEqual([d["stem"] for d in done["captured"]], ["swapped"])
        with open(os.path.join(self.config_dir, "config.json"), encoding="utf-8") as f:
            record = json.load(f)["projects"][os.path.normpath(self.figs)]["environment"]
        self.assertEqual((record["automatic"], record["trigger"], record["module"]),
                         (True, "missing_dependency", "qvswap"), record)


if __name__ == "__main__":
    unittest.main()
