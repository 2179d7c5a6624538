"""Conversion to an editable script through the real engine: a conversion
run by the built-in executor (`quorvel-cli agent-run`) against a scripted
model API on 127.0.0.1, validated with the real worker and matplotlib,
followed to its candidate, previewed, adopted and discarded; a conversion
held for a package, installed from its card and validated again, with one
correction session of its first agent when the package had hidden a
failure; the start's
refusals, the switch, the expiry of old workspaces at start-up; the
conversion target callback and its token, reached the way a coding agent
reaches it, through the `quorvel-cli fix-mcp --convert-id` relay over
standard input and output."""
import json
import os
import subprocess
import time
import unittest

from ai_connections_test import wait_until
from ai_edit_test import ModelServer, reply
from harness import CLI, ProjectEngineTestCase
from render_test import Events

PIL_FIG = """from PIL import Image
Image.new("RGB", (40, 30), "white").save("pil.png")
"""


class ConvertTarget(ProjectEngineTestCase):
    FILES = {"pil.py": PIL_FIG}

    def raw(self, method, path, body=None, headers=None):
        status, data, _ = self.engine.json(method, path, body=body, headers=headers or {})
        return status, data

    def test_the_target_route_takes_only_a_sessions_token(self):
        target = "/api/ai/convert/0123456789ab/target"
        wrong = {"X-Quorvel-Convert-Token": "wrong"}
        status, body = self.raw("POST", target, {"content": "x = 1\n"}, wrong)
        self.assertEqual((status, body["code"]), (401, "session_auth_required"))
        status, body = self.raw("POST", target, {"content": "x = 1\n"}, dict(wrong, Cookie=self.jar))
        self.assertEqual((status, body), (403, {"error": "convert_tool_forbidden", "code": "convert_tool_forbidden"}))
        # No token at all is refused the same way; a body that is no object is a plain 400.
        self.assertEqual(self.raw("POST", target, {"content": "x"}, {"Cookie": self.jar})[0], 403)
        self.assertEqual(self.raw("POST", target, [1], {"Cookie": self.jar})[0], 400)
        with open(f"{self.figs}/pil.py", encoding="utf-8") as f:
            self.assertEqual(f.read(), PIL_FIG)

    def test_the_relay_forwards_the_write_and_reports_the_refusal(self):
        env = dict(self.env, QUORVEL_CONVERT_TOKEN="not-the-sessions-token")
        lines = [
            {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
            {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
             "params": {"name": "write_conversion_target", "arguments": {"content": "import matplotlib\n"}}},
        ]
        r = subprocess.run([CLI, "fix-mcp", "--url", "http://127.0.0.1:%d" % self.engine.port,
                            "--convert-id", "0123456789ab"], env=env, capture_output=True, timeout=120,
                           input="".join(json.dumps(l) + "\n" for l in lines).encode())
        self.assertEqual(r.returncode, 0, r.stderr)
        answers = {a["id"]: a for a in (json.loads(l) for l in r.stdout.decode().splitlines() if l.strip())}
        self.assertEqual(answers[1]["result"]["serverInfo"]["name"], "quorvel_convert")
        self.assertEqual([t["name"] for t in answers[2]["result"]["tools"]], ["write_conversion_target"])
        called = answers[3]["result"]
        self.assertTrue(called["isError"])
        # The token reached no command line and no answer.
        self.assertNotIn(b"not-the-sessions-token", r.stdout + r.stderr)


NEW_SCRIPT = """import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

fig, ax = plt.subplots(figsize=(4, 3))
ax.add_patch(plt.Rectangle((0.1, 0.1), 0.5, 0.5, facecolor="white", edgecolor="black"))
ax.set_title("Panel")
fig.savefig("pil.png")
"""

MATLAB = "x = linspace(0, 1, 10);\nplot(x, x.^2);\nfunction y = f(x)\n  y = x;\nend\n"


class ConvertCase(ProjectEngineTestCase):
    """The built-in executor against a model API that plays REPLIES, or
    answers by `pick` when a case defines it."""
    FILES = {"pil.py": PIL_FIG, "pil.png": b"\x89PNG\r\n\x1a\n" + bytes(64), "fig.R": "plot(1:3)\n",
             "fig.m": MATLAB}
    REPLIES = []
    pick = None

    def before_engine(self):
        self.env["QUORVEL_AI_BUILTIN"] = "1"
        self.model = ModelServer(self.REPLIES, self.pick)
        self.addCleanup(self.model.stop)

    def start_engine(self):
        super().start_engine()
        self.events = Events(self.engine.port, self.jar)

    def done(self, sid):
        def found():
            with self.events.lock:
                return [d for n, d in self.events.events if n == "ai.done" and d["session"] == sid]
        return wait_until(found, "ai.done of " + sid, timeout=600)[0]

    def read(self, name, mode="r"):
        with open(os.path.join(self.figs, name), mode) as f:
            return f.read()



class ConvertWithTheBuiltInExecutor(ConvertCase):
    REPLIES = [
        reply(calls=[("c1", "read_file", {"path": "pil.py"})]),
        reply(calls=[("c2", "create_file", {"content": NEW_SCRIPT})]),
        reply(calls=[("c3", "finish", {"summary": "redrawn with Matplotlib"})]),
        reply("done"),
    ]

    def test_a_conversion_is_validated_staged_adopted_once_and_discarded(self):
        before = {n: self.read(n, "rb") for n in ("pil.py", "pil.png")}
        status, added = self.call("POST", "/api/ai/connections", {
            "method": "custom:key", "wire": "openai-responses", "base_url": self.model.url(),
            "api_key": "sk-conv1234", "model": "m1"})
        self.assertEqual(status, 200, added)
        status, started = self.call("POST", "/api/ai/convert", {
            "script": "pil.py", "library": "pillow", "path": "pil.png", "connection": added["connection"]["id"],
            "client_request_id": "conv-0000001"})
        self.assertEqual(status, 200, started)
        sid = started["session"]
        self.assertEqual(started, {"session": sid, "script": "pil.py"})
        # The same request again answers the first session and starts nothing.
        status, again = self.call("POST", "/api/ai/convert", {
            "script": "pil.py", "library": "pillow", "connection": added["connection"]["id"],
            "client_request_id": "conv-0000001"})
        self.assertEqual((status, again), (200, {"session": sid, "script": "pil.py", "deduped": True}))
        done = self.done(sid)
        self.assertEqual((done["status"], done["task"]["outcome"]), ("done", "completed"), done)

        status, st = self.call("GET", "/api/ai/convert/" + sid)
        self.assertEqual(status, 200, st)
        self.assertEqual((st["state"], st["script"], st["target_name"], st["library"], st["source_language"]),
                         ("ready", "pil.py", "pil_matplotlib.py", "pillow", "python"), st)
        self.assertEqual(st["adopt_adds"], ["pil_matplotlib.py"])
        self.assertEqual(st["comparison"]["verification"], "side_by_side")
        self.assertEqual(st["comparison"]["original"]["path"], "pil.png")
        self.assertIsNone(st["comparison"]["pixel_diff"])
        self.assertNotIn("Rectangle", json.dumps(st))
        self.assertTrue(st["has_preview"], st)
        resp, svg = self.engine.request("GET", "/api/ai/convert/%s/preview.svg" % sid, headers={"Cookie": self.jar})
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Type").split(";")[0], "image/svg+xml")
        self.assertEqual(resp.getheader("Content-Security-Policy"),
                         "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:")
        self.assertEqual(resp.getheader("X-Content-Type-Options"), "nosniff")
        self.assertIn(b"<svg", svg)
        # The agent's finish ran the candidate with the real worker and passed:
        # the model was asked nothing more after the new file was written.
        self.assertEqual(len(self.model.seen), 3)
        # Nothing of the project changed: the run's own savefig went elsewhere.
        self.assertEqual({n: self.read(n, "rb") for n in ("pil.py", "pil.png")}, before)
        self.assertFalse(os.path.exists(os.path.join(self.figs, "pil_matplotlib.py")))

        status, dep = self.call("POST", "/api/ai/convert/%s/dependencies" % sid, {"action": "replan"})
        self.assertEqual((status, dep["code"]), (409, "convert_not_awaiting_dependencies"))
        status, adopted = self.call("POST", "/api/ai/convert/%s/adopt" % sid)
        self.assertEqual(status, 200, adopted)
        self.assertEqual((adopted["script"], adopted["name"], adopted["refresh"]["status"]),
                         ("pil_matplotlib.py", "pil_matplotlib.py", "ok"), adopted)
        text = self.read("pil_matplotlib.py")
        self.assertIn('ax.set_title("Panel")', text)
        status, twice = self.call("POST", "/api/ai/convert/%s/adopt" % sid)
        self.assertEqual((status, twice["script"]), (200, "pil_matplotlib.py"))
        self.assertFalse(os.path.exists(os.path.join(self.figs, "pil_matplotlib_2.py")))
        self.assertEqual(self.read("pil.py", "rb"), before["pil.py"])
        status, st = self.call("GET", "/api/ai/convert/" + sid)
        self.assertEqual((st["state"], st["adopted_script"], st["adopt_adds"]), ("adopted", "pil_matplotlib.py", []))

        self.assertEqual(self.call("POST", "/api/ai/convert/%s/discard" % sid), (200, {"ok": True}))
        status, gone = self.call("GET", "/api/ai/convert/" + sid)
        self.assertEqual((status, gone), (404, {"error": "convert_not_found", "code": "convert_not_found",
                                                 "params": {}}))
        self.assertEqual(self.call("POST", "/api/ai/convert/%s/discard" % sid), (200, {"ok": True}))
        with open(os.path.join(self.data_dir, "cache", "app.log"), encoding="utf-8", errors="replace") as f:
            self.assertNotIn("sk-conv1234", f.read())

    def test_bad_starts_are_refused_before_anything_runs(self):
        cases = [
            ({"script": "fig.R", "source_language": "r", "library": "pillow"}, 400, None),
            ({"script": "fig.m", "source_language": "r"}, 400, "convert_source_language_mismatch"),
            ({"script": "../elsewhere.py", "library": "pillow"}, 404, "script_not_found"),
            ({"script": "missing.py", "library": "pillow"}, 404, "script_not_found"),
            ({"script": "pil.py", "library": "gimp"}, 400, None),
            ({"script": "pil.py"}, 400, None),
            ({"script": "pil.py", "library": "pillow", "source_language": "julia"}, 400, None),
            ({"script": "pil.py", "library": "pillow", "client_request_id": "short"}, 400, None),
            ({"script": "pil.py", "library": "pillow", "reference_files": ["../../etc/passwd"]}, 400,
             "convert_reference_invalid"),
        ]
        for body, status, code in cases:
            got, answer = self.call("POST", "/api/ai/convert", body)
            self.assertEqual(got, status, (body, answer))
            if code:
                self.assertEqual(answer["code"], code, body)
        self.assertEqual(self.model.seen, [])
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "cache", "ai_convert")) and
                         os.listdir(os.path.join(self.data_dir, "cache", "ai_convert")))

    def test_the_settings_list_of_standing_consents_and_the_session_routes_refusals(self):
        # The fixed path is the list, not a session of that name.
        self.assertEqual(self.call("GET", "/api/ai/convert/auto-install-envs"), (200, {"envs": []}))
        self.assertEqual(self.call("POST", "/api/ai/convert/auto-install-envs/revoke", {})[0], 400)
        self.assertEqual(self.call("POST", "/api/ai/convert/auto-install-envs/revoke", {"key": "0123abcd"}),
                         (200, {"envs": []}))
        for sid in ("zz", "0123456789AB", "0123456789ab"):
            status, answer = self.call("GET", "/api/ai/convert/" + sid)
            self.assertEqual((status, answer.get("code")), (404, "convert_not_found"), sid)
            status, answer = self.call("POST", "/api/ai/convert/%s/adopt" % sid)
            self.assertEqual((status, answer.get("code")), (404, "convert_not_found"), sid)
        self.assertEqual(self.call("POST", "/api/ai/convert/0123456789ab/discard"), (200, {"ok": True}))
        for body in ({"action": "install", "impact_digest": ""}, {"action": "install"}, {"action": "go"}, [1]):
            self.assertEqual(self.call("POST", "/api/ai/convert/0123456789ab/dependencies", body)[0], 400, body)

    def test_a_held_candidate_shows_its_card_and_a_resume_without_its_workspace_fails(self):
        sid = "0123456789cd"
        folder = os.path.join(self.data_dir, "cache", "ai_convert", sid)
        os.makedirs(folder)
        card = {"impact_digest": "d" * 16, "missing": ["scipy"], "action": "install"}
        with open(os.path.join(folder, "meta.json"), "w") as f:
            json.dump({"sid": sid, "state": "awaiting_dependencies", "project": os.path.realpath(self.figs),
                       "script_rel": "pil.py", "target_name": "pil_matplotlib.py", "library": "pillow",
                       "installed": [], "dependency_card": card}, f)
        status, st = self.call("GET", "/api/ai/convert/" + sid)
        self.assertEqual((status, st["state"], st["dependency_card"], st["adopt_adds"]),
                         (200, "awaiting_dependencies", card, []), st)
        status, answer = self.call("POST", "/api/ai/convert/%s/dependencies" % sid,
                                   {"action": "install", "impact_digest": card["impact_digest"]})
        self.assertEqual((status, answer), (202, {"session": sid, "state": "resuming"}), answer)
        # The record names a workspace whose files are gone: the resume ends failed.
        st = wait_until(lambda: (lambda s: s if s["state"] not in ("resuming", "awaiting_dependencies") else None)(
            self.call("GET", "/api/ai/convert/" + sid)[1]), "the resume to end", timeout=300)
        self.assertEqual(st["state"], "failed", st)
        self.assertEqual(self.call("POST", "/api/ai/convert/%s/adopt" % sid)[1]["code"], "convert_not_ready")
        # A failed candidate is discarded like any other.
        self.assertEqual(self.call("POST", "/api/ai/convert/%s/discard" % sid), (200, {"ok": True}))
        self.assertFalse(os.path.exists(folder))


