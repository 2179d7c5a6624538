"""Tests of the companion inspection program, run as the engine runs it."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
COMPANION = os.path.join(HERE, "inspect_companion.py")


def run(source_bytes):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "s.py")
        with open(path, "wb") as handle:
            handle.write(source_bytes)
        done = subprocess.run([sys.executable, "-I", "-B", COMPANION, HERE, path, tmp],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8", "replace")


class CompanionTest(unittest.TestCase):
    def test_tree_of_an_accepted_script(self):
        code, out, err = run(b"import matplotlib.pyplot as plt\nplt.savefig(f'Fig{1}.pdf')\nx = '\xc3\xa9'\n")
        self.assertEqual(code, 0, err)
        result = json.loads(out)
        self.assertEqual(sorted(result), ["entry_candidates", "info", "parser", "parser_version", "problem", "tree"])
        self.assertEqual(result["parser"], "host")
        self.assertIsNone(result["problem"])
        self.assertEqual(result["tree"]["_type"], "Module")
        self.assertEqual(result["parser_version"], "%d.%d.%d" % sys.version_info[:3])
        self.assertIn("é", out)  # characters outside ASCII unescaped

    def test_problems_of_this_interpreter(self):
        cases = [
            (b"def (:\n", {"kind": "syntax_error", "lineno": 1, "parser": "host"}),
            (b"x = 1\0\n", {"kind": "syntax_error", "lineno": None}),
            (b"# coding: nosuch\nx = 1\n", {"kind": "decode_error", "encoding": "nosuch"}),
            (b"\xef\xbb\xbf# coding: latin-1\nx = 1\n", {"kind": "decode_error", "encoding": None}),
            (b"# coding: ascii\nx = '\xff'\n", {"kind": "decode_error", "encoding": "ascii"}),
        ]
        for source, expected in cases:
            code, out, err = run(source)
            self.assertEqual(code, 0, err)
            result = json.loads(out)
            self.assertIsNone(result["info"])
            self.assertNotIn("tree", result)
            for key, value in expected.items():
                self.assertEqual(result["problem"][key], value, (source, result))
            self.assertLessEqual(len(result["problem"]["detail"]), 200)

    def test_usage(self):
        done = subprocess.run([sys.executable, COMPANION], capture_output=True)
        self.assertEqual(done.returncode, 2)


if __name__ == "__main__":
    unittest.main()
