"""The write-root tripwire and its redirect layer, exercised by real scripts
in a child interpreter (the audit hook cannot be removed once added)."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import writetripwire as wt  # noqa: E402

PYTHON = sys.executable

CHILD = r"""
import json, os, sys
sys.path.insert(0, {here!r})
import writetripwire as wt
cfg = json.loads({cfg!r})
if cfg.get("isolate"):
    wt.install_isolation(cfg["isolate"][0], cfg["isolate"][1], display_base=cfg["base"])
else:
    wt.install(cfg["roots"], display_base=cfg["base"],
               redirect=tuple(cfg["redirect"]) if cfg.get("redirect") else None)
{prelude}
wt.arm(True)
out = {{}}
try:
{body}
    out["ok"] = True
except OSError as e:
    out["ok"] = False
    out["errno"] = e.errno
    out["filename"] = os.fspath(e.filename) if e.filename is not None else None
    out["message"] = e.strerror
    out["type"] = type(e).__name__
finally:
    wt.arm(False)
out["violations"] = wt.violations()
out["redirected"] = wt.redirected()
out["whiteouts"] = wt.whiteouts()
sys.stdout.write("\n@@" + json.dumps(out))
"""


class Tree:
    """A project root, a second root, a folder outside every root."""

    def __init__(self, case):
        tmp = tempfile.TemporaryDirectory()
        case.addCleanup(tmp.cleanup)
        self.base = os.path.realpath(tmp.name)
        self.proj = os.path.join(self.base, "proj")
        self.out = os.path.join(self.base, "out")
        self.evil = os.path.join(self.base, "proj-evil")
        for d in (self.proj, self.out, self.evil):
            os.makedirs(d)

    def p(self, *parts):
        return os.path.join(self.proj, *parts)

    def o(self, *parts):
        return os.path.join(self.out, *parts)

    def write(self, path, text="old"):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def read(self, path):
        with open(path) as f:
            return f.read()


def run(tree, body, roots=None, redirect=None, isolate=None, prelude="", env=None):
    cfg = {"roots": roots if roots is not None else [tree.proj], "base": tree.proj,
           "redirect": redirect, "isolate": isolate}
    code = CHILD.format(here=HERE, cfg=json.dumps(cfg), prelude=textwrap.dedent(prelude),
                        body=textwrap.indent(textwrap.dedent(body), "    "))
    proc = subprocess.run([PYTHON, "-B", "-c", code], cwd=tree.proj, capture_output=True, text=True,
                          env=dict(os.environ, MPLBACKEND="Agg", **(env or {})), timeout=120)
    if "@@" not in proc.stdout:
        raise AssertionError("child failed:\n" + proc.stderr)
    return json.loads(proc.stdout.rsplit("@@", 1)[1])


class EntryListTest(unittest.TestCase):
    def test_split_roots(self):
        table = [
            (["/w", "redirect-project:/p", "redirect-dir:/w/r"], (["/w"], ("/p", "/w/r"))),
            (["/w", "/v"], (["/w", "/v"], None)),
            (["redirect-project:/a", "redirect-dir:/w/r", "redirect-project:/p", "/w"], (["/w"], ("/p", "/w/r"))),
            (wt.redirect_entries("/p", "/w/r") + ["/w"], (["/w"], ("/p", "/w/r"))),
        ]
        for entries, want in table:
            with self.subTest(entries=entries):
                self.assertEqual(wt.split_roots(entries), want)
        for bad in (["/w", "redirect-project:/p"], ["redirect-dir:/w/r"], ["redirect-project:", "redirect-dir:/r"]):
            with self.subTest(bad=bad), self.assertRaises(ValueError) as cm:
                wt.split_roots(bad)
            self.assertEqual(str(cm.exception), "改道模式需要成对的 redirect-project / redirect-dir 条目")

    def test_split_isolation(self):
        entries = ["/w"] + wt.isolate_entries("/s", ["/p/a.png", "/p/b.pdf"])
        self.assertEqual(wt.split_isolation(entries), (["/w"], ("/s", ["/p/a.png", "/p/b.pdf"])))
        self.assertEqual(wt.split_isolation(["/w"]), (["/w"], None))
        for bad in (["isolate-dir:", "isolate-file:/p/a"], ["isolate-dir:/s"], ["isolate-file:/p/a"]):
            with self.subTest(bad=bad), self.assertRaises(ValueError) as cm:
                wt.split_isolation(bad)
            self.assertEqual(str(cm.exception), "隔离重放需要一个 isolate-dir 和至少一个 isolate-file 条目")

    def test_pure_rules(self):
        self.assertTrue(wt.allowed("/a/proj/x", ["/a/proj"]))
        self.assertTrue(wt.allowed("/a/proj", ["/a/proj/"]))
        self.assertFalse(wt.allowed("/a/proj-evil/x", ["/a/proj"]))
        self.assertTrue(wt.allowed("/x/__pycache__", [], "os.mkdir"))
        self.assertTrue(wt.allowed("/x/__pycache__/m.cpython-311.pyc.123", [], "open"))
        self.assertFalse(wt.allowed("/x/__pycache__", [], "os.rmdir"))
        self.assertFalse(wt.allowed("/x/__pycache__/m.pyc.tmp", [], "open"))
        self.assertTrue(wt.allowed("/dev/shm/x", []))
        self.assertFalse(wt.allowed("/devices/x", []))
        self.assertEqual(wt.display("/a/proj/sub/f.csv", "/a/proj"), "sub/f.csv")
        self.assertEqual(wt.display("/elsewhere/deep/f.csv", ""), ".../deep/f.csv")
        self.assertEqual(wt.display("/", ""), "/")

    def test_infrastructure_roots_order(self):
        env = {"MPLCONFIGDIR": "/m", "XDG_CACHE_HOME": "/x", "SEABORN_DATA": "", "SCIKIT_LEARN_DATA": "/sk"}
        got = wt.infrastructure_roots(environment=env, home="/h", platform="linux", extra=["/sb", ""])
        self.assertEqual(got, ["/sb", tempfile.gettempdir(), "/m", "/x", "/h/.cache", "/h/seaborn-data", "/sk"])
        win = wt.infrastructure_roots(environment={"LOCALAPPDATA": "/L"}, home="/h", platform="win32")
        self.assertEqual(win[1:4], [os.path.join("/L", s) for s in ("Temp", "pip", "matplotlib")])
        self.assertNotIn("/h/.cache", win)
        # No usable home: nothing relative to the working folder sneaks in.
        self.assertEqual(wt.infrastructure_roots(environment={}, home="", platform="linux"),
                         [tempfile.gettempdir()])

    def test_case_sensitive_volume_refuses_other_case(self):
        tree = Tree(self)
        root = os.path.join(tree.base, "seaborn-data")
        os.makedirs(root)
        self.assertFalse(wt.folds_case(root))
        self.assertFalse(wt.allowed(os.path.join(tree.base, "SEABORN-DATA", "x"), [root]))


class PlainModeTest(unittest.TestCase):
    def setUp(self):
        self.t = Tree(self)

    def test_writes_outside_fail_at_once(self):
        t = self.t
        t.write(t.p("a.txt"))
        os.symlink(t.out, t.p("link"))
        cases = [
            ("open", 'open({o!r}, "w")', "open", "../out/x"),
            ("append", 'open({o!r}, "a")', "open", "../out/x"),
            ("os.open", 'os.open({o!r}, os.O_WRONLY | os.O_CREAT)', "open", "../out/x"),
            ("pathlib", 'import pathlib; pathlib.Path({o!r}).write_text("n")', "open", "../out/x"),
            ("copyfile", 'import shutil; shutil.copyfile({a!r}, {o!r})', "shutil.copyfile", "../out/x"),
            ("numpy.save", 'import numpy; numpy.save({o!r}, numpy.zeros(2))', "open", "../out/x.npy"),
            ("savefig", 'import matplotlib.pyplot as plt; plt.plot([1, 2]); plt.savefig({o!r} + ".png")',
             "open", "../out/x.png"),
            ("symlink out", 'open({link!r}, "w")', "open", "../out/x"),
            ("dot-dot", 'open({dd!r}, "w")', "open", "../out/x"),
            ("sibling prefix", 'open({evil!r}, "w")', "open", "../proj-evil/x"),
            ("relative after chdir", 'os.chdir({out!r}); open("x", "w")', "open", "../out/x"),
            ("rename out", 'os.rename({a!r}, {o!r})', "os.rename", "../out/x"),
            ("new folder", 'os.makedirs({o!r} + "/d")', "os.mkdir", "../out/x"),
            ("symlink creation", 'os.symlink({a!r}, {o!r})', "os.symlink", "../out/x"),
        ]
        names = {"o": t.o("x"), "a": t.p("a.txt"), "link": t.p("link", "x"), "out": t.out,
                 "dd": t.p("..", "out", "x"), "evil": os.path.join(t.evil, "x")}
        for label, code, event, shown in cases:
            with self.subTest(label):
                if os.path.lexists(t.o("x")):
                    os.remove(t.o("x"))
                r = run(t, code.format(**names))
                self.assertFalse(r["ok"], r)
                self.assertEqual(r["errno"], 13)
                self.assertTrue(r["message"].startswith("[write_outside_roots] "), r)
                self.assertEqual(r["violations"][0]["event"], event)
                if label != "new folder":
                    self.assertEqual(r["violations"][0]["path"], shown)
                self.assertFalse(os.path.exists(t.o("x")) or os.path.exists(t.o("x.npy"))
                                 or os.path.exists(t.o("x.png")), label)
        self.assertEqual(t.read(t.p("a.txt")), "old")

    def test_permitted_writes(self):
        t = self.t
        priv_tmp = os.path.join(t.base, "tmpdir")
        os.makedirs(priv_tmp)
        os.makedirs(t.o("exists"))
        body = """
            import tempfile, pathlib, shutil, threading
            open({p!r}, "w").write("in")
            pathlib.Path({p!r} + "2").write_text("in")
            shutil.copyfile({p!r}, {p!r} + "3")
            os.makedirs({exists!r}, exist_ok=True)
            with open(os.path.join(tempfile.gettempdir(), "t.txt"), "w") as f:
                f.write("tmp")
            with open(os.devnull, "w") as f:
                f.write("x")
            pyc = os.path.join({o!r}, "__pycache__")
            os.mkdir(pyc)
            open(os.path.join(pyc, "m.cpython-311.pyc.4242"), "wb").close()
            os.rename(os.path.join(pyc, "m.cpython-311.pyc.4242"), os.path.join(pyc, "m.cpython-311.pyc"))
            fd = os.open({out!r}, os.O_RDONLY)
            os.close(os.open("rel.txt", os.O_WRONLY | os.O_CREAT, dir_fd=fd))
            os.close(fd)
        """.format(p=t.p("in.txt"), exists=t.o("exists"), o=t.out, out=t.out)
        prelude = "wt.install(wt.infrastructure_roots(extra=[]) + cfg['roots'], display_base=cfg['base'])"
        r = run(t, body, prelude=prelude, env={"TMPDIR": priv_tmp})
        self.assertTrue(r["ok"], r)
        self.assertEqual(r["violations"], [])
        self.assertEqual(t.read(os.path.join(priv_tmp, "t.txt")), "tmp")
        self.assertTrue(os.path.exists(t.o("rel.txt")))
        # The bytecode cache folder itself may not go.
        r = run(t, 'os.rmdir({!r})'.format(t.o("__pycache__")))
        self.assertFalse(r["ok"])
        self.assertEqual(r["violations"][0]["event"], "os.rmdir")

    def test_the_window_and_the_ledger(self):
        t = self.t
        body = """
            import threading
            for i in range(9):
                try:
                    open({o!r} + str(i), "w")
                except PermissionError:
                    pass
            errs = []
            def worker():
                try:
                    open({o!r} + "t", "w")
                except OSError as e:
                    errs.append(e.errno)
            th = threading.Thread(target=worker); th.start(); th.join()
            assert errs == [13], errs
            wt.arm(False)
            open({o!r} + "late", "w").close()
        """.format(o=t.o("x"))
        r = run(t, body)
        self.assertTrue(r["ok"], r)
        self.assertEqual(len(r["violations"]), 8)
        self.assertEqual(sorted(os.listdir(t.out)), ["xlate"])

    def test_a_failing_hook_refuses(self):
        # The hook's own failure never lets the write through.
        t = self.t
        prelude = """
            def broken(path):
                raise RuntimeError("bookkeeping failed")
            wt._real = broken
        """
        r = run(t, 'open({!r}, "w")'.format(t.p("inside.txt")), prelude=prelude)
        self.assertFalse(r["ok"], r)
        self.assertEqual(r["errno"], 13)
        self.assertEqual(r["violations"][0]["event"], "open")
        self.assertFalse(os.path.exists(t.p("inside.txt")))

    def test_redirect_dir_outside_roots_is_refused_before_anything(self):
        t = self.t
        code = textwrap.dedent("""
            import sys; sys.path.insert(0, {here!r})
            import writetripwire as wt, builtins
            real_open = builtins.open
            try:
                wt.install([{proj!r}], redirect=({proj!r}, {out!r}))
            except ValueError as e:
                print(str(e))
            print(wt._S.installed, wt._S.redirect_installed, builtins.open is real_open)
        """).format(here=HERE, proj=t.proj, out=t.o("r"))
        out = subprocess.run([PYTHON, "-B", "-c", code], capture_output=True, text=True).stdout.split("\n")
        self.assertEqual(out[0], "改道区必须在授权根之内")
        self.assertEqual(out[1], "False False True")


class RedirectModeTest(unittest.TestCase):
    def setUp(self):
        self.t = Tree(self)
        self.cand = os.path.join(self.t.base, "cand")
        self.red = os.path.join(self.cand, "redirected")
        os.makedirs(self.cand)

    def go(self, body, **kw):
        return run(self.t, body, roots=[self.cand], redirect=[self.t.proj, self.red], **kw)

    def test_emulated_operations(self):
        t, red = self.t, self.red
        t.write(t.p("data.csv"), "1,2\n")
        t.write(t.p("keep.txt"), "keep")
        t.write(t.p("sub", "f.txt"), "f")
        body = """
            import shutil
            with open({data!r}, "a") as f:
                f.write("3,4\\n")
            assert open({data!r}).read() == "1,2\\n3,4\\n"
            try:
                open({keep!r}, "x")
                raise AssertionError("x on an existing file")
            except FileExistsError:
                pass
            os.remove({keep!r})
            assert not os.path.exists({keep!r})
            assert os.stat({keep!r}).st_size == 4
            try:
                open({keep!r})
                raise AssertionError("read of a deleted file")
            except FileNotFoundError:
                pass
            with open({keep!r}, "x") as f:
                f.write("new")
            assert open({keep!r}).read() == "new"
            os.rename({f!r}, {moved!r})
            assert not os.path.exists({f!r}) and open({moved!r}).read() == "f"
            os.makedirs({newdir!r})
            open({newdir!r} + "/n.txt", "w").write("n")
            shutil.rmtree({newdir!r})
            try:
                shutil.copyfile({data!r}, {data!r})
                raise AssertionError("same file")
            except shutil.SameFileError as e:
                assert str(e).endswith("are the same file"), e
        """.format(data=t.p("data.csv"), keep=t.p("keep.txt"), f=t.p("sub", "f.txt"),
                   moved=t.p("sub", "g.txt"), newdir=t.p("made"))
        r = self.go(body)
        self.assertTrue(r["ok"], r)
        self.assertEqual(r["violations"], [])
        # The project is byte for byte unchanged; the copies are in the redirect folder.
        self.assertEqual(t.read(t.p("data.csv")), "1,2\n")
        self.assertEqual(t.read(t.p("keep.txt")), "keep")
        self.assertEqual(t.read(t.p("sub", "f.txt")), "f")
        self.assertFalse(os.path.exists(t.p("sub", "g.txt")) or os.path.exists(t.p("made")))
        self.assertEqual(t.read(os.path.join(red, "data.csv")), "1,2\n3,4\n")
        self.assertEqual(t.read(os.path.join(red, "keep.txt")), "new")
        self.assertEqual(t.read(os.path.join(red, "sub", "g.txt")), "f")
        self.assertFalse(os.path.exists(os.path.join(red, "made")))
        self.assertIn("data.csv", r["redirected"])
        self.assertEqual(r["whiteouts"], [os.path.join("sub", "f.txt")])

    def test_refused_operations(self):
        t = self.t
        t.write(t.p("d", "x.txt"))
        t.write(t.p("a.txt"))
        os.symlink(t.out, t.p("lnk"))
        cases = [
            ("rmtree project dir", 'import shutil; shutil.rmtree({d!r})', "shutil.rmtree"),
            ("rmdir project dir", 'os.rmdir({d!r})', "os.rmdir"),
            ("remove a link", 'os.remove({lnk!r})', "os.remove"),
            ("truncate", 'os.truncate({a!r}, 0)', "os.truncate"),
            ("outside project and roots", 'open({o!r}, "w")', "open"),
        ]
        names = {"d": t.p("d"), "lnk": t.p("lnk"), "a": t.p("a.txt"), "o": t.o("x")}
        for label, code, event in cases:
            with self.subTest(label):
                r = self.go(code.format(**names))
                self.assertFalse(r["ok"], r)
                self.assertEqual(r["errno"], 13)
                self.assertEqual(r["violations"][0]["event"], event)
        self.assertTrue(os.path.exists(t.p("d", "x.txt")) and os.path.islink(t.p("lnk")))
        self.assertEqual(t.read(t.p("a.txt")), "old")

    def test_a_failing_layer_refuses(self):
        t = self.t
        prelude = """
            def broken(path):
                raise RuntimeError("layer failed")
            wt._resolve = broken
        """
        r = self.go('open({!r}, "w")'.format(t.p("new.txt")), prelude=prelude)
        self.assertFalse(r["ok"], r)
        self.assertEqual(r["errno"], 13)
        self.assertFalse(os.path.exists(t.p("new.txt")))


class IsolationModeTest(unittest.TestCase):
    def test_only_targets_move(self):
        t = Tree(self)
        stage = os.path.join(t.base, "isolate")
        t.write(t.p("fig.png"), "png")
        t.write(t.p("other.txt"), "o")
        body = """
            with open({fig!r}, "w") as f:
                f.write("replayed")
            assert open({fig!r}).read() == "replayed"
            with open({other!r}, "w") as f:
                f.write("changed")
            open({o!r}, "w").write("anywhere")
        """.format(fig=t.p("fig.png"), other=t.p("other.txt"), o=t.o("free.txt"))
        r = run(t, body, isolate=[stage, [t.p("fig.png")]])
        self.assertTrue(r["ok"], r)
        self.assertEqual(t.read(t.p("fig.png")), "png")
        self.assertEqual(t.read(os.path.join(stage, "fig.png")), "replayed")
        self.assertEqual(t.read(t.p("other.txt")), "changed")
        self.assertEqual(t.read(t.o("free.txt")), "anywhere")
        r = run(t, 'os.truncate({!r}, 0)'.format(t.p("fig.png")), isolate=[stage, [t.p("fig.png")]])
        self.assertFalse(r["ok"])
        self.assertEqual(r["violations"], [{"event": "os.truncate", "path": "fig.png"}])
        self.assertEqual(t.read(t.p("fig.png")), "png")


if __name__ == "__main__":
    unittest.main()