class HeldConversionCase(ConvertCase):
    """A project venv without seaborn and a package index on 127.0.0.1 that
    offers it."""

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
        plain_venv(os.path.join(self.figs, ".venv"))
        os.makedirs(self.config_dir, exist_ok=True)
        record = {"automatic": False, "trigger": "user_selected", "module": "", "python_relative": ".venv/bin/python"}
        with open(os.path.join(self.config_dir, "config.json"), "w") as f:
            json.dump({"projects": {os.path.normpath(self.figs): {"environment": record}}}, f)

    def status(self, sid):
        return self.call("GET", "/api/ai/convert/" + sid)[1]

    def connect(self, model, key):
        status, added = self.call("POST", "/api/ai/connections", {
            "method": "custom:key", "wire": "openai-responses", "base_url": model.url(), "api_key": key,
            "model": "m1"})
        self.assertEqual(status, 200, added)
        return added["connection"]["id"]

    def held(self, connection):
        """A conversion held for its dependency card: its session id and the card."""
        status, started = self.call("POST", "/api/ai/convert", {
            "script": "pil.py", "library": "pillow", "path": "pil.png", "connection": connection})
        self.assertEqual(status, 200, started)
        sid = started["session"]
        done = self.done(sid)
        self.assertEqual(done["task"]["outcome"], "needs_input", done)
        st = self.status(sid)
        self.assertEqual(st["state"], "awaiting_dependencies", st)
        return sid, st["dependency_card"]

    def resume_to_its_end(self, sid, card):
        status, resumed = self.call("POST", "/api/ai/convert/%s/dependencies" % sid,
                                    {"action": "install", "impact_digest": card["impact_digest"]})
        self.assertEqual((status, resumed), (202, {"session": sid, "state": "resuming"}))
        # The record says so before the answer: the next read never shows the card again.
        self.assertNotEqual(self.status(sid)["state"], "awaiting_dependencies")
        return wait_until(lambda: (lambda s: s if s["state"] != "resuming" else None)(
            self.status(sid)), "the resume to end", timeout=600)


