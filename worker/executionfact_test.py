"""Execution ids, marker files and the user-entry hook, alone and inside the
real worker over its pipes."""

import os
import sys
import tempfile
import textwrap
import threading
import time
import traceback
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import executionfact as ef  # noqa: E402
from worker_test import WorkerCase  # noqa: E402

ID = "0" * 15 + "1" + uuid.uuid4().hex
KEY = uuid.uuid4().hex


class Values(unittest.TestCase):
    def test_watch_keys_and_ids(self):
        cases = [
            ("a" * 32, True, False),
            ("0123456789abcdef" * 2, True, False),
            ("0123456789abcdef" * 3, False, True),
            ("A" * 32, False, False),
            ("A" * 48, False, False),
            ("g" * 32, False, False),
            ("a" * 31, False, False),
            ("a" * 33, False, False),
            ("a" * 47, False, False),
            ("a" * 49, False, False),
            ("", False, False),
            (" " + "a" * 31, False, False),
            ("\uff41" * 32, False, False),  # fullwidth a
            (None, False, False),
            (12345, False, False),
            (b"a" * 32, False, False),
        ]
        for value, watch, ident in cases:
            with self.subTest(value=value):
                self.assertIs(ef.valid_watch(value), watch)
                self.assertIs(ef.valid_id(value), ident)

    def test_new_ids_start_on_the_shared_monotonic_clock(self):
        before = time.monotonic_ns()
        a = ef.new_id()
        b = ef.new_id()
        after = time.monotonic_ns()
        for v in (a, b):
            self.assertTrue(ef.valid_id(v), v)
            self.assertEqual(v[28], "4")  # the UUID part is version 4
            self.assertLessEqual(before, ef.started_ns(v))
            self.assertLessEqual(ef.started_ns(v), after)
        self.assertNotEqual(a[16:], b[16:])
        self.assertLessEqual(ef.started_ns(a), ef.started_ns(b))
        self.assertEqual(ef.started_ns("00000000000000ff" + "0" * 32), 255)
        for bad in ("x", "F" * 48, None, "0" * 47):
            self.assertEqual(ef.started_ns(bad), 0)


