"""Joint preparation through the real engine: a project that runs on
Debian's python3 (a system interpreter) gets its script's dependencies as
a new generation of its managed environment, built on Debian's python3
from a PEP 503 index on 127.0.0.1 (wheelhouse.py: Debian's matplotlib
relabelled 3.8.0, numpy 1.24.2, toy wheels made here). Checked: the plan
and its refusals, the progress events, the manifest's active generation,
what the new generation imports, the render on it, a failed generation
that leaves the active one serving, a cancel before and after the commit
point, a second transaction while one runs, an in-place install refused
while a native run holds the project's venv (and done once it ended), and
kill -9 of the engine during pip and after activation."""
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import native_session_test
import wheelhouse
from harness import CLI, ProjectEngineTestCase, assert_nothing_left, hold_ensurepip, start_hook
from render_test import Events

SYSTEM_PYTHON = "/usr/bin/python3"

SCRIPT = '''# /// script
# dependencies = ["{module}==1.0"]
# ///
import sys
import matplotlib.pyplot as plt
import {module}


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.set_title("prefix=" + sys.prefix + " value=" + str({module}.VALUE))
    fig.savefig("{stem}.pdf")
'''

REGISTRY = {"scripts": {"fig.py": {"entry": "main", "cost": "light", "stems": ["fig"]},
                        "other.py": {"entry": "main", "cost": "light", "stems": ["other"]}}}

_WHEELS = {}


def shared_wheels():
    """The Debian adapter wheels, built once per build folder."""
    if "debian" not in _WHEELS:
        _WHEELS["debian"] = wheelhouse.debian_wheels(wheelhouse.wheel_cache())
    return _WHEELS["debian"]


class JointCase(ProjectEngineTestCase):
    REGISTRY = REGISTRY

    def setUp(self):
        self.FILES = {
            "fig.py": SCRIPT.format(module="qvtoya", stem="fig"),
            "fig.pdf": b"%PDF-1.4\n",
            "other.py": SCRIPT.format(module="qvtoyb", stem="other"),
            "other.pdf": b"%PDF-1.4\n",
            "third.py": SCRIPT.format(module="qvtoyc", stem="third"),
        }
        self.wheel_dir = tempfile.mkdtemp(prefix="quorvel-wheels-")
        self.addCleanup(shutil.rmtree, self.wheel_dir, True)
        self.index = wheelhouse.PackageIndex(shared_wheels())
        self.addCleanup(self.index.stop)
        self.index.add(wheelhouse.toy_wheel(self.wheel_dir, "qvtoya", "1.0", body="VALUE = 'a1'\n"))
        super().setUp()

    def before_engine(self):
        # Debian's python3 is the project's interpreter and the base of the
        # managed environment; pip reads only the loopback index.
        self.env["PATH"] = "/usr/bin:/bin"
        for key in ("PIP_FIND_LINKS", "QUORVEL_WORKER_PYTHON", "ZR_WORKER_PYTHON"):
            self.env.pop(key, None)
        self.env["PIP_CONFIG_FILE"] = os.devnull
        self.env["PIP_INDEX_URL"] = self.index.url
        self.env["PIP_DEFAULT_TIMEOUT"] = "20"

    # ------------------------------------------------------------ helpers

    def events(self):
        ev = Events(self.engine.port, self.jar)
        self.addCleanup(ev.sock.close)
        return ev

    def plan(self, script="fig.py", **extra):
        return self.call("POST", "/api/engine/dependencies/plan?pj=" + self.pj, dict({"script": script}, **extra))

    def prepare(self, plan_id, digest):
        body = {"plan_id": plan_id}
        if digest is not None:
            body["impact_digest"] = digest
        return self.call("POST", "/api/engine/dependencies/prepare?pj=" + self.pj, body)

    def cancel(self, plan_id):
        return self.call("POST", "/api/engine/dependencies/cancel?pj=" + self.pj, {"plan_id": plan_id})

    def dependency_events(self, ev, plan_id):
        with ev.lock:
            return [d for (n, d) in ev.events if n == "engine.dependency" and d.get("plan_id") == plan_id]

    def wait_final(self, ev, plan_id, timeout=240):
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = self.dependency_events(ev, plan_id)
            if got and got[-1]["state"] in ("done", "failed", "cancelled"):
                return got
            time.sleep(0.2)
        self.fail("no final state for %s: %s" % (plan_id, [e["state"] for e in self.dependency_events(ev, plan_id)]))

    def manifest(self):
        root = os.path.join(self.data_dir, "environments")
        folders = os.listdir(root)
        self.assertEqual(len(folders), 1, folders)
        with open(os.path.join(root, folders[0], "environment.json")) as f:
            return json.load(f), os.path.join(root, folders[0])

    def manifests(self):
        found = []
        for folder, _, names in os.walk(os.path.join(self.data_dir, "environments")):
            found += [os.path.join(folder, n) for n in names if n == "environment.json"]
        return found

    def generation_python(self, generation):
        _, folder = self.manifest()
        return os.path.join(folder, "envs", generation, "bin", "python")

    def imports(self, python, code):
        return subprocess.run([python, "-c", code], capture_output=True, text=True, timeout=60)

    def render(self, stem="fig"):
        return self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": stem + ".pdf", "patches": []})

    def title(self, body):
        text = json.dumps(body.get("manifest", body), ensure_ascii=False)
        start = text.find("prefix=")
        self.assertGreaterEqual(start, 0, text[:2000])
        return text[start:text.find('"', start)]

    def prepared(self, ev, script="fig.py"):
        """Plans and prepares a script; the final events."""
        status, body = self.plan(script)
        self.assertEqual(status, 200, body)
        plan = body["plan"]
        status, started = self.prepare(plan["plan_id"], plan["impact_digest"])
        self.assertEqual(status, 200, started)
        self.assertTrue(started["started"], started)
        return plan, self.wait_final(ev, plan["plan_id"])


