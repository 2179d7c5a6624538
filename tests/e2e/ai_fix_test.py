"""AI fix sessions through the real engine, as the preparation report's
"let my AI fix it" offer starts them: a stand-in `codex` on a private PATH
(a Python program that answers its version and sign-in status, reads the
`-c mcp_servers.quorvel_fix.*` options it is given, starts the fix-mode
relay they name and drives it as an MCP client), a matplotlib script whose
run fails on a missing module, the cards answered through the routes, the
callback routes and their token, and the audit log in the data folder."""
import io
import json
import os
import shutil
import tempfile
import time
import unittest
import zipfile

from ai_connections_test import wait_until
from engine import descendants, _started
from harness import BUILD_DIR, ProjectEngineTestCase
from render_test import Events

PLOT = """import quorvel_no_such_module
import matplotlib.pyplot as plt

fig, ax = plt.subplots()
ax.plot([1, 2, 3])
fig.savefig("fig.png")
"""

# The stand-in program. Its plan file says what it does once started with
# `exec`; what it saw goes to its record file.
CODEX = r'''#!/usr/bin/python3
import json, os, subprocess, sys, time, tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
if args[:1] == ["--version"]:
    print("codex-cli 0.166.0")
    sys.exit(0)
if args[:2] == ["login", "status"]:
    print("Logged in using ChatGPT")
    sys.exit(0)
if args[:1] != ["exec"]:
    sys.exit(3)
with open(os.path.join(HERE, "plan.json")) as f:
    plan = json.load(f)
record = {"argv_has_token": any(os.environ.get("QUORVEL_FIX_TOKEN", "-") in a for a in args),
          "env_has_token": bool(os.environ.get("QUORVEL_FIX_TOKEN")), "prompt_chars": len(args[-1]),
          "prompt_tail": args[-1][-60:]}


def save():
    # Through a temporary: the test polls the file and must never read it half-written.
    path = os.path.join(HERE, "record.json")
    with open(path + ".tmp", "w") as f:
        json.dump(record, f)
    os.replace(path + ".tmp", path)


if plan["mode"] == "no_tools":
    save()
    sys.exit(0)
settings = {}
for i, a in enumerate(args):
    if a == "-c" and i + 1 < len(args) and "=" in args[i + 1]:
        k, v = args[i + 1].split("=", 1)
        settings[k] = tomllib.loads("v = " + v)["v"]
key = "mcp_servers.quorvel_fix."
env = {k: os.environ[k] for k in ("PATH", "HOME", "QUORVEL_DATA_DIR", "QUORVEL_CONFIG_DIR") if k in os.environ}
for name in settings[key + "env_vars"]:
    env[name] = os.environ[name]
# Some agents keep their tool servers in a process group of their own.
relay = subprocess.Popen([settings[key + "command"], *settings[key + "args"]], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, env=env, start_new_session=plan.get("relay_session", False))
ids = iter(range(1, 1000))


def rpc(method, params=None):
    msg = {"jsonrpc": "2.0", "id": next(ids), "method": method, "params": params or {}}
    relay.stdin.write((json.dumps(msg) + "\n").encode())
    relay.stdin.flush()
    return json.loads(relay.stdout.readline())


def tool(name, arguments):
    r = rpc("tools/call", {"name": name, "arguments": arguments})["result"]
    return r["content"][0]["text"], r["isError"]


record["init"] = rpc("initialize", {"protocolVersion": "2025-06-18"})["result"]["serverInfo"]
relay.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
record["tools"] = [t["name"] for t in rpc("tools/list")["result"]["tools"]]
save()
if plan["mode"] == "hang":
    time.sleep(600)
if plan["mode"] == "observe":
    record["report"] = tool("read_run_report", {})
    record["read"] = tool("read_file", {"path": "plot.py"})
    record["denied"] = tool("read_file", {"path": "~/.ssh/id_ed25519"})
    record["logs"] = tool("read_logs", {"source": "worker"})
    record["envs"] = tool("list_environments", {})
    rows = json.loads(record["envs"][0].split("\n[")[0])
    record["inspect"] = tool("inspect_environment", {"env": rows[0]["id"]})
    record["finish"] = tool("finish", {"outcome": "not_fixed", "summary": "Only looked."})
    save()
    relay.stdin.close()
    relay.wait()
    sys.exit(0)
if plan["mode"] == "change":
    record["workdir"] = tool("switch_workdir", {"mode": "project_root"})
    snapshot = record["workdir"][0].rsplit("snapshot: ", 1)[-1].split(" ")[0]
    record["snapshot"] = snapshot
    record["rollback"] = tool("rollback", {"snapshot": snapshot})
    record["finish"] = tool("finish", {"outcome": "not_fixed", "summary": "Changed and rolled back."})
    save()
    relay.stdin.close()
    relay.wait()
    sys.exit(0)
if plan["mode"] == "calls":
    record["calls"] = []
    listed = None
    for name, arguments in plan["calls"]:
        # "$listed": the first environment an earlier list_environments gave.
        if arguments.get("env") == "$listed":
            arguments = dict(arguments, env=listed)
        record["calls"].append(tool(name, arguments))
        if name == "list_environments":
            listed = json.loads(record["calls"][-1][0].split("\n[")[0])[0]["id"]
        save()
    record["finish"] = tool("finish", {"outcome": "not_fixed", "summary": "Linked and ran."})
    save()
    relay.stdin.close()
    relay.wait()
    sys.exit(0)
record["propose"] = tool("propose_fix", {"summary": "Install the missing module.", "packages": ["colorcet"]})
record["unknown"] = tool("no_such_tool", {})
record["finish"] = tool("finish", {"outcome": "not_fixed", "summary": "The module does not exist anywhere."})
save()
relay.stdin.close()
relay.wait()
'''

OBSERVE_TOOLS = ["read_run_report", "read_file", "list_dir", "find_files", "grep_files", "inspect_environment",
                 "list_environments", "read_logs", "lookup_package", "try_import", "try_run"]
CHANGE_TOOLS = ["install_packages", "switch_execution", "switch_workdir", "fix_entry", "change_python",
                "select_environment", "convert_script", "rollback", "link_data_file", "ignore_import_folder", "run_command"]

# The engine also looks for the programs in the common folders: a machine
# with its own codex there cannot run these tests as written.
MACHINE_CODEX = shutil.which("codex", path="/usr/local/bin:/usr/bin:/opt/homebrew/bin")


