"""The registry and trial-run routes against the real engine: real scripts
whose output names are computed at run time, run once by /usr/bin/python3 with
matplotlib, registered with the evidence of the run, and served warm by the
worker that ran the trial; the refusals of the script path check; one trial
run per script at a time and its cancel; TeX and missing-module failures."""
import json
import os
import shutil
import threading
import time
import unittest

from harness import ProjectEngineTestCase
from render_test import Events

# The PNG's name is computed at run time: static discovery cannot know it.
COMPUTED = '''import matplotlib.pyplot as plt


def main():
    name = sorted(["zeta", "alpha"])[0] + "_%d" % (6 * 7)
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([0, 1, 2], [0, 1, 4])
    fig.savefig(name + ".png")
'''

SLOW = '''import time
import matplotlib.pyplot as plt


def main():
    time.sleep(300)
    fig, ax = plt.subplots()
    fig.savefig("slow.png")
'''

NO_FIGURE = '''def main():
    print("nothing drawn")
'''

MISSING = '''import matplotlib.pyplot as plt
import quorvel_no_such_module_xyz


def main():
    fig, ax = plt.subplots()
    fig.savefig("missing.png")
'''

USETEX = '''import matplotlib
matplotlib.rcParams["text.usetex"] = True
import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots()
    ax.set_title(r"$\\alpha$ tex")
    fig.canvas.draw()  # typesets now, with the TeX programs
    fig.savefig("tex.png")
'''

STATIC = '''import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots()
    fig.savefig("static_fig.pdf")
'''


class ComputedNameWithItsFile(ProjectEngineTestCase):
    """The user ran the script before: the file of the name it computes at
    run time is in the project root, and the trial run (in the sandbox
    working folder) ties it to its figure."""
    FILES = {"computed.py": COMPUTED, "alpha_42.png": b"\x89PNG\r\n\x1a\nuser's own run"}

    def test_the_trial_run_registers_the_file_as_the_figures_artifact(self):
        status, r = self.call("POST", "/api/registry/probe?pj=" + self.pj, {"script": "computed.py"}, timeout=300)
        self.assertEqual(status, 200, r)
        self.assertTrue(r["registered"], r)
        with open(os.path.join(self.figs, "quorvel_registry.json")) as f:
            entry = json.load(f)["scripts"]["computed.py"]
        self.assertEqual(entry["stems"], ["alpha_42"])
        self.assertEqual(entry.get("artifacts"), {"alpha_42.png": "alpha_42"}, entry)
        with open(os.path.join(self.figs, "alpha_42.png"), "rb") as f:
            self.assertEqual(f.read(), b"\x89PNG\r\n\x1a\nuser's own run")


# A script whose output file is an argument with a default: the copy below
# writes the same file name into a folder of its own.
WAVE_ARGS = '''import argparse
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

parser = argparse.ArgumentParser()
parser.add_argument("--out", default="%s")
parser.add_argument("--amp", type=float, default=1.0)
args = parser.parse_args()
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([0, args.amp, 0])
fig.savefig(args.out)
'''