class PlanAndPrepareTest(JointCase):
    def test_a_confirmed_plan_becomes_the_active_generation(self):
        ev = self.events()
        status, body = self.plan()
        self.assertEqual(status, 200, body)
        plan = body["plan"]
        self.assertRegex(plan["plan_id"], r"^dp-[A-Za-z0-9_-]{32}$")
        self.assertEqual(plan["target_kind"], "quorvel_managed")
        self.assertEqual(plan["adapter"], ["matplotlib>=3.8,<3.12", "numpy>=1.24,<3"])
        self.assertIn("qvtoya==1.0", plan["requirements"])
        self.assertTrue(plan["creates_environment"])
        self.assertTrue(plan["network_required"])
        self.assertRegex(plan["impact_digest"], r"^[0-9a-f]{32}$")
        self.assertEqual(plan["impact"]["scope"], "managed_generation")
        self.assertEqual(plan["python"], "")
        self.assertNotIn(self.root, json.dumps(plan))

        # Refusals that start nothing.
        status, got = self.prepare(plan["plan_id"], None)
        self.assertEqual((status, got["code"]), (400, "dependency_impact_required"), got)
        self.assertEqual(got["error"], "执行安装需要带上你确认时看到的影响摘要，请重新查看再确认。")
        status, got = self.prepare(plan["plan_id"], "")
        self.assertEqual((status, got["code"]), (400, "dependency_impact_required"), got)
        status, got = self.prepare(plan["plan_id"], "0" * 32)
        self.assertEqual((status, got["code"]), (409, "dependency_impact_changed"), got)
        self.assertEqual(got["impact_digest"], plan["impact_digest"])
        self.assertEqual(got["impact"], plan["impact"])
        status, got = self.prepare("dp-" + "x" * 32, plan["impact_digest"])
        self.assertEqual((status, got["code"]), (409, "dependency_install_not_allowed"), got)
        self.assertEqual(got["error"], "没有这个准备计划（或已过期），请重新开始。")
        self.assertEqual(self.manifests(), [])

        status, started = self.prepare(plan["plan_id"], plan["impact_digest"])
        self.assertEqual(status, 200, started)
        self.assertTrue(started["started"])
        # The same plan again while it runs: no second job.
        status, again = self.prepare(plan["plan_id"], plan["impact_digest"])
        if status == 200:
            self.assertFalse(again["started"], again)
        else:
            self.assertEqual(again["code"], "dependency_install_not_allowed", again)
        got = self.wait_final(ev, plan["plan_id"])
        states = []
        for e in got:
            if not states or states[-1] != e["state"]:
                states.append(e["state"])
        self.assertEqual(states, ["preparing", "creating_env", "installing", "verifying", "done"], states)
        final = got[-1]
        result = final["result"]
        self.assertTrue(result["ok"], final)
        self.assertTrue(result["activated"])
        self.assertTrue(final.get("committed"))
        self.assertEqual(final["flow"], "joint")
        manifest, _ = self.manifest()
        self.assertEqual(manifest["active"], result["generation"])
        self.assertEqual(manifest["generations"][result["generation"]]["state"], "ready")
        python = self.generation_python(result["generation"])
        probe = self.imports(python, "import qvtoya, matplotlib, importlib.metadata as m;"
                                     "print(qvtoya.VALUE, m.version('matplotlib'), m.version('numpy'))")
        self.assertEqual(probe.stdout.split(), ["a1", "3.8.0", "1.24.2"], probe.stderr)
        self.assertEqual(len([p for p in self.index.requests if p.startswith("/files/qvtoya")]), 1)

        # The plan ran once; a cancel now answers that it is committed.
        status, got = self.prepare(plan["plan_id"], plan["impact_digest"])
        self.assertEqual((status, got["code"]), (409, "dependency_install_not_allowed"), got)
        status, got = self.cancel(plan["plan_id"])
        self.assertEqual(status, 200, got)
        self.assertEqual((got["cancelling"], got["accepted"], got["reason"]), (False, False, "committed"))

        # The next render runs on the new generation.
        status, body = self.render()
        self.assertEqual(status, 200, body)
        title = self.title(body)
        self.assertIn("prefix=" + os.path.dirname(os.path.dirname(python)), title)
        self.assertIn("value=a1", title)

    def test_script_and_body_refusals(self):
        # A request that names no script is a bad request, not a missing script.
        for body in (None, {}, {"script": "  "}):
            status, got = self.call("POST", "/api/engine/dependencies/plan?pj=" + self.pj, body)
            self.assertEqual((status, got["code"], got["params"]), (400, "bad_request", {"field": "script"}), got)
        status, got = self.plan("../outside.py")
        self.assertEqual((status, got["code"]), (400, "script_path_outside_project"), got)
        self.assertEqual(got["params"], {"script": "../outside.py"})
        status, got = self.plan("missing.py")
        self.assertEqual((status, got["code"]), (404, "script_not_found"), got)
        status, got = self.plan("fig.pdf")
        self.assertEqual((status, got["code"]), (400, "unsupported_script_type"), got)
        status, got = self.plan("fig.py", user_specified={"a": 1})
        self.assertEqual((status, got["code"]), (400, "package_requirement_invalid"), got)
        many = {"m%d" % i: "p%d" % i for i in range(65)}
        status, got = self.plan("fig.py", user_specified=many)
        self.assertEqual((status, got["code"]), (400, "package_requirement_invalid"), got)
        status, got = self.plan("fig.py", target="project_venv")
        self.assertEqual((status, got["code"]), (400, "dependency_install_not_allowed"), got)
        status, got = self.plan("fig.py", target="elsewhere")
        self.assertEqual((status, got["code"]), (400, "dependency_install_not_allowed"), got)
        status, got = self.cancel("dp-unknown")
        self.assertEqual((status, got["accepted"], got["reason"]), (200, False, "not_found"), got)

    def test_another_projects_plan_is_refused(self):
        status, body = self.plan()
        self.assertEqual(status, 200, body)
        plan = body["plan"]
        other = os.path.join(self.root, "other-project")
        os.makedirs(other)
        status, opened = self.call("POST", "/api/projects/open", {"path": other})
        self.assertEqual(status, 200, opened)
        path = "/api/engine/dependencies/%s?pj=" + opened["id"]
        status, got = self.call("POST", path % "prepare", {"plan_id": plan["plan_id"],
                                                            "impact_digest": plan["impact_digest"]})
        self.assertEqual((status, got["code"]), (409, "dependency_install_not_allowed"), got)
        self.assertEqual(got["error"], "这个准备计划不属于当前项目。")
        status, got = self.call("POST", path % "cancel", {"plan_id": plan["plan_id"]})
        self.assertEqual((status, got["code"]), (409, "dependency_install_not_allowed"), got)


