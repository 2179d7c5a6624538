"""The guards of a build, through the real worker over its pipes: missing,
remapped and unreadable inputs, blocked operations, write roots, isolation,
ignored import folders and placeholders for unused imports."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import worker_test  # noqa: E402

NOBODY = 65534


class Layout:
    """A project whose script lives in figs/, a sandbox outside it, and a
    folder outside both."""

    def __init__(self, case):
        tmp = tempfile.TemporaryDirectory()
        case.addCleanup(tmp.cleanup)
        self.base = os.path.realpath(tmp.name)
        self.project = os.path.join(self.base, "proj")
        self.sandbox = os.path.join(self.base, "sandbox")
        self.outside = os.path.join(self.base, "outside")
        for d in (self.project, self.sandbox, self.outside, os.path.join(self.project, "figs")):
            os.makedirs(d, exist_ok=True)

    def p(self, *parts):
        return os.path.join(self.project, *parts)

    def write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    @staticmethod
    def read(path):
        with open(path) as f:
            return f.read()


class GuardCase(worker_test.WorkerCase):
    def setUp(self):
        self.t = Layout(self)

    def run_build(self, source, extra=(), env=None, user=None):
        w = self.start(textwrap.dedent(source), name="figs/plot.py", extra_args=extra, project=self.t.project,
                       sandbox=self.t.sandbox, env=env, user=user)
        return w, w.request("build")

    def error(self, reply, code):
        self.assertFalse(reply["ok"], reply)
        err = reply["error"]
        self.assertEqual(err["code"], code, err)
        self.assertIs(err["retryable"], False)
        return err


class Inputs(GuardCase):
    def test_missing_data_file_names_the_file_and_its_line(self):
        readers = [("open", 'open("data.csv").read()'), ("numpy", 'np.loadtxt("data.csv", delimiter=",")'),
                   ("pathlib", 'pathlib.Path("data.csv").read_text()')]
        for label, call in readers:
            with self.subTest(label):
                _, reply = self.run_build("""
                    import pathlib
                    import numpy as np
                    import matplotlib.pyplot as plt
                    d = %s
                    plt.plot([1, 2]); plt.savefig("fig.png")
                """ % call)
                err = self.error(reply, "missing_input")
                self.assertIn("data.csv", err["message"])
                self.assertIn("plot.py 第 5 行", err["message"])
                self.assertEqual(err["missing_input"], {"requested": "data.csv", "absolute": False,
                                                        "cwd": self.t.sandbox, "misses": ["data.csv"]})

    def test_relative_reads_fall_back_to_the_script_folder_and_are_observed(self):
        self.t.write(self.t.p("figs", "data.csv"), "1,2\n3,4\n")
        _, reply = self.run_build("""
            import glob
            import numpy as np
            import matplotlib.pyplot as plt
            glob.glob("inputs/*.csv")
            d = np.loadtxt("data.csv", delimiter=",")
            assert open("data.csv").read().startswith("1,2")
            with open("table.csv", "w") as f:
                f.write("written")
            plt.plot(d[:, 0], d[:, 1]); plt.savefig("fig.png")
        """)
        self.assertTrue(reply["ok"], reply)
        files = reply["inputs"]["files"]
        self.assertEqual([f["path"] for f in files], ["figs/data.csv"])
        self.assertEqual(len(files[0]["sha256"]), 64)
        self.assertEqual(reply["probe_misses"], [{"kind": "glob", "target": "inputs/*.csv", "recursive": False,
                                                  "hidden": False}])
        self.assertEqual(reply["fidelity"]["level"], "none_observed")
        # The write landed in the sandbox, not beside the script.
        self.assertTrue(os.path.exists(os.path.join(self.t.sandbox, "table.csv")))
        self.assertFalse(os.path.exists(self.t.p("figs", "table.csv")))

    def test_a_remap_reads_the_moved_file_without_editing_the_script(self):
        moved = self.t.write(os.path.join(self.t.outside, "new", "data.csv"), "5,6\n")
        rules = [{"kind": "prefix", "from": "olddata", "to": os.path.dirname(moved)}]
        source = """
            import numpy as np
            import matplotlib.pyplot as plt
            d = np.loadtxt("olddata/data.csv", delimiter=",")
            plt.plot(d); plt.savefig("fig.png")
        """
        _, reply = self.run_build(source, extra=["--input-remap", json.dumps(rules)])
        self.assertTrue(reply["ok"], reply)
        _, reply = self.run_build(source)
        err = self.error(reply, "missing_input")
        self.assertEqual(err["missing_input"]["requested"], "olddata/data.csv")

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "needs root to run the worker as nobody")
    def test_unreadable_files_and_folders(self):
        t = self.t
        t.write(t.p("figs", "secret.csv"), "1,2\n")
        t.write(t.p("figs", "lib", "helpers.py"), "X = 1\n")
        mpl = os.path.join(t.base, "mpl")
        os.makedirs(mpl)
        for dirpath, dirs, names in os.walk(t.base):
            for n in dirs + names:
                os.chown(os.path.join(dirpath, n), NOBODY, NOBODY)
        os.chown(t.base, NOBODY, NOBODY)
        os.chmod(t.base, 0o755)
        os.chmod(t.p("figs", "secret.csv"), 0)
        os.chmod(t.p("figs", "lib", "helpers.py"), 0)
        env = {"MPLCONFIGDIR": mpl, "HOME": mpl}
        _, reply = self.run_build("""
            import matplotlib.pyplot as plt
            text = open("secret.csv").read()
        """, env=env, user=NOBODY)
        err = self.error(reply, "script_error")
        self.assertTrue(err["message"].startswith("PermissionError"), err)
        self.assertNotIn("missing_input", err)
        _, reply = self.run_build("""
            import os, sys
            sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
            import helpers
        """, env=env, user=NOBODY)
        err = self.error(reply, "script_error")
        self.assertEqual(err["unreadable_folder"], {"folder": "lib", "module": "helpers"})
        self.assertEqual(err["unreadable_folder_private"]["path"], t.p("figs", "lib"))
        self.assertIn("lib", err["message"])


class Operations(GuardCase):
    def test_blocked_operations_and_what_the_script_saw(self):
        keep = self.t.write(self.t.p("figs", "keep.csv"), "orig")
        self.t.write(self.t.p("figs", "old.png"), "png")
        quiet = textwrap.dedent("""
            import os
            import matplotlib.pyplot as plt
            here = os.path.dirname(os.path.abspath(__file__))
            os.remove(os.path.join(here, "old.png"))
            os.rename(os.path.join(here, "keep.csv"), os.path.join(here, "kept.csv"))
            plt.plot([1, 2]); plt.savefig("fig.png")
            print(os.path.exists("fig.png"))
        """)
        _, reply = self.run_build(quiet)
        self.assertTrue(reply["ok"], reply)
        fid = reply["fidelity"]
        self.assertEqual(fid["level"], "suspect")
        self.assertEqual(fid["signals"], [{"kind": "savefig", "via": "stat", "count": 1}])
        self.assertEqual(fid["intercepted"], [{"op": "os.remove", "kind": "delete", "count": 1},
                                              {"op": "os.rename", "kind": "rename", "count": 1},
                                              {"op": "savefig", "kind": "savefig", "count": 1}])
        self.assertEqual(self.t.read(keep), "orig")
        self.assertTrue(os.path.exists(self.t.p("figs", "old.png")))

        _, reply = self.run_build(quiet + 'print(open(os.path.join(here, "keep.csv")).read())\n')
        err = self.error(reply, "safe_file_operation_blocked")
        self.assertEqual(err["operations"], [{"op": "os.rename", "kind": "rename", "count": 1}])
        self.assertEqual(err["required_execution"], "native")
        self.assertIs(err["adapter_available"], False)
        self.assertEqual(err["fidelity"]["level"], "deviated")
        self.assertNotIn(self.t.project, json.dumps(err["fidelity"]))

    def test_a_probe_of_an_intercepted_figure_before_exit(self):
        _, reply = self.run_build("""
            import os, sys
            import matplotlib.pyplot as plt
            out = "fig.png"
            plt.plot([1, 2]); plt.savefig(out)
            if not os.path.exists(out):
                sys.exit(3)
        """)
        err = self.error(reply, "safe_file_operation_blocked")
        self.assertEqual(err["operations"], [{"op": "savefig", "kind": "savefig", "count": 1}])


class Roots(GuardCase):
    def test_write_roots_refuse_writes_outside(self):
        tmpdir = os.path.join(self.t.base, "tmp")
        os.makedirs(tmpdir)
        roots = json.dumps([self.t.project])
        target = os.path.join(self.t.outside, "stolen.txt")
        _, reply = self.run_build("""
            import os, tempfile
            import matplotlib.pyplot as plt
            open(os.path.join(tempfile.gettempdir(), "scratch.txt"), "w").write("ok")
            open(os.devnull, "w").write("ok")
            open(%r, "w").write("inside")
            plt.plot([1, 2]); plt.savefig("fig.png")
            open(%r, "w").write("no")
        """ % (self.t.p("figs", "note.txt"), target), extra=["--write-roots", roots], env={"TMPDIR": tmpdir})
        err = self.error(reply, "write_outside_roots")
        self.assertEqual((err["event"], err["path"]), ("open", "../outside/stolen.txt"))
        self.assertFalse(os.path.exists(target))
        self.assertTrue(os.path.exists(os.path.join(tmpdir, "scratch.txt")))
        self.assertTrue(os.path.exists(self.t.p("figs", "note.txt")))

    def test_isolation_stages_writes_to_the_targets(self):
        data = self.t.write(self.t.p("figs", "table.csv"), "orig")
        stage = os.path.join(self.t.base, "oneshot", "isolate")
        entries = json.dumps(["isolate-dir:" + stage, "isolate-file:" + data])
        _, reply = self.run_build("""
            import matplotlib.pyplot as plt
            with open(%r, "w") as f:
                f.write("replayed")
            assert open(%r).read() == "replayed"
            plt.plot([1, 2]); plt.savefig("fig.png")
        """ % (data, data), extra=["--write-roots", entries])
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(self.t.read(data), "orig")
        self.assertEqual(self.t.read(os.path.join(stage, "table.csv")), "replayed")

    def test_bad_write_roots_refuse_the_build(self):
        _, reply = self.run_build("print(1)\n", extra=["--write-roots", json.dumps(["redirect-project:/p"])])
        err = self.error(reply, "bad_request")
        self.assertIn("redirect-project", err["message"])


class Imports(GuardCase):
    def test_ignored_folder_is_not_imported_from(self):
        private = os.path.join(self.t.base, "private_deps")
        self.t.write(os.path.join(private, "shadowlib.py"), "VALUE = 1\n")
        source = """
            import sys
            sys.path.insert(0, %r)
            import shadowlib
            import matplotlib.pyplot as plt
            plt.plot([1, 2]); plt.savefig("fig.png")
        """ % private
        _, reply = self.run_build(source)
        self.assertTrue(reply["ok"], reply)
        _, reply = self.run_build(source, extra=["--ignore-paths", json.dumps([private])])
        err = self.error(reply, "script_error")
        self.assertEqual(err["missing_module"], "shadowlib")
        # The project root itself never takes effect.
        _, reply = self.run_build(source, extra=["--ignore-paths", json.dumps([self.t.project])])
        self.assertTrue(reply["ok"], reply)

    @unittest.skipIf(__import__("importlib.util").util.find_spec("tqdm") is not None, "tqdm is installed here")
    def test_unused_alias_import_gets_a_placeholder(self):
        w, reply = self.run_build("""
            import zz_not_installed_anywhere as zz
            import matplotlib.pyplot as plt
            plt.plot([1, 2]); plt.savefig("fig.png")
        """)
        # Not one of the packages known to import without side effects.
        self.error(reply, "script_error")
        w, reply = self.run_build("""
            import tqdm as progress
            import matplotlib.pyplot as plt
            plt.plot([1, 2]); plt.savefig("fig.png")
        """)
        self.assertTrue(reply["ok"], reply)
        self.assertIn("[deps] tqdm 没有安装", w.log_text())


class ProjectGuard(unittest.TestCase):
    """The guard in this process, where its decision can be broken."""

    def setUp(self):
        import runguards
        self.t = Layout(self)
        self.guards = runguards.BuildGuards(self.t.project, self.t.p("figs", "plot.py"), self.t.sandbox)
        undo = self.guards._install_project_guard()
        self.addCleanup(undo)

    def test_what_it_skips(self):
        import shutil
        t = self.t
        data = t.write(t.p("figs", "data.csv"), "x")
        scratch = t.write(os.path.join(t.sandbox, "scratch.csv"), "x")
        os.symlink(t.outside, t.p("figs", "link"))
        os.remove(data)
        os.unlink(t.p("figs", "link"))
        shutil.rmtree(self.t.base)
        os.remove(scratch)
        self.assertTrue(os.path.exists(data) and os.path.islink(t.p("figs", "link")))
        self.assertFalse(os.path.exists(scratch))
        with self.assertRaises(TypeError):
            os.remove(None)
        self.assertEqual(self.guards.ledger.summary()["intercepted"], [
            {"op": "os.remove", "kind": "delete", "count": 1}, {"op": "os.unlink", "kind": "delete", "count": 1},
            {"op": "shutil.rmtree", "kind": "delete_dir", "count": 1}])

    def test_a_failing_decision_skips_the_operation(self):
        data = self.t.write(self.t.p("figs", "data.csv"), "x")

        def broken(path):
            raise RuntimeError("decision failed")

        self.guards._protected = broken
        os.replace(data, self.t.p("figs", "other.csv"))
        self.assertTrue(os.path.exists(data))
        self.assertEqual(self.guards.ledger.material(), [{"op": "os.replace", "kind": "rename", "count": 1}])


class Protocol(GuardCase):
    def test_shutdown_ends_without_a_reply(self):
        w = worker_test.WorkerProc(self.t.project, "figs/plot.py", "print(1)\n", sandbox=self.t.sandbox)
        reply = w.request("nonsense")
        self.assertEqual(reply["error"]["code"], "bad_request")
        self.assertIs(reply["error"]["retryable"], False)
        w.proc.stdin.write(json.dumps({"protocol_version": 1, "request_id": "r-" + uuid.uuid4().hex,
                                       "cmd": "shutdown", "payload": {}}).encode() + b"\n")
        w.proc.stdin.flush()
        self.assertEqual(w.proc.stdout.read(), b"")
        self.assertEqual(w.proc.wait(timeout=30), 0)
        w.proc.stdin.close()
        w.proc.stdout.close()
        w.log.close()


if __name__ == "__main__":
    unittest.main()
