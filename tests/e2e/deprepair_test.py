"""Dependency repair driven from outside through build/quorvel-deps: a pip
install job over the progress table (every snapshot one JSON line, as
engine.dependency carries it) into a real venv of the system Python from a
PEP 503 index on 127.0.0.1, with the one retry on the mirror after an
unreachable default index, a user's own index that is never overruled, a
refused requirement, an import that still fails, and the worker self-test."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD_DIR
from pipindex import Index, clean_env, dead_port, make_venv

DEPS = os.path.join(BUILD_DIR, "quorvel-deps")


class PipInstallJob(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quorvel-deprepair-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.python = make_venv(os.path.join(self.root, "venv"))
        self.mirror = Index(os.path.join(self.root, "mirror"))
        self.addCleanup(self.mirror.close)
        self.mirror.add_wheel("qvdemo", "1.0", "qvdemo", "VALUE = 42\n")
        self.mirror.add_wheel("qvbroken", "1.0", "qvbroken", "raise RuntimeError('broken at import')\n")
        self.dead = "http://127.0.0.1:%d/simple" % dead_port()

    def job(self, *args, code=0, **env):
        # One retry makes pip report a refused connection at all.
        env = clean_env(dict(os.environ, HOME=os.path.join(self.root, "home"),
                             QUORVEL_DATA_DIR=os.path.join(self.root, "data")), PIP_RETRIES="1", **env)
        r = subprocess.run([DEPS, "pip-install", "--python", self.python, *args], capture_output=True, env=env,
                           timeout=300)
        self.assertEqual(r.returncode, code, r.stderr.decode())
        return [json.loads(line) for line in r.stdout.decode().splitlines()]

    def test_unreachable_default_index_retries_once_on_the_mirror(self):
        snaps = self.job("--requirement", "qvdemo", "--import", "qvdemo",
                         PIP_INDEX_URL=self.dead, QUORVEL_PYPI_DEFAULT_INDEX=self.dead,
                         QUORVEL_PYPI_MIRROR_URL=self.mirror.url)
        states = [s["state"] for s in snaps]
        self.assertEqual(states[0], "installing")
        self.assertEqual(states[-2:], ["verifying", "done"])
        self.assertEqual(len({s["plan_id"] for s in snaps}), 1)
        sources = [s.get("pypi_source") for s in snaps if s.get("pypi_source")]
        self.assertEqual(sources[0], "pypi")
        self.assertEqual(sources[-1], "sorvik")
        final = snaps[-1]
        self.assertEqual(final["pypi_mirror"], self.mirror.url)
        note = "连不上默认的 Python 包源，改用 PyPI 镜像 %s 重试一次" % self.mirror.url
        self.assertIn("\n" + note + "\n", final["log"])
        self.assertIn("Looking in indexes: <index>", final["log"])
        self.assertNotIn("net_cause", final)
        self.assertEqual(final["result"], {"installed": {"qvdemo": "1.0"}})
        self.assertEqual(final["stage"], "verifying")
        # Every snapshot carries the whole log so far.
        logs = [s["log"] for s in snaps]
        self.assertTrue(all(b.startswith(a) for a, b in zip(logs, logs[1:])))
        # The package is there for the interpreter itself.
        out = subprocess.run([self.python, "-c", "import qvdemo; print(qvdemo.VALUE)"], capture_output=True,
                             text=True, env=clean_env(), timeout=60)
        self.assertEqual(out.stdout.strip(), "42")

    def test_a_users_own_index_is_never_overruled(self):
        user = "http://alice:s3cret@127.0.0.1:%d/simple" % dead_port()
        snaps = self.job("--requirement", "qvdemo", code=1, PIP_INDEX_URL=user,
                         QUORVEL_PYPI_DEFAULT_INDEX="https://pypi.org/simple",
                         QUORVEL_PYPI_MIRROR_URL=self.mirror.url)
        final = snaps[-1]
        self.assertEqual((final["state"], final["code"], final["net_cause"]),
                         ("failed", "dependency_network_unavailable", "user_source"))
        self.assertEqual(final["pypi_source"], "user_config")
        self.assertNotIn("pypi_mirror", final)
        self.assertEqual(self.mirror.requests, 0)
        text = json.dumps(snaps, ensure_ascii=False)
        self.assertNotIn("s3cret", text)

    def test_a_requirement_outside_the_strict_syntax_starts_nothing(self):
        for req in ["qvdemo; import os", "-r ../secrets.txt", "https://example.org/qvdemo-1.0-py3-none-any.whl"]:
            snaps = self.job("--requirement", req, code=1, PIP_INDEX_URL=self.mirror.url,
                             QUORVEL_PYPI_DEFAULT_INDEX=self.mirror.url)
            final = snaps[-1]
            self.assertEqual(final["code"], "package_requirement_invalid")
            self.assertEqual(final["error"], "需求串不合形状: '%s'" % req)
        self.assertEqual(self.mirror.requests, 0)

    def test_an_import_that_still_fails(self):
        snaps = self.job("--requirement", "qvbroken", "--import", "qvbroken", code=1,
                         PIP_INDEX_URL=self.mirror.url, QUORVEL_PYPI_DEFAULT_INDEX=self.mirror.url)
        final = snaps[-1]
        self.assertEqual((final["state"], final["code"]), ("failed", "dependency_import_still_failed"))
        self.assertEqual(final["error"], "qvbroken: RuntimeError: broken at import")
        self.assertEqual(final["stage"], "verifying")

    def test_a_name_the_index_lacks(self):
        snaps = self.job("--requirement", "qvabsent", code=1, PIP_INDEX_URL=self.mirror.url,
                         QUORVEL_PYPI_DEFAULT_INDEX=self.mirror.url)
        final = snaps[-1]
        self.assertEqual(final["code"], "dependency_not_found")
        self.assertEqual(final["not_found"], {"name": "qvabsent", "import_name": "", "source": ""})


class SelfTest(unittest.TestCase):
    def run_selftest(self, python):
        r = subprocess.run([DEPS, "selftest", "--python", python], capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_the_worker_captures_a_figure(self):
        self.assertEqual(self.run_selftest("/usr/bin/python3"), {"ok": True, "figures": 1})

    def test_without_matplotlib_the_self_test_fails(self):
        root = tempfile.mkdtemp(prefix="quorvel-selftest-venv-")
        self.addCleanup(shutil.rmtree, root, True)
        got = self.run_selftest(make_venv(os.path.join(root, "bare"), system_site=False))
        self.assertFalse(got["ok"])
        self.assertIn("matplotlib", got["detail"])


if __name__ == "__main__":
    unittest.main()
