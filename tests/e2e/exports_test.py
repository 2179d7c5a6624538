"""The export routes over loopback against the real engine, with a project
of real matplotlib scripts: canvases and single figures exported to PDF,
SVG, EPS, PNG and TIFF, each file checked from outside (qpdf --check,
pdffonts, pdftotext, Ghostscript, Pillow and byte readers of PNG and TIFF
headers, the SVG boundary of quorvel-svgcheck); background exports with
their progress events; the download route with hostile names."""
import errno
import hashlib
import io
import json
import math
import signal
import os
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import zipfile

from PIL import Image

import harness
from harness import BUILD_DIR, CLI, ProjectEngineTestCase, live_processes, process_status
from render_test import Events

SCRIPT = '''import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([0, 1, 2], [0, {k}, 4])
    ax.set_title("{title}")
    fig.savefig("{out}"{extra})
'''

SVGCHECK = os.path.join(BUILD_DIR, "quorvel-svgcheck")


def run(*args, timeout=120):
    return subprocess.run(list(args), capture_output=True, timeout=timeout)


def png_phys(path):
    """(x, y, unit) of the PNG's pHYs chunk, or None."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 8
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"pHYs":
            return struct.unpack(">IIB", data[pos + 8:pos + 17])
        pos += 12 + length
    return None


# matplotlib's gallery figure of figure titles (its own sample data): saved
# a second time, two of its tick labels move by a fraction of a pixel.
STOCKS = '''import numpy as np
import matplotlib.pyplot as plt
from matplotlib.cbook import get_sample_data


def main():
    with get_sample_data("Stocks.csv") as file:
        stocks = np.genfromtxt(file, delimiter=",", names=True, dtype=None,
                               converters={0: lambda x: np.datetime64(x, "D")}, skip_header=1)
    fig, axs = plt.subplots(4, 2, figsize=(9, 5), layout="constrained", sharex=True, sharey=True)
    for nn, ax in enumerate(axs.flat):
        name = stocks.dtype.names[1 + nn]
        y = stocks[name]
        ax.plot(stocks["Date"], y / np.nanmax(y), lw=2.5)
        ax.set_title(name, fontsize="small", loc="left")
    fig.supxlabel("Year")
    fig.supylabel("Stock price relative to max")
    fig.savefig("stocks.pdf")
'''
# Runs a script whose figures are saved as matplotlib saves a figure again:
# drawn once, then written from a copy of the drawn figure.
SAVED_AGAIN = """import io, pickle, runpy, sys
import matplotlib.figure as mf
save = mf.Figure.savefig
def again(self, *args, **kwargs):
    save(self, io.BytesIO(), format="pdf")
    save(pickle.loads(pickle.dumps(self)), *args, **kwargs)
