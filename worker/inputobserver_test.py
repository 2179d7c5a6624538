"""The input observer over real files and real open calls."""

import os
import pathlib
import sys
import tempfile
import types
import unittest

import numpy as np  # loaded before the observer, as matplotlib loads it in the worker

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import figcapture  # noqa: E402
import inputobserver as io_obs  # noqa: E402


class ObserverTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = os.path.realpath(tmp.name)
        self.outside = tempfile.TemporaryDirectory()
        self.addCleanup(self.outside.cleanup)

    def file(self, rel, text="1 2\n"):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def observe(self, fn, observer=None):
        obs = observer or io_obs.InputObserver(self.root)
        undo = obs.install()
        try:
            fn()
        finally:
            undo()
        return obs

    def test_reads_are_recorded_once_writes_and_failures_not(self):
        data = self.file("data/values.txt")
        other = self.file("other.txt")
        by_numpy = self.file("numpy_only.txt")
        self.file("plot.py", "print(1)")

        def run():
            open(data).read()
            pathlib.Path(data).read_text()
            np.loadtxt(data)
            np.loadtxt(by_numpy)
            open(other, "r+").close()
            open(other, "a").close()
            try:
                open(os.path.join(self.root, "missing.txt"))
            except FileNotFoundError:
                pass
            open(os.path.join(self.root, "plot.py")).read()
            open(os.path.join(self.outside.name, "x.txt"), "w").close()
            open(os.path.join(self.outside.name, "x.txt")).read()

        obs = self.observe(run)
        rep = obs.report()
        self.assertEqual([f["path"] for f in rep["files"]], ["data/values.txt", "numpy_only.txt"])
        self.assertEqual(rep["files"][0]["size"], 4)
        self.assertEqual(rep["files"][0]["sha256"], figcapture.hash_file(data)[0])
        self.assertEqual(rep["observation"], "partial")
        self.assertEqual(rep["channels"], ["python_open", "numpy_datasource"])
        self.assertEqual(rep["unobserved"], ["native_io", "network", "subprocess", "os_open"])
        self.assertFalse(rep["truncated"])
        self.assertIn("plot.py", obs.seen.values())  # seen, but code is not an input

    def test_bounds_large_files_and_pauses(self):
        paths = [self.file("many/f%03d.csv" % i) for i in range(257)]
        big = os.path.join(self.root, "big.bin")
        with open(big, "wb") as f:
            f.truncate(100 * 1024 * 1024)

        def run():
            for p in paths:
                open(p).close()
            open(paths[0]).close()
            open(big, "rb").close()

        obs = io_obs.InputObserver(self.root)
        undo = obs.install()
        try:
            with obs.paused():
                open(big, "rb").close()
            self.assertEqual(obs.seen, {})
            run()
        finally:
            undo()
        rep = obs.report()
        self.assertTrue(rep["truncated"])
        self.assertEqual(len(rep["files"]), 256)
        self.assertNotIn("big.bin", [f["path"] for f in rep["files"]])

        obs = self.observe(lambda: open(big, "rb").close())
        self.assertEqual(obs.report()["files"], [{"path": "big.bin", "size": 104857600, "sha256": None}])

    def test_interpreter_folders_inside_the_project_are_left_out(self):
        venv_data = self.file("venv/lib/site-packages/pkg/table.csv")
        real = figcapture.interpreter_dirs_within
        figcapture.interpreter_dirs_within = lambda root: [os.path.join(self.root, "venv")]
        try:
            obs = io_obs.InputObserver(self.root)
        finally:
            figcapture.interpreter_dirs_within = real
        self.observe(lambda: open(venv_data).close(), obs)
        self.assertEqual(obs.report()["files"], [])

    def test_local_modules(self):
        mod = self.file("helpers/util.py", "X = 1")
        engine = self.file("engine/own.py", "Y = 1")
        modules = {"util": types.SimpleNamespace(__file__=mod), "own": types.SimpleNamespace(__file__=engine),
                   "os": os, "builtin": types.SimpleNamespace(__file__=None)}
        got = io_obs.observed_local_modules(self.root, modules, exclude=os.path.join(self.root, "engine"))
        self.assertEqual(got, [{"name": "util", "path": "helpers/util.py", "sha256": figcapture.hash_file(mod)[0]}])


if __name__ == "__main__":
    unittest.main()
