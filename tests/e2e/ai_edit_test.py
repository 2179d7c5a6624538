"""AI edits of a figure script through the real engine, as the web page
makes them: POST /api/ai/run with a stand-in `codex` program (found on the
engine's PATH) that prints Codex's JSON event stream and edits files as a
plan file of the test says (also outside its working folder, also after a
gate the test opens), the events stream, the session routes, revert and
cancel, the figure-edit candidate when the task core is switched on, and a
second engine on the same data folder for the cross-process cancel."""
import http.server
import json
import os
import threading
import signal
import sqlite3
import stat
import subprocess
import time
import unittest

from ai_connections_test import wait_until
from engine import descendants
from harness import ProjectEngineTestCase
from render_test import Events

PLOT = """import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

fig, ax = plt.subplots()
ax.plot([1, 2, 3])
ax.set_title("Title")
fig.savefig("Fig1.pdf")
"""

STANDIN = r"""#!/usr/bin/python3
import json, os, subprocess, sys, time
args = sys.argv[1:]
if args[:1] == ["--version"]:
    print("codex-cli 0.166.0")
    sys.exit(0)
if args[:2] == ["login", "status"]:
    print("Logged in using ChatGPT")
    sys.exit(0)
if args[:1] != ["exec"]:
    sys.exit(3)
ctl = os.environ["STANDIN_CTL"]
cwd = args[args.index("-C") + 1]
with open(os.path.join(ctl, "plan.json")) as f:
    plan = json.load(f)
runs = len([n for n in os.listdir(ctl) if n.startswith("prompt-")])
with open(os.path.join(ctl, "prompt-%d.txt" % runs), "w") as f:
    f.write(args[-1])
with open(os.path.join(ctl, "prompt.txt"), "w") as f:
    f.write(args[-1])
with open(os.path.join(ctl, "cwd.txt"), "w") as f:
    f.write(cwd)
def event(o):
    print(json.dumps(o, ensure_ascii=False), flush=True)
with open(os.path.join(ctl, "agent.pid"), "w") as f:
    f.write(str(os.getpid()))
event({"type": "thread.started", "thread_id": "t1"})
event({"type": "item.updated", "item": {"type": "agent_message", "text": "正在改"}})
if plan.get("grandchild"):
    child = subprocess.Popen(["sleep", "300"])
    with open(os.path.join(ctl, "grandchild.pid"), "w") as f:
        f.write(str(child.pid))
if plan.get("gate"):
    open(os.path.join(ctl, "waiting"), "w").close()
    while not os.path.exists(os.path.join(ctl, "go")):
        time.sleep(0.05)
script = os.path.join(cwd, "plot.py")
with open(script) as f:
    text = f.read()
for old, new in plan.get("replace", [['"Title"', '"Title", fontweight="bold"']]):
    text = text.replace(old, new)
with open(script, "w") as f:
    f.write(text)
if plan.get("report"):
    # Codex reports the files its patches changed.
    event({"type": "item.completed", "item": {"type": "file_change", "status": "completed",
                                              "changes": [{"path": script, "kind": "update"}]}})
if "style" in plan:
    # The first run also changes the shared style; a correction restores it.
    with open(os.path.join(cwd, "paper_style.py"), "w") as f:
        f.write(plan["style"] if runs == 0 else plan["style_original"])
if plan.get("gate_after"):
    # The change is in the script; the agent then waits for the test.
    open(os.path.join(ctl, "waiting"), "w").close()
    while not os.path.exists(os.path.join(ctl, "go")):
        time.sleep(0.05)
for path, data in plan.get("also", {}).items():
    with open(path, "w") as f:
        f.write(data)
event({"type": "item.completed", "item": {"type": "agent_message", "text": "已把标题改成粗体"}})
event({"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}})
sys.exit(plan.get("exit", 0))
"""


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


class AiEditCase(ProjectEngineTestCase):
    FILES = {"plot.py": PLOT, "Fig1.pdf": b"%PDF-1.4\n%%EOF\n"}
    TAF = False

    def before_engine(self):
        self.bin = os.path.join(self.root, "bin")
        self.ctl = os.path.join(self.root, "ctl")
        os.makedirs(self.bin)
        os.makedirs(self.ctl)
        path = os.path.join(self.bin, "codex")
        with open(path, "w") as f:
            f.write(STANDIN)
        os.chmod(path, 0o755)
        self.env["PATH"] = self.bin + ":/usr/bin:/bin"
        self.env["STANDIN_CTL"] = self.ctl
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "no-bus")
        os.chmod(os.path.join(self.figs, "plot.py"), 0o755)
        if self.TAF:
            os.makedirs(self.config_dir, exist_ok=True)
            with open(os.path.join(self.config_dir, "config.json"), "w") as f:
                json.dump({"ai": {"taf": {"enabled": True}}}, f)
        self.plan({})

    def start_engine(self):
        super().start_engine()
        self.events = Events(self.engine.port, self.jar)

    def plan(self, plan):
        with open(os.path.join(self.ctl, "plan.json"), "w") as f:
            json.dump(plan, f)

    def script(self):
        with open(os.path.join(self.figs, "plot.py"), encoding="utf-8") as f:
            return f.read()

    def run_edit(self, rid, prompt="把标题改成粗体", **extra):
        body = {"prompt": prompt, "id": "Fig1.pdf", "agent": "codex", "client_request_id": rid}
        body.update(extra)
        return self.call("POST", "/api/ai/run", body)

    def done(self, sid, events=None):
        events = events or self.events
        def found():
            with events.lock:
                hits = [d for n, d in events.events if n == "ai.done" and d["session"] == sid]
            return hits
        return wait_until(found, "ai.done of " + sid)[0]

    def named(self, name, sid):
        with self.events.lock:
            return [d for n, d in self.events.events if n == name and d.get("session") == sid]


