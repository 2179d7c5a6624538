"""Panel routes over loopback against the real engine: listing, panel stem,
previews of every asset kind, raw files with the SVG check, refusals."""
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from engine import Engine
from harness import EngineTestCase, live_processes

PYTHON = "/usr/bin/python3"

SCRIPT = """import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(4, 3))
    ax.plot([1, 3, 2])
    fig.savefig("chart.pdf")


if __name__ == "__main__":
    main()
"""

# Fixtures drawn by matplotlib: the figures a user's folder holds.
FIXTURES = """import sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
out = sys.argv[1]
fig, ax = plt.subplots(figsize=(2, 1.5))
ax.bar([1, 2, 3], [3, 1, 2])
fig.savefig(out + "/fig.svg")
fig.savefig(out + "/photo.png", dpi=100)
fig.savefig(out + "/photo2.jpg", dpi=100)
fig.savefig(out + "/scan.tif", dpi=100)
fig.savefig(out + "/hidden.pdf")
fig.savefig(out + "/hidden.png", dpi=50)
"""

SVG_HEAD = '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="10" height="10">'
HOSTILE = {
    "script.svg": SVG_HEAD + "<script>alert(document.cookie)</script></svg>",
    "external.svg": SVG_HEAD + '<image href="http://127.0.0.1:9/x.png" width="5" height="5"/></svg>',
    "onload.svg": SVG_HEAD.replace("<svg ", '<svg onload="alert(1)" ') + "</svg>",
}

# A BigTIFF header: outside the supported range.
BIGTIFF = b"II\x2b\x00\x08\x00\x00\x00" + struct.pack("<Q", 16)


def png_width(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:16]
    return struct.unpack(">I", data[16:20])[0]