class FailedGenerationTest(JointCase):
    def test_a_failed_generation_leaves_the_active_one_serving(self):
        ev = self.events()
        plan, got = self.prepared(ev)
        first = got[-1]["result"]["generation"]
        self.assertEqual(got[-1]["state"], "done", got[-1])

        # qvtoyb is not on the index: pip fails, the active generation stays.
        plan_b, got = self.prepared(ev, "other.py")
        final = got[-1]
        self.assertEqual(final["state"], "failed", final)
        self.assertTrue(final["code"].startswith("dependency_"), final)
        manifest, folder = self.manifest()
        self.assertEqual(manifest["active"], first)
        failed = [g for g in manifest["generations"] if g != first]
        self.assertEqual(len(failed), 1, manifest)
        record = manifest["generations"][failed[0]]
        self.assertEqual(record["state"], "incomplete")
        self.assertEqual(record.get("incomplete_reason"), "安装失败: " + final["code"])
        mark = os.path.join(folder, "envs", failed[0], "left-by-the-failure")
        with open(mark, "w") as f:
            f.write("x")
        status, body = self.render()
        self.assertEqual(status, 200, body)
        self.assertIn("value=a1", self.title(body))

        # A matplotlib that raises on import: the import check fails.
        broken = wheelhouse.build_wheel(self.wheel_dir, "matplotlib", "3.9.0",
                                        {"matplotlib/__init__.py": b"raise ImportError('broken on purpose')\n"},
                                        tag=wheelhouse.TAG)
        self.index.add(broken)
        self.index.add(wheelhouse.toy_wheel(self.wheel_dir, "qvtoyb", "1.0", body="VALUE = 'b1'\n"))
        plan_c, got = self.prepared(ev, "other.py")
        final = got[-1]
        self.assertEqual((final["state"], final["code"]), ("failed", "dependency_import_still_failed"), final)
        manifest, folder = self.manifest()
        self.assertEqual(manifest["active"], first)
        # The incomplete generation of the pip failure was retired at the
        # start of this transaction (the same set gives the same id, so its
        # folder was deleted and built again); this one stays until the next.
        self.assertFalse(os.path.exists(mark))
        third = [g for g in manifest["generations"] if g != first]
        self.assertEqual(len(third), 1, manifest)
        self.assertEqual(manifest["generations"][third[0]].get("incomplete_reason"), "关键 import 失败")
        status, body = self.render()
        self.assertEqual(status, 200, body)
        self.assertIn("value=a1", self.title(body))