class DirectEdits(AiEditCase):
    def test_an_edit_streams_settles_once_dedupes_and_reverts_to_the_snapshot(self):
        self.plan({"grandchild": True})
        status, started = self.run_edit("req-00000001", gid="title", label="标题")
        self.assertEqual(status, 200, started)
        self.assertEqual(started["script"], "plot.py")
        sid = started["session"]
        done = self.done(sid)
        self.assertEqual((done["status"], done["changed"], done["script"]), ("done", True, "plot.py"), done)
        self.assertIn("--- plot.py (修改前)\n+++ plot.py (修改后)\n", done["diff"])
        self.assertIn('+ax.set_title("Title", fontweight="bold")', done["diff"])
        self.assertEqual(done["refresh"]["status"], "ok", done)
        self.assertIn('fontweight="bold"', self.script())
        # The agent got the prompt of the pack in the project folder itself.
        with open(os.path.join(self.ctl, "prompt.txt"), encoding="utf-8") as f:
            prompt = f.read()
        self.assertIn("目标脚本：plot.py（在当前工作目录中）。", prompt)
        self.assertIn("用户在界面上选中的元素：title（标题）。", prompt)
        self.assertTrue(prompt.endswith("用户需求：把标题改成粗体"), prompt)
        with open(os.path.join(self.ctl, "cwd.txt")) as f:
            self.assertEqual(os.path.realpath(f.read()), os.path.realpath(self.figs))
        # The agent's grandchild does not outlive the session.
        with open(os.path.join(self.ctl, "grandchild.pid")) as f:
            self.assertFalse(alive(int(f.read())))

        deltas = self.named("ai.delta", sid)
        self.assertEqual([(d["kind"], d["text"]) for d in deltas], [("delta", "正在改"), ("message", "已把标题改成粗体")])
        self.assertTrue(all(d["pj"] == self.pj and d["client_request_id"] == "req-00000001" for d in deltas))
        self.assertEqual(len(self.named("ai.done", sid)), 1)
        changed = wait_until(lambda: [d for n, d in self.events.events
                                      if n == "panel.file_changed" and d.get("reason") == "ai"], "panel.file_changed")
        self.assertEqual((changed[0]["scripts"], changed[0]["pj"]), (["plot.py"], self.pj))

        # The same request again, even naming another panel, is the same session.
        status, again = self.run_edit("req-00000001", prompt="别的")
        self.assertEqual((status, again), (200, {"session": sid, "script": "plot.py", "deduped": True}))
        status, req = self.call("GET", "/api/ai/requests/req-00000001")
        self.assertEqual((status, req["session"], req["status"], req["changed"]), (200, sid, "done", True))
        self.assertEqual(self.call("GET", "/api/ai/requests/req-00000099")[1]["code"], "ai_request_not_found")
        status, view = self.call("GET", "/api/ai/sessions/" + sid)
        self.assertEqual((status, view["status"], view["final"], view["revert_available"]), (200, "done", True, True))
        self.assertEqual(view["transcript"], [{"kind": "message", "text": "已把标题改成粗体"}])

        status, feed = self.call("GET", "/api/ai/sessions/changes?since=0")
        self.assertEqual(status, 200, feed)
        self.assertIn(sid, [s["id"] for s in feed["sessions"]])
        self.assertEqual(self.call("GET", "/api/ai/sessions/changes?since=-1")[0], 400)
        status, start = self.call("GET", "/api/ai/sessions/changes")
        self.assertEqual((start["more"], start["sessions"]), (False, []))
        self.assertGreaterEqual(start["head"], feed["head"])

        # Revert twice: the same bytes, the executable bit kept.
        for _ in range(2):
            status, reverted = self.call("POST", "/api/ai/sessions/%s/revert" % sid)
            self.assertEqual((status, reverted), (200, {"ok": True, "script": "plot.py"}))
            self.assertEqual(self.script(), PLOT)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.figs, "plot.py")).st_mode), 0o755)
        self.assertEqual(self.call("GET", "/api/ai/sessions/" + sid)[1]["status"], "reverted")

    def test_a_revert_after_a_hand_edit_is_refused_and_keeps_the_edit(self):
        status, started = self.run_edit("req-00000002")
        sid = started["session"]
        self.assertEqual(self.done(sid)["status"], "done")
        hand = self.script() + "# mine\n"
        with open(os.path.join(self.figs, "plot.py"), "w") as f:
            f.write(hand)
        status, answer = self.call("POST", "/api/ai/sessions/%s/revert" % sid)
        self.assertEqual((status, answer["code"], answer["params"]), (409, "ai_revert_conflict", {"script": "plot.py"}))
        self.assertEqual(self.script(), hand)

    def test_a_session_without_its_end_digest_reverts_only_when_confirmed(self):
        # A sidecar left by an engine that stopped before the session ended.
        snaps = os.path.join(self.data_dir, "cache", "ai_snapshots")
        os.makedirs(snaps, exist_ok=True)
        snapshot = os.path.join(snaps, "0123456789ab__plot.py")
        with open(snapshot, "w") as f:
            f.write(PLOT.replace("Title", "Old"))
        with open(os.path.join(snaps, "0123456789ab.json"), "w") as f:
            json.dump({"id": "0123456789ab", "agent": "codex", "script": "plot.py",
                       "script_path": os.path.join(os.path.realpath(self.figs), "plot.py"),
                       "project": os.path.realpath(self.figs), "snapshot": snapshot, "prompt": "x", "started": 1.0}, f)
        status, view = self.call("GET", "/api/ai/sessions/0123456789ab")
        self.assertEqual((status, view["status"], view["final"], view["note"]),
                         (200, "interrupted", True, "后端已重启，仅可回滚"))
        status, answer = self.call("POST", "/api/ai/sessions/0123456789ab/revert")
        self.assertEqual((status, answer["code"], answer["params"]["reason"]), (409, "ai_revert_conflict", "unverified"))
        self.assertEqual(self.script(), PLOT)
        status, answer = self.call("POST", "/api/ai/sessions/0123456789ab/revert", {"confirm_unverified": True})
        self.assertEqual((status, answer["ok"]), (200, True))
        self.assertIn('"Old"', self.script())

    def test_a_busy_script_refuses_a_second_request_until_the_cancelled_agent_is_gone(self):
        self.plan({"gate": True, "grandchild": True})
        status, started = self.run_edit("req-00000003")
        sid = started["session"]
        wait_until(lambda: os.path.exists(os.path.join(self.ctl, "waiting")), "the agent to wait")
        # A second request with a pending submission of its own.
        status, put = self.call("PUT", "/api/ai/drafts/pending/req-00000004",
                                {"file": "Fig1.pdf", "text": "别的修改", "sent": {"prompt": "别的修改"}})
        self.assertEqual(status, 200, put)
        status, busy = self.run_edit("req-00000004", prompt="别的修改")
        self.assertEqual((status, busy["code"], busy["params"]), (409, "ai_script_busy",
                                                                    {"script": "plot.py", "session": sid}))
        pendings = self.call("GET", "/api/ai/drafts/pending")[1]["pendings"]
        self.assertNotIn("req-00000004", [p["rid"] for p in pendings])
        # The confirmed script edits refuse the script while the agent runs.
        status, answer = self.call("POST", "/api/script-edit/input-path/preview",
                                   {"script": "plot.py", "entry": "__main__", "chosen": "data.csv"})
        self.assertEqual(answer["code"], "script_busy", answer)
        status, answer = self.call("POST", "/api/ai/sessions/%s/cancel" % sid)
        self.assertEqual((status, answer), (200, {"ok": True, "mode": "local"}))
        done = self.done(sid)
        self.assertEqual(done["status"], "cancelled")
        with open(os.path.join(self.ctl, "grandchild.pid")) as f:
            self.assertFalse(alive(int(f.read())))
        self.assertEqual(self.script(), PLOT)
        self.assertEqual(self.call("POST", "/api/ai/sessions/%s/cancel" % sid)[1],
                         {"ok": False, "reason": "not_running"})
        # Free again once the agent's group is gone.
        self.plan({})
        status, next_one = self.run_edit("req-00000005")
        self.assertEqual(status, 200, next_one)
        self.assertEqual(self.done(next_one["session"])["status"], "done")

    def test_refusals_before_a_child_starts_leave_nothing_behind(self):
        cases = [
            ({"prompt": "  ", "id": "Fig1.pdf"}, 400, None),
            ({"prompt": "x", "id": "Fig1.pdf", "client_request_id": "short"}, 400, None),
            ({"prompt": "x", "id": "Gone.pdf"}, 404, "ai_panel_file_missing"),
            ({"prompt": "x", "id": "runtime:nothing"}, 404, "runtime_asset_unknown"),
            ({"prompt": "x", "id": "Fig1.pdf", "agent": "nobody"}, 400, "ai_agent_unknown"),
            ({"prompt": "x", "id": "Fig1.pdf", "connection": 7}, 400, None),
        ]
        for body, status, code in cases:
            got, answer = self.call("POST", "/api/ai/run", body)
            self.assertEqual(got, status, (body, answer))
            if code:
                self.assertEqual(answer["code"], code, body)
        snaps = os.path.join(self.data_dir, "cache", "ai_snapshots")
        self.assertEqual(os.listdir(snaps) if os.path.isdir(snaps) else [], [])
        self.assertEqual(self.call("PUT", "/api/ai/convert-unsandboxed", {"enabled": True})[1]["code"],
                         "convert_unsandboxed_windows_only")
        status, caps = self.call("GET", "/api/ai/capabilities")
        # The stand-in codex on PATH can also run AI repair.
        self.assertEqual((status, caps["taf_enabled"], caps["ai_fix_available"]), (200, False, True))
        self.assertIn("codex", [a["id"] for a in caps["agents"]])


