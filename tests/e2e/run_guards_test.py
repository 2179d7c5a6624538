"""A script's guarded run through the render route of the real engine: a data
file that is missing is named with the line that opened it, and the same
script renders once the file is beside it (read through the sandbox's
fallback, with its own deletion of a project file skipped)."""
import json
import os
import unittest

from engine import Engine
from harness import EngineTestCase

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


class GuardedRender(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.figs = os.path.join(self.root, "figs")
        os.makedirs(self.figs)
        with open(os.path.join(self.figs, "fig.py"), "w") as f:
            f.write(SCRIPT)
        with open(os.path.join(self.figs, "fig.pdf"), "wb") as f:
            f.write(b"%PDF-1.4\n")
        with open(os.path.join(self.figs, "stale.txt"), "w") as f:
            f.write("keep me")
        with open(os.path.join(self.figs, "quorvel_registry.json"), "w") as f:
            json.dump({"scripts": {"fig.py": {"entry": "main", "cost": "light", "stems": ["fig"]}}}, f)
        self.env["QUORVEL_ZUDIRUZ"] = "0"
        self.engine = Engine(self.env).wait_ready()
        self.jar = self.engine.sign_in()
        status, opened = self.call("POST", "/api/projects/open", {"path": self.figs})
        self.assertEqual(status, 200, opened)
        self.pj = opened["id"]

    def tearDown(self):
        self.engine.stop()
        super().tearDown()

    def call(self, method, path, body=None):
        status, data, _ = self.engine.json(method, path, body=body, headers={"Cookie": self.jar}, timeout=120)
        return status, data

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


if __name__ == "__main__":
    unittest.main()