mf.Figure.savefig = again
runpy.run_path(sys.argv[1])["main"]()
"""


def script_for(stem, out, title, k=2, extra=""):
    return SCRIPT.format(out=out, title=title, k=k, extra=extra)


def pdf_info(path):
    """pdfinfo's fields of a PDF's document information."""
    out = {}
    for line in run("pdfinfo", "-enc", "UTF-8", path).stdout.decode().splitlines():
        key, _, value = line.partition(":")
        out[key] = value.strip()
    return out


class ExportsTest(ProjectEngineTestCase):
    FILES = {
        "fig_a.py": script_for("fig_a", "fig_a.pdf", "Alpha title",
                               extra=', metadata={"Title": "Alpha figure", "Author": "Ann Author"}'),
        "fig_b.py": script_for("fig_b", "fig_b.png", "Beta title", 3),
        "stocks.py": STOCKS,
    }
    REGISTRY = {"scripts": {
        "fig_a.py": {"entry": "main", "cost": "light", "stems": ["fig_a"]},
        "fig_b.py": {"entry": "main", "cost": "light", "stems": ["fig_b"]},
        "stocks.py": {"entry": "main", "cost": "light", "stems": ["stocks"]},
    }}

    @classmethod
    def setUpClass(cls):
        # The scripts' own outputs on disk, written by the scripts themselves.
        import tempfile
        tmp = tempfile.mkdtemp(prefix="quorvel-exports-")
        env = dict(os.environ, MPLBACKEND="Agg")
        files = dict(cls.FILES)
        for name, out in (("fig_a.py", "fig_a.pdf"), ("fig_b.py", "fig_b.png")):
            with open(os.path.join(tmp, name), "w") as f:
                f.write(cls.FILES[name])
            done = subprocess.run(["/usr/bin/python3", "-c", "import runpy; runpy.run_path(%r)['main']()" % name],
                                  cwd=tmp, env=env, capture_output=True, timeout=120)
            assert done.returncode == 0, done.stderr
            with open(os.path.join(tmp, out), "rb") as f:
                files[out] = f.read()
        with open(os.path.join(tmp, "stocks.py"), "w") as f:
            f.write(STOCKS)
        done = subprocess.run(["/usr/bin/python3", "-c", SAVED_AGAIN, "stocks.py"], cwd=tmp, env=env,
                              capture_output=True, timeout=120)
        assert done.returncode == 0, done.stderr
        with open(os.path.join(tmp, "stocks.pdf"), "rb") as f:
            files["stocks.pdf"] = f.read()
        cls.FILES = files
        import shutil
        shutil.rmtree(tmp, ignore_errors=True)

    # ------------------------------------------------------------ helpers

    def export(self, body, path="/api/export"):
        return self.call("POST", path + "?pj=" + self.pj, body, timeout=300)

    def canvas(self, objects, **extra):
        body = {"scope": "canvas", "canvas": {"page_w_mm": 120, "page_h_mm": 60, "objects": objects}}
        body.update(extra)
        return body

    PANELS = [
        {"type": "panel", "id": "fig_a.pdf", "x_mm": 5, "y_mm": 5, "w_mm": 50, "h_mm": 33},
        {"type": "panel", "id": "fig_b.png", "x_mm": 60, "y_mm": 5, "w_mm": 50, "h_mm": 33},
        {"type": "text", "id": "t1", "x_mm": 5, "y_mm": 45, "w_mm": 80, "h_mm": 10, "text": "Panel caption",
         "font_size": 10},
    ]

    def download(self, name):
        resp, data = self.engine.request("GET", "/exports/%s?pj=%s" % (urllib.parse.quote(name, safe=""), self.pj),
                                         headers={"Cookie": self.jar}, timeout=60)
        return resp, data

    def exported(self, answer, fmt):
        out = [o for o in answer["outputs"] if o["format"] == fmt]
        self.assertEqual(len(out), 1, answer)
        return out[0]

    def path_of(self, answer, fmt):
        out = self.exported(answer, fmt)
        self.assertEqual(out["status"], "done", out)
        return os.path.join(answer["export_dir"], out["name"])

    def check_pdf(self, path):
        done = run("qpdf", "--check", path)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    # -------------------------------------------------------------- canvas

    def test_canvas_to_pdf_and_png_downloaded(self):
        status, answer = self.export(self.canvas(self.PANELS, formats=["pdf", "png"], ppi=300, filename="Figure 1"))
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["status"], "done", answer)
        self.assertEqual(sorted(f["name"] for f in answer["files"]), ["Figure 1.pdf", "Figure 1.png"])
        pdf, png = self.path_of(answer, "pdf"), self.path_of(answer, "png")
        self.check_pdf(pdf)
        fonts = run("pdffonts", pdf).stdout.decode()
        self.assertGreater(len(fonts.strip().splitlines()), 2, fonts)
        self.assertIn("Panel caption", run("pdftotext", pdf, "-").stdout.decode())
        # The figure's own text is kept as text inside the placed page.
        self.assertIn("Alpha title", run("pdftotext", pdf, "-").stdout.decode())
        x, y, unit = png_phys(png)
        self.assertEqual((x, y, unit), (11811, 11811, 1))
        with Image.open(png) as im:
            self.assertEqual(im.size, (round(120 / 25.4 * 300), round(60 / 25.4 * 300)))
        for name, path, ctype in (("Figure 1.pdf", pdf, "application/pdf"), ("Figure 1.png", png, "image/png")):
            resp, data = self.download(name)
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.getheader("Content-Type"), ctype)
            self.assertEqual(resp.getheader("X-Content-Type-Options"), "nosniff")
            self.assertIsNone(resp.getheader("Content-Disposition"))
            with open(path, "rb") as f:
                self.assertEqual(data, f.read())
        url = [f["url"] for f in answer["files"] if f["name"] == "Figure 1.pdf"][0]
        self.assertEqual(url, "/exports/Figure%201.pdf")

    def test_canvas_to_svg_tiff_and_eps(self):
        objects = [self.PANELS[1], self.PANELS[2]]
        status, answer = self.export(self.canvas(objects, formats=["svg", "tiff", "eps"], ppi=150, filename="c2"))
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["status"], "partial", answer)
        eps = self.exported(answer, "eps")
        self.assertEqual(eps["status"], "failed")
        self.assertEqual(eps["error"]["code"], "eps_not_for_canvas")
        svg = self.path_of(answer, "svg")
        done = run(SVGCHECK, svg)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        tiff = self.path_of(answer, "tiff")
        with Image.open(tiff) as im:
            self.assertEqual(im.size, (round(120 / 25.4 * 150), round(60 / 25.4 * 150)))
            self.assertAlmostEqual(float(im.info["dpi"][0]), 150, places=3)

    def test_strict_canvas_exports_are_inspected_against_their_plan(self):
        # A page of whole pixels at 300 ppi (50.8 x 25.4 mm: 600 x 300 px)
        # and one that is not (30 mm: 354.3 px, rendered as 354).
        for w_mm, h_mm in ((50.8, 25.4), (30, 30)):
            with self.subTest(page=(w_mm, h_mm)):
                text = {"type": "text", "id": "t", "x_mm": 2, "y_mm": 2, "w_mm": 25, "h_mm": 8, "text": "Strict",
                        "font_size": 10}
                body = {"scope": "canvas", "formats": ["pdf", "png"], "ppi": 300, "filename": "strict%g" % w_mm,
                        "inspection": {"mode": "strict"},
                        "canvas": {"page_w_mm": w_mm, "page_h_mm": h_mm, "objects": [text]}}
                status, answer = self.export(body)
                self.assertEqual(status, 200, answer)
                self.assertEqual(answer["status"], "done", answer)
                pdf_out, png_out = self.exported(answer, "pdf"), self.exported(answer, "png")
                for out in (pdf_out, png_out):
                    manifest = out["manifest"]
                    self.assertEqual(manifest["verdict"], "accepted", manifest)
                    self.assertTrue(manifest["identity"]["render"].startswith("sha256:"), manifest["identity"])
                self.assertEqual(pdf_out["manifest"]["checks"]["carrier"], "verified")
                for check in ("size", "dpi_tag", "raster_density"):
                    self.assertEqual(png_out["manifest"]["checks"][check], "verified", png_out["manifest"])
                self.assertNotEqual(pdf_out["manifest"]["identity"]["render"],
                                    png_out["manifest"]["identity"]["render"])
                self.check_pdf(self.path_of(answer, "pdf"))
                png = self.path_of(answer, "png")
                with Image.open(png) as im:
                    self.assertEqual(im.size, (round(w_mm / 25.4 * 300), round(h_mm / 25.4 * 300)))
                    self.assertAlmostEqual(float(im.info["dpi"][0]), 300, places=1)

    def test_the_plan_identity_is_the_requests_and_not_the_bytes(self):
        body = {"scope": "canvas", "formats": ["pdf"], "filename": "empty",
                "canvas": {"page_w_mm": 180, "page_h_mm": 120, "objects": []}}
        status, answer = self.export(body)
        self.assertEqual((status, answer["status"]), (200, "done"), answer)
        self.assertEqual(self.exported(answer, "pdf")["manifest"]["plan_identity"],
                         "sha256:9b28ee444e4859ba9c7b4b8161b9642b6b067a695bd722708fd5ee602746ffb5")
        # A static panel whose file gets other bytes keeps the identity;
        # only its recorded digest changes.
        panel = [self.PANELS[1]]
        status, first = self.export(self.canvas(panel, formats=["pdf"], filename="panel1"))
        self.assertEqual((status, first["status"]), (200, "done"), first)
        with Image.open(os.path.join(self.figs, "fig_b.png")) as im:
            im.convert("RGB").rotate(180).save(os.path.join(self.figs, "fig_b.png"))
        status, second = self.export(self.canvas(panel, formats=["pdf"], filename="panel2"))
        self.assertEqual((status, second["status"]), (200, "done"), second)
        a, b = self.exported(first, "pdf")["manifest"], self.exported(second, "pdf")["manifest"]
        self.assertTrue(a["plan_identity"].startswith("sha256:"), a)
        self.assertEqual(a["plan_identity"], b["plan_identity"])
        self.assertNotEqual([s["bytes_sha256"] for s in a["provenance"]["sources"]],
                            [s["bytes_sha256"] for s in b["provenance"]["sources"]])

    def test_a_source_font_of_the_engines_matplotlib_is_embedded_on_a_fresh_engine(self):
        stix = "/usr/share/matplotlib/mpl-data/fonts/ttf/STIXGeneral.ttf"
        if not os.path.exists(stix):
            self.skipTest("Debian's matplotlib is not installed")
        with open(stix, "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()
        text = {"type": "text", "id": "s", "x_mm": 5, "y_mm": 5, "w_mm": 100, "h_mm": 10, "text": "Set in STIX",
                "font_size": 12, "source_font": {"family": "STIXGeneral", "sha256": sha, "face": 0}}
        status, answer = self.export(self.canvas([text], formats=["pdf"], filename="stix"))
        self.assertEqual((status, answer["status"]), (200, "done"), answer)
        self.assertEqual(answer.get("warnings", []), [], answer)
        pdf = self.path_of(answer, "pdf")
        self.check_pdf(pdf)
        self.assertIn("STIXGeneral", run("pdffonts", pdf).stdout.decode())
        self.assertIn("Set in STIX", run("pdftotext", pdf, "-").stdout.decode())

    def test_bad_requests(self):
        status, answer = self.export(self.canvas(self.PANELS, formats=["pdf"], filename="Fig?"))
        self.assertEqual(status, 400, answer)
        self.assertEqual((answer["code"], answer["params"]["reason"]), ("bad_filename", "illegal_char"))
        status, answer = self.call("POST", "/api/export/validate?pj=" + self.pj,
                                   self.canvas(self.PANELS, formats=["pdf"], filename="Fig?"))
        self.assertEqual(status, 200)
        self.assertEqual((answer["ok"], answer["error"]["code"]), (False, "bad_filename"))
        status, answer = self.export(self.canvas(self.PANELS, formats=["pdf"], filename="x", source_policy="x"))
        self.assertEqual((status, answer["code"]), (409, "artifact_source_unavailable"))
        resp, data = self.engine.request("POST", "/api/export?pj=" + self.pj, body=b"{not json",
                                         headers={"Cookie": self.jar, "Content-Type": "application/json"})
        self.assertEqual(resp.status, 400)
        # A clash under "ask" touches nothing.
        body = self.canvas(self.PANELS[2:], formats=["pdf"], filename="same")
        self.assertEqual(self.export(body)[1]["status"], "done")
        status, answer = self.export(body)
        self.assertEqual((status, answer["status"], answer["files"]), (200, "conflict", []))
        self.assertEqual(answer["conflicts"], ["same.pdf"])
        # Validation reads the same rules and names the route of each panel.
        status, answer = self.call("POST", "/api/export/validate?pj=" + self.pj,
                                   self.canvas(self.PANELS, formats=["pdf", "png"], filename="v"))
        self.assertEqual(status, 200, answer)
        self.assertTrue(answer["ok"])
        self.assertTrue(answer["writable"])
        self.assertIn("fig_a.pdf", answer["route"]["panels"])
        # An original outside the project is refused before any job starts,
        # with the code a canvas panel outside it gets; no file is written.
        outside = os.path.join(os.path.dirname(self.figs), "outside.pdf")
        with open(outside, "wb") as f:
            f.write(self.FILES["fig_a.pdf"])
        export_dir = self.export(self.canvas(self.PANELS[2:], formats=["pdf"], filename="first"))[1]["export_dir"]
        before = sorted(os.listdir(export_dir))
        for figure in ("../outside.pdf", outside):
            for path in ("/api/export", "/api/export/start"):
                with self.subTest(figure=figure, path=path):
                    status, answer = self.export({"scope": "original", "formats": ["pdf"], "filename": "out",
                                                  "original": {"figure_id": figure}}, path)
                    self.assertEqual((status, answer["code"]), (400, "source_outside_root"), answer)
                    self.assertEqual(answer["params"]["figure"], figure)
        status, answer = self.export({"scope": "original", "formats": ["pdf"], "filename": "merged_out",
                                      "merge_pdf": {"pages": [{"figure_id": "fig_a.pdf"},
                                                              {"figure_id": "../outside.pdf"}]}})
        self.assertEqual((status, answer["code"]), (400, "source_outside_root"), answer)
        self.assertEqual(sorted(os.listdir(export_dir)), before)

    def test_objects_that_cannot_be_drawn_are_refused_with_the_request(self):
        # Each object the page cannot draw is refused before any job exists,
        # naming the object (its id, its place on the list, its type), the
        # field and the reason; the validation route says the same.
        text = {"type": "text", "id": "t", "text": "x", "x_mm": 5, "y_mm": 5, "w_mm": 30, "h_mm": 8}
        arrow = {"type": "arrow", "id": "a", "x_mm": 5, "y_mm": 5, "w_mm": 30, "h_mm": 8,
                 "start": {"rx": 0, "ry": 0}, "end": {"rx": 1, "ry": 1}}
        panel = dict(self.PANELS[0])

        def but(obj, **changes):
            out = {k: v for k, v in obj.items() if k not in changes or changes[k] is not None}
            out.update({k: v for k, v in changes.items() if v is not None})
            return out
        cases = [
            # (object, field, reason)
            (but(text, x_mm=None, y_mm=None, w_mm=None, h_mm=None), "x_mm", "missing_box"),
            (but(panel, h_mm=None), "h_mm", "missing_box"),
            (but(text, w_mm="30"), "w_mm", "missing_box"),
            (but(text, w_mm=0), "w_mm", "empty_box"),
            (but(panel, h_mm=-4), "h_mm", "empty_box"),
            ({"type": "group", "id": "g", "x_mm": 5, "y_mm": 5, "w_mm": 30, "h_mm": 8}, "type", "unknown_type"),
            (but(text, type=None), "type", "unknown_type"),
            (but(panel, id=None), "id", "missing_id"),
            (but(text, rotation_deg="45"), "rotation_deg", "bad_rotation"),
            (but(panel, rotation=[90]), "rotation", "bad_rotation"),
            (but(panel, crop={"x": "0", "y": 0, "w": 1, "h": 1}), "crop", "bad_crop"),
            (but(panel, crop={"x": 0.5, "y": 0, "w": 0.8, "h": 1}), "crop", "bad_crop"),
            (but(text, size_pt=0), "size_pt", "bad_size"),
            (but(arrow, start=None), "start", "missing_end"),
            (but(arrow, end="right"), "end", "missing_end"),
            ({"type": "shape", "id": "s", "shape": "rect", "fill": "#ff0000", "fill_opacity": 2,
              "x_mm": 5, "y_mm": 5, "w_mm": 30, "h_mm": 8}, "fill_opacity", "bad_opacity"),
        ]
        export_dir = self.export(self.canvas([text], formats=["pdf"], filename="drawable"))[1]["export_dir"]
        before = sorted(os.listdir(export_dir))
        for obj, field, reason in cases:
            objects = [self.PANELS[2], obj]
            with self.subTest(reason=reason, field=field):
                want = {"id": obj.get("id", ""), "field": field, "reason": reason, "index": 1,
                        "type": obj.get("type", "")}
                for path in ("/api/export", "/api/export/start"):
                    status, answer = self.export(self.canvas(objects, formats=["pdf", "png"], filename="bad"), path)
                    self.assertEqual((status, answer.get("code")), (400, "bad_objects"), answer)
                    self.assertEqual(answer["params"], want)
                    self.assertTrue(answer["error"].startswith("画布对象画不出来："), answer)
                status, answer = self.call("POST", "/api/export/validate?pj=" + self.pj,
                                           self.canvas(objects, formats=["pdf"], filename="bad"))
                self.assertEqual(status, 200)
                self.assertEqual((answer["ok"], answer["error"]["code"], answer["error"]["params"]),
                                 (False, "bad_objects", want))
        # A hidden object is never drawn: it is not looked at.
        hidden = {"type": "group", "id": "g", "hidden": True}
        status, answer = self.export(self.canvas([text, hidden], formats=["pdf"], filename="hidden"))
        self.assertEqual((status, answer["status"]), (200, "done"), answer)
        self.assertEqual(sorted(os.listdir(export_dir)), sorted(before + ["hidden.pdf"]))

    # ------------------------------------------------------------ download

    def test_download_route_refuses_hostile_names(self):
        status, answer = self.export(self.canvas(self.PANELS[2:], formats=["pdf"], filename="plain"))
        folder = answer["export_dir"]
        with open(os.path.join(folder, "page.html"), "w") as f:
            f.write("<script>alert(1)</script>")
        with open(os.path.join(folder, "drawing.svg"), "w") as f:
            f.write('<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>')
        with open(os.path.join(self.root, "secret.txt"), "w") as f:
            f.write("secret")
        for raw in ("/exports/../x", "/exports/%2e%2e/x", "/exports/..%2Fsecret.txt", "/exports/%2E%2E%2F%2E%2E%2Fsecret.txt",
                    "/exports/missing.pdf", "/exports/", "/exports/%00x"):
            resp, data = self.engine.request("GET", raw + "?pj=" + self.pj, headers={"Cookie": self.jar})
            self.assertEqual(resp.status, 404, raw)
            self.assertNotIn(b"secret", data)
        resp, data = self.download("page.html")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Type"), "application/octet-stream")
        self.assertTrue(resp.getheader("Content-Disposition").startswith("attachment"))
        self.assertEqual(resp.getheader("X-Content-Type-Options"), "nosniff")
        resp, data = self.download("drawing.svg")
        self.assertEqual(resp.getheader("Content-Type"), "image/svg+xml")
        self.assertIn("sandbox", resp.getheader("Content-Security-Policy"))
        # Without the session cookie nothing is served.
        resp, data = self.engine.request("GET", "/exports/plain.pdf?pj=" + self.pj)
        self.assertIn(resp.status, (401, 403))

    # ---------------------------------------------------------- background

    def test_background_export_reports_progress_and_state(self):
        events = Events(self.engine.port, self.jar)
        self.addCleanup(events.close)
        status, started = self.export(self.canvas(self.PANELS, formats=["pdf", "png"], ppi=150, filename="bg"),
                                      path="/api/export/start")
        self.assertEqual(status, 200, started)
        self.assertIn(started["status"], ("pending", "running"))
        job = started["job_id"]
        deadline = time.monotonic() + 240
        while True:
            got = [d for d in events.named("export.progress") if d["job_id"] == job]
            if any(d["status"] in ("done", "partial", "failed", "cancelled", "conflict") for d in got):
                break
            self.assertLess(time.monotonic(), deadline, got)
            time.sleep(0.1)
        self.assertEqual(got[-1]["status"], "done", got[-1])
        self.assertTrue(all(d["pj"] == self.pj for d in got))
        phases = []
        for d in got:
            if not phases or phases[-1] != d["progress"]["phase"]:
                phases.append(d["progress"]["phase"])
        self.assertEqual(phases[0], "preparing")
        for a, b in zip(["rendering", "inspecting", "writing"], [p for p in phases if p in ("rendering", "inspecting", "writing")]):
            self.assertEqual(a, b)
        status, state = self.call("GET", "/api/export/state?job_id=%s&pj=%s" % (job, self.pj))
        self.assertEqual((status, state["status"]), (200, "done"))
        self.assertEqual(len([o for o in state["outputs"] if o["status"] == "done"]), 2)
        # Another project reads it as unknown and cannot cancel it.
        other = os.path.join(self.root, "other")
        os.makedirs(other)
        status, opened = self.call("POST", "/api/projects/open", {"path": other})
        self.assertEqual(status, 200, opened)
        status, state = self.call("GET", "/api/export/state?job_id=%s&pj=%s" % (job, opened["id"]))
        self.assertEqual(state, {"job_id": job, "status": "unknown"})
        status, answer = self.call("POST", "/api/export/cancel?pj=" + opened["id"], {"job_id": job})
        self.assertEqual(answer, {"cancelling": False})
        status, answer = self.call("GET", "/api/export/state?job_id=nope&pj=" + self.pj)
        self.assertEqual(answer["status"], "unknown")

    def test_background_exports_started_at_once_wait_for_their_renders(self):
        # More jobs than the render child lets wait (one rendering, 32
        # waiting): a background job has nobody to retry it, so each waits
        # for its turn instead of failing with render_queue_full; a job
        # cancelled while it waits ends cancelled, not stuck.
        count = 48
        results = [None] * count
        gate = threading.Barrier(count)

        def start(i):
            gate.wait()
            body = self.canvas([self.PANELS[1]], formats=["png"], ppi=150, filename="load%d" % i)
            results[i] = self.export(body, path="/api/export/start")

        threads = [threading.Thread(target=start, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertTrue(all(status == 200 for status, _ in results), results)
        jobs = [answer["job_id"] for _, answer in results]
        cancelled = set(jobs[-3:])
        for job in cancelled:
            self.call("POST", "/api/export/cancel?pj=" + self.pj, {"job_id": job})
        final = {}
        deadline = time.monotonic() + 600
        while len(final) < count:
            self.assertLess(time.monotonic(), deadline, final)
            for job in jobs:
                if job not in final:
                    status, state = self.call("GET", "/api/export/state?job_id=%s&pj=%s" % (job, self.pj))
                    if state["status"] in ("done", "partial", "failed", "cancelled", "conflict"):
                        final[job] = state
            time.sleep(0.1)
        for job, state in final.items():
            want = ("done", "cancelled") if job in cancelled else ("done",)
            self.assertIn(state["status"], want, state)

    # ------------------------------------------------------------ original

    def title_gid(self, manifest, title):
        found = []

        def walk(node):
            if isinstance(node, dict):
                for entry in node.get("editable") or []:
                    if isinstance(entry, dict) and entry.get("prop") == "text" and entry.get("value") == title:
                        found.append(node.get("gid"))
                for v in node.values():
                    walk(v)
            elif isinstance(node, list):
                for v in node:
                    walk(v)
        walk(manifest)
        self.assertTrue(found, manifest)
        return found[0]

    def render(self, panel, patches=()):
        return self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": panel, "patches": list(patches)})

    def test_original_from_its_live_worker_with_edits(self):
        status, first = self.render("fig_a.pdf")
        self.assertEqual(status, 200, first)
        patches = [{"gid": self.title_gid(first["manifest"], "Alpha title"), "prop": "text", "value": "Edited alpha"}]
        status, second = self.render("fig_a.pdf", patches)
        self.assertEqual(status, 200, second)
        body = {"scope": "original", "formats": ["pdf", "svg", "eps", "png"], "ppi": 200, "filename": "alpha",
                "original": {"figure_id": "fig_a.pdf", "overrides": patches}}
        status, answer = self.export(body)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["status"], "done", answer)
        pdf = self.path_of(answer, "pdf")
        self.check_pdf(pdf)
        self.assertIn("Edited alpha", run("pdftotext", pdf, "-").stdout.decode())
        # The document information matplotlib wrote for the script stays, on
        # the edited figure and on the unedited one.
        plain = self.export({"scope": "original", "formats": ["pdf"], "filename": "alpha_plain",
                             "original": {"figure_id": "fig_a.pdf"}})[1]
        for path in (pdf, self.path_of(plain, "pdf")):
            info = pdf_info(path)
            self.assertEqual((info.get("Title"), info.get("Author")), ("Alpha figure", "Ann Author"), path)
            self.assertTrue(info.get("Creator", "").startswith("Matplotlib"), info)
        svg = self.path_of(answer, "svg")
        self.assertEqual(run(SVGCHECK, svg).returncode, 0)
        with open(svg, encoding="utf-8") as f:
            self.assertIn("Edited alpha", f.read())
        eps = self.path_of(answer, "eps")
        done = run("gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=nullpage", eps)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(eps, "rb") as f:
            head = f.read(4096)
        self.assertTrue(head.startswith(b"%!PS-Adobe-3.0 EPSF"), head[:40])
        self.assertIn(b"%%BoundingBox", head)
        png = self.path_of(answer, "png")
        self.assertEqual(png_phys(png)[0], round(200 / 0.0254))
        # The disk original itself is unchanged: an original export never
        # writes into the project.
        self.assertNotIn("Edited alpha", run("pdftotext", os.path.join(self.figs, "fig_a.pdf"), "-").stdout.decode())

    def test_original_disk_raster_and_eps_without_script(self):
        with open(os.path.join(self.figs, "fig_b.png"), "rb") as f:
            data = f.read()
        with open(os.path.join(self.figs, "loose.png"), "wb") as f:
            f.write(data)
        body = {"scope": "original", "formats": ["pdf", "tiff", "eps"], "ppi": 300, "filename": "loose",
                "original": {"figure_id": "loose.png"}}
        status, answer = self.export(body)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["status"], "partial", answer)
        eps = self.exported(answer, "eps")
        self.assertEqual((eps["error"]["code"], eps["error"]["params"]), ("eps_needs_script", {"figure": "loose.png"}))
        self.check_pdf(self.path_of(answer, "pdf"))
        with Image.open(self.path_of(answer, "tiff")) as im:
            with Image.open(os.path.join(self.figs, "loose.png")) as src:
                self.assertEqual(im.size, src.size)


    def test_annotated_original_merged_pdf_and_edited_script(self):
        # fig_a is 3 x 2 inches: 76.2 x 50.8 mm, with a 5 mm margin.
        note = {"type": "text", "id": "n1", "x_mm": 6, "y_mm": 1, "w_mm": 60, "h_mm": 4, "text": "Note A",
                "font_size": 8}
        body = {"scope": "original", "formats": ["pdf", "png", "eps"], "ppi": 100, "filename": "annotated",
                "original": {"figure_id": "fig_a.pdf", "w_mm": 76.2, "h_mm": 50.8, "pad_mm": [5, 5, 5, 5],
                             "objects": [note]}}
        status, answer = self.export(body)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["status"], "done", answer)
        pdf = self.path_of(answer, "pdf")
        self.check_pdf(pdf)
        text = run("pdftotext", pdf, "-").stdout.decode()
        self.assertIn("Note A", text)
        self.assertIn("Alpha title", text)
        eps = self.path_of(answer, "eps")
        done = run("gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=bbox", eps)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(eps, "rb") as f:
            head = f.read(8192).decode("latin-1")
        box = [l for l in head.splitlines() if l.startswith("%%BoundingBox:")][0].split()[1:]
        # The integer box encloses the page of figure and margins.
        self.assertEqual([int(v) for v in box], [0, 0, math.ceil(86.2 * 72 / 25.4), math.ceil(60.8 * 72 / 25.4)])
        with Image.open(self.path_of(answer, "png")) as im:
            self.assertEqual(im.size, (round(86.2 / 25.4 * 100), round(60.8 / 25.4 * 100)))
        # An annotation PostScript cannot draw fails only the EPS.
        body["original"]["objects"] = [{"type": "shape", "id": "s1", "shape": "rect", "x_mm": 2, "y_mm": 2,
                                        "w_mm": 20, "h_mm": 10, "fill": "#ff0000", "fill_opacity": 0.5}]
        body["filename"] = "faded"
        status, answer = self.export(body)
        self.assertEqual((status, answer["status"]), (200, "partial"), answer)
        eps = self.exported(answer, "eps")["error"]
        self.assertEqual((eps["code"], eps["params"]), ("eps_annotations_unsupported",
                                                         {"operation": "object_alpha", "object_id": "s1"}))
        # Several figures as one multi-page PDF; a repeated page is joined again.
        body = {"scope": "original", "formats": ["pdf"], "filename": "merged",
                "merge_pdf": {"pages": [{"figure_id": "fig_a.pdf"}, {"figure_id": "fig_b.png"},
                                        {"figure_id": "fig_a.pdf"}]}}
        status, answer = self.export(body)
        self.assertEqual((status, answer["status"]), (200, "done"), answer)
        merged = self.path_of(answer, "pdf")
        self.check_pdf(merged)
        self.assertEqual(run("qpdf", "--show-npages", merged).stdout.strip(), b"3")
        # The edited script of a figure without edits is the script itself
        # (nothing to write, nothing to check), delivered beside the figure.
        body = {"scope": "original", "formats": ["pdf"], "filename": "withscript", "include_edited_script": True,
                "original": {"figure_id": "fig_a.pdf"}}
        status, answer = self.export(body)
        self.assertEqual((status, answer["status"]), (200, "done"), answer)
        self.assertEqual(self.exported(answer, "pdf")["status"], "done")
        script = self.exported(answer, "script")
        self.assertEqual(script["script_report"], {"written": 0, "skipped": []})
        with open(os.path.join(answer["export_dir"], script["name"])) as f:
            self.assertEqual(f.read(), self.FILES["fig_a.py"])

    # ----------------------------------------------------------- snapshots

    def store(self):
        return os.path.join(self.figs, "quorvelfile", "figure_snapshots")

    def wait_for_snapshots(self, count, timeout=120):
        """Waits until the project's store holds `count` archived versions."""
        folder = os.path.join(self.store(), "snapshots")
        deadline = time.monotonic() + timeout
        while True:
            names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
            if len(names) >= count:
                return names
            self.assertLess(time.monotonic(), deadline, names)
            time.sleep(0.2)

    def reopen(self):
        status, answer = self.call("POST", "/api/projects/close", {"id": self.pj})
        self.assertEqual(status, 200, answer)
        status, opened = self.call("POST", "/api/projects/open", {"path": self.figs})
        self.assertEqual(status, 200, opened)
        self.pj = opened["id"]

    def test_snapshot_of_a_run_serves_svg_without_its_worker(self):
        status, first = self.render("fig_a.pdf")
        self.assertEqual(status, 200, first)
        # The build is captured once: under its runtime id and bound to the
        # disk PDF the script wrote.
        self.wait_for_snapshots(2)
        self.reopen()
        body = {"scope": "original", "formats": ["svg", "eps"], "filename": "snap",
                "original": {"figure_id": "fig_a.pdf"}}
        status, answer = self.export(body)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["status"], "partial", answer)
        eps = self.exported(answer, "eps")
        self.assertEqual((eps["error"]["code"], eps["error"]["params"]), ("eps_needs_live_figure", {"figure": "fig_a.pdf"}))
        svg = self.path_of(answer, "svg")
        done = run(SVGCHECK, svg)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # A canvas takes the same snapshot as the SVG of its PDF panel.
        status, answer = self.export(self.canvas([self.PANELS[0]], formats=["svg"], filename="snapcanvas"))
        self.assertEqual((status, answer["status"]), (200, "done"), answer)
        self.assertEqual(run(SVGCHECK, self.path_of(answer, "svg")).returncode, 0)
        # A layout saved now binds the panel to that archived version, and a
        # canvas naming it gets exactly those bytes.
        layout = {"schema": 2, "page": {"w": 120, "h": 60},
                  "objects": [{"type": "panel", "id": "p1", "fileId": "fig_a.pdf", "x": 5, "y": 5, "w": 50, "h": 33}]}
        status, saved = self.call("POST", "/api/layouts/bound?pj=" + self.pj, layout)
        self.assertEqual(status, 200, saved)
        ref = saved["figure_snapshots"]["p1"]
        self.assertEqual(ref["sourceId"], "fig_a.pdf")
        self.assertIn(ref["snapshotId"] + ".json", os.listdir(os.path.join(self.store(), "snapshots")))

    def test_a_figure_that_redraws_a_fraction_of_a_pixel_apart_is_bound_and_exported_as_svg(self):
        # The disk PDF and the live figure's redraw differ in a few pixels of
        # two tick labels: the zero-edit check passes it as the PDF checks
        # would, and the capture binds it.
        status, first = self.render("stocks.pdf")
        self.assertEqual(status, 200, first)
        self.wait_for_snapshots(2)
        status, answer = self.export({"scope": "original", "formats": ["svg"], "filename": "stocks",
                                      "original": {"figure_id": "stocks.pdf"}})
        self.assertEqual((status, answer["status"]), (200, "done"), answer)
        svg = self.path_of(answer, "svg")
        self.assertEqual(run(SVGCHECK, svg).returncode, 0)
        with open(svg, encoding="utf-8") as f:
            self.assertIn("Year", f.read())

    def test_a_canvas_with_an_edited_figure_that_is_not_live_is_exported_as_svg_too(self):
        # No render before: the edited figure has no live figure and no
        # snapshot; the export draws it for both files, as PDF alone would.
        panel = dict(self.PANELS[0], overrides=[{"gid": "axes_0.title", "prop": "text", "value": "Never live"}])
        status, answer = self.export(self.canvas([panel], formats=["pdf", "svg"], filename="notlive"))
        self.assertEqual((status, answer["status"]), (200, "done"), answer)
        self.assertIn("Never live", run("pdftotext", self.path_of(answer, "pdf"), "-").stdout.decode())
        self.assertEqual(run(SVGCHECK, self.path_of(answer, "svg")).returncode, 0)

    def test_a_package_holds_the_figure_snapshots_its_layout_is_bound_to(self):
        status, first = self.render("fig_a.pdf")
        self.assertEqual(status, 200, first)
        self.wait_for_snapshots(2)
        layout = {"schema": 2, "page": {"w": 120, "h": 60},
                  "objects": [{"type": "panel", "id": "p1", "fileId": "fig_a.pdf", "x": 5, "y": 5, "w": 50, "h": 33},
                              {"type": "panel", "id": "p2", "fileId": "fig_a.pdf", "x": 60, "y": 5, "w": 50, "h": 33}]}

        def package(stem):
            status, answer = self.call("POST", "/api/package?pj=" + self.pj, {"doc": layout, "stem": stem})
            self.assertEqual(status, 200, answer)
            resp, data = self.download(answer["name"])
            self.assertEqual(resp.status, 200)
            archive = zipfile.ZipFile(io.BytesIO(data))
            self.assertIsNone(archive.testzip())
            return archive, json.loads(archive.read("package_manifest.json"))

        archive, manifest = package("bound")
        # The one snapshot both panels are bound to, copied once, with the
        # figures folder named by its path.
        self.assertEqual(manifest["figure_snapshots"], 1, manifest)
        self.assertNotIn("svg_snapshot_warning", manifest)
        self.assertEqual(manifest["figures_dir"], os.path.realpath(self.figs))
        names = archive.namelist()
        root = "assets/quorvelfile/figure_snapshots/"
        stored = [n for n in names if n.startswith(root)]
        self.assertTrue(stored and names[:len(stored)] == stored, names)
        # The store's own files (its lock) stay home.
        self.assertFalse([n for n in stored if os.path.basename(n).startswith(".")], stored)
        bound = json.loads(archive.read("layout.json"))["objects"][0]["figureSnapshot"]
        self.assertIn(root + "snapshots/" + bound["snapshotId"] + ".json", stored)
        # The archived pair itself travels: a PDF and an SVG blob.
        blobs = [archive.read(n) for n in stored if "/blobs/" in n]
        self.assertTrue(any(b.startswith(b"%PDF-") for b in blobs), stored)
        self.assertTrue(any(b"<svg" in b[:4096] for b in blobs), stored)

        # A store that cannot be used safely fails the snapshots, not the package.
        store = self.store()
        os.rename(store, store + ".real")
        os.symlink(store + ".real", store)
        archive, manifest = package("unsafe")
        self.assertEqual((manifest["figure_snapshots"], manifest.get("svg_snapshot_warning")), (0, True), manifest)
        self.assertFalse([n for n in archive.namelist() if n.startswith(root)])

    def live_png(self, panel):
        resp, data = self.engine.request("GET", "/api/engine/png?id=%s&w=400&pj=%s" % (panel, self.pj),
                                         headers={"Cookie": self.jar}, timeout=120)
        self.assertEqual(resp.status, 200, data[:200])
        return data

    def preview_png(self, panel, patches):
        resp, data = self.engine.request("POST", "/api/engine/preview_png?pj=" + self.pj,
                                         body=json.dumps({"id": panel, "patches": patches, "w": 400}).encode(),
                                         headers={"Cookie": self.jar, "Content-Type": "application/json"},
                                         timeout=120)
        self.assertEqual(resp.status, 200, data[:200])
        return data

    def test_the_live_figure_keeps_its_edits_through_a_capture_and_an_export(self):
        status, first = self.render("fig_a.pdf")
        self.assertEqual(status, 200, first)
        patches = [{"gid": self.title_gid(first["manifest"], "Alpha title"), "prop": "text", "value": "Kept edit"}]
        status, answer = self.render("fig_a.pdf", patches)
        self.assertEqual(status, 200, answer)
        # The build's capture exports the script's own figure from this
        # session; afterwards the live figure still shows the edit.
        self.wait_for_snapshots(2)
        edited = self.preview_png("fig_a.pdf", patches)
        self.assertNotEqual(edited, self.preview_png("fig_a.pdf", []))
        self.assertEqual(self.live_png("fig_a.pdf"), edited)
        # So does an export of other edits from the same session.
        other = [dict(patches[0], value="Exported edit")]
        body = {"scope": "original", "formats": ["pdf"], "filename": "other",
                "original": {"figure_id": "fig_a.pdf", "overrides": other}}
        status, answer = self.export(body)
        self.assertEqual((status, answer["status"]), (200, "done"), answer)
        self.assertIn("Exported edit", run("pdftotext", self.path_of(answer, "pdf"), "-").stdout.decode())
        self.assertEqual(self.live_png("fig_a.pdf"), edited)

    def test_the_render_answer_carries_the_invalidation_fact_itself(self):
        status, answer = self.render("fig_a.pdf")
        self.assertEqual(status, 200, answer)
        fact = answer["figure_snapshot_invalidation"]
        self.assertEqual(sorted(fact), ["execution_id", "receipt_ids", "run_config", "scope", "script", "source_ids"])
        self.assertEqual((fact["scope"], fact["script"], fact["source_ids"]), ("owner", "fig_a.py", []))
        self.assertIsInstance(fact["execution_id"], str)

    def test_a_new_run_invalidates_the_snapshots_of_the_old_one(self):
        events = Events(self.engine.port, self.jar)
        self.addCleanup(events.close)
        status, first = self.render("fig_a.pdf")
        self.assertEqual(status, 200, first)
        self.wait_for_snapshots(2)
        body = {"scope": "original", "formats": ["svg"], "filename": "before", "original": {"figure_id": "fig_a.pdf"}}
        status, answer = self.export(body)
        self.assertEqual((status, answer["status"]), (200, "done"), answer)
        # The script is edited; the next render runs it again.
        with open(os.path.join(self.figs, "fig_a.py"), "w") as f:
            f.write(script_for("fig_a", "fig_a.pdf", "Rewritten title", 5))
        deadline = time.monotonic() + 60
        while True:
            status, again = self.render("fig_a.pdf")
            self.assertEqual(status, 200, again)
            if "Rewritten title" in json.dumps(again["manifest"]):
                break
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.5)
        facts = events.named("figure.snapshot_invalidated")
        self.assertTrue(facts)
        self.assertTrue(all(d["pj"] == self.pj and d["script"] == "fig_a.py" for d in facts))
        retired = [r for d in facts for r in d["receipt_ids"]]
        self.assertTrue(retired, facts)
        # The disk PDF no longer shows what the script draws: its old
        # snapshot is not current any more and SVG is refused.
        body["filename"] = "after"
        status, answer = self.export(body)
        self.assertEqual(status, 422, answer)
        self.assertEqual(answer["code"], "svg_source_unsupported")


