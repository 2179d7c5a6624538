"""The pre-run gate through the real engine and Debian's python3: a render of
a script whose import (a curated one) the interpreter lacks stops before any
worker starts and answers the preparation offer; a script the interpreter
can run renders."""
import json
import os
import subprocess
import time
import unittest

from harness import ProjectEngineTestCase

# The marker proves whether a worker ever loaded the script.
SCRIPT = '''import os
open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "loaded.txt"), "w").write("1")
{imports}
import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([1, 2, 3])
    fig.savefig("fig.pdf")
'''

SYSTEM_PYTHON = "/usr/bin/python3"
REGISTRY = {"scripts": {"fig.py": {"entry": "main", "cost": "light", "stems": ["fig"]}}}


class GateCase(ProjectEngineTestCase):
    REGISTRY = REGISTRY
    IMPORTS = ""

    def setUp(self):
        self.FILES = {"fig.py": SCRIPT.format(imports=self.IMPORTS), "fig.pdf": b"%PDF-1.4\n"}
        super().setUp()

    def before_engine(self):
        # The default chain finds Debian's python3 (no global pin: under a
        # pin an install would not be used, and the gate lets it through).
        self.env["PATH"] = "/usr/local/bin:/usr/bin:/bin"
        for key in [k for k in self.env if k.startswith("PIP_")]:
            del self.env[key]

    def render(self):
        return self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": "fig.pdf", "patches": []})

    def loaded(self):
        return os.path.exists(os.path.join(self.figs, "loaded.txt"))


def plain_venv(path):
    """A venv of Debian's python3 that sees Debian's packages through a path
    line of a .pth file (not through the system site, whose .pth files run
    code): its index is complete, so what it lacks is known without running
    anything."""
    subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--without-pip", path], check=True)
    lib = os.path.join(path, "lib")
    site = os.path.join(lib, os.listdir(lib)[0], "site-packages")
    with open(os.path.join(site, "debian.pth"), "w") as f:
        f.write("/usr/lib/python3/dist-packages\n")
    return os.path.join(path, "bin", "python")


class VenvCase(GateCase):
    """The user chose the project's own venv."""

    def before_engine(self):
        super().before_engine()
        plain_venv(os.path.join(self.figs, ".venv"))
        os.makedirs(self.config_dir, exist_ok=True)
        record = {"automatic": False, "trigger": "user_selected", "module": "", "python_relative": ".venv/bin/python"}
        with open(os.path.join(self.config_dir, "config.json"), "w") as f:
            json.dump({"projects": {os.path.normpath(self.figs): {"environment": record}}}, f)


class ProjectVenvLacksPackages(VenvCase):
    """The chosen venv lacks two packages the script imports."""
    IMPORTS = "import sklearn\nimport seaborn"

    def test_the_render_answers_the_offer_and_starts_no_worker(self):
        status, body = self.render()
        self.assertEqual(status, 500, body)
        self.assertEqual(body["code"], "dependency_preparation_required", body)
        self.assertEqual(body["error"], "这个脚本开跑就需要的包目标环境里没有：seaborn, scikit-learn"
                                        "。Quorvel 可以一次装全再继续；先授权，或明确选择不准备直接运行。")
        offer = body["dependency_preparation"]
        self.assertEqual(offer["code"], "dependency_preparation_required")
        self.assertEqual(offer["script"], "fig.py")
        self.assertEqual(offer["plan"]["status"], "ready")
        self.assertEqual([m["distribution"] for m in offer["plan"]["missing"]], ["seaborn", "scikit-learn"])
        self.assertEqual(len(offer["impact_digest"]), 32, offer)
        self.assertEqual(offer["impact"]["impact_version"], 2)
        self.assertEqual(offer["impact"]["installs"], ["scikit-learn", "seaborn"])
        self.assertEqual(offer["target_kind"], "project_venv")
        self.assertEqual([t["kind"] for t in offer["targets"]], ["project_venv", "quorvel_managed"])
        self.assertEqual((offer["targets"][0]["venv"], offer["targets"][0]["python"]), (".venv", ".venv/bin/python"))
        self.assertEqual(offer["targets"][-1]["kind"], "quorvel_managed")
        self.assertEqual(offer["rounds_remaining"], 3)
        self.assertIs(offer["skipped"], False)
        self.assertIs(offer["clean_machine"], False)
        self.assertNotIn("/usr/bin", str(offer), "no interpreter path in the public offer")
        self.assertFalse(self.loaded(), "no worker loaded the script")
        # Asked again, the same answer (nothing was started in between).
        status, again = self.render()
        self.assertEqual((status, again["code"]), (500, "dependency_preparation_required"))
        self.assertEqual(again["dependency_preparation"]["impact_digest"], offer["impact_digest"])
        self.assertFalse(self.loaded())


