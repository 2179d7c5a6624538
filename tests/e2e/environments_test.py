"""Which interpreter renders a project, through the real engine: a project's
own .venv (made with `python3 -m venv --system-site-packages`), adopted at
first open in the legacy mode or after a missing module in the default
mode; explicit choices that fail loudly; a Conda environment of a fake
Conda installation whose activate.d variables reach the figure; a ROOT
installation laid over the interpreter of a script that imports ROOT;
interpreter facts recorded by one process and taken by the next only while
what they were read from is unchanged."""
import json
import os
import subprocess
import unittest

import fontcache
from engine import Engine
from harness import DEPS, EngineTestCase, ProjectEngineTestCase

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


# A hook in a venv's site folder: the first time the facts probe asks for the
# installed distributions, a package is installed into that folder, after
# the folder was read (the finder comes last): an install while the probe runs.
INSTALL_DURING_PROBE = """import os
import sys

SITE = os.path.dirname(os.path.abspath(__file__))


class Finder:
    def find_spec(self, *args, **kwargs):
        return None

    def find_distributions(self, *args, **kwargs):
        info = os.path.join(SITE, "probetools-1.0.dist-info")
        main = sys.modules.get("__main__")
        if hasattr(main, "_marker_env") and not os.path.isdir(info):
            os.makedirs(info)
            with open(os.path.join(info, "METADATA"), "w") as f:
                f.write("Metadata-Version: 2.1\\nName: probetools\\nVersion: 1.0\\n")
        return iter(())
"""

SHIM = '#!/bin/sh\nexec "$(cat %s)" "$@"\n'
# A launcher that starts the interpreter under its own name: the interpreter
# then gives the launcher's path as its own (sys.executable).
SHIM_UNDER_ITS_NAME = '#!/bin/bash\nexec -a "$0" "$(cat %s)" "$@"\n'
# A version manager's shim that notes each of its runs (a worker or another
# child) before it leads on.
LOGGING_SHIM = ('#!/bin/bash\ncase "$*" in *worker.py*) echo worker ;; *) echo other ;; esac >> %s\n'
                'exec %s "$@"\n')
PYENV_312 = "/root/.pyenv/versions/3.12.1/bin/python3"
# What asks a base interpreter for Python 3.12: the project's declaration
# and the failure of its run on Debian's 3.11.
REQUIRES_312 = '[project]\nname = "figs"\nrequires-python = ">=3.12,<3.13"\n'
FAILED_ON_311 = {"code": "python_out_of_range", "script": "fig.py", "env_python": "3.11.2"}
BROKEN_NUMPY = "raise ImportError('this numpy is a toy that cannot be imported')\n"


def write_project(figs):
    """The project of the recorded-facts suites: one figure script."""
    os.makedirs(figs)
    with open(os.path.join(figs, "fig.py"), "w") as f:
        f.write(SCRIPT.format(imports="", extra=""))
    with open(os.path.join(figs, "fig.pdf"), "wb") as f:
        f.write(b"%PDF-1.4\n")
    with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
        json.dump(REGISTRY, f)


def render_in(test, env, figs):
    """The render answer of a real engine with `env` for the project `figs`,
    which `test` sees open: (status, body, the engine's log)."""
    engine = Engine(env).wait_ready()
    try:
        jar = engine.sign_in()
        status, opened, _ = engine.json("POST", "/api/projects/open", body={"path": figs}, headers={"Cookie": jar})
        test.assertEqual(status, 200, opened)
        status, body, _ = engine.json("POST", "/api/engine/render?pj=" + opened["id"],
                                      body={"id": "fig.pdf", "patches": []}, headers={"Cookie": jar})
    finally:
        engine.stop()
    return status, body, "\n".join(engine.err_lines)


