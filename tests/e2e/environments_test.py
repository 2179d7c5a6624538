"""Which interpreter renders a project, through the real engine: a project's
own .venv (made with `python3 -m venv --system-site-packages`), adopted at
first open in the legacy mode or after a missing module in the default
mode; explicit choices that fail loudly; a Conda environment of a fake
Conda installation whose activate.d variables reach the figure; a ROOT
installation laid over the interpreter of a script that imports ROOT."""
import json
import os
import subprocess
import unittest

from harness import ProjectEngineTestCase

SYSTEM_PYTHON = "/usr/bin/python3"

# The figure's title says which interpreter drew it and what it saw.
SCRIPT = '''import os
import sys
{imports}
import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.set_title("prefix=" + sys.prefix + " marker=" + os.environ.get("QV_MARKER", "-") + " {extra}")
    fig.savefig("fig.pdf")
'''

REGISTRY = {"scripts": {"fig.py": {"entry": "main", "cost": "light", "stems": ["fig"]}}}

FAKE_CONDA = '''#!/bin/bash
[ "$1" = run ] || exit 9
shift
while [ "$1" = --no-capture-output ]; do shift; done
[ "$1" = --prefix ] || exit 8
prefix="$2"; shift 2
export CONDA_PREFIX="$prefix"
for f in "$prefix"/etc/conda/activate.d/*.sh; do [ -f "$f" ] && . "$f"; done
"$@"
'''


def fake_conda_env(test_root, name, activate_script):
    """An environment `name` of a fake Conda installation in the test's HOME,
    whose activation runs `activate_script`; its interpreter is the system
    one, linked."""
    root = os.path.join(test_root, "home", "miniconda3")
    env = os.path.join(root, "envs", name)
    for d in (os.path.join(root, "conda-meta"), os.path.join(root, "bin"), os.path.join(env, "conda-meta"),
              os.path.join(env, "bin"), os.path.join(env, "etc", "conda", "activate.d")):
        os.makedirs(d, exist_ok=True)
    conda = os.path.join(root, "bin", "conda")
    with open(conda, "w") as f:
        f.write(FAKE_CONDA)
    os.chmod(conda, 0o755)
    with open(os.path.join(env, "conda-meta", "history"), "w") as f:
        f.write("==> init <==\n")
    with open(os.path.join(env, "etc", "conda", "activate.d", "activate.sh"), "w") as f:
        f.write(activate_script)
    python = os.path.join(env, "bin", "python")
    os.symlink(SYSTEM_PYTHON, python)
    return python


def make_venv(path, system_site=True):
    args = [SYSTEM_PYTHON, "-m", "venv", "--without-pip"]
    if system_site:
        args.append("--system-site-packages")
    subprocess.run(args + [path], check=True)
    lib = os.path.join(path, "lib")
    return os.path.join(lib, os.listdir(lib)[0], "site-packages")


class EnvironmentCase(ProjectEngineTestCase):
    REGISTRY = REGISTRY
    IMPORTS = ""
    EXTRA = ""
    ENV = {}

    def setUp(self):
        self.FILES = {"fig.py": SCRIPT.format(imports=self.IMPORTS, extra=self.EXTRA), "fig.pdf": b"%PDF-1.4\n"}
        super().setUp()
        self.after_open()

    def after_open(self):
        pass

    def settings(self, cfg):
        os.makedirs(self.config_dir, exist_ok=True)
        with open(os.path.join(self.config_dir, "config.json"), "w") as f:
            json.dump(cfg, f)

    def stored_settings(self):
        with open(os.path.join(self.config_dir, "config.json")) as f:
            return json.load(f)

    def project_setting(self):
        projects = self.stored_settings().get("projects", {})
        return projects.get(os.path.normpath(self.figs_path()), {}).get("environment")

    def figs_path(self):
        return os.path.join(self.root, "figs")

    def render(self):
        return self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": "fig.pdf", "patches": []})

    def title_of(self, manifest):
        text = json.dumps(manifest, ensure_ascii=False)
        start = text.find("prefix=")
        self.assertGreaterEqual(start, 0, text[:2000])
        return text[start:text.find('"', start)]


class LegacyFirstOpenTest(EnvironmentCase):
    def after_open(self):
        make_venv(os.path.join(self.figs_path(), ".venv"))

    def before_engine(self):
        self.env["QUORVEL_ENV_ADOPTION"] = "legacy"

    def test_the_projects_venv_renders_and_is_remembered(self):
        status, body = self.render()
        self.assertEqual(status, 200, body)
        self.assertIn("prefix=" + os.path.join(self.figs_path(), ".venv"), self.title_of(body["manifest"]))
        record = self.project_setting()
        self.assertEqual(record["trigger"], "first_open", record)
        self.assertEqual(record["python_relative"], ".venv/bin/python")
        self.assertTrue(record["automatic"])
        self.assertEqual(len(record["generation"]), 16)