class PreparedThenRuns(VenvCase):
    """The whole road: the gate's offer, the joint plan confirmed with its
    digest and prepared into the project venv from a package index on
    127.0.0.1, then the next render starts a worker, and the gate finds
    nothing needed."""
    IMPORTS = "import seaborn\nprint('seaborn', seaborn.VALUE)"

    def before_engine(self):
        import wheelhouse
        self.index = wheelhouse.PackageIndex([wheelhouse.toy_wheel(os.path.join(self.root, "wheels"), "seaborn",
                                                                    "0.13.2", body="VALUE = 13\n")])
        self.addCleanup(self.index.stop)
        super().before_engine()
        self.env["PIP_INDEX_URL"] = self.index.url
        self.env["QUORVEL_PYPI_DEFAULT_INDEX"] = self.index.url

    def test_prepared_then_the_next_render_runs(self):
        status, body = self.render()
        self.assertEqual((status, body["code"]), (500, "dependency_preparation_required"), body)
        offer = body["dependency_preparation"]
        status, planned = self.call("POST", "/api/engine/dependencies/plan?pj=" + self.pj, {"script": "fig.py"})
        self.assertEqual(status, 200, planned)
        plan = planned["plan"]
        self.assertEqual(plan["impact_digest"], offer["impact_digest"], "what was offered is what is planned")
        status, started = self.call("POST", "/api/engine/dependencies/prepare?pj=" + self.pj,
                                    {"plan_id": plan["plan_id"], "impact_digest": plan["impact_digest"]})
        self.assertEqual((status, started["started"]), (200, True), started)
        # The answer is the record of the job just started, never the idle one.
        self.assertEqual(started["plan_id"], plan["plan_id"], started)
        self.assertNotEqual(started["state"], "idle", started)
        # While the install runs, a render is refused (the environment is
        # being changed); once it is done, the next render starts a worker.
        deadline = time.time() + 180
        while time.time() < deadline:
            status, body = self.render()
            if status == 200 or body.get("code") not in ("environment_mutating", "dependency_install_busy",
                                                          "dependency_preparation_required"):
                break
            time.sleep(0.5)
        self.assertEqual(status, 200, "\n".join(self.engine.err_lines[-30:]))
        self.assertTrue(self.loaded())
        r = subprocess.run([os.path.join(self.figs, ".venv", "bin", "python"), "-c", "import seaborn; print(seaborn.VALUE)"],
                           capture_output=True, text=True)
        self.assertEqual(r.stdout.strip(), "13", r.stderr)


class ComputedImport(GateCase):
    """A module imported by a computed name: the static scan cannot see it,
    the run fails for it and answers the single-package offer."""
    IMPORTS = "import importlib\nimportlib.import_module('sk' + 'learn')"

    def test_the_run_answers_the_single_package_offer(self):
        status, body = self.render()
        self.assertEqual(status, 500, body)
        self.assertEqual(body["code"], "missing_dependency", body)
        self.assertEqual(body["module"], "sklearn")
        self.assertEqual(body["install_route"], "installable", body)
        offer = body["dependency_repair"]
        self.assertEqual(offer["import_name"], "sklearn")
        self.assertEqual(offer["requirement"]["requirement"], "scikit-learn")
        self.assertEqual(offer["requirement"]["resolution_source"], "curated")
        self.assertEqual(offer["rounds_remaining"], 3)
        self.assertEqual(offer["targets"][-1]["kind"], "quorvel_managed")
        self.assertIs(offer["targets"][-1]["creates_environment"], True)
        self.assertNotIn("code", offer)
        self.assertTrue(self.loaded(), "the gate let the script through: nothing was missing statically")


class DeclaredPackageAbsent(GateCase):
    """A package the project declares and the interpreter lacks, imported
    only by a computed name: the plan is ready, and the message names it."""
    IMPORTS = "import importlib\nimportlib.import_module('qv' + 'demo')"

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.figs, "requirements.txt"), "w") as f:
            f.write("qvdemo>=1.0\n")

    def test_the_declared_package_is_named(self):
        status, body = self.render()
        self.assertEqual((status, body["code"]), (500, "dependency_preparation_required"), body)
        self.assertIn("没有：qvdemo。", body["error"])
        offer = body["dependency_preparation"]
        self.assertEqual(offer["plan"]["requirements"], ["qvdemo>=1.0"])
        self.assertEqual(offer["impact"]["installs"], ["qvdemo>=1.0"])
        self.assertEqual(offer["target_kind"], "quorvel_managed")
        self.assertEqual([t["kind"] for t in offer["targets"]], ["quorvel_managed"])
        self.assertFalse(self.loaded())


