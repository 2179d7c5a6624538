"""Project and projects routes over loopback against the real engine."""
import json
import os
import unittest

from engine import Engine
from harness import EngineTestCase

SCRIPT = ("import matplotlib.pyplot as plt\n\ndef main():\n    fig, ax = plt.subplots()\n"
          "    ax.plot([1, 2])\n    fig.savefig('%s.pdf')\n")


class ProjectRoutesTest(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.figs = os.path.join(self.root, "figs")
        os.makedirs(self.figs)
        with open(os.path.join(self.figs, "plot.py"), "w") as f:
            f.write(SCRIPT % "panel")
        self.engine = Engine(self.env).wait_ready()
        self.jar = self.engine.sign_in()

    def tearDown(self):
        self.engine.stop()
        super().tearDown()

    def call(self, method, path, body=None):
        status, data, _ = self.engine.json(method, path, body=body, headers={"Cookie": self.jar})
        return status, data

    def test_open_list_refresh_close(self):
        status, body = self.call("GET", "/api/project")
        self.assertEqual((status, body), (200, {"open": False}))
        status, first = self.call("POST", "/api/projects/open", {"path": self.figs})
        self.assertEqual(status, 200, first)
        self.assertEqual((first["drafted"], first["reused"], first["scripts"]), (True, False, 1))
        self.assertEqual(first["figures_dir"], os.path.realpath(self.figs))
        status, again = self.call("POST", "/api/projects/open", {"path": self.figs + "/"})
        self.assertEqual((again["reused"], again["id"]), (True, first["id"]))
        status, listing = self.call("GET", "/api/projects")
        self.assertEqual(listing["default"], first["id"])
        self.assertEqual([p["id"] for p in listing["projects"]], [first["id"]])
        status, recent = self.call("GET", "/api/projects/recent")
        self.assertTrue(recent["recent"][0]["opened"])
        self.assertTrue(recent["recent"][0]["current"])
        with open(os.path.join(self.figs, "extra.svg"), "w") as f:
            f.write("<svg/>")
        status, result = self.call("POST", "/api/project/refresh?pj=" + first["id"], {"reason": "registry"})
        self.assertEqual(status, 200, result)
        self.assertEqual(result["reason"], "registry")
        self.assertIn("extra.svg", result["assets"]["added"])
        status, ready = self.call("GET", "/api/project/readiness")
        self.assertEqual(status, 200, ready)
        self.assertIn("generated_at", ready)
        status, closed = self.call("POST", "/api/projects/close", {"id": first["id"]})
        self.assertEqual(closed, {"ok": True})
        status, body = self.call("POST", "/api/project/refresh", {})
        self.assertEqual((status, body["code"]), (409, "no_project"))

    def test_refusals(self):
        cases = [
            ("POST", "/api/projects/open", {"path": "  "}, 400, "missing_path"),
            ("POST", "/api/projects/open", {"path": os.path.join(self.root, "a", "..", "b"), "create": True}, 400,
             "unsafe_project_name"),
            ("POST", "/api/projects/open", {"path": os.path.join(self.root, "bad\x1c"), "create": True}, 400,
             "unsafe_project_name"),
            ("POST", "/api/projects/open", {"path": os.path.join(self.root, "missing")}, 400, "open_project_failed"),
            ("POST", "/api/projects/pinned", {"op": "move", "path": "/x", "delta": 1, "to_path": "/y"}, 400,
             "bad_request"),
            ("POST", "/api/projects/pinned", {"op": "move", "path": "/x", "delta": True}, 400, "bad_request"),
            ("GET", "/api/projects/browse?path=" + os.path.join(self.root, "nope", "deeper"), None, 400, "dir_missing"),
            ("GET", "/api/project?pj=000000000000", None, 409, "no_project"),
            ("POST", "/api/project/readiness", None, 405, None),
        ]
        for method, path, body, status, code in cases:
            with self.subTest(path=path, body=body):
                got, data = self.call(method, path, body)
                self.assertEqual(got, status, data)
                if code:
                    self.assertEqual(data["code"], code)
        status, data = self.call("GET", "/api/projects/browse?path=" + os.path.join(self.root, "nope", "deeper"))
        self.assertEqual(data["nearest"], self.root)
        self.assertFalse(os.path.exists(os.path.join(self.root, "b")))
        status, data = self.call("POST", "/api/shutdown")
        self.assertEqual(status, 404)

    def test_browse_and_settings(self):
        os.makedirs(os.path.join(self.root, "Zeta"))
        os.makedirs(os.path.join(self.root, "alpha"))
        os.makedirs(os.path.join(self.root, ".hidden"))
        status, data = self.call("GET", "/api/projects/browse?path=%s&has_file=figs" % self.root)
        self.assertEqual([d["name"] for d in data["dirs"]], ["alpha", "config", "data", "figs", "home", "Zeta"])
        self.assertFalse(data["has_file"])
        self.assertEqual(data["shortcuts"][0]["id"], "home")
        self.call("POST", "/api/projects/open", {"path": self.figs})
        out = os.path.join(self.root, "out")
        status, data = self.call("PATCH", "/api/project/settings", {"export_dir": out, "allow_write_back": False})
        self.assertEqual(status, 200, data)
        self.assertEqual(data["export_dir"], out)
        self.assertEqual(data["settings"], {"export_dir": out, "allow_write_back": False})
        status, data = self.call("PATCH", "/api/project/settings", {"export_dir": ""})
        self.assertEqual(data["export_dir"], os.path.join(os.path.realpath(self.figs), "quorvelfile", "export"))


if __name__ == "__main__":
    unittest.main()