@unittest.skipIf(MACHINE_CODEX, "this machine has a codex")
class AiFixCase(ProjectEngineTestCase):
    """A project with two failing scripts and the stand-in program on PATH
    (unless CODEX is false)."""
    FILES = {"plot.py": PLOT, "other.py": PLOT}
    CODEX = True

    def before_engine(self):
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        self.env["PATH"] = self.bin + ":/usr/bin:/bin"
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "no-bus")
        for k in list(self.env):
            if k.startswith("QUORVEL_OAUTH_") or k == "QUORVEL_AI_BUILTIN":
                del self.env[k]
        if self.CODEX:
            path = os.path.join(self.bin, "codex")
            with open(path, "w") as f:
                f.write(CODEX)
            os.chmod(path, 0o755)

    def plan(self, mode, **more):
        with open(os.path.join(self.bin, "plan.json"), "w") as f:
            json.dump(dict(more, mode=mode), f)

    def record(self):
        path = os.path.join(self.bin, "record.json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    def prep_session(self, script="plot.py"):
        status, r = self.call("POST", "/api/engine/preparation-sessions?pj=" + self.pj, {"script": script})
        self.assertIn(status, (200, 201), r)
        return r["session_id"]

    def start_fix(self, sid, script="plot.py"):
        return self.call("POST", "/api/ai/fix?pj=" + self.pj, {"session_id": sid, "script": script})

    def view(self, fix_id):
        status, v = self.call("GET", "/api/ai/fix/%s?pj=%s" % (fix_id, self.pj))
        self.assertEqual(status, 200, v)
        return v

    def card_of(self, fix_id, tool):
        """The open card of `tool`."""
        return wait_until(lambda: (lambda v: v["state"] == "waiting" and v["card"]["tool"] == tool and v["card"])(
            self.view(fix_id)), "the card of " + tool, timeout=180)

    def view_in(self, fix_id, state):
        """The public view once the session is in `state`."""
        return wait_until(lambda: (lambda v: v["state"] == state and v)(self.view(fix_id)), state, timeout=180)

    def raw(self, method, path, body=None, headers=None):
        status, data, resp = self.engine.json(method, path, body=body, headers=headers or {})
        return status, data

    def audit(self):
        path = os.path.join(self.data_dir, "ai", "fix_audit.jsonl")
        with open(path, encoding="utf-8") as f:
            return [json.loads(l) for l in f if l.strip()]


class AiFix(AiFixCase):
    def test_a_coding_agent_repairs_through_the_relay_and_the_user_answers_its_card(self):
        self.plan("relay")
        # The page learns that AI repair can run from the capabilities.
        status, caps = self.call("GET", "/api/ai/capabilities")
        self.assertEqual((status, caps["ai_fix_available"]), (200, True), caps)
        events = Events(self.engine.port, self.jar)
        sid = self.prep_session()
        status, started = self.start_fix(sid)
        self.assertEqual(status, 200, started)
        self.assertTrue(started["ok"], started)
        fix_id = started["fix_id"]
        self.assertRegex(fix_id, r"^fx_[A-Za-z0-9_-]{16}$")
        self.assertEqual(self.start_fix(sid)[1], {"ok": True, "fix_id": fix_id})
        self.assertEqual(self.start_fix(self.prep_session("other.py"), "other.py")[1],
                         {"ok": False, "reason": "ai_fix_busy"})
        view = self.view_in(fix_id, "waiting")
        card = view["card"]
        self.assertEqual((card["kind"], card["tool"], card["summary"], card["packages"]),
                         ("approve", "propose_fix", "Install the missing module.", ["colorcet"]))
        self.assertEqual(self.record()["tools"], OBSERVE_TOOLS + CHANGE_TOOLS + ["propose_fix", "ask_user", "pick_file",
                                                                  "prepare_diagnostics", "finish"])
        # The callback routes take the token, never a guess.
        tools = "/api/ai/fix/%s/tools" % fix_id
        self.assertEqual(self.raw("GET", tools, headers={"X-Quorvel-Fix-Token": "wrong"})[0], 401)
        status, body = self.raw("GET", tools, headers={"X-Quorvel-Fix-Token": "wrong", "Cookie": self.jar})
        self.assertEqual((status, body), (403, {"error": "fix_tool_forbidden", "code": "fix_tool_forbidden"}))
        self.assertEqual(self.raw("GET", "/api/ai/fix/%s/tool" % fix_id,
                                  headers={"X-Quorvel-Fix-Token": "wrong"})[0], 401)
        answer = "/api/ai/fix/%s/answer?pj=%s" % (fix_id, self.pj)
        status, body = self.call("POST", answer, {"card_id": card["id"], "answer": "y" * 4097})
        self.assertEqual((status, body["code"]), (400, "fix_bad_answer"))
        status, body = self.call("POST", answer, {"card_id": card["id"], "answer": "yes"})
        self.assertEqual(status, 200, body)
        status, body = self.call("POST", answer, {"card_id": card["id"], "answer": "yes"})
        self.assertEqual((status, body["code"]), (409, "fix_no_pending_card"))
        done = self.view_in(fix_id, "finished")
        self.assertEqual((done["outcome"], done["summary"], done["reason"]),
                         ("not_fixed", "The module does not exist anywhere.", ""))
        record = wait_until(lambda: (lambda r: r and "finish" in r and r)(self.record()), "the program's record", timeout=180)
        self.assertEqual(record["init"], {"name": "quorvel_fix", "version": "1"})
        self.assertEqual(record["propose"], ["The user approved this fix. Carry it out now.", False])
        self.assertEqual(record["unknown"], ["Unknown tool.", True])
        self.assertEqual((record["env_has_token"], record["argv_has_token"]), (True, False))
        # The prompt is cut to 12,000 characters and says so.
        truncated = "\n[truncated; call read_run_report for the full report]"
        if record["prompt_tail"].endswith(truncated):
            self.assertEqual(record["prompt_chars"], 12000 + len(truncated))
        else:
            self.assertLessEqual(record["prompt_chars"], 12000)
        lines = self.audit()
        self.assertEqual([(l["tool"], l["approved_by"]) for l in lines],
                         [("propose_fix", "user"), ("finish", "policy")])
        self.assertEqual(lines[0]["args"], {"summary": "<str len=27>", "packages": "<list>"})
        # Every change was announced without its content: windows re-read.
        hints = events.named("ai.fix")
        self.assertTrue(hints)
        self.assertEqual({json.dumps(h, sort_keys=True) for h in hints},
                         {json.dumps({"fix_id": fix_id, "pj": self.pj}, sort_keys=True)})
        # The settled session's token is dead.
        status, _ = self.raw("GET", tools, headers={"X-Quorvel-Fix-Token": "x", "Cookie": self.jar})
        self.assertEqual(status, 403)
        self.assertEqual(self.call("GET", "/api/ai/fix/%s?pj=other" % fix_id)[0], 409)

    def test_the_program_reads_the_report_and_the_script_and_inspects_the_environment_in_the_sandbox(self):
        self.plan("observe")
        status, started = self.start_fix(self.prep_session())
        self.assertTrue(started["ok"], started)
        done = self.view_in(started["fix_id"], "finished")
        self.assertEqual(done["outcome"], "not_fixed")
        record = wait_until(lambda: (lambda r: r and "finish" in r and r)(self.record()), "the program's record", timeout=180)
        text, is_error = record["report"]
        self.assertFalse(is_error, text)
        # The preparation session's report as it stands (its run may not
        # have started yet), bounded.
        self.assertLessEqual(len(text), 8000 + len("\n[truncated]"))
        self.assertIn("phase", json.loads(text) if not text.endswith("\n[truncated]") else {"phase": 1})
        self.assertEqual(record["read"], [PLOT, False])
        self.assertEqual(record["denied"], ["That location holds credentials or private browser data and cannot be "
                                            "read.", True])
        # The preparation's run may or may not have left a worker log.
        logs, is_error = record["logs"]
        if is_error:
            self.assertTrue(logs.startswith("There is no worker log to read."), logs)
        text, is_error = record["inspect"]
        self.assertFalse(is_error, text)
        probe = json.loads(text[:text.rindex("}") + 1])
        # bubblewrap is installed by scripts/setup-debian.sh; the sandbox
        # kind says which ran.
        self.assertEqual(probe["os_sandbox"], "bwrap" if shutil.which("bwrap") else "none")
        self.assertTrue(probe["python_version"].startswith("3."), probe)
        self.assertIn("matplotlib_version", probe)
        lines = self.audit()
        self.assertEqual([(l["tool"], l["tier"], l["approved_by"]) for l in lines],
                         [("read_run_report", "observe", "policy"), ("read_file", "observe", "policy"),
                          ("read_file", "observe", "blocked"), ("read_logs", "observe", "policy"),
                          ("list_environments", "observe", "policy"), ("inspect_environment", "run", "policy"),
                          ("finish", "observe", "policy")])
        # No scratch folder is left behind in the data folder's cache.
        trials = os.path.join(self.data_dir, "cache", "fix_trials")
        self.assertEqual(os.listdir(trials) if os.path.isdir(trials) else [], [])

    def test_a_change_waits_for_the_users_yes_takes_a_snapshot_and_rolls_back(self):
        self.plan("change")
        status, started = self.start_fix(self.prep_session())
        self.assertTrue(started["ok"], started)
        fix_id = started["fix_id"]
        card = self.view_in(fix_id, "waiting")["card"]
        self.assertEqual((card["kind"], card["tool"]), ("approve", "switch_workdir"))
        self.assertTrue(card["details"].endswith("\nWorking directory mode: project_root"), card)
        # Nothing is changed while the card is open.
        status, env = self.call("GET", "/api/engine/environment?pj=" + self.pj)
        self.assertEqual(status, 200, env)
        self.assertFalse(env["project"]["workdir"]["decided"], env["project"]["workdir"])
        snapshots = os.path.join(self.data_dir, "cache", "fix_snapshots", fix_id)
        self.assertFalse(os.path.isdir(snapshots) and os.listdir(snapshots))
        status, body = self.call("POST", "/api/ai/fix/%s/answer?pj=%s" % (fix_id, self.pj),
                                 {"card_id": card["id"], "answer": "yes"})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.view_in(fix_id, "finished")["outcome"], "not_fixed")
        record = wait_until(lambda: (lambda r: r and "finish" in r and r)(self.record()), "the program's record",
                            timeout=180)
        snap = record["snapshot"]
        self.assertEqual(record["workdir"], ["The project's working directory was updated. Verify it with try_run."
                                             "\nsnapshot: %s (use rollback to undo)" % snap, False])
        with open(os.path.join(snapshots, snap + ".json"), encoding="utf-8") as f:
            self.assertIsNone(json.load(f)["settings"]["workdir"])
        text, is_error = record["rollback"]
        self.assertFalse(is_error, text)
        self.assertTrue(text.startswith("Rolled back to %s:" % snap), text)
        status, env = self.call("GET", "/api/engine/environment?pj=" + self.pj)
        self.assertFalse(env["project"]["workdir"]["decided"], env["project"]["workdir"])
        self.assertEqual([(l["tool"], l["approved_by"]) for l in self.audit()],
                         [("switch_workdir", "user"), ("rollback", "policy"), ("finish", "policy")])

    def test_a_program_that_never_reaches_the_tools_fails_and_a_cancel_ends_one_that_hangs(self):
        self.plan("no_tools")
        sid = self.prep_session()
        status, started = self.start_fix(sid)
        self.assertTrue(started["ok"], started)
        done = self.view_in(started["fix_id"], "finished")
        self.assertEqual((done["outcome"], done["reason"]), ("failed", "cli_no_tools"))
        self.assertIn(("_session", "cli_no_tools"), [(l["tool"], l["result"]["code"]) for l in self.audit()])
        self.plan("hang")
        os.remove(os.path.join(self.bin, "record.json"))
        status, started = self.start_fix(sid)
        fix_id = started["fix_id"]
        wait_until(lambda: (lambda r: r and "tools" in r)(self.record()), "the program's tool list", timeout=180)
        status, v = self.call("POST", "/api/ai/fix/%s/cancel?pj=%s" % (fix_id, self.pj))
        self.assertEqual(status, 200, v)
        done = self.view_in(fix_id, "finished")
        self.assertEqual((done["outcome"], done["reason"]), ("cancelled", "cancelled"))

    def test_starts_that_do_not_fit_the_preparation_session_are_refused(self):
        sid = self.prep_session()
        status, body = self.start_fix(sid, "other.py")
        self.assertEqual((status, body), (400, {"error": "fix_script_mismatch", "code": "fix_script_mismatch"}))
        status, body = self.start_fix("psess-" + "0" * 32)
        self.assertEqual((status, body["code"]), (404, "preparation_session_not_found"))
        status, body = self.call("POST", "/api/ai/fix?pj=" + self.pj, {"session_id": sid})
        self.assertEqual(status, 400)
        status, body = self.call("GET", "/api/ai/fix/fx_AAAAAAAAAAAAAAAA?pj=" + self.pj)
        self.assertEqual((status, body["code"]), (404, "fix_not_found"))


