"""The package page through the real engine: the list without and with a
project, jobs that install into a new managed environment (built on
Debian's python3 from a PEP 503 index on 127.0.0.1 of wheelhouse.py),
update and uninstall in place, the refusals that change nothing, a second
run of a running job, cancels before and during pip, jobs and plans sent
from a window bound to another project, and the index lookup (found, not
found, a dead port, an index that answers too slowly)."""
import glob
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import wheelhouse
from harness import EngineTestCase, ProjectEngineTestCase
from render_test import Events

_WHEELS = {}


def shared_wheels():
    if "debian" not in _WHEELS:
        _WHEELS["debian"] = wheelhouse.debian_wheels(wheelhouse.wheel_cache())
    return _WHEELS["debian"]


def quiet_pip(env, index_url):
    """pip reads only the given index; Debian's python3 is the base."""
    env["PATH"] = "/usr/bin:/bin"
    for key in ("PIP_FIND_LINKS", "QUORVEL_WORKER_PYTHON", "ZR_WORKER_PYTHON", "QUORVEL_PYPI_MIRROR_URL",
                "QUORVEL_PYPI_DEFAULT_INDEX"):
        env.pop(key, None)
    env["PIP_CONFIG_FILE"] = os.devnull
    env["PIP_INDEX_URL"] = index_url
    env["PIP_DEFAULT_TIMEOUT"] = "20"


class NoProjectTest(EngineTestCase):
    def test_list_without_a_project(self):
        from engine import Engine
        engine = Engine(self.env).wait_ready()
        self.addCleanup(engine.stop)
        jar = engine.sign_in()
        status, body, resp = engine.json("GET", "/api/engine/packages", headers={"Cookie": jar})
        self.assertEqual(status, 200, body)
        self.assertEqual(body, {"capability": {"available": False, "reason": "no_project"}, "environment": None,
                                "builtin": [], "builtin_source": "", "user": [], "busy": False})
        self.assertEqual(resp.getheader("Cache-Control"), "no-store")
        status, body, _ = engine.json("GET", "/api/engine/packages/lookup?name=numpy", headers={"Cookie": jar})
        self.assertEqual((status, body.get("code")), (409, "no_project"), body)
        status, body, resp = engine.json("GET", "/api/engine/dependency/state?plan_id=dp-nothing",
                                         headers={"Cookie": jar})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["state"], "idle")
        self.assertEqual(resp.getheader("Cache-Control"), "no-store")


class PackageCase(ProjectEngineTestCase):
    FILES = {"fig.py": "import matplotlib.pyplot as plt\nplt.plot([0, 1])\nplt.savefig('fig.pdf')\n"}

    def setUp(self):
        self.wheel_dir = tempfile.mkdtemp(prefix="quorvel-wheels-")
        self.addCleanup(shutil.rmtree, self.wheel_dir, True)
        self.index = wheelhouse.PackageIndex(shared_wheels())
        self.addCleanup(self.index.stop)
        self.index.add(wheelhouse.toy_wheel(self.wheel_dir, "qvtoy", "1.0", body="VALUE = 10\n"))
        self.index.add(wheelhouse.toy_wheel(self.wheel_dir, "qvtoyb", "1.0"))
        super().setUp()

    def before_engine(self):
        quiet_pip(self.env, self.index.url)

    def events(self):
        ev = Events(self.engine.port, self.jar)
        self.addCleanup(ev.sock.close)
        return ev

    def package_events(self, ev, job_id):
        with ev.lock:
            return [d for (n, d) in ev.events if n == "engine.package" and d.get("job_id") == job_id]

    def wait_final(self, ev, job_id, timeout=240):
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = self.package_events(ev, job_id)
            if got and got[-1]["state"] in ("done", "failed", "cancelled"):
                return got
            time.sleep(0.1)
        self.fail("no final state for %s: %s" % (job_id, [e["state"] for e in self.package_events(ev, job_id)]))

    def plan(self, op, spec, pj=None):
        return self.call("POST", "/api/engine/packages/plan?pj=" + (pj or self.pj), {"op": op, "spec": spec})

    def run_job(self, job_id, pj=None):
        return self.call("POST", "/api/engine/packages/run?pj=" + (pj or self.pj), {"job_id": job_id})

    def cancel(self, job_id, pj=None):
        return self.call("POST", "/api/engine/packages/cancel?pj=" + (pj or self.pj), {"job_id": job_id})

    def job_state(self, job_id, pj=None):
        return self.call("GET", "/api/engine/packages/job?pj=%s&job_id=%s" % (pj or self.pj, job_id))

    def listing(self):
        status, body = self.call("GET", "/api/engine/packages?pj=" + self.pj)
        self.assertEqual(status, 200, body)
        return body

    def done(self, ev, op, spec):
        status, body = self.plan(op, spec)
        self.assertEqual(status, 200, body)
        job = body["job"]
        status, started = self.run_job(job["job_id"])
        self.assertEqual(status, 200, started)
        self.assertTrue(started["started"], started)
        # The answer is the record of the job just started, never the idle one.
        self.assertEqual((started["plan_id"], started["job_id"], started["op"]), (job["job_id"], job["job_id"], op),
                         started)
        self.assertNotEqual(started["state"], "idle", started)
        final = self.wait_final(ev, job["job_id"])[-1]
        self.assertEqual(final["state"], "done", final)
        return job, final

    def manifest(self):
        root = os.path.join(self.data_dir, "environments")
        folders = os.listdir(root)
        self.assertEqual(len(folders), 1, folders)
        with open(os.path.join(root, folders[0], "environment.json")) as f:
            return json.load(f)

    def refused(self, op, spec, code, error=None):
        status, body = self.plan(op, spec)
        self.assertEqual((status, body.get("code")), (400, code), body)
        if error is not None:
            self.assertEqual(body["error"], error)


