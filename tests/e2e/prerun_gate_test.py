"""The pre-run gate through the real engine and Debian's python3: a render of
a script whose import (a curated one) the interpreter lacks stops before any
worker starts and answers the preparation offer; a script the interpreter
can run renders."""
import json
import os
import subprocess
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


class ProjectVenvLacksPackages(GateCase):
    """The user chose the project's own venv, which lacks two packages the
    script imports."""
    IMPORTS = "import sklearn\nimport seaborn"

    def before_engine(self):
        super().before_engine()
        plain_venv(os.path.join(self.figs, ".venv"))
        os.makedirs(self.config_dir, exist_ok=True)
        record = {"automatic": False, "trigger": "user_selected", "module": "", "python_relative": ".venv/bin/python"}
        with open(os.path.join(self.config_dir, "config.json"), "w") as f:
            json.dump({"projects": {os.path.normpath(self.figs): {"environment": record}}}, f)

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


class NothingMissing(GateCase):
    def test_the_gate_lets_the_script_through(self):
        status, body = self.render()
        self.assertEqual(status, 200, body)
        self.assertTrue(self.loaded())


if __name__ == "__main__":
    unittest.main()
