"""The tutorial routes and the save-as route against a real engine."""
import hashlib
import json
import os
import stat
import unittest

from engine import Engine
from harness import EngineTestCase

RESOURCES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                         "resources", "tutorial_project")


def resource_digest():
    """The digest of the shipped resources, computed here independently."""
    entries = []
    for dirpath, dirnames, filenames in os.walk(RESOURCES):
        dirnames[:] = [d for d in dirnames if not d.startswith(".") and d != "__pycache__"]
        for name in filenames:
            if name.startswith(".") or name.endswith((".pyc", ".pyo")):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, RESOURCES).replace(os.sep, "/")
            with open(full, "rb") as f:
                entries.append((rel, hashlib.sha256(f.read()).hexdigest()))
    h = hashlib.sha256()
    for rel, sha in sorted(entries):
        h.update(rel.encode() + b"\0" + sha.encode() + b"\n")
    return h.hexdigest()[:12]


class TutorialRoutes(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.engine = Engine(self.env).wait_ready()
        self.addCleanup(self.engine.stop)
        self.jar = self.engine.sign_in()
        with open(os.path.join(RESOURCES, "tutorial_meta.json"), encoding="utf-8") as f:
            self.meta = json.load(f)
        self.dest = os.path.join(self.data_dir, "tutorial", "v%d-%s" % (self.meta["tutorial_version"], resource_digest()),
                                 "Tutorial")
        self.pid = hashlib.sha1(os.path.realpath(self.dest).encode()).hexdigest()[:12]

    def call(self, method, path, body=None):
        status, parsed, resp = self.engine.json(method, path, body=body, headers={"Cookie": self.jar}, timeout=60)
        return status, parsed, resp

    def plant_local_state(self):
        slot = os.path.join(self.data_dir, "layouts", "_autosave", self.meta["document_id"] + ".json")
        baseline = os.path.join(self.data_dir, "baked_overrides", self.pid + ".json")
        for p in (slot, baseline):
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as f:
                f.write("{}")
        return slot, baseline

    def test_availability_before_and_after_opening(self):
        status, body, resp = self.call("GET", "/api/tutorial")
        self.assertEqual(status, 200, body)
        self.assertEqual(resp.getheader("Cache-Control"), "no-store")
        self.assertEqual((body["available"], body["problems"]), (True, []))
        self.assertEqual(body["tutorial_version"], self.meta["tutorial_version"])
        self.assertEqual(body["copy"]["exists"], False)
        self.assertEqual(body["copy"]["resource_digest"], resource_digest())
        self.assertEqual(body["project"], {"open": False, "id": None})

        status, opened, _ = self.call("POST", "/api/tutorial/open", body=b"not json")
        self.assertEqual(status, 200, opened)
        status, body, _ = self.call("GET", "/api/tutorial")
        self.assertEqual(body["copy"]["complete"], True)
        self.assertEqual(body["copy"]["layouts"], [])
        self.assertEqual(body["project"], {"open": True, "id": opened["project"]["id"]})

    def test_first_open_clears_earlier_state_and_later_opens_repair(self):
        slot, baseline = self.plant_local_state()
        status, body, _ = self.call("POST", "/api/tutorial/open", body={})
        self.assertEqual(status, 200, body)
        self.assertEqual((body["created"], body["reset"], body["repaired"]), (True, False, []))
        self.assertEqual(sorted(body["cleared"]), sorted([os.path.basename(slot), os.path.basename(baseline)]))
        self.assertFalse(os.path.exists(slot) or os.path.exists(baseline))
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "state", "tutorial-cleanup-pending")))
        self.assertEqual(body["tutorial"], self.meta)
        self.assertEqual(body["project"]["id"], self.pid)
        self.assertTrue(body["project"]["tutorial"])
        self.assertEqual(os.path.realpath(body["project"]["figures_dir"]), os.path.realpath(self.dest))

        os.remove(os.path.join(self.dest, "wave.pdf"))
        with open(os.path.join(self.dest, "fig_bars.py"), "a") as f:
            f.write("# mine\n")
        status, body, _ = self.call("POST", "/api/tutorial/open", body={"default": False})
        self.assertEqual(status, 200, body)
        self.assertEqual((body["created"], body["repaired"], body["cleared"]), (False, ["wave.pdf"], []))
        with open(os.path.join(self.dest, "fig_bars.py")) as f:
            self.assertTrue(f.read().endswith("# mine\n"))

    def test_reset_refuses_a_text_and_replaces_the_open_default_copy(self):
        status, body, _ = self.call("POST", "/api/tutorial/open", body={})
        self.assertEqual(status, 200, body)
        status, bad, _ = self.call("POST", "/api/tutorial/reset", body={"expected_layouts": "mine"})
        self.assertEqual(status, 400, bad)
        self.assertEqual(bad, {"error": "expected_layouts 必须是字符串数组", "code": "bad_request", "params": {}})
        self.assertEqual(self.call("GET", "/api/tutorial")[1]["project"]["open"], True)

        layout = os.path.join(self.dest, "quorvelfile", "mine.json")
        with open(layout, "w") as f:
            f.write("{}")
        status, changed, _ = self.call("POST", "/api/tutorial/reset", body={"expected_layouts": []})
        self.assertEqual(status, 409, changed)
        self.assertEqual(changed, {"error": "示例项目里的另存排版在确认之后有变化，重置未执行",
                                   "code": "tutorial_layouts_changed"})
        self.assertTrue(os.path.exists(layout))
        self.assertEqual(self.call("GET", "/api/tutorial")[1]["project"]["open"], True)

        slot, baseline = self.plant_local_state()
        status, body, _ = self.call("POST", "/api/tutorial/reset", body={"expected_layouts": ["mine"]})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["reset"], True)
        self.assertFalse(os.path.exists(layout) or os.path.exists(slot) or os.path.exists(baseline))
        status, projects, _ = self.call("GET", "/api/projects")
        if status == 200 and isinstance(projects, dict) and "default" in projects:
            self.assertEqual(projects["default"], self.pid)


