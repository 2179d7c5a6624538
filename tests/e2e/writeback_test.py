"""Write-back of edited figures into their own files through the real
engine and workers (/usr/bin/python3 with matplotlib): the PDF and PNG
pair replaced with a backup and a baked version, the history and its
restore, a replay that no longer draws the hot figure, formats that are not
written back, and override sync between figures of one script."""
import json
import os
import re
import shutil
import subprocess
import unittest

from harness import ProjectEngineTestCase

PYTHON = "/usr/bin/python3"

PLOT = """import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([1, 2, 3], [1, 4, 9])
    ax.set_title("curve")
    fig.savefig("Fig1.pdf")
    fig.savefig("Fig1.png", dpi=50)

if __name__ == "__main__":
    main()
"""

# Draws as many lines as data.csv has rows.
DATA = """import os
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "data.csv")) as f:
        rows = [float(x) for x in f.read().split()]
    fig, ax = plt.subplots(figsize=(3, 2))
    for i, r in enumerate(rows):
        ax.plot([0, 1], [i, r])
    fig.savefig("Data.png", dpi=40)

if __name__ == "__main__":
    main()
"""

PHOTO = """import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

def main():
    fig, ax = plt.subplots(figsize=(2, 2))
    ax.bar([1, 2], [3, 4])
    fig.savefig("Photo.jpg", dpi=40)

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
    ax.set_title("C")
    sub.savefig("sub.png", dpi=40)

if __name__ == "__main__":
    main()
"""

TITLE = [{"gid": "axes_0.title", "prop": "text", "value": "edited"}]


def pdf_text(path):
    return subprocess.run(["pdftotext", path, "-"], capture_output=True, check=True, timeout=60).stdout.decode()


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", head
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


