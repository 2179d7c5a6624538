"""A script's guarded run through the render route of the real engine: a data
file that is missing is named with the line that opened it, and the same
script renders once the file is beside it (read through the sandbox's
fallback, with its own deletion of a project file skipped); a script that
asks for input with nobody to answer fails at once with the question."""
import os
import unittest

from harness import ProjectEngineTestCase

SCRIPT = '''import os
import numpy as np
import matplotlib.pyplot as plt


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    values = np.loadtxt("measurements.csv", delimiter=",")
    os.remove(os.path.join(here, "stale.txt"))
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot(values[:, 0], values[:, 1])
    fig.savefig("fig.pdf")
'''


class GuardedRender(ProjectEngineTestCase):
    FILES = {"fig.py": SCRIPT, "fig.pdf": b"%PDF-1.4\n", "stale.txt": "keep me"}
    REGISTRY = {"scripts": {"fig.py": {"entry": "main", "cost": "light", "stems": ["fig"]}}}

    def render(self):
        return self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": "fig.pdf", "patches": []})

    def test_missing_data_is_named_then_found_beside_the_script(self):
        status, body = self.render()
        self.assertEqual(status, 500, body)
        self.assertEqual(body["code"], "missing_input")
        self.assertIn("measurements.csv", body["error"])
        self.assertIn("fig.py 第 8 行", body["error"])
        self.assertIn('np.loadtxt("measurements.csv", delimiter=",")', body["error"])

        with open(os.path.join(self.figs, "measurements.csv"), "w") as f:
            f.write("0,1\n1,3\n2,2\n")
        status, body = self.render()
        self.assertEqual(status, 200, body)
        self.assertIsInstance(body["manifest"], dict)
        with open(os.path.join(self.figs, "stale.txt")) as f:
            self.assertEqual(f.read(), "keep me")


ASKS = '''import matplotlib.pyplot as plt


def main():
    n = int(input("How many points? "))
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot(range(n))
    fig.savefig("asks.pdf")
'''


class ScriptAsksForInput(ProjectEngineTestCase):
    FILES = {"asks.py": ASKS, "asks.pdf": b"%PDF-1.4\n"}
    REGISTRY = {"scripts": {"asks.py": {"entry": "main", "cost": "light", "stems": ["asks"]}}}

    def test_a_question_nobody_can_answer_fails_at_once(self):
        status, body = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": "asks.pdf", "patches": []})
        self.assertEqual(status, 500, body)
        self.assertEqual(body["code"], "script_needs_input", body)
        self.assertEqual(body["params"], {"prompt": "How many points? ", "reason": "no_interactive_client",
                                          "input_kind": "input"})


if __name__ == "__main__":
    unittest.main()