class RecordedFactsTest(EngineTestCase):
    """What one process measured of an interpreter (its target facts, whether
    it gives matplotlib) is recorded in the data folder and taken by a later
    process on the same folder only while everything it was read from is
    unchanged. Each case changes one such thing between two processes, and
    the later process must give what a fresh data folder gives: the facts
    of `quorvel-deps facts`, or the render answer of a real engine whose
    QUORVEL_WORKER_PYTHON is the interpreter."""

    def setUp(self):
        super().setUp()
        self.figs = os.path.join(self.root, "figs")
        write_project(self.figs)
        self.env["QUORVEL_ZUDIRUZ"] = "0"
        self.fresh = 0
        self.case_env = {}
        self.supervised = False

    def case_dir(self, name):
        path = os.path.join(self.root, "cases", name.replace(",", ""))
        os.makedirs(path)
        return path

    def site_of(self, venv):
        lib = os.path.join(venv, "lib")
        return os.path.join(lib, os.listdir(lib)[0], "site-packages")

    def user_site(self, python):
        return subprocess.run([python, "-c", "import site; print(site.getusersitepackages())"],
                              env=dict(self.env, **self.case_env),
                              capture_output=True, check=True, timeout=60).stdout.decode().strip()

    def new_data_dir(self):
        self.fresh += 1
        path = os.path.join(self.root, "fresh-%d" % self.fresh)
        fontcache.seed(path)
        return path

    def facts(self, python, data_dir):
        env = dict(self.env, QUORVEL_DATA_DIR=data_dir, **self.case_env)
        r = subprocess.run([DEPS, "facts", python], env=env, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def render(self, python, data_dir):
        env = dict(self.env, QUORVEL_DATA_DIR=data_dir, QUORVEL_WORKER_PYTHON=python, **self.case_env)
        if self.supervised:
            env.pop("QUORVEL_ZUDIRUZ")
        status, body, self.engine_log = render_in(self, env, self.figs)
        if status == 200:
            return (200,)
        self.assertIsInstance(body, dict, (status, body))
        return status, body.get("code"), body.get("error"), body.get("explicit")

    def recorded(self, kind, python):
        return self.record(kind, python) is not None

    def record(self, kind, python):
        with open(os.path.join(self.data_dir, "cache", "interpreter-facts.json")) as f:
            return json.load(f)["records"].get(kind + "|" + python)

    @staticmethod
    def moved_states(record):
        """What of a record's watched paths is no longer as it recorded
        them: what a later process that distrusts the record saw change."""
        if record is None:
            return "no record"
        moved = []
        identity = record.get("identity", {})
        inner = identity.get("interpreter")
        states = list(identity.get("watched", [])) + list(inner.get("folders", []) if isinstance(inner, dict) else [])
        for state in states:
            try:
                st = os.stat(state[0])
                now = [state[0], st.st_ino, st.st_mtime_ns, st.st_ctime_ns, st.st_size]
            except OSError:
                now = [state[0]]
            if now != state:
                moved.append((state, now))
        return moved

    # Each case makes its interpreter and gives (python, change): `change`
    # runs between the two processes (None: the change happens inside the
    # first process itself).

    def new_user_site(self, root):
        venv = os.path.join(root, "venv")
        make_venv(venv)
        python = os.path.join(venv, "bin", "python")
        user = self.user_site(python)
        self.assertFalse(os.path.exists(user))

        def change():
            # What `pip install --user` of a first package does: the user
            # site folder did not exist before.
            info = os.path.join(user, "labtools-1.0.dist-info")
            os.makedirs(info)
            with open(os.path.join(info, "METADATA"), "w") as f:
                f.write("Metadata-Version: 2.1\nName: labtools\nVersion: 1.0\n")
        return python, change

    def install_during_probe(self, root):
        venv = os.path.join(root, "venv")
        make_venv(venv)
        site = self.site_of(venv)
        with open(os.path.join(site, "qvinstall.py"), "w") as f:
            f.write(INSTALL_DURING_PROBE)
        with open(os.path.join(site, "qvinstall.pth"), "w") as f:
            f.write("import sys, qvinstall; sys.meta_path.append(qvinstall.Finder())\n")
        return os.path.join(venv, "bin", "python"), None

    def base_python(self, python, data_dir):
        """The base interpreter a Python version change picks for a project
        that asks for 3.12, with `python`'s folder first on the search path."""
        project = os.path.join(self.root, "pychange")
        os.makedirs(project, exist_ok=True)
        with open(os.path.join(project, "fig.py"), "w") as f:
            f.write(SCRIPT.format(imports="", extra=""))
        with open(os.path.join(project, "pyproject.toml"), "w") as f:
            f.write(REQUIRES_312)
        env = dict(self.env, QUORVEL_DATA_DIR=data_dir, PATH=os.path.dirname(python) + ":/usr/bin:/bin",
                   **self.case_env)
        env.pop("QUORVEL_WORKER_PYTHON", None)
        r = subprocess.run([DEPS, "python-change", project, "--failure", json.dumps(FAILED_ON_311)], env=env,
                           capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = json.loads(r.stdout.decode().strip().splitlines()[-1])
        return out["base_python"], out["plan"]

    def shim(self, root, first, second, text=SHIM, name="python"):
        selected = os.path.join(root, "selected")
        with open(selected, "w") as f:
            f.write(first)
        python = os.path.join(root, "shims", name)
        os.makedirs(os.path.dirname(python))
        with open(python, "w") as f:
            f.write(text % selected)
        os.chmod(python, 0o755)

        def change():
            with open(selected, "w") as f:
                f.write(second)
        return python, change

    def shim_between_venvs(self, root):
        a, b = os.path.join(root, "a"), os.path.join(root, "b")
        make_venv(a, system_site=False)
        make_venv(b, system_site=False)
        os.makedirs(os.path.join(self.site_of(b), "labtools-1.0.dist-info"))
        with open(os.path.join(self.site_of(b), "labtools-1.0.dist-info", "METADATA"), "w") as f:
            f.write("Metadata-Version: 2.1\nName: labtools\nVersion: 1.0\n")
        return self.shim(root, os.path.join(a, "bin", "python"), os.path.join(b, "bin", "python"))

    def shim_to_a_venv_without_matplotlib(self, root):
        a, b = os.path.join(root, "with"), os.path.join(root, "without")
        make_venv(a)
        make_venv(b, system_site=False)
        return self.shim(root, os.path.join(a, "bin", "python"), os.path.join(b, "bin", "python"))

    def shim_under_its_name(self, root):
        # Debian's 3.11, then a pyenv 3.12: both report the launcher's path.
        return self.shim(root, SYSTEM_PYTHON, PYENV_312, SHIM_UNDER_ITS_NAME)

    def shim_under_its_name_on_the_path(self, root):
        return self.shim(root, SYSTEM_PYTHON, PYENV_312, SHIM_UNDER_ITS_NAME, "python3")

    def broken_numpy_installed(self, root):
        venv = os.path.join(root, "venv")
        make_venv(venv)
        site = self.site_of(venv)

        def change():
            # What pip leaves of a toy distribution that ships numpy.py.
            with open(os.path.join(site, "numpy.py"), "w") as f:
                f.write(BROKEN_NUMPY)
            os.makedirs(os.path.join(site, "toynumpy-0.1.dist-info"))
            with open(os.path.join(site, "toynumpy-0.1.dist-info", "METADATA"), "w") as f:
                f.write("Metadata-Version: 2.1\nName: toynumpy\nVersion: 0.1\n")
        return os.path.join(venv, "bin", "python"), change

    def broken_numpy_in_new_user_site(self, root):
        venv = os.path.join(root, "venv")
        make_venv(venv)
        python = os.path.join(venv, "bin", "python")
        user = self.user_site(python)

        def change():
            os.makedirs(user)
            with open(os.path.join(user, "numpy.py"), "w") as f:
                f.write(BROKEN_NUMPY)
        return python, change

    def module_edited_in_place(self, root):
        # A change no recorded state shows: a module that a .pth file loads
        # at start is rewritten in place (its folder's entries stay as they
        # were), and from then on it blocks numpy.
        venv = os.path.join(root, "venv")
        make_venv(venv)
        site = self.site_of(venv)
        os.makedirs(os.path.join(site, "__pycache__"))
        with open(os.path.join(site, "qvhook.py"), "w") as f:
            f.write("# nothing yet\n")
        with open(os.path.join(site, "qvhook.pth"), "w") as f:
            f.write("import qvhook\n")

        def change():
            with open(os.path.join(site, "qvhook.py"), "r+") as f:
                f.write("import sys\nsys.modules['numpy'] = None\n")
        return os.path.join(venv, "bin", "python"), change

    def test_a_later_process_gives_the_fresh_answer_after_each_change(self):
        cases = [
            # name, interpreter and change, answer, kind of record, whether
            # the worker's failed import is what shows the change, whether
            # the workers run under the supervisor
            ("new user site", self.new_user_site, self.facts, "target_facts", False, False),
            ("install during the probe", self.install_during_probe, self.facts, "target_facts", False, False),
            ("shim switched", self.shim_between_venvs, self.facts, "target_facts", False, False),
            ("shim switched under the engine", self.shim_to_a_venv_without_matplotlib, self.render, "matplotlib",
             False, False),
            ("shim under its own name switched", self.shim_under_its_name, self.facts, "target_facts", False, False),
            ("shim under its own name switched, the base it gives", self.shim_under_its_name_on_the_path,
             self.base_python, "venv_python_version", False, False),
            ("shim under its own name switched under the engine", self.shim_under_its_name, self.render, "matplotlib",
             False, False),
            ("shim under its own name switched under the engine, supervised", self.shim_under_its_name, self.render,
             "matplotlib", False, True),
            ("broken numpy installed", self.broken_numpy_installed, self.render, "matplotlib", False, False),
            ("broken numpy in a new user site", self.broken_numpy_in_new_user_site, self.render, "matplotlib", False,
             False),
            ("module edited in place", self.module_edited_in_place, self.render, "matplotlib", True, False),
            ("module edited in place, supervised", self.module_edited_in_place, self.render, "matplotlib", True,
             True),
        ]
        for name, make, answer, kind, by_worker, supervised in cases:
            with self.subTest(name):
                # Each case has a user site folder of its own, not there yet.
                root = self.case_dir(name.replace(" ", "-"))
                self.case_env = {"PYTHONUSERBASE": os.path.join(root, "userbase")}
                self.supervised = supervised
                python, change = make(root)
                before = answer(python, self.data_dir)
                self.assertTrue(self.recorded(kind, python))
                if change is not None:
                    # The record answers while nothing changed.
                    self.assertEqual(answer(python, self.data_dir), before)
                    change()
                kept = self.record(kind, python)
                after = answer(python, self.data_dir)
                if answer == self.render:
                    self.assertEqual("import 不到 matplotlib，重新检查" in self.engine_log, by_worker,
                                     "%s\nrecord before the last process: %r\nits states that moved: %r"
                                     % (self.engine_log, kept, self.moved_states(kept)))
                self.assertNotEqual(after, before)
                self.assertEqual(after, answer(python, self.new_data_dir()))
                if answer == self.render:
                    self.assertEqual(after[1], "explicit_python_unusable", after)
                    self.assertEqual({k: after[3][k] for k in ("source", "python", "reason")},
                                     {"source": "env_override", "python": python, "reason": "no_matplotlib"})


class UnchangedMachineTest(EngineTestCase):
    """With a version manager's shim first on the search path, a later engine
    process on the same data folder over an unchanged machine starts the shim
    for nothing but the worker: what the earlier one recorded of it is
    checked with what that worker reports (the kernel asked what it runs).
    The shim notes its runs."""

    def setUp(self):
        super().setUp()
        self.figs = os.path.join(self.root, "figs")
        write_project(self.figs)
        self.runs = os.path.join(self.root, "shim-runs")
        self.shim = os.path.join(self.root, "shims", "python3")
        os.makedirs(os.path.dirname(self.shim))
        with open(self.shim, "w") as f:
            f.write(LOGGING_SHIM % (self.runs, SYSTEM_PYTHON))
        os.chmod(self.shim, 0o755)
        self.env["PATH"] = os.path.dirname(self.shim) + ":" + self.env.get("PATH", "/usr/bin:/bin")
        self.env["QUORVEL_ZUDIRUZ"] = "0"
        self.env.pop("QUORVEL_WORKER_PYTHON", None)

    def shim_runs(self):
        """The shim's runs so far ("worker" or "other", one line each), then
        none."""
        if not os.path.exists(self.runs):
            return []
        with open(self.runs) as f:
            lines = f.read().splitlines()
        os.remove(self.runs)
        return lines

    def render(self, env):
        status, body, log = render_in(self, env, self.figs)
        self.assertEqual(status, 200, (body, log))

    def test_a_later_engine_starts_the_shim_only_for_its_worker(self):
        cases = [
            # name, the worker's interpreter (None: the default chain's),
            # whether the worker runs under the supervisor
            ("the shim renders", self.shim, False),
            ("the shim renders, supervised", self.shim, True),
            ("the default chain renders", None, False),
        ]
        for name, worker_python, supervised in cases:
            with self.subTest(name):
                env = dict(self.env, QUORVEL_DATA_DIR=os.path.join(self.root, name.replace(" ", "-").replace(",", "")))
                fontcache.seed(env["QUORVEL_DATA_DIR"])
                if worker_python:
                    env["QUORVEL_WORKER_PYTHON"] = worker_python
                if supervised:
                    env.pop("QUORVEL_ZUDIRUZ")
                self.render(env)
                first = self.shim_runs()
                # The earlier process measured the shim (otherwise nothing
                # here would be recorded of it).
                self.assertIn("other", first)
                # Twice: a worker's report that confirmed nothing would drop
                # the records, and the next process would measure again.
                for later in range(2):
                    self.render(env)
                    self.assertEqual(self.shim_runs(), ["worker"] if worker_python else [], later)


if __name__ == "__main__":
    unittest.main()
