"""Probe misses of a sandbox run and the missing-input facts of a failure."""

import errno
import glob
import os
import pathlib
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import probemisses as pm  # noqa: E402
import readrescue as rr  # noqa: E402


class LedgerTest(unittest.TestCase):
    def test_note_rules(self):
        m = pm.ProbeMisses()
        for target in ("data/*.csv", "data\\x.csv", pathlib.PurePosixPath("p/q"), "/abs", "C:\\abs", "~/x", "",
                       "./.", "x" * 513, b"bytes", "data/*.csv"):
            m.note(pm.PROBE_GLOB, target)
        self.assertEqual([e["target"] for e in m.entries], ["data/*.csv", "data/x.csv", "p/q"])
        for i in range(20):
            m.note(pm.PROBE_PATH, "f%d" % i)
        self.assertEqual(len(m.entries), 16)


class ObserverTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.sandbox = os.path.realpath(tmp.name)
        os.makedirs(os.path.join(self.sandbox, "empty"))
        old = os.getcwd()
        os.chdir(self.sandbox)
        self.addCleanup(os.chdir, old)
        self.misses = pm.ProbeMisses()
        undo = pm.install_probe_observer(self.misses, self.sandbox)
        self.addCleanup(undo)

    def targets(self):
        return [(e["kind"], e["target"], e["recursive"], e["hidden"]) for e in self.misses.entries]

    def test_relative_probes_in_the_sandbox(self):
        self.assertEqual(glob.glob("data/*.csv"), [])
        glob.glob(os.path.join(self.sandbox, "abs", "*.csv"))
        self.assertEqual(list(glob.iglob("**/*.h5", recursive=True)), [])
        self.assertEqual(list(pathlib.Path(".").rglob("*.csv")), [])
        self.assertEqual(os.listdir("empty"), [])
        with self.assertRaises(FileNotFoundError):
            os.listdir("gone")
        self.assertFalse(os.path.exists("in.txt"))
        self.assertFalse(pathlib.Path("sub").is_dir())
        self.assertEqual(self.targets(), [
            ("glob", "data/*.csv", False, False), ("glob", "**/*.h5", True, False),
            ("glob", "**/*.csv", True, True), ("dir", "empty", False, False), ("dir", "gone", False, False),
            ("path", "in.txt", False, False), ("dir", "sub", False, False)])

    def test_no_record_after_chdir_or_inside_glob(self):
        glob.glob("nothing*/x/*.csv")
        # glob's own directory tests are not recorded
        self.assertEqual([t[0] for t in self.targets()], ["glob"])
        os.chdir("empty")
        glob.glob("data/*.csv")
        self.assertFalse(os.path.exists("elsewhere.txt"))
        self.assertEqual(len(self.misses.entries), 1)


def not_found(filename=None, message=None):
    if filename is not None:
        return FileNotFoundError(errno.ENOENT, "No such file or directory", filename)
    return FileNotFoundError(message)


class FactsTest(unittest.TestCase):
    def test_enoent_fact_follows_the_chain(self):
        try:
            try:
                raise not_found("x.csv")
            except OSError as inner:
                raise RuntimeError("reader failed") from inner
        except RuntimeError as outer:
            fact = pm.enoent_fact(outer)
        self.assertEqual(fact["filename"], "x.csv")
        self.assertIsNone(fact["named"])
        hdf5 = OSError(errno.ENOENT, "Unable to open file (unable to open file: name = 'data.h5', errno = 2)")
        self.assertEqual(pm.enoent_fact(hdf5)["named"], "data.h5")
        self.assertEqual(pm.enoent_fact(not_found(message="d.txt not found."))["named"], "d.txt not found.")
        self.assertIsNone(pm.enoent_fact(ValueError("no")))

    def test_missing_input_matches_only_recorded_misses(self):
        misses = rr.InputMisses()
        misses.note("d.txt", "/w")
        misses.note("sub/a.csv", "/w")
        table = [
            (not_found("d.txt"), "d.txt"),
            (not_found("/w/sub/a.csv"), "sub/a.csv"),
            (not_found(message="d.txt not found."), "d.txt"),
            (not_found(message="data.txt not found."), None),
            (not_found(message="d.txtx not found"), None),
            (not_found("out.png"), None),
            (ValueError("d.txt"), None),
        ]
        for err, want in table:
            with self.subTest(err=str(err)):
                fact = pm.missing_input_of(err, misses)
                self.assertEqual(fact["requested"] if fact else None, want)
        fact = pm.missing_input_of(not_found("d.txt"), misses)
        self.assertEqual(fact, {"requested": "d.txt", "absolute": False, "cwd": "/w",
                                "misses": ["d.txt", "sub/a.csv"]})
        only_a = rr.InputMisses()
        only_a.note("a.txt", "/w")
        only_a.note("d", "/w")
        self.assertIsNone(pm.missing_input_of(not_found(message="d.txt not found."), only_a))
        self.assertIsNone(pm.missing_input_of(not_found("d.txt"), rr.InputMisses()))


if __name__ == "__main__":
    unittest.main()