class Markers(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def put(self, data):
        with open(os.path.join(self.dir, ".execution-" + KEY), "wb") as f:
            f.write(data)

    def test_path_write_and_read_back(self):
        self.assertEqual(ef.marker_path(self.dir, KEY), os.path.join(self.dir, ".execution-" + KEY))
        self.assertTrue(ef.write(self.dir, KEY, ID))
        with open(ef.marker_path(self.dir, KEY), "rb") as f:
            self.assertEqual(f.read(), ID.encode("ascii"))
        self.assertEqual(ef.read(self.dir, KEY), ID)
        # A second write replaces the content entirely.
        other = ef.new_id()
        self.assertTrue(ef.write(self.dir, KEY, other))
        self.assertEqual(ef.read(self.dir, KEY), other)

    def test_invalid_identities(self):
        for key in ("A" * 32, "a" * 31, "../" + "a" * 29, "", None):
            with self.subTest(key=key):
                with self.assertRaises(ValueError) as cm:
                    ef.marker_path(self.dir, key)
                self.assertEqual(str(cm.exception), "Invalid execution observation identity")
                self.assertFalse(ef.write(self.dir, key, ID))
                self.assertIsNone(ef.read(self.dir, key))
        for ident in ("A" * 48, ID + "0", ID[:-1], None):
            self.assertFalse(ef.write(self.dir, KEY, ident))
        self.assertEqual(os.listdir(self.dir), [])
        # An unwritable place is a False, never an exception.
        self.assertFalse(ef.write(os.path.join(self.dir, "missing", "deeper"), KEY, ID))

    def test_contents_that_read_as_absent(self):
        cases = [
            (ID.encode() + b"\n", None),
            (ID.encode() + b"0", None),
            (ID.encode() * 2, None),
            (ID.encode()[:47], None),
            (ID.upper().encode(), None),
            (b"", None),
            (ID.encode()[:40] + "é".encode("utf-8") + ID.encode()[:6], None),
            (b"\xff" * 48, None),
            (ID.encode(), ID),
        ]
        for data, want in cases:
            with self.subTest(data=data):
                self.put(data)
                self.assertEqual(ef.read(self.dir, KEY), want)
        os.unlink(ef.marker_path(self.dir, KEY))
        self.assertIsNone(ef.read(self.dir, KEY))
        os.mkdir(ef.marker_path(self.dir, KEY))  # unreadable as a file
        self.assertIsNone(ef.read(self.dir, KEY))


def run(source, path, entry=None):
    """Compiles and runs `source` as the script at `path`; the module globals."""
    g = {"__name__": "__main__", "__file__": path}
    exec(ef.compile_script(source, path), g)
    if entry:
        g[entry]()
    return g


class Entry(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.script = os.path.join(self.dir, "plot.py")
        self.calls = []

    def scope(self, script=None):
        return ef.on_user_entry(script or self.script, lambda: self.calls.append(1))

    def test_module_entry_fires_once_and_not_outside_the_scope(self):
        src = "def f(x):\n    return x + 1\nvalue = f(1) + f(2)\ng = lambda: f(0)\n"
        with self.scope():
            self.assertEqual(self.calls, [])
            g = run(src, self.script)
            self.assertEqual(g["value"], 5)
        self.assertEqual(self.calls, [1])
        g["f"](3)
        g["g"]()
        self.assertEqual(self.calls, [1])

    def test_functions_and_lambdas_left_behind_count_in_a_later_scope(self):
        src = textwrap.dedent('''\
            """Docstring stays the module's."""
            from __future__ import annotations

            def tick(x: Later) -> str:
                """A formatter."""
                return "%g" % x

            lam = lambda x, p=None: "%g" % x

            async def coro():
                return 1

            def gen():
                yield 1

            class Box:
                def get(self):
                    return 2
            ''')
        g = run(src, self.script)
        self.assertEqual(g["__doc__"], "Docstring stays the module's.")
        self.assertEqual(g["tick"].__doc__, "A formatter.")
        self.assertEqual(g["tick"].__annotations__, {"x": "Later", "return": "str"})
        self.assertEqual(self.calls, [])
        import asyncio
        for call in (lambda: g["tick"](1.5), lambda: g["lam"](2), lambda: asyncio.run(g["coro"]()),
                     lambda: next(g["gen"]()), lambda: g["Box"]().get()):
            self.calls.clear()
            with self.scope():
                call()
                call()
            self.assertEqual(self.calls, [1])
        # Creating a generator runs none of its body.
        self.calls.clear()
        with self.scope():
            g["gen"]()
        self.assertEqual(self.calls, [])

    def test_code_of_other_files_and_uninstrumented_code_do_not_count(self):
        other = os.path.join(self.dir, "other.py")
        g = run("def f():\n    return 1\n", other)
        mine = run("def f():\n    return 1\n", self.script)
        with self.scope():
            g["f"]()
            exec(compile("def h():\n    return 1\nh()\n", self.script, "exec"), {})
            # The script's code on another thread is not this request's doing.
            t = threading.Thread(target=mine["f"])
            t.start()
            t.join()
        self.assertEqual(self.calls, [])

    def test_failures_before_the_first_statement_enter_nothing(self):
        for source in ("x = (\n", b"x = 1\n\x00", b"# -*- coding: nope -*-\nx = 1\n", "\tdef f(:\n"):
            with self.subTest(source=source):
                with self.scope():
                    with self.assertRaises((SyntaxError, ValueError)):
                        run(source, self.script)
                self.assertEqual(self.calls, [])
        # An empty script still enters its module.
        with self.scope():
            run("", self.script)
        self.assertEqual(self.calls, [1])

    def test_nested_scopes_rearm_the_outer_one(self):
        outer, inner = [], []
        g = run("def f():\n    return 1\n", self.script)
        with ef.on_user_entry(self.script, lambda: outer.append(1)):
            with ef.on_user_entry(self.script, lambda: inner.append(1)):
                g["f"]()
            self.assertEqual((outer, inner), ([], [1]))
            g["f"]()
            self.assertEqual((outer, inner), ([1], [1]))
        with ef.on_user_entry(self.script, lambda: outer.append(2)):
            with ef.on_user_entry(self.script, lambda: inner.append(2)):
                pass
            g["f"]()
        self.assertEqual((outer, inner), ([1, 2], [1]))

    def test_a_failing_callback_does_not_reach_the_user_code(self):
        def boom():
            raise RuntimeError("callback")
        with ef.on_user_entry(self.script, boom):
            g = run("value = 7\n", self.script)
        self.assertEqual(g["value"], 7)

    def test_tracebacks_and_line_numbers_are_unchanged(self):
        src = textwrap.dedent('''\
            """doc"""
            import sys

            def inner(v):
                w = v * 2
                return {}[w]

            outer = lambda v: (
                inner(v))

            def lineno():
                return sys._getframe().f_lineno

            class K:
                def m(self):
                    return outer(1)
            ''')

        def formatted(code):
            g = {"__name__": "__main__"}
            exec(code, g)
            self.assertEqual(g["lineno"](), 12)
            try:
                g["K"]().m()
            except KeyError:
                return traceback.format_exc().splitlines()[3:]
            self.fail("no KeyError")

        with open(self.script, "w") as f:
            f.write(src)
        plain = formatted(compile(src, self.script, "exec", dont_inherit=True))
        with self.scope():
            hooked = formatted(ef.compile_script(src, self.script))
        self.assertEqual(hooked, plain)
        self.assertIn('    return {}[w]', hooked)
        self.assertIn('  File "%s", line 6, in inner' % self.script, hooked)

    def test_the_shared_style_module_is_user_code(self):
        with open(os.path.join(self.dir, "paper_style.py"), "w") as f:
            f.write("def apply(ax=None):\n    return 'styled'\n")
        sys.path.insert(0, self.dir)
        self.addCleanup(sys.path.remove, self.dir)
        self.addCleanup(sys.modules.pop, "paper_style", None)
        with self.scope():
            g = run("import paper_style\n", self.script)
        self.assertEqual(self.calls, [1])
        self.calls.clear()
        with self.scope(os.path.join(self.dir, "some_other_script.py")):
            self.assertEqual(g["paper_style"].apply(), "styled")
        self.assertEqual(self.calls, [1])
        self.assertIn(ef.ENTRY_BUILTIN, g["paper_style"].apply.__code__.co_names)


FORMATTED = """
import matplotlib.pyplot as plt
from matplotlib.ticker import FuncFormatter
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([0, 1, 2], [0, 1, 4])
ax.xaxis.set_major_formatter(FuncFormatter(lambda x, pos: "%.1f" % x))
fig.savefig("formatted.png")
"""

PLAIN = """
import matplotlib.pyplot as plt
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([0, 1, 2], [0, 1, 4])
fig.savefig("plain.png")
"""


class InTheWorker(WorkerCase):
    def markers(self, w):
        return sorted(n for n in os.listdir(w.out) if n.startswith(".execution-")) if os.path.isdir(w.out) else []

    def test_build_writes_the_marker_and_replies_the_same_id(self):
        w = self.start(PLAIN)
        key = uuid.uuid4().hex
        reply = self.build(w)  # no watch key: an id, but no marker
        self.assertTrue(ef.valid_id(reply["execution_id"]))
        self.assertEqual(self.markers(w), [])
        again = w.request("build", {"execution_watch": key})
        self.assertTrue(again["ok"])
        self.assertIsNone(again["execution_id"])  # the build is kept, nothing ran
        self.assertEqual(self.markers(w), [])

        w2 = self.start(PLAIN)
        reply = w2.request("build", {"execution_watch": key})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(ef.read(w2.out, key), reply["execution_id"])
        self.assertNotIn("execution_id", reply["descriptors"][0])

    def test_renders_run_user_callbacks_only_when_the_script_left_some(self):
        for source, stem, executes in ((FORMATTED, "formatted", True), (PLAIN, "plain", False)):
            with self.subTest(stem=stem):
                w = self.start(source)
                built = self.build(w)["execution_id"]
                for cmd, payload in (("render", {"patches": []}), ("render_png", {"width": 120}),
                                     ("preview_png", {"patches": [], "width": 120}),
                                     ("export", {"patches": [], "path": os.path.join(w.out, "x.svg"),
                                                 "format": "svg", "dpi": 72})):
                    key = uuid.uuid4().hex
                    payload = dict(payload, execution_watch=key)
                    reply = w.request(cmd, payload, stem=stem)
                    self.assertTrue(reply["ok"], reply)
                    if executes:
                        self.assertTrue(ef.valid_id(reply["execution_id"]), (cmd, reply))
                        self.assertGreater(ef.started_ns(reply["execution_id"]), ef.started_ns(built))
                        self.assertEqual(ef.read(w.out, key), reply["execution_id"])
                    else:
                        self.assertIsNone(reply["execution_id"], cmd)
                        self.assertIsNone(ef.read(w.out, key))

    def test_failures_say_in_their_error_whether_user_code_ran(self):
        cases = [
            ("syntax.py", "x = (\n", "build", None, False),
            ("raises.py", "import matplotlib\nraise RuntimeError('late')\n", "build", None, True),
            ("missing_import.py", "import module_absent_for_test\n", "build", None, True),
            ("plain.py", PLAIN, "render", "nosuchstem", True),  # builds first, then fails
        ]
        for name, source, cmd, stem, ran in cases:
            with self.subTest(name=name):
                w = self.start(source, name=name)
                key = uuid.uuid4().hex
                payload = {"execution_watch": key, "patches": []} if cmd == "render" else {"execution_watch": key}
                reply = w.request(cmd, payload, stem=stem)
                self.assertFalse(reply["ok"])
                self.assertNotIn("execution_id", reply)
                got = reply["error"]["execution_id"]
                if ran:
                    self.assertTrue(ef.valid_id(got), reply)
                    self.assertEqual(ef.read(w.out, key), got)
                else:
                    self.assertIsNone(got)
                    self.assertEqual(self.markers(w), [])
        # A request the worker refuses before drawing the figure runs none of its callbacks.
        w = self.start(FORMATTED)
        self.build(w)
        reply = w.request("export", {"patches": [], "path": os.path.join(w.out, "x.pdf"), "dpi": -1,
                                     "execution_watch": uuid.uuid4().hex}, stem="formatted")
        self.assertEqual(reply["error"]["code"], "bad_request")
        self.assertIsNone(reply["error"]["execution_id"])
        self.assertEqual(self.markers(w), [])

    def test_a_missing_script_and_a_shadow_script(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        shadow = os.path.join(tmp.name, "shadow.py")
        with open(shadow, "w") as f:
            f.write(FORMATTED)
        w = self.start(PLAIN, name="plot.py", extra_args=("--script-source", shadow))
        key = uuid.uuid4().hex
        reply = w.request("build", {"execution_watch": key})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(ef.read(w.out, key), reply["execution_id"])
        # The shadow's formatter is user code of the script.
        key = uuid.uuid4().hex
        reply = w.request("render", {"patches": [], "execution_watch": key}, stem="formatted")
        self.assertEqual(ef.read(w.out, key), reply["execution_id"])

        missing = self.start(PLAIN, extra_args=("--script-source", os.path.join(tmp.name, "gone.py")))
        reply = missing.request("build", {"execution_watch": uuid.uuid4().hex})
        self.assertFalse(reply["ok"])
        self.assertIsNone(reply["error"]["execution_id"])
        self.assertEqual(self.markers(missing), [])

    def test_user_tracebacks_keep_their_lines(self):
        w = self.start("import matplotlib\n\ndef f():\n    return 1 / 0\n\nf()\n", name="zero.py")
        reply = w.request("build", {})
        tb = reply["error"]["traceback"]
        self.assertIn('zero.py", line 6, in <module>\n    f()', tb)
        self.assertIn('zero.py", line 4, in f\n    return 1 / 0', tb)
        self.assertNotIn("__quorvel_entry__", tb)


if __name__ == "__main__":
    unittest.main()
