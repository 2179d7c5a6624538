"""Which non-zero exits the syntax tree proves to be decided by a failed
probe of a savefig target, or by a hand-written argument check."""

import os
import sys
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import exitanalysis as ea  # noqa: E402


def exit_line(src):
    for i, line in enumerate(src.splitlines(), 1):
        if "EXIT" in line:
            return i
    raise AssertionError("no EXIT marker")


HEAD = "import os, sys\nimport matplotlib.pyplot as plt\nout = 'fig.png'\nplt.savefig(out)\n"


class ProbeExitTest(unittest.TestCase):
    def test_table(self):
        table = [
            ("negated probe", "if not os.path.exists(out):\n    sys.exit(3)  # EXIT\n", True),
            ("stored probe", "ok = os.path.exists(out)\nif not ok:\n    sys.exit(3)  # EXIT\n", False),
            ("disjunction", "if os.path.exists(out) or force:\n    sys.exit(3)  # EXIT\n", False),
            ("else of a probe", "if os.path.exists(out):\n    pass\nelse:\n    sys.exit(1)  # EXIT\n", True),
            ("path object", "from pathlib import Path\nif not Path(out).exists():\n    sys.exit(2)  # EXIT\n", True),
            ("wrapped name", "if not os.path.isfile(str(out)):\n    sys.exit(2)  # EXIT\n", True),
            ("and chain", "if ready and not os.path.exists(out):\n    sys.exit(2)  # EXIT\n", True),
            ("or short-circuit", "os.path.exists(out) or sys.exit(4)  # EXIT\n", True),
            ("another file", "if not os.path.exists('other.png'):\n    sys.exit(3)  # EXIT\n", False),
            ("unconditional", "sys.exit(3)  # EXIT\n", False),
            ("shadowed os", "os = None\nif not os.path.exists(out):\n    sys.exit(3)  # EXIT\n", False),
            ("conditional expression",
             "code = (0 if os.path.exists(out)\n        else sys.exit(5))  # EXIT\n", True),
        ]
        for label, body, want in table:
            src = HEAD + body
            with self.subTest(label):
                self.assertIs(ea.exit_controlled_by_probe(src, exit_line(src)), want)

    def test_doubt_is_false(self):
        self.assertFalse(ea.exit_controlled_by_probe("if not os.path.exists(out):\n    sys.exit(1)\n", 2))
        self.assertFalse(ea.exit_controlled_by_probe("def (:", 1))
        self.assertFalse(ea.exit_controlled_by_probe(HEAD, "3"))
        self.assertFalse(ea.exit_controlled_by_probe(None, 3))
        deep = HEAD + "x = " + "(" * 300 + "1" + ")" * 300 + "\n"
        self.assertFalse(ea.exit_controlled_by_probe(deep, 5))


class ArgvExitTest(unittest.TestCase):
    def test_table(self):
        table = [
            ("length check", "import sys\nif len(sys.argv) < 3:\n    raise SystemExit('usage')  # EXIT\n", True),
            ("else side", "import sys\nif len(sys.argv) >= 3:\n    pass\nelse:\n    raise SystemExit(2)  # EXIT\n",
             False),
            ("index handler", "import sys\ntry:\n    n = sys.argv[1]\nexcept IndexError:\n    sys.exit(2)  # EXIT\n",
             True),
            ("broad handler", "import sys\ntry:\n    n = sys.argv[1]\nexcept Exception:\n    sys.exit(2)  # EXIT\n",
             False),
            ("argv imported", "from sys import argv as a\nif not a[1:]:\n    exit(1)  # EXIT\n", True),
            ("sys reassigned", "import sys\nsys = object()\nif len(sys.argv) < 3:\n    exit(1)  # EXIT\n", False),
            ("no sys", "if len(args) < 3:\n    exit(1)  # EXIT\n", False),
        ]
        for label, src, want in table:
            with self.subTest(label):
                self.assertIs(ea.exit_controlled_by_argv(src, [exit_line(src)]), want)

    def test_usage_function_is_judged_at_its_call_site(self):
        src = textwrap.dedent("""\
            import sys
            def usage():
                sys.exit(2)
            if len(sys.argv) < 2:
                usage()
        """)
        self.assertTrue(ea.exit_controlled_by_argv(src, [5, 3]))
        self.assertFalse(ea.exit_controlled_by_argv(src, [3]))
        self.assertFalse(ea.exit_controlled_by_argv(src, ["5"]))


if __name__ == "__main__":
    unittest.main()