class CandidateEdits(AiEditCase):
    TAF = True

    def test_a_candidate_edit_is_committed_after_its_checks(self):
        status, started = self.run_edit("req-00000010")
        self.assertEqual(status, 200, started)
        sid = started["session"]
        done = self.done(sid)
        self.assertEqual((done["status"], done["changed"]), ("done", True), done)
        # Nothing compares the figures yet: the outcome stays partial.
        self.assertEqual(done["task"]["outcome"], "partial", done)
        self.assertEqual([u["constraint_id"] for u in done["task"]["unmet"]], ["render.figure"])
        self.assertIn('fontweight="bold"', self.script())
        with open(os.path.join(self.ctl, "cwd.txt")) as f:
            cwd = f.read()
        self.assertEqual(os.path.dirname(cwd), os.path.join(self.data_dir, "cache", "ai_candidates"))
        # The session releases its candidate right after publishing ai.done.
        wait_until(lambda: not os.path.exists(cwd), "the candidate folder removed")
        with open(os.path.join(self.ctl, "prompt.txt"), encoding="utf-8") as f:
            self.assertIn("原项目目录 %s 只供只读参考" % os.path.realpath(self.figs), f.read())
        status, view = self.call("GET", "/api/ai/sessions/" + sid)
        self.assertEqual(view["task"]["outcome"], "partial")
        # Nothing is held for a dependency decision: neither resumed nor discarded.
        for path, body in (("/dependencies", {"action": "replan"}),
                           ("/dependencies", {"action": "install", "impact_digest": "d1"}),
                           ("/dependencies/discard", {})):
            for target in (sid, "000000000000"):
                status, answer = self.call("POST", "/api/ai/sessions/%s%s" % (target, path), body)
                self.assertEqual((status, answer.get("code")), (409, "ai_candidate_unavailable"), answer)
        status, answer = self.call("POST", "/api/ai/sessions/%s/dependencies" % sid, {"action": "install"})
        self.assertEqual(status, 400, answer)

    def test_a_candidate_is_refused_when_the_project_changed(self):
        cases = [
            ("the agent wrote into the project", {"also": {os.path.join(self.figs, "extra.txt"): "x"}}, None,
             "project.untouched", "project_files_changed"),
            ("the user edited the script meanwhile", {"gate": True}, "# mine\n", "project.target",
             "target_changed_in_project"),
        ]
        for n, (what, plan, user_edit, check, reason) in enumerate(cases):
            for name in ("waiting", "go"):
                if os.path.exists(os.path.join(self.ctl, name)):
                    os.remove(os.path.join(self.ctl, name))
            with open(os.path.join(self.figs, "plot.py"), "w") as f:
                f.write(PLOT)
            self.plan(plan)
            status, started = self.run_edit("req-0000002%d" % n)
            self.assertEqual(status, 200, (what, started))
            if user_edit:
                wait_until(lambda: os.path.exists(os.path.join(self.ctl, "waiting")), "the agent to wait")
                with open(os.path.join(self.figs, "plot.py"), "a") as f:
                    f.write(user_edit)
                open(os.path.join(self.ctl, "go"), "w").close()
            done = self.done(started["session"])
            self.assertEqual((done["status"], done["task"]["outcome"]), ("failed", "failed"), (what, done))
            unmet = [(u["constraint_id"], u["reason_code"]) for u in done["task"]["unmet"]]
            self.assertIn((check, reason), unmet, what)
            self.assertEqual(self.script(), PLOT + (user_edit or ""), what)


LABELLED = """import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

fig, (ax, other) = plt.subplots(1, 2)
ax.plot([1, 2, 3], color="#1f77b4", label="A")
ax.plot([3, 2, 1], color="#ff7f0e", label="B")
ax.legend()
ax.set_title("Title")
other.bar([0, 1], [2, 3], width=0.5, label="h")
fig.savefig("Fig1.pdf")
"""


class RenderCheckedEdits(AiEditCase):
    """A committed edit is rendered once and compared with the figure as it
    was drawn before, element by element, by the real worker's manifests."""
    TAF = True
    FILES = {"plot.py": LABELLED, "Fig1.pdf": b"%PDF-1.4\n%%EOF\n"}

    def edit(self, rid, replace, **extra):
        self.plan({"replace": replace})
        status, started = self.run_edit(rid, **extra)
        self.assertEqual(status, 200, started)
        return self.done(started["session"])

    def render(self, panel):
        return self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": panel, "patches": []})

    def unmet(self, done):
        return sorted((u["constraint_id"], u["reason_code"]) for u in done["task"]["unmet"])

    def test_render_checks_judge_each_committed_edit_against_the_figure_before(self):
        # Never drawn in this engine run: no baseline, at most partial.
        done = self.edit("req-00000101", [['"Title"', '"Title", fontweight="bold"']])
        self.assertEqual(done["task"]["outcome"], "partial", done)
        self.assertEqual(self.unmet(done), [("render.figure", "no_baseline")])
        status, shown = self.render("Fig1.pdf")
        self.assertEqual(status, 200, shown)
        # A change inside the selected element: the data is unchanged and
        # nothing outside changed.
        done = self.edit("req-00000102", [['fontweight="bold"', 'fontsize=15']],
                         gid="axes_0.title", scope="element")
        self.assertEqual((done["status"], done["task"]["outcome"]), ("done", "completed"), done)
        self.assertEqual(done["task"]["unmet"], [])
        # A colour outside the selected title: unknown, never failed.
        done = self.edit("req-00000103", [['color="#ff7f0e"', 'color="#2ca02c"']],
                         gid="axes_0.title", scope="element")
        self.assertEqual(done["task"]["outcome"], "partial", done)
        self.assertEqual(self.unmet(done), [("Fig1.scope.outside_target", "changes_outside_target")])
        # The same colour with its legend handle inside the selected line,
        # and a bar width whose autoscaled range follows it inside its axes.
        done = self.edit("req-00000104", [['color="#2ca02c"', 'color="#d62728"']],
                         gid="axes_0.lines_1", scope="element")
        self.assertEqual(done["task"]["outcome"], "completed", done)
        done = self.edit("req-00000105", [["width=0.5", "width=0.9"]], gid="axes_1", scope="axes")
        self.assertEqual(done["task"]["outcome"], "completed", done)
        # A renamed series keeps its data: verified, and the rename is named.
        done = self.edit("req-00000106", [['label="A"', 'label="Alpha"']])
        self.assertEqual(done["task"]["outcome"], "completed", done)
        renamed = done["task"]["renamed"]
        self.assertEqual([(r["stem"], r["gid"]) for r in renamed], [("Fig1", "axes_0.lines_0")], done)
        self.assertNotEqual(renamed[0]["from_identity"], renamed[0]["to_identity"])
        # A series that took the other's label, and changed data: failed.
        done = self.edit("req-00000107", [['label="B"', 'label="Beta"'], ['label="Alpha"', 'label="B"']])
        self.assertEqual(done["task"]["outcome"], "failed", done)
        self.assertIn(("Fig1.data.axes_0.lines_0", "label_swapped"), self.unmet(done))
        done = self.edit("req-00000108", [["[1, 2, 3]", "[1, 2, 4]"]])
        self.assertEqual(done["task"]["outcome"], "failed", done)
        self.assertIn(("Fig1.data.axes_0.lines_0", "data_changed"), self.unmet(done))
        # A removed subplot: its series are gone.
        done = self.edit("req-00000109", [["fig, (ax, other) = plt.subplots(1, 2)", "fig, ax = plt.subplots()"],
                                          ['other.bar([0, 1], [2, 3], width=0.9, label="h")', ""]])
        self.assertEqual(done["task"]["outcome"], "failed", done)
        self.assertIn(("Fig1.data.axes_1.barseries_0", "subject_removed"), self.unmet(done))
        status, view = self.call("GET", "/api/ai/sessions/" + done["session"])
        self.assertEqual(view["task"]["outcome"], "failed")
        # A note written over the title is a new layout problem; once it is
        # there, a later edit is not blamed for it.
        done = self.edit("req-00000110", [["ax.legend()", 'ax.legend()\nax.text(0.5, 1.0, "A note over the title", '
                                                          'transform=ax.transAxes, ha="center", va="bottom")']])
        self.assertEqual(done["task"]["outcome"], "failed", done)
        self.assertIn(("Fig1.L3.no_new_layout_issues", "new_layout_issues"), self.unmet(done))
        done = self.edit("req-00000111", [["fontsize=15", 'fontsize=15, fontweight="bold"']],
                         gid="axes_0.title", scope="element")
        self.assertEqual((done["task"]["outcome"], done["task"]["unmet"]), ("completed", []), done)


COSINE = """import math
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

x = [i * 0.1 for i in range(60)]
fig, ax = plt.subplots()
ax.plot(x, [math.cos(2 * v) for v in x])
ax.set_title("Title")
fig.savefig("Fig1.pdf")
"""