class CondaEnvironmentHasIt(GateCase):
    """Detection: the built-in runtime lacks a module that one of the
    user's Conda environments has; the environment is adopted before the
    worker starts, and the script runs there."""
    IMPORTS = "import qvactivated"

    def before_engine(self):
        super().before_engine()
        from environments_test import fake_conda_env
        python = fake_conda_env(self.root, "lab", 'export PYTHONPATH="$CONDA_PREFIX/activated-site"\n')
        package = os.path.join(os.path.dirname(os.path.dirname(python)), "activated-site", "qvactivated")
        os.makedirs(package)
        with open(os.path.join(package, "__init__.py"), "w") as f:
            f.write("__version__ = '1.2.3'\n")
        self.conda_python = python

    def test_the_environment_is_adopted_and_runs_the_script(self):
        status, body = self.render()
        self.assertEqual(status, 200, body)
        self.assertTrue(self.loaded())
        with open(os.path.join(self.config_dir, "config.json")) as f:
            record = json.load(f)["projects"][os.path.normpath(self.figs)]["environment"]
        self.assertEqual((record["trigger"], record["automatic"]), ("auto_detected", True), record)
        self.assertEqual(record["python"], self.conda_python)
        self.assertIn("自动检测：改用 " + self.conda_python + "（conda）", "\n".join(self.engine.err_lines))


def fake_root_install(folder, version, built_for):
    """A ROOT installation folder as detection looks for it: bin/thisroot.sh,
    the Python bindings in lib/ROOT, the version header and the Python
    minor it was built for. Its ROOT module reports the ROOTSYS it sees."""
    os.makedirs(os.path.join(folder, "bin"))
    with open(os.path.join(folder, "bin", "thisroot.sh"), "w") as f:
        f.write("# sourced by shells, never by the engine\n")
    package = os.path.join(folder, "lib", "ROOT")
    os.makedirs(package)
    with open(os.path.join(package, "__init__.py"), "w") as f:
        f.write("import os\nROOTSYS = os.environ.get('ROOTSYS', '')\n")
    with open(os.path.join(package, "_python_version.py"), "w") as f:
        f.write("_root_python_version = (%s)\n" % built_for.replace(".", ", "))
    os.makedirs(os.path.join(folder, "include"))
    with open(os.path.join(folder, "include", "RVersion.h"), "w") as f:
        f.write('#define ROOT_RELEASE "%s/%s"\n' % tuple(version.rsplit(".", 1)))


