"""Path rules, the relative read fallback and the input remap, on real files."""

import gzip
import os
import pathlib
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import readrescue as rr  # noqa: E402


class PathRulesTest(unittest.TestCase):
    def test_remap_parts(self):
        table = [
            ("C:\\Users\\a\\x.csv", (True, ("c:", "Users", "a", "x.csv"))),
            ("\\\\srv\\share\\d\\f", (True, ("//srv/share", "d", "f"))),
            ("/p/./data//x.csv", (True, ("/", "p", "data", "x.csv"))),
            ("../data/x.csv", (False, ("..", "data", "x.csv"))),
            ("C:", (False, ("C:",))),
            ("C:x", (False, ("C:x",))),
            ("~/x.csv", None), ("http://host/x.csv", None), ("a\0b", None), ("", None), (3, None),
        ]
        for text, want in table:
            with self.subTest(text=text):
                self.assertEqual(rr.remap_parts(text), want)
        self.assertEqual(rr._join_parts(("/", "p", "x")), "/p/x")
        self.assertEqual(rr._join_parts(("c:", "p")), "c:/p")
        self.assertEqual(rr._join_parts(("//srv/share", "d")), "//srv/share/d")
        self.assertEqual(rr._join_parts(()), "")

    def test_cleaning(self):
        rules = [{"kind": "prefix", "from": "data", "to": "rel/only"},
                 {"kind": "prefix", "from": "", "to": "/new"},
                 {"kind": "file", "from": "", "to": "/new/x"},
                 {"kind": "file", "from": "a.csv", "to": "/n/a.csv", "extra": 1},
                 {"kind": "file", "from": "a.csv", "to": "/n/a.csv"},
                 {"kind": "glob", "from": "a", "to": "/b"}, "junk"]
        cleaned = rr.clean_remap_rules(rules)
        self.assertEqual(cleaned, [{"kind": "prefix", "from": "", "to": "/new"},
                                   {"kind": "file", "from": "a.csv", "to": "/n/a.csv"}])
        self.assertEqual(rr.clean_remap_rules(cleaned), cleaned)
        many = [{"kind": "file", "from": "f%d" % i, "to": "/t/%d" % i} for i in range(70)]
        self.assertEqual(len(rr.clean_remap_rules(many)), 64)
        self.assertEqual(rr.clean_remap_rules({"kind": "file"}), [])

    def test_remap_target(self):
        two = [{"kind": "prefix", "from": "data", "to": "/new/data"},
               {"kind": "prefix", "from": "data/raw", "to": "/mnt/raw"}]
        file_last = two + [{"kind": "file", "from": "data/raw/a.csv", "to": "/f/a.csv"}]
        new = [{"kind": "prefix", "from": "data", "to": "/new"}]
        empty = [{"kind": "prefix", "from": "", "to": "/new\\"}]
        table = [
            (two, "data/raw/a.csv", False, "/mnt/raw/a.csv"),
            (two, "data/b.csv", False, "/new/data/b.csv"),
            (file_last, "data/raw/a.csv", False, "/f/a.csv"),
            (new, "data/../../x", False, None),
            (new, "data/sub/../x", False, "/new/sub/../x"),
            (new, "data", False, None),
            (new, "data", True, "/new"),
            (new, "data/sub/", False, "/new/sub/"),
            (empty, "any/rel.csv", False, "/new/any/rel.csv"),
            (empty, "/abs/rel.csv", False, None),
            ([{"kind": "prefix", "from": "/old", "to": "/new"}], "old/x", False, None),
            ([{"kind": "prefix", "from": "C:\\old", "to": "/new"}], "c:/old/x.csv", False, "/new/x.csv"),
        ]
        for rules, name, whole, want in table:
            with self.subTest(name=name, whole=whole):
                self.assertEqual(rr.remap_target(rules, name, whole=whole), want)

    def test_misses_ledger(self):
        m = rr.InputMisses()
        for i in range(40):
            m.note("f%d.csv" % i, "/c")
        self.assertEqual(len(m.entries), 32)
        m.note("f3.csv", "/c")
        self.assertEqual(m.names()[-1], "f3.csv")
        self.assertEqual(len(m.entries), 32)
        m.note("", "/c")
        m.note(None)
        self.assertEqual(len(m.entries), 32)

    def test_path_literals(self):
        src = ("import os\nA = '/p/data'\nB = 'data'\nC = os.path.join('sub', 'x.csv')\n"
               "D = os.path.join(BASE, 'hidden', 'y.csv')\nE = here / 'also' / 'z.csv'\nF = 'two\\nlines'\n")
        absolute, relative = rr.path_literals(src)
        self.assertEqual(absolute, [("/", "p", "data")])
        self.assertIn(("data",), relative)
        self.assertIn(("sub",), relative)
        self.assertIn(("x.csv",), relative)
        for hidden in (("hidden",), ("y.csv",), ("also",), ("z.csv",)):
            self.assertNotIn(hidden, relative)
        self.assertEqual(rr.path_literals("def (:"), ([], []))
        self.assertEqual(rr.path_literals(None), ([], []))


class Tree:
    def __init__(self, case):
        tmp = tempfile.TemporaryDirectory()
        case.addCleanup(tmp.cleanup)
        self.root = os.path.realpath(tmp.name)
        self.project = os.path.join(self.root, "p")
        self.figs = os.path.join(self.project, "figs")
        self.sandbox = os.path.join(self.root, "sandbox")
        os.makedirs(self.figs)
        os.makedirs(self.sandbox)
        old = os.getcwd()
        os.chdir(self.sandbox)
        case.addCleanup(os.chdir, old)

    def write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