class RedrawnEdits(RenderCheckedEdits):
    """The check after the commit while the page redraws the figure: the
    page's render starts as soon as it hears that the panel's file changed,
    and builds the new session (slowly: the edited script takes its time)
    while the check asks for the figure after the change. The check
    compares the figure before with the figure after, never with a session
    whose build is still being drawn."""
    FILES = {"plot.py": COSINE, "Fig1.pdf": b"%PDF-1.4\n%%EOF\n"}
    test_render_checks_judge_each_committed_edit_against_the_figure_before = None

    def redrawing(self):
        """Like the page: one render for every panel.file_changed."""
        stop = threading.Event()

        def changes():
            with self.events.lock:
                return sum(1 for n, _ in self.events.events if n == "panel.file_changed")
        seen = changes()

        def redraw():
            nonlocal seen
            while not stop.is_set():
                now = changes()
                if now > seen:
                    seen = now
                    self.render("Fig1.pdf")
                else:
                    time.sleep(0.005)

        thread = threading.Thread(target=redraw, daemon=True)
        thread.start()

        def end():
            stop.set()
            thread.join(120)
        return end

    def test_a_data_change_or_a_raise_fails_its_check_while_the_page_redraws(self):
        slow = ["fig, ax = plt.subplots()", "import time\ntime.sleep(1.5)\nfig, ax = plt.subplots()"]
        edits = [[["cos(2 * v)", "cos(3 * v)"], slow]] * 6 + [[['ax.set_title("Title")', 'raise RuntimeError("boom")']]]
        for round_, replace in enumerate(edits):
            status, shown = self.render("Fig1.pdf")
            self.assertEqual(status, 200, shown)
            end = self.redrawing()
            try:
                done = self.edit("req-000002%02d" % round_, replace)
            finally:
                end()
            unmet = self.unmet(done)
            self.assertEqual(done["task"]["outcome"], "failed", (round_, done))
            if "raise" in replace[0][1]:
                self.assertIn(("render.figure", "render_failed"), unmet, done)
            else:
                self.assertIn(("Fig1.data.axes_0.lines_0", "data_changed"), unmet, (round_, done))
            status, answer = self.call("POST", "/api/ai/sessions/%s/revert" % done["session"])
            self.assertEqual((status, answer), (200, {"ok": True, "script": "plot.py"}))
            self.assertEqual(self.script(), COSINE)


class SupervisedRedrawnEdits(RedrawnEdits):
    """The same through the worker supervisor."""
    SUPERVISED = True


class ModelServer:
    """A model API of the openai-responses wire on 127.0.0.1: GET /v1/models
    lists one model, each POST /v1/responses gets the next queued reply (the
    last again when they run out), or the answer of `pick` to the body when
    one is given; the bodies it was sent are kept."""

    def __init__(self, replies, pick=None):
        self.replies = list(replies)
        self.pick = pick
        self.seen = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self, body):
                data = json.dumps(body).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self.answer({"data": [{"id": "m1"}]})

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                outer.seen.append(body)
                n = len(outer.seen) - 1
                try:
                    self.answer(outer.pick(body) if outer.pick else outer.replies[min(n, len(outer.replies) - 1)])
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client is gone (a held answer after its end)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self):
        return "http://127.0.0.1:%d/v1" % self.server.server_address[1]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def reply(text="", calls=()):
    output = []
    if text:
        output.append({"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": text}]})
    for call_id, name, args in calls:
        output.append({"type": "function_call", "call_id": call_id, "name": name, "arguments": json.dumps(args)})
    return {"status": "completed", "output": output, "usage": {"input_tokens": 10, "output_tokens": 5}}


def editing_model(before_end=None):
    """A model API whose loop reads plot.py, makes its title bold in the
    candidate and ends (after `before_end`, when given, has returned)."""
    def pick(body):
        done = [o for o in body["input"] if o.get("type") == "function_call_output"]
        if not done:
            return reply(calls=[("c1", "read_file", {"path": "plot.py"})])
        if len(done) == 1:
            return reply(calls=[("c2", "edit_file", {"path": "plot.py", "old": '"Title"',
                                                     "new": '"Title", fontweight="bold"'})])
        if before_end:
            before_end()
        return reply("改好了")
    return ModelServer([], pick=pick)


def key_connection(case, model):
    """A key connection to `model` for the built-in executor: its id."""
    status, added = case.call("POST", "/api/ai/connections", {
        "method": "custom:key", "wire": "openai-responses", "base_url": model.url(),
        "api_key": "sk-abc12345", "model": "m1"})
    case.assertEqual(status, 200, added)
    case.assertEqual(added["connection"]["route"], "builtin", added)
    return added["connection"]["id"]


class BuiltinEdits(AiEditCase):
    def before_engine(self):
        super().before_engine()
        self.env["QUORVEL_AI_BUILTIN"] = "1"
        self.model = ModelServer([
            reply(calls=[("c1", "read_file", {"path": "plot.py"})]),
            # A reply whose text is the word alone is no check request.
            reply("check_request", [("c2", "edit_file", {"path": "plot.py", "old": '"Title"',
                                                         "new": '"Title", fontweight="bold"'})]),
            reply(calls=[("c3", "check", {})]),
            reply("改好了"),
        ])
        self.addCleanup(self.model.stop)

    def test_the_built_in_executor_edits_a_candidate_and_hears_its_check_answer(self):
        status, added = self.call("POST", "/api/ai/connections", {
            "method": "custom:key", "wire": "openai-responses", "base_url": self.model.url(),
            "api_key": "sk-abc12345", "model": "m1"})
        self.assertEqual(status, 200, added)
        self.assertEqual(added["connection"]["route"], "builtin", added)
        status, started = self.run_edit("req-00000040", connection=added["connection"]["id"])
        self.assertEqual(status, 200, started)
        sid = started["session"]
        done = self.done(sid)
        self.assertEqual((done["status"], done["changed"], done["task"]["outcome"]), ("done", True, "partial"), done)
        self.assertIn('fontweight="bold"', self.script())
        texts = [d["text"] for d in self.named("ai.delta", sid)]
        self.assertIn("check_request", texts)
        # The prompt came on standard input; the check was answered once, as
        # the answer of the check call.
        first = json.dumps(self.model.seen[0], ensure_ascii=False)
        self.assertIn("用户需求：把标题改成粗体", first)
        self.assertEqual(len(self.model.seen), 4)
        # The check ran the candidate once: one figure, with its preview,
        # and no baseline to compare with (the figure was never drawn).
        last = self.model.seen[3]["input"][-1]
        self.assertEqual(last["type"], "function_call_output", last)
        self.assertEqual(last["output"][0]["text"], "check passed: 1 figure(s) rendered; data fingerprint not measured "
                                                    "(no baseline render of the original in this session)")
        self.assertTrue(any(o["type"] == "input_image" and o["image_url"].startswith("data:image/png;base64,")
                            for o in last["output"]), last)
        self.assertNotIn("check passed", json.dumps(self.model.seen[2]))
        with open(os.path.join(self.data_dir, "cache", "app.log"), encoding="utf-8", errors="replace") as f:
            log = f.read()
        self.assertIn("AI 会话结束", log)
        self.assertNotIn("sk-abc12345", log)
        self.assertNotIn("把标题改成粗体", log)


class BuiltinLabelEdits(AiEditCase):
    """The built-in executor's checks on a figure that was drawn: each check
    compares the candidate's data with the figure as built and lists its
    text changes; a legend label renamed and put back becomes a suggestion."""
    FILES = {"plot.py": LABELLED, "Fig1.pdf": b"%PDF-1.4\n%%EOF\n"}

    def before_engine(self):
        super().before_engine()
        self.env["QUORVEL_AI_BUILTIN"] = "1"
        edit = lambda cid, old, new: (cid, "edit_file", {"path": "plot.py", "old": old, "new": new})
        self.model = ModelServer([
            reply(calls=[("c1", "read_file", {"path": "plot.py"})]),
            reply(calls=[edit("c2", 'label="A"', 'label="Alpha"')]),
            reply(calls=[("c3", "check", {})]),
            reply(calls=[edit("c4", 'label="Alpha"', 'label="A"'),
                         edit("c5", 'ax.set_title("Title")', 'ax.set_title("Title", fontweight="bold")')]),
            reply(calls=[("c6", "check", {})]),
            reply(calls=[edit("c7", "[3, 2, 1]", "[3, 2, 0]")]),
            reply(calls=[("c8", "check", {})]),
            reply(calls=[edit("c9", "[3, 2, 0]", "[3, 2, 1]")]),
            reply("改好了"),
        ])
        self.addCleanup(self.model.stop)

    def check_answers(self):
        out = []
        for body in self.model.seen:
            last = body["input"][-1]
            if last.get("type") == "function_call_output" and last["call_id"] in ("c3", "c6", "c8"):
                out.append(last["output"][0]["text"] if isinstance(last["output"], list) else last["output"])
        return out

    def test_checks_compare_with_the_figure_as_built_and_a_label_put_back_is_suggested(self):
        status, shown = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": "Fig1.pdf", "patches": []})
        self.assertEqual(status, 200, shown)
        status, added = self.call("POST", "/api/ai/connections", {
            "method": "custom:key", "wire": "openai-responses", "base_url": self.model.url(),
            "api_key": "sk-abc12345", "model": "m1"})
        self.assertEqual(status, 200, added)
        status, started = self.run_edit("req-00000041", connection=added["connection"]["id"])
        self.assertEqual(status, 200, started)
        done = self.done(started["session"])
        self.assertEqual(self.check_answers(), [
            'check passed: 1 figure(s) rendered; data unchanged. text changes: line label axes_0.lines_0: "A" -> '
            '"Alpha". Keep only the text changes the user asked for; revert the others.',
            "check passed: 1 figure(s) rendered; data unchanged. no visible text changes.",
            "check failed: data_changed in figure 'Fig1', element axes_0.lines_1 (parts: xy): the plotted data "
            "differs from the original. Only presentation may change; restore the data.",
        ])
        self.assertEqual((done["status"], done["task"]["outcome"]), ("done", "completed"), done)
        self.assertIn('fontweight="bold"', self.script())
        self.assertEqual(done["task"]["suggestions"], [
            {"kind": "legend_label", "stem": "Fig1", "gid": "axes_0.lines_0", "legend_gid": "axes_0.legend.texts_0",
             "from": "A", "to": "Alpha"}], done)