class CopiedScriptWritingTheSameName(ProjectEngineTestCase):
    """The user ran wave_args.py by hand (wave_args.pdf is in the project)
    and copied it as sub_wave.py, whose output is sub/wave_args.pdf: the two
    figures share a name, not a file, so the copy's figure is registered as
    wave_args@sub_wave, before its folder holds the file and after."""
    FILES = {"wave_args.py": WAVE_ARGS % "wave_args.pdf", "sub_wave.py": WAVE_ARGS % "sub/wave_args.pdf"}

    def before_engine(self):
        import subprocess
        subprocess.run([os.environ.get("QUORVEL_TEST_PYTHON", "/usr/bin/python3"), "wave_args.py"], cwd=self.figs,
                       env=dict(os.environ, MPLBACKEND="Agg"), check=True)

    def probe(self, script):
        status, r = self.call("POST", "/api/registry/probe?pj=" + self.pj, {"script": script}, timeout=300)
        self.assertEqual(status, 200, r)
        return r

    def registry(self):
        with open(os.path.join(self.figs, "quorvel_registry.json")) as f:
            return json.load(f)["scripts"]

    def test_the_copy_registers_its_figure_under_an_alias(self):
        first = self.probe("wave_args.py")
        self.assertTrue(first["registered"], first)
        self.assertEqual(self.registry()["wave_args.py"].get("artifacts"), {"wave_args.pdf": "wave_args"})
        for present in (False, True):
            with self.subTest(sub_file_present=present):
                if present:
                    os.makedirs(os.path.join(self.figs, "sub"), exist_ok=True)
                    shutil.copyfile(os.path.join(self.figs, "wave_args.pdf"), os.path.join(self.figs, "sub", "wave_args.pdf"))
                r = self.probe("sub_wave.py")
                self.assertTrue(r["registered"], r)
                self.assertNotIn("error", {k for k, v in r.items() if v}, r)
                self.assertEqual(r["stems"], ["wave_args@sub_wave"], r)
                # Never the other script's file in the root.
                for d in r["descriptors"]:
                    self.assertNotIn("wave_args.pdf", d.get("artifacts") or [], d)
                    self.assertNotEqual(d.get("original_artifact"), "wave_args.pdf", d)
                entry = self.registry()["sub_wave.py"]
                self.assertEqual(entry["stems"], ["wave_args@sub_wave"], entry)
                self.assertEqual(entry.get("artifacts") or {}, {"sub/wave_args.pdf": "wave_args@sub_wave"} if present else {}, entry)
                # The first script keeps its figure and its file.
                self.assertEqual(self.registry()["wave_args.py"]["stems"], ["wave_args"])
                self.assertEqual(self.registry()["wave_args.py"].get("artifacts"), {"wave_args.pdf": "wave_args"})