class PackageJobsTest(PackageCase):
    def test_install_creates_the_environment_then_jobs_change_it_in_place(self):
        ev = self.events()
        self.refused("update", "qvtoy", "package_env_missing", "这个项目还没有 Quorvel 环境")
        self.refused("uninstall", "qvtoy", "package_env_missing", "这个项目还没有 Quorvel 环境")
        self.refused("remove", "qvtoy", "package_op_invalid")
        self.refused("install", "qvtoy; import os", "package_requirement_invalid")
        self.refused("install", "-r ../secrets.txt", "package_requirement_invalid")
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "environments")))
        before = self.listing()
        self.assertEqual(before["environment"]["exists"], False)
        self.assertEqual(before["user"], [])
        self.assertIsNone(before["network"]["custom_index"])

        status, body = self.plan("install", "qvtoy")
        self.assertEqual(status, 200, body)
        job = body["job"]
        self.assertRegex(job["job_id"], r"^[A-Za-z0-9_-]{32}$")
        self.assertEqual((job["op"], job["distribution"], job["requirement"]), ("install", "qvtoy", "qvtoy"))
        self.assertTrue(job["creates_environment"])
        self.assertTrue(job["network_required"])
        self.assertEqual(job["dependents"], [])
        self.assertIsInstance(job["expires_at"], int)
        status, started = self.run_job(job["job_id"])
        self.assertEqual(status, 200, started)
        self.assertTrue(started["started"])
        got = self.wait_final(ev, job["job_id"])
        final = got[-1]
        self.assertEqual(final["state"], "done", final)
        self.assertEqual([e["state"] for e in got].count("done"), 1)
        result = final["result"]
        self.assertEqual((result["op"], result["distribution"], result["version"]), ("install", "qvtoy", "1.0"))
        manifest = self.manifest()
        self.assertEqual(result["generation"], manifest["active"])
        self.assertNotIn(self.root, json.dumps(got))
        # The job ran once.
        status, again = self.run_job(job["job_id"])
        self.assertEqual((status, again["code"]), (409, "dependency_install_not_allowed"), again)
        self.assertEqual(again["error"], "没有这个作业（或已过期），请重新开始。")

        listed = self.listing()
        self.assertTrue(listed["capability"]["available"], listed["capability"])
        self.assertEqual(listed["builtin_source"], "managed_env")
        names = {b["name"].lower(): b for b in listed["builtin"]}
        self.assertEqual(names["matplotlib"]["version"], "3.8.0")
        self.assertIn("numpy", names)
        self.assertEqual(names["pip"]["status"], "installed")
        user = {u["distribution"]: u for u in listed["user"]}
        self.assertEqual(user["qvtoy"]["reason"], "user_requested")
        self.assertEqual(user["qvtoy"]["status"], "installed")
        self.assertEqual(user["qvtoy"]["installed_version"], "1.0")
        self.assertFalse(user["qvtoy"]["protected"])
        self.assertTrue(listed["environment"]["exists"])
        self.assertTrue(listed["network"]["custom_index"])
        self.assertEqual(listed["rollback"], "snapshot_only")
        self.assertFalse(listed["busy"])

        # Protected packages and malformed uninstalls are refused before anything runs.
        self.refused("uninstall", "pip", "package_protected", "pip 是内置包，卸掉它这个环境就用不了了")
        for name in ("setuptools", "matplotlib", "numpy", "Matplotlib", "kiwisolver"):
            status, body = self.plan("uninstall", name)
            self.assertEqual(status, 400, body)
            self.assertIn(body["code"], ("package_protected", "package_not_installed"), (name, body))
            if name in ("setuptools", "matplotlib", "numpy"):
                self.assertEqual(body["code"], "package_protected", (name, body))
        self.refused("uninstall", "numpy>=1", "package_requirement_invalid", "卸载只接受包名")
        self.refused("uninstall", "qvnothere", "package_not_installed", "环境里没有 qvnothere")

        # An update asks for the newer version; freeze snapshots before and after.
        self.index.add(wheelhouse.toy_wheel(self.wheel_dir, "qvtoy", "1.1", body="VALUE = 11\n"))
        _, final = self.done(ev, "update", "qvtoy")
        self.assertEqual(final["result"]["version"], "1.1")
        self.assertGreaterEqual(self.listing()["snapshots"], 2)
        user = {u["distribution"]: u for u in self.listing()["user"]}
        self.assertEqual(user["qvtoy"]["installed_version"], "1.1")

        # A cancel before pip starts leaves the working environment as it was.
        status, body = self.plan("install", "qvtoyb")
        self.assertEqual(status, 200, body)
        job_id = body["job"]["job_id"]
        status, started = self.run_job(job_id)
        self.assertEqual(status, 200, started)
        status, cancelled = self.cancel(job_id)
        self.assertEqual(status, 200, cancelled)
        self.assertTrue(cancelled["cancelling"])
        final = self.wait_final(ev, job_id)[-1]
        self.assertEqual((final["state"], final["code"]), ("cancelled", "dependency_install_cancelled"), final)
        self.assertFalse([p for p in self.index.requests if "qvtoyb" in p], self.index.requests)
        manifest = self.manifest()
        self.assertEqual(manifest.get("state"), "ready", manifest)
        self.assertEqual(self.listing()["capability"]["reason"], "")

        # Uninstalling the recorded package forgets it.
        _, final = self.done(ev, "uninstall", "qvtoy")
        self.assertEqual(final["result"]["version"], "")
        self.assertEqual(self.listing()["user"], [])

        # A second run of a running job is refused and leaves the first alone;
        # a cancel while pip downloads ends it cancelled.
        self.index.hold("qvtoyb-1.0-py3-none-any.whl")
        status, body = self.plan("install", "qvtoyb")
        self.assertEqual(status, 200, body)
        job_id = body["job"]["job_id"]
        status, started = self.run_job(job_id)
        self.assertEqual(status, 200, started)
        self.assertTrue(self.index.held.wait(120), self.index.requests)
        status, second = self.run_job(job_id)
        self.assertEqual((status, second["code"]), (409, "dependency_install_busy"), second)
        self.assertEqual(second["error"], "这个环境正在改动，请稍候")
        status, record = self.job_state(job_id)
        self.assertEqual((status, record["state"]), (200, "installing"), record)
        self.assertTrue(self.listing()["busy"])
        status, cancelled = self.cancel(job_id)
        self.assertEqual((status, cancelled["cancelling"]), (200, True), cancelled)
        final = self.wait_final(ev, job_id)[-1]
        self.assertEqual(final["state"], "cancelled", final)
        states = [e["state"] for e in self.package_events(ev, job_id)]
        self.assertNotIn("failed", states)
        self.assertEqual(self.manifest()["state"], "incomplete")
        # The cancel of a finished job no longer reaches anything.
        status, cancelled = self.cancel(job_id)
        self.assertEqual((status, cancelled["cancelling"]), (200, False), cancelled)