class HeldEdits(AiEditCase):
    """A candidate that imports a package the project's venv lacks: its
    check run misses the module, the edit ends held for the user's
    dependency decision, and the decision installs the package from a
    package index on 127.0.0.1 and commits the same candidate without
    asking the model again."""

    def before_engine(self):
        import wheelhouse
        from prerun_gate_test import plain_venv
        super().before_engine()
        self.index = wheelhouse.PackageIndex([wheelhouse.toy_wheel(os.path.join(self.root, "wheels"), "seaborn",
                                                                    "0.13.2", body="VALUE = 13\n")])
        self.addCleanup(self.index.stop)
        for key in [k for k in self.env if k.startswith("PIP_")]:
            del self.env[key]
        self.env["PIP_INDEX_URL"] = self.index.url
        self.env["QUORVEL_PYPI_DEFAULT_INDEX"] = self.index.url
        self.env["QUORVEL_AI_BUILTIN"] = "1"
        plain_venv(os.path.join(self.figs, ".venv"))
        os.makedirs(self.config_dir, exist_ok=True)
        record = {"automatic": False, "trigger": "user_selected", "module": "", "python_relative": ".venv/bin/python"}
        with open(os.path.join(self.config_dir, "config.json"), "w") as f:
            json.dump({"projects": {os.path.normpath(self.figs): {"environment": record}}}, f)
        self.model = ModelServer([
            reply(calls=[("c1", "read_file", {"path": "plot.py"})]),
            reply(calls=[("c2", "edit_file", {"path": "plot.py", "old": 'ax.set_title("Title")',
                                              "new": 'import importlib\nstyle = importlib.import_module("sea" + "born")\n'
                                                     'ax.set_title("Title", fontsize=style.VALUE)'})]),
            reply(calls=[("c3", "check", {})]),
            reply("改好了"),
        ])
        self.addCleanup(self.model.stop)

    def test_a_held_edit_resumes_after_the_install_without_the_model(self):
        status, added = self.call("POST", "/api/ai/connections", {
            "method": "custom:key", "wire": "openai-responses", "base_url": self.model.url(),
            "api_key": "sk-abc12345", "model": "m1"})
        self.assertEqual(status, 200, added)
        status, started = self.run_edit("req-00000070", connection=added["connection"]["id"])
        self.assertEqual(status, 200, started)
        held = started["session"]
        done = self.done(held)
        answers = [b["input"][-1] for b in self.model.seen if b["input"][-1].get("call_id") == "c3"]
        self.assertEqual(done["task"]["outcome"], "needs_input", (done, answers))
        self.assertEqual(self.script(), PLOT)
        [unmet] = done["task"]["unmet"]
        self.assertEqual(unmet["reason_code"], "dependency_decision", unmet)
        card = unmet["data"]
        answers = [b["input"][-1] for b in self.model.seen if b["input"][-1].get("call_id") == "c3"]
        self.assertIn("missing_dependency", json.dumps(answers), answers)
        asked = len(self.model.seen)
        # The project's script edited since the hold: refused, nothing runs.
        with open(os.path.join(self.figs, "plot.py"), "a") as f:
            f.write("# mine\n")
        status, answer = self.call("POST", "/api/ai/sessions/%s/dependencies" % held,
                                   {"action": "install", "impact_digest": card["impact_digest"]})
        self.assertEqual((status, answer.get("code")), (409, "ai_candidate_changed"), answer)
        with open(os.path.join(self.figs, "plot.py"), "w") as f:
            f.write(PLOT)
        # A new plan installs nothing and holds the edit again with a new card.
        status, replanned = self.call("POST", "/api/ai/sessions/%s/dependencies" % held, {"action": "replan"})
        self.assertEqual(status, 202, replanned)
        status, again = self.call("POST", "/api/ai/sessions/%s/dependencies" % held,
                                  {"action": "install", "impact_digest": card["impact_digest"]})
        self.assertEqual((status, again), (202, replanned))
        done = self.done(replanned["session"])
        self.assertEqual((done["status"], done["changed"], done["task"]["outcome"]), ("done", False, "needs_input"), done)
        card = done["task"]["unmet"][0]["data"]
        self.assertEqual(self.script(), PLOT)
        # The card's own decision installs and commits the same candidate.
        status, resumed = self.call("POST", "/api/ai/sessions/%s/dependencies" % replanned["session"],
                                    {"action": "install", "impact_digest": card["impact_digest"]})
        self.assertEqual(status, 202, resumed)
        done = self.done(resumed["session"])
        self.assertEqual((done["status"], done["changed"]), ("done", True), done)
        self.assertIn(done["task"]["outcome"], ("completed", "partial"), done)
        self.assertIn('importlib.import_module("sea" + "born")', self.script())
        self.assertIn("+import importlib", done["diff"])
        self.assertEqual(len(self.model.seen), asked, "the model was not asked again")
        r = subprocess.run([os.path.join(self.figs, ".venv", "bin", "python"), "-c", "import seaborn; print(seaborn.VALUE)"],
                           capture_output=True, text=True)
        self.assertEqual(r.stdout.strip(), "13", r.stderr)
        # The held edit is used up: nothing is left to discard.
        status, answer = self.call("POST", "/api/ai/sessions/%s/dependencies/discard" % held, {})
        self.assertEqual((status, answer.get("code")), (409, "ai_candidate_unavailable"), answer)


class CorrectedEdits(AiEditCase):
    TAF = True
    FILES = dict(AiEditCase.FILES, **{"paper_style.py": "FONT = 'serif'\n"})

    def test_a_candidate_that_changed_the_shared_style_is_sent_back_once(self):
        self.plan({"style": "FONT = 'sans'\n", "style_original": "FONT = 'serif'\n"})
        status, started = self.run_edit("req-00000050")
        sid = started["session"]
        done = self.done(sid)
        self.assertEqual((done["status"], done["task"]["corrections"]), ("done", 1), done)
        self.assertIn('fontweight="bold"', self.script())
        phases = [d["phase"] for d in self.named("ai.task", sid)]
        self.assertEqual(phases, ["correcting"])
        with open(os.path.join(self.ctl, "prompt-1.txt"), encoding="utf-8") as f:
            second = f.read()
        with open(os.path.join(self.ctl, "prompt-0.txt"), encoding="utf-8") as f:
            first = f.read()
        self.assertTrue(second.startswith(first + "\n\n上一次修改没有通过写回前的检查"), second)
        self.assertIn("\n- 除目标脚本外还改了 ['paper_style.py']", second)
        with open(os.path.join(self.figs, "paper_style.py")) as f:
            self.assertEqual(f.read(), "FONT = 'serif'\n")