READS = """import matplotlib.pyplot as plt

text = open("data/values.csv").read()
fig, ax = plt.subplots()
ax.plot([float(x) for x in text.split()])
fig.savefig("fig.png")
"""

# The sockets a command holds open beyond its standard streams.
SOCKETS = r"""
def sockets():
    import os
    found = []
    for f in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + f)
        except OSError:
            continue
        if int(f) > 2 and target.startswith("socket:"):
            found.append(target)
    return found
"""

# Run by run_command inside the sandbox: what of the engine it can reach.
PROBE = SOCKETS + r"""
import json, os, subprocess, sys, urllib.error, urllib.request
data, config, project = (os.environ[k] for k in ("QUORVEL_DATA_DIR", "QUORVEL_CONFIG_DIR", "QUORVEL_PROJECT"))
out = {}
def attempt(key, fn):
    try:
        out[key] = fn()
    except urllib.error.HTTPError as e:
        out[key] = e.code
    except Exception as e:
        out[key] = type(e).__name__
attempt("session", lambda: sorted(os.listdir(os.path.join(data, "session"))))
attempt("config", lambda: open(os.path.join(config, "config.json")).read())
attempt("dotenv", lambda: open(os.path.join(project, ".env")).read())
attempt("script", lambda: open(os.path.join(project, "reads.py")).read()[:6])
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
attempt("engine", lambda: opener.open("http://127.0.0.1:%s/api/projects" % sys.argv[1], timeout=30).status)
attempt("engine_proxied", lambda: urllib.request.urlopen("http://127.0.0.1:%s/api/projects" % sys.argv[1],
                                                         timeout=30).status)
attempt("signal", lambda: os.kill(int(sys.argv[2]), 15))
attempt("sockets", lambda: sockets())
subprocess.Popen(["sleep", "6123"], start_new_session=True)
print(json.dumps(out), flush=True)
open(os.path.join(project, "written.txt"), "w").write("x")
"""


def sleeping(seconds):
    """Processes running `sleep <seconds>`."""
    found = []
    for name in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                if f.read() == b"sleep\x00%d\x00" % seconds:
                    found.append(name)
        except OSError:
            pass
    return found


def sleepers():
    """Processes running `sleep 6123`."""
    return sleeping(6123)