DENSE = '''import numpy as np
import matplotlib.pyplot as plt


def main():
    fig, axes = plt.subplots(4, 5, figsize=(16, 10))
    x = np.arange(60)
    for k, ax in enumerate(axes.flat):
        ax.plot(x, np.sin(x / 7.0 + k))
        ax.set_xticks(x)
        ax.set_xticklabels(["%d" % v for v in x], fontsize=3)
    axes[0][0].set_title("dense")
    fig.savefig("dense.pdf")
'''


def worker_processes(engine_pid):
    """(pid, parent pid) of every process below the engine that runs the
    worker program."""
    return [(pid, parent) for pid, argv, parent in live_processes() if any(b"worker.py" in a for a in argv)]


class FirstEditTest(ProjectEngineTestCase):
    """The export-grade snapshot taken after a figure's build is made by a
    copy of its worker: an edit sent while it runs is answered by the
    worker itself, without waiting for it."""

    FILES = {"dense.py": DENSE, "dense.pdf": b"%PDF-1.4\n"}
    REGISTRY = {"scripts": {"dense.py": {"entry": "main", "cost": "light", "stems": ["dense"]}}}

    def test_an_edit_is_answered_while_the_snapshot_is_made(self):
        status, first = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": "dense.pdf", "patches": []},
                                  timeout=600)
        self.assertEqual(status, 200, first)
        # The capture's copy of the worker: a worker process whose parent is
        # the worker (bounded wait: the capture starts after the render).
        copy = None
        deadline = time.monotonic() + 120
        while copy is None and time.monotonic() < deadline:
            procs = worker_processes(self.engine.proc.pid)
            workers = {pid for pid, ppid in procs if ppid == self.engine.proc.pid}
            copy = next((pid for pid, ppid in procs if ppid in workers), None)
            time.sleep(0.02)
        self.assertIsNotNone(copy, "no copy of the worker makes the snapshot")
        os.kill(copy, signal.SIGSTOP)
        try:
            gid = None
            for el in first["manifest"]["elements"]:
                for e in el.get("editable", []):
                    if e.get("prop") == "text" and e.get("value") == "dense":
                        gid = el["gid"]
            status, edited = self.call("POST", "/api/engine/render?pj=" + self.pj,
                                       {"id": "dense.pdf", "patches": [{"gid": gid, "prop": "text", "value": "edited"}]},
                                       timeout=600)
            self.assertEqual(status, 200, edited)
        finally:
            os.kill(copy, signal.SIGCONT)
        # The snapshot is stored once the copy ends.
        folder = os.path.join(self.figs, "quorvelfile", "figure_snapshots", "snapshots")
        deadline = time.monotonic() + 300
        while not (os.path.isdir(folder) and os.listdir(folder)):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.2)