class CancelAndBusyTest(JointCase):
    def test_cancel_before_the_commit_and_a_second_transaction(self):
        ev = self.events()
        plan, got = self.prepared(ev)
        first = got[-1]["result"]["generation"]
        status, body = self.render()
        self.assertEqual(status, 200, body)

        # Hold the next download so that the transaction waits inside pip.
        self.index.add(wheelhouse.toy_wheel(self.wheel_dir, "qvtoyb", "1.0", body="VALUE = 'b1'\n"))
        self.index.add(wheelhouse.toy_wheel(self.wheel_dir, "qvtoyc", "1.0", body="VALUE = 'c1'\n"))
        self.index.hold("qvtoyb-1.0-py3-none-any.whl")
        status, body = self.plan("other.py")
        self.assertEqual(status, 200, body)
        plan_b = body["plan"]
        self.assertEqual(plan_b["python"], "…")
        status, started = self.prepare(plan_b["plan_id"], plan_b["impact_digest"])
        self.assertTrue(started["started"], started)
        self.assertTrue(self.index.held.wait(120), self.index.requests)

        # The active generation keeps serving its worker meanwhile.
        status, body = self.render()
        self.assertEqual(status, 200, body)
        self.assertIn("value=a1", self.title(body))

        # A second transaction for the project fails at once.
        status, body = self.plan("third.py")
        self.assertEqual(status, 200, body)
        plan_c = body["plan"]
        status, started = self.prepare(plan_c["plan_id"], plan_c["impact_digest"])
        self.assertTrue(started["started"], started)
        got = self.wait_final(ev, plan_c["plan_id"], timeout=60)
        self.assertEqual((got[-1]["state"], got[-1]["code"]), ("failed", "dependency_install_busy"), got[-1])
        self.assertEqual([p for p in self.index.requests if p.startswith("/files/qvtoyc")], [])

        status, got = self.cancel(plan_b["plan_id"])
        self.assertEqual((status, got["accepted"], got["cancelling"], got["reason"]), (200, True, True, ""), got)
        self.index.release()
        got = self.wait_final(ev, plan_b["plan_id"])
        final = got[-1]
        self.assertEqual((final["state"], final["code"]), ("cancelled", "dependency_install_cancelled"), final)
        self.assertFalse(final["result"]["activated"])
        manifest, _ = self.manifest()
        self.assertEqual(manifest["active"], first)
        self.assertEqual(manifest["generations"][final["result"]["generation"]].get("incomplete_reason"), "安装被取消")