class Restarts(AiEditCase):
    def test_a_session_stopped_with_the_engine_is_interrupted_and_still_revertible(self):
        from engine import Engine
        self.plan({"gate": True})
        status, started = self.run_edit("req-00000060")
        sid = started["session"]
        wait_until(lambda: os.path.exists(os.path.join(self.ctl, "waiting")), "the agent to wait")
        self.engine.stop()
        self.engine = Engine(self.env).wait_ready()
        self.addCleanup(self.engine.stop)
        self.jar = self.engine.sign_in()
        self.assertEqual(self.call("POST", "/api/projects/open", {"path": self.figs})[0], 200)
        status, view = self.call("GET", "/api/ai/sessions/" + sid)
        self.assertEqual((status, view["status"], view["final"], view["note"]),
                         (200, "interrupted", True, "后端已重启，记录来自历史库"), view)
        status, answer = self.call("POST", "/api/ai/sessions/%s/revert" % sid)
        self.assertEqual((status, answer), (200, {"ok": True, "script": "plot.py"}))
        self.assertEqual(self.script(), PLOT)


    def restart(self, sig=signal.SIGKILL):
        from engine import Engine
        self.engine.stop(sig)
        self.engine = Engine(self.env).wait_ready()
        self.addCleanup(self.engine.stop)
        self.jar = self.engine.sign_in()
        self.assertEqual(self.call("POST", "/api/projects/open", {"path": self.figs})[0], 200)

    def revert_restores(self, sid):
        status, answer = self.call("POST", "/api/ai/sessions/%s/revert" % sid)
        if status == 409:
            # A session that could not record what it left asks first.
            self.assertEqual((answer["code"], answer["params"]["reason"]), ("ai_revert_conflict", "unverified"))
            status, answer = self.call("POST", "/api/ai/sessions/%s/revert" % sid, {"confirm_unverified": True})
        self.assertEqual((status, answer), (200, {"ok": True, "script": "plot.py"}))
        self.assertEqual(self.script(), PLOT)

    def wait_reported_write(self, sid):
        wait_until(lambda: [d for d in self.named("ai.delta", sid) if d["kind"] == "action"], "the reported write")

    def test_a_change_written_before_the_engine_was_killed_keeps_its_diff_and_revert(self):
        self.plan({"gate_after": True, "report": True})
        status, started = self.run_edit("req-00000061")
        sid = started["session"]
        wait_until(lambda: os.path.exists(os.path.join(self.ctl, "waiting")), "the agent to wait")
        self.assertIn('fontweight="bold"', self.script())
        self.wait_reported_write(sid)
        self.restart()
        status, view = self.call("GET", "/api/ai/sessions/" + sid)
        self.assertEqual((status, view["status"], view["final"], view["changed"]), (200, "interrupted", True, True), view)
        self.assertIn('+ax.set_title("Title", fontweight="bold")', view["diff"])
        self.assertTrue(view["revert_available"], view)
        status, listed = self.call("GET", "/api/ai/history")
        row = [r for r in listed["sessions"] if r["id"] == sid][0]
        self.assertEqual((row["status"], row["changed"]), ("interrupted", True), row)
        self.revert_restores(sid)

    def test_a_session_killed_before_it_wrote_leaves_no_working_copy_or_snapshot(self):
        self.plan({"gate": True})
        status, started = self.run_edit("req-00000062")
        sid = started["session"]
        wait_until(lambda: os.path.exists(os.path.join(self.ctl, "waiting")), "the agent to wait")
        self.restart()
        status, view = self.call("GET", "/api/ai/sessions/" + sid)
        self.assertEqual((status, view["status"], view["changed"], view["revert_available"]),
                         (200, "interrupted", False, False), view)
        snaps = os.path.join(self.data_dir, "cache", "ai_snapshots")
        self.assertEqual([n for n in os.listdir(snaps) if n.startswith(sid)], [])
        self.assertEqual(self.script(), PLOT)
        # A log whose session left no sidecar is swept at the next start; a
        # log beside its sidecar stays.
        for name in ("0badc0ffee00.stderr.log", "0123456789ab.stderr.log", "0123456789ab.json"):
            with open(os.path.join(snaps, name), "w") as f:
                f.write("{}" if name.endswith(".json") else "x\n")
        self.restart()
        self.assertEqual(sorted(n for n in os.listdir(snaps) if n.startswith("0")),
                         ["0123456789ab.json", "0123456789ab.stderr.log"])


class CandidateRestarts(Restarts):
    TAF = True

    def test_kills_at_the_commit_keep_what_the_script_holds(self):
        # The engine is killed as soon as the candidate is in the script:
        # during the commit's refresh and re-check, or just after its end.
        for round_ in range(3):
            with open(os.path.join(self.figs, "plot.py"), "w") as f:
                f.write(PLOT)
            status, started = self.run_edit("req-000001%02d" % round_)
            self.assertEqual(status, 200, started)
            sid = started["session"]
            wait_until(lambda: 'fontweight="bold"' in self.script(), "the commit")
            self.restart()
            status, view = self.call("GET", "/api/ai/sessions/" + sid)
            self.assertEqual((status, view["final"], view["changed"]), (200, True, True), (round_, view))
            self.assertIn(view["status"], ("interrupted", "done"), view)
            self.assertIn('+ax.set_title("Title", fontweight="bold")', view["diff"])
            self.revert_restores(sid)
            self.assertFalse(os.path.exists(os.path.join(self.data_dir, "cache", "ai_candidates", sid)))

    test_a_change_written_before_the_engine_was_killed_keeps_its_diff_and_revert = None
    test_a_session_killed_before_it_wrote_leaves_no_working_copy_or_snapshot = None
    test_a_session_stopped_with_the_engine_is_interrupted_and_still_revertible = None


class ClosedByARestart(AiEditCase):
    """What a restart after a kill -9 makes of a session that edits the
    script in the project: the change is the agent's only when the script
    holds what it held at the agent's last reported write; a script that
    cannot be read keeps the snapshot and is settled once it can."""
    wait_reported_write = Restarts.wait_reported_write

    def restart(self):
        Restarts.restart(self)
        self.events = Events(self.engine.port, self.jar)

    def history_row(self, sid):
        db = sqlite3.connect(os.path.join(self.data_dir, "cache", "ai_history.sqlite3"))
        try:
            return db.execute("SELECT status, changed, diff FROM sessions WHERE id = ?", (sid,)).fetchone()
        finally:
            db.close()

    def snapshot_files(self, sid):
        snaps = os.path.join(self.data_dir, "cache", "ai_snapshots")
        return sorted(n[len(sid):] for n in os.listdir(snaps) if n.startswith(sid) and not n.endswith(".stderr.log"))

    def test_a_table_of_kills_tells_the_agents_change_from_the_users_and_from_an_unreadable_script(self):
        bold = '+ax.set_title("Title", fontweight="bold")'
        # (what, plan, hand edit, folder away at the start, changed, note, in the diff)
        cases = [
            ("the folder was away at the start", {"gate_after": True, "report": True}, None, True,
             True, "restarted", [bold]),
            ("a hand edit while the agent wrote nothing", {"gate": True}, "# mine\n", False,
             None, "change_unattributed", ["+# mine"]),
            ("a hand edit after the agent's reported write", {"gate_after": True, "report": True}, "# mine\n", False,
             None, "change_unattributed", [bold, "+# mine"]),
        ]
        for n, (what, plan, hand, away, changed, note, lines) in enumerate(cases):
            for name in ("waiting", "go"):
                if os.path.exists(os.path.join(self.ctl, name)):
                    os.remove(os.path.join(self.ctl, name))
            with open(os.path.join(self.figs, "plot.py"), "w") as f:
                f.write(PLOT)
            self.plan(plan)
            status, started = self.run_edit("req-0000008%d" % n)
            self.assertEqual(status, 200, (what, started))
            sid = started["session"]
            wait_until(lambda: os.path.exists(os.path.join(self.ctl, "waiting")), "the agent to wait")
            if plan.get("report"):
                self.wait_reported_write(sid)
            if hand:
                with open(os.path.join(self.figs, "plot.py"), "a") as f:
                    f.write(hand)
            left = self.script()
            if away:
                from engine import Engine
                self.engine.stop(signal.SIGKILL)
                os.rename(self.figs, self.figs + "-away")
                self.engine = Engine(self.env).wait_ready()
                self.addCleanup(self.engine.stop)
                self.jar = self.engine.sign_in()
                self.events = Events(self.engine.port, self.jar)
                # Not known, and the only undo is kept.
                self.assertEqual(self.history_row(sid), ("interrupted", -1, ""), what)
                self.assertEqual(self.snapshot_files(sid), [".json", ".written", "__plot.py"], what)
                status, view = self.call("GET", "/api/ai/sessions/" + sid)
                self.assertEqual((status, view["changed"], view["note_key"], view["diff"]),
                                 (200, None, "change_unknown", ""), (what, view))
                # A second start while it is away changes nothing.
                self.restart_without_project()
                self.assertEqual(self.history_row(sid), ("interrupted", -1, ""), what)
                os.rename(self.figs + "-away", self.figs)
                self.assertEqual(self.call("POST", "/api/projects/open", {"path": self.figs})[0], 200)
            else:
                self.restart()
            status, view = self.call("GET", "/api/ai/sessions/" + sid)
            self.assertEqual((status, view["status"], view["final"], view["changed"], view["note_key"]),
                             (200, "interrupted", True, changed, note), (what, view))
            for line in lines:
                self.assertIn(line, view["diff"], what)
            self.assertEqual(self.script(), left, what)
            status, listed = self.call("GET", "/api/ai/history")
            row = [r for r in listed["sessions"] if r["id"] == sid][0]
            self.assertEqual(row["changed"], changed, what)
            if changed:
                status, answer = self.call("POST", "/api/ai/sessions/%s/revert" % sid)
                self.assertEqual((status, answer), (200, {"ok": True, "script": "plot.py"}), what)
            else:
                # Never overwritten unasked: the page says the change may be
                # the user's and asks first, and whether the revert keeps
                # what is not the agent's reported write.
                keeps = bool(plan.get("report"))
                status, answer = self.call("POST", "/api/ai/sessions/%s/revert" % sid)
                self.assertEqual((status, answer["code"], answer["params"]["reason"],
                                  answer["params"]["keeps_other_changes"]),
                                 (409, "ai_revert_conflict", "unattributed", keeps), what)
                self.assertEqual(self.script(), left, what)
                status, answer = self.call("POST", "/api/ai/sessions/%s/revert" % sid, {"confirm_unverified": True})
                self.assertEqual((status, answer["ok"]), (200, True), what)
                if keeps:
                    self.assertEqual(self.script(), PLOT + hand, what)
                    continue
            self.assertEqual(self.script(), PLOT, what)

    def restart_without_project(self):
        from engine import Engine
        self.engine.stop(signal.SIGKILL)
        self.engine = Engine(self.env).wait_ready()
        self.addCleanup(self.engine.stop)
        self.jar = self.engine.sign_in()
        self.events = Events(self.engine.port, self.jar)


