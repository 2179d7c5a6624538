"""The static dependency analysis driven from outside through build/quorvel-deps
(declared intents; the static index of real venvs with wheels written here,
a real editable install with its finder module, a fake conda prefix and
damaged metadata), the engine's project scan reading the declarations, and
the engine's failure conversion asking it about a missing module."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import zipfile

from harness import BUILD_DIR, DepsToolCase as ToolCase, ProjectEngineTestCase


class Tool(ToolCase):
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
        self.assertIn("usage", self.run_tool("find", self.proj, "sub/plot.py", "x", "--cwd", "sub", code=2))

    def test_find_for_a_module_entry(self):
        # `python -m tools.run` from the folder `apps`: the working folder is
        # the one root, the entry's own literal roots count, and a working
        # folder that leaves the project gives no roots at all.
        self.write("proj/apps/tools/__init__.py")
        self.write("proj/apps/tools/run.py",
                   "import sys, os\nsys.path.append(os.path.join(os.path.dirname(__file__), 'vendor'))\n")
        self.write("proj/apps/tools/vendor/vendored.py")
        self.write("proj/apps/helper.py")
        self.write("proj/helper2.py")
        found = self.run_tool("find", self.proj, "tools.run", "helper", "--module", "--cwd", "apps")
        self.assertEqual((found["kind"], found["path"], found["root"], found["entry"], found["package"],
                          found["warnings"]), ("found", "apps/helper.py", "cwd", "apps/tools/run.py", "tools", []))
        found = self.run_tool("find", self.proj, "tools.run", "vendored", "--module", "--cwd", "apps")
        self.assertEqual((found["path"], found["root"]), ("apps/tools/vendor/vendored.py", "sys_path_literal"))
        self.assertEqual(self.run_tool("find", self.proj, "tools.run", "helper2", "--module", "--cwd", "apps")["kind"],
                         "none")
        self.assertEqual(self.run_tool("find", self.proj, "helper2", "helper2", "--module")["entry"], "helper2.py")
        os.makedirs(os.path.join(self.root, "outside"))
        os.symlink(os.path.join(self.root, "outside"), os.path.join(self.proj, "out"))
        for cwd in ("../x", "/tmp", "apps/../../x", "out"):
            refused = self.run_tool("find", self.proj, "tools.run", "helper", "--module", "--cwd", cwd)
            self.assertEqual((refused["kind"], refused["entry"], refused["warnings"]),
                             ("none", None, ["cwd_outside_project"]), cwd)
        self.assertEqual(self.run_tool("find", self.proj, "tools.run", "helper", "--module", "--cwd",
                                       "apps\\.")["path"], "apps/helper.py")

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


class Intents(ToolCase):
    def test_every_declaration_is_one_intent(self):
        self.write("proj/requirements.txt",
                   "numpy>=1.2,<2 # pinned\n-r extra/more.txt\n-c constraints.txt\n-e .\n"
                   "--index-url https://pypi.org/simple\n./libs/pkg\npkg @ https://example.org/pkg-1.0.whl\n"
                   "${DATA_DIR}\n--foo\nName[b,a]>=1 ; python_version>='3.8'\n-r ../../outside.txt\n")
        self.write("proj/extra/more.txt", "tabulate==0.9.0\n-r ../requirements.txt\n")
        self.write("proj/constraints.txt", "tabulate<0.9\n")
        self.write("proj/poetry.lock", "")
        self.write("proj/setup.cfg", "[options]\ninstall_requires = never-read\n")
        self.write("proj/pyproject.toml",
                   "[project]\nname = 'x'\ndependencies = ['zeta>=2', 'alpha<1']\n"
                   "[project.optional-dependencies]\nplot = ['seaborn']\n"
                   "[dependency-groups]\ndev = ['pytest', {include-group = 'lint'}]\nlint = ['ruff']\n")
        self.write("proj/plot.py", "# /// script\n# dependencies = ['rich>=13']\n# ///\nimport rich\n")
        got = self.run_tool("intents", self.proj, "--script", "plot.py")
        self.assertEqual(list(got), ["intents", "visited", "conflicts"])
        rows = [(i["kind"], i["reason"], i["name"], i["specifier"], i["source"], i["group"]) for i in got["intents"]]
        req, pyp = "requirements.txt", "pyproject.toml"
        self.assertEqual(rows, [
            ("requirement", "", "rich", ">=13", "plot.py", "pep723:plot.py"),
            ("unsupported", "manager_lock", "", "", "poetry.lock", "poetry.lock"),
            ("requirement", "", "numpy", "<2,>=1.2", req, req),
            ("requirement", "", "tabulate", "==0.9.0", "extra/more.txt", req),
            ("unsupported", "include_cycle", "", "", "extra/more.txt", req),
            ("constraint", "", "tabulate", "<0.9", "constraints.txt", req),
            ("unsupported", "editable_install", "", "", req, req),
            ("unsupported", "option_line", "", "", req, req),
            ("unsupported", "local_path", "", "", req, req),
            ("unsupported", "direct_url", "pkg", "", req, req),
            ("unsupported", "environment_variable", "", "", req, req),
            ("unknown", "", "", "", req, req),
            ("requirement", "", "name", ">=1", req, req),
            ("unsupported", "include_outside_project", "", "", req, req),
            ("constraint", "", "tabulate", "<0.9", "constraints.txt", "constraints.txt"),
            ("requirement", "", "zeta", ">=2", pyp, pyp + ":project.dependencies"),
            ("requirement", "", "alpha", "<1", pyp, pyp + ":project.dependencies"),
            ("requirement", "", "seaborn", "", pyp, pyp + ":optional-dependencies.plot"),
            ("requirement", "", "pytest", "", pyp, pyp + ":dependency-groups.dev"),
            ("requirement", "", "ruff", "", pyp, pyp + ":dependency-groups.dev"),
            ("requirement", "", "ruff", "", pyp, pyp + ":dependency-groups.lint"),
        ])
        named = [i for i in got["intents"] if i["name"] == "name"][0]
        self.assertEqual((named["extras"], named["marker"], named["raw"]),
                         (["a", "b"], 'python_version >= "3.8"', "Name[b,a]>=1 ; python_version>='3.8'"))
        # The constraints file is read once as an include and once on its own.
        self.assertEqual(got["visited"], [req, "extra/more.txt", "constraints.txt", "constraints.txt", pyp])
        self.assertEqual(got["conflicts"], [{
            "name": "tabulate", "specifiers": ["<0.9", "==0.9.0"],
            "sources": ["extra/more.txt", "constraints.txt", "constraints.txt"], "kinds": ["constraint", "requirement"],
            "reasons": ["==0.9.0 钉住的版本不满足 <0.9"]}])

        # Not following links: a linked declaration is refused, never read,
        # both as the include target and as the folder's constraints file.
        os.remove(os.path.join(self.proj, "constraints.txt"))
        os.symlink(os.path.join(self.proj, "extra", "more.txt"), os.path.join(self.proj, "constraints.txt"))
        linked = self.run_tool("intents", self.proj, "--no-follow")
        refused = [(i["kind"], i["reason"], i["source"]) for i in linked["intents"] if i["source"] == "constraints.txt"]
        self.assertEqual(refused, [("unsupported", "unreadable", "constraints.txt")] * 2)
        self.assertNotIn("constraints.txt", linked["visited"])

        # A broken pyproject.toml is one intent, never nothing.
        self.write("proj/pyproject.toml", "[project\ndependencies = [")
        broken = [i for i in self.run_tool("intents", self.proj)["intents"] if i["source"] == "pyproject.toml"]
        self.assertEqual([(i["kind"], i["reason"]) for i in broken], [("unsupported", "toml_invalid")])
        self.assertIn("usage", self.run_tool("intents", code=2))


def wheel(folder, name, version, files, top_level=True):
    """A pure-Python wheel written as the zip it is; `files` maps paths to text."""
    stem = "%s-%s" % (name.replace("-", "_"), version)
    info = stem + ".dist-info"
    contents = dict(files)
    contents[info + "/METADATA"] = "Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (name, version)
    contents[info + "/WHEEL"] = "Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    if top_level:
        tops = sorted({p.split("/")[0].removesuffix(".py") for p in files})
        contents[info + "/top_level.txt"] = "".join(t + "\n" for t in tops)
    record = []
    for path, text in contents.items():
        data = text.encode()
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d" % (path, digest, len(data)))
    record.append(info + "/RECORD,,")
    contents[info + "/RECORD"] = "\n".join(record) + "\n"
    path = os.path.join(folder, stem + "-py3-none-any.whl")
    with zipfile.ZipFile(path, "w") as z:
        for member, text in contents.items():
            z.writestr(member, text)
    return path


EDITABLE_PYPROJECT = """[build-system]
requires = ["setuptools>=64"]
build-backend = "setuptools.build_meta"

