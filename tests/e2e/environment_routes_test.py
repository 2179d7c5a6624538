"""Environment routes of the real engine: the status with its project member
and recommendation, the explicit check and its refusals, and adoption of a
recommended candidate, in a temporary HOME with fake conda and pyenv trees,
an editor's settings and environment.yml inside the project, and a fake
login shell that prints marker lines among its start-up noise."""
import json
import os
import signal
import stat
import subprocess
import textwrap
import time
import unittest

from harness import EngineTestCase, ProjectEngineTestCase, assert_nothing_left, hold_ensurepip

SYSTEM_PYTHON = "/usr/bin/python3"


def fake_python(prefix):
    path = os.path.join(prefix, "bin", "python3")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexit 1\n")
    os.chmod(path, 0o755)
    return path


class FakeHome(EngineTestCase):
    """Fills the temporary HOME before the engine starts: conda and pyenv
    trees of fake interpreters and a login shell that prints marker lines."""

    def setUp(self):
        super().setUp()
        home = self.env["HOME"]
        fake_python(os.path.join(home, "miniconda3"))
        self.conda_figs = fake_python(os.path.join(home, "miniconda3", "envs", "figs"))
        fake_python(os.path.join(home, ".pyenv", "versions", "3.12.1"))
        shell = os.path.join(self.root, "fakeshell")
        with open(shell, "w") as f:
            f.write("#!/bin/sh\necho 'welcome to the shell'\necho '__QUORVEL_PY__%s'\necho '__QUORVEL_PY__'\n"
                    % SYSTEM_PYTHON)
        os.chmod(shell, 0o755)
        self.env["SHELL"] = shell
        for key in ("PYENV_ROOT", "CONDARC", "MAMBA_ROOT_PREFIX"):
            self.env.pop(key, None)


