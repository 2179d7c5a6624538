"""The missing-command fact from real failed process starts, and the
install-folder table scanned over fake folder trees."""
import os
import stat
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cmddiag  # noqa: E402


def failure_of(fn):
    try:
        fn()
    except Exception as exc:  # noqa: BLE001
        return exc
    raise AssertionError("no failure")


def runnable(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class CommandOf(unittest.TestCase):
    def test_real_spawns(self):
        exc = failure_of(lambda: subprocess.run(["quorvel-no-such-tool-1"]))
        self.assertEqual(cmddiag.command_of(exc), "quorvel-no-such-tool-1")
        # Wrapped by the script: found through the chain.

        def wrapped():
            try:
                subprocess.check_output(["quorvel-no-such-tool-2", "-v"])
            except FileNotFoundError as e:
                raise RuntimeError("conversion failed") from e
        self.assertEqual(cmddiag.command_of(failure_of(wrapped)), "quorvel-no-such-tool-2")

    def test_not_a_missing_command(self):
        # A missing data file opened by a bare name never passes a spawn frame.
        self.assertIsNone(cmddiag.command_of(failure_of(lambda: open("quorvel-no-such-file.csv"))))
        # A path is not a bare command.
        self.assertIsNone(cmddiag.command_of(failure_of(lambda: subprocess.run(["/nonexistent/dir/tool"]))))
        self.assertIsNone(cmddiag.command_of(ValueError("x")))
        self.assertEqual(cmddiag.collect(ValueError("x")), {})

    def test_windows_command_line(self):
        self.assertEqual(cmddiag._first_word('  "C:\\Program Files\\gs\\gswin64c.exe" -q'),
                         "C:\\Program Files\\gs\\gswin64c.exe")
        self.assertEqual(cmddiag._first_word("magick convert a b"), "magick")
        self.assertEqual(cmddiag._first_word('"unterminated'), "unterminated")


class Collect(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.exc = failure_of(lambda: subprocess.run(["inkscape-quorvel-test"]))

    def table(self, rows):
        return mock.patch.dict(cmddiag.DIR_TABLE, {"darwin": rows})

    def test_homebrew_keg_not_linked(self):
        opt = os.path.join(self.tmp, "opt")
        cellar = os.path.join(self.tmp, "Cellar")
        bin_ = os.path.join(self.tmp, "bin")
        os.makedirs(bin_)
        runnable(os.path.join(cellar, "inkscape", "1.3", "bin", "inkscape-quorvel-test"))
        rows = (("homebrew_bin", (bin_,)), ("usr_local_bin", (os.path.join(self.tmp, "local"),)),
                ("homebrew_opt", (os.path.join(opt, "*", "bin"),)),
                ("homebrew_cellar", (os.path.join(cellar, "*", "*", "bin"),)))
        with self.table(rows):
            fact = cmddiag.collect(self.exc, env={"PATH": bin_ + ":/nowhere:"}, platform="darwin")["missing_command"]
        self.assertEqual(fact["command"], "inkscape-quorvel-test")
        self.assertFalse(fact["on_path"])
        self.assertEqual(fact["path_segments"], 2)
        self.assertEqual(fact["path_has"], {"homebrew_bin": True, "usr_local_bin": False})
        self.assertEqual(fact["found_in"], ["homebrew_cellar"])
        self.assertIs(fact["keg_present"], True)
        self.assertIs(fact["keg_unlinked"], True)
        self.assertNotIn("scan_truncated", fact)
        # Linked too: no longer unlinked; a file without execute right does not count.
        runnable(os.path.join(bin_, "inkscape-quorvel-test"))
        with self.table(rows):
            fact = cmddiag.collect(self.exc, env={"PATH": bin_}, platform="darwin")["missing_command"]
        self.assertTrue(fact["on_path"])
        self.assertIs(fact["keg_unlinked"], False)

    def test_wildcard_scan_is_cut_off(self):
        opt = os.path.join(self.tmp, "opt")
        for i in range(70):
            os.makedirs(os.path.join(opt, "pkg%02d" % i, "bin"))
            with open(os.path.join(opt, "pkg%02d" % i, "bin", "inkscape-quorvel-test"), "w"):
                pass  # present, but not runnable
        rows = (("homebrew_opt", (os.path.join(opt, "*", "bin"),)),)
        with self.table(rows):
            fact = cmddiag.collect(self.exc, env={"PATH": ""}, platform="darwin")["missing_command"]
        self.assertTrue(fact["scan_truncated"])
        self.assertIsNone(fact["keg_present"])
        self.assertIsNone(fact["keg_unlinked"])

    def test_sensitive_runs_blank_private_names(self):
        fact = cmddiag.collect(self.exc, env={"PATH": ""}, platform="linux", sensitive=True)["missing_command"]
        self.assertEqual(fact["command"], "")
        self.assertIs(fact["keg_present"], False)
        exc = failure_of(lambda: subprocess.run(["latex"], env={"PATH": self.tmp}))
        fact = cmddiag.collect(exc, env={"PATH": self.tmp}, platform="linux", sensitive=True)["missing_command"]
        self.assertEqual(fact["command"], "latex")

    def test_vocabulary(self):
        self.assertEqual(len(cmddiag.PUBLIC_COMMANDS), 54)
        self.assertEqual(len(cmddiag.dir_names()), 18)
        self.assertEqual([k for k, _ in cmddiag.dir_table("Linux2")][0], "usr_bin")
        self.assertEqual(cmddiag.dir_table("sunos"), ())


if __name__ == "__main__":
    unittest.main()
