"""The working-directory question and route through the real engine: a
script in a subfolder that reads data only the project root holds is
stopped before its first worker with the question, answered with PATCH
/api/engine/workdir, and then renders in the chosen folder."""
import json
import os
import unittest

from harness import ProjectEngineTestCase

SCRIPT = '''import numpy as np
import matplotlib.pyplot as plt


def main():
    xs, ys = np.loadtxt("data/x.csv", delimiter=",", unpack=True)
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot(xs, ys)
    fig.savefig("fig.pdf")
'''


class WorkdirQuestion(ProjectEngineTestCase):
    FILES = {"paper/scripts/plot.py": SCRIPT, "data/x.csv": "0,1\n1,3\n2,2\n", "fig.pdf": b"%PDF-1.4\n"}
    REGISTRY = {"scripts": {"paper/scripts/plot.py": {"entry": "main", "cost": "light", "stems": ["fig"]}}}

    def render(self):
        return self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": "fig.pdf", "patches": []})

    def patch(self, body):
        return self.call("PATCH", "/api/engine/workdir?pj=" + self.pj, body)

    def settings(self):
        with open(os.path.join(self.config_dir, "config.json")) as f:
            return json.load(f)

    def test_root_only_data_asks_then_renders_after_the_choice(self):
        status, body = self.render()
        self.assertNotEqual(status, 200, body)
        self.assertEqual(body["code"], "workdir_confirmation_required", body)
        confirmation = body["confirmation"]
        self.assertEqual(confirmation["reason"], "project_root_evidence")
        self.assertEqual(confirmation["recommended"], "project_root")
        self.assertEqual([o["mode"] for o in confirmation["options"]], ["project_root", "project", "sandbox"])
        self.assertEqual(confirmation["options"][0]["found"], ["data/x.csv"])
        self.assertNotIn(self.figs, json.dumps(confirmation))

        status, body = self.patch({"mode": "native"})
        self.assertEqual(status, 400, body)
        self.assertEqual(body["code"], "workdir_mode_invalid")
        self.assertEqual(body["params"], {"mode": "native"})

        status, body = self.patch({"mode": " project "})
        self.assertEqual(status, 200, body)
        self.assertTrue(body["ok"])
        self.assertTrue(body["workdir"]["grant"]["cwd_write"]["granted"])
        self.assertEqual(body["workdir"]["mode"], "project")
        self.assertEqual(body["project"]["workdir"]["mode"], "project")

        status, body = self.patch({"mode": "project_root"})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["workdir"]["grant"]["cwd_write"]["mode"], "project_root")
        status, body = self.render()
        self.assertEqual(status, 200, body)
        self.assertIsInstance(body["manifest"], dict)

        # The same mode again keeps the grant time (and the sessions).
        granted = body_granted = None
        for project in self.settings()["projects"].values():
            granted = project["workdir"]["granted_at"]
        status, body = self.patch({"mode": "project_root"})
        self.assertEqual(status, 200, body)
        for project in self.settings()["projects"].values():
            body_granted = project["workdir"]["granted_at"]
        self.assertEqual(granted, body_granted)
        status, body = self.render()
        self.assertEqual(status, 200, body)

    def test_sandbox_choice_is_remembered_and_not_asked_again(self):
        status, body = self.patch({"mode": "sandbox"})
        self.assertEqual(status, 200, body)
        self.assertFalse(body["workdir"]["grant"]["cwd_write"]["granted"])
        self.assertTrue(body["workdir"]["decided"])
        status, body = self.render()
        self.assertNotEqual(body.get("code"), "workdir_confirmation_required", body)

    def test_answer_carries_the_project_environment_state(self):
        status, body = self.patch({"mode": "sandbox"})
        self.assertEqual(status, 200, body)
        project = body["project"]
        for key in ("open", "source", "source_label", "python", "resolution_error", "automatic", "trigger",
                    "module", "consent", "recommendation", "can_use_project_venv", "managed", "workdir",
                    "input_remap"):
            self.assertIn(key, project)
        status, env = self.call("GET", "/api/engine/environment")
        self.assertEqual(status, 200, env)
        self.assertEqual(project["workdir"], env["project"]["workdir"])
        self.assertEqual(project["source"], env["project"]["source"])

    def test_user_interpreter_defaults_to_the_script_folder(self):
        status, body = self.call("PATCH", "/api/engine/environment", {"scope": "project", "python": "/usr/bin/python3"})
        self.assertEqual(status, 200, body)
        workdir = body["project"]["workdir"]
        self.assertEqual(workdir["mode"], "project", workdir)
        self.assertEqual(workdir["implied_by"], "user_interpreter")
        self.assertFalse(workdir["decided"])
        self.assertTrue(workdir["grant"]["cwd_write"]["granted"])
        self.assertIsNone(workdir["grant"]["cwd_write"]["granted_at"])
        # Data that only the project root holds is still asked about.
        status, body = self.render()
        self.assertEqual(body.get("code"), "workdir_confirmation_required", body)
        self.assertEqual(body["confirmation"]["reason"], "project_root_evidence")
        # A decision of the user wins over the default.
        status, body = self.patch({"mode": "sandbox"})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["workdir"]["mode"], "sandbox")
        self.assertIsNone(body["workdir"]["implied_by"])
        # Back to the default chain: the sandbox is the default again.
        status, body = self.call("PATCH", "/api/engine/environment", {"scope": "project", "python": ""})
        self.assertEqual(status, 200, body)
        self.assertIsNone(body["project"]["workdir"]["implied_by"])

    def test_body_that_is_not_json(self):
        resp, _ = self.engine.request("PATCH", "/api/engine/workdir?pj=" + self.pj, body=b"{nope",
                                      headers={"Cookie": self.jar, "Content-Type": "application/json"})
        self.assertEqual(resp.status, 400)
        status, body, _ = self.engine.json("PATCH", "/api/engine/workdir?pj=" + self.pj, body=b"null",
                                           headers={"Cookie": self.jar, "Content-Type": "application/json"})
        self.assertEqual(status, 400, body)
        self.assertEqual(body["code"], "workdir_mode_invalid")


if __name__ == "__main__":
    unittest.main()