class ConvertResumedAfterTheDecision(HeldConversionCase):
    """A converted script that imports a package the project's venv lacks:
    the conversion is held with the dependency card, and the card's
    decision installs the package from a package index on 127.0.0.1,
    validates the same candidate again and stages it ready, without the
    model."""
    REPLIES = [
        reply(calls=[("c1", "read_file", {"path": "pil.py"})]),
        reply(calls=[("c2", "create_file", {"content": NEW_SCRIPT.replace(
            'ax.set_title("Panel")', 'import seaborn\nax.set_title("Panel", fontsize=seaborn.VALUE)')})]),
        reply(calls=[("c3", "finish", {"summary": "redrawn with Matplotlib"})]),
        reply("done"),
    ]

    def test_the_cards_decision_installs_and_stages_the_same_candidate(self):
        sid, card = self.held(self.connect(self.model, "sk-conv1234"))
        asked = len(self.model.seen)
        for body, code in (({"action": "install"}, None), ({"action": "other"}, None)):
            status, _ = self.call("POST", "/api/ai/convert/%s/dependencies" % sid, body)
            self.assertEqual(status, 400, body)
        st = self.resume_to_its_end(sid, card)
        self.assertEqual(st["state"], "ready", st)
        self.assertEqual(st["installed"], ["seaborn"], st)
        self.assertTrue(st["has_preview"], st)
        self.assertEqual(len(self.model.seen), asked, "the model was not asked again")
        status, again = self.call("POST", "/api/ai/convert/%s/dependencies" % sid, {"action": "replan"})
        self.assertEqual((status, again["code"]), (409, "convert_not_awaiting_dependencies"))
        status, adopted = self.call("POST", "/api/ai/convert/%s/adopt" % sid)
        self.assertEqual((status, adopted["script"]), (200, "pil_matplotlib.py"), adopted)
        self.assertIn("import seaborn", self.read("pil_matplotlib.py"))