class BuiltinClosedByARestart(AiEditCase):
    """The built-in executor edits a candidate: after a kill -9 its change
    is the one its candidate holds, and a script that holds something else
    is not called its change (the snapshot stays all the same)."""
    restart = Restarts.restart

    def before_engine(self):
        super().before_engine()
        self.env["QUORVEL_AI_BUILTIN"] = "1"
        self.release = threading.Event()
        self.addCleanup(self.release.set)
        self.hold = False
        # Each session: read, edit the candidate, then (held when the test
        # says so) the end of the loop.
        self.model = editing_model(lambda: self.hold and self.release.wait(60))
        self.addCleanup(self.model.stop)

    def test_the_candidate_decides_whose_change_a_killed_session_left(self):
        conn = key_connection(self, self.model)
        snaps = os.path.join(self.data_dir, "cache", "ai_snapshots")
        # (what, hold the loop and edit by hand, changed, in the diff)
        cases = [
            ("the script holds the candidate", False, True, '+ax.set_title("Title", fontweight="bold")'),
            ("the script holds a hand edit", True, False, None),
        ]
        for n, (what, hold, changed, line) in enumerate(cases):
            with open(os.path.join(self.figs, "plot.py"), "w") as f:
                f.write(PLOT)
            self.hold = hold
            seen = len(self.model.seen)
            status, started = self.run_edit("req-0000009%d" % n, connection=conn)
            self.assertEqual(status, 200, (what, started))
            sid = started["session"]
            if hold:
                # The candidate holds the edit; the loop waits on its model.
                wait_until(lambda: len(self.model.seen) >= seen + 3, "the held model request")
                with open(os.path.join(self.figs, "plot.py"), "a") as f:
                    f.write("# mine\n")
            else:
                wait_until(lambda: 'fontweight="bold"' in self.script(), "the commit")
            left = self.script()
            self.restart()
            self.release.set()
            status, view = self.call("GET", "/api/ai/sessions/" + sid)
            self.assertEqual((status, view["final"], view["changed"]), (200, True, changed), (what, view))
            self.assertEqual(self.script(), left, what)
            if line:
                self.assertIn(view["status"], ("interrupted", "done"), view)
                self.assertIn(line, view["diff"], what)
                status, answer = self.call("POST", "/api/ai/sessions/%s/revert" % sid)
                self.assertEqual((status, answer), (200, {"ok": True, "script": "plot.py"}), what)
                self.assertEqual(self.script(), PLOT, what)
            else:
                self.assertEqual((view["status"], view["diff"]), ("interrupted", ""), what)
                # The script is not the snapshot: the snapshot stays, and the
                # hand edit is not overwritten unasked.
                self.assertIn(sid + "__plot.py", os.listdir(snaps), what)
                status, answer = self.call("POST", "/api/ai/sessions/%s/revert" % sid)
                self.assertEqual((status, answer["code"]), (409, "ai_revert_conflict"), what)
                self.assertEqual(self.script(), left, what)
            self.release.clear()
            self.assertFalse(os.path.exists(os.path.join(self.data_dir, "cache", "ai_candidates", sid)), what)


# A script whose run from the project folder, once it holds the edit,
# waits for the test: the render that checks a committed change.
GATED = """import os, time
if "fontweight" + "=" in open(__file__).read() and os.path.dirname(os.path.realpath(__file__)) == FIGS:
    open(os.path.join(CTL, "rendering"), "w").close()
    while not os.path.exists(os.path.join(CTL, "go")):
        time.sleep(0.05)
""" + PLOT


class AfterTheCommit(AiEditCase):
    """What a session records when its script is gone or edited by hand
    after the change is in it: the project folder moved away before the
    session ends, and the engine killed by a signal while the committed
    change is checked, with a line of the user's own on top."""
    restart = Restarts.restart
    BOLD = '+ax.set_title("Title", fontweight="bold")'

    def before_engine(self):
        super().before_engine()
        self.original = "FIGS = %r\nCTL = %r\n" % (os.path.realpath(self.figs), self.ctl) + GATED
        with open(os.path.join(self.figs, "plot.py"), "w") as f:
            f.write(self.original)
        self.env["QUORVEL_AI_BUILTIN"] = "1"
        self.model = editing_model()
        self.addCleanup(self.model.stop)

    def fresh_round(self):
        for name in ("waiting", "go", "rendering"):
            if os.path.exists(os.path.join(self.ctl, name)):
                os.remove(os.path.join(self.ctl, name))
        with open(os.path.join(self.figs, "plot.py"), "w") as f:
            f.write(self.original)
        # The figure as drawn: a committed change is rendered again and
        # checked against it.
        status, shown = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": "Fig1.pdf", "patches": []})
        self.assertEqual(status, 200, shown)

    def test_a_project_folder_gone_at_the_end_leaves_the_change_untold_and_its_undo_kept(self):
        conn = key_connection(self, self.model)
        away = self.figs + "-away"
        snaps = os.path.join(self.data_dir, "cache", "ai_snapshots")
        # (who, the start, what the test waits for before it moves the folder)
        cases = [("the built-in executor", {"connection": conn}, "rendering"),
                 ("a coding agent", {"agent": "codex"}, "waiting")]
        for n, (who, extra, moment) in enumerate(cases):
            self.fresh_round()
            self.plan({"gate_after": True, "report": True})
            status, started = self.run_edit("req-0000010%d" % n, **extra)
            self.assertEqual(status, 200, (who, started))
            sid = started["session"]
            wait_until(lambda: os.path.exists(os.path.join(self.ctl, moment)), "the change in the script")
            self.assertIn('fontweight="bold"', self.script())
            os.rename(self.figs, away)
            open(os.path.join(self.ctl, "go"), "w").close()
            done = self.done(sid)
            # A missing script is no empty one: no diff deleting every line.
            self.assertEqual((done["status"], done["changed"], done["diff"]), ("done", None, ""), (who, done))
            status, view = self.call("GET", "/api/ai/sessions/" + sid)
            self.assertEqual((view["changed"], view["note_key"], view["revert_available"]),
                             (None, "change_unknown", True), (who, view))
            # Nothing is made where the project was, and the undo stays.
            self.assertFalse(os.path.lexists(self.figs), (who, list(os.walk(self.figs))))
            self.assertIn(sid + "__plot.py", os.listdir(snaps), who)
            status, answer = self.call("POST", "/api/ai/sessions/%s/revert" % sid, {"confirm_unverified": True})
            self.assertNotEqual(status, 200, (who, answer))
            self.assertFalse(os.path.lexists(self.figs), who)
            os.rename(away, self.figs)
            # Back again, the script holds what the session wrote: the change
            # is told, and reverted without asking.
            status, view = self.call("GET", "/api/ai/sessions/" + sid)
            self.assertEqual((view["changed"], view.get("note_key")), (True, None), (who, view))
            self.assertIn(self.BOLD, view["diff"], who)
            status, listed = self.call("GET", "/api/ai/history")
            row = [r for r in listed["sessions"] if r["id"] == sid][0]
            self.assertEqual((row["status"], row["changed"]), ("done", True), (who, row))
            status, answer = self.call("POST", "/api/ai/sessions/%s/revert" % sid)
            self.assertEqual((status, answer), (200, {"ok": True, "script": "plot.py"}), who)
            self.assertEqual(self.script(), self.original, who)

    def test_a_hand_edit_on_a_committed_change_before_a_kill_is_not_called_the_ais_and_survives_the_revert(self):
        conn = key_connection(self, self.model)
        self.fresh_round()
        status, started = self.run_edit("req-00000110", connection=conn)
        self.assertEqual(status, 200, started)
        sid = started["session"]
        wait_until(lambda: os.path.exists(os.path.join(self.ctl, "rendering")), "the commit")
        with open(os.path.join(self.figs, "plot.py"), "a") as f:
            f.write("# my own line\n")
        left = self.script()
        self.restart()
        status, view = self.call("GET", "/api/ai/sessions/" + sid)
        self.assertEqual((status, view["final"], view["changed"], view["note_key"]),
                         (200, True, None, "change_unattributed"), view)
        for line in (self.BOLD, "+# my own line"):
            self.assertIn(line, view["diff"])
        self.assertTrue(view["revert_available"], view)
        status, listed = self.call("GET", "/api/ai/history")
        row = [r for r in listed["sessions"] if r["id"] == sid][0]
        self.assertEqual(row["changed"], None, row)
        # Asked first; the revert takes out the AI's change alone.
        status, answer = self.call("POST", "/api/ai/sessions/%s/revert" % sid)
        self.assertEqual((status, answer["code"], answer["params"]["reason"], answer["params"]["keeps_other_changes"]),
                         (409, "ai_revert_conflict", "unattributed", True), answer)
        self.assertEqual(self.script(), left)
        status, answer = self.call("POST", "/api/ai/sessions/%s/revert" % sid, {"confirm_unverified": True})
        self.assertEqual((status, answer), (200, {"ok": True, "script": "plot.py"}))
        self.assertEqual(self.script(), self.original + "# my own line\n")