class EnvironmentRoutesTest(ProjectEngineTestCase, FakeHome):
    FILES = {
        "plot.py": "import matplotlib\nmatplotlib.use('Agg')\nimport matplotlib.pyplot as plt\n"
                   "plt.plot([1, 2])\nplt.savefig('plot.png')\n",
        ".vscode/settings.json": json.dumps({"python.defaultInterpreterPath": "${workspaceFolder}/.venv/bin/python"}),
        "environment.yml": "name: figs\ndependencies:\n  - matplotlib\n",
    }

    def test_status_check_and_refusals(self):
        subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", os.path.join(self.figs, ".venv")],
                       check=True, timeout=300)
        status, data, resp = self.engine.json("GET", "/api/engine/environment", headers={"Cookie": self.jar})
        self.assertEqual(status, 200, data)
        self.assertEqual(resp.getheader("Cache-Control"), "no-store")
        for key in ("ok", "source", "runtime", "project", "boot", "state"):
            self.assertIn(key, data)
        self.assertIn("present", data["runtime"])
        rec = data["project"]["recommendation"]
        self.assertEqual(rec["version"], 1)
        self.assertEqual(rec["candidates"][-1]["id"], "builtin")
        ids = {s: c for c in rec["candidates"] for s in c["sources"]}
        self.assertIn("vscode", ids)
        self.assertIn("environment_yml", ids)
        self.assertEqual(ids["vscode"]["label"], "project_hint")
        # The project's venv and the editor's setting naming it are one row.
        self.assertEqual(ids["vscode"]["sources"], ["project_venv", "vscode"])
        self.assertEqual(ids["vscode"]["name"], ".venv")
        self.assertNotIn(self.env["HOME"], json.dumps(rec))

        firsts = [c["sources"][0] for c in rec["candidates"] if c["sources"]]
        self.assertIn("conda", firsts)
        self.assertEqual(firsts.count("pyenv"), 1)
        self.assertNotIn("login_shell", firsts)

        status, result = self.call("POST", "/api/engine/environment/check",
                                   {"scope": "project", "include_login_shell": True})
        self.assertEqual(status, 200, result)
        self.assertIn(ids["vscode"]["id"], result["checked"])
        self.assertFalse(result["executed"]["side_effect_free"])
        self.assertEqual(result["recommendation"]["version"], 1)
        shell_rows = [c for c in result["recommendation"]["candidates"] if c["sources"][:1] == ["login_shell"]]
        self.assertEqual(len(shell_rows), 1, result["recommendation"]["candidates"])
        self.assertNotIn(shell_rows[0]["id"], result["checked"])

        for body, code in (({"candidates": ["x"] * 25}, "bad_request"),
                           ({"scope": "everywhere"}, "bad_request"),
                           ({"coverage": True}, "bad_request"),
                           ({"modules": "numpy"}, "bad_request")):
            status, err = self.call("POST", "/api/engine/environment/check", body)
            self.assertEqual((status, err.get("code")), (400, code), (body, err))

        status, err = self.call("PATCH", "/api/engine/environment",
                                {"scope": "project", "candidate": ids["vscode"]["id"]})
        self.assertEqual((status, err["code"]), (400, "environment_generation_required"), err)
        status, err = self.call("PATCH", "/api/engine/environment",
                                {"scope": "project", "candidate": "0123456789abcdef", "expected_generation": "x"})
        self.assertEqual((status, err["code"]), (400, "environment_candidate_gone"), err)
        status, err = self.call("PATCH", "/api/engine/environment", {"scope": "project", "python": "../../etc/x"})
        self.assertEqual((status, err["code"]), (400, "script_path_outside_project"), err)
        status, err = self.call("PATCH", "/api/engine/environment", {"scope": "project", "python": ".vscode"})
        self.assertEqual((status, err["code"]), (400, "interpreter_not_found"), err)
        # A file that may not be executed is probed, and its probe says why.
        status, err = self.call("PATCH", "/api/engine/environment", {"scope": "project", "python": "plot.py"})
        self.assertEqual((status, err["code"]), (400, "project_env_unusable"), err)
        self.assertEqual(err["params"]["path"], "plot.py")

        status, data = self.call("DELETE", "/api/engine/environment/check")
        self.assertEqual((status, data), (200, {"cancelled": False}))

        # Adopting the recommended candidate with the generation the user saw.
        status, data = self.call("GET", "/api/engine/environment")
        vscode = [c for c in data["project"]["recommendation"]["candidates"] if "vscode" in c["sources"]][0]
        status, data = self.call("PATCH", "/api/engine/environment",
                                 {"scope": "project", "candidate": vscode["id"],
                                  "expected_generation": vscode["generation"]})
        self.assertEqual(status, 200, data)
        self.assertTrue(data["ok"])
        self.assertEqual(data["project"]["trigger"], "recommended")
        self.assertFalse(data["project"]["automatic"])
        with open(os.path.join(self.config_dir, "config.json")) as f:
            saved = json.load(f)
        record = [p["environment"] for p in saved["projects"].values() if "environment" in p][0]
        self.assertEqual(record["trigger"], "recommended")
        self.assertEqual(record["python_relative"], ".venv/bin/python")
        # The remembered interpreter joins the venv's row as the current one.
        status, data = self.call("GET", "/api/engine/environment")
        rec = data["project"]["recommendation"]
        current = [c for c in rec["candidates"] if c["current"]]
        self.assertEqual([c["id"] for c in current], [vscode["id"]], rec["candidates"])
        self.assertEqual(current[0]["sources"], ["project_venv", "remembered", "vscode"])
        self.assertEqual(current[0]["label"], "selected")
        self.assertEqual(rec["decision"]["current_id"], vscode["id"])
        self.assertEqual(rec["candidates"][0]["id"], vscode["id"])
        # Clearing the choice records the default chain.
        status, data = self.call("PATCH", "/api/engine/environment", {"scope": "project", "python": ""})
        self.assertEqual(status, 200, data)
        status, data = self.call("GET", "/api/engine/environment")
        self.assertEqual(data["project"]["recommendation"]["decision"]["consent"], "builtin")

    def test_a_nul_in_the_interpreter_path_is_refused_and_nothing_is_stored(self):
        # The system would read the path only up to the NUL: a shorter path
        # than the one stored would be probed.
        for scope in ("global", "project"):
            for python in (SYSTEM_PYTHON + "\u0000x", " " + SYSTEM_PYTHON + "\u0000 ", "\u0000"):
                with self.subTest(scope=scope, python=python):
                    status, err = self.call("PATCH", "/api/engine/environment", {"scope": scope, "python": python})
                    self.assertEqual((status, err["code"]), (400, "interpreter_not_found"), err)
        config = os.path.join(self.config_dir, "config.json")
        saved = json.load(open(config)) if os.path.exists(config) else {}
        self.assertFalse((saved.get("worker") or {}).get("python"), saved)
        self.assertFalse([p for p in (saved.get("projects") or {}).values() if "environment" in p], saved)

    def test_routes_need_a_session(self):
        status, data, _ = self.engine.json("PATCH", "/api/engine/environment",
                                           body={"scope": "project", "python": SYSTEM_PYTHON})
        self.assertEqual(status, 401, data)
        status, data, _ = self.engine.json("POST", "/api/engine/environment/check", body={})
        self.assertEqual(status, 401, data)