class PanelRoutesTest(EngineTestCase):
    @classmethod
    def setUpClass(cls):
        # Drawing the fixtures takes seconds: once for the suite.
        cls.fixtures = tempfile.mkdtemp(prefix="quorvel-panels-")
        subprocess.run([PYTHON, "-c", FIXTURES, cls.fixtures], check=True, timeout=120,
                       env=dict(os.environ, MPLBACKEND="Agg"))
        with open(os.path.join(cls.fixtures, "plot.py"), "w") as f:
            f.write(SCRIPT)
        subprocess.run([PYTHON, "plot.py"], cwd=cls.fixtures, check=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.fixtures, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.figs = os.path.join(self.root, "figs")
        shutil.copytree(self.fixtures, self.figs)
        for name, text in HOSTILE.items():
            with open(os.path.join(self.figs, name), "w") as f:
                f.write(text)
        with open(os.path.join(self.figs, "big.tif"), "wb") as f:
            f.write(BIGTIFF)
        with open(os.path.join(self.figs, "notes.txt"), "w") as f:
            f.write("not a panel")
        outside = os.path.join(self.root, "outside")
        os.makedirs(outside)
        shutil.copy(os.path.join(self.figs, "photo.png"), os.path.join(outside, "secret.png"))
        os.symlink(os.path.join(outside, "secret.png"), os.path.join(self.figs, "link.png"))
        self.engine = Engine(self.env).wait_ready()
        self.jar = self.engine.sign_in()
        status, opened = self.call("POST", "/api/projects/open", {"path": self.figs})
        self.assertEqual(status, 200, opened)
        self.pj = opened["id"]

    def tearDown(self):
        self.engine.stop()
        super().tearDown()

    def call(self, method, path, body=None, headers=None):
        hdrs = {"Cookie": self.jar}
        hdrs.update(headers or {})
        status, data, _ = self.engine.json(method, path, body=body, headers=hdrs)
        return status, data

    def get(self, path, headers=None, **query):
        query.setdefault("pj", self.pj)
        hdrs = {"Cookie": self.jar}
        hdrs.update(headers or {})
        return self.engine.request("GET", path + "?" + urllib.parse.urlencode(query), headers=hdrs, timeout=60)

    def test_listing(self):
        status, body = self.call("GET", "/api/panels?pj=" + self.pj)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["figures_dir"], os.path.realpath(self.figs))
        panels = {p["id"]: p for p in body["panels"]}
        self.assertEqual(set(panels), {"chart.pdf", "fig.svg", "photo.png", "photo2.jpg", "scan.tif", "hidden.pdf",
                                       "link.png"})
        unsupported = {u["id"]: u for u in body["unsupported"]}
        self.assertEqual({k: u["code"] for k, u in unsupported.items()},
                         {"big.tif": "tiff_bigtiff", "script.svg": "svg_asset_unsupported",
                          "external.svg": "svg_asset_unsupported", "onload.svg": "svg_asset_unsupported"})
        self.assertEqual(unsupported["big.tif"]["name"], "big.tif")
        self.assertNotIn("hidden.png", panels, "a raster gives way to the PDF of its figure")
        for pid, p in panels.items():
            with self.subTest(panel=pid):
                self.assertEqual(p["folder"], ".")
                self.assertEqual(p["name"], os.path.splitext(pid)[0])
                self.assertGreater(p["native_w_mm"], 0)
                self.assertGreater(p["native_h_mm"], 0)
                self.assertIsInstance(p["original_spec"], dict)
                self.assertIsInstance(p["mtime"], int)
        self.assertEqual(panels["chart.pdf"]["kind"], "pdf")
        # 4 x 3 inches at 72 points to the inch.
        self.assertAlmostEqual(panels["chart.pdf"]["native_w_mm"], 101.6, places=1)
        self.assertEqual(panels["chart.pdf"]["script"], "plot.py")
        self.assertIn(panels["chart.pdf"]["cost"], ("light", "medium", "heavy"))
        self.assertIn("capability", panels["chart.pdf"])
        self.assertEqual(panels["fig.svg"]["kind"], "svg")
        self.assertAlmostEqual(panels["fig.svg"]["native_w_mm"], 50.8, places=1)
        for pid in ("photo.png", "photo2.jpg", "scan.tif"):
            self.assertEqual(panels[pid]["kind"], "raster")
            self.assertEqual((panels[pid]["px_w"], panels[pid]["px_h"]), (200, 150), pid)
        self.assertNotIn("px_w", panels["chart.pdf"])
        self.assertNotIn("script", panels["photo.png"])

    def test_panel_stem(self):
        for pid, stem in (("hidden.png", "hidden"), ("chart.pdf", "chart"), ("fig.svg", "fig")):
            resp, data = self.get("/api/panel-stem", id=pid)
            self.assertEqual(resp.status, 200, data)
            self.assertEqual(__import__("json").loads(data), {"id": pid, "stem": stem})

    def test_previews_with_entity_tags(self):
        for pid in ("chart.pdf", "photo.png", "photo2.jpg", "scan.tif"):
            with self.subTest(panel=pid):
                resp, data = self.get("/api/render", id=pid, w=300)
                self.assertEqual(resp.status, 200, data[:300])
                self.assertEqual(resp.getheader("Content-Type"), "image/png")
                self.assertEqual(png_width(data), 400, "the next bucket up")
                self.assertEqual(resp.getheader("Cache-Control"), "no-cache")
                etag = resp.getheader("ETag")
                self.assertTrue(etag and len(etag) == 42, etag)
                again, body = self.get("/api/render", headers={"If-None-Match": etag}, id=pid, w=300)
                self.assertEqual(again.status, 304)
                self.assertEqual(body, b"")
                other, _ = self.get("/api/render", headers={"If-None-Match": etag}, id=pid, w=5000)
                self.assertEqual(other.status, 200, "another width is another preview")
        resp, data = self.get("/api/render", id="chart.pdf")
        self.assertEqual(png_width(data), 400, "w defaults to 400")
        resp, data = self.get("/api/render", id="chart.pdf", w=1)
        self.assertEqual(png_width(data), 200)

    def render_child(self):
        """The pid of the engine's render child, waited for while it starts."""
        deadline = time.monotonic() + 120
        while True:
            for pid, argv, parent in live_processes():
                if argv[1:2] == [b"--render-child"] and parent == self.engine.proc.pid:
                    return pid
            self.assertLess(time.monotonic(), deadline, "the engine has no render child")
            time.sleep(0.01)

    def test_a_preview_right_after_the_render_child_was_killed_is_drawn(self):
        # Each preview is of a file not drawn before, so that the render
        # child draws it; each comes right after a kill of the child, while
        # the child may still be ending.
        rounds = 40
        for k in range(rounds):
            shutil.copy(os.path.join(self.figs, "chart.pdf"), os.path.join(self.figs, "again%d.pdf" % k))
        resp, data = self.get("/api/render", id="chart.pdf", w=300)
        self.assertEqual(resp.status, 200, data[:300])
        for k in range(rounds):
            child = self.render_child()
            os.kill(child, signal.SIGKILL)
            resp, data = self.get("/api/render", id="again%d.pdf" % k, w=300)
            self.assertEqual(resp.status, 200, (k, data[:300]))
            self.assertEqual(png_width(data), 400)

    def test_svg_served_only_after_the_check(self):
        with open(os.path.join(self.figs, "fig.svg"), "rb") as f:
            raw = f.read()
        self.assertIn(b"<!DOCTYPE svg", raw)
        for route in ("/api/render", "/api/file"):
            with self.subTest(route=route):
                resp, data = self.get(route, id="fig.svg")
                self.assertEqual(resp.status, 200, data[:300])
                self.assertEqual(resp.getheader("Content-Type"), "image/svg+xml")
                self.assertEqual(resp.getheader("Content-Security-Policy"),
                                 "sandbox; default-src 'none'; img-src data:; style-src 'unsafe-inline'")
                self.assertEqual(resp.getheader("X-Content-Type-Options"), "nosniff")
                self.assertNotIn(b"<!DOCTYPE", data)
                self.assertEqual(data.replace(b"\n", b""), raw[:raw.index(b"<!DOCTYPE")].replace(b"\n", b"")
                                 + raw[raw.index(b"<svg"):].replace(b"\n", b""))
                for name, reason in (("script.svg", "svg_unsafe_element"), ("external.svg", "svg_external_resource"),
                                     ("onload.svg", "svg_unsafe_attribute")):
                    resp, data = self.get(route, id=name)
                    self.assertEqual(resp.status, 422, name)
                    body = __import__("json").loads(data)
                    self.assertEqual(body, {"code": "svg_asset_unsupported", "error": reason,
                                            "params": {"reason": reason}})
        # A file that was valid and has changed is judged again.
        with open(os.path.join(self.figs, "fig.svg"), "w") as f:
            f.write(HOSTILE["script.svg"])
        resp, _ = self.get("/api/file", id="fig.svg")
        self.assertEqual(resp.status, 422)

    def test_raw_files(self):
        with open(os.path.join(self.figs, "photo.png"), "rb") as f:
            raw = f.read()
        resp, data = self.get("/api/file", id="photo.png")
        self.assertEqual((resp.status, resp.getheader("Content-Type")), (200, "image/png"))
        self.assertEqual(data, raw)
        etag = resp.getheader("ETag")
        again, _ = self.get("/api/file", headers={"If-None-Match": etag}, id="photo.png")
        self.assertEqual(again.status, 304)
        since, _ = self.get("/api/file", headers={"If-Modified-Since": resp.getheader("Last-Modified")}, id="photo.png")
        self.assertEqual(since.status, 304)
        resp, data = self.get("/api/file", id="chart.pdf")
        self.assertEqual((resp.status, resp.getheader("Content-Type")), (200, "application/pdf"))
        self.assertTrue(data.startswith(b"%PDF"))

    def test_refusals(self):
        outside_abs = os.path.join(self.root, "outside", "secret.png")
        plain = [
            ("/api/file", {"id": "../outside/secret.png"}, 403),
            ("/api/file", {"id": outside_abs}, 403),
            # Listed by the walk, yet its bytes never leave: it points outside.
            ("/api/file", {"id": "link.png"}, 403),
            ("/api/render", {"id": "link.png"}, 403),
            ("/api/file", {"id": "notes.txt"}, 403),
            ("/api/file", {"id": "nope.png"}, 404),
            ("/api/render", {"id": "nope.png"}, 404),
            ("/api/panel-stem", {"id": "nope.png"}, 404),
            ("/api/file", {"id": "."}, 403),
        ]
        for route, query, status in plain:
            with self.subTest(route=route, query=query):
                resp, data = self.get(route, **query)
                self.assertEqual(resp.status, status, data[:200])
                self.assertNotIn(b"secret", data)
        coded = [
            ("/api/panels", {"pj": "000000000000"}, 409, "no_project"),
            ("/api/render", {"pj": "000000000000", "id": "photo.png"}, 409, "no_project"),
            ("/api/file", {"pj": "000000000000", "id": "photo.png"}, 409, "no_project"),
            ("/api/panel-stem", {"pj": "000000000000", "id": "photo.png"}, 409, "no_project"),
            ("/api/render", {"id": "photo.png", "w": "wide"}, 400, "invalid_width"),
            ("/api/render", {"id": "photo.png", "w": "1.5"}, 400, "invalid_width"),
            ("/api/render", {"id": "big.tif"}, 422, "tiff_bigtiff"),
            ("/api/file", {"id": "big.tif"}, 422, "tiff_bigtiff"),
        ]
        for route, query, status, code in coded:
            with self.subTest(route=route, query=query):
                resp, data = self.get(route, **query)
                self.assertEqual(resp.status, status, data[:300])
                self.assertEqual(__import__("json").loads(data)["code"], code)
        # Without a session the panel routes are closed.
        resp, data = self.engine.request("GET", "/api/panels?pj=" + self.pj)
        self.assertEqual(resp.status, 401)
        status, closed = self.call("POST", "/api/projects/close", {"id": self.pj})
        self.assertEqual(status, 200, closed)
        status, body = self.call("GET", "/api/panels")
        self.assertEqual((status, body["code"]), (409, "no_project"))


if __name__ == "__main__":
    unittest.main()
