"""Runtime figure assets through the real engine: figures a pyplot script
draws without saving them, rendered by their runtime id, kept in the
engine's display cache and served, judged and removed by the runtime
routes."""
import hashlib
import json
import os
import unittest

from harness import ProjectEngineTestCase

PYPLOT = """import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([1, 2, 3], [3, 1, 2])
    ax.set_title("rt")

if __name__ == "__main__":
    main()
"""

SAVED = """import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.bar([1, 2], [2, 3])
    fig.savefig("saved.png", dpi=30)

if __name__ == "__main__":
    main()
"""

RT = "runtime:rt.py#rt"
HASHED = "runtime:fig/a#b.py#a#b"


def title(text):
    return [{"gid": "axes_0.title", "prop": "text", "value": text}]


class RuntimeAssets(ProjectEngineTestCase):
    FILES = {"rt.py": PYPLOT, "fig/a#b.py": PYPLOT, "saved.py": SAVED, "fresh.py": PYPLOT}
    REGISTRY = {"scripts": {"rt.py": {"entry": "main", "stems": ["rt"]},
                            "fig/a#b.py": {"entry": "main", "stems": ["a#b"]},
                            "saved.py": {"entry": "main", "stems": ["saved"]}}}

    def render(self, panel, patches=()):
        return self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": panel, "patches": list(patches)},
                         timeout=300)

    def raw(self, method, path, body=None):
        headers = {"Cookie": self.jar}
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode()
        return self.engine.request(method, path, body=body, headers=headers, timeout=60)

    def preview(self, asset, patches):
        return self.raw("POST", "/api/runtime/preview?pj=" + self.pj, {"id": asset, "patches": patches})

    def cache_dir(self, asset):
        identity = os.path.realpath(self.figs)
        slug = hashlib.sha256((identity + "|" + asset).encode()).hexdigest()[:24]
        return os.path.join(self.data_dir, "cache", "runtime", slug)

    def status(self, asset, **extra):
        return self.call("POST", "/api/runtime/status?pj=" + self.pj, dict(extra, id=asset))

    def test_a_rendered_pyplot_figure_is_cached_listed_and_served(self):
        status, body = self.render(RT)
        self.assertEqual(status, 200, body)
        folder = self.cache_dir(RT)
        with open(os.path.join(folder, "metadata.json"), encoding="utf-8") as f:
            text = f.read()
        meta = json.loads(text)
        # Keys sorted, indented by one space, the table of variants in age order.
        self.assertEqual(text, json.dumps(meta, sort_keys=True, indent=1, ensure_ascii=False))
        self.assertEqual((meta["schema"], meta["asset_id"], meta["generated_by"], meta["preview"]),
                         (1, RT, "Quorvel", "preview.svg"))
        with open(os.path.join(self.figs, "rt.py"), "rb") as f:
            self.assertEqual(meta["script_sha256"], hashlib.sha256(f.read()).hexdigest())
        self.assertEqual(meta["descriptor"]["capture_source"], "pyplot")
        self.assertEqual(len(meta["variants"]), 1)

        status, listing = self.call("GET", "/api/runtime/assets?pj=" + self.pj)
        self.assertEqual(status, 200, listing)
        rows = {r["id"]: r for r in listing["assets"]}
        self.assertEqual((rows[RT]["status"], rows[RT]["cached"], rows[RT]["capture_source"]), ("fresh", True, "pyplot"))
        self.assertEqual(rows[RT]["size_mm"], meta["descriptor"]["size_mm"])
        # Never rendered: listed, without a picture; a figure with its own
        # file on disk is a file asset, not listed here.
        self.assertEqual((rows[HASHED]["status"], rows[HASHED]["cached"], rows[HASHED]["descriptor"]),
                         ("needs_rerun", False, None))
        with open(os.path.join(self.figs, "saved.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
        status, listing = self.call("GET", "/api/runtime/assets?pj=" + self.pj)
        self.assertNotIn("runtime:saved.py#saved", [r["id"] for r in listing["assets"]])

        # The latest preview and the exact one: an image only.
        resp, svg = self.raw("GET", "/api/runtime/preview?pj=%s&id=%s" % (self.pj, "runtime%3Art.py%23rt"))
        self.assertEqual(resp.status, 200)
        self.assertTrue(svg.lstrip().startswith(b"<?xml") or b"<svg" in svg[:400], svg[:100])
        with open(os.path.join(folder, "preview.svg"), "rb") as f:
            self.assertEqual(svg, f.read())
        self.assertEqual(resp.getheader("Content-Type"), "image/svg+xml")
        self.assertEqual(resp.getheader("Cache-Control"), "no-store")
        self.assertTrue(resp.getheader("Content-Security-Policy").startswith("sandbox"))
        self.assertEqual(resp.getheader("X-Content-Type-Options"), "nosniff")
        resp, _ = self.preview(RT, [])
        self.assertEqual((resp.status, resp.getheader("X-Quorvel-Preview-Exact")), (200, "1"))
        resp, _ = self.preview(RT, title("never drawn"))
        self.assertEqual((resp.status, resp.getheader("X-Quorvel-Preview-Exact")), (200, "0"))

        status, body = self.status(RT)
        self.assertEqual(status, 200, body)
        self.assertEqual(body, {"id": RT, "execution_profile": "safe", "status": "fresh", "script": "rt.py",
                                "stem": "rt", "entry": "main", "registered": True, "cached": True})
        # The script changed: the cached picture may no longer be what it draws.
        with open(os.path.join(self.figs, "rt.py"), "a") as f:
            f.write("# touched\n")
        self.assertEqual(self.status(RT)[1]["status"], "possibly_stale")

    def test_a_trial_run_keeps_the_figures_it_drew(self):
        status, body = self.call("POST", "/api/registry/probe?pj=" + self.pj, {"script": "fresh.py"}, timeout=300)
        self.assertEqual(status, 200, body)
        self.assertTrue(body.get("registered"), body)
        asset = "runtime:fresh.py#fresh"
        status, listing = self.call("GET", "/api/runtime/assets?pj=" + self.pj)
        rows = {r["id"]: r for r in listing["assets"]}
        self.assertEqual((rows[asset]["cached"], rows[asset]["status"]), (True, "fresh"), rows.get(asset))
        meta = json.load(open(os.path.join(self.cache_dir(asset), "metadata.json"), encoding="utf-8"))
        self.assertEqual(len(meta["variants"]), 1)
        resp, _ = self.preview(asset, [])
        self.assertEqual((resp.status, resp.getheader("X-Quorvel-Preview-Exact")), (200, "1"))

    def test_refusals_of_the_routes(self):
        cases = [
            ("POST", "/api/runtime/status", {"id": "rt.png"}, 400, "runtime_asset_unknown",
             "不是 runtime 素材 id: rt.png"),
            ("POST", "/api/runtime/status", {"id": "runtime:nope.py#x"}, 404, "runtime_asset_unknown",
             "运行时素材未登记（脚本注册表里找不到它）: runtime:nope.py#x"),
            ("POST", "/api/runtime/status", {"id": RT + "~rc_XYZ"}, 404, "runtime_asset_unknown", None),
            ("POST", "/api/runtime/preview", {"id": RT, "patches": {"a": 1}}, 400, "invalid_patches",
             "patches 必须是数组"),
            ("POST", "/api/runtime/preview", {"id": RT, "patches": []}, 404, "runtime_cache_missing",
             "该运行时素材尚未物化预览（重新运行后生成）"),
            ("GET", "/api/runtime/preview", None, 400, "runtime_asset_unknown", "不是 runtime 素材 id: "),
            ("POST", "/api/runtime/remove", {"id": RT}, 409, "runtime_asset_source_present",
             "脚本还在磁盘上，不能从素材中移除: " + RT),
        ]
        for method, path, body, want, code, message in cases:
            with self.subTest(path=path, body=body):
                status, answer = self.call(method, path + "?pj=" + self.pj, body)
                self.assertEqual((status, answer["code"]), (want, code), answer)
                if message is not None:
                    self.assertEqual(answer["error"], message)
                if code == "invalid_patches":
                    self.assertNotIn("params", answer)
        status, answer = self.call("GET", "/api/runtime/preview?pj=" + self.pj)
        self.assertEqual(answer["params"], {"id": ""})

    def test_a_script_name_holding_a_hash_resolves_through_the_registry(self):
        status, body = self.render(HASHED)
        self.assertEqual(status, 200, body)
        self.assertTrue(os.path.isfile(os.path.join(self.cache_dir(HASHED), "preview.svg")))
        self.assertEqual(self.status(HASHED)[1]["status"], "fresh")

    def test_sixteen_states_are_kept_oldest_first(self):
        states = [title("state %d" % i) for i in range(17)]
        for patches in states:
            status, body = self.render(RT, patches)
            self.assertEqual(status, 200, body)
        folder = self.cache_dir(RT)
        variants = sorted(n for n in os.listdir(folder) if n.startswith("preview-"))
        self.assertEqual(len(variants), 16, variants)
        resp, _ = self.preview(RT, states[0])
        self.assertEqual(resp.getheader("X-Quorvel-Preview-Exact"), "0")
        resp, newest = self.preview(RT, states[16])
        self.assertEqual(resp.getheader("X-Quorvel-Preview-Exact"), "1")
        self.assertIn(b"<!-- state 16 -->", newest)
        resp, second = self.preview(RT, states[1])
        self.assertEqual(resp.getheader("X-Quorvel-Preview-Exact"), "1")
        self.assertIn(b"<!-- state 1 -->", second)
        # A new run of the whole script is another execution: its variants go.
        status, body = self.call("POST", "/api/engine/invalidate?pj=" + self.pj, {"id": RT})
        self.assertEqual(status, 200, body)
        with open(os.path.join(self.figs, "rt.py"), "a") as f:
            f.write("# changed\n")
        status, body = self.render(RT, states[3])
        self.assertEqual(status, 200, body)
        variants = [n for n in os.listdir(folder) if n.startswith("preview-")]
        self.assertEqual(len(variants), 1, variants)

    def test_an_orphan_is_removed_only_when_nothing_uses_it(self):
        status, body = self.render(RT)
        self.assertEqual(status, 200, body)
        os.remove(os.path.join(self.figs, "rt.py"))
        self.assertEqual(self.status(RT)[1]["status"], "missing_source")
        status, body = self.call("POST", "/api/runtime/remove?pj=" + self.pj, {"id": RT, "used_ids": ["x", RT]})
        self.assertEqual((status, body["code"]), (409, "runtime_asset_in_use"), body)
        self.assertEqual(body["error"], "画布中正在使用这张图，不能移除: " + RT)
        # A saved layout that is not open keeps it too.
        layouts = os.path.join(self.figs, "quorvelfile")
        os.makedirs(layouts, exist_ok=True)
        saved = os.path.join(layouts, "paper.json")
        with open(saved, "w") as f:
            json.dump({"schema": 2, "page": {"w": 180, "h": 120},
                       "objects": [{"type": "panel", "fileId": RT, "x": 0, "y": 0, "w": 50, "h": 40}]}, f)
        status, body = self.call("POST", "/api/runtime/remove?pj=" + self.pj, {"id": RT, "used_ids": []})
        self.assertEqual((status, body["code"]), (409, "runtime_asset_in_use"), body)
        os.remove(saved)
        status, body = self.call("POST", "/api/runtime/remove?pj=" + self.pj, {"id": RT, "used_ids": []})
        self.assertEqual((status, body), (200, {"removed": True, "id": RT}))
        self.assertFalse(os.path.exists(self.cache_dir(RT)))
        with open(os.path.join(self.figs, "quorvel_registry.json")) as f:
            self.assertNotIn("rt.py", json.load(f)["scripts"])
        # The document still names it: its source block answers, unregistered.
        status, body = self.status(RT, source={"script": "rt.py", "stem": "rt"})
        self.assertEqual((status, body["registered"], body["status"]), (200, False, "missing_source"), body)
        status, body = self.status(RT, source={"script": "rt.py", "stem": "other"})
        self.assertEqual(status, 404, body)


if __name__ == "__main__":
    unittest.main()