# A figure whose PDF writer, in a copy of its worker only, marks the moment
# with a file named for the copy's pid and waits while the hold file is
# there: the copy that makes the snapshot stays in the middle of its export
# until the test lets it go.
HELD = """import os
import time
import matplotlib.pyplot as plt
from matplotlib.backends import backend_pdf

WORKER = os.getpid()
_print_pdf = backend_pdf.FigureCanvasPdf.print_pdf


def print_pdf(self, *args, **kwargs):
    if os.getpid() != WORKER:
        open(os.path.join({where!r}, "copy-%d" % os.getpid()), "w").close()
        end = time.time() + 600
        while os.path.exists(os.path.join({where!r}, "hold")) and time.time() < end:
            time.sleep(0.01)
    return _print_pdf(self, *args, **kwargs)


backend_pdf.FigureCanvasPdf.print_pdf = print_pdf


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([0, 1, 2], [0, 2, 4])
    ax.set_title("held")
    fig.savefig("held.pdf")
"""


def pipes_of(pid):
    """The pipes (their kernel names) among the open descriptors of a process."""
    found = set()
    folder = "/proc/%d/fd" % pid
    for name in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue
        if target.startswith("pipe:"):
            found.add(target)
    return found


def parent_of(pid):
    return process_status(pid)[1]