class WriteBackTest(ProjectEngineTestCase):
    FILES = {"plot.py": PLOT, "data.py": DATA, "photo.py": PHOTO, "group.py": GROUP, "data.csv": "1 2\n"}

    def run_scripts(self):
        for name in ("plot.py", "data.py", "photo.py", "group.py"):
            subprocess.run([PYTHON, name], cwd=self.figs, check=True, env=dict(os.environ, MPLBACKEND="Agg"),
                           timeout=180)
        status, body = self.call("POST", "/api/project/refresh", {})
        self.assertIn(status, (200, 202), body)

    def path(self, name):
        return os.path.join(self.figs, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def backups(self):
        root = os.path.join(self.data_dir, "cache", "original_backups")
        return sorted(os.listdir(root)) if os.path.isdir(root) else []

    def render(self, panel, patches):
        status, body = self.call("POST", "/api/engine/render", {"id": panel, "patches": patches}, timeout=300)
        self.assertEqual(status, 200, body)
        return body

    def test_write_back_history_and_restore(self):
        self.run_scripts()
        before_pdf, before_png = self.read("Fig1.pdf"), self.read("Fig1.png")
        self.render("Fig1.png", TITLE)
        status, body = self.call("POST", "/api/engine/update_source", {"id": "Fig1.png", "patches": TITLE},
                                 timeout=300)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["updated"], ["Fig1.pdf", "Fig1.png"])
        self.assertEqual(body["verification"]["replay"], "ok")
        self.assertTrue(body["baked"])
        self.assertRegex(body["patch_hash"], r"^sha256:[0-9a-f]{64}$")
        # The backup folder is named by the time, and holds the old files.
        folders = self.backups()
        self.assertEqual(len(folders), 1)
        self.assertRegex(folders[0], r"^\d{4}_\d{6}$")
        backup = os.path.join(self.data_dir, "cache", "original_backups", folders[0])
        self.assertEqual(os.path.realpath(body["backup_dir"]), os.path.realpath(backup))
        with open(os.path.join(backup, "Fig1.pdf"), "rb") as f:
            self.assertEqual(f.read(), before_pdf)
        with open(os.path.join(backup, "Fig1.png"), "rb") as f:
            self.assertEqual(f.read(), before_png)
        # The new files draw the edit, checked by tools of their own.
        subprocess.run(["qpdf", "--check", self.path("Fig1.pdf")], check=True, capture_output=True, timeout=60)
        self.assertIn("edited", pdf_text(self.path("Fig1.pdf")))
        self.assertEqual(png_size(self.path("Fig1.png")), (1800, 1200))
        self.assertEqual(sorted(n for n in os.listdir(self.figs) if n.endswith(".updating")), [])
        # The panel listing shows the edit burned into the file as it is now.
        status, listing = self.call("GET", "/api/panels")
        self.assertEqual(status, 200, listing)
        panel = {p["id"]: p for p in listing["panels"]}["Fig1.pdf"]
        self.assertEqual((panel.get("baked_overrides"), panel.get("baked_current")), (TITLE, True), panel)

        status, hist = self.call("GET", "/api/engine/history?id=Fig1.png")
        self.assertEqual(status, 200, hist)
        self.assertEqual([v["patches"] for v in hist["versions"]], [TITLE])

        # Restore the script's own drawing: a new version, history only grows.
        status, body = self.call("POST", "/api/engine/history/restore", {"id": "Fig1.png", "n": -1}, timeout=300)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["patches"], [])
        self.assertEqual(body["verification"]["replay"], "fresh_only")
        self.assertIn("curve", pdf_text(self.path("Fig1.pdf")))
        self.assertNotIn("edited", pdf_text(self.path("Fig1.pdf")))
        # And bring the baked version back.
        status, body = self.call("POST", "/api/engine/history/restore", {"id": "Fig1.png", "n": 0}, timeout=300)
        self.assertEqual(status, 200, body)
        self.assertIn("edited", pdf_text(self.path("Fig1.pdf")))
        status, hist = self.call("GET", "/api/engine/history?id=Fig1.png")
        self.assertEqual([v["count"] for v in hist["versions"]], [1, 0, 1])
        self.assertEqual(len(self.backups()), 3)

    def test_refusals_change_nothing(self):
        self.run_scripts()
        status, body = self.call("POST", "/api/engine/update_source", {"id": "Photo.jpg", "patches": []})
        self.assertEqual((status, body["code"], body["params"]), (400, "write_back_format_unsupported",
                                                                  {"format": "JPG"}))
        # The data changed under the hot session: its figure is no longer
        # what a replay draws, and the write-back is refused.
        before = self.read("Data.png")
        self.render("Data.png", TITLE)
        with open(self.path("data.csv"), "w") as f:
            f.write("1 2 3\n")
        status, body = self.call("POST", "/api/engine/update_source", {"id": "Data.png", "patches": TITLE},
                                 timeout=300)
        self.assertEqual((status, body["code"]), (409, "replay_divergence"), body)
        self.assertIn("axes_0.lines_2", [d["gid"] for d in body["diffs"]])
        self.assertEqual(self.read("Data.png"), before)
        self.assertEqual(self.backups(), [])
        # A file the client saw at another time is not overwritten.
        status, body = self.call("POST", "/api/engine/update_source",
                                 {"id": "Fig1.png", "patches": [], "expected_mtime": 1})
        self.assertEqual((status, body["code"], body["expected"]), (409, "source_changed", 1), body)

    def test_sync_maps_overrides_of_a_built_unrendered_session(self):
        self.run_scripts()
        # No render first: the build alone publishes what sync reads.
        patches = [{"gid": "axes_2.title", "prop": "text", "value": "Cee"}]
        status, body = self.call("POST", "/api/engine/sync_overrides",
                                 {"from_id": "group.png", "to_id": "sub.png", "patches": patches}, timeout=300)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["mapped"], [{"gid": "axes_0.title", "prop": "text", "value": "Cee"}])


class SupervisedWriteBackTest(ProjectEngineTestCase):
    """The same transaction when workers run under quorvel-zudiruz."""
    FILES = {"plot.py": PLOT}
    SUPERVISED = True

    def test_write_back_pair(self):
        subprocess.run([PYTHON, "plot.py"], cwd=self.figs, check=True, env=dict(os.environ, MPLBACKEND="Agg"),
                       timeout=180)
        self.call("POST", "/api/project/refresh", {})
        status, body = self.call("POST", "/api/engine/render", {"id": "Fig1.png", "patches": TITLE}, timeout=300)
        self.assertEqual(status, 200, body)
        status, body = self.call("POST", "/api/engine/update_source", {"id": "Fig1.png", "patches": TITLE},
                                 timeout=300)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["updated"], ["Fig1.pdf", "Fig1.png"])
        self.assertEqual(body["verification"]["replay"], "ok")
        self.assertIn("edited", pdf_text(os.path.join(self.figs, "Fig1.pdf")))


if __name__ == "__main__":
    unittest.main()