class RootOverlay(GateCase):
    """A script that imports ROOT, which no interpreter of the machine has:
    detection combines the interpreter with the ROOT installations found in
    the home folder, adopts the combination that imports ROOT with its
    overlay, and the worker runs the script under it. The newer
    installation was built for another Python and is never combined."""
    IMPORTS = ("import ROOT\n"
               "open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'rootsys.txt'), 'w')"
               ".write(ROOT.ROOTSYS)")

    def before_engine(self):
        super().before_engine()
        self.minor = subprocess.run([SYSTEM_PYTHON, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                    capture_output=True, text=True, check=True).stdout.strip()
        self.good = os.path.join(self.env["HOME"], "root_v6.30.04")
        fake_root_install(self.good, "6.30.04", self.minor)
        fake_root_install(os.path.join(self.env["HOME"], "root_v6.32.02"), "6.32.02", "3.9")

    def test_the_overlay_combination_is_adopted_and_runs_the_script(self):
        from render_test import Events
        events = Events(self.engine.port, self.jar)
        status, body = self.render()
        self.assertEqual(status, 200, body)
        self.assertTrue(self.loaded())
        with open(os.path.join(self.figs, "rootsys.txt")) as f:
            self.assertEqual(f.read(), self.good)
        with open(os.path.join(self.config_dir, "config.json")) as f:
            record = json.load(f)["projects"][os.path.normpath(self.figs)]["environment"]
        self.assertEqual((record["trigger"], record["automatic"]), ("auto_detected", True), record)
        self.assertEqual(record["env_overlay"], {"kind": "root", "root": self.good, "version": "6.30.04"})
        self.assertIn("（root_overlay，叠加 ROOT 6.30）", "\n".join(self.engine.err_lines))
        deadline = time.time() + 10
        adopted = []
        while time.time() < deadline and not adopted:
            with events.lock:
                adopted = [d for n, d in events.events if n == "engine.environment_adopted"]
            time.sleep(0.1)
        self.assertEqual([(d["source"], d["label"]) for d in adopted],
                         [("root_overlay", "Python %s + ROOT 6.30" % self.minor)])
        self.assertNotIn(self.env["HOME"], json.dumps(adopted))

        # The next render reuses the decision and its overlay.
        os.remove(os.path.join(self.figs, "rootsys.txt"))
        status, body = self.call("POST", "/api/engine/invalidate?pj=" + self.pj, {"id": "fig.pdf"})
        self.assertEqual(status, 200, body)
        status, body = self.render()
        self.assertEqual(status, 200, body)
        with open(os.path.join(self.figs, "rootsys.txt")) as f:
            self.assertEqual(f.read(), self.good)


class ProjectVenvWaitsForTheClick(GateCase):
    """The project's own venv is a candidate that the project controls: its
    interpreter may be any program the project ships, so planning a run
    (before the user clicks run) never starts it."""
    IMPORTS = "import qvonlyinvenv"

    def before_engine(self):
        super().before_engine()
        venv = os.path.join(self.figs, ".venv")
        os.makedirs(os.path.join(venv, "bin"))
        with open(os.path.join(venv, "pyvenv.cfg"), "w") as f:
            f.write("home = /usr/bin\ninclude-system-site-packages = true\nversion = 3.11.2\n")
        self.started = os.path.join(self.root, "venv-started.txt")
        python = os.path.join(venv, "bin", "python")
        with open(python, "w") as f:
            f.write('#!/bin/sh\necho "$@" >> %s\nexec %s "$@"\n' % (self.started, SYSTEM_PYTHON))
        os.chmod(python, 0o755)

    def test_planning_starts_nothing_the_project_controls(self):
        status, session = self.call("POST", "/api/engine/preparation-sessions?pj=" + self.pj, {"script": "fig.py"})
        self.assertEqual(status, 201, session)
        self.assertFalse(session["plan"]["environment"]["adoption"]["switched"], session["plan"]["environment"])
        if os.path.exists(self.started):
            with open(self.started) as f:
                self.fail("planning started the venv's interpreter: " + f.read())
        self.assertFalse(self.loaded())


class ProjectVenvCheckedAtTheClick(GateCase):
    """The project's own venv lacks a package the script declares and
    imports. Before the click on run the venv is never started, so a plan
    says a project check is pending; the click (a render) checks the venv
    and finds it cannot run the script either; a plan made after that asks
    the dependency question instead of waiting for a check already done."""
    IMPORTS = "import qvtoyv"

    def before_engine(self):
        super().before_engine()
        plain_venv(os.path.join(self.figs, ".venv"))
        with open(os.path.join(self.figs, "fig.py"), "r+") as f:
            text = f.read()
            f.seek(0)
            f.write('# /// script\n# dependencies = ["qvtoyv==1.0"]\n# ///\n' + text)
        with open(os.path.join(self.figs, "declared_only.py"), "w") as f:
            f.write('# /// script\n# dependencies = ["qvother==1.0"]\n# ///\n' + SCRIPT.format(imports="import importlib\nimportlib.import_module('qv' + 'other')"))

    def plan(self, script="fig.py"):
        status, session = self.call("POST", "/api/engine/preparation-sessions?pj=" + self.pj, {"script": script})
        self.assertIn(status, (200, 201), session)
        return session["plan"]

    def test_the_click_settles_the_pending_check(self):
        before = self.plan()["dependency_preparation"]
        self.assertTrue(before.get("project_check_pending"), before.get("user_environments"))
        venv = [e for e in before["user_environments"] if e["source"] == "project_venv"]
        self.assertEqual([(e["label"], e["checked"]) for e in venv], [(".venv", False)])
        status, body = self.render()
        self.assertEqual((status, body.get("code")), (500, "dependency_preparation_required"), body.get("error"))
        self.assertFalse(self.loaded())
        after = self.plan()
        offer = after["dependency_preparation"]
        self.assertNotIn("project_check_pending", offer, offer.get("user_environments"))
        self.assertEqual(after["required_input"]["code"], "dependency_preparation_required")
        venv = [e for e in offer["user_environments"] if e["source"] == "project_venv"]
        self.assertEqual([(e["checked"], e["satisfies"], e["missing"]) for e in venv], [(True, False, ["qvtoyv"])])

    def test_a_package_only_declared_leaves_no_check_to_wait_for(self):
        # Only a computed name imports it, so no environment can be shown
        # to have it:
        # checking the venv at the click would settle nothing, and the plan
        # asks the dependency question at once.
        planned = self.plan("declared_only.py")
        offer = planned["dependency_preparation"]
        self.assertEqual([g["distribution"] for g in offer["plan"]["declared_gaps"]], ["qvother"])
        self.assertNotIn("project_check_pending", offer, offer.get("user_environments"))
        self.assertEqual(planned["required_input"]["code"], "dependency_preparation_required")

class NothingMissing(GateCase):
    def test_the_gate_lets_the_script_through(self):
        status, body = self.render()
        self.assertEqual(status, 200, body)
        self.assertTrue(self.loaded())


if __name__ == "__main__":
    unittest.main()