class RegistryRoutes(ProjectEngineTestCase):
    FILES = {
        "computed.py": COMPUTED,
        "slow.py": SLOW,
        "empty_fig.py": NO_FIGURE,
        "missing.py": MISSING,
        "usetex.py": USETEX,
        "static.py": STATIC,
        "folder.py/keep.txt": "x",
        "r/fig1.R": "library(ggplot2)\nplot(1:10)\n",
        "r/notes.Rmd": "# not a script\n",
    }

    def probe(self, script, **extra):
        body = {"script": script}
        body.update(extra)
        return self.call("POST", "/api/registry/probe?pj=" + self.pj, body, timeout=300)

    def test_trial_run_registers_a_computed_name_and_serves_it_warm(self):
        events = Events(self.engine.port, self.jar)
        self.addCleanup(events.close)
        status, r = self.probe("computed.py")
        self.assertEqual(status, 200, r)
        self.assertIsNone(r["error"], r)
        self.assertTrue(r["registered"])
        self.assertEqual(r["entry"], "main")
        self.assertEqual(r["stems"], ["alpha_42"])
        self.assertEqual(r["tried"], ["main"])
        self.assertEqual(r["diagnostic"]["kind"], "script_run")
        self.assertRegex(r["diagnostic"]["ref"], r"^run-[0-9a-f]{32}$")
        self.assertNotIn("input_facts", r)
        started = events.named("probe.started")
        self.assertEqual(started[0], {"pj": self.pj, "script": "computed.py"})
        # The capture wrote no file into the project.
        self.assertFalse(os.path.exists(os.path.join(self.figs, "alpha_42.png")))
        # A registered trial run is an explicit run: the figure it drew is
        # kept as an archived snapshot, as after a render.
        folder = os.path.join(self.figs, "quorvelfile", "figure_snapshots", "snapshots")
        deadline = time.monotonic() + 120
        while not (os.path.isdir(folder) and os.listdir(folder)):
            self.assertLess(time.monotonic(), deadline, "no snapshot of the trial run's figure")
            time.sleep(0.2)
        with open(os.path.join(self.figs, "quorvel_registry.json")) as f:
            on_disk = json.load(f)
        self.assertEqual(on_disk["scripts"]["computed.py"]["stems"], ["alpha_42"])
        self.assertEqual(on_disk["scripts"]["computed.py"]["entry"], "main")

        status, reg = self.call("GET", "/api/registry?pj=" + self.pj)
        self.assertEqual(status, 200, reg)
        self.assertEqual(reg["scripts"]["computed.py"]["stems"], ["alpha_42"])
        rows = {row["script"]: row for row in reg["all_scripts"]}
        self.assertEqual(rows["computed.py"]["reason"], "registered")
        self.assertTrue(rows["computed.py"]["registered"])
        self.assertFalse(rows["empty_fig.py"]["registered"])
        self.assertEqual(rows["empty_fig.py"]["reason"], "no_static_output")
        self.assertFalse(rows["empty_fig.py"]["linked"])

        # The worker that ran the trial renders the figure without running
        # the script again.
        rid = "runtime:computed.py#alpha_42"
        status, out = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": rid, "patches": []})
        self.assertEqual(status, 200, out)
        got = [d for n, d in events.of(rid, wait_for="render.started") if n == "render.started"]
        self.assertTrue(got, events.events)
        self.assertIs(got[0]["cold"], False)

    def test_script_path_refusals(self):
        cases = [
            ({"script": "../outside.py"}, 400, "script_path_outside_project"),
            ({"script": "folder.py"}, 400, "unsupported_script_type"),
            ({"script": "notes.txt"}, 400, "unsupported_script_type"),
            ({"script": ""}, 404, "script_not_found"),
            ({"script": "absent.py"}, 404, "script_not_found"),
            ({"script": "computed.py", "run_config": None, "argv": ["x"]}, 400, "bad_request"),
            ({"script": "computed.py", "run_config": 5}, 400, "bad_request"),
        ]
        with open(os.path.join(self.root, "outside.py"), "w") as f:
            f.write(COMPUTED)
        with open(os.path.join(self.figs, "notes.txt"), "w") as f:
            f.write("x")
        for body, want_status, code in cases:
            status, r = self.call("POST", "/api/registry/probe?pj=" + self.pj, body)
            self.assertEqual((status, r.get("code")), (want_status, code), body)
        status, r = self.call("POST", "/api/registry/probe/cancel?pj=" + self.pj, {"script": "computed.py"})
        self.assertEqual((status, r), (200, {"cancelling": False}))

    def test_failures_of_the_run(self):
        status, r = self.probe("empty_fig.py")
        self.assertEqual(status, 200, r)
        self.assertFalse(r["registered"])
        self.assertEqual(r["error"]["code"], "script_no_figure")
        self.assertEqual(r["tried"][0], "main")

        status, r = self.probe("missing.py")
        self.assertEqual(status, 200, r)
        self.assertEqual(r["error"]["code"], "missing_dependency")
        self.assertEqual(r["error"]["params"]["module"], "quorvel_no_such_module_xyz")
        # An entry-independent failure ends the list.
        self.assertEqual(r["tried"], ["main"])

    def test_usetex_without_latex(self):
        if shutil.which("latex"):
            status, r = self.probe("usetex.py")
            self.assertEqual(status, 200, r)
            self.assertTrue(r["registered"], r)
            return
        status, r = self.probe("usetex.py")
        self.assertEqual(status, 200, r)
        self.assertEqual(r["error"]["code"], "tex_command_missing", r)
        self.assertEqual(r["error"]["params"]["command"], "latex")

    def test_one_trial_run_per_script_and_its_cancel(self):
        events = Events(self.engine.port, self.jar)
        self.addCleanup(events.close)
        box = {}

        def first():
            box["first"] = self.probe("slow.py")

        t = threading.Thread(target=first)
        t.start()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not any(
                d.get("script") == "slow.py" for d in events.named("probe.started", timeout=1)):
            time.sleep(0.1)
        # While it runs, a second trial run of the same script is refused.
        status, r = self.probe("slow.py")
        self.assertEqual((status, r["code"]), (409, "probe_in_progress"), r)
        self.assertEqual(r["params"], {"script": "slow.py"})
        # Another script runs meanwhile.
        status, other = self.probe("computed.py")
        self.assertEqual(status, 200, other)
        self.assertTrue(other["registered"], other)
        status, c = self.call("POST", "/api/registry/probe/cancel?pj=" + self.pj, {"script": "slow.py"})
        self.assertEqual((status, c), (200, {"cancelling": True}))
        t.join(120)
        self.assertFalse(t.is_alive())
        status, r = box["first"]
        self.assertEqual(status, 200, r)
        self.assertEqual(r["error"]["code"], "execution_cancelled", r)
        self.assertFalse(r["registered"])
        # The slot is free again.
        status, c = self.call("POST", "/api/registry/probe/cancel?pj=" + self.pj, {"script": "slow.py"})
        self.assertEqual(c, {"cancelling": False})

    def test_manual_registration_and_scan(self):
        status, r = self.call("PUT", "/api/registry?pj=" + self.pj, {"entry": "main"})
        self.assertEqual((status, r["code"]), (400, "script_name_missing"))
        status, r = self.call("PUT", "/api/registry?pj=" + self.pj, {"script": "x.py", "entry": "not valid"})
        self.assertEqual((status, r["code"]), (400, "invalid_entry"))
        self.assertEqual(r["params"], {"entry": "not valid"})
        status, r = self.call("PUT", "/api/registry?pj=" + self.pj,
                              {"script": "slow.py", "stems": [" slow ", "", "other"], "cost": "heavy"})
        self.assertEqual(status, 200, r)
        self.assertEqual(r["scripts"]["slow.py"]["stems"], ["other", "slow"])
        self.assertEqual(r["scripts"]["slow.py"]["entry"], "main")
        path = os.path.join(self.figs, "quorvel_registry.json")
        status, r = self.call("POST", "/api/registry/scan?pj=" + self.pj)
        self.assertEqual(status, 200, r)
        mtime = os.stat(path).st_mtime_ns
        # A second scan finds nothing new and leaves the file alone.
        status, r = self.call("POST", "/api/registry/scan?pj=" + self.pj)
        self.assertEqual(status, 200, r)
        self.assertEqual(r["changes"]["added_scripts"], [])
        self.assertEqual(r["conflicts"], {})
        self.assertEqual(os.stat(path).st_mtime_ns, mtime)
        status, reg = self.call("GET", "/api/registry?pj=" + self.pj)
        self.assertEqual(status, 200, reg)
        self.assertIn("static.py", reg["scripts"])
        self.assertEqual(reg["foreign_scripts"], [{"script": "r/fig1.R", "language": "r"}])
        # A stem registered by hand to another script leaves its old owner.
        status, r = self.call("PUT", "/api/registry?pj=" + self.pj,
                              {"script": "static.py", "stems": ["other"], "append": True})
        self.assertEqual(status, 200, r)
        self.assertEqual(r["scripts"]["slow.py"]["stems"], ["slow"])
        self.assertEqual(r["scripts"]["static.py"]["stems"], ["other", "static_fig"])
        with open(path, encoding="utf-8") as f:
            on_disk = json.load(f)["scripts"]
        self.assertEqual(on_disk["slow.py"]["stems"], ["slow"])
        self.assertEqual(on_disk["slow.py"]["cost"], "heavy")


