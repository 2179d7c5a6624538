"""A run refused for its Python version, through the real engine: on a
machine whose `python3` on PATH is a CPython 3.9 with matplotlib (a pyenv
3.9 venv with a matplotlib package in it) and no built-in runtime, no
worker is started on it and the run ends with
`project_env_unsupported_python`. From a browser window its remedy names the
user's checked 3.11 environment (a venv of /usr/bin/python3), adopting that
environment with the remedy's id and generation moves the project, and the
next run succeeds on it; from the desktop window the run changes the
project's Python by itself (a managed environment on /usr/bin/python3) and
runs again."""
import glob
import json
import os
import subprocess
import unittest

import wheelhouse
from prep_retries_test import SessionCase, SidecarCase

SYSTEM_PYTHON = "/usr/bin/python3"

PLOT = '''import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
plt.plot([3, 1, 2])
plt.savefig("plot.png")
'''


def pyenv_39():
    root = os.environ.get("PYENV_ROOT") or "/root/.pyenv"
    found = sorted(glob.glob(os.path.join(root, "versions", "3.9.*", "bin", "python3.9")))
    return found[-1] if found else None


def version_of(python):
    return subprocess.run([python, "-c", "import platform; print(platform.python_version())"],
                          capture_output=True, text=True, check=True).stdout.strip()


def venv_with_matplotlib(base, folder):
    """A venv of `base` whose site folder holds an installed matplotlib (a
    package with its distribution record): it imports, and the dependency
    plan finds it installed."""
    subprocess.run([base, "-m", "venv", "--without-pip", folder], check=True, timeout=120)
    (site,) = glob.glob(os.path.join(folder, "lib", "python3.*", "site-packages"))
    os.makedirs(os.path.join(site, "matplotlib"))
    with open(os.path.join(site, "matplotlib", "__init__.py"), "w") as f:
        f.write("__version__ = '3.8.0'\n")
    info = os.path.join(site, "matplotlib-3.8.0.dist-info")
    os.makedirs(info)
    with open(os.path.join(info, "METADATA"), "w") as f:
        f.write("Metadata-Version: 2.1\nName: matplotlib\nVersion: 3.8.0\n")
    with open(os.path.join(info, "top_level.txt"), "w") as f:
        f.write("matplotlib\n")
    with open(os.path.join(info, "RECORD"), "w") as f:
        f.write("matplotlib/__init__.py,,\n")
    return os.path.join(folder, "bin", "python3")