# The new script reaches past its import only once seaborn is installed,
# and then fails on a name the package does not have.
HIDDEN_FAILURE = NEW_SCRIPT.replace('ax.set_title("Panel")',
                                    'import seaborn\nax.set_title("Panel", fontsize=seaborn.MISSING)')
# The opening of the correction text the task gives an agent.
CORRECTION_HEADER = "上一次修改没有通过写回前的检查"


class CorrectionCase(HeldConversionCase):
    """The resumed validation fails where the missing package had hidden the
    failure: one correction session of the first conversion's agent, on the
    first conversion's endpoint, edits the same candidate."""
    FIX = None  # what the correction writes for seaborn.MISSING

    def pick(self, body):
        items = body.get("input") or []
        answered = {i.get("call_id") for i in items if isinstance(i, dict) and i.get("type") == "function_call_output"}
        if CORRECTION_HEADER in json.dumps(items, ensure_ascii=False):
            if "k2" in answered:
                return reply("done")
            if "k1" in answered:
                return reply(calls=[("k2", "finish", {"summary": "corrected"})])
            return reply(calls=[("k1", "edit_file", {"old": "seaborn.MISSING", "new": self.FIX})])
        if "c3" in answered:
            return reply("done")
        if "c2" in answered:
            return reply(calls=[("c3", "finish", {"summary": "redrawn with Matplotlib"})])
        if "c1" in answered:
            return reply(calls=[("c2", "create_file", {"content": HIDDEN_FAILURE})])
        return reply(calls=[("c1", "read_file", {"path": "pil.py"})])

    def corrections_of(self, sid):
        """The first session's history row and those of its corrections, once
        they have ended (the candidate is staged before its session ends)."""
        def ended():
            status, listed = self.call("GET", "/api/ai/history?limit=100")
            self.assertEqual(status, 200, listed)
            rows = [r for r in listed["sessions"] if r.get("parent_task_id") == sid]
            if any(r["ended_ms"] is None for r in rows):
                return None
            return {r["id"]: r for r in listed["sessions"]}[sid], rows
        return wait_until(ended, "the correction session to end", timeout=600)

    def corrected(self):
        first = self.connect(self.model, "sk-conv1234")
        sid, card = self.held(first)
        # Another endpoint joins after the conversion: the correction stays
        # on the first one.
        other = ModelServer([reply("nothing")])
        self.addCleanup(other.stop)
        self.connect(other, "sk-other5678")
        asked = len(self.model.seen)
        st = self.resume_to_its_end(sid, card)
        self.assertEqual(other.seen, [])
        corrections = [b for b in self.model.seen[asked:] if CORRECTION_HEADER in json.dumps(b, ensure_ascii=False)]
        self.assertTrue(corrections, "the correction session asked the first endpoint")
        self.assertEqual(len(corrections), len(self.model.seen) - asked, "only the correction session asked")
        row, rows = self.corrections_of(sid)
        self.assertEqual(len(rows), 1, rows)
        fix = rows[0]
        self.assertEqual((fix["provider"], fix["model"], fix["prompt"], fix["task_type"]),
                         (row["provider"], row["model"], row["prompt"], "convert_to_editable"), fix)
        # One agent run, no further correction, one render.
        self.assertEqual({k: fix["envelope"]["budget"][k] for k in ("max_agent_runs", "max_corrections", "max_renders")},
                         {"max_agent_runs": 1, "max_corrections": 0, "max_renders": 1}, fix)
        return sid, st, fix


