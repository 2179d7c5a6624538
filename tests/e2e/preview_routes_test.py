"""Preview, PNG, SVG, invalidate, prewarm, write-back and history routes
against the real engine, with real matplotlib scripts run by the built-in
render runtime."""
import base64
import hashlib
import json
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from engine import Engine
from harness import EngineTestCase

PYTHON = "/usr/bin/python3"

PLOT = """import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

def main():
    fig, ax = plt.subplots(figsize=(4, 3))
    ax.plot([1, 2, 3], [1, 4, 9])
    ax.set_title("curve")
    fig.savefig("fig.png", dpi=50)
    fig.savefig("fig.pdf")
    fig.savefig("fig.svg")

if __name__ == "__main__":
    main()
"""

GROUP = """import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

def main():
    fig, axes = plt.subplots(1, 3, figsize=(9, 3))
    for ax, name in zip(axes, ["A", "B", "C"]):
        ax.plot([1, 2], [2, 1])
        ax.set_title(name)
    fig.savefig("group.png", dpi=40)
    sub, ax = plt.subplots(figsize=(3, 3))
    ax.plot([1, 2], [2, 1])
    ax.set_title("B")
    sub.savefig("sub.png", dpi=40)

if __name__ == "__main__":
    main()
"""

OTHER = """import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.bar([1, 2], [3, 4])
    fig.savefig("other.png", dpi=40)

if __name__ == "__main__":
    main()
"""

DRIFT = """import sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
fig, ax = plt.subplots(figsize=(4, 3))
ax.plot([1, 2, 3], [1, 4, 8])
ax.set_title("curve")
fig.savefig(sys.argv[1], format="pdf")
"""

TEMPLATE = None


def setUpModule():
    global TEMPLATE
    TEMPLATE = tempfile.mkdtemp(prefix="quorvel-e2e-previews-")
    for name, text in (("plot.py", PLOT), ("group.py", GROUP), ("other.py", OTHER)):
        with open(os.path.join(TEMPLATE, name), "w") as f:
            f.write(text)
        subprocess.run([PYTHON, name], cwd=TEMPLATE, check=True, env=dict(os.environ, MPLBACKEND="Agg"),
                       timeout=120)
    shutil.copy(os.path.join(TEMPLATE, "other.png"), os.path.join(TEMPLATE, "stray.png"))
    # A PDF of the figure's page size whose drawing differs from the script's.
    subprocess.run([PYTHON, "-c", DRIFT, TEMPLATE + "-drift.pdf"], check=True, timeout=120,
                   env=dict(os.environ, MPLBACKEND="Agg"))


def tearDownModule():
    shutil.rmtree(TEMPLATE, ignore_errors=True)
    if os.path.exists(TEMPLATE + "-drift.pdf"):
        os.remove(TEMPLATE + "-drift.pdf")


def png_width(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:40]
    return struct.unpack(">I", data[16:20])[0]


