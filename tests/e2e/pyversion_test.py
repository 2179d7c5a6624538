"""The Python version change through build/quorvel-deps: a project whose
pyproject.toml asks for 3.11 failed on a pyenv 3.12; the plan moves it to
Debian's python3 (3.11), and carrying it out builds a managed generation on
that base from a package index on 127.0.0.1 (the wheels of wheelhouse.py)."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD_DIR
import wheelhouse

DEPS = os.path.join(BUILD_DIR, "quorvel-deps")
PYENV_312 = "/root/.pyenv/versions/3.12.1/bin/python3.12"

SCRIPT = '''import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots()
    fig.savefig("fig.png")
'''


class PythonChange(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wheels = wheelhouse.debian_wheels(wheelhouse.wheel_cache())
        cls.index = wheelhouse.PackageIndex(cls.wheels)

    @classmethod
    def tearDownClass(cls):
        cls.index.stop()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quorvel-pychange-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.proj = os.path.join(self.root, "proj")
        os.makedirs(self.proj)
        with open(os.path.join(self.proj, "fig.py"), "w") as f:
            f.write(SCRIPT)
        with open(os.path.join(self.proj, "pyproject.toml"), "w") as f:
            f.write('[project]\nname = "figs"\nrequires-python = ">=3.11,<3.12"\n')
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
        self.env.update({"HOME": self.root, "QUORVEL_DATA_DIR": os.path.join(self.root, "data"),
                         "QUORVEL_CONFIG_DIR": os.path.join(self.root, "config"),
                         "PATH": "/usr/local/bin:/usr/bin:/bin", "PIP_INDEX_URL": self.index.url,
                         "QUORVEL_PYPI_DEFAULT_INDEX": self.index.url})
        self.env.pop("QUORVEL_WORKER_PYTHON", None)

    def change(self, failure, *extra, env=None):
        r = subprocess.run([DEPS, "python-change", self.proj, "--failure", json.dumps(failure), *extra],
                           env=env or self.env, capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout.strip().splitlines()[-1])

    def failure(self):
        # What the failed attempt on the pyenv interpreter reported.
        version = subprocess.run([PYENV_312, "-c", "import platform; print(platform.python_version())"],
                                 capture_output=True, text=True, check=True).stdout.strip()
        return {"code": "python_out_of_range", "script": "fig.py", "env_python": version}

    def test_plan_and_change_to_the_system_311(self):
        out = self.change(self.failure())
        self.assertEqual(out["plan"], {"from": "3.12", "to": "3.11", "base": "system", "download_bytes": 0})
        self.assertEqual(os.path.realpath(out["base_python"]), os.path.realpath("/usr/bin/python3.11"))

        out = self.change(self.failure(), "--apply")
        self.assertEqual(out["result"], {"ok": True, "code": "", "to": "3.11"}, out)
        self.assertEqual(out["stages"][0], "preparing")
        self.assertIn("installing", out["stages"])
        self.assertIn("verifying", out["stages"])
        # The project's managed environment now has an active generation on 3.11.
        envs = os.path.join(self.root, "data", "environments")
        (fp,) = os.listdir(envs)
        with open(os.path.join(envs, fp, "environment.json")) as f:
            manifest = json.load(f)
        active = manifest["active"]
        self.assertTrue(manifest["generations"][active]["python_version"].startswith("3.11"), manifest)
        py = os.path.join(envs, fp, "envs", active, "bin", "python")
        r = subprocess.run([py, "-c", "import sys, matplotlib; print('%d.%d' % sys.version_info[:2])"],
                           capture_output=True, text=True)
        self.assertEqual(r.stdout.strip(), "3.11", r.stderr)
        self.assertIn("/files/matplotlib-3.8.0-", " ".join(self.index.requests))

    def test_a_change_that_cannot_reach_the_index_leaves_no_half_built_environment(self):
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            dead = "http://127.0.0.1:%d/simple" % s.getsockname()[1]
        env = dict(self.env, PIP_INDEX_URL=dead, QUORVEL_PYPI_DEFAULT_INDEX=dead, PIP_RETRIES="0", PIP_TIMEOUT="2")
        out = self.change(self.failure(), "--apply", env=env)
        self.assertFalse(out["result"]["ok"], out)
        self.assertIn("installing", out["stages"], out)
        envs = os.path.join(self.root, "data", "environments")
        self.assertEqual(os.listdir(envs) if os.path.isdir(envs) else [], [], "nothing of the attempt is left")

    def test_no_plan_when_switched_off_or_the_failing_version_fits(self):
        env = dict(self.env, QUORVEL_AUTO_PYTHON_CHANGE=" Off ")
        self.assertIsNone(self.change(self.failure(), env=env)["plan"])
        fits = dict(self.failure(), env_python="3.11.2")
        self.assertIsNone(self.change(fits)["plan"])
        self.assertFalse(os.path.exists(os.path.join(self.root, "data", "environments")), "planning writes nothing")


if __name__ == "__main__":
    unittest.main()