class ConvertCorrectedAfterTheDecision(CorrectionCase):
    FIX = "seaborn.VALUE"

    def test_one_correction_session_of_the_first_agent_makes_it_ready(self):
        sid, st, fix = self.corrected()
        self.assertEqual((st["state"], st["installed"], st["has_preview"]), ("ready", ["seaborn"], True), st)
        self.assertEqual(fix["status"], "done", fix)
        status, adopted = self.call("POST", "/api/ai/convert/%s/adopt" % sid)
        self.assertEqual((status, adopted["script"]), (200, "pil_matplotlib.py"), adopted)
        text = self.read("pil_matplotlib.py")
        self.assertIn("seaborn.VALUE", text)
        self.assertNotIn("seaborn.MISSING", text)
        self.assertEqual(self.read("pil.py"), PIL_FIG)


class ConvertNotCorrectedAfterTheDecision(CorrectionCase):
    FIX = "seaborn.ELSEWHERE"

    def test_a_correction_that_does_not_fix_it_leaves_the_checks_reason(self):
        sid, st, fix = self.corrected()
        self.assertEqual((st["state"], st["failure"]["reason"]), ("failed", "run_failed"), st)
        # What the job installed stays on the record.
        self.assertEqual(st["installed"], ["seaborn"], st)
        self.assertEqual(fix["status"], "failed", fix)
        self.assertEqual(self.call("POST", "/api/ai/convert/%s/adopt" % sid)[1]["code"], "convert_not_ready")
        self.assertFalse(os.path.exists(os.path.join(self.figs, "pil_matplotlib.py")))