class InPlaceCase(JointCase):
    """The project's own .venv (with pip, and the adapter wheels installed
    from the index), adopted at first open."""

    def setUp(self):
        self.venv = None
        super().setUp()

    def before_engine(self):
        super().before_engine()
        self.env["QUORVEL_ENV_ADOPTION"] = "legacy"
        self.venv = os.path.join(self.figs, ".venv")
        subprocess.run([SYSTEM_PYTHON, "-m", "venv", self.venv], check=True)
        subprocess.run([os.path.join(self.venv, "bin", "python"), "-m", "pip", "install", "-q", "--only-binary=:all:",
                        "matplotlib", "numpy"], env=self.env, check=True, capture_output=True)

    def in_place_plan(self):
        status, body = self.plan()
        self.assertEqual(status, 200, body)
        self.assertEqual(body["plan"]["target_kind"], "project_venv", body)
        return body["plan"]


class InPlaceTest(InPlaceCase):
    """The project's own .venv is changed in place."""

    def test_the_project_venv_is_changed_in_place(self):
        status, body = self.render()  # first use adopts the project's venv; qvtoya is still missing
        status, body = self.plan()
        self.assertEqual(status, 200, body)
        plan = body["plan"]
        self.assertEqual(plan["target_kind"], "project_venv", plan)
        self.assertEqual(plan["python"], ".venv/bin/python")
        self.assertEqual(plan["adapter"], [])
        self.assertTrue(plan["modifies_user_environment"])
        self.assertEqual(plan["impact"]["scope"], "project_venv_in_place")
        self.assertEqual(plan["impact"]["rollback"], "none_partial_changes_possible")
        ev = self.events()
        status, started = self.prepare(plan["plan_id"], plan["impact_digest"])
        self.assertTrue(started["started"], started)
        got = self.wait_final(ev, plan["plan_id"])
        states = []
        for e in got:
            if not states or states[-1] != e["state"]:
                states.append(e["state"])
        self.assertEqual(states, ["preparing", "installing", "verifying", "done"], got[-1])
        result = got[-1]["result"]
        self.assertEqual(result["target_kind"], "project_venv")
        python = os.path.join(self.venv, "bin", "python")
        probe = self.imports(python, "import qvtoya; print(qvtoya.VALUE)")
        self.assertEqual(probe.stdout.strip(), "a1", probe.stderr)
        with open(os.path.join(self.config_dir, "config.json")) as f:
            record = json.load(f)["projects"][os.path.normpath(self.figs)]["environment"]
        self.assertEqual(record["trigger"], "dependency_repair", record)
        self.assertFalse(record["automatic"])
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "environments", "envs")))
        status, body = self.render()
        self.assertEqual(status, 200, body)
        self.assertIn("prefix=" + self.venv, self.title(body))
        self.assertIn("value=a1", self.title(body))