class PreviewRoutesTest(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.figs = os.path.join(self.root, "figs")
        shutil.copytree(TEMPLATE, self.figs)
        self.engine = Engine(self.env).wait_ready()
        self.jar = self.engine.sign_in()
        status, opened = self.call("POST", "/api/projects/open", {"path": self.figs})
        self.assertEqual(status, 200, opened)
        self.pj = opened["id"]

    def tearDown(self):
        self.engine.stop()
        super().tearDown()

    def call(self, method, path, body=None, timeout=120):
        status, data, resp = self.engine.json(method, path, body=body, headers={"Cookie": self.jar},
                                              timeout=timeout)
        return status, data

    def raw(self, method, path, body=None):
        resp, data = self.engine.request(method, path, body=body, headers={"Cookie": self.jar}, timeout=120)
        return resp, data

    def test_previews_png_svg_and_rebuild(self):
        # Raster previews of an override state: widths in buckets, one file
        # per variant, no cache.
        for asked, served in ((801, 1600), (0, 200), (5000, 3200), (200, 200)):
            resp, data = self.raw("POST", "/api/engine/preview_png", {"id": "fig.png", "w": asked})
            self.assertEqual(resp.status, 200, data[:300])
            self.assertEqual(resp.getheader("Content-Type"), "image/png")
            self.assertEqual(resp.getheader("Cache-Control"), "no-store")
            self.assertEqual(png_width(data), served, asked)
        title = [{"gid": "axes_0.title", "prop": "text", "value": "edited"}]
        _, plain = self.raw("POST", "/api/engine/preview_png", {"id": "fig.png", "w": 400})
        _, edited = self.raw("POST", "/api/engine/preview_png", {"id": "fig.png", "w": 400, "patches": title})
        self.assertNotEqual(plain, edited)
        out = [p for p in os.listdir(self.data_dir_engine()) if p.endswith(".png") and "preview-v" in p]
        self.assertGreaterEqual(len(out), 2, out)
        # The same draw's geometry with the pixels.
        status, snap = self.call("POST", "/api/engine/preview_png",
                                 {"id": "fig.png", "w": 400, "patches": title, "with_manifest": True})
        self.assertEqual(status, 200, snap)
        self.assertEqual(png_width(base64.b64decode(snap["png"])), 400)
        titles = [e for e in snap["manifest"]["elements"] if e["gid"] == "axes_0.title"]
        self.assertEqual(len(titles), 1)
        self.assertNotIn("artifact_source", snap)
        # The preview left the live figure as it was.
        resp, live = self.raw("GET", "/api/engine/png?id=fig.png&w=400")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Cache-Control"), "no-store")
        self.assertEqual(live, plain)
        # No render drew the stem yet, but its build published the preview:
        # the SVG route serves the figure as the script drew it.
        resp, svg = self.raw("GET", "/api/engine/svg?id=fig.png")
        self.assertEqual(resp.status, 200, svg[:300])
        self.assertIn(b"<svg", svg[:400])

        # The user's rebuild retires the session; the next preview starts and
        # builds a new one.
        def starts():
            return sum(1 for l in self.engine.err_lines
                       if "plot.py" in l and ("会话打开" in l or "worker 启动" in l))
        started_before = starts()
        status, body = self.call("POST", "/api/engine/invalidate", {"id": "fig.png"})
        self.assertEqual((status, body), (200, {"invalidated": True}))
        resp, again = self.raw("POST", "/api/engine/preview_png", {"id": "fig.png", "w": 400})
        self.assertEqual(resp.status, 200)
        self.assertEqual(again, plain)
        self.assertTrue(any("引擎会话作废（用户重新构建）" in l for l in self.engine.err_lines))
        self.assertEqual(starts(), started_before + 1)

    def data_dir_engine(self):
        # The session folders of the engine cache: the one of plot.py.
        root = os.path.join(self.data_dir, "cache", "engine")
        for dirpath, dirnames, filenames in os.walk(root):
            if os.path.basename(dirpath) == "out" and any(f.startswith(".fig.") for f in filenames):
                return dirpath
        self.fail("no session output folder under %s" % root)

    def test_bad_inputs(self):
        src = {"bytes_sha256": "0" * 64, "size_bytes": 10}
        cases = [
            ("POST", "/api/engine/preview_png", {"id": "missing.png"}, 404, None),
            ("POST", "/api/engine/preview_png", {"id": "../outside.png"}, 403, None),
            ("POST", "/api/engine/preview_png", {"id": "stray.png"}, 404, None),
            ("POST", "/api/engine/preview_png", {"id": "fig.png", "w": "abc"}, 400, "invalid_width"),
            ("POST", "/api/engine/preview_png", {"id": "fig.png", "w": 1.5}, 200, None),
            ("POST", "/api/engine/preview_png", {"id": "fig.png", "patches": "x"}, 400, "invalid_patches"),
            ("POST", "/api/engine/preview_png", {"id": "fig.png", "with_manifest": "yes"}, 400,
             "invalid_preview_options"),
            ("POST", "/api/engine/preview_png", {"id": "fig.png", "source_policy": "selected-artifact-v1"}, 409,
             "artifact_source_unavailable"),
            ("POST", "/api/engine/preview_png", {"id": "fig.png", "expected_source": src, "with_manifest": True},
             409, "artifact_source_unavailable"),
            ("POST", "/api/engine/preview_png", {"id": "runtime:plot.py#nope"}, 404, "runtime_asset_unknown"),
            ("POST", "/api/engine/preview_png?pj=000000000000", {"id": "fig.png"}, 409, "no_project"),
            ("GET", "/api/engine/png?id=fig.png&w=abc", None, 400, "invalid_width"),
            ("GET", "/api/engine/png?id=fig.png&source_policy=selected-artifact-v1", None, 409,
             "artifact_source_unavailable"),
            ("GET", "/api/engine/svg?id=missing.svg", None, 404, None),
            ("POST", "/api/engine/invalidate", {"id": "stray.png"}, 404, None),
            ("POST", "/api/engine/invalidate", {"id": "runtime:plot.py#nope"}, 404, "runtime_asset_unknown"),
            ("POST", "/api/engine/invalidate", {"id": "runtime:plot.py#fig"}, 200, None),
            ("POST", "/api/engine/invalidate", b"null", 403, None),
            ("POST", "/api/engine/invalidate", b"{", 400, None),
            ("POST", "/api/engine/invalidate", {"id": "fig.png", "source_policy": "selected-artifact-v1"}, 409,
             "artifact_source_unavailable"),
            ("POST", "/api/engine/update_source", {"id": "runtime:plot.py#fig"}, 400,
             "runtime_asset_has_no_original_artifact"),
            ("POST", "/api/engine/update_source", {"id": "other.png", "annotations": [{"type": "text"}]}, 400,
             "annotations_need_pdf"),
            ("POST", "/api/engine/update_source", {"id": "stray.png"}, 404, "not_parameterizable"),
            ("POST", "/api/engine/update_source", {"id": "fig.svg"}, 400, "write_back_format_unsupported"),
            ("POST", "/api/engine/update_source", {"id": "fig.png", "source_policy": "selected-artifact-v1"}, 409,
             "artifact_source_unavailable"),
            ("POST", "/api/engine/history/restore", {"id": "runtime:plot.py#fig"}, 400,
             "runtime_asset_has_no_original_artifact"),
            ("POST", "/api/engine/history/restore", {"id": "fig.svg"}, 400, "write_back_format_unsupported"),
            ("GET", "/api/engine/history?id=stray.png", None, 404, None),
            ("GET", "/api/engine/history/preview?id=fig.png&n=x", None, 400, "invalid_version"),
            ("POST", "/api/engine/sync_overrides", {"from_id": "fig.png", "to_id": "other.png"}, 400,
             "sync_different_scripts"),
            ("POST", "/api/engine/sync_overrides", {"from_id": "fig.png", "to_id": "stray.png"}, 400,
             "sync_different_scripts"),
        ]
        for method, path, body, status, code in cases:
            with self.subTest(path=path, body=body):
                got, data = self.call(method, path, body)
                self.assertEqual(got, status, data if not isinstance(data, bytes) else data[:200])
                if code:
                    self.assertEqual(data["code"], code, data)
        # The literal form of a refused width, and the reasons of refusals.
        _, data = self.call("POST", "/api/engine/preview_png", {"id": "fig.png", "w": "abc"})
        self.assertEqual((data["error"], data["params"]), ("w 必须是整数: 'abc'", {"field": "w", "value": "'abc'"}))
        # A query or body value that is no whole number is the caller's fault:
        # 400 with the route's code and the field, never a 500.
        bad = [("GET", "/api/engine/png?id=fig.png&w=%s", None, "w", "invalid_width"),
               ("GET", "/api/engine/history/preview?id=fig.png&n=%s", None, "n", "invalid_version"),
               ("GET", "/api/engine/history/preview?id=fig.png&n=0&w=%s", None, "w", "invalid_width")]
        for method, path, _, name, code in bad:
            for value in ("abc", "400.5", "1e400", "%00", "[]"):
                with self.subTest(path=path, value=value):
                    got, data = self.call(method, path % value)
                    self.assertEqual(got, 400, data)
                    self.assertEqual((data["code"], data["params"]["field"]), (code, name), data)
        for value in ([], "x", "1.5", {"n": 1}):
            with self.subTest(restore=value):
                got, data = self.call("POST", "/api/engine/history/restore", {"id": "fig.png", "n": value})
                self.assertEqual(got, 400, data)
                self.assertEqual((data["code"], data["params"]["field"]), ("invalid_version", "n"), data)
        for value in ("0", "-3"):
            with self.subTest(thumbnail_width=value):
                got, data = self.call("GET", "/api/engine/history/preview?id=fig.png&n=0&w=" + value)
                self.assertEqual((got, data["code"]), (400, "invalid_width"), data)
        _, data = self.call("POST", "/api/engine/update_source",
                            {"id": "fig.png", "source_policy": "selected-artifact-v1"})
        self.assertEqual((data["params"]["reason"], data["retryable"]), ("writeback_not_supported", False))
        _, data = self.call("POST", "/api/engine/preview_png", {"id": "fig.png", "expected_source": src,
                                                               "with_manifest": True})
        self.assertEqual(data["params"]["reason"], "unsupported_render_state")

    def test_unsafe_selected_sources_are_refused_by_their_structure(self):
        # The script's own PNG with one fault each: its pixels are the
        # script's, but the file is not a plain PNG of them.
        import zlib

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        with open(os.path.join(TEMPLATE, "fig.png"), "rb") as f:
            own = f.read()
        ihdr_end = 8 + 25
        depth16 = bytearray(own)
        depth16[24] = 16
        depth16[29:33] = struct.pack(">I", zlib.crc32(bytes(depth16[12:29])))
        bad_crc = bytearray(own)
        bad_crc[29] ^= 0x55
        cases = [
            ("sRGB", own[:ihdr_end] + chunk(b"sRGB", b"\0") + own[ihdr_end:], "PNG color metadata is unsupported."),
            ("gAMA", own[:ihdr_end] + chunk(b"gAMA", struct.pack(">I", 45455)) + own[ihdr_end:],
             "PNG color metadata is unsupported."),
            ("acTL", own[:ihdr_end] + chunk(b"acTL", struct.pack(">II", 1, 0)) + own[ihdr_end:],
             "Animated PNG is unsupported."),
            ("byte after IEND", own + b"\0", "Incomplete PNG."),
            ("wrong CRC", bytes(bad_crc), "Invalid PNG CRC."),
            ("16-bit depth", bytes(depth16), "Unsupported PNG depth."),
        ]
        for name, data, message in cases:
            with self.subTest(case=name):
                with open(os.path.join(self.figs, "fig.png"), "wb") as f:
                    f.write(data)
                seen = {"bytes_sha256": hashlib.sha256(data).hexdigest(), "size_bytes": len(data)}
                status, body = self.call("POST", "/api/engine/render", {
                    "id": "fig.png", "patches": [], "source_policy": "selected-artifact-v1", "expected_source": seen})
                self.assertEqual((status, body.get("code"), body.get("params", {}).get("reason"), body.get("error")),
                                 (409, "artifact_source_unavailable", "source_unreadable", message), body)
        # A PDF cut before its %%EOF.
        with open(os.path.join(TEMPLATE, "fig.pdf"), "rb") as f:
            pdf = f.read()
        cut = pdf[:pdf.rindex(b"%%EOF")]
        with open(os.path.join(self.figs, "fig.pdf"), "wb") as f:
            f.write(cut)
        seen = {"bytes_sha256": hashlib.sha256(cut).hexdigest(), "size_bytes": len(cut)}
        status, body = self.call("POST", "/api/engine/render", {
            "id": "fig.pdf", "patches": [], "source_policy": "selected-artifact-v1", "expected_source": seen})
        self.assertEqual((status, body.get("params", {}).get("reason"), body.get("error")),
                         (409, "source_unreadable", "Incomplete PDF."), body)
        # The script's own files are admitted.
        for name in ("fig.png", "fig.pdf"):
            shutil.copy(os.path.join(TEMPLATE, name), os.path.join(self.figs, name))
            with open(os.path.join(self.figs, name), "rb") as f:
                data = f.read()
            seen = {"bytes_sha256": hashlib.sha256(data).hexdigest(), "size_bytes": len(data)}
            status, body = self.call("POST", "/api/engine/render", {
                "id": name, "patches": [], "source_policy": "selected-artifact-v1", "expected_source": seen})
            self.assertEqual(status, 200, body)

    def test_selected_source_admission(self):
        with open(os.path.join(self.figs, "fig.png"), "rb") as f:
            data = f.read()
        seen = {"bytes_sha256": hashlib.sha256(data).hexdigest(), "size_bytes": len(data)}
        stale = {"bytes_sha256": "1" * 64, "size_bytes": len(data)}
        base = {"id": "fig.png", "with_manifest": True, "source_policy": "selected-artifact-v1"}
        # The script's zero-edit save reproduces the file: admitted, and the
        # answer names the admitted source.
        status, body = self.call("POST", "/api/engine/preview_png", dict(base, expected_source=seen, w=200))
        self.assertEqual(status, 200, body)
        self.assertEqual(body["artifact_source"]["source_id"], "fig.png")
        self.assertEqual(body["artifact_source"]["bytes_sha256"], seen["bytes_sha256"])
        self.assertEqual(body["artifact_source"]["render_policy"], "selected-artifact-v1")
        self.assertEqual(png_width(base64.b64decode(body["png"])), 200)
        # The render route admits the same source, names it, and no longer
        # calls the PNG unverified; a stale expectation is refused there too.
        render = {"id": "fig.png", "source_policy": "selected-artifact-v1", "patches": []}
        status, body = self.call("POST", "/api/engine/render", dict(render, expected_source=seen))
        self.assertEqual(status, 200, body)
        self.assertEqual(body["artifact_source"]["source_id"], "fig.png")
        self.assertNotIn("source_unverified", body)
        status, body = self.call("POST", "/api/engine/render", dict(render, expected_source=stale))
        self.assertEqual((status, body["params"]["reason"]), (409, "source_changed"), body)
        status, body = self.call("POST", "/api/engine/render", {"id": "fig.png", "patches": []})
        self.assertEqual((status, body["source_unverified"]["reason"]), (200, "source_policy_missing"), body)
        # A single-page PDF is compared by its pixels at 300 dpi: the save's
        # own metadata (its creation date) does not matter.
        with open(os.path.join(self.figs, "fig.pdf"), "rb") as f:
            pdf = f.read()
        status, body = self.call("POST", "/api/engine/preview_png",
                                 dict(base, id="fig.pdf", w=200, expected_source={
                                     "bytes_sha256": hashlib.sha256(pdf).hexdigest(), "size_bytes": len(pdf)}))
        self.assertEqual(status, 200, body)
        self.assertEqual(body["artifact_source"]["kind"], "pdf")
        # A PDF on disk whose pixels differ from the script's save is refused.
        shutil.copy(os.path.join(self.figs, "fig.pdf"), os.path.join(self.root, "fig.pdf.orig"))
        shutil.copy(TEMPLATE + "-drift.pdf", os.path.join(self.figs, "fig.pdf"))
        with open(os.path.join(self.figs, "fig.pdf"), "rb") as f:
            drift = f.read()
        status, body = self.call("POST", "/api/engine/preview_png",
                                 dict(base, id="fig.pdf", w=200, expected_source={
                                     "bytes_sha256": hashlib.sha256(drift).hexdigest(), "size_bytes": len(drift)}))
        self.assertEqual((status, body["params"]["reason"]), (409, "source_mismatch"), body)
        shutil.copy(os.path.join(self.root, "fig.pdf.orig"), os.path.join(self.figs, "fig.pdf"))
        status, body = self.call("POST", "/api/engine/preview_png", dict(base, expected_source=stale))
        self.assertEqual((status, body["params"]["reason"], body["retryable"]), (409, "source_changed", False))
        status, body = self.call("POST", "/api/engine/preview_png",
                                 dict(base, source_policy="selected-figsize-v1", id="fig.pdf"))
        self.assertEqual((status, body["params"]["reason"]), (409, "unsupported_render_state"))
        status, body = self.call("POST", "/api/engine/preview_png",
                                 dict(base, source_policy="script-backed-figure-v1", expected_source=seen,
                                      patches=[{"gid": "figure", "prop": "frame", "value": "figsize"},
                                               {"gid": "axes_0.title", "prop": "text", "value": "x"}]))
        self.assertEqual((status, body["params"]["reason"]), (409, "confirmation_required"))
        # Source-backed adoption without edits: the verdict in the answer,
        # and from then on write-back routes refuse the adopted file.
        frame = [{"gid": "figure", "prop": "frame", "value": "figsize"}]
        status, body = self.call("POST", "/api/engine/preview_png",
                                 dict(base, source_policy="script-backed-figure-v1", expected_source=seen,
                                      patches=frame))
        self.assertEqual(status, 200, body)
        self.assertEqual(body["source_backed"]["status"], "exact")
        self.assertEqual(body["source_backed"]["metrics"]["differing_pixels"], 0)
        status, body = self.call("POST", "/api/engine/update_source", {"id": "fig.png"})
        self.assertEqual((status, body["params"]["reason"]), (409, "writeback_not_supported"))
        status, body = self.call("GET", "/api/engine/history?id=fig.png")
        self.assertEqual((status, body["params"]["reason"]), (409, "unsupported_render_state"))
        # The file changed on disk since the interface saw it: refused before
        # any render, not retryable.
        with open(os.path.join(self.figs, "fig.png"), "ab") as f:
            f.write(b"\0")
        status, body = self.call("POST", "/api/engine/preview_png", dict(base, expected_source=seen, w=200))
        self.assertEqual((status, body["params"]["reason"], body["retryable"]), (409, "source_changed", False))
        os.makedirs(self.config_dir, exist_ok=True)
        cfg_path = os.path.join(self.config_dir, "config.json")
        with open(cfg_path) as f:
            cfg = json.load(f)
        cfg["experiments"] = {"script_backed_figure": False}
        with open(cfg_path, "w") as f:
            json.dump(cfg, f)
        status, body = self.call("POST", "/api/engine/preview_png",
                                 dict(base, source_policy="script-backed-figure-v1", expected_source=seen))
        self.assertEqual((status, body["params"]["reason"]), (409, "policy_disabled"))

    def choose_interpreter(self):
        """The user confirms the interpreter in use for this project in the
        environment dialog: the project has its own decision from then on."""
        status, env = self.call("GET", "/api/engine/environment")
        self.assertEqual(status, 200, env)
        status, chosen = self.call("PATCH", "/api/engine/environment", {"scope": "project", "python": env["python"]})
        self.assertEqual(status, 200, chosen)
        self.assertFalse(chosen["project"]["automatic"], chosen)
        return env["python"]

    def restart(self, **env):
        self.engine.stop()
        self.engine = Engine(dict(self.env, **env)).wait_ready()
        self.jar = self.engine.sign_in()
        status, opened = self.call("POST", "/api/projects/open", {"path": self.figs})
        self.assertEqual(status, 200, opened)
        self.pj = opened["id"]

    def test_prewarm(self):
        self.choose_interpreter()
        cases = [({}, "skipped", "no_id"), ({"id": ""}, "skipped", "no_id"), ({"id": 3}, "skipped", "no_id"),
                 ({"id": "stray.png"}, "skipped", "not_script"),
                 ({"id": "runtime:plot.py#nope"}, "skipped", "unknown"),
                 ({"id": "../outside.png"}, "skipped", "unresolvable"),
                 ({"id": "missing.png"}, "skipped", "unresolvable")]
        for body, status_word, reason in cases:
            with self.subTest(body=body):
                status, answer = self.call("POST", "/api/engine/prewarm", body)
                self.assertEqual(status, 200)
                self.assertEqual(answer, {"status": status_word, "reason": reason})
        # Nobody asked for a prewarm: a script that has not run here yet gets
        # none. Once its build finished well, and its session was retired,
        # it does.
        status, answer = self.call("POST", "/api/engine/prewarm", {"id": "other.png"})
        self.assertEqual((status, answer), (200, {"status": "skipped", "reason": "last_run"}))
        self.ran_well_and_retired("other.png")
        status, answer = self.call("POST", "/api/engine/prewarm", {"id": "other.png"})
        self.assertEqual((status, answer), (200, {"status": "started"}))
        status, answer = self.call("POST", "/api/engine/prewarm", {"id": "other.png"})
        self.assertIn(answer["status"], ("already", "busy"))
        # The prewarmed session serves the next render; nothing was built.
        deadline = time.time() + 60
        while time.time() < deadline:
            status, answer = self.call("POST", "/api/engine/prewarm", {"id": "other.png"})
            if answer["status"] == "already":
                break
            time.sleep(0.2)
        self.assertEqual(answer["status"], "already")
        resp, data = self.raw("POST", "/api/engine/preview_png", {"id": "other.png", "w": 200})
        self.assertEqual(resp.status, 200)
        status, answer = self.call("POST", "/api/engine/prewarm?pj=000000000000", {"id": "other.png"})
        self.assertEqual((status, answer["code"]), (409, "no_project"))

    def ran_well_and_retired(self, panel):
        """The panel's script builds once, well; its session is then retired."""
        resp, _ = self.raw("POST", "/api/engine/preview_png", {"id": panel, "w": 200})
        self.assertEqual(resp.status, 200)
        status, body = self.call("POST", "/api/engine/invalidate", {"id": panel, "force": True})
        self.assertEqual((status, body), (200, {"invalidated": True}))

    def test_prewarm_keeps_a_place_for_the_foreground(self):
        self.restart(QUORVEL_MAX_ALIVE="2")
        self.choose_interpreter()
        self.ran_well_and_retired("other.png")
        resp, _ = self.raw("POST", "/api/engine/preview_png", {"id": "fig.png", "w": 200})
        self.assertEqual(resp.status, 200)
        # One live worker of at most two: the last place stays free.
        status, answer = self.call("POST", "/api/engine/prewarm", {"id": "other.png"})
        self.assertEqual((status, answer), (200, {"status": "pool_full"}))

    def test_prewarm_waits_for_the_environment_decision(self):
        # Without the project's own decision nothing is prewarmed, not even
        # after a foreground render of the built-in runtime or after the
        # user returned the project to the automatic choice.
        undecided = {"status": "skipped", "reason": "environment_undecided"}
        self.assertEqual(self.call("POST", "/api/engine/prewarm", {"id": "other.png"}), (200, undecided))
        resp, _ = self.raw("POST", "/api/engine/preview_png", {"id": "fig.png", "w": 200})
        self.assertEqual(resp.status, 200)
        self.assertEqual(self.call("POST", "/api/engine/prewarm", {"id": "other.png"}), (200, undecided))
        status, cleared = self.call("PATCH", "/api/engine/environment", {"scope": "project", "python": ""})
        self.assertEqual(status, 200, cleared)
        self.assertEqual(self.call("POST", "/api/engine/prewarm", {"id": "other.png"}), (200, undecided))

        # With it, a worker start that would first need an environment
        # decision is not prewarmed either: the older automatic adoption
        # decides at every start, and detection may replace an interpreter
        # the machine chose. The user's own choice in the detect and confirm
        # modes needs none.
        python = self.choose_interpreter()
        # Its script's last build finished well, so the route does prewarm it
        # once the environment allows.
        self.ran_well_and_retired("other.png")
        cfg_path = os.path.join(self.config_dir, "config.json")
        with open(cfg_path) as f:
            users_choice = json.load(f)
        machines_choice = json.loads(json.dumps(users_choice))
        for project in machines_choice["projects"].values():
            if "environment" in project:
                project["environment"].update(automatic=True, trigger="auto_detected")
        cases = [("legacy", users_choice, {"status": "skipped", "reason": "environment_needs_decision"}),
                 ("detect", machines_choice, {"status": "skipped", "reason": "environment_needs_decision"}),
                 ("confirm", users_choice, {"status": "started"})]
        for mode, config, answer in cases:
            with self.subTest(mode=mode, automatic=config is machines_choice):
                self.engine.stop()
                with open(cfg_path, "w") as f:
                    json.dump(config, f)
                self.restart(QUORVEL_ENV_ADOPTION=mode)
                status, env = self.call("GET", "/api/engine/environment")
                self.assertEqual(env["project"]["python"], python, env["project"])
                self.assertEqual(self.call("POST", "/api/engine/prewarm", {"id": "other.png"}), (200, answer))

    def test_write_back_history_and_sync(self):
        # A write-back of the script's own drawing replaces the PDF and PNG
        # pair and records a version; restoring it records another.
        status, body = self.call("POST", "/api/engine/update_source", {"id": "fig.png", "patches": []}, timeout=300)
        self.assertEqual(status, 200, body)
        self.assertEqual((body["updated"], body["baked"]), (["fig.pdf", "fig.png"], False))
        status, body = self.call("POST", "/api/engine/history/restore", {"id": "fig.png", "n": 0}, timeout=300)
        self.assertEqual(status, 200, body)
        status, body = self.call("GET", "/api/engine/history?id=fig.png")
        self.assertEqual(status, 200)
        self.assertEqual([(v["n"], v["count"]) for v in body["versions"]], [(0, 0), (1, 0)])
        resp, data = self.raw("GET", "/api/engine/history/preview?id=fig.png&n=-1&w=300")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Cache-Control"), "no-store")
        self.assertEqual(png_width(data), 300)

        # A read-only project refuses write-back before anything else.
        cfg_path = os.path.join(self.config_dir, "config.json")
        with open(cfg_path) as f:
            cfg = json.load(f)
        cfg.setdefault("projects", {})[os.path.realpath(self.figs)] = {"allow_write_back": False}
        with open(cfg_path, "w") as f:
            json.dump(cfg, f)
        for path in ("/api/engine/update_source", "/api/engine/history/restore"):
            status, body = self.call("POST", path, {"id": "fig.png"})
            self.assertEqual((status, body["code"]), (403, "write_back_disabled"), path)

    def render(self, panel_id):
        status, body = self.call("POST", "/api/engine/render", {"id": panel_id})
        if status == 404 and isinstance(body, bytes):
            self.skipTest("the render route is not part of this build")
        self.assertEqual(status, 200, body)
        return body

    def test_svg_and_sync_after_render(self):
        # The live figure's SVG is what the last render drew.
        self.render("fig.png")
        resp, svg = self.raw("GET", "/api/engine/svg?id=fig.png")
        self.assertEqual(resp.status, 200, svg[:300])
        self.assertEqual(resp.getheader("Content-Type"), "image/svg+xml")
        self.assertEqual(resp.getheader("Cache-Control"), "no-store")
        self.assertIn(b"<svg", svg[:2000])
        self.render("group.png")
        self.render("sub.png")
        # Overrides of the group figure's second axes land on the sub-figure.
        patches = [
            {"gid": "axes_1.title", "prop": "text", "value": "Bee", "identity": {"x": 1}},
            {"gid": "axes_1.title", "prop": "pos_frac", "value": [0.5, 0.1]},
            {"gid": "axes_0.title", "prop": "text", "value": "Ay"},
            {"gid": "axes_1", "prop": "size_mm", "value": [10, 10]},
            {"gid": "figure", "prop": "facecolor", "value": "#ffffff"},
        ]
        status, body = self.call("POST", "/api/engine/sync_overrides",
                                 {"from_id": "group.png", "to_id": "sub.png", "patches": patches})
        self.assertEqual(status, 200, body)
        self.assertEqual([p["gid"] for p in body["mapped"]], ["axes_0.title", "axes_0.title"])
        self.assertNotIn("identity", body["mapped"][0])
        point = body["mapped"][1]["value"]
        self.assertTrue(all(0.02 <= v <= 0.98 for v in point), point)
        self.assertEqual([p["gid"] for p in body["unmatched"]], ["axes_0.title"])
        self.assertEqual([p["prop"] for p in body["skipped"]], ["size_mm", "facecolor"])
        status, body = self.call("POST", "/api/engine/sync_overrides",
                                 {"from_id": "group.png", "to_id": "sub.png", "patches": [{"gid": "axes_0"}]})
        self.assertEqual((status, body["code"]), (500, "internal_error"))


if __name__ == "__main__":
    unittest.main()