class ProjectVenvCandidateTest(ProjectEngineTestCase, FakeHome):
    """A project whose only clue is its own `.venv`: the venv is a project
    candidate of the status and of the import scan, without any path."""

    FILES = {"plot.py": "print(1)\n"}

    def before_engine(self):
        subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--without-pip", os.path.join(self.figs, ".venv")],
                       check=True, timeout=300)

    def test_venv_is_a_project_candidate(self):
        status, data = self.call("GET", "/api/engine/environment")
        self.assertEqual(status, 200, data)
        rec = data["project"]["recommendation"]
        venvs = [c for c in rec["candidates"] if "project_venv" in c["sources"]]
        self.assertEqual(len(venvs), 1, rec["candidates"])
        venv = venvs[0]
        self.assertEqual((venv["sources"], venv["scope"], venv["name"], venv["label"], venv["python_relative"]),
                         (["project_venv"], "project", ".venv", "project_hint", ".venv/bin/python"))
        self.assertEqual(rec["candidates"][0]["id"], venv["id"])
        self.assertEqual(rec["recommended_id"], venv["id"])
        self.assertNotIn(self.figs, json.dumps(rec))
        # The import scan reports the same candidate, by the same id.
        status, snap, _ = self.engine.json("POST", "/api/project/scan?pj=" + self.pj, body={},
                                           headers={"Cookie": self.jar}, timeout=120)
        self.assertEqual(status, 202, snap)
        deadline = time.monotonic() + 120
        while snap["state"] == "running" and time.monotonic() < deadline:
            time.sleep(0.1)
            status, snap, _ = self.engine.json("GET", "/api/project/scan?pj=" + self.pj,
                                               headers={"Cookie": self.jar}, timeout=120)
        rows = snap["environment"]["candidates"]
        self.assertEqual(rows[0]["id"], venv["id"], rows)
        self.assertEqual((rows[0]["source"], rows[0]["scope"], rows[0]["label"]), ("project_venv", "project", ".venv"))
        self.assertNotIn("_python", json.dumps(rows))
        self.assertNotIn(self.figs, json.dumps(snap["environment"]))


class VenvNamedByItsFolderTest(ProjectEngineTestCase, FakeHome):
    """The editor's settings name the project's `.venv` folder: the venv
    found directly and through the settings is one candidate."""

    FILES = {"plot.py": "print(1)\n",
             ".vscode/settings.json": json.dumps({"python.defaultInterpreterPath": "${workspaceFolder}/.venv"})}

    def before_engine(self):
        subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--without-pip", os.path.join(self.figs, ".venv")],
                       check=True, timeout=300)

    def test_one_environment_is_one_candidate(self):
        status, data = self.call("GET", "/api/engine/environment")
        self.assertEqual(status, 200, data)
        rows = data["project"]["recommendation"]["candidates"]
        ids = [c["id"] for c in rows]
        self.assertEqual(len(ids), len(set(ids)), rows)
        venvs = [c for c in rows if "project_venv" in c["sources"] or "vscode" in c["sources"]]
        self.assertEqual(len(venvs), 1, rows)
        self.assertEqual((venvs[0]["sources"], venvs[0]["python_relative"]), (["project_venv", "vscode"],
                                                                             ".venv/bin/python"))


class ExplicitChoiceGoneTest(ProjectEngineTestCase):
    """The project's chosen interpreter is gone (where a user's choice is
    never replaced silently): the project member says which choice failed,
    and why."""

    FILES = {"plot.py": "print(1)\n"}

    def before_engine(self):
        self.env["QUORVEL_ENV_ADOPTION"] = "confirm"
        os.makedirs(self.config_dir, exist_ok=True)
        with open(os.path.join(self.config_dir, "config.json"), "w") as f:
            json.dump({"projects": {os.path.normpath(self.figs): {"environment": {
                "automatic": False, "trigger": "user_selected", "module": "",
                "python": os.path.join(self.root, "gone", "bin", "python3")}}}}, f)

    def test_the_resolution_error_names_the_explicit_choice(self):
        status, data = self.call("GET", "/api/engine/environment")
        self.assertEqual(status, 200, data)
        project = data["project"]
        self.assertEqual((project["source"], project["python"]), ("", ""))
        error = project["resolution_error"]
        self.assertEqual(error["code"], "project_python_unusable", error)
        self.assertTrue(error["message"])
        self.assertEqual(error["explicit"], {"source": "project", "reason": "missing", "trigger": "user_selected"})