class AgentsEndWithTheEngine(AiEditCase):
    """A coding agent with a grandchild, and the built-in executor's child
    waiting on its model request: both groups end with a killed engine."""

    def before_engine(self):
        super().before_engine()
        self.release = threading.Event()
        self.model = ModelServer([], pick=lambda body: (self.release.wait(60), reply("好"))[1])
        self.addCleanup(self.model.stop)
        self.addCleanup(self.release.set)  # runs first: the held answer goes out

    def agent_pids(self):
        """The processes of the agents' groups below the engine."""
        below = [pid for pid, _ in descendants(self.engine.proc.pid)]
        groups = set()
        for pid in below:
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    argv = f.read().split(b"\0")
                if b"agent-run" in argv or any(a.endswith(b"/bin/codex") for a in argv):
                    groups.add(os.getpgid(pid))
            except OSError:
                continue
        out = []
        for pid in below:
            try:
                if os.getpgid(pid) in groups:
                    out.append(pid)
            except OSError:
                continue
        return out

    def kill_engine_and_wait(self, pids):
        self.engine.proc.kill()
        self.engine.proc.wait()
        deadline = time.monotonic() + 3
        while any(alive(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual([p for p in pids if alive(p)], [])

    def waiting_agent(self, rid):
        """A coding agent that started a grandchild and waits: (agent,
        grandchild, every process of its group below the engine)."""
        self.plan({"gate": True, "grandchild": True})
        status, started = self.run_edit(rid)
        self.assertEqual(status, 200, started)
        wait_until(lambda: os.path.exists(os.path.join(self.ctl, "waiting")), "the agent to wait")
        with open(os.path.join(self.ctl, "grandchild.pid")) as f:
            grandchild = int(f.read())
        with open(os.path.join(self.ctl, "agent.pid")) as f:
            agent = int(f.read())
        return agent, grandchild, sorted(set(self.agent_pids() + [grandchild, agent]))

    def test_no_agent_process_outlives_a_killed_engine(self):
        from engine import Engine
        _, grandchild, pids = self.waiting_agent("req-00000070")
        self.assertIn(grandchild, pids)
        self.kill_engine_and_wait(pids)

        # The built-in executor, its model request held by the server.
        self.env["QUORVEL_AI_BUILTIN"] = "1"
        self.engine = Engine(self.env).wait_ready()
        self.addCleanup(self.engine.stop)
        self.jar = self.engine.sign_in()
        self.assertEqual(self.call("POST", "/api/projects/open", {"path": self.figs})[0], 200)
        status, added = self.call("POST", "/api/ai/connections", {
            "method": "custom:key", "wire": "openai-responses", "base_url": self.model.url(),
            "api_key": "sk-abc12345", "model": "m1"})
        self.assertEqual(status, 200, added)
        status, started = self.run_edit("req-00000071", connection=added["connection"]["id"])
        self.assertEqual(status, 200, started)
        wait_until(lambda: self.model.seen, "the model request")
        runner = self.agent_pids()
        self.assertGreaterEqual(len(runner), 2, "the keeper and the agent-run child")
        self.kill_engine_and_wait(runner)

    def test_a_keeper_killed_with_the_engine_leaves_nothing_after_the_restart(self):
        # What ending every process of the engine's name does: the keeper
        # (the leader of the agent's group) and the engine die at once, the
        # agent and its grandchild are left to the next engine.
        from engine import Engine
        agent, grandchild, group = self.waiting_agent("req-00000072")
        self.addCleanup(lambda: [os.kill(p, signal.SIGKILL) for p in group if alive(p)])
        keeper = os.getpgid(agent)
        self.assertIn(keeper, group)
        self.assertNotIn(keeper, (agent, grandchild))
        os.kill(keeper, signal.SIGKILL)
        self.engine.proc.kill()
        self.engine.proc.wait()
        wait_until(lambda: not alive(keeper), "the keeper's end")
        self.assertTrue(alive(agent) and alive(grandchild), "the agent's group outlives its keeper")
        self.engine = Engine(self.env).wait_ready()
        self.addCleanup(self.engine.stop)
        wait_until(lambda: not any(alive(p) for p in group), "the left group's end")


class OwnerCancel(AiEditCase):
    def test_another_engine_on_the_data_folder_cancels_through_the_owner(self):
        from engine import Engine
        self.plan({"gate": True})
        status, started = self.run_edit("req-00000030")
        sid = started["session"]
        wait_until(lambda: os.path.exists(os.path.join(self.ctl, "waiting")), "the agent to wait")
        other = Engine(self.env).wait_ready()
        self.addCleanup(other.stop)
        jar = other.sign_in()
        status, opened, _ = other.json("POST", "/api/projects/open", body={"path": self.figs},
                                       headers={"Cookie": jar})
        self.assertEqual(status, 200, opened)
        status, answer, _ = other.json("POST", "/api/ai/sessions/%s/cancel" % sid, headers={"Cookie": jar})
        self.assertEqual((status, answer), (200, {"ok": True, "mode": "owner"}))
        self.assertEqual(self.done(sid)["status"], "cancelled")
        self.assertEqual(self.script(), PLOT)
        # A session of another project is not found there.
        other_dir = os.path.join(self.root, "other")
        os.makedirs(other_dir)
        status, opened, _ = other.json("POST", "/api/projects/open", body={"path": other_dir},
                                       headers={"Cookie": jar})
        self.assertEqual(status, 200, opened)
        status, answer, _ = other.json("POST", "/api/ai/sessions/%s/cancel?pj=%s" % (sid, opened["id"]),
                                       headers={"Cookie": jar})
        self.assertEqual((status, answer), (200, {"ok": False, "reason": "not_found"}))


if __name__ == "__main__":
    unittest.main()