class CreatingCancelTest(PackageCase):
    def test_a_cancel_while_the_first_install_downloads(self):
        ev = self.events()
        self.index.hold("qvtoy-1.0-py3-none-any.whl")
        status, body = self.plan("install", "qvtoy")
        self.assertEqual(status, 200, body)
        job_id = body["job"]["job_id"]
        status, started = self.run_job(job_id)
        self.assertEqual(status, 200, started)
        self.assertTrue(self.index.held.wait(180), self.index.requests)
        status, cancelled = self.cancel(job_id)
        self.assertEqual((status, cancelled["cancelling"]), (200, True), cancelled)
        got = self.wait_final(ev, job_id)
        self.assertEqual((got[-1]["state"], got[-1]["code"]), ("cancelled", "dependency_install_cancelled"), got[-1])
        self.assertIn("creating_env", [e["state"] for e in got])
        # The new generation never became active.
        manifest = self.manifest()
        self.assertFalse(manifest.get("active"), manifest)
        listed = self.listing()
        self.assertEqual(listed["user"], [])
        self.assertFalse(listed["busy"])


def _descendants(pid):
    """Every live process below `pid`."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        if fields[0] in ("Z", "X"):
            continue
        children.setdefault(int(fields[1]), []).append(int(name))
    out, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def _processes_naming(text):
    """Live processes whose command line names `text`."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            with open("/proc/%s/stat" % name) as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    continue
        except OSError:
            continue
        if text in cmd:
            out.append((int(name), cmd))
    return out


