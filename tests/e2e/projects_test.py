"""Project and projects routes over loopback against the real engine."""
import json
import os
import shutil
import tempfile
import unittest

from engine import Engine
from harness import EngineTestCase, ProjectEngineTestCase

SCRIPT = ("import matplotlib.pyplot as plt\n\ndef main():\n    fig, ax = plt.subplots()\n"
          "    ax.plot([1, 2])\n    fig.savefig('%s.pdf')\n")


class ProjectRoutesTest(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.figs = os.path.join(self.root, "figs")
        os.makedirs(self.figs)
        with open(os.path.join(self.figs, "plot.py"), "w") as f:
            f.write(SCRIPT % "panel")
        # The engine's working folder: nothing a request names may land here.
        self.cwd = tempfile.mkdtemp(prefix="quorvel-cwd-")
        self.addCleanup(shutil.rmtree, self.cwd, True)
        self.engine = Engine(self.env, cwd=self.cwd).wait_ready()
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

    def test_a_nul_in_a_path_is_refused_before_anything_else(self):
        status, opened = self.call("POST", "/api/projects/open", {"path": self.figs})
        self.assertEqual(status, 200, opened)
        cases = [
            ("POST", "/api/projects/open", {"path": "\u0000"}, 400, "open_project_failed"),
            ("POST", "/api/projects/open", {"path": self.figs + "\u0000x"}, 400, "open_project_failed"),
            ("POST", "/api/projects/open", {"path": " \u0000 "}, 400, "open_project_failed"),
            ("POST", "/api/projects/open", {"path": os.path.join(self.root, "new\u0000x"), "create": True}, 400,
             "open_project_failed"),
            ("GET", "/api/projects/browse?path=%00", None, 400, "invalid_path"),
            ("GET", "/api/projects/browse?path=" + self.root + "%00x", None, 400, "invalid_path"),
            ("PATCH", "/api/project/settings", {"export_dir": os.path.join(self.root, "out\u0000x")}, 400,
             "settings_dir_unusable"),
            ("POST", "/api/project/save-as", {"parent": self.root + "\u0000"}, 400, "project_copy_dest_invalid"),
        ]
        for method, path, body, status, code in cases:
            with self.subTest(path=path, body=body):
                got, data = self.call(method, path, body)
                self.assertEqual(got, status, data)
                self.assertEqual(data["code"], code)
        # Nothing was opened, made or written anywhere: not in the working
        # folder, not a folder cut at the NUL.
        self.assertEqual(os.listdir(self.cwd), [])
        self.assertFalse(os.path.exists(os.path.join(self.root, "new")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "out")))
        status, listing = self.call("GET", "/api/projects")
        self.assertEqual([p["id"] for p in listing["projects"]], [opened["id"]])

    def test_a_named_pipe_called_like_a_script_never_blocks(self):
        # The engine reads scripts as a scan does: regular files only, never
        # waiting on a pipe. Each call has 15 s; a blocking open would hang.
        os.mkfifo(os.path.join(self.figs, "pipe.py"))
        try:
            for method, path, body in (("POST", "/api/projects/open", {"path": self.figs}),
                                       ("POST", "/api/project/refresh", {"reason": "manual"}),
                                       ("GET", "/api/project/readiness", None),
                                       ("GET", "/api/registry", None),
                                       ("GET", "/api/panels", None)):
                with self.subTest(path=path):
                    status, data, _ = self.engine.json(method, path, body=body, headers={"Cookie": self.jar},
                                                       timeout=15)
                    self.assertEqual(status, 200, data)
            status, registry, _ = self.engine.json("GET", "/api/registry", headers={"Cookie": self.jar}, timeout=15)
            self.assertIn("plot.py", json.dumps(registry))
        finally:
            os.unlink(os.path.join(self.figs, "pipe.py"))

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


class AFolderMovedAway(ProjectEngineTestCase):
    """A project folder moved away while it is open: what the page saves
    for it then fails, and none of it makes the folder again."""
    FILES = {"plot.py": SCRIPT % "panel", "panel.pdf": b"%PDF-1.4\n"}
    REGISTRY = {"scripts": {"plot.py": {"entry": "main", "stems": ["panel"]}}}

    def test_nothing_saved_for_the_project_brings_its_folder_back(self):
        status, shown = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": "panel.pdf", "patches": []})
        self.assertEqual(status, 200, shown)
        away = self.figs + "-away"
        os.rename(self.figs, away)
        self.addCleanup(lambda: os.path.isdir(away) and os.rename(away, self.figs))
        doc = {"schema": 2, "page": {"w": 100, "h": 50}, "objects": []}
        export = {"scope": "original", "formats": ["png"], "filename": "panel", "original": {"figure_id": "panel.pdf"}}
        # (request, its status and code): the layout and its version go to
        # the project's store, the export to its export folder.
        cases = [("POST", "/api/layouts/Figure%201?base_revision=absent", doc, 500, "mkdir_failed"),
                 ("POST", "/api/versions/Figure%201", {"doc": doc, "name": "first"}, 500, "mkdir_failed"),
                 ("POST", "/api/export", export, 409, "export_dir_unwritable"),
                 ("POST", "/api/engine/render", {"id": "panel.pdf", "patches": []}, 404, None)]
        for method, path, body, want_status, want_code in cases:
            status, answer = self.call(method, path + ("&" if "?" in path else "?") + "pj=" + self.pj, body)
            code = answer.get("code") if isinstance(answer, dict) else None
            self.assertEqual((status, code), (want_status, want_code), (path, answer))
            self.assertFalse(os.path.lexists(self.figs), (path, list(os.walk(self.figs))))
        # Back in its place, the same saves land in it.
        os.rename(away, self.figs)
        for method, path, body, _, _ in cases[:2]:
            status, answer = self.call(method, path + ("&" if "?" in path else "?") + "pj=" + self.pj, body)
            self.assertEqual(status, 200, (path, answer))
        self.assertTrue(os.listdir(os.path.join(self.figs, "quorvelfile", "versions")))


if __name__ == "__main__":
    unittest.main()
