"""The blocked-operations ledger: what a script observed after the guard
skipped one of its operations, through the real wrapped entry points."""

import errno
import os
import pathlib
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from blockedops import BlockedFileOps as B  # noqa: E402


class LedgerCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.d = os.path.realpath(tmp.name)
        self.ledger = B()
        self.addCleanup(self.ledger.uninstall)
        self.ledger.install()

    def p(self, *parts):
        return os.path.join(self.d, *parts)

    def touch(self, *parts, text="x"):
        path = self.p(*parts)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def read(self, path):
        with open(path) as f:
            return f.read()

    def summary(self):
        self.ledger.stop()
        return self.ledger.summary()


class Levels(LedgerCase):
    def test_reads_after_blocks(self):
        data, other = self.touch("data.csv"), self.touch("other.csv")
        self.ledger.blocked("os.remove", B.KIND_DELETE, data)
        self.read(other)
        self.assertEqual(self.ledger.level(), B.LEVEL_NONE_OBSERVED)
        self.read(data)
        s = self.summary()
        self.assertEqual(s["level"], B.LEVEL_DEVIATED)
        self.assertEqual(s["blocked"], [{"op": "os.remove", "kind": "delete", "count": 1}])
        self.assertEqual(s["intercepted"], [{"op": "os.remove", "kind": "delete", "count": 1}])
        self.assertEqual(s["unobserved"], ["native_io", "network", "subprocess", "os_open"])
        # Inert after stop: the engine's own later reads do not count.
        self.read(other)

    def test_a_rewrite_clears_the_path(self):
        out = self.touch("out.png")
        self.ledger.blocked("os.remove", B.KIND_DELETE, out)
        with open(out, "w") as f:
            f.write("mine")
        self.read(out)
        self.assertEqual(self.summary()["level"], B.LEVEL_NONE_OBSERVED)

    def test_savefig_stat_is_suspect_a_read_deviates(self):
        fig = self.p("fig.pdf")
        self.ledger.blocked_savefig([fig], None, {"pdf", "png"})
        self.assertFalse(os.path.exists(fig))
        self.assertEqual(self.ledger.level(), B.LEVEL_SUSPECT)
        self.assertEqual(self.ledger.suspects(), [{"kind": "savefig", "via": "stat", "count": 1}])
        with self.assertRaises(FileNotFoundError):
            self.read(fig)
        self.assertEqual(self.summary()["level"], B.LEVEL_DEVIATED)

    def test_savefig_that_would_fail_is_not_recorded(self):
        self.ledger.blocked_savefig([self.p("missing", "fig.png")], None, {"png"})
        self.ledger.blocked_savefig([self.p("fig.xyz")], None, {"png"})
        self.ledger.blocked_savefig([self.p("fig")], "xyz", {"png"})
        self.assertEqual(self.summary()["intercepted"], [])

    def test_exclusive_create_and_directory_recreation(self):
        a = self.touch("a.txt")
        self.ledger.blocked("os.remove", B.KIND_DELETE, a)
        with self.assertRaises(FileExistsError):
            open(a, "x")
        self.assertEqual(self.ledger.level(), B.LEVEL_DEVIATED)

        for how, want in [("makedirs", B.LEVEL_NONE_OBSERVED), ("path mkdir parents", B.LEVEL_NONE_OBSERVED),
                          ("makedirs sub", B.LEVEL_DEVIATED), ("mkdir sub", B.LEVEL_DEVIATED)]:
            with self.subTest(how):
                ledger = B()
                undo = ledger.install()
                try:
                    out = self.p(how.replace(" ", "_"))
                    os.makedirs(out)
                    self.touch(out, "f.txt")
                    ledger.blocked("shutil.rmtree", B.KIND_DELETE_DIR, out)
                    if how == "makedirs":
                        os.makedirs(out, exist_ok=True)
                        with open(os.path.join(out, "new.txt"), "w") as f:
                            f.write("n")
                    elif how == "path mkdir parents":
                        pathlib.Path(out, "sub").mkdir(parents=True, exist_ok=True)
                    elif how == "makedirs sub":
                        os.makedirs(os.path.join(out, "sub"), exist_ok=True)
                    else:
                        os.mkdir(os.path.join(out, "sub"))
                    self.assertEqual(ledger.level(), want)
                finally:
                    undo()

    def test_final_errors_and_exits(self):
        fig = self.p("fig.png")
        self.ledger.blocked_savefig([fig], None, {"png"})
        err = FileNotFoundError(errno.ENOENT, "No such file", fig)
        self.assertFalse(self.ledger.explains(FileNotFoundError(errno.ENOENT, "No such file", self.p("x.csv"))))
        self.assertTrue(self.ledger.explains(err))
        self.assertEqual(self.ledger.level(), B.LEVEL_DEVIATED)

        for between, want in [(False, True), (True, False)]:
            with self.subTest(open_between=between):
                ledger = B()
                undo = ledger.install()
                try:
                    ledger.blocked_savefig([fig], None, {"png"})
                    self.assertFalse(os.path.exists(fig))
                    if between:
                        self.read(self.touch("unrelated.txt"))
                    self.assertFalse(ledger.explain_exit(False))
                    self.assertIs(ledger.explain_exit(True), want)
                finally:
                    undo()