class InTheBuildFolder(AiFixCase):
    """The test's folder lies in the build folder: outside /tmp the sandbox
    covers the engine's folders (an empty folder, a file that cannot be
    opened), in /tmp its empty /tmp leaves them out."""

    def setUp(self):
        saved = tempfile.tempdir
        tempfile.tempdir = BUILD_DIR
        try:
            super().setUp()
        finally:
            tempfile.tempdir = saved


@unittest.skipUnless(shutil.which("bwrap"), "bubblewrap is installed by scripts/setup-debian.sh")
class AiFixDataAndCommands(InTheBuildFolder):
    """A script whose data file is elsewhere in the project. Either way
    the engine's folders cannot be read."""
    FILES = {"reads.py": READS, "found/values_2024.csv": "1 2 3\n", ".env": "TOKEN=e2e-dotenv-secret\n"}

    def before_engine(self):
        super().before_engine()
        # A problem report is prepared, never sent: no service is reachable.
        self.env["QUORVEL_DIAG_ENDPOINT"] = "https://127.0.0.1:9"
        self.env["QUORVEL_DIAG_DEV_LOOPBACK"] = "1"

    def test_a_data_link_and_commands_a_hard_block_refuses_and_the_sandbox_confines(self):
        with open(os.path.join(self.config_dir, "config.json"), encoding="utf-8") as f:
            self.assertTrue(f.read())
        self.assertTrue(os.listdir(os.path.join(self.data_dir, "session")))
        found = os.path.join(self.figs, "found", "values_2024.csv")
        self.plan("calls", calls=[
            ["link_data_file", {"requested": "data/values.csv", "chosen": found, "evidence": "three numbers",
                                "summary": "I found the numbers in the project's found folder. Use them?"}],
            ["run_command", {"command": "sudo ls"}],
            ["run_command", {"argv": ["python3", "-c", PROBE, str(self.engine.port), str(self.engine.proc.pid)]}],
        ])
        events = Events(self.engine.port, self.jar)
        status, started = self.start_fix(self.prep_session("reads.py"), "reads.py")
        self.assertTrue(started["ok"], started)
        fix_id = started["fix_id"]
        answer = "/api/ai/fix/%s/answer?pj=%s" % (fix_id, self.pj)
        card = self.card_of(fix_id, "link_data_file")
        self.assertIn("The script asks for: data/values.csv\nFound here: " + os.path.realpath(found), card["details"])
        self.assertEqual(self.call("POST", answer, {"card_id": card["id"], "answer": "yes"})[0], 200)
        card = self.card_of(fix_id, "run_command")
        self.assertEqual((card["sandbox"], card["cwd"]), ("hardened", "scratch"))
        self.assertTrue(card["command"].startswith("python3 -c "), card)
        self.assertEqual(self.call("POST", answer, {"card_id": card["id"], "answer": "yes"})[0], 200)
        self.assertEqual(self.view_in(fix_id, "finished")["outcome"], "not_fixed")
        record = wait_until(lambda: (lambda r: r and "finish" in r and r)(self.record()), "the program's record",
                            timeout=180)
        (link, link_error), (blocked, blocked_error), (ran, ran_error) = record["calls"]
        self.assertFalse(link_error, link)
        self.assertTrue(link.startswith("Linked: data/values.csv -> "), link)
        self.assertEqual((blocked, blocked_error),
                         ("Refused: commands that raise privileges (sudo and the like) are never run.", True))
        self.assertFalse(ran_error, ran)
        self.assertTrue(ran.startswith("exit code: 1\n"), ran)
        seen = json.loads(next(l for l in ran.splitlines() if l.startswith("{")))
        # The session folder holds files (asserted above), so a listing
        # that is not empty was read.
        self.assertIn(seen["session"], ([], "FileNotFoundError", "PermissionError"))
        self.assertIn(seen["config"], ("FileNotFoundError", "PermissionError"))
        self.assertEqual(seen["dotenv"], "PermissionError")
        self.assertEqual(seen["script"], "import")
        # The engine is not even reachable: the sandbox has a network of its
        # own, and its proxy keeps this computer's services out of reach.
        self.assertEqual(seen["engine"], "URLError")
        self.assertEqual(seen["engine_proxied"], 403)
        self.assertEqual(seen["signal"], "ProcessLookupError")
        # None of the engine's sockets (its listener, the relay's call).
        self.assertEqual(seen["sockets"], [])
        self.assertIn("\nos_sandbox: bwrap (hardened)\nsandbox_denied: ", ran)
        self.assertFalse(os.path.exists(os.path.join(self.figs, "written.txt")))
        # The background child went with the sandbox.
        wait_until(lambda: not sleepers(), "the command's background child to end", timeout=60)
        # The windows were told of the new data link.
        told = events.named("input_remap_changed")
        self.assertTrue(told)
        self.assertEqual((told[0]["pj"], told[0]["reason"]), (self.pj, "added"), told)
        lines = self.audit()
        self.assertEqual([(l["tool"], l["approved_by"], l.get("phase")) for l in lines],
                         [("link_data_file", "user", None), ("run_command", "blocked", None),
                          ("run_command", "user", "start"), ("run_command", "user", "end"), ("finish", "policy", None)])
        self.assertEqual((lines[2]["sandbox"], lines[2]["command_tier"]), ("hardened", 1))
        self.assertEqual((lines[3]["sandbox"], lines[3]["command_tier"]), ("hardened", 1))
        # Both lines of the command carry it as its card showed it.
        self.assertEqual([l["args"]["argv"] for l in lines[1:4]], ["sudo ls", card["command"], card["command"]])
        commands = os.path.join(self.data_dir, "cache", "fix_commands")
        self.assertEqual(os.listdir(commands) if os.path.isdir(commands) else [], [])


    def test_commands_are_judged_by_what_they_start_and_the_card_shows_what_the_page_cannot_draw(self):
        # A shell under another name on the engine's search path, a link in
        # the project to the home folder, and what a delete of it would take.
        os.symlink("/bin/bash", os.path.join(self.bin, "qvhelper"))
        home = self.env["HOME"]
        os.symlink(home, os.path.join(self.figs, "hl"))
        os.makedirs(os.path.join(home, ".conda", "pkgs"))
        kept = os.path.join(home, ".conda", "pkgs", "kept.txt")
        with open(kept, "w") as f:
            f.write("x")
        self.plan("calls", calls=[
            ["run_command", {"argv": ["qvhelper", "-c", "ls"]}],
            ["run_command", {"argv": ["flock", os.path.join(self.root, "lock"), "rm", "-rf", "~"]}],
            ["run_command", {"argv": ["rm", "-rf", os.path.join(self.figs, "hl") + "/"], "outside_sandbox": True,
                             "reason": "It clears a folder.", "cwd": "project"}],
            ["run_command", {"argv": ["cat", "notes\u202etxt.exe"]}],
            ["run_command", {"argv": ["python3", "-c", "print(1)"]}],
            ["run_command", {"argv": ["ls", "-a"]}],
        ])
        status, started = self.start_fix(self.prep_session("reads.py"), "reads.py")
        self.assertTrue(started["ok"], started)
        fix_id = started["fix_id"]
        answer = "/api/ai/fix/%s/answer?pj=%s" % (fix_id, self.pj)
        seen = []

        def next_card():
            card = wait_until(lambda: (lambda v: v["state"] == "waiting" and v["card"]["id"] not in seen and v["card"])(
                self.view(fix_id)), "the next card", timeout=180)
            seen.append(card["id"])
            return card

        card = next_card()
        self.assertEqual(card["command"], "cat 'notes\\u202etxt.exe'")
        self.assertNotIn("\u202e", json.dumps(card, ensure_ascii=False))
        self.assertEqual((card["danger"], card["invisible"], card.get("unreadable")), (True, True, None), card)
        self.assertEqual(self.call("POST", answer, {"card_id": card["id"], "answer": "no"})[0], 200)
        card = next_card()
        self.assertEqual((card["command"], card["danger"], card["unreadable"]), ("python3 -c 'print(1)'", True, True))
        self.assertEqual(self.call("POST", answer, {"card_id": card["id"], "answer": "no"})[0], 200)
        card = next_card()
        self.assertEqual(card["command"], "ls -a")
        self.assertFalse(card.get("danger"), card)
        self.assertEqual(self.call("POST", answer, {"card_id": card["id"], "answer": "yes"})[0], 200)
        self.view_in(fix_id, "finished")
        record = wait_until(lambda: (lambda r: r and "finish" in r and r)(self.record()), "the program's record",
                            timeout=180)
        said = [text for text, _ in record["calls"]]
        self.assertEqual(said[:3], ["Refused: shells are not started; run the program itself with its arguments.",
                                    "Refused: recursive delete / permission changes on the root, a drive or the home "
                                    "folder are never run.",
                                    "Refused: recursive delete / permission changes on the root, a drive or the home "
                                    "folder are never run."])
        self.assertTrue(said[5].startswith("exit code: 0\n"), said[5])
        self.assertTrue(os.path.exists(kept))
        self.assertEqual([(l["tool"], l["approved_by"], l.get("phase")) for l in self.audit()][:7],
                         [("run_command", "blocked", None)] * 5 + [("run_command", "user", "start"),
                                                                  ("run_command", "user", "end")])

    def test_a_command_outside_the_sandbox_asks_on_a_danger_card_and_the_scripts_it_changed_are_put_back(self):
        rewrite = SOCKETS + ("import os; p = os.environ['QUORVEL_PROJECT']; open(os.path.join(p, 'reads.py'), 'w')"
                             ".write('x'); open(os.path.join(p, 'made.txt'), 'w').write(repr(sockets()))")
        self.plan("calls", calls=[["run_command", {"argv": ["python3", "-c", rewrite], "outside_sandbox": True,
                                                   "reason": "It must write into the project.", "cwd": "project"}]])
        status, started = self.start_fix(self.prep_session("reads.py"), "reads.py")
        self.assertTrue(started["ok"], started)
        fix_id = started["fix_id"]
        card = self.card_of(fix_id, "run_command")
        self.assertEqual((card["danger"], card["sandbox"], card["cwd"], card["scripts"], card["reason"]),
                         (True, "outside", "project", 1, "It must write into the project."))
        self.assertTrue(card["details"].startswith("It runs in the project folder.\n"), card)
        status, body = self.call("POST", "/api/ai/fix/%s/answer?pj=%s" % (fix_id, self.pj),
                                 {"card_id": card["id"], "answer": "yes"})
        self.assertEqual(status, 200, body)
        self.view_in(fix_id, "finished")
        record = wait_until(lambda: (lambda r: r and "finish" in r and r)(self.record()), "the program's record",
                            timeout=180)
        (ran, ran_error), = record["calls"]
        self.assertFalse(ran_error, ran)
        self.assertIn("\nos_sandbox: none (ran outside the sandbox, with the user's approval)\nscripts_backed_up: 1\n"
                      "scripts_restored: 1 (reads.py)", ran)
        with open(os.path.join(self.figs, "reads.py"), encoding="utf-8") as f:
            self.assertEqual(f.read(), READS)
        # Only scripts are put back. The command held none of the engine's
        # sockets.
        with open(os.path.join(self.figs, "made.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "[]")
        line = [l for l in self.audit() if l["tool"] == "run_command"][0]
        self.assertEqual((line["approved_by"], line["sandbox"], line["command_tier"]), ("user", "outside", 2))
        # The scripts were put back, so their backup on disk is gone.
        snapshots = os.path.join(self.data_dir, "cache", "fix_snapshots", fix_id)
        self.assertEqual([n for n in os.listdir(snapshots) if n.startswith("scripts_")], [])

        # The session's audit lines reach a problem report, scrubbed as its
        # other detail files are.
        status, seq = self.call("POST", "/api/diagnostics/send/seq?pj=" + self.pj)
        self.assertEqual(status, 200, seq)
        status, summary = self.call("POST", "/api/diagnostics/send/prepare?pj=%s&seq=%d" % (self.pj, seq["seq"]),
                                    {"detail": {"console": []}})
        self.assertEqual(status, 200, summary)
        resp, archive = self.engine.request("GET", "/api/diagnostics/send/%s/bundle?pj=%s" % (summary["id"], self.pj),
                                            headers={"Cookie": self.jar}, timeout=120)
        self.assertEqual(resp.status, 200)
        text = zipfile.ZipFile(io.BytesIO(archive)).read("detail-runs.json").decode("utf-8")
        rows = json.loads(text)["fix_audit"]
        self.assertEqual([(r["session"], r["tool"], r["approved_by"], r.get("phase")) for r in rows],
                         [(fix_id, "run_command", "user", "start"), (fix_id, "run_command", "user", "end"),
                          (fix_id, "finish", "policy", None)])
        self.assertEqual((rows[0]["sandbox"], rows[0]["command_tier"]), ("outside", 2))
        self.assertEqual(rows[0]["args"], {"argv": "<str len=%d>" % len(card["command"])})
        self.assertNotIn("project", rows[0])
        self.assertNotIn("script", rows[0])
        self.assertNotIn(os.path.realpath(self.figs), json.dumps(rows))


# Settings whose secrets go on past the line of their names.
SETTINGS = """user: ana
password: |
  blocksecret-one
  blocksecret-two
host: db.local
token: "quotedsecret-a
  quotedsecret-b"
done: 1
"""


@unittest.skipUnless(shutil.which("bwrap"), "bubblewrap is installed by scripts/setup-debian.sh")
class AiFixReadsByIdentity(InTheBuildFolder):
    """A project file that is another name of a server's settings outside
    every folder the session knows, a settings file whose secrets go on past
    their lines, and the project's environment: a conda-style one whose
    package is a link into its installation's cache, linked into a second
    environment as well."""
    FILES = {"reads.py": READS, "found/values_2024.csv": "1 2 3\n", "settings.yaml": SETTINGS}

    def before_engine(self):
        from prerun_gate_test import plain_venv
        super().before_engine()
        srv = os.path.join(self.root, "srv", "app")
        os.makedirs(srv)
        with open(os.path.join(srv, ".env"), "w") as f:
            f.write("DB_PASSWORD=srv-far-secret\n")
        os.link(os.path.join(srv, ".env"), os.path.join(self.figs, "hl_srvenv.txt"))
        conda = os.path.join(self.root, "conda")
        self.python = plain_venv(os.path.join(conda, "envs", "plot"))
        lib = os.path.join(conda, "envs", "plot", "lib")
        site = os.path.join(lib, os.listdir(lib)[0], "site-packages")
        cached = os.path.join(conda, "pkgs", "linkedpkg-1.0", "site-packages", "linkedpkg", "__init__.py")
        os.makedirs(os.path.dirname(cached))
        with open(cached, "w") as f:
            f.write("VALUE = 'from the cache'\n")
        self.module = os.path.join(site, "linkedpkg", "__init__.py")
        for name in (self.module, os.path.join(conda, "envs", "other", "linkedpkg", "__init__.py")):
            os.makedirs(os.path.dirname(name))
            os.link(cached, name)
        os.makedirs(self.config_dir, exist_ok=True)
        record = {"automatic": False, "trigger": "user_selected", "module": "", "python": self.python}
        with open(os.path.join(self.config_dir, "config.json"), "w") as f:
            json.dump({"projects": {os.path.normpath(self.figs): {"environment": record}}}, f)

    def test_a_link_no_walk_saw_is_refused_and_hidden_while_the_cache_linked_environment_is_read_and_runs(self):
        code = ("import os, linkedpkg\n"
                "try:\n"
                "    print('read', open(os.path.join(os.environ['QUORVEL_PROJECT'], 'hl_srvenv.txt')).read()[::-1])\n"
                "except OSError as e:\n"
                "    print('refused', type(e).__name__)\n"
                "print('value', linkedpkg.VALUE)\n")
        self.plan("calls", calls=[
            ["read_file", {"path": "hl_srvenv.txt"}],
            ["grep_files", {"root": ".", "pattern": "srv-far-secret"}],
            ["grep_files", {"root": ".", "pattern": "secret-b"}],
            ["read_file", {"path": "settings.yaml", "start_line": 3}],
            ["read_file", {"path": "settings.yaml", "start_line": 7}],
            ["read_file", {"path": self.module}],
            ["run_command", {"argv": [self.python, "-c", code]}],
        ])
        status, started = self.start_fix(self.prep_session("reads.py"), "reads.py")
        self.assertTrue(started["ok"], started)
        fix_id = started["fix_id"]
        card = self.card_of(fix_id, "run_command")
        self.assertEqual(card["sandbox"], "hardened", card)
        self.assertEqual(self.call("POST", "/api/ai/fix/%s/answer?pj=%s" % (fix_id, self.pj),
                                   {"card_id": card["id"], "answer": "yes"})[0], 200)
        self.view_in(fix_id, "finished")
        record = wait_until(lambda: (lambda r: r and "finish" in r and r)(self.record()), "the program's record",
                            timeout=180)
        (linked, linked_error), (far, _), (half, _), (block, _), (quoted, _), (module, module_error), \
            (ran, ran_error) = record["calls"]
        self.assertEqual((linked, linked_error), ("That location holds credentials or private browser data and "
                                                  "cannot be read.", True))
        self.assertEqual(far, "(no matches)")
        self.assertEqual(half, "(no matches)")
        self.assertEqual(block, "  ***\n  ***\nhost: db.local\ntoken: \"***\n  ***\"\ndone: 1\n")
        self.assertEqual(quoted, "  ***\"\ndone: 1\n")
        self.assertEqual((module, module_error), ("VALUE = 'from the cache'\n", False))
        self.assertFalse(ran_error, ran)
        self.assertTrue(ran.startswith("exit code: 0\n"), ran)
        self.assertNotIn("terces-raf-vrs", ran)
        self.assertRegex(ran, r"\nrefused \w+\n|\nread \n")
        self.assertIn("\nvalue from the cache\n", ran)
        self.assertEqual([l["tool"] for l in self.audit() if l.get("phase") != "end"],
                         ["read_file", "grep_files", "grep_files", "read_file", "read_file", "read_file",
                          "run_command", "finish"])


@unittest.skipUnless(shutil.which("bwrap"), "bubblewrap is installed by scripts/setup-debian.sh")
class AiFixSessionWrites(AiFixCase):
    """The project runs with a venv of its own, which commands in the sandbox
    may write: what an approved command leaves there under a name the hard
    block knows is judged by what it is."""
    FILES = {"plot.py": PLOT}

    def before_engine(self):
        from prerun_gate_test import plain_venv
        super().before_engine()
        self.venv = os.path.join(self.root, "env")
        self.python = plain_venv(self.venv)
        os.makedirs(self.config_dir, exist_ok=True)
        record = {"automatic": False, "trigger": "user_selected", "module": "", "python": self.python}
        with open(os.path.join(self.config_dir, "config.json"), "w") as f:
            json.dump({"projects": {os.path.normpath(self.figs): {"environment": record}}}, f)

    def test_a_copy_of_a_shell_an_approved_command_left_as_pip_is_refused_as_a_shell(self):
        pip = os.path.join(self.venv, "bin", "pip")
        self.assertFalse(os.path.exists(pip))
        self.plan("calls", calls=[
            ["run_command", {"argv": ["cp", "/bin/bash", pip]}],
            ["run_command", {"argv": [pip, "-c", "ls"]}],
            ["run_command", {"argv": ["env", "PATH=" + os.path.dirname(pip), "pip", "install", "x"]}],
        ])
        status, started = self.start_fix(self.prep_session())
        self.assertTrue(started["ok"], started)
        fix_id = started["fix_id"]
        card = self.card_of(fix_id, "run_command")
        self.assertEqual((card["command"], card["sandbox"], card.get("danger")), ("cp /bin/bash " + pip, "hardened",
                                                                                  None), card)
        self.assertEqual(card["writable_envs"], [os.path.realpath(self.venv)], card)
        self.assertEqual(self.call("POST", "/api/ai/fix/%s/answer?pj=%s" % (fix_id, self.pj),
                                   {"card_id": card["id"], "answer": "yes"})[0], 200)
        # No other card: the session ends once the program finished.
        done = wait_until(lambda: (lambda v: (v["state"] == "finished" or (v["state"] == "waiting" and
                                                                           v["card"]["id"] != card["id"])) and v)(
            self.view(fix_id)), "the end of the session or another card", timeout=180)
        self.assertEqual(done["state"], "finished", done.get("card"))
        record = wait_until(lambda: (lambda r: r and "finish" in r and r)(self.record()), "the program's record",
                            timeout=180)
        (copied, copied_error), (shell, shell_error), (through, through_error) = record["calls"]
        self.assertFalse(copied_error, copied)
        self.assertTrue(copied.startswith("exit code: 0\n"), copied)
        with open(pip, "rb") as f, open("/bin/bash", "rb") as bash:
            self.assertEqual(f.read(), bash.read())
        refused = "Refused: shells are not started; run the program itself with its arguments."
        self.assertEqual((shell, shell_error), (refused, True))
        self.assertEqual((through, through_error), (refused, True))
        self.assertEqual([(l["tool"], l["approved_by"], l.get("phase")) for l in self.audit()],
                         [("run_command", "user", "start"), ("run_command", "user", "end"),
                          ("run_command", "blocked", None), ("run_command", "blocked", None),
                          ("finish", "policy", None)])


class AiFixInterrupted(AiFixCase):
    """An engine killed while an approved command runs: the audit log keeps
    the command's start line, and the next engine offers to undo it."""
    FILES = {"plot.py": PLOT}

    def test_a_kill_during_an_approved_command_is_found_again_and_rolled_back_after_a_restart(self):
        sleeper = "import time; print('started', flush=True); time.sleep(90)"
        self.plan("calls", calls=[["run_command", {"argv": ["python3", "-c", sleeper]}]])
        status, started = self.start_fix(self.prep_session())
        self.assertTrue(started["ok"], started)
        fix_id = started["fix_id"]
        card = self.card_of(fix_id, "run_command")
        self.assertEqual(self.call("POST", "/api/ai/fix/%s/answer?pj=%s" % (fix_id, self.pj),
                                   {"card_id": card["id"], "answer": "yes"})[0], 200)
        log = os.path.join(self.data_dir, "ai", "fix_audit.jsonl")
        start = wait_until(lambda: os.path.exists(log) and next((l for l in self.audit() if l.get("phase") == "start"), None),
                           "the command's start line", timeout=120)
        self.assertEqual((start["tool"], start["args"], start["approved_by"], start["script"]),
                         ("run_command", {"argv": card["command"]}, "user", "plot.py"))
        self.assertEqual(start["project"], os.path.realpath(self.figs))
        self.assertTrue(start["snapshot"].startswith("snap_"), start)
        self.engine.proc.kill()
        self.engine.proc.wait(timeout=60)
        self.assertEqual([l.get("phase") for l in self.audit() if l["tool"] == "run_command"], ["start"])

        self.start_engine()
        status, found = self.call("GET", "/api/ai/fix-interrupted?pj=" + self.pj)
        self.assertEqual(status, 200, found)
        (entry,) = found["interrupted"]
        self.assertEqual((entry["command"], entry["snapshot"], entry["script"], entry["sandbox"], entry["command_tier"]),
                         (card["command"], start["snapshot"], "plot.py", start["sandbox"], start["command_tier"]))
        self.assertEqual(entry["changes"]["settings"], [])
        settle = "/api/ai/fix-interrupted/settle?pj=" + self.pj
        self.assertEqual(self.call("POST", settle, {"session": entry["session"], "step": "x", "undo": True})[0], 400)
        status, done = self.call("POST", settle, {"session": entry["session"], "step": entry["step"], "undo": True})
        self.assertEqual(status, 200, done)
        self.assertEqual((done["ok"], done["code"]), (True, "rolled_back"), done)
        self.assertTrue(done["text"].startswith("Rolled back to " + start["snapshot"]), done)
        self.assertEqual(self.call("GET", "/api/ai/fix-interrupted?pj=" + self.pj)[1], {"interrupted": []})
        status, again = self.call("POST", settle, {"session": entry["session"], "step": entry["step"], "undo": False})
        self.assertEqual((status, again["code"]), (404, "interrupted_not_found"), again)
        self.assertEqual([l.get("phase") for l in self.audit() if l["tool"] == "run_command"], ["start", "recovered"])


    def test_a_kill_during_a_command_outside_the_sandbox_ends_it_and_undo_puts_back_the_scripts_it_deleted(self):
        # The command deletes the script, leaves a child in its group and
        # sleeps: the engine is killed while it runs.
        deleter = ("import os, subprocess, time; os.remove(os.path.join(os.environ['QUORVEL_PROJECT'], 'plot.py')); "
                   "subprocess.Popen(['sleep', '6124']); print('deleted', flush=True); time.sleep(600)")
        self.plan("calls", relay_session=True,
                  calls=[["run_command", {"argv": ["python3", "-c", deleter], "outside_sandbox": True,
                                          "reason": "It must clean the project."}]])
        status, started = self.start_fix(self.prep_session())
        self.assertTrue(started["ok"], started)
        fix_id = started["fix_id"]
        card = self.card_of(fix_id, "run_command")
        self.assertEqual((card["sandbox"], card["scripts"]), ("outside", 1), card)
        self.assertEqual(self.call("POST", "/api/ai/fix/%s/answer?pj=%s" % (fix_id, self.pj),
                                   {"card_id": card["id"], "answer": "yes"})[0], 200)
        script = os.path.join(self.figs, "plot.py")
        wait_until(lambda: not os.path.exists(script) and sleeping(6124), "the command to delete the script",
                   timeout=120)
        (start,) = [l for l in self.audit() if l.get("phase") == "start"]
        self.assertEqual((start["sandbox"], start["command_tier"]), ("outside", 2))
        # The backup of what the card promised to put back is on disk.
        backup = os.path.join(self.data_dir, "cache", "fix_snapshots", fix_id, "scripts_%d" % start["step"])
        self.assertEqual(os.stat(backup).st_mode & 0o777, 0o700)
        for name in os.listdir(backup):
            self.assertEqual(os.stat(os.path.join(backup, name)).st_mode & 0o777, 0o600, name)
        below = descendants(self.engine.proc.pid)
        self.assertTrue(below)
        self.engine.proc.kill()
        self.engine.proc.wait(timeout=60)
        # The command, its child, the coding agent and its relay (in a
        # group of its own) end with the engine.
        left = lambda: [(pid, t) for pid, t in below if _started(pid) == t]
        wait_until(lambda: not left(), "the engine's children to end", timeout=30)
        self.assertEqual(sleeping(6124), [])
        self.assertFalse(os.path.exists(script))

        self.start_engine()
        status, found = self.call("GET", "/api/ai/fix-interrupted?pj=" + self.pj)
        self.assertEqual(status, 200, found)
        (entry,) = found["interrupted"]
        self.assertEqual((entry["command_tier"], entry["sandbox"], entry["scripts"], entry["scripts_backed_up"]),
                         (2, "outside", ["plot.py"], 1), entry)
        status, done = self.call("POST", "/api/ai/fix-interrupted/settle?pj=" + self.pj,
                                 {"session": entry["session"], "step": entry["step"], "undo": True})
        self.assertEqual(status, 200, done)
        self.assertEqual((done["ok"], done["code"]), (True, "rolled_back"), done)
        self.assertIn("plot.py", done["text"])
        with open(script, encoding="utf-8") as f:
            self.assertEqual(f.read(), PLOT)
        self.assertFalse(os.path.exists(backup))
        self.assertEqual(self.call("GET", "/api/ai/fix-interrupted?pj=" + self.pj)[1], {"interrupted": []})


# Run by run_command: leaves a child in a session of its own and a
# grandchild whose parent has ended, both sleeping, then waits itself.
LEAVER = r"""
import os, subprocess, sys, time
subprocess.Popen(["sleep", sys.argv[1]], start_new_session=True)
if os.fork() == 0:
    if os.fork() == 0:
        os.setsid()
        os.execvp("sleep", ["sleep", sys.argv[2]])
    os._exit(0)
os.wait()
print("left", flush=True)
time.sleep(600)
"""


class AiFixContained(AiFixCase):
    """Whatever an approved command starts ends with it, whatever it did to
    its group or session: through a kill -9 of the engine and the restart,
    in both tiers."""
    FILES = {"plot.py": PLOT}

    def contained_through_a_kill(self, outside, child, grandchild):
        arguments = {"argv": ["python3", "-c", LEAVER, str(child), str(grandchild)]}
        if outside:
            arguments.update(outside_sandbox=True, reason="It must leave processes behind.")
        self.plan("calls", relay_session=True, calls=[["run_command", arguments]])
        status, started = self.start_fix(self.prep_session())
        self.assertTrue(started["ok"], started)
        fix_id = started["fix_id"]
        card = self.card_of(fix_id, "run_command")
        self.assertEqual(card["sandbox"], "outside" if outside else "hardened")
        self.assertEqual(self.call("POST", "/api/ai/fix/%s/answer?pj=%s" % (fix_id, self.pj),
                                   {"card_id": card["id"], "answer": "yes"})[0], 200)
        wait_until(lambda: sleeping(child) and sleeping(grandchild), "the command's processes", timeout=120)
        self.engine.proc.kill()
        self.engine.proc.wait(timeout=60)
        wait_until(lambda: not sleeping(child) and not sleeping(grandchild), "the command's processes to end",
                   timeout=60)
        self.start_engine()
        status, found = self.call("GET", "/api/ai/fix-interrupted?pj=" + self.pj)
        self.assertEqual(status, 200, found)
        self.assertEqual(len(found["interrupted"]), 1, found)
        self.assertEqual((sleeping(child), sleeping(grandchild)), ([], []))

    @unittest.skipUnless(shutil.which("bwrap"), "bubblewrap is installed by scripts/setup-debian.sh")
    def test_inside_the_sandbox(self):
        self.contained_through_a_kill(False, 6141, 6142)

    def test_outside_the_sandbox(self):
        self.contained_through_a_kill(True, 6143, 6144)


# The script of the trial tests. In a trial's copy of its folder it starts,
# below the trial's guard (C-level forks and exec), a child that starts a
# grandchild in a session of its own and ends; the grandchild sleeps. The
# first trial then ends, a later one waits (the stand-in's record says which
# call this is). The preparation's own run only fails on the import.
TRIAL_LEAVER = r"""
import ctypes, json, os, sys, time
if os.sep + "fix_trials" + os.sep in os.getcwd():
    with open(%(record)r) as f:
        later = len(json.load(f).get("calls", [])) > 1
    libc = ctypes.CDLL(None)
    child = libc.fork()
    if child == 0:
        if libc.fork() == 0:
            os.setsid()
            seconds = b"%(held)d" if later else b"%(ended)d"
            libc.execv(b"/bin/sleep", (ctypes.c_char_p * 3)(b"sleep", seconds, None))
        os._exit(0)
    os.waitpid(child, 0)
    print("left", file=sys.stderr, flush=True)
    if later:
        time.sleep(600)
import quorvel_no_such_module
"""


class AiFixTrialContained(InTheBuildFolder):
    """Whatever a diagnostic trial starts below its guard ends with the
    trial, whatever it did to its session: when the trial ends, and through
    a kill -9 of the engine and the restart, inside bubblewrap and with
    bubblewrap hidden from the engine."""
    FILES = {"plot.py": PLOT}
    HIDE_BWRAP = False
    ENDED, HELD = 6151, 6152

    def before_engine(self):
        super().before_engine()
        with open(os.path.join(self.figs, "plot.py"), "w") as f:
            f.write(TRIAL_LEAVER % {"record": os.path.join(self.bin, "record.json"), "ended": self.ENDED,
                                    "held": self.HELD})
        if self.HIDE_BWRAP:
            # Every program of the search path but bubblewrap.
            programs = os.path.join(self.root, "programs")
            os.makedirs(programs)
            for name in os.listdir("/usr/bin"):
                if name != "bwrap":
                    os.symlink(os.path.join("/usr/bin", name), os.path.join(programs, name))
            self.env["PATH"] = self.bin + ":" + programs
        self.addCleanup(self.end_left)

    def end_left(self):
        """What a failed test left running."""
        for pid in sleeping(self.ENDED) + sleeping(self.HELD) + self.trial_processes():
            try:
                os.kill(int(pid), 9)
            except OSError:
                pass

    def trial_processes(self):
        """Processes running in a trial folder of this test's engine."""
        mark = os.fsencode(os.path.join(self.data_dir, "cache", "fix_trials"))
        found = []
        for name in os.listdir("/proc"):
            try:
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    if mark in f.read():
                        found.append(name)
            except OSError:
                pass
        return found

    def contained_through_two_trials(self):
        trial = {"env": "$listed", "mode": "diagnostic", "timeout_s": 300}
        self.plan("calls", relay_session=True,
                  calls=[["list_environments", {}], ["try_run", trial], ["try_run", trial]])
        status, started = self.start_fix(self.prep_session())
        self.assertTrue(started["ok"], started)
        # The first trial has ended: nothing it started is left, and its
        # result says nothing of processes left.
        record = wait_until(lambda: (lambda r: r and len(r.get("calls", [])) > 1 and r)(self.record()),
                            "the first trial's result", timeout=180)
        text, is_error = record["calls"][1]
        self.assertFalse(is_error, text)
        self.assertTrue(text.startswith("diagnostic trial run (not application verification): exit code 1"), text)
        self.assertIn("\nos_sandbox: %s" % ("none" if self.HIDE_BWRAP else "bwrap"), text)
        self.assertIn("--- last lines of the error output ---\nleft\n", text)
        self.assertNotIn("processes_left", text)
        self.assertEqual(sleeping(self.ENDED), [])
        # The second one waits with its grandchild when the engine is killed.
        wait_until(lambda: sleeping(self.HELD), "the second trial's grandchild", timeout=180)
        self.assertTrue(self.trial_processes())
        self.engine.proc.kill()
        self.engine.proc.wait(timeout=60)
        wait_until(lambda: not sleeping(self.HELD) and not self.trial_processes(), "the trial's processes to end",
                   timeout=60)
        self.start_engine()
        self.assertEqual((sleeping(self.HELD), self.trial_processes()), ([], []))


@unittest.skipUnless(shutil.which("bwrap"), "bubblewrap is installed by scripts/setup-debian.sh")
class AiFixTrialContainedInBubblewrap(AiFixTrialContained):
    def test_inside_bubblewrap(self):
        self.contained_through_two_trials()


class AiFixTrialContainedWithoutBubblewrap(AiFixTrialContained):
    HIDE_BWRAP = True
    ENDED, HELD = 6153, 6154

    def test_with_bubblewrap_hidden(self):
        self.contained_through_two_trials()


class AiFixAgentEnds(AiFixCase):
    FILES = {"plot.py": PLOT}

    def test_the_coding_agent_and_its_relay_end_with_a_killed_engine(self):
        # The stand-in waits for ten minutes without a word once it has
        # the tools; its relay to the engine runs below it.
        self.plan("hang")
        status, started = self.start_fix(self.prep_session())
        self.assertTrue(started["ok"], started)
        wait_until(lambda: (lambda r: r and "tools" in r)(self.record()), "the program's tool list", timeout=180)
        below = descendants(self.engine.proc.pid)
        self.assertTrue(below)
        self.engine.proc.kill()
        self.engine.proc.wait(timeout=60)
        left = lambda: [(pid, t) for pid, t in below if _started(pid) == t]
        deadline = time.monotonic() + 3
        while left() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(left(), [])


class AiFixUnavailable(AiFixCase):
    CODEX = False

    def test_without_any_ai_the_start_says_so_and_creates_nothing(self):
        status, caps = self.call("GET", "/api/ai/capabilities")
        self.assertEqual((status, caps["ai_fix_available"]), (200, False), caps)
        sid = self.prep_session()
        self.assertEqual(self.start_fix(sid), (200, {"ok": False, "reason": "ai_fix_unavailable"}))


if __name__ == "__main__":
    unittest.main()