class ScanRoutes(ProjectEngineTestCase):
    FILES = {"plot.py": STATIC, "computed.py": COMPUTED, "data/table.csv": "a,b\n"}

    def scan(self, method, path, body=None):
        status, data, headers = self.engine.json(method, path + "?pj=" + self.pj, body=body,
                                                 headers={"Cookie": self.jar}, timeout=120)
        return status, data, headers

    def test_scan_routes(self):
        status, r, _ = self.scan("GET", "/api/project/scan")
        self.assertEqual((status, r["code"]), (404, "project_scan_not_started"))
        self.assertEqual(r["params"], {"reason": "unknown_or_restarted"})
        status, r, _ = self.scan("POST", "/api/project/scan/cancel")
        self.assertEqual(status, 404)
        for body, unexpected in (({"force": True, "extra": 1, "also": 2}, ["also", "extra"]),
                                 ({"force": 1}, []), ({"reason": "later"}, [])):
            status, r, _ = self.scan("POST", "/api/project/scan", body)
            self.assertEqual((status, r["code"]), (400, "bad_request"), body)
            self.assertEqual(r["params"], {"unexpected": unexpected})
        registry = os.path.join(self.figs, "quorvel_registry.json")
        before = open(registry, "rb").read()
        listing = sorted(os.listdir(self.figs))
        status, first, headers = self.scan("POST", "/api/project/scan", {"reason": "claim"})
        self.assertEqual(status, 202, first)
        self.assertEqual(headers.getheader("Cache-Control"), "no-store")
        status, again, _ = self.scan("POST", "/api/project/scan")
        self.assertEqual(status, 200)
        self.assertEqual(again["scan_id"], first["scan_id"])
        deadline = time.monotonic() + 120
        while True:
            status, snap, headers = self.scan("GET", "/api/project/scan")
            self.assertEqual(status, 200)
            if snap["state"] != "running" or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(headers.getheader("Cache-Control"), "no-store")
        self.assertEqual(snap["state"], "complete", snap)
        self.assertEqual(snap["project_id"], self.pj)
        self.assertEqual([i["script"] for i in snap["scripts"]], ["computed.py", "plot.py"])
        self.assertEqual(snap["target_choice"], "ambiguous")
        self.assertEqual(snap["outcome"], {"kind": "choose_target"})
        # Read-only: nothing written into the project, no script run.
        self.assertEqual(open(registry, "rb").read(), before)
        self.assertEqual(sorted(os.listdir(self.figs)), listing)
        # Cancelling a finished scan answers it as it is; force starts a new one.
        status, c, _ = self.scan("POST", "/api/project/scan/cancel")
        self.assertEqual((status, c["state"], c["scan_id"]), (200, "complete", first["scan_id"]))
        status, forced, _ = self.scan("POST", "/api/project/scan", {"force": True, "reason": "manual"})
        self.assertEqual(status, 202)
        self.assertNotEqual(forced["scan_id"], first["scan_id"])
        self.assertEqual(forced["epoch"], first["epoch"] + 1)
        # Closing the project drops its scan.
        status, _ = self.call("POST", "/api/projects/close", {"id": self.pj})
        self.assertEqual(status, 200)
        status, _ = self.call("POST", "/api/projects/open", {"path": self.figs})
        self.assertEqual(status, 200)
        status, r, _ = self.scan("GET", "/api/project/scan")
        self.assertEqual(status, 404)


