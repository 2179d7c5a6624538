"""The joint dependency plan driven from outside through build/quorvel-deps
(`facts` and `plan`) on real interpreters: Debian's python3 with matplotlib,
a pyenv CPython without it, venvs, and fake interpreters that print noise
around the facts line; its digests recomputed with Python's json; and the
engine's environment check measuring the imports the static plan names."""
import glob
import hashlib
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import DepsToolCase, ProjectEngineTestCase
DEBIAN = "/usr/bin/python3"
ADAPTER = ["matplotlib>=3.8,<3.12", "numpy>=1.24,<3"]


def pyenv_313():
    root = os.environ.get("PYENV_ROOT") or "/root/.pyenv"
    found = sorted(glob.glob(os.path.join(root, "versions", "3.13.*", "bin", "python3")))
    return found[-1] if found else None


def debian(code):
    return subprocess.run([DEBIAN, "-c", code], capture_output=True, check=True, timeout=60).stdout.decode().strip()


def short_digest(value):
    return hashlib.sha256(json.dumps(value, sort_keys=True).encode()).hexdigest()[:16]


class PlanCase(DepsToolCase):
    @classmethod
    def setUpClass(cls):
        cls.shared = tempfile.mkdtemp(prefix="quorvel-depplan-")
        # An interpreter whose environment holds nothing: a venv without pip
        # (of the pyenv CPython when there is one).
        cls.empty = os.path.join(cls.shared, "empty-venv")
        subprocess.run([pyenv_313() or DEBIAN, "-m", "venv", "--without-pip", cls.empty], check=True, timeout=120)
        cls.empty_python = os.path.join(cls.empty, "bin", "python")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, True)

    def write(self, rel, text=""):
        return super().write(os.path.join("proj", rel), text)

    def tool(self, *args, code=0, cwd=None):
        return self.run_tool(*args, code=code, cwd=cwd)

    def plan(self, script="plot.py", python=None, target="quorvel_managed", *extra):
        return self.tool("plan", self.proj, script, "--python", python or self.empty_python, "--target", target, *extra)

    @staticmethod
    def classes(plan):
        return {c["module"]: c for c in plan["scan"]["classes"]}