WHEEL_MAKER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "wheels",
                           "make_stub_wheel.py")


class ExtraEnv(EngineTestCase):
    """Adds `_extra_env` to the engine's environment before it starts."""

    _extra_env = {}

    def setUp(self):
        super().setUp()
        self.env.update(self._extra_env)


class FallbackInstallTest(ProjectEngineTestCase, ExtraEnv):
    """The chosen interpreter lacks matplotlib: the fallback environment is
    installed from a package index on 127.0.0.1 serving a stub wheel."""

    FILES = {"plot.py": "print(1)\n"}

    def setUp(self):
        import http.server
        import threading
        import hashlib
        root = __import__("tempfile").mkdtemp(prefix="quorvel-index-")
        self.addCleanup(__import__("shutil").rmtree, root, True)
        wheel = os.path.join(root, "matplotlib-3.9.9-py3-none-any.whl")
        subprocess.run([SYSTEM_PYTHON, WHEEL_MAKER, wheel, "3.9.9"], check=True, timeout=60)
        with open(wheel, "rb") as f:
            data = f.read()
        digest = hashlib.sha256(data).hexdigest()
        name = os.path.basename(wheel)

        class Index(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.rstrip("/") == "/simple/matplotlib":
                    body = ('<a href="/files/%s#sha256=%s">%s</a>' % (name, digest, name)).encode()
                    kind = "text/html"
                elif self.path == "/files/" + name:
                    body, kind = data, "application/octet-stream"
                else:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Index)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        bare = os.path.join(root, "bare")
        subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--without-pip", bare], check=True, timeout=300)
        self.bare_python = os.path.join(bare, "bin", "python3")
        self.index_url = "http://127.0.0.1:%d/simple/" % server.server_address[1]
        self._extra_env = {"QUORVEL_WORKER_PYTHON": self.bare_python, "PIP_INDEX_URL": self.index_url,
                           "PIP_CONFIG_FILE": "/dev/null", "PIP_RETRIES": "0"}
        super().setUp()

    def install(self):
        """Asks for the fallback environment; the engine.bootstrap events until
        the last one (done or failed)."""
        import http.client
        import threading
        events = []
        done = threading.Event()

        def listen():
            conn = http.client.HTTPConnection("127.0.0.1", self.engine.port, timeout=600)
            conn.request("GET", "/api/events", headers={"Host": "127.0.0.1:%d" % self.engine.port,
                                                        "Cookie": self.jar})
            resp = conn.getresponse()
            name = None
            while not done.is_set():
                line = resp.readline().decode("utf-8", "replace").rstrip("\n")
                if not line and resp.isclosed():
                    break
                if line.startswith("event:"):
                    name = line.split(":", 1)[1].strip()
                elif line.startswith("data:") and name == "engine.bootstrap":
                    events.append(json.loads(line.split(":", 1)[1]))
                    if events[-1]["state"] in ("done", "failed"):
                        done.set()

        threading.Thread(target=listen, daemon=True).start()
        status, st = self.call("GET", "/api/engine/environment")
        self.assertEqual(status, 200, st)
        self.assertFalse(st["ok"], st)
        self.assertEqual(st["code"], "explicit_python_unusable")
        self.assertTrue(st["can_install"], st)
        __import__("time").sleep(0.5)
        status, data = self.call("POST", "/api/engine/environment/install")
        self.assertEqual(status, 200, data)
        self.assertTrue(data["started"], data)
        return events, done

    def test_install_reports_progress_until_done(self):
        events, done = self.install()
        self.assertTrue(done.wait(600), events)
        self.assertEqual(events[-1]["state"], "done", events[-1]["log"])
        self.assertIn("matplotlib 3.9.9", events[-1]["log"])
        self.assertNotIn(self.data_dir, events[-1]["log"])

    def test_a_kill_while_the_environment_is_made_leaves_nothing_running(self):
        import glob
        site, = glob.glob(os.path.join(os.path.dirname(os.path.dirname(self.bare_python)), "lib", "python3*",
                                       "site-packages"))
        held, let_go = hold_ensurepip(self, site)
        self.install()
        held()
        os.kill(self.engine.proc.pid, signal.SIGKILL)
        self.engine.proc.wait(30)
        assert_nothing_left(self)
        let_go()
        # The next engine installs the environment.
        self.start_engine()
        events, done = self.install()
        self.assertTrue(done.wait(600), events)
        self.assertEqual(events[-1]["state"], "done", events[-1]["log"])


if __name__ == "__main__":
    unittest.main()