class ConvertNeedsInput(ConvertCase):
    REPLIES = [
        reply(calls=[("c1", "read_file", {"path": "fig.R"})]),
        reply("> QUORVEL_NEEDS_INPUT: **the font file fonts/A.ttf is missing**"),
    ]

    def test_an_agent_that_asks_for_input_ends_needs_input_and_leaves_nothing(self):
        status, added = self.call("POST", "/api/ai/connections", {
            "method": "custom:key", "wire": "openai-responses", "base_url": self.model.url(),
            "api_key": "sk-conv5678", "model": "m1"})
        self.assertEqual(status, 200, added)
        status, started = self.call("POST", "/api/ai/convert", {
            "script": "fig.R", "source_language": "r", "connection": added["connection"]["id"]})
        self.assertEqual(status, 200, started)
        done = self.done(started["session"])
        task = done["task"]
        self.assertEqual((done["status"], task["outcome"]), ("done", "needs_input"), done)
        self.assertEqual(task["explain"]["params"]["reason"], "the font file fonts/A.ttf is missing", task)
        status, st = self.call("GET", "/api/ai/convert/" + started["session"])
        self.assertEqual((status, st["code"]), (404, "convert_not_found"))
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "cache", "ai_convert", started["session"])))
        self.assertEqual(self.read("fig.R"), "plot(1:3)\n")