class Facts(PlanCase):
    def test_real_interpreters(self):
        got = self.tool("facts", DEBIAN)
        self.assertEqual(list(got), ["python_version", "sys_platform", "platform_machine", "installed_count", "digest"])
        self.assertEqual(got["python_version"], debian("import platform; print(platform.python_version())"))
        self.assertEqual((got["sys_platform"], got["platform_machine"]), (sys.platform, platform.machine()))
        self.assertGreater(got["installed_count"], 10)
        self.assertEqual(len(got["digest"]), 16)
        self.assertEqual(self.tool("facts", self.empty_python)["installed_count"], 0)
        # An interpreter named relative to the folder the tool runs in is
        # the same interpreter (the probe itself runs in a scratch folder).
        self.assertEqual(self.tool("facts", "bin/python3", cwd="/usr"), got)
        self.assertEqual(self.tool("facts", os.path.join("empty-venv", "bin", "python"), cwd=self.shared),
                         self.tool("facts", self.empty_python))
        pyenv = pyenv_313()
        if pyenv:
            self.assertTrue(self.tool("facts", pyenv)["python_version"].startswith("3.13."))
        self.assertIsNone(self.tool("facts", os.path.join(self.root, "no-python")))
        # Nothing is left in the probe's scratch folders.
        self.assertEqual(os.listdir(os.path.join(self.root, "data", "cache", "probe")), [])

    def test_recorded_facts_hold_until_the_interpreter_or_its_packages_change(self):
        # Each run of the tool is a new process on the same data folder: the
        # facts an earlier one measured are taken while the interpreter and
        # its import folders are unchanged, and measured anew after an
        # install into its environment or an upgrade in place. The launcher
        # counts the measurements (a run with the facts probe), not the
        # short question of which interpreter it leads to.
        runs = os.path.join(self.root, "runs")
        python = os.path.join(self.root, "env-python")

        def install(comment):
            with open(python, "w") as f:
                f.write("#!/bin/sh\n# %s\ncase \"$*\" in *_marker_env*) echo run >> %s;; esac\nexec %s \"$@\"\n"
                        % (comment, runs, self.empty_python))
            os.chmod(python, 0o755)

        def count():
            with open(runs) as f:
                return len(f.read().splitlines())

        site = subprocess.run([self.empty_python, "-c", "import site; print(site.getsitepackages()[0])"],
                              capture_output=True, check=True, timeout=60).stdout.decode().strip()
        package = os.path.join(site, "labtools-1.0.dist-info")
        self.addCleanup(shutil.rmtree, package, True)
        install("3.13.1")
        first = self.tool("facts", python)
        self.assertEqual((first["installed_count"], count()), (0, 1))
        self.assertEqual((self.tool("facts", python), count()), (first, 1))
        os.makedirs(package)
        self.write(os.path.join(package, "METADATA"), "Metadata-Version: 2.1\nName: labtools\nVersion: 1.0\n")
        self.assertEqual((self.tool("facts", python)["installed_count"], count()), (1, 2))
        self.assertEqual(count(), 2)
        install("3.13.2, upgraded in place")
        self.assertEqual((self.tool("facts", python)["installed_count"], count()), (1, 3))
        self.assertEqual((self.tool("facts", python)["installed_count"], count()), (1, 3))

    def test_noise_around_the_line(self):
        def fake(name, body):
            path = os.path.join(self.root, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
            return path
        before = fake("before", "echo 'hello from a start-up hook'\nexec %s \"$@\"\n" % DEBIAN)
        after = fake("after", "%s \"$@\"\necho bye\n" % DEBIAN)
        self.assertEqual(self.tool("facts", before), self.tool("facts", DEBIAN))
        self.assertIsNone(self.tool("facts", after))
        # A plan on an interpreter that cannot be measured is blocked, and
        # still says what the script imports.
        self.write("plot.py", "import numpy\nimport my_lab_tools\n")
        got = self.plan(python=after)
        self.assertEqual(got["status"], "blocked")
        self.assertEqual([b["code"] for b in got["blocked"]], ["dependency_target_unavailable"])
        self.assertEqual([n["module"] for n in got["needed"]], ["numpy"])
        self.assertEqual(got["unknown"], ["my_lab_tools"])
        self.assertEqual(got["facts"], {})


class Plans(PlanCase):
    def test_only_unconditional_imports_are_needed(self):
        self.write("plot.py", "try:\n    import yaml\nexcept ImportError:\n    yaml = None\nimport numpy\n")
        got = self.plan()
        self.assertEqual(got["status"], "ready", got["blocked"])
        self.assertEqual([m["import_name"] for m in got["missing"]], ["numpy"])
        self.assertEqual(got["adapter"], ADAPTER)
        self.assertEqual([(p["module"], p["context"]) for p in got["possible"]], [("yaml", "optional")])
        self.assertEqual(got["facts"]["install"]["installed_count"], 2)
        venv = self.plan(target="project_venv")
        self.assertEqual((venv["status"], venv["adapter"], venv["requirements"]), ("ready", [], ["numpy"]))
        self.assertNotIn("install", venv["facts"])
        # Debian's python3 has numpy and matplotlib.
        self.write("plot.py", "import matplotlib\nimport numpy\n")
        got = self.plan(python=DEBIAN, target="project_venv")
        self.assertEqual(got["status"], "nothing_needed", got)
        versions = {s["import_name"]: s["installed_version"] for s in got["satisfied"]}
        self.assertEqual(versions["matplotlib"], debian("import matplotlib; print(matplotlib.__version__)"))
        # The same interpreter named relative to the folder the tool runs in.
        self.assertEqual(self.tool("plan", self.proj, "plot.py", "--python", "bin/python3", "--target", "project_venv",
                                   cwd="/usr"), got)

    def test_local_modules_and_unknown_names(self):
        self.write("lab_utils.py", "import pandas\n")
        self.write("plot.py", "import lab_utils\nimport my_lab_tools\n")
        got = self.plan(target="project_venv")
        pandas = [m for m in got["missing"] if m["import_name"] == "pandas"][0]
        self.assertEqual(pandas["via"], ["lab_utils.py"])
        self.assertEqual(got["unknown"], ["my_lab_tools"])
        self.assertEqual(got["origins"][0]["import_name"], "my_lab_tools")
        self.assertNotIn("my_lab_tools", json.dumps(got["requirements"]))
        self.write("plot.py", "def main():\n    import lab_utils\n")
        got = self.plan(target="project_venv")
        self.assertEqual(got["status"], "nothing_needed")
        self.assertEqual([(p["module"], p["context"]) for p in got["possible"]], [("pandas", "deferred")])

    def test_exclusive_providers(self):
        self.write("plot.py", "import cv2\n")
        self.write("requirements.txt", "opencv-python\nopencv-contrib-python\n")
        got = self.plan(target="project_venv")
        self.assertEqual(got["status"], "blocked")
        self.assertEqual(got["blocked"][0]["code"], "dependency_conflict")
        self.assertEqual(got["blocked"][0]["conflicts"][0]["reasons"],
                         ["mutually_exclusive_providers: opencv-contrib-python, opencv-python"])
        self.write("requirements.txt", "opencv-python-headless\n")
        got = self.plan(target="project_venv")
        self.assertEqual(got["status"], "ready")
        self.assertEqual([(m["import_name"], m["distribution"], m["resolution_source"]) for m in got["missing"]],
                         [("cv2", "opencv-python-headless", "project_declared")])
        self.assertEqual(got["requirements"], ["opencv-python-headless"])

    def test_groups_select_declarations(self):
        self.write("pyproject.toml", "[project]\nname = 'x'\ndependencies = ['numpy>=1.25']\n"
                                     "[project.optional-dependencies]\nplots = ['seaborn>=0.13']\n")
        self.write("plot.py", "import seaborn\n")
        got = self.plan(target="project_venv")
        self.assertEqual((got["requirements"], got["constraints"]), (["seaborn"], ["numpy>=1.25"]))
        self.assertEqual(got["selection"]["unselected_groups"], ["pyproject.toml:optional-dependencies.plots"])
        got = self.plan("plot.py", None, "project_venv", "--groups", "pyproject.toml:optional-dependencies.plots")
        self.assertEqual(got["requirements"], ["seaborn>=0.13"])
        self.assertIn("usage", self.tool("plan", self.proj, "plot.py", code=2))
        self.assertIn("usage", self.tool("plan", self.proj, "plot.py", "--python", DEBIAN, "--target", "system", code=2))

    def test_markers_are_the_targets(self):
        old = sorted(glob.glob(os.path.join(os.environ.get("PYENV_ROOT") or "/root/.pyenv",
                                            "versions", "3.8.*", "bin", "python3")))
        if not old:
            self.skipTest("no pyenv CPython 3.8 on this machine")
        venv = os.path.join(self.root, "venv-3.8")
        subprocess.run([old[-1], "-m", "venv", "--without-pip", venv], check=True, timeout=120)
        self.write("requirements.txt", 'tabulate; python_version < "3.10"\ntomli>=2; python_version >= "3.10"\n')
        self.write("plot.py", "import tabulate\nimport tomli\n")

        def skipped(plan):
            return [i["raw"] for i in plan["selection"]["skipped_marker"]]
        got = self.plan(python=os.path.join(venv, "bin", "python"), target="project_venv")
        self.assertEqual(skipped(got), ['tomli>=2; python_version >= "3.10"'])
        # Left without its declaration, tomli is a name no trusted table knows.
        self.assertEqual((got["requirements"], got["unknown"]), (["tabulate"], ["tomli"]))
        got = self.plan(target="project_venv")
        self.assertEqual(skipped(got), ['tabulate; python_version < "3.10"'])
        self.assertEqual((got["requirements"], got["unknown"]), (["tabulate", "tomli>=2"], []))
        # Without facts every marker holds.
        got = self.plan(python=os.path.join(self.root, "no-python"), target="project_venv")
        self.assertEqual((skipped(got), got["status"]), ([], "blocked"))
        self.assertEqual(len(got["selection"]["requirements"]), 2)

    def test_what_the_scan_sees(self):
        self.write("json.py")
        self.write("pkg/__init__.py", "from .sub import thing\n")
        self.write("pkg/sub.py", "import scipy\n")
        self.write("plot.py", "import json, pkg\nfrom . import sibling\nimport importlib\n"
                              "importlib.import_module('yaml')\nimportlib.import_module(name)\n"
                              "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    import pandas\n"
                              "import contextlib\nwith contextlib.suppress(ImportError):\n    import tqdm\n"
                              "import sys, os\nsys.path.insert(0, os.path.join(os.path.dirname(__file__), 'lib'))\n")
        got = self.plan(target="project_venv")
        scan, cls = got["scan"], self.classes(got)
        self.assertEqual((cls["json"]["bucket"], cls["json"]["resolution_status"], cls["json"]["shadowing"]),
                         ("local", "ambiguous", "stdlib"))
        self.assertEqual(cls["scipy"]["via"], ["pkg/sub.py"])
        self.assertEqual(cls["yaml"]["context"], "unconditional")
        self.assertEqual((cls["pandas"]["context"], cls["tqdm"]["context"]), ("type_checking", "optional"))
        self.assertEqual(scan["dynamic"], [{"module": "", "full": "name", "context": "dynamic", "lineno": 5, "via": ""}])
        codes = [(w["code"], w.get("path"), w.get("line")) for w in scan["warnings"]]
        self.assertIn(("relative_import_no_package", "plot.py", 2), codes)
        self.assertIn(("sys_path_modified", "plot.py", 13), codes)
        self.assertFalse(scan["search_complete"])
        self.assertEqual(sorted(m["import_name"] for m in got["missing"]), ["scipy", "yaml"])

    def test_bounds(self):
        script = "import sympy as sp\n"
        for k in range(30):
            self.write("m%02d.py" % k, "import pandas\n" if k == 29 else "")
            script += "import m%02d\n" % k
        self.write("plot.py", script)
        got = self.plan(target="project_venv")
        self.assertTrue(got["scan"]["truncated"])
        self.assertFalse(got["scan"]["search_complete"])
        self.assertEqual(got["unused"], [])
        self.assertNotIn("pandas", self.classes(got))
        self.assertEqual(got["status"], "ready")
        # Without the limit, the alias is unused and nothing is needed for it.
        self.write("plot.py", "import sympy as sp\n")
        got = self.plan(target="project_venv")
        self.assertEqual((got["unused"], got["status"]), (["sympy"], "nothing_needed"))
        # A cycle ends; a module at depth 4 is not read.
        self.write("a.py", "import b\n")
        self.write("b.py", "import a\nimport c\n")
        self.write("c.py", "import d\n")
        self.write("d.py", "import e\n")
        self.write("e.py", "import pandas\n")
        self.write("plot.py", "import a\n")
        got = self.plan(target="project_venv")
        self.assertNotIn("pandas", self.classes(got))
        self.assertTrue(got["scan"]["truncated"])

    def test_digests_are_pythons_json(self):
        self.write("requirements.txt", "numpy>=1.24\ntabulate\n")
        self.write("plot.py", "import numpy\nimport tabulate\n")
        got = self.plan(python=DEBIAN, target="project_venv")
        env = subprocess.run([DEBIAN, "-c", "import json, os, platform, sys\n"
                              "impl = sys.implementation\n"
                              "v = '%d.%d.%d' % impl.version[:3]\n"
                              "if impl.version.releaselevel != 'final':\n"
                              "    v += impl.version.releaselevel[0] + str(impl.version.serial)\n"
                              "print(json.dumps({'implementation_name': impl.name, 'implementation_version': v,\n"
                              "  'os_name': os.name, 'platform_machine': platform.machine(),\n"
                              "  'platform_release': platform.release(), 'platform_system': platform.system(),\n"
                              "  'platform_version': platform.version(),\n"
                              "  'python_full_version': platform.python_version(),\n"
                              "  'platform_python_implementation': platform.python_implementation(),\n"
                              "  'python_version': '.'.join(platform.python_version_tuple()[:2]),\n"
                              "  'sys_platform': sys.platform}))"],
                             capture_output=True, check=True).stdout
        env = json.loads(env)
        self.assertEqual(got["marker_env_digest"], short_digest(env))
        identity = {"target": "project_venv", "requirements": sorted(got["requirements"]),
                    "constraints": sorted(got["constraints"]), "adapter": got["adapter"], "hashes": {},
                    "env": {k: env[k] for k in ("python_version", "sys_platform", "platform_machine",
                                                "implementation_name")}}
        self.assertEqual(got["identity"], short_digest(identity))
        # The same project elsewhere has the same identity.
        other = os.path.join(self.root, "elsewhere", "deep", "copy")
        shutil.copytree(self.proj, other)
        again = self.tool("plan", other, "plot.py", "--python", DEBIAN, "--target", "project_venv")
        self.assertEqual(again["identity"], got["identity"])
        self.assertEqual(again["inputs_digest"], got["inputs_digest"])


class EnvironmentCheck(ProjectEngineTestCase):
    """The engine's environment check measures the imports that the static
    plan says the script needs, local modules followed."""
    FILES = {
        "plot.py": "import numpy\nimport lab_utils\nimport my_lab_tools\ntry:\n    import yaml\nexcept ImportError:\n"
                   "    pass\n",
        "lab_utils.py": "import pandas\n",
    }

    def test_coverage_modules_come_from_the_plan(self):
        status, result = self.call("POST", "/api/engine/environment/check",
                                   {"script": "plot.py", "coverage": True, "candidates": []})
        self.assertEqual(status, 200, result)
        self.assertEqual(result["coverage"]["modules"], ["numpy", "pandas", "my_lab_tools"])


if __name__ == "__main__":
    unittest.main()
