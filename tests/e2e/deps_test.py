"""The static dependency analysis driven from outside through build/quorvel-deps,
and the engine's failure conversion asking it about a missing module."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD_DIR, ProjectEngineTestCase

DEPS = os.path.join(BUILD_DIR, "quorvel-deps")


class Tool(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quorvel-deps-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.proj = os.path.join(self.root, "proj")
        os.makedirs(self.proj)

    def write(self, rel, text=""):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def run_tool(self, *args, code=0):
        env = dict(os.environ, HOME=self.home)
        r = subprocess.run([DEPS, *args], capture_output=True, env=env, timeout=60)
        self.assertEqual(r.returncode, code, r.stderr)
        if code:
            self.assertEqual(r.stdout, b"")
            return r.stderr.decode()
        lines = r.stdout.decode().splitlines()
        self.assertEqual(len(lines), 1, r.stdout)
        return json.loads(lines[0])

    def test_resolve_and_suggest(self):
        pil = self.run_tool("resolve", self.proj, "PIL")
        self.assertEqual(list(pil), ["import_name", "distribution", "specifier", "requirement", "resolution_source",
                                     "confidence", "installable"])
        self.assertEqual((pil["distribution"], pil["specifier"], pil["resolution_source"]), ("Pillow", "", "curated"))
        self.assertIsNone(self.run_tool("resolve", self.proj, "my_lab_tools"))
        self.write("proj/analysis/requirements.txt", "Pillow>=10 ; python_version >= '3.8'\nmy-lab-tools==2.0\n")
        got = self.run_tool("resolve", self.proj, "PIL", "--script", "analysis/plot.py")
        self.assertEqual((got["distribution"], got["specifier"], got["resolution_source"], got["requirement"]),
                         ("Pillow", ">=10", "project_declared", "Pillow>=10"))
        got = self.run_tool("resolve", self.proj, "my_lab_tools", "--script", "analysis/plot.py")
        self.assertEqual((got["distribution"], got["specifier"], got["installable"]), ("my_lab_tools", "==2.0", True))
        # The declaration beside another script does not count for a script in the root.
        self.assertIsNone(self.run_tool("resolve", self.proj, "my_lab_tools", "--script", "plot.py"))
        self.assertIsNone(self.run_tool("resolve", self.proj, "os"))
        self.assertIsNone(self.run_tool("resolve", self.proj, "PIL.Image"))
        for name, want in [("my_lab_tools", "my-lab-tools"), ("pil", ""), ("pillow", ""), ("numpy", ""),
                           ("ROOT", ""), ("json", ""), ("_private", "")]:
            self.assertEqual(self.run_tool("suggest", name), want, name)

    def test_find_follows_the_search_path_and_guards_links(self):
        self.write("proj/sub/plot.py",
                   "import sys, os\nsys.path.insert(0, os.path.join(os.path.dirname(__file__), 'lib'))\n"
                   "import helper\n")
        self.write("proj/sub/lib/helper.py")
        self.write("proj/utils/__init__.py")
        self.write("proj/utils.py")
        self.write("proj/sub/json.py")
        self.write("outside/pkg/__init__.py")
        os.symlink(os.path.join(self.root, "outside", "pkg"), os.path.join(self.proj, "linked"))
        found = self.run_tool("find", self.proj, "sub/plot.py", "helper")
        self.assertEqual((found["kind"], found["hit_kind"], found["path"], found["blocked"], found["root"]),
                         ("found", "module", "sub/lib/helper.py", "", "sys_path_literal"))
        found = self.run_tool("find", self.proj, "sub/plot.py", "utils")
        self.assertEqual((found["hit_kind"], found["path"], found["root"]), ("package", "utils/__init__.py",
                                                                             "project_root"))
        self.assertEqual(self.run_tool("find", self.proj, "sub/plot.py", "json")["kind"], "wrapper_shadow")
        self.assertEqual(self.run_tool("find", self.proj, "sub/plot.py", "json", "--profile", "bare")["kind"], "found")
        self.assertTrue(self.run_tool("find", self.proj, "sub/plot.py", "Utils")["near_miss"])
        linked = self.run_tool("find", self.proj, "sub/plot.py", "linked")
        self.assertEqual((linked["hit_kind"], linked["blocked"]), ("package", "outside_project"))
        linked = self.run_tool("find", self.proj, "sub/plot.py", "linked", "--no-follow")
        self.assertEqual(linked["blocked"], "redirect")
        self.assertIn("usage", self.run_tool("find", self.proj, "sub/plot.py", "x", "--profile", "odd", code=2))

    def test_shadow(self):
        self.write("proj/celerite/__init__.py", "from .celerite_version import __version__\n")
        error = self.write("error.txt",
                           "Traceback (most recent call last):\n"
                           '  File "%s", line 1, in <module>\n' % os.path.join(self.proj, "plot.py") +
                           "ModuleNotFoundError: No module named 'celerite.celerite_version'\n")
        got = self.run_tool("shadow", "--error-file", error, "--root", self.proj, "--late-root", self.proj)
        self.assertEqual((got["kind"], got["relation"], got["search_order"], got["project_path"]),
                         ("regular", "missing_submodule", "before_site", "celerite/"))
        self.assertIn("installing a package named `celerite` with pip will NOT change this", got["note"])
        scripts = os.path.join(self.proj, "scripts")
        os.makedirs(scripts)
        self.assertIsNone(self.run_tool("shadow", "--error-file", error, "--root", scripts, "--late-root", self.proj))
        top = self.write("top.txt", "ModuleNotFoundError: No module named 'celerite'\n")
        self.assertIsNone(self.run_tool("shadow", "--error-file", top, "--root", self.proj))
        self.run_tool("shadow", "--root", self.proj, code=2)
        self.run_tool("nothing", code=2)


MISSING_STDLIB = '''import matplotlib.pyplot as plt
import _pyrepl


def main():
    fig, ax = plt.subplots()
    fig.savefig("never.png")
'''


class MissingStandardModule(ProjectEngineTestCase):
    """A standard module of CPython 3.13 that the render runtime (Debian's
    3.11) lacks is no install offer: the engine knows it as a standard module."""
    FILES = {"newer.py": MISSING_STDLIB}

    def test_trial_run_names_a_standard_module(self):
        status, r = self.call("POST", "/api/registry/probe?pj=" + self.pj, {"script": "newer.py"}, timeout=300)
        self.assertEqual(status, 200, r)
        self.assertEqual(r["error"]["code"], "missing_dependency", r)
        self.assertEqual(r["error"]["params"]["module"], "_pyrepl")
        self.assertEqual(r["error"]["install_route"], "stdlib_missing", r)
        self.assertNotIn("dependency_repair", r["error"])


if __name__ == "__main__":
    unittest.main()