class FallbackTest(unittest.TestCase):
    def setUp(self):
        self.t = Tree(self)
        self.t.write(os.path.join(self.t.figs, "data.csv"), "script folder")
        self.t.write(os.path.join(self.t.root, "outside.csv"), "outside")
        self.undo = rr.install_relative_read_fallback(self.t.figs, self.t.project, self.t.sandbox)
        self.addCleanup(self.undo)

    def read(self, path, mode="r"):
        with open(path, mode) as f:
            return f.read()

    def test_reads_come_from_the_script_folder_writes_stay(self):
        t = self.t
        self.assertEqual(self.read("data.csv"), "script folder")
        self.assertEqual(pathlib.Path("data.csv").read_text(), "script folder")
        self.assertEqual(self.read(os.path.join(t.sandbox, "data.csv")), "script folder")
        with open("data.csv", "a") as f:
            f.write("appended")
        self.assertEqual(self.read(os.path.join(t.sandbox, "data.csv")), "appended")
        self.assertEqual(self.read(os.path.join(t.figs, "data.csv")), "script folder")
        with self.assertRaises(FileNotFoundError):
            self.read("../../outside.csv")
        with self.assertRaises(FileNotFoundError):
            self.read(os.path.join(t.root, "elsewhere", "data.csv"))
        self.assertEqual(self.undo.resolve("data.csv"), None)  # it exists in the sandbox now
        self.assertEqual(self.undo.resolve(b"data.csv"), None)

    def test_own_file_after_chdir_wins(self):
        t = self.t
        os.makedirs("sub")
        os.chdir("sub")
        t.write(os.path.join(t.sandbox, "sub", "tmp.csv"), "mine")
        t.write(os.path.join(t.figs, "tmp.csv"), "project copy")
        self.assertEqual(self.read("tmp.csv"), "mine")

    def test_numpy_reads_compressed_neighbour(self):
        try:
            import numpy as np
        except ImportError:
            self.skipTest("numpy missing")
        self.undo()
        with gzip.open(os.path.join(self.t.figs, "values.gz"), "wt") as f:
            f.write("1 2 3\n")
        undo = rr.install_relative_read_fallback(self.t.figs, self.t.project, self.t.sandbox)
        try:
            self.assertEqual(list(np.loadtxt("values")), [1.0, 2.0, 3.0])
        finally:
            undo()


class RemapTest(unittest.TestCase):
    def setUp(self):
        self.t = Tree(self)
        self.new = os.path.join(self.t.root, "moved", "data.csv")
        self.t.write(self.new, "moved")

    def test_remapped_read_and_recorded_misses(self):
        misses = rr.InputMisses()
        rules = [{"kind": "prefix", "from": "old", "to": os.path.dirname(self.new)}]
        undo = rr.install_input_remap(rules, misses, base_dir=self.t.sandbox)
        try:
            with open("old/data.csv") as f:
                self.assertEqual(f.read(), "moved")
            with self.assertRaises(FileNotFoundError):
                open("old/data.csv", "a+")
            with self.assertRaises(FileNotFoundError):
                open("nothere.csv")
            fake = os.path.join(self.t.sandbox, "lib.zip")
            sys.path.append(fake)
            try:
                with self.assertRaises(FileNotFoundError):
                    open(fake, "rb")
            finally:
                sys.path.remove(fake)
        finally:
            undo()
        self.assertEqual(len(misses.entries), 1)
        self.assertEqual(misses.entries[0], {"requested": "nothere.csv", "cwd": self.t.sandbox})

    def test_one_layer_for_both_rescues(self):
        self.t.write(os.path.join(self.t.figs, "beside.csv"), "beside")
        misses = rr.InputMisses()
        rules = [{"kind": "file", "from": "old.csv", "to": self.new}]
        undo = rr.install_read_rescues(self.t.figs, self.t.project, self.t.sandbox, rules, misses,
                                       base_dir=self.t.sandbox)
        try:
            self.assertEqual(undo.resolve("beside.csv"), os.path.join(self.t.figs, "beside.csv"))
            with open("beside.csv") as f:
                self.assertEqual(f.read(), "beside")
            with open("old.csv") as f:
                self.assertEqual(f.read(), "moved")
            with self.assertRaises(FileNotFoundError):
                open("gone.csv")
        finally:
            undo()
        self.assertEqual(misses.names(), ["gone.csv"])

    def test_absolute_names_need_the_source_to_count_as_relative(self):
        p = os.path.join(self.t.sandbox, "data", "x.csv")
        literal = "f = %r" % os.path.join(self.t.sandbox, "data")
        for source, want in [(literal, (p, "")), ("f = 'data'", ("data/x.csv", self.t.sandbox)),
                             (None, ("data/x.csv", self.t.sandbox))]:
            with self.subTest(source=source):
                misses = rr.InputMisses()
                undo = rr.install_input_remap([], misses, base_dir=self.t.sandbox, script_source=source)
                try:
                    with self.assertRaises(FileNotFoundError):
                        open(p)
                finally:
                    undo()
                got = misses.entries[0]
                self.assertEqual(got["requested"], want[0])
                if want[1]:
                    self.assertEqual(got["cwd"], want[1])


if __name__ == "__main__":
    unittest.main()
