import ast
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import astjson  # noqa: E402


class ConstantsTest(unittest.TestCase):
    def form(self, src):
        return json.loads(astjson.dumps(ast.parse(src)))

    def value(self, src):
        return self.form(src)["body"][0]["value"]["value"]

    def test_values_json_lacks_are_tagged(self):
        self.assertEqual(self.value("1"), 1)
        self.assertEqual(self.value("True"), True)
        self.assertEqual(self.value("None"), None)
        self.assertEqual(self.value("1.5"), 1.5)
        self.assertEqual(self.value("1e400"), {"_const": "float", "value": "inf"})
        self.assertEqual(self.value("2j"), {"_const": "complex", "real": 0.0, "imag": 2.0})
        self.assertEqual(self.value("b'\\x00\\xff'"), {"_const": "bytes", "hex": "00ff"})
        self.assertEqual(self.value("..."), {"_const": "Ellipsis"})
        self.assertEqual(self.value("2**64" if False else str(2 ** 64)), {"_const": "int", "value": str(2 ** 64)})
        self.assertEqual(self.value("'\\ud800x'"), {"_const": "str", "code_points": [0xD800, ord("x")]})
        self.assertEqual(self.value("'é'"), "é")

    def test_nodes_carry_fields_and_positions(self):
        call = self.form("f(a, k=1)")["body"][0]["value"]
        self.assertEqual(call["_type"], "Call")
        self.assertEqual(call["func"], {"_type": "Name", "id": "f", "ctx": {"_type": "Load"},
                                        "lineno": 1, "col_offset": 0, "end_lineno": 1, "end_col_offset": 1})
        self.assertEqual(call["keywords"][0]["arg"], "k")
        self.assertEqual(call["end_col_offset"], 9)

    def test_output_is_strict_json(self):
        text = astjson.dumps(ast.parse("x = [1e400, -1e400, 1e400 - 1e400]"))
        json.loads(text, parse_constant=lambda c: self.fail("non-standard constant " + c))

    def test_command_prints_the_form_or_the_error(self):
        with tempfile.TemporaryDirectory() as d:
            good = os.path.join(d, "good.py")
            bad = os.path.join(d, "bad.py")
            with open(good, "w") as f:
                f.write("x = 1\n")
            with open(bad, "w") as f:
                f.write("x = (\n")
            here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "astjson.py")
            ok = subprocess.run([sys.executable, here, good], capture_output=True, text=True)
            self.assertEqual(ok.returncode, 0)
            self.assertEqual(json.loads(ok.stdout)["_type"], "Module")
            err = subprocess.run([sys.executable, here, bad], capture_output=True, text=True)
            self.assertEqual(err.returncode, 1)
            self.assertEqual(json.loads(err.stdout)["error"]["type"], "SyntaxError")


if __name__ == "__main__":
    unittest.main()