class DefaultModeSwitchTest(EnvironmentCase):
    """The built-in runtime lacks the module; the project's venv has it."""
    IMPORTS = "import qvonly"
    EXTRA = 'qvonly=" + qvonly.MARK + "'

    def after_open(self):
        site = make_venv(os.path.join(self.figs_path(), ".venv"))
        with open(os.path.join(site, "qvonly.py"), "w") as f:
            f.write("MARK = 'from-the-venv'\n")

    def test_a_missing_module_switches_to_the_projects_venv(self):
        status, body = self.render()
        self.assertEqual(status, 200, body)
        title = self.title_of(body["manifest"])
        self.assertIn("prefix=" + os.path.join(self.figs_path(), ".venv"), title)
        self.assertIn("qvonly=from-the-venv", title)
        record = self.project_setting()
        # The environment decision finds the venv before the first worker
        # starts, so the script never fails for the module.
        self.assertEqual(record["trigger"], "auto_detected", record)
        self.assertEqual(record["module"], "")
        self.assertEqual(record["python_relative"], ".venv/bin/python")
        self.assertTrue(record["automatic"])
        # The decision holds for the next render.
        status, body = self.render()
        self.assertEqual(status, 200, body)


class ExplicitMissingSettingTest(EnvironmentCase):
    def before_engine(self):
        self.settings({"worker": {"python": os.path.join(self.root, "gone", "bin", "python")}})

    def test_a_vanished_setting_fails_loudly(self):
        status, body = self.render()
        self.assertEqual(status, 500, body)
        self.assertEqual(body["code"], "explicit_python_unusable", body)
        self.assertEqual(body["explicit"]["source"], "configured")
        self.assertEqual(body["explicit"]["reason"], "missing")


class ExplicitVariableWithoutMatplotlibTest(EnvironmentCase):
    def before_engine(self):
        make_venv(os.path.join(self.root, "bare"), system_site=False)
        self.env["QUORVEL_WORKER_PYTHON"] = os.path.join(self.root, "bare", "bin", "python")

    def test_an_interpreter_without_matplotlib_is_refused(self):
        status, body = self.render()
        self.assertEqual(status, 500, body)
        self.assertEqual(body["code"], "explicit_python_unusable", body)
        self.assertEqual(body["explicit"]["source"], "env_override")
        self.assertEqual(body["explicit"]["reason"], "no_matplotlib")


class CondaActivationTest(EnvironmentCase):
    def before_engine(self):
        self.conda_python = fake_conda_env(self.root, "lab", "export QV_MARKER=lab-activated\n")
        self.settings({"projects": {os.path.normpath(self.figs_path()): {"environment": {
            "automatic": False, "trigger": "user_selected", "module": "", "python": self.conda_python}}}})

    def test_the_activation_variables_reach_the_figure(self):
        status, body = self.render()
        self.assertEqual(status, 200, body)
        self.assertIn("marker=lab-activated", self.title_of(body["manifest"]))
        # The delta lives in memory only: no capture file is left behind.
        results = os.path.join(self.data_dir, "probe-results")
        self.assertEqual(os.listdir(results) if os.path.isdir(results) else [], [])


class ActivatedProbeTest(EnvironmentCase):
    """The status's interpreter is a Conda environment whose activation puts
    a package on the path: the troubleshooting probe imports it as a
    worker would, through that activation."""

    def before_engine(self):
        python = fake_conda_env(self.root, "probe", 'export PYTHONPATH="$CONDA_PREFIX/activated-site"\n')
        package = os.path.join(os.path.dirname(os.path.dirname(python)), "activated-site", "qvactivated")
        os.makedirs(package)
        with open(os.path.join(package, "__init__.py"), "w") as f:
            f.write("__version__ = '1.2.3'\n")
        self.env["QUORVEL_WORKER_PYTHON"] = python

    def test_the_probe_runs_with_the_activation(self):
        status, data = self.call("GET", "/api/engine/environment?probe=qvactivated,matplotlib")
        self.assertEqual(status, 200, data)
        self.assertTrue(data["ok"], data)
        self.assertNotIn("imports_error", data)
        self.assertEqual(data["imports"]["qvactivated"], "1.2.3", data["imports"])
        self.assertTrue(data["imports"]["matplotlib"], data["imports"])


class RootOverlayTest(EnvironmentCase):
    IMPORTS = "import ROOT"
    EXTRA = 'root=" + ROOT.MARK + " sys=" + os.environ.get("ROOTSYS", "-") + "'

    def before_engine(self):
        root = os.path.join(self.root, "opt", "root_v6.38.02")
        os.makedirs(os.path.join(root, "bin"))
        with open(os.path.join(root, "bin", "thisroot.sh"), "w") as f:
            f.write("# never run\n")
        os.makedirs(os.path.join(root, "lib", "ROOT"))
        with open(os.path.join(root, "lib", "ROOT", "__init__.py"), "w") as f:
            f.write("MARK = 'pyroot-fake'\n")
        self.root_dir = root
        self.settings({"projects": {os.path.normpath(self.figs_path()): {"environment": {
            "automatic": False, "trigger": "user_selected", "module": "", "python": SYSTEM_PYTHON,
            "env_overlay": {"kind": "root", "root": root, "version": "6.38.02"}}}}})

    def test_the_overlay_makes_root_importable(self):
        status, body = self.render()
        self.assertEqual(status, 200, body)
        title = self.title_of(body["manifest"])
        self.assertIn("root=pyroot-fake", title)
        self.assertIn("sys=" + self.root_dir, title)


if __name__ == "__main__":
    unittest.main()