class Bounds(LedgerCase):
    def test_spill_records_keep_later_operations(self):
        paths = [self.touch("many", "f%03d.txt" % i) for i in range(250)]
        for path in paths:
            self.ledger.blocked("os.remove", B.KIND_DELETE, path)
        self.assertEqual(len(self.ledger.events), 200)
        self.read(paths[229])
        self.assertEqual(self.ledger.material(), [{"op": "os.remove", "kind": "delete", "count": 1}])

    def test_spill_coarsens_then_is_lost(self):
        unrelated = self.touch("wide", "unrelated.txt")
        for i in range(200):
            self.ledger.blocked("os.remove", B.KIND_DELETE, self.p("first", "f%d" % i))
        for i in range(2100):
            self.ledger.blocked("os.remove", B.KIND_DELETE, self.p("wide", "f%d.txt" % i))
        rec = self.ledger.spill[("os.remove", "delete")]
        self.assertTrue(rec.coarse and not rec.lost)
        self.assertIn(self.p("wide"), rec.paths)
        self.read(unrelated)
        self.assertEqual(self.ledger.level(), B.LEVEL_DEVIATED)

        ledger = B()
        for i in range(200 + 3000):
            ledger.blocked("os.remove", B.KIND_DELETE, self.p("d%d" % i, "f.txt"))
        self.assertTrue(ledger.spill[("os.remove", "delete")].lost)
        ledger.hot = True
        ledger.observe(self.p("anything", "else.csv"), "r")
        self.assertEqual(ledger.level(), B.LEVEL_DEVIATED)

    def test_counters_saturate(self):
        ledger = B()
        fig = self.p("fig.png")
        for _ in range(10050):
            ledger.blocked("savefig", B.KIND_SAVEFIG, fig)
            ledger._signal(B.KIND_SAVEFIG, B.VIA_STAT)
        s = ledger.summary()
        self.assertEqual(s["intercepted"][0]["count"], 9999)
        self.assertEqual(s["signals"][0]["count"], 9999)

    def test_move_destination(self):
        os.makedirs(self.p("into"))
        self.assertEqual(B.move_destination(self.p("a.txt"), self.p("into")), self.p("into", "a.txt"))
        self.assertEqual(B.move_destination(self.p("dir") + "/", self.p("into")), self.p("into", "dir"))
        self.assertEqual(B.move_destination(b"a.txt", self.p("new.txt")), self.p("new.txt"))


if __name__ == "__main__":
    unittest.main()