class FixRoutes(ProjectEngineTestCase):
    """The one-click fixes accept only a token, and only from the page."""
    FILES = {"plot.py": STATIC}

    def secret(self):
        with open(os.path.join(self.data_dir, "session", "port-%d.json" % self.engine.port)) as f:
            return json.load(f)["secret"]

    def test_tokens_only_from_the_page(self):
        cases = [
            ("/api/engine/path-ignore", {"X-Quorvel-Auth": self.secret()}, 403, "path_ignore_rejected"),
            ("/api/engine/path-ignore", {"Cookie": self.jar}, 410, "path_ignore_token_invalid"),
            ("/api/engine/folder-repair", {"X-Quorvel-Auth": self.secret()}, 403, "repair_not_confirmed"),
            ("/api/engine/folder-repair", {"Cookie": self.jar, "X-Quorvel-Auth": self.secret()}, 403,
             "repair_not_confirmed"),
            # Elevation exists only on Windows.
            ("/api/engine/folder-repair", {"Cookie": self.jar}, 400, "repair_unsupported"),
        ]
        for path, headers, want, code in cases:
            status, r, _ = self.engine.json("POST", path + "?pj=" + self.pj, body={"token": "x" * 32},
                                            headers=headers)
            self.assertEqual((status, r["code"]), (want, code), (path, headers.keys()))
            self.assertEqual(r["params"], {})
            self.assertTrue(r["error"].endswith(code))


if __name__ == "__main__":
    unittest.main()