CODEX_STANDIN = r"""#!/usr/bin/python3
import json, os, subprocess, sys, tomllib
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
with open(os.path.join(ctl, "argv.json"), "w") as f:
    json.dump({"argv": args, "token": os.environ.get("QUORVEL_CONVERT_TOKEN", "")}, f)
settings = {}
for i, a in enumerate(args):
    if a == "-c" and args[i + 1].startswith("mcp_servers.quorvel_convert."):
        key, value = args[i + 1][len("mcp_servers.quorvel_convert."):].split("=", 1)
        settings[key] = tomllib.loads("v = " + value)["v"]
env = {k: v for k, v in os.environ.items() if k not in ("QUORVEL_CONVERT_TOKEN",)}
for name in settings["env_vars"]:
    env[name] = os.environ[name]
with open(os.path.join(ctl, "content.py")) as f:
    content = f.read()
lines = [
    {"jsonrpc": "2.0", "id": 1, "method": "initialize",
     "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "codex", "version": "1"}}},
    {"jsonrpc": "2.0", "method": "notifications/initialized"},
    {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
     "params": {"name": "write_conversion_target", "arguments": {"content": content}}},
]
r = subprocess.run([settings["command"]] + settings["args"], env=env, capture_output=True, timeout=120,
                   input="".join(json.dumps(l) + "\n" for l in lines).encode())
answers = [json.loads(l) for l in r.stdout.decode().splitlines() if l.strip()]
with open(os.path.join(ctl, "answers.json"), "w") as f:
    json.dump(answers, f)
def event(o):
    print(json.dumps(o, ensure_ascii=False), flush=True)
event({"type": "thread.started", "thread_id": "t1"})
event({"type": "item.completed", "item": {"type": "mcp_tool_call", "server": "quorvel_convert",
                                          "tool": "write_conversion_target", "status": "completed"}})
event({"type": "item.completed", "item": {"type": "agent_message", "text": "converted"}})
event({"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}})
"""