class UnsupportedPythonCase(SessionCase):
    FILES = {"plot.py": PLOT}

    def before_engine(self):
        base = pyenv_39()
        if not base:
            self.skipTest("no pyenv CPython 3.9 on this machine")
        self.old_version = version_of(base)
        self.old = venv_with_matplotlib(base, os.path.join(self.root, "py39"))
        # The machine's own 3.11, where the user keeps another environment.
        self.good = os.path.join(self.env["HOME"], ".pyenv", "versions", "figs")
        subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--without-pip", "--system-site-packages", self.good],
                       check=True, timeout=120)
        self.good_version = version_of(os.path.join(self.good, "bin", "python3"))
        no_runtime = os.path.join(self.root, "no-runtime")
        os.makedirs(no_runtime)
        # A login shell that names no interpreter.
        shell = os.path.join(self.root, "quiet-shell")
        with open(shell, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(shell, 0o755)
        self.env.update({"PATH": os.path.dirname(self.old) + ":/usr/bin:/bin", "QUORVEL_RUNTIME_DIR": no_runtime,
                         "SHELL": shell})
        for key in ("PYENV_ROOT", "QUORVEL_WORKER_PYTHON", "ZR_WORKER_PYTHON", "QUORVEL_ENV_ADOPTION",
                    "CONDA_PREFIX", "VIRTUAL_ENV"):
            self.env.pop(key, None)


class UnsupportedPythonRemedy(UnsupportedPythonCase):
    def test_the_run_is_refused_and_the_remedy_moves_the_project(self):
        # The user checks the machine's environments (the environment panel).
        status, checked = self.call("POST", "/api/engine/environment/check?pj=" + self.pj, {"scope": "all"})
        self.assertEqual(status, 200, checked)
        figs = [c for c in checked["recommendation"]["candidates"] if c["name"] == "figs"]
        self.assertEqual([c["status"] for c in figs], ["healthy"], checked)

        rep = self.session("plot.py")
        status, data = self.claim(rep, "run")
        self.assertEqual(status, 202, data)
        rep = self.settle(rep["session_id"])
        # No worker started on 3.9: the run is refused with the version code.
        self.assertEqual(rep["outcome"], {"kind": "failed", "code": "project_env_unsupported_python"}, rep)
        error = rep["result"]["error"]
        self.assertEqual(error["params"], {"python_version": self.old_version, "env_python": self.old_version})
        self.assertIn(self.old_version, error["message"])
        self.assertEqual([(h["outcome"], h["code"]) for h in rep["attempt_history"]],
                         [("failed", "project_env_unsupported_python")])
        self.assertIsNone(rep["python_change"])  # a browser run never changes Python by itself
        self.assertFalse(os.path.exists(os.path.join(self.figs, "plot.png")))
        # The remedy: switch to the user's checked 3.11 environment.
        self.assertEqual(rep["remedy"], {"kind": "change_python", "from": self.old_version, "to": "3.11",
                                         "env": {"id": figs[0]["id"], "generation": figs[0]["generation"],
                                                 "name": "figs", "version": self.good_version}}, rep["remedy"])

        # The click: the project adopts that environment.
        env = rep["remedy"]["env"]
        status, adopted = self.call("PATCH", "/api/engine/environment?pj=" + self.pj,
                                    {"scope": "project", "candidate": env["id"], "expected_generation": env["generation"]})
        self.assertEqual(status, 200, adopted)
        self.assertEqual(adopted["project"]["consent"], "confirmed")

        # The next run succeeds on it.
        rep = self.session("plot.py")
        status, data = self.claim(rep, "run")
        self.assertEqual(status, 202, data)
        rep = self.settle(rep["session_id"])
        self.assertEqual(rep["outcome"], {"kind": "succeeded"}, json.dumps(rep, ensure_ascii=False)[:3000])
        # The worker's own report: it ran on the adopted 3.11.
        self.assertEqual(rep["result"]["receipt"]["runtime"]["python_version"], self.good_version)
        self.assertEqual(rep["environment"]["decided_by"], "user")
        self.assertEqual([c["stem"] for c in rep["captured"]], ["plot"])
        self.assertIsNone(rep["remedy"])




class UnsupportedPythonSupervised(UnsupportedPythonCase):
    """The supervisor's sessions refuse it the same way, without falling back
    to a direct session."""
    SUPERVISED = True

    def test_the_supervised_start_is_refused_too(self):
        rep = self.session("plot.py")
        status, data = self.claim(rep, "run")
        self.assertEqual(status, 202, data)
        rep = self.settle(rep["session_id"])
        self.assertEqual(rep["outcome"], {"kind": "failed", "code": "project_env_unsupported_python"}, rep)
        self.assertEqual(rep["result"]["error"]["params"]["python_version"], self.old_version)
        log = "\n".join(self.engine.err_lines)
        self.assertEqual(log.count("不在支持范围内，不起 worker"), 1, log)
        self.assertNotIn("回退到 Python 渲染池", log)
        # The same engine's supervisor runs the script once the project uses 3.11.
        status, checked = self.call("POST", "/api/engine/environment/check?pj=" + self.pj, {"scope": "all"})
        self.assertEqual(status, 200, checked)
        (figs,) = [c for c in checked["recommendation"]["candidates"] if c["name"] == "figs"]
        status, adopted = self.call("PATCH", "/api/engine/environment?pj=" + self.pj,
                                    {"scope": "project", "candidate": figs["id"], "expected_generation": figs["generation"]})
        self.assertEqual(status, 200, adopted)
        rep = self.session("plot.py")
        self.claim(rep, "run")
        rep = self.settle(rep["session_id"])
        self.assertEqual(rep["outcome"], {"kind": "succeeded"}, rep)
        self.assertEqual(rep["result"]["receipt"]["control_plane"], "zudiruz")

class DesktopPythonChange(SidecarCase, UnsupportedPythonCase):
    """From the desktop window, with an interpreter the machine chose: the
    refused run changes the project's Python by itself (a managed
    environment on Debian's 3.11, its packages from an index on 127.0.0.1)
    and runs again."""
    FILES = {"plot.py": PLOT}

    @classmethod
    def setUpClass(cls):
        cls.index = wheelhouse.PackageIndex(wheelhouse.debian_wheels(wheelhouse.wheel_cache()))

    @classmethod
    def tearDownClass(cls):
        cls.index.stop()

    def before_engine(self):
        UnsupportedPythonCase.before_engine(self)
        for key in [k for k in self.env if k.startswith("PIP_")]:
            self.env.pop(key)
        self.env.update({"PIP_CONFIG_FILE": os.devnull, "PIP_INDEX_URL": self.index.url,
                         "QUORVEL_PYPI_DEFAULT_INDEX": self.index.url, "PIP_DEFAULT_TIMEOUT": "20"})

    def test_the_refused_run_changes_python_and_runs_again(self):
        rep = self.session("plot.py")
        status, data = self.claim(rep, "run")
        self.assertEqual(status, 202, data)
        rep = self.settle(rep["session_id"], timeout=600)
        self.assertEqual(rep["outcome"], {"kind": "succeeded"}, json.dumps(rep, ensure_ascii=False)[:3000])
        hist = rep["attempt_history"]
        self.assertEqual(len(hist), 3, hist)
        self.assertEqual((hist[0]["seq"], hist[0]["outcome"], hist[0]["code"]),
                         (1, "failed", "project_env_unsupported_python"))
        minor = ".".join(self.old_version.split(".")[:2])
        self.assertEqual(hist[1], {"kind": "python_changed", "run": 1, "from": minor, "to": "3.11", "base": "system",
                                   "download_bytes": 0, "outcome": "succeeded", "code": ""})
        self.assertEqual((hist[2]["run"], hist[2]["seq"], hist[2]["cause"], hist[2]["outcome"]),
                         (1, 2, "python_changed", "succeeded"), hist[2])
        self.assertIn("interpreter", hist[2]["changed"])
        self.assertEqual((rep["python_change"]["state"], rep["python_change"]["from"], rep["python_change"]["to"]),
                         ("done", minor, "3.11"))
        self.assertIsNone(rep["remedy"])
        # The rerun's worker ran in the project's new managed environment on 3.11,
        # whose matplotlib came from the loopback index.
        receipt = rep["result"]["receipt"]
        self.assertEqual(receipt["python_source"], "managed_project_env")
        self.assertEqual(receipt["runtime"]["python_version"], self.good_version)
        self.assertTrue(any("/files/matplotlib-" in r for r in self.index.requests), self.index.requests)
        (manifest,) = glob.glob(os.path.join(self.data_dir, "environments", "*", "environment.json"))
        with open(manifest) as f:
            m = json.load(f)
        self.assertTrue(m["generations"][m["active"]]["python_version"].startswith("3.11"), m)

    def test_a_native_run_is_refused_before_it_starts(self):
        rep = self.session("plot.py", execution="native")
        status, data = self.claim(rep, "run")
        self.assertEqual(status, 202, data)
        rep = self.settle(rep["session_id"], timeout=600)
        first = rep["attempt_history"][0]
        self.assertEqual((first["profile"], first["outcome"], first["code"]),
                         ("native", "failed", "project_env_unsupported_python"), rep["attempt_history"])

if __name__ == "__main__":
    unittest.main()