class SaveAs(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.engine = Engine(self.env).wait_ready()
        self.addCleanup(self.engine.stop)
        self.jar = self.engine.sign_in()
        self.project = os.path.join(self.root, "Figures")
        os.makedirs(os.path.join(self.project, "__pycache__"))
        with open(os.path.join(self.project, "fig.py"), "w") as f:
            f.write("print(1)\n")
        os.chmod(os.path.join(self.project, "fig.py"), 0o444)
        self.parent = os.path.join(self.root, "out")
        os.makedirs(self.parent)

    def call(self, method, path, body=None):
        return self.engine.json(method, path, body=body, headers={"Cookie": self.jar}, timeout=60)[:2]

    def test_save_as_copies_the_open_project(self):
        status, body = self.call("POST", "/api/project/save-as", body={"parent": self.parent})
        self.assertEqual(status, 409, body)
        self.assertEqual(body["code"], "no_project")
        status, body = self.call("POST", "/api/projects/open", body={"path": self.project})
        self.assertEqual(status, 200, body)

        cases = [
            ({"parent": "  "}, 400, "missing_path"),
            ({"parent": os.path.join(self.project, "__pycache__")}, 400, "project_copy_dest_invalid"),
            ({"parent": os.path.join(self.root, "nowhere")}, 400, "project_copy_dest_invalid"),
        ]
        for payload, want, code in cases:
            with self.subTest(payload=payload):
                status, body = self.call("POST", "/api/project/save-as", body=payload)
                self.assertEqual((status, body["code"]), (want, code), body)

        status, body = self.call("POST", "/api/project/save-as", body={"parent": " %s " % self.parent})
        self.assertEqual(status, 200, body)
        # Opening drafted the folder's registry, which is copied with the script.
        registry = os.path.join(self.project, "quorvel_registry.json")
        self.assertTrue(os.path.exists(registry))
        self.assertEqual(body, {"path": os.path.join(self.parent, "Figures"), "files": 2,
                                "bytes": 9 + os.path.getsize(registry), "skipped": 0, "skipped_paths": []})
        mode = os.stat(os.path.join(self.parent, "Figures", "fig.py")).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o644)
        self.assertFalse(os.path.exists(os.path.join(self.parent, "Figures", "__pycache__")))


if __name__ == "__main__":
    unittest.main()