def running(pid):
    """Whether the process runs (a zombie has ended)."""
    status = process_status(pid)
    return status is not None and status[0] != "Z"


class SnapshotCopyTest(ProjectEngineTestCase):
    """The copy of a worker that makes a figure's snapshot holds none of the
    worker's pipes to its peer (the engine, or the supervisor) and ends when
    the worker is killed."""

    REGISTRY = {"scripts": {"held.py": {"entry": "main", "cost": "light", "stems": ["held"]}}}

    def setUp(self):
        self.where = tempfile.mkdtemp(prefix="quorvel-held-")
        self.addCleanup(shutil.rmtree, self.where, True)
        hold = os.path.join(self.where, "hold")
        with open(hold, "w") as f:
            f.write("x")
        self.FILES = {"held.py": HELD.format(where=self.where), "held.pdf": b"%PDF-1.4\n"}
        super().setUp()
        # Whatever happens, no held copy outlives the test (before the
        # engine stops).
        self.addCleanup(lambda: os.path.exists(hold) and os.unlink(hold))

    def held_copy(self):
        deadline = time.monotonic() + 300
        while True:
            names = [n for n in os.listdir(self.where) if n.startswith("copy-")]
            if names:
                return int(names[0][len("copy-"):])
            self.assertLess(time.monotonic(), deadline, "no copy of the worker makes the snapshot")
            time.sleep(0.02)

    def test_the_copy_holds_no_pipe_of_the_peer_and_ends_with_the_worker(self):
        status, first = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": "held.pdf", "patches": []},
                                  timeout=600)
        self.assertEqual(status, 200, first)
        copy = self.held_copy()
        worker = parent_of(copy)
        peer = parent_of(worker)
        if self.SUPERVISED:
            with open("/proc/%d/cmdline" % peer, "rb") as f:
                self.assertIn(b"quorvel-zudiruz", f.read())
            self.assertEqual(parent_of(peer), self.engine.proc.pid)
        else:
            self.assertEqual(peer, self.engine.proc.pid)
        protocol = pipes_of(worker) & pipes_of(peer)
        self.assertTrue(protocol, "the worker speaks to its peer over pipes")
        self.assertEqual(pipes_of(copy) & protocol, set())
        os.kill(worker, signal.SIGKILL)
        deadline = time.monotonic() + 120
        while running(copy):
            self.assertLess(time.monotonic(), deadline, "the copy outlived its killed worker")
            time.sleep(0.02)


