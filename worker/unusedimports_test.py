"""Unused aliased imports and their placeholders."""

import ast
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import unusedimports as ui  # noqa: E402


class JudgementTest(unittest.TestCase):
    def test_unused_imports(self):
        table = [
            ("import sympy as sp\nprint(1)\n", {"sympy"}),
            ("import sympy\n", set()),
            ("try:\n    import sympy as sp\nexcept ImportError:\n    pass\n", set()),
            ("import sympy as sp\nx = sp.Symbol('x')\n", set()),
            ("import sympy as sp\nname = 'sympy'\n", set()),
            ("import sympy as sp\nname = 'sympy.core'\n", set()),
            ("import sympy as sp\neval('1')\n", set()),
            ("import cmocean as cm\n", set()),
            ("import sympy.core as sc\n", set()),
            ("import sympy as sp\nfrom sympy import Symbol\n", set()),
            ("import tqdm as tq\nimport yaml as y\ndef f(y):\n    return y\n", {"tqdm"}),
            ("import networkx as nx\nmatch v:\n    case nx:\n        pass\n", set()) if sys.version_info >= (3, 10) else ("", set()),
        ]
        for src, want in table:
            with self.subTest(src=src):
                self.assertEqual(ui.unused_imports(ast.parse(src)), want)

    def test_reaches_main(self):
        table = [
            ("from __main__ import sp\n", True),
            ("x = '__main__'\n", True),
            ("import sys\nf = sys._getframe(1)\n", True),
            ("from inspect import stack\n", True),
            ("import inspect\ninspect.stack()\n", True),
            ("import plot\n", True),
            ("if __name__ == '__main__':\n    pass\n", False),
            ("import os\n", False),
        ]
        for src, want in table:
            with self.subTest(src=src):
                self.assertIs(ui.reaches_main(ast.parse(src), "plot"), want)


class PlaceholderTest(unittest.TestCase):
    def run_script(self, body, names):
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "plot.py")
            with open(script, "w") as f:
                f.write(textwrap.dedent(body))
            driver = textwrap.dedent("""
                import sys
                sys.path.insert(0, {here!r})
                import unusedimports
                unusedimports.install_unused_import_placeholders({script!r}, {names!r})
                g = {{"__name__": "__main__", "__file__": {script!r}}}
                try:
                    exec(compile(open({script!r}).read(), {script!r}, "exec"), g)
                    print("OK")
                except ModuleNotFoundError as e:
                    print("MNF", e.name, str(e))
                try:
                    import zz_missing_pkg
                except ModuleNotFoundError as e:
                    print("ELSEWHERE", e.name)
            """).format(here=HERE, script=script, names=sorted(names))
            proc = subprocess.run([sys.executable, "-B", "-c", driver], capture_output=True, text=True, timeout=60)
            return proc.stdout.split(), proc.stderr

    def test_placeholder_until_first_use(self):
        out, err = self.run_script("import zz_missing_pkg as zz\nprint('drawn')\n", {"zz_missing_pkg"})
        self.assertEqual(out[:2], ["drawn", "OK"])
        self.assertEqual(out[2:], ["ELSEWHERE", "zz_missing_pkg"])
        self.assertIn("[deps] zz_missing_pkg 没有安装；脚本 import 了它但没有用到，已用占位代替", err)
        out, _ = self.run_script("import zz_missing_pkg as zz\nzz.Symbol('x')\n", {"zz_missing_pkg"})
        self.assertEqual(out[:2], ["MNF", "zz_missing_pkg"])
        self.assertIn("'zz_missing_pkg'", " ".join(out))
        out, err = self.run_script("import zz_missing_pkg as zz\n", set())
        self.assertEqual(out[:2], ["MNF", "zz_missing_pkg"])
        self.assertEqual(err, "")


if __name__ == "__main__":
    unittest.main()