# A package of many small files, so that pip unpacks it for a while.
BIG_FILES = 12000


class InterruptedInstallTest(PackageCase):
    """The engine killed while its pip changes the active environment."""

    def setUp(self):
        super().setUp()
        files = {"qvbig/__init__.py": b"VALUE = 1\n"}
        for i in range(BIG_FILES):
            files["qvbig/m%05d.py" % i] = (b"X = %d\n" % i) * 20
        self.index.add(wheelhouse.build_wheel(self.wheel_dir, "qvbig", "1.0", files))

    def env_folder(self):
        root = os.path.join(self.data_dir, "environments")
        folders = [f for f in os.listdir(root) if os.path.isdir(os.path.join(root, f))]
        self.assertEqual(len(folders), 1, folders)
        return os.path.join(root, folders[0])

    def active_python(self):
        manifest = self.manifest()
        return os.path.join(self.env_folder(), "envs", manifest["active"], "bin", "python")

    def qvbig_files(self):
        """(installed, files listed in its RECORD that are missing, or when
        it is not installed the files of its package folder left behind)."""
        r = subprocess.run([self.active_python(), "-c",
                            "import json, os, sysconfig\nfrom importlib import metadata\n"
                            "try:\n d = metadata.distribution('qvbig')\n"
                            "except metadata.PackageNotFoundError:\n"
                            " top = os.path.join(sysconfig.get_paths()['purelib'], 'qvbig')\n"
                            " print(json.dumps([False, len(os.listdir(top)) if os.path.isdir(top) else 0]))\n"
                            " raise SystemExit\n"
                            "print(json.dumps([True, sum(1 for f in d.files if not f.locate().exists())]))"],
                           capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def kill_engine(self, with_children):
        victims = _descendants(self.engine.proc.pid) if with_children else []
        self.engine.proc.send_signal(signal.SIGKILL)
        for pid in victims:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.engine.proc.wait(30)

    def wait_checked(self, timeout=300):
        """The listing once the restarted engine's check of the environment ended."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if "mutating" not in self.manifest():
                return self.listing()
            time.sleep(0.2)
        self.fail("the interrupted change was never checked: %s" % self.manifest())

    def test_a_pip_left_running_dies_with_the_engine(self):
        ev = self.events()
        self.done(ev, "install", "qvtoy")
        folder = self.env_folder()
        self.index.hold("qvbig-1.0-py3-none-any.whl")
        status, body = self.plan("install", "qvbig")
        self.assertEqual(status, 200, body)
        status, started = self.run_job(body["job"]["job_id"])
        self.assertEqual(status, 200, started)
        self.assertTrue(self.index.held.wait(180), self.index.requests)
        self.kill_engine(with_children=False)
        # Nothing the engine started goes on writing into its environment.
        deadline = time.time() + 30
        while _processes_naming(folder) and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(_processes_naming(folder), [])
        self.index.release()
        self.start_engine()
        listed = self.wait_checked()
        self.assertEqual(listed["environment"]["state"], "ready", listed["environment"])
        self.assertEqual(self.qvbig_files(), [False, 0])  # pip never began: nothing of it

    def test_kills_while_pip_unpacks_never_leave_a_ready_half_install(self):
        ev = self.events()
        rng = random.Random(82)
        for round_ in range(3):
            listed = self.listing()
            if listed["environment"]["state"] != "ready" or not listed["environment"]["exists"]:
                self.done(ev, "install", "qvtoy")  # a whole new generation
            installed, _ = self.qvbig_files()
            op = "uninstall" if installed else "install"
            status, body = self.plan(op, "qvbig")
            self.assertEqual(status, 200, body)
            site = glob.glob(os.path.join(os.path.dirname(os.path.dirname(self.active_python())), "lib",
                                          "python3*", "site-packages"))[0]
            status, started = self.run_job(body["job"]["job_id"])
            self.assertEqual(status, 200, started)
            # Kill while pip is at work on the package's files.
            deadline = time.time() + 240
            while time.time() < deadline:
                there = os.path.isdir(os.path.join(site, "qvbig"))
                if there == (op == "install"):
                    break
                time.sleep(0.01)
            else:
                if op == "install":
                    self.fail("pip never unpacked qvbig")
            time.sleep(rng.uniform(0, 0.8))
            self.kill_engine(with_children=True)
            self.start_engine()
            ev = self.events()
            listed = self.wait_checked()
            env = listed["environment"]
            installed, missing = self.qvbig_files()
            if env["state"] == "ready":
                # Whole, as the operation left it or as it was before it:
                # installed with every file, or gone without leftovers.
                self.assertEqual(missing, 0, "round %d (%s): a ready environment with a half-installed package "
                                 "(installed %s)" % (round_, op, installed))
            else:
                self.assertEqual(env["state"], "needs_repair", env)
                # It is there, to be repaired (a rebuild), not missing.
                self.assertTrue(env["exists"], env)
                self.assertEqual(env["active_generation"], self.manifest()["active"], env)
                self.assertEqual((env["needs_repair"]["distribution"], env["needs_repair"]["op"]), ("qvbig", op), env)
                self.assertIn("qvbig", env["needs_repair"]["reason"])
                self.assertEqual(listed["capability"]["reason"], "managed_env_incomplete", listed["capability"])


class FactsAfterJobsTest(PackageCase):
    """What the engine knows of an environment follows each package job."""
    FILES = {"fig.py": '# /// script\n# dependencies = ["qvtoy"]\n# ///\nimport matplotlib.pyplot as plt\n'
                       'import qvtoy\nplt.plot([0, qvtoy.VALUE])\nplt.savefig("fig.pdf")\n'}

    def joint_status(self):
        status, body = self.call("POST", "/api/engine/dependencies/plan?pj=" + self.pj, {"script": "fig.py"})
        if status == 409 and body.get("code") == "dependency_plan_blocked":
            return body["joint"]["status"], [m["import_name"] for m in body["joint"]["missing"]]
        self.assertEqual(status, 200, body)
        return body["plan"]["joint"]["status"], [m["import_name"] for m in body["plan"]["joint"]["missing"]]

    def test_the_plan_sees_an_uninstall(self):
        ev = self.events()
        self.done(ev, "install", "qvtoy")
        self.assertEqual(self.joint_status()[0], "nothing_needed")
        self.done(ev, "uninstall", "qvtoy")
        status, missing = self.joint_status()
        self.assertEqual((status, missing), ("ready", ["qvtoy"]))
        self.done(ev, "install", "qvtoy")
        self.assertEqual(self.joint_status()[0], "nothing_needed")


class TwoWindowsTest(PackageCase):
    FILES = {"fig.py": '# /// script\n# dependencies = ["qvtoy==1.0"]\n# ///\nimport matplotlib.pyplot as plt\n'
                       'import qvtoy\nplt.plot([0, qvtoy.VALUE])\nplt.savefig("fig.pdf")\n'}

    def test_another_projects_job_is_refused(self):
        status, body = self.plan("install", "qvtoy")
        self.assertEqual(status, 200, body)
        job_id = body["job"]["job_id"]
        other = os.path.join(self.root, "other-project")
        os.makedirs(other)
        status, opened = self.call("POST", "/api/projects/open", {"path": other})
        self.assertEqual(status, 200, opened)
        b = opened["id"]
        status, got = self.run_job(job_id, pj=b)
        self.assertEqual((status, got["code"]), (409, "dependency_install_not_allowed"), got)
        self.assertEqual(got["error"], "没有这个作业（或已过期），请重新开始。")
        for status, got in (self.cancel(job_id, pj=b), self.job_state(job_id, pj=b)):
            self.assertEqual((status, got["code"]), (409, "dependency_install_not_allowed"), got)
            self.assertEqual(got["error"], "这个作业属于另一个项目。")
        # Nothing ran for either project; unknown ids read as idle.
        root = os.path.join(self.data_dir, "environments")
        self.assertEqual(os.listdir(root) if os.path.isdir(root) else [], [])
        status, got = self.job_state("x" * 32)
        self.assertEqual((status, got["state"]), (200, "idle"), got)
        status, got = self.cancel("x" * 32)
        self.assertEqual((status, got["cancelling"]), (200, False), got)
        # Plans of project A are refused from B as well: the joint prepare
        # and cancel, and the single-package install.
        status, body = self.call("POST", "/api/engine/dependencies/plan?pj=" + self.pj, {"script": "fig.py"})
        self.assertEqual(status, 200, body)
        plan = body["plan"]
        status, got = self.call("POST", "/api/engine/dependencies/prepare?pj=" + b,
                                {"plan_id": plan["plan_id"], "impact_digest": plan["impact_digest"]})
        self.assertEqual((status, got["code"]), (409, "dependency_install_not_allowed"), got)
        self.assertEqual(got["error"], "这个准备计划不属于当前项目。")
        status, got = self.call("POST", "/api/engine/dependencies/cancel?pj=" + b, {"plan_id": plan["plan_id"]})
        self.assertEqual((status, got["code"]), (409, "dependency_install_not_allowed"), got)
        status, body = self.call("POST", "/api/engine/dependency/plan?pj=" + self.pj,
                                 {"script": "fig.py", "module": "qvtoy", "target": "quorvel_managed",
                                  "distribution": "qvtoy"})
        self.assertEqual(status, 200, body)
        single = body["plan"]
        status, got = self.call("POST", "/api/engine/dependency/install?pj=" + b,
                                {"plan_id": single["plan_id"], "impact_digest": single["impact_digest"]})
        self.assertEqual((status, got["code"]), (409, "dependency_install_not_allowed"), got)
        self.assertEqual(got["error"], "这个修复计划不属于当前项目。")
        self.assertEqual(os.listdir(root) if os.path.isdir(root) else [], [])


class DependencyRoutesTest(ProjectEngineTestCase):
    FILES = {"fig.py": "import matplotlib.pyplot as plt\nplt.plot([0, 1])\nplt.savefig('fig.pdf')\n"}

    def test_groups_state_and_cancel(self):
        path = "/api/engine/dependencies?pj=" + self.pj
        status, got = self.call("PATCH", path, {"groups": "dev"})
        self.assertEqual((status, got["code"], got["params"]), (400, "bad_request", {}), got)
        self.assertEqual(got["error"], "groups 必须是字符串数组")
        status, got = self.call("PATCH", path, {"groups": ["plot", "dev", "plot", 3]})
        self.assertEqual((status, got["code"]), (400, "bad_request"), got)
        status, got = self.call("PATCH", path, {"groups": ["plot", "dev", "plot"]})
        self.assertEqual(status, 200, got)
        self.assertEqual(got, {"ok": True, "groups": ["dev", "plot"]})
        with open(os.path.join(self.config_dir, "config.json")) as f:
            self.assertIn('"dependency_groups"', f.read())
        status, got = self.call("POST", "/api/engine/dependency/cancel?pj=" + self.pj, {"plan_id": "dp-unknown"})
        self.assertEqual((status, got), (200, {"cancelling": False}))
        status, got = self.call("GET", "/api/engine/dependency/state?plan_id=dp-unknown")
        self.assertEqual((status, got["state"], got["plan_id"]), (200, "idle", ""), got)
        # Script parameters are pinned inside the project first.
        status, got = self.call("POST", "/api/engine/dependencies/skip?pj=" + self.pj, {"script": "../x.py"})
        self.assertEqual((status, got["code"], got["params"]), (400, "script_path_outside_project",
                                                               {"script": "../x.py"}), got)
        status, got = self.call("POST", "/api/engine/dependency/plan?pj=" + self.pj,
                                {"script": "nothere.py", "module": "qvtoy"})
        self.assertEqual((status, got["code"]), (404, "script_not_found"), got)
        status, got = self.call("POST", "/api/engine/dependency/install?pj=" + self.pj,
                                {"plan_id": "dp-unknown", "impact_digest": "0" * 32})
        self.assertEqual((status, got["code"]), (409, "dependency_install_not_allowed"), got)
        self.assertEqual(got["error"], "没有这个修复计划（或已过期），请重新开始。")
        status, got = self.call("GET", "/api/engine/dependencies?pj=%s&script=fig.py" % self.pj)
        self.assertEqual(status, 200, got)
        self.assertEqual(got["groups"], ["dev", "plot"])
        self.assertEqual(got["rounds_remaining"], 3)
        self.assertIn("offer", got)
        status, got = self.call("POST", "/api/engine/dependencies/skip?pj=" + self.pj, {"script": "./fig.py"})
        self.assertEqual((status, got), (200, {"ok": True, "script": "fig.py", "skipped": True}))


class RebuildRouteTest(PackageCase):
    FILES = TwoWindowsTest.FILES

    def test_a_refused_rebuild_leaves_the_plans_an_accepted_one_resets_them(self):
        ev = Events(self.engine.port, self.jar)
        self.addCleanup(ev.sock.close)
        status, body = self.call("POST", "/api/engine/dependencies/plan?pj=" + self.pj, {"script": "fig.py"})
        self.assertEqual(status, 200, body)
        plan = body["plan"]
        rebuild = "/api/engine/environment/managed/rebuild?pj=" + self.pj

        def plan_still_there():
            status, got = self.call("POST", "/api/engine/dependencies/prepare?pj=" + self.pj,
                                    {"plan_id": plan["plan_id"], "impact_digest": "0" * 32})
            return (status, got["code"]) == (409, "dependency_impact_changed")

        status, got = self.call("POST", rebuild, {"progress_id": "not-hex"})
        self.assertEqual((status, got["code"]), (400, "invalid_progress_id"), got)
        self.assertTrue(plan_still_there())
        progress_id = "ab" * 16
        status, got = self.call("POST", rebuild, {"progress_id": progress_id})
        self.assertEqual(status, 200, got)
        self.assertEqual(got, {"started": True, "progress_id": progress_id})
        self.assertFalse(plan_still_there())
        final = self.wait_rebuild(ev, progress_id)
        self.assertIn(final["state"], ("done", "failed"), final)

    def wait_rebuild(self, ev, progress_id, timeout=240):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with ev.lock:
                got = [d for (n, d) in ev.events if n == "engine.dependency" and d.get("plan_id") == progress_id]
            if got and got[-1]["state"] in ("done", "failed", "cancelled"):
                return got[-1]
            time.sleep(0.2)
        self.fail("the rebuild %s did not end" % progress_id)


class LookupTest(PackageCase):
    def setUp(self):
        self.extra = tempfile.mkdtemp(prefix="quorvel-wheels-")
        self.addCleanup(shutil.rmtree, self.extra, True)
        super().setUp()
        for v in ("1.3.0", "1.4.2", "1.10.0"):
            self.index.add(wheelhouse.toy_wheel(self.extra, "scikit_learn", v, module="sklearn"))

    def lookup(self, name):
        from urllib.parse import quote
        return self.call("GET", "/api/engine/packages/lookup?pj=%s&name=%s" % (self.pj, quote(name)))

    def test_lookup_by_exact_normalised_name(self):
        status, body = self.lookup("SciKit_Learn")
        self.assertEqual(status, 200, body)
        self.assertEqual(body, {"name": "scikit-learn", "versions": ["1.10.0", "1.4.2", "1.3.0"],
                                "latest": "1.10.0", "installed": "", "source": "custom_index"})
        self.assertIn("/simple/scikit-learn/", self.index.requests)
        for name in ("numpy>=1", "./qvtoy", "https://example.org/simple/qvtoy", "qv toy", "", "-qvtoy",
                     "--index-url=http://127.0.0.1:9/"):
            status, body = self.lookup(name)
            self.assertEqual((status, body.get("code")), (400, "package_requirement_invalid"), (name, body))
        status, body = self.lookup("qvnosuch")
        self.assertEqual((status, body.get("code")), (404, "package_lookup_not_found"), body)
        self.assertEqual(body["error"], "没有查到这个包")


def dead_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class OfflineLookupTest(ProjectEngineTestCase):
    def before_engine(self):
        quiet_pip(self.env, "http://127.0.0.1:%d/simple" % dead_port())

    def test_a_dead_index_is_offline(self):
        status, body = self.call("GET", "/api/engine/packages/lookup?pj=%s&name=qvtoy" % self.pj)
        self.assertEqual((status, body.get("code")), (503, "package_lookup_offline"), body)


class MirrorLookupTest(ProjectEngineTestCase):
    def setUp(self):
        self.wheel_dir = tempfile.mkdtemp(prefix="quorvel-wheels-")
        self.addCleanup(shutil.rmtree, self.wheel_dir, True)
        self.mirror = wheelhouse.PackageIndex([wheelhouse.toy_wheel(self.wheel_dir, "qvtoy", "1.0")])
        self.addCleanup(self.mirror.stop)
        super().setUp()

    def before_engine(self):
        # The default index (no source of the user's own) is unreachable.
        dead = "http://127.0.0.1:%d/simple" % dead_port()
        quiet_pip(self.env, dead)
        self.env["QUORVEL_PYPI_DEFAULT_INDEX"] = dead
        self.env["QUORVEL_PYPI_MIRROR_URL"] = self.mirror.url

    def test_an_unreachable_default_index_is_asked_again_on_the_mirror(self):
        status, body = self.call("GET", "/api/engine/packages/lookup?pj=%s&name=QVToy" % self.pj, timeout=60)
        self.assertEqual(status, 200, body)
        self.assertEqual((body["name"], body["versions"], body["source"]), ("qvtoy", ["1.0"], "pypi"))
        self.assertIn("/simple/qvtoy/", self.mirror.requests)


class TrickleIndex:
    """An index that answers a byte every second and never finishes, so that
    pip's own read time-out never fires and only the engine's limits end
    the lookup."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.requests = 0
        self.stopped = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()
        self.url = "http://127.0.0.1:%d/simple" % self.sock.getsockname()[1]

    def _serve(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.requests += 1
            threading.Thread(target=self._trickle, args=(conn,), daemon=True).start()

    def _trickle(self, conn):
        try:
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n")
            while not self.stopped.is_set():
                conn.sendall(b" ")
                time.sleep(1)
        except OSError:
            pass
        finally:
            conn.close()

    def stop(self):
        self.stopped.set()
        self.sock.close()


class SlowLookupTest(ProjectEngineTestCase):
    def setUp(self):
        self.slow = TrickleIndex()
        self.mirror = TrickleIndex()
        self.addCleanup(self.slow.stop)
        self.addCleanup(self.mirror.stop)
        super().setUp()

    def before_engine(self):
        # The default index (so no source of the user's own) answers too
        # slowly, and so does the mirror: the first lookup ends at 8 s, the
        # mirror lookup within the 14 s of both.
        quiet_pip(self.env, self.slow.url)
        self.env["QUORVEL_PYPI_DEFAULT_INDEX"] = self.slow.url
        self.env["QUORVEL_PYPI_MIRROR_URL"] = self.mirror.url

    def test_a_slow_index_times_out_after_the_mirror(self):
        status, body = self.call("GET", "/api/engine/packages/lookup?pj=%s&name=qvtoy" % self.pj, timeout=60)
        self.assertEqual((status, body.get("code")), (504, "package_lookup_timeout"), body)
        self.assertEqual(body["error"], "查找超时")
        self.assertGreaterEqual(self.slow.requests, 1)
        self.assertGreaterEqual(self.mirror.requests, 1)


if __name__ == "__main__":
    unittest.main()