class ConvertWithACodingAgent(ProjectEngineTestCase):
    FILES = {"pil.py": PIL_FIG}

    def before_engine(self):
        self.bin = os.path.join(self.root, "bin")
        self.ctl = os.path.join(self.root, "ctl")
        os.makedirs(self.bin)
        os.makedirs(self.ctl)
        path = os.path.join(self.bin, "codex")
        with open(path, "w") as f:
            f.write(CODEX_STANDIN)
        os.chmod(path, 0o755)
        with open(os.path.join(self.ctl, "content.py"), "w") as f:
            f.write(NEW_SCRIPT)
        self.env["PATH"] = self.bin + ":/usr/bin:/bin"
        self.env["STANDIN_CTL"] = self.ctl
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "no-bus")

    def start_engine(self):
        super().start_engine()
        self.events = Events(self.engine.port, self.jar)

    def test_the_agent_writes_the_target_through_the_relay_and_the_token_stays_in_its_environment(self):
        status, started = self.call("POST", "/api/ai/convert", {"script": "pil.py", "library": "pillow",
                                                                "agent": "codex"})
        self.assertEqual(status, 200, started)
        sid = started["session"]
        def found():
            with self.events.lock:
                return [d for n, d in self.events.events if n == "ai.done" and d["session"] == sid]
        done = wait_until(found, "ai.done of " + sid, timeout=600)[0]
        self.assertEqual((done["status"], done["task"]["outcome"]), ("done", "completed"), done)
        with open(os.path.join(self.ctl, "argv.json")) as f:
            seen = json.load(f)
        self.assertTrue(seen["token"])
        self.assertNotIn(seen["token"], json.dumps(seen["argv"]))
        self.assertIn("--convert-id", json.dumps(seen["argv"]))
        self.assertIn("http://127.0.0.1:%d" % self.engine.port, json.dumps(seen["argv"]))
        with open(os.path.join(self.ctl, "answers.json")) as f:
            answers = {a.get("id"): a for a in json.load(f)}
        self.assertFalse(answers[2]["result"].get("isError"), answers[2])
        status, st = self.call("GET", "/api/ai/convert/" + sid)
        self.assertEqual((status, st["state"]), (200, "ready"), st)
        # After the session the same token is refused.
        status, body, _ = self.engine.json("POST", "/api/ai/convert/%s/target" % sid, body={"content": "x = 1\n"},
                                           headers={"X-Quorvel-Convert-Token": seen["token"]})
        self.assertEqual((status, body["code"]), (401, "session_auth_required"))
        with open(os.path.join(self.data_dir, "cache", "app.log"), encoding="utf-8", errors="replace") as f:
            self.assertNotIn(seen["token"], f.read())


class ConvertSwitchedOff(ProjectEngineTestCase):
    FILES = {"pil.py": PIL_FIG}

    def before_engine(self):
        self.env["QUORVEL_NO_CONVERT_TO_EDITABLE"] = "1"

    def test_the_switch_refuses_a_start(self):
        self.assertEqual(self.call("POST", "/api/ai/convert", {"script": "pil.py", "library": "pillow"}),
                         (404, {"error": "convert_disabled", "code": "convert_disabled", "params": {}}))
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "cache", "ai_convert")))


class ConvertExpiry(ProjectEngineTestCase):
    """The engine's start removes conversion workspaces past their expiry:
    a day for any, six hours for one kept only for diagnostics."""
    FILES = {"pil.py": PIL_FIG}

    WORKSPACES = {  # id -> (age in hours, record or None, kept)
        "aaaaaaaaaaa1": (25, None, False),
        "aaaaaaaaaaa2": (2, None, True),
        "aaaaaaaaaaa3": (7, {"state": "failed_kept", "failed_kept_at": time.time() - 7 * 3600}, False),
        "aaaaaaaaaaa4": (7, {"state": "ready"}, True),
    }

    def before_engine(self):
        root = os.path.join(self.data_dir, "cache", "ai_convert")
        for sid, (hours, meta, _) in self.WORKSPACES.items():
            folder = os.path.join(root, sid)
            os.makedirs(folder)
            if meta is not None:
                with open(os.path.join(folder, "meta.json"), "w") as f:
                    json.dump(meta, f)
            t = time.time() - hours * 3600
            os.utime(folder, (t, t))

    def test_expired_workspaces_are_gone_after_the_start(self):
        root = os.path.join(self.data_dir, "cache", "ai_convert")
        for sid, (_, _, kept) in self.WORKSPACES.items():
            self.assertEqual(os.path.isdir(os.path.join(root, sid)), kept, sid)


if __name__ == "__main__":
    unittest.main()