class SupervisedSnapshotCopyTest(SnapshotCopyTest):
    SUPERVISED = True


SCATTER = '''import numpy as np
import matplotlib.pyplot as plt


def main():
    rng = np.random.default_rng({k})
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.scatter(rng.random(40000), rng.random(40000), s=1)
    ax.set_title("Scatter {k}")
    fig.savefig("scatter{k}.pdf")
'''


class EvictedFiguresTest(ProjectEngineTestCase):
    """Figures rendered one after the other beyond the pool's capacity (two
    live workers, supervised): each is captured before its worker closes, so
    a canvas of them all gets its SVG."""

    SUPERVISED = True
    COUNT = 4
    FILES = {"scatter%d.py" % k: SCATTER.format(k=k) for k in range(COUNT)}
    REGISTRY = {"scripts": {"scatter%d.py" % k: {"entry": "main", "cost": "light", "stems": ["scatter%d" % k]}
                            for k in range(COUNT)}}

    @classmethod
    def setUpClass(cls):
        import shutil
        import tempfile
        tmp = tempfile.mkdtemp(prefix="quorvel-evicted-")
        files = dict(cls.FILES)
        for k in range(cls.COUNT):
            with open(os.path.join(tmp, "scatter%d.py" % k), "w") as f:
                f.write(SCATTER.format(k=k))
            done = subprocess.run(["/usr/bin/python3", "-c", "import runpy; runpy.run_path('scatter%d.py')['main']()" % k],
                                  cwd=tmp, env=dict(os.environ, MPLBACKEND="Agg"), capture_output=True, timeout=120)
            assert done.returncode == 0, done.stderr
            with open(os.path.join(tmp, "scatter%d.pdf" % k), "rb") as f:
                files["scatter%d.pdf" % k] = f.read()
        cls.FILES = files
        shutil.rmtree(tmp, ignore_errors=True)

    def before_engine(self):
        self.env["QUORVEL_MAX_ALIVE"] = "2"

    def test_figures_evicted_before_their_capture_still_give_the_canvas_its_svg(self):
        for k in range(self.COUNT):
            status, answer = self.call("POST", "/api/engine/render?pj=" + self.pj,
                                       {"id": "scatter%d.pdf" % k, "patches": []}, timeout=300)
            self.assertEqual(status, 200, answer)
        # Every figure's capture ends: its runtime snapshot and its binding
        # to the disk PDF.
        folder = os.path.join(self.figs, "quorvelfile", "figure_snapshots", "snapshots")
        deadline = time.monotonic() + 240
        while len(os.listdir(folder) if os.path.isdir(folder) else []) < 2 * self.COUNT:
            self.assertLess(time.monotonic(), deadline, os.listdir(folder) if os.path.isdir(folder) else [])
            time.sleep(0.2)
        objects = [{"type": "panel", "id": "scatter%d.pdf" % k, "x_mm": 5 + 55 * (k % 2), "y_mm": 5 + 40 * (k // 2),
                    "w_mm": 50, "h_mm": 33} for k in range(self.COUNT)]
        body = {"scope": "canvas", "formats": ["pdf", "svg"], "filename": "evicted",
                "canvas": {"page_w_mm": 120, "page_h_mm": 90, "objects": objects}}
        status, answer = self.call("POST", "/api/export?pj=" + self.pj, body, timeout=300)
        self.assertEqual((status, answer["status"]), (200, "done"), answer)
        svg = [o for o in answer["outputs"] if o["format"] == "svg"][0]
        self.assertEqual(run(SVGCHECK, os.path.join(answer["export_dir"], svg["name"])).returncode, 0)


class FormulaCacheTest(ProjectEngineTestCase):
    """A first export of formulas: each formula's cache file is in place
    when the export answers (written while the page was made), holding the
    result that the formula route then answers from it; the plain text
    beside the formulas leaves no file."""

    def test_a_first_export_leaves_every_formula_cached(self):
        formulas = [r"x_{%d}^{2}" % k for k in range(6)] + [r"\frac{1"]
        objects = [{"type": "text", "id": "f%d" % k, "text": "$%s$" % src, "text_format": "latex",
                    "x_mm": 2, "y_mm": 2 + 8 * k, "w_mm": 40, "h_mm": 6, "size_pt": 8}
                   for k, src in enumerate(formulas)]
        objects.append({"type": "text", "id": "plain", "text": "plain", "x_mm": 2, "y_mm": 70, "w_mm": 40, "h_mm": 6,
                        "size_pt": 8})
        body = {"scope": "canvas", "formats": ["pdf"], "filename": "formulas",
                "canvas": {"page_w_mm": 50, "page_h_mm": 80, "objects": objects}}
        status, answer = self.call("POST", "/api/export?pj=" + self.pj, body, timeout=300)
        self.assertEqual((status, answer["status"]), (200, "done"), answer)
        folder = os.path.join(self.data_dir, "cache", "mathtext")
        files = {}
        for src in formulas:
            name = hashlib.sha256(("1\0serif\0" + src).encode()).hexdigest() + ".json"
            with open(os.path.join(folder, name)) as f:
                files[src] = json.load(f)
        self.assertEqual(sorted(os.listdir(folder)), sorted(
            hashlib.sha256(("1\0serif\0" + src).encode()).hexdigest() + ".json" for src in formulas))
        status, routed = self.call("POST", "/api/mathtext", {"items": [{"src": src} for src in formulas]})
        self.assertEqual(status, 200, routed)
        for src, result in zip(formulas, routed["results"]):
            self.assertEqual(files[src], result, src)
        self.assertEqual([r["ok"] for r in routed["results"]], [True] * 6 + [False])


class WithoutApprovedFontsTest(ProjectEngineTestCase):
    """An engine whose approved fonts folder is missing: the faces are
    checked while the formulas are laid out, and an export with formulas
    fails as one without them does, each time it is asked."""

    def before_engine(self):
        self.env["QUORVEL_FONTS_DIR"] = os.path.join(self.root, "no-fonts")

    def test_exports_with_and_without_formulas_answer_the_missing_fonts(self):
        for text, fmt in (("a $x^{2}$ b", "latex"), ("plain", None), ("a $x^{2}$ b", "latex")):
            obj = {"type": "text", "id": "t", "text": text, "x_mm": 2, "y_mm": 2, "w_mm": 40, "h_mm": 10, "size_pt": 8}
            if fmt:
                obj["text_format"] = fmt
            body = {"scope": "canvas", "formats": ["pdf"], "filename": "nofonts",
                    "canvas": {"page_w_mm": 50, "page_h_mm": 20, "objects": [obj]}}
            with self.subTest(text=text):
                status, answer = self.call("POST", "/api/export?pj=" + self.pj, body, timeout=300)
                self.assertEqual((status, answer["status"]), (500, "failed"), answer)
                self.assertEqual(answer["error"]["code"], "backend_unavailable", answer)
                self.assertIn("no-fonts", answer["error"]["params"]["reason"])
                self.assertEqual(answer["trace"]["failed_phase"], "source")
                self.assertEqual(answer["outputs"], [])


# A figure whose drawing waits, while the file `arm` exists, until the file
# `release` does, having left `busy.<pid>` beside them: the test sees the
# worker drawing for an export and ends it right there.
GATED = '''import os
import time

import matplotlib.pyplot as plt
from matplotlib.artist import Artist

GATE = {gate!r}


class Gate(Artist):
    def draw(self, renderer):
        if not os.path.exists(os.path.join(GATE, "arm")):
            return
        open(os.path.join(GATE, "busy.%d" % os.getpid()), "w").close()
        while not os.path.exists(os.path.join(GATE, "release")):
            time.sleep(0.02)


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([0, 1, 2], [0, 2, 4])
    ax.set_title("Gated title")
    fig.add_artist(Gate())
    fig.savefig("gated.pdf")
'''


class KilledWorkerTest(ProjectEngineTestCase):
    """A worker ended from outside while it draws an export (a user's kill,
    an out-of-memory killer) is replaced and the export runs once more, as a
    render's does: the answer is the file."""

    REGISTRY = {"scripts": {"gated.py": {"entry": "main", "cost": "light", "stems": ["gated"]}}}
    title_gid = ExportsTest.title_gid

    def before_engine(self):
        self.gate = os.path.join(self.figs, "gate")
        os.makedirs(self.gate)
        with open(os.path.join(self.figs, "gated.py"), "w") as f:
            f.write(GATED.format(gate=self.gate))
        done = subprocess.run(["/usr/bin/python3", "-c", "import runpy; runpy.run_path('gated.py')['main']()"],
                              cwd=self.figs, env=dict(os.environ, MPLBACKEND="Agg"), capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)

    def busy(self):
        return [int(n.split(".")[1]) for n in os.listdir(self.gate) if n.startswith("busy.")]

    def test_an_export_whose_worker_is_killed_is_retried(self):
        status, first = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": "gated.pdf", "patches": []})
        self.assertEqual(status, 200, first)
        gid = self.title_gid(first["manifest"], "Gated title")
        body = {"scope": "original", "formats": ["pdf"], "filename": "gated", "original": {
            "figure_id": "gated.pdf", "overrides": [{"gid": gid, "prop": "text", "value": "Edited title"}]}}
        open(os.path.join(self.gate, "arm"), "w").close()
        answers = []
        exporting = threading.Thread(target=lambda: answers.append(
            self.call("POST", "/api/export?pj=" + self.pj, body, timeout=300)))
        exporting.start()
        deadline = time.monotonic() + 120
        while not self.busy() and exporting.is_alive() and time.monotonic() < deadline:
            time.sleep(0.02)
        drawing = self.busy()
        self.assertEqual(len(drawing), 1, answers)
        os.kill(drawing[0], signal.SIGKILL)
        open(os.path.join(self.gate, "release"), "w").close()
        exporting.join()
        status, answer = answers[0]
        self.assertEqual((status, answer["status"]), (200, "done"), answer)
        # The export was drawn again, by another worker.
        self.assertEqual(len(self.busy()), 2, self.busy())
        pdf = os.path.join(answer["export_dir"], answer["outputs"][0]["name"])
        done = run("qpdf", "--check", pdf)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("Edited title", run("pdftotext", pdf, "-").stdout.decode())


# An engine in a mount namespace of its own, with a small file system
# (tmpfs) mounted at $FULLDISK_MOUNT and filled from $FULLDISK_SEED: the
# mount goes with the namespace's last process, however the test ends.
NAMESPACED_CLI = """#!/bin/sh
exec unshare --mount --propagation private /bin/sh -c '
mount -t tmpfs -o size="$FULLDISK_SIZE" tmpfs "$FULLDISK_MOUNT" || exit 97
if [ -n "$FULLDISK_SEED" ]; then cp -a "$FULLDISK_SEED/." "$FULLDISK_MOUNT/" || exit 97; fi
exec "$0" "$@"' %s "$@"
"""
LIMITED_CLI = """#!/bin/sh
exec prlimit --fsize=%d %s "$@"
"""

HEAVY = '''import numpy as np
import matplotlib.pyplot as plt


def main():
    rng = np.random.default_rng(7)
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.scatter(rng.random(6000), rng.random(6000), s=2, c=rng.random(6000))
    ax.set_title("Heavy title")
    fig.savefig("heavy.pdf")
'''


def fill(folder, free=0):
    """Fills the file system of `folder` until it takes no byte more, then
    frees `free` bytes again; the filler file's path."""
    path = os.path.join(folder, ".filler")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    try:
        for chunk in (1 << 20, 1 << 12, 1):
            try:
                while True:
                    os.write(fd, b"\0" * chunk)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
    finally:
        os.close(fd)
    if free:
        os.truncate(path, max(0, os.path.getsize(path) - free))
    return path


class FullDiskTest(ProjectEngineTestCase):
    """Exports that meet a full disk, in a table of conditions: the export
    folder on a full file system, every folder of the engine on one (its
    data and scratch folders too), and a file-size limit on the engine. In
    each, whichever program meets it (the engine writing its own files, the
    worker writing the figure's, the render child writing a raster's
    pixels), the export answers 507 disk_full with the system's text, the
    files of the same names stay as they were, and no staging folder is
    left."""

    FILES = {"fig_a.py": script_for("fig_a", "fig_a.pdf", "Alpha title"), "heavy.py": HEAVY}
    REGISTRY = {"scripts": {
        "fig_a.py": {"entry": "main", "cost": "light", "stems": ["fig_a"]},
        "heavy.py": {"entry": "main", "cost": "light", "stems": ["heavy"]},
    }}
    LIMIT = 150 * 1024
    NO_SPACE = os.strerror(errno.ENOSPC)

    def before_engine(self):
        for script in ("fig_a.py", "heavy.py"):
            done = subprocess.run(["/usr/bin/python3", "-c", "import runpy; runpy.run_path(%r)['main']()" % script],
                                  cwd=self.figs, env=dict(os.environ, MPLBACKEND="Agg"), capture_output=True,
                                  timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)

    def start_engine(self):
        """Each condition starts its own engine."""

    def engine_with(self, cli, env):
        from engine import Engine
        self.engine = Engine(env, cli=cli).wait_ready()
        self.addCleanup(self.engine.stop)
        self.jar = self.engine.sign_in()
        status, opened = self.call("POST", "/api/projects/open", {"path": self.figs})
        self.assertEqual(status, 200, opened)
        self.pj = opened["id"]

    def script(self, name, text):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def namespaced(self, every_folder):
        """An engine whose export folder (and with `every_folder` its data
        and scratch folders) lies on a small file system of its own; the
        test sees that file system through the engine's /proc root."""
        if os.geteuid() != 0 or subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode:
            self.skipTest("mounting a small file system needs root")
        disk = os.path.join(self.root, "disk")
        os.makedirs(disk, exist_ok=True)
        env = dict(self.env, FULLDISK_MOUNT=disk, FULLDISK_SIZE="16m", FULLDISK_SEED="")
        if every_folder:
            seed = os.path.join(self.root, "seed")
            shutil.copytree(self.data_dir, os.path.join(seed, "data"))
            os.makedirs(os.path.join(seed, "tmp"))
            env.update(FULLDISK_SEED=seed, QUORVEL_DATA_DIR=os.path.join(disk, "data"), TMPDIR=os.path.join(disk, "tmp"))
            data_dir = env["QUORVEL_DATA_DIR"]
            self.addCleanup(lambda: harness.wait_for_processes_of(data_dir))
        self.engine_with(self.script("namespaced-cli", NAMESPACED_CLI % CLI), env)
        root = "/proc/%d/root" % self.engine.proc.pid
        return lambda path: root + path, disk, self.export_dir(disk + "/export")

    def limited(self):
        """An engine under a file-size limit, exporting to its usual folder."""
        self.engine_with(self.script("limited-cli", LIMITED_CLI % (self.LIMIT, CLI)), self.env)
        return lambda path: path, None, self.export_dir("")

    def export_dir(self, folder):
        """Sets the project's export folder (its default for an empty one)."""
        status, settings = self.call("PATCH", "/api/project/settings?pj=" + self.pj, {"export_dir": folder})
        self.assertEqual(status, 200, settings)
        return settings["export_dir"]

    def export_full(self, view, disk, export_dir, figure, body, free, text):
        """Exports `body` (named "out", replacing) with the disk `free`
        bytes short of full, and checks the answer, the old files and the
        staging folders."""
        formats = body["formats"]
        export_dir = view(export_dir)
        os.makedirs(export_dir, exist_ok=True)
        old = {}
        for f in formats:
            old["out." + f] = ("old %s of %s" % (f, figure)).encode()
            with open(os.path.join(export_dir, "out." + f), "wb") as fh:
                fh.write(old["out." + f])
        filler = fill(view(disk), free) if disk else None
        try:
            status, answer = self.call("POST", "/api/export?pj=" + self.pj, body, timeout=300)
        finally:
            if filler:
                os.unlink(filler)
        self.assertIsNone(self.engine.proc.poll(), self.engine.err_lines[-20:])
        self.assertEqual((status, answer.get("code")), (507, "disk_full"), answer)
        self.assertEqual(answer["params"]["error"], text, answer)
        self.assertEqual(answer["error"]["code"], "disk_full", answer)
        for o in answer["outputs"]:
            self.assertEqual((o["status"], o["error"]["code"]), ("failed", "disk_full"), o)
        for name, data in old.items():
            with open(os.path.join(export_dir, name), "rb") as fh:
                self.assertEqual(fh.read(), data, name)
        # Nothing but the files the test put there: no staging folder left.
        self.assertEqual([n for n in os.listdir(export_dir) if not n.startswith("out.")], [])

    def test_an_export_on_a_full_disk_says_so_for_every_format_and_writer(self):
        def original(figure, formats):
            return {"scope": "original", "formats": formats, "ppi": 150, "filename": "out", "overwrite": "replace",
                    "original": {"figure_id": figure}}

        def canvas(figure, formats, ppi=150):
            return {"scope": "canvas", "formats": formats, "ppi": ppi, "filename": "out", "overwrite": "replace",
                    "canvas": {"page_w_mm": 120, "page_h_mm": 60, "objects": [
                        {"type": "panel", "id": figure, "x_mm": 5, "y_mm": 5, "w_mm": 76.2, "h_mm": 50.8}]}}

        conditions = (
            # The export folder full: the engine's own PDF, PNG and TIFF, the
            # worker's SVG and EPS, the canvas's files; with 12 KB left, the
            # SVG of an SVG and PDF export.
            ("export folder", lambda: self.namespaced(False), self.NO_SPACE, [
                ("fig_a.pdf", original("fig_a.pdf", [f]), 0) for f in ("pdf", "png", "svg", "eps", "tiff")] + [
                ("fig_a.pdf", canvas("fig_a.pdf", [f]), 0) for f in ("pdf", "png", "svg")] + [
                ("fig_a.pdf", original("fig_a.pdf", ["svg", "pdf"]), 12 * 1024)]),
            # Every folder full: the worker drawing an SVG alone, and the
            # render child, whose pixel file does not fit where the canvas's
            # own PDF still did.
            ("every folder", lambda: self.namespaced(True), self.NO_SPACE, [
                ("fig_a.pdf", original("fig_a.pdf", ["svg"]), 0),
                ("fig_a.pdf", canvas("fig_a.pdf", ["png"], 300), 256 * 1024)]),
            # A file-size limit: the engine's PDF, the render child's pixels
            # of a PNG, the worker's PDF of an edited figure.
            ("file-size limit", self.limited, os.strerror(errno.EFBIG), [
                ("heavy.pdf", original("heavy.pdf", [f]), 0) for f in ("pdf", "png")] + [
                ("heavy.pdf", dict(original("heavy.pdf", ["pdf"]), original={
                    "figure_id": "heavy.pdf", "overrides": [{"gid": "none", "prop": "text", "value": "x"}]}), 0)]),
        )
        for name, start, text, rows in conditions:
            with self.subTest(condition=name):
                view, disk, export_dir = start()
                status, rendered = self.call("POST", "/api/engine/render?pj=" + self.pj,
                                             {"id": rows[0][0], "patches": []})
                if disk:  # a live figure
                    self.assertEqual(status, 200, rendered)
                else:  # under the limit its preview cannot be written, and the render says why
                    self.assertEqual((status, rendered.get("code")), (507, "disk_full"), rendered)
                    self.assertEqual(rendered["params"]["error"], text, rendered)
                for figure, body, free in rows:
                    with self.subTest(scope=body["scope"], formats=body["formats"], free=free):
                        self.export_full(view, disk, export_dir, figure, body, free, text)
                self.engine.stop()