HOLD = """import matplotlib.pyplot as plt
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([1, 2], [1, 2])
plt.show()
"""


class NativeSessionHoldsTheVenvTest(InPlaceCase):
    """A native run of the project's venv holds it: an in-place preparation
    fails at once without touching it, and the session is never ended for
    it; once the run has ended, the preparation goes through."""

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.figs, "hold.py"), "w") as f:
            f.write(HOLD)

    def native_session(self, python):
        native_dir = os.path.join(self.data_dir, "session", "native")
        proc = subprocess.Popen([CLI, "run", "--x-no-desktop", "--project", self.figs, "--status-file",
                                 os.path.join(self.root, "status.json"), "--", python, "hold.py"],
                                env=self.env, cwd=self.figs, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        deadline = time.monotonic() + 60
        while not glob.glob(os.path.join(native_dir, "*.json")):
            self.assertLess(time.monotonic(), deadline, "no pending hand-off appeared")
            time.sleep(0.05)
        nid = os.path.basename(glob.glob(os.path.join(native_dir, "*.json"))[0])[:-5]
        status, approved = self.call("POST", "/api/native/pending/%s/approve" % nid, {})
        self.assertEqual(status, 200, approved)
        return proc, approved["session"]["session_id"]

    session_state = native_session_test.NativeSessionTest.wait_state

    def test_an_in_place_install_is_refused_while_a_native_session_holds_the_venv(self):
        self.render()  # first use adopts the project's venv
        python = os.path.join(self.venv, "bin", "python")
        proc, sid = self.native_session(python)
        self.assertEqual(self.session_state(sid, ("barrier",))["state"], "barrier")

        plan = self.in_place_plan()
        ev = self.events()
        status, started = self.prepare(plan["plan_id"], plan["impact_digest"])
        self.assertTrue(started["started"], started)
        final = self.wait_final(ev, plan["plan_id"])[-1]
        self.assertEqual((final["state"], final["code"]), ("failed", "environment_in_use_by_native_session"), final)
        self.assertEqual(final["error"], "这个 Python 环境正在被 Quorvel Run 使用。请先结束正在运行的脚本，再安装依赖。")
        self.assertFalse([p for p in self.index.requests if "qvtoya" in p], self.index.requests)
        self.assertNotEqual(self.imports(python, "import qvtoya").returncode, 0)
        self.assertEqual(self.session_state(sid, ("barrier",))["state"], "barrier", "the session was not ended")
        self.assertIsNone(proc.poll())

        # The run goes on to its end and lets the venv go.
        while True:
            status, cont = self.call("POST", "/api/native/sessions/%s/continue" % sid)
            self.assertEqual(status, 200, cont)
            session = self.session_state(sid, ("barrier", "ended", "failed", "detached"))
            if session["state"] != "barrier":
                break
        self.assertEqual(session["state"], "ended", session)
        proc.communicate(timeout=60)

        plan = self.in_place_plan()
        status, started = self.prepare(plan["plan_id"], plan["impact_digest"])
        self.assertTrue(started["started"], started)
        final = self.wait_final(ev, plan["plan_id"])[-1]
        self.assertEqual(final["state"], "done", final)
        probe = self.imports(python, "import qvtoya; print(qvtoya.VALUE)")
        self.assertEqual(probe.stdout.strip(), "a1", probe.stderr)


class KillCase(JointCase):
    def kill(self):
        os.kill(self.engine.proc.pid, signal.SIGKILL)
        self.engine.proc.wait(30)

    def assert_active_imports_matplotlib(self):
        manifest, _ = self.manifest()
        python = self.generation_python(manifest["active"])
        probe = self.imports(python, "import matplotlib; print('ok')")
        self.assertEqual(probe.stdout.strip(), "ok", probe.stderr)
        return manifest


class KilledEngineTest(KillCase):
    def test_kill_during_pip_and_after_activation(self):
        ev = self.events()
        plan, got = self.prepared(ev)
        first = got[-1]["result"]["generation"]

        self.index.add(wheelhouse.toy_wheel(self.wheel_dir, "qvtoyb", "1.0", body="VALUE = 'b1'\n"))
        self.index.hold("qvtoyb-1.0-py3-none-any.whl")
        status, body = self.plan("other.py")
        plan_b = body["plan"]
        status, started = self.prepare(plan_b["plan_id"], plan_b["impact_digest"])
        self.assertTrue(self.index.held.wait(120))
        self.kill()
        manifest = self.assert_active_imports_matplotlib()
        self.assertEqual(manifest["active"], first)
        left = [g for g in manifest["generations"] if g != first]
        self.assertEqual(len(left), 1, manifest)
        _, folder = self.manifest()
        self.assertEqual(manifest["generations"][left[0]]["state"], "incomplete")
        mark = os.path.join(folder, "envs", left[0], "left-by-the-killed-engine")
        with open(mark, "w") as f:
            f.write("x")

        # The next engine's transaction retires what was left.
        self.index.hold_names.clear()
        self.index.release()
        self.start_engine()
        ev = self.events()
        plan_c, got = self.prepared(ev, "other.py")
        self.assertEqual(got[-1]["state"], "done", got[-1])
        manifest = self.assert_active_imports_matplotlib()
        # The same set makes the same generation id: the folder was deleted
        # and built again.
        self.assertFalse(os.path.exists(mark))
        second = got[-1]["result"]["generation"]
        self.assertEqual(set(manifest["generations"]), {first, second} - set(got[-1]["result"]["retired"]))
        self.assertEqual(manifest["active"], second)
        # Killed right after activation: the manifest keeps the new generation.
        self.kill()
        manifest = self.assert_active_imports_matplotlib()
        self.assertEqual(manifest["active"], second)


class KilledAtTheEdgesTest(KillCase):
    """kill -9 of the engine while the facts are measured again (before the
    new generation is registered) and between the commit mark and the
    activation (while the new generation's inventory is read); each moment
    is held by the child process the engine starts then, which waits at its
    start until the engine is killed."""

    def hold(self, site, at, after=()):
        """Makes every start of the environment's interpreter whose argv holds
        `at` (once one whose argv holds any of `after` has started) wait
        until the test lets it go: a .pth file in the environment's site
        folder that marks the moment reached and waits. The moment stays
        until the test acts, however slowly the machine runs. Returns (file
        that says the moment was reached, the function that lets it go)."""
        def program(where, hold):
            return ("import os, sys, time\n"
                    "argv = ' '.join(getattr(sys, 'orig_argv', []))\n"
                    "if any(a in argv for a in %r):\n"
                    "    open(%r, 'w').close()\n"
                    "elif os.path.exists(%r) and %r in argv and (not %r or os.path.exists(%r)):\n"
                    "    open(%r, 'w').close()\n"
                    "    end = time.time() + 300\n"
                    "    while os.path.exists(%r) and time.time() < end:\n"
                    "        time.sleep(0.01)\n") % (list(after), os.path.join(where, "after-seen"), hold, at,
                                                    bool(after), os.path.join(where, "after-seen"),
                                                    os.path.join(where, "reached"), hold)
        where, let_go = start_hook(self, site, "zz_quorvel_test_hold.pth", program)
        reached = os.path.join(where, "reached")
        return reached, let_go

    def site_folder(self, generation, timeout=180):
        """The site folder of a generation, waited for while it is made."""
        _, folder = self.manifest()
        deadline = time.time() + timeout
        while True:
            found = glob.glob(os.path.join(folder, "envs", generation, "lib", "python3*", "site-packages"))
            if found:
                return found[0]
            self.assertLess(time.time(), deadline, "no site folder for " + generation)
            time.sleep(0.005)

    def wait_reached(self, reached, what, timeout=180):
        deadline = time.time() + timeout
        while not os.path.exists(reached):
            self.assertLess(time.time(), deadline, what)
            time.sleep(0.01)

    def second_plan(self, ev):
        self.index.add(wheelhouse.toy_wheel(self.wheel_dir, "qvtoyb", "1.0", body="VALUE = 'b1'\n"))
        status, body = self.plan("other.py")
        self.assertEqual(status, 200, body)
        plan_b = body["plan"]
        status, started = self.prepare(plan_b["plan_id"], plan_b["impact_digest"])
        self.assertTrue(started["started"], started)
        return plan_b

    def test_kill_before_registration(self):
        ev = self.events()
        plan, got = self.prepared(ev)
        first = got[-1]["result"]["generation"]
        self.index.add(wheelhouse.toy_wheel(self.wheel_dir, "qvtoyb", "1.0", body="VALUE = 'b1'\n"))
        status, body = self.plan("other.py")
        self.assertEqual(status, 200, body)
        plan_b = body["plan"]
        # The preparation measures the active interpreter's facts again
        # before it registers the new generation: the engine is killed while
        # that probe runs.
        reached, let_go = self.hold(self.site_folder(first), at="marker_env")
        status, started = self.prepare(plan_b["plan_id"], plan_b["impact_digest"])
        self.assertTrue(started["started"], started)
        self.wait_reached(reached, "the preparation never measured the active interpreter's facts")
        self.kill()
        let_go()
        manifest = self.assert_active_imports_matplotlib()
        self.assertEqual(manifest["active"], first)
        self.assertEqual(list(manifest["generations"]), [first])

    def test_kill_between_the_commit_mark_and_activation(self):
        ev = self.events()
        plan, got = self.prepared(ev)
        first = got[-1]["result"]["generation"]
        self.second_plan(ev)
        # The new generation's inventory is read after its self-test (the
        # commit mark) and before it is made active: the engine is killed
        # while that read runs.
        deadline = time.time() + 180
        while True:
            manifest, _ = self.manifest()
            second = [g for g in manifest.get("generations", {}) if g != first]
            if second:
                break
            self.assertLess(time.time(), deadline, "the new generation was never registered")
            time.sleep(0.005)
        reached, let_go = self.hold(self.site_folder(second[0]), at="metadata.distributions",
                                    after=("quorvel_selftest", "quorvel-selftest"))
        self.wait_reached(reached, "the new generation's inventory was never read after its self-test")
        self.kill()
        let_go()
        manifest = self.assert_active_imports_matplotlib()
        self.assertEqual(manifest["active"], first)
        left = [g for g in manifest["generations"] if g != first]
        self.assertEqual(len(left), 1, manifest)
        self.assertEqual(manifest["generations"][left[0]]["state"], "incomplete")


class KilledWhileTheEnvironmentIsMadeTest(KillCase):
    """kill -9 of the engine while a new generation's environment is made:
    `-m venv` has started the environment's interpreter for ensurepip (a
    grandchild of the engine), which waits at its start; nothing the engine
    started for the environment outlives it, and the next engine starts
    clean and builds the generation."""

    def test_kill_while_the_environment_is_made(self):
        held, let_go = hold_ensurepip(self)
        status, body = self.plan()
        self.assertEqual(status, 200, body)
        plan = body["plan"]
        status, started = self.prepare(plan["plan_id"], plan["impact_digest"])
        self.assertEqual(status, 200, started)
        held()
        self.kill()
        assert_nothing_left(self)
        let_go()

        # The next engine ends nothing (nothing is left), drops the records
        # of the killed one, and builds the generation.
        self.start_engine()
        _, folder = self.manifest()
        running = os.path.join(folder, "running")
        deadline = time.time() + 120
        while os.path.isdir(running) and os.listdir(running):
            self.assertLess(time.time(), deadline, os.listdir(running))
            time.sleep(0.05)
        ev = self.events()
        plan, got = self.prepared(ev)
        self.assertEqual(got[-1]["state"], "done", got[-1])
        self.assert_active_imports_matplotlib()


if __name__ == "__main__":
    unittest.main()