[project]
name = "my-lab-lib"
version = "0.3"

[tool.setuptools]
packages = ["mylab"]
package-dir = {"mylab" = "code/impl"}
"""


class Index(ToolCase):
    """One real venv of Debian's python3 (its pip from Debian's wheel, never a
    network): wheels from a folder, a wheel file by path, and an editable
    install whose layout makes setuptools write a finder module."""

    @classmethod
    def setUpClass(cls):
        cls.shared = tempfile.mkdtemp(prefix="quorvel-venv-")
        cls.venv = os.path.join(cls.shared, "venv")
        wheels = os.path.join(cls.shared, "wheels")
        os.makedirs(wheels)
        wheel(wheels, "demo-pkg", "1.0", {"demo_pkg/__init__.py": "X = 1\n", "demo_pkg/util.py": ""})
        wheel(wheels, "PyYAML", "5.4", {"yaml/__init__.py": "", "_yaml/__init__.py": ""})
        archived = wheel(wheels, "archived", "2.0", {"archived.py": ""}, top_level=False)
        project = os.path.join(cls.shared, "lab")
        os.makedirs(os.path.join(project, "code", "impl"))
        with open(os.path.join(project, "pyproject.toml"), "w") as f:
            f.write(EDITABLE_PYPROJECT)
        with open(os.path.join(project, "code", "impl", "__init__.py"), "w") as f:
            f.write("X = 1\n")
        # The system site makes Debian's wheel package available to the build.
        subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", cls.venv], check=True, timeout=120)
        pip = [os.path.join(cls.venv, "bin", "python"), "-m", "pip", "install", "-q", "--no-index",
               "--disable-pip-version-check", "--no-deps"]
        env = dict(os.environ, PIP_NO_CACHE_DIR="1", PIP_CONFIG_FILE=os.devnull)
        for args in (["--find-links", wheels, "demo-pkg", "PyYAML==5.4"], [archived],
                     ["--no-build-isolation", "-e", project]):
            subprocess.run(pip + args, check=True, timeout=180, env=env, capture_output=True)
        cls.site = os.path.join(cls.venv, "lib", "python3.11", "site-packages")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, True)

    def index(self, prefix, *args):
        return self.run_tool("index", prefix, *args)

    def test_real_venv(self):
        got = self.index(self.venv, "--declared", '{"PyYAML": ">=6", "demo_pkg": "==1.0"}', "--lookup", "yaml",
                         "--lookup", "demo_pkg", "--lookup", "archived", "--lookup", "mylab", "--lookup", "rich",
                         "--lookup", "_yaml")
        self.assertEqual(got["index"], {"site_roots": 1, "distributions": 6, "complete": True,
                                        "uncovered_path_entries": 0, "issues": []})
        lookups = got["lookups"]
        self.assertEqual(list(lookups["yaml"]), ["kind", "status", "candidates", "selected", "observed_distribution",
                                                 "observed_version", "declared_requirement", "declared_constraint",
                                                 "provenance", "compatibility", "evidence", "editable"])

        def verdict(name):
            v = lookups[name]
            return (v["kind"], v["status"], v["selected"], v["observed_distribution"], v["observed_version"],
                    v["provenance"], v["compatibility"], v["evidence"], v["editable"])
        self.assertEqual(verdict("yaml"), (
            "confirmed", "distribution_version_conflict", "PyYAML", "PyYAML", "5.4", "index",
            ["declared_matches_installed_candidate", "declared_version_conflict"],
            ["installed_record_files", "installed_top_level_txt"], False))
        self.assertEqual(lookups["yaml"]["candidates"], [{
            "distribution": "PyYAML", "version": "5.4", "source": "installed", "ecosystem": "pypi",
            "provenance": "index", "evidence": ["installed_record_files", "installed_top_level_txt"],
            "evidence_file": "lib/python3.11/site-packages/PyYAML-5.4.dist-info", "reproducible": True,
            "shadowed": False}])
        self.assertEqual(verdict("demo_pkg"), (
            "confirmed", "installed_confirmed", "demo-pkg", "demo-pkg", "1.0", "index",
            ["declared_matches_installed_candidate", "declared_constraint_satisfied"],
            ["installed_record_files", "installed_top_level_txt"], False))
        self.assertEqual(verdict("archived"), (
            "unsupported", "installed_source_not_reproducible", "", "archived", "2.0", "local_archive", [],
            ["installed_record_files"], False))
        self.assertEqual(verdict("mylab"), (
            "editable", "editable_dependency_not_reproducible", "", "my-lab-lib", "0.3", "editable", [],
            ["installed_editable_finder", "installed_top_level_txt"], True))
        self.assertEqual(lookups["rich"]["status"], "not_installed")
        # The declared constraint binds every module of the distribution.
        self.assertEqual(lookups["_yaml"]["status"], "distribution_version_conflict")

        # A prefix that is no environment was not checked.
        none = self.index(self.root, "--lookup", "yaml")
        self.assertEqual(none["index"]["site_roots"], 0)
        self.assertEqual((none["lookups"]["yaml"]["status"], none["lookups"]["yaml"]["compatibility"]),
                         ("environment_not_checked", ["metadata_scan_incomplete"]))
        self.assertIn("usage", self.run_tool("index", self.venv, "--declared", "[1]", code=2))

    def test_damaged_metadata_makes_the_index_incomplete(self):
        prefix = os.path.join(self.root, "env")
        site = os.path.join(prefix, "lib", "python3.12", "site-packages")
        self.write("env/pyvenv.cfg", "home = /usr/bin\nversion = 3.12.1\n")
        self.write("env/lib/python3.11/site-packages/ignored.py")
        for name in ("demo_pkg", "demo_pkg-1.0.dist-info"):
            shutil.copytree(os.path.join(self.site, name), os.path.join(site, name))
        big = os.path.join(site, "Big_Pkg-2.0.dist-info")
        self.write(os.path.join(big, "METADATA"), "Name: Wrong\nVersion: 9\n\n" + "x" * 262145)
        self.write(os.path.join(big, "top_level.txt"), "big_pkg\n")
        self.write(os.path.join(site, "big_pkg", "__init__.py"))
        rows = os.path.join(site, "rows-1.0.dist-info")
        self.write(os.path.join(rows, "METADATA"), "Name: rows\nVersion: 1.0\n")
        self.write(os.path.join(rows, "top_level.txt"), "rows\n")
        self.write(os.path.join(rows, "RECORD"), "rows/__init__.py,,\n" * 200001)
        self.write(os.path.join(site, "rows", "__init__.py"))
        os.symlink(os.path.join(self.root, "nowhere.json"), os.path.join(site, "demo_pkg-1.0.dist-info",
                                                                           "direct_url.json"))
        # Undecodable bytes make the name unsafe: it comes from the folder.
        bad = os.path.join(site, "bad-1.0.dist-info")
        os.makedirs(bad)
        with open(os.path.join(bad, "METADATA"), "wb") as f:
            f.write(b"Name: bad\xff\nVersion: 1.0\n\n")
        self.write(os.path.join(bad, "top_level.txt"), "bad\n")
        self.write(os.path.join(site, "bad.py"))
        got = self.index(prefix, "--lookup", "demo_pkg", "--lookup", "big_pkg", "--lookup", "rows", "--lookup",
                         "bad", "--lookup", "absent")
        at = "lib/python3.12/site-packages/"
        self.assertEqual(got["index"]["complete"], False)
        self.assertEqual(got["index"]["site_roots"], 1)
        self.assertEqual([(i["code"], i["path"]) for i in got["index"]["issues"]], [
            ("file_too_large", at + "Big_Pkg-2.0.dist-info/METADATA"),
            ("symlinked_dir", at + "demo_pkg-1.0.dist-info/direct_url.json"),
            ("parse_budget", at + "rows-1.0.dist-info/RECORD")])
        lookups = got["lookups"]
        # The unreadable direct_url.json makes the source a URL, never the index.
        self.assertEqual((lookups["demo_pkg"]["status"], lookups["demo_pkg"]["provenance"]),
                         ("installed_source_not_reproducible", "url"))
        big_pkg = lookups["big_pkg"]
        self.assertEqual((big_pkg["observed_distribution"], big_pkg["observed_version"], big_pkg["compatibility"]),
                         ("Big_Pkg", "2.0", ["metadata_incomplete"]))
        self.assertEqual(lookups["rows"]["evidence"], ["installed_top_level_txt"])
        self.assertEqual((lookups["bad"]["observed_distribution"], lookups["bad"]["observed_version"],
                          lookups["bad"]["compatibility"]), ("bad", "1.0", ["metadata_incomplete"]))
        self.assertEqual(lookups["absent"]["status"], "environment_not_checked")

    def test_conda_prefix(self):
        prefix = os.path.join(self.root, "conda")
        self.write("conda/lib/python3.11/site-packages/numpy/__init__.py")
        self.write("conda/lib/python3.11/site-packages/ruamel/yaml/__init__.py")
        for name in ("demo_pkg", "demo_pkg-1.0.dist-info"):
            shutil.copytree(os.path.join(self.site, name),
                            os.path.join(prefix, "lib", "python3.11", "site-packages", name))
        self.write("conda/lib/python3.11/site-packages/demo_pkg-1.0.dist-info/INSTALLER", "conda\n")
        records = {
            "numpy-1.26.4-py311h.json": {"name": "numpy", "version": "1.26.4",
                                         "files": ["lib/python3.11/site-packages/numpy/__init__.py", "bin/f2py"]},
            "ruamel.yaml-0.17.21-py311h.json": {"name": "ruamel.yaml", "version": "0.17.21",
                                                "files": ["lib/python3.11/site-packages/ruamel/yaml/__init__.py"]},
            "python-3.11.8-h.json": {"name": "python", "version": "3.11.8", "files": ["bin/python3.11"]},
        }
        for file, record in records.items():
            self.write("conda/conda-meta/" + file, json.dumps(record))
        self.write("conda/conda-meta/history", "==> 2024-01-01 <==\n")
        got = self.index(prefix, "--lookup", "numpy", "--lookup", "ruamel", "--lookup", "demo_pkg")
        self.assertEqual(got["index"], {"site_roots": 1, "distributions": 3, "complete": True,
                                        "uncovered_path_entries": 0, "issues": []})
        numpy = got["lookups"]["numpy"]
        self.assertEqual((numpy["kind"], numpy["status"], numpy["provenance"], numpy["observed_distribution"],
                          numpy["selected"]), ("unsupported", "conda_package_not_pypi", "conda", "", ""))
        self.assertEqual(numpy["candidates"][0]["evidence_file"], "conda-meta/numpy-1.26.4-py311h.json")
        self.assertEqual(numpy["candidates"][0]["ecosystem"], "conda")
        self.assertEqual(got["lookups"]["ruamel"]["candidates"][0]["distribution"], "ruamel.yaml")
        demo = got["lookups"]["demo_pkg"]
        self.assertEqual((demo["status"], demo["provenance"], demo["selected"], demo["compatibility"]),
                         ("installed_confirmed", "conda", "", ["installed_by_conda_not_pip"]))


class ProjectScan(ProjectEngineTestCase):
    """The engine's project scan counts what the project declares."""
    FILES = {
        "plot.py": "import matplotlib.pyplot as plt\n\n\ndef main():\n    plt.figure().savefig('a.png')\n",
        "requirements.txt": "numpy>=1.2,<2\n-e .\nmatplotlib\n",
        "pyproject.toml": "[project]\nname = 'figs'\ndependencies = ['scipy']\n",
    }

    def test_scan_reads_the_declarations(self):
        def scan(method, body=None):
            return self.engine.json(method, "/api/project/scan?pj=" + self.pj, body=body,
                                    headers={"Cookie": self.jar}, timeout=120)[:2]
        status, _ = scan("POST", {"reason": "claim"})
        self.assertIn(status, (200, 202))
        deadline = time.monotonic() + 120
        while True:
            status, snap = scan("GET")
            if snap.get("state") != "running" or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(snap["state"], "complete", snap)
        deps = snap["dependencies"]
        self.assertEqual((deps["files"], deps["requirements"], deps["unsupported"], deps["readable"]),
                         (["pyproject.toml", "requirements.txt"], 3, ["editable_install"], True))
        check = [c for c in snap["checks"] if c["id"] == "dependencies"][0]
        self.assertEqual(check["code"], "declared_not_evaluated")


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
