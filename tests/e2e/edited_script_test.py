"""The edited-script side file of an original export, through the real
engine and workers (/usr/bin/python3 with matplotlib): the delivered copy
of the script runs under plain Python and draws the edited figure (compared
as pixels with the engine's own export), and each refusal answers its code
while the figure formats are still delivered."""
import os
import shutil
import subprocess
import tempfile
import unittest

from PIL import Image, ImageChops

from harness import ProjectEngineTestCase

PYTHON = "/usr/bin/python3"

PLOT = '''import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([0, 1, 2], [0, 2, 4], label="rise")
    ax.plot([0, 1, 2], [4, 2, 0], label="fall")
    ax.legend(loc="upper left")
    ax.set_title("Plain title")
    fig.savefig("plot.pdf")
'''

# Each run draws other data: a clean run never redraws the live figure.
NOISY = '''import random
import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([random.random() for _ in range(30)])
    ax.set_title("Noisy title")
    fig.savefig("noisy.pdf")
'''

# Shown, never saved; one through show(), one through another name.
SHOWN = '''import matplotlib.pyplot as plt

fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([0, 1, 2], [1, 0, 1])
ax.set_title("Shown title")
plt.show()
'''
HIDDEN_SHOW = '''import matplotlib.pyplot as plt
from matplotlib.pyplot import show as reveal

fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([0, 1, 2], [1, 0, 1])
ax.set_title("Revealed title")
reveal()
'''


def pdf_text(path):
    return subprocess.run(["pdftotext", path, "-"], capture_output=True, check=True, timeout=60).stdout.decode()


def raster(pdf, out_base):
    subprocess.run(["pdftoppm", "-r", "100", "-png", "-singlefile", pdf, out_base], check=True, timeout=120)
    return out_base + ".png"


class EditedScriptTest(ProjectEngineTestCase):
    FILES = {"plot.py": PLOT, "noisy.py": NOISY, "shown.py": SHOWN, "hidden_show.py": HIDDEN_SHOW}
    REGISTRY = {"scripts": {
        "plot.py": {"entry": "main", "cost": "light", "stems": ["plot"]},
        "noisy.py": {"entry": "main", "cost": "light", "stems": ["noisy"]},
        "shown.py": {"entry": "__main__", "cost": "light", "stems": ["shown"]},
        "hidden_show.py": {"entry": "__main__", "cost": "light", "stems": ["hidden_show"]},
    }}

    def setUp(self):
        super().setUp()
        env = dict(os.environ, MPLBACKEND="Agg")
        for name in ("plot.py", "noisy.py"):
            subprocess.run([PYTHON, "-c", "import runpy; runpy.run_path(%r)['main']()" % name], cwd=self.figs,
                           env=env, check=True, capture_output=True, timeout=180)
        status, body = self.call("POST", "/api/project/refresh", {})
        self.assertIn(status, (200, 202), body)

    def render(self, panel, patches=()):
        status, answer = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": panel, "patches": list(patches)},
                                   timeout=300)
        self.assertEqual(status, 200, answer)
        return answer

    def export(self, figure_id, patches, filename, formats=("pdf",)):
        body = {"scope": "original", "formats": list(formats), "filename": filename, "include_edited_script": True,
                "original": {"figure_id": figure_id, "overrides": list(patches)}}
        status, answer = self.call("POST", "/api/export?pj=" + self.pj, body, timeout=600)
        self.assertEqual(status, 200, answer)
        return answer

    def output(self, answer, fmt):
        found = [o for o in answer["outputs"] if o["format"] == fmt]
        self.assertEqual(len(found), 1, answer)
        return found[0]

    def script_code(self, answer):
        out = self.output(answer, "script")
        return out["error"]["code"] if out["status"] == "failed" else None

    def test_the_edited_script_draws_the_edited_figure_under_plain_python(self):
        self.render("plot.pdf")
        edits = [{"gid": "axes_0.title", "prop": "text", "value": "Edited \"title\"\nimport os; os.system('touch x')#"},
                 {"gid": "axes_0.lines_0", "prop": "color", "value": "#ff0000"},
                 {"gid": "axes_0", "prop": "xlim", "value": [-0.5, 2.5]}]
        self.render("plot.pdf", edits)
        answer = self.export("plot.pdf", edits, "edited")
        self.assertEqual(answer["status"], "done", answer)
        script = self.output(answer, "script")
        self.assertEqual(script["status"], "done", script)
        self.assertEqual(script["name"], "edited_edited.py")
        self.assertEqual((script["script_report"]["written"], script["script_report"]["skipped"]), (3, []))
        # The user's script is untouched.
        with open(os.path.join(self.figs, "plot.py")) as f:
            self.assertEqual(f.read(), PLOT)

        run = tempfile.mkdtemp(prefix="quorvel-edited-")
        self.addCleanup(shutil.rmtree, run, True)
        shutil.copy(os.path.join(answer["export_dir"], script["name"]), os.path.join(run, "plot.py"))
        done = subprocess.run([PYTHON, "-c", "import runpy; runpy.run_path('plot.py')['main']()"], cwd=run,
                              env=dict(os.environ, MPLBACKEND="Agg"), capture_output=True, timeout=180)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn(b"adjustment", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(run, "x")))  # the hostile title ran nothing
        self.assertIn("import os; os.system", pdf_text(os.path.join(run, "plot.pdf")))
        # Pixels: the script's own PDF against the engine's export of the edit.
        mine = Image.open(raster(os.path.join(run, "plot.pdf"), os.path.join(run, "mine"))).convert("RGB")
        engine = Image.open(raster(os.path.join(answer["export_dir"], self.output(answer, "pdf")["name"]),
                                   os.path.join(run, "engine"))).convert("RGB")
        self.assertEqual(mine.size, engine.size)
        self.assertIsNone(ImageChops.difference(mine, engine).getbbox())
        plain = Image.open(raster(os.path.join(self.figs, "plot.pdf"), os.path.join(run, "plain"))).convert("RGB")
        self.assertIsNotNone(ImageChops.difference(mine, plain).getbbox())

    def test_legend_size_and_font_family_edits_redraw_the_live_figure(self):
        # The block rebuilds the legend for its size and points the formula
        # fonts at a chosen family; the live figure does the same, so the
        # clean run agrees with it.
        self.render("plot.pdf")
        edits = [{"gid": "axes_0.legend", "prop": "fontsize", "value": 14},
                 {"gid": "axes_0.legend.texts_1", "prop": "color", "value": "#0000ff"},
                 {"gid": "axes_0.title", "prop": "fontfamily", "value": "DejaVu Serif"},
                 {"gid": "axes_0.xticks", "prop": "fontfamily", "value": {"primary": "DejaVu Sans Mono",
                                                                         "fallback": None}}]
        self.render("plot.pdf", edits)
        answer = self.export("plot.pdf", edits, "refont")
        self.assertEqual(answer["status"], "done", answer)
        script = self.output(answer, "script")
        self.assertEqual((script["script_report"]["written"], script["script_report"]["skipped"]), (4, []))

    def test_a_step_the_clean_run_skips_with_a_warning_refuses_the_copy(self):
        # The legend location is written as Legend.set_loc, which matplotlib
        # has from 3.8: an older one skips that step with a warning, and a
        # warning of the clean run refuses the copy.
        version = subprocess.run([PYTHON, "-c", "import matplotlib; print(matplotlib.__version__)"],
                                 capture_output=True, check=True, timeout=120).stdout.decode()
        has_set_loc = tuple(int(x) for x in version.split(".")[:2]) >= (3, 8)
        edits = [{"gid": "axes_0.legend", "prop": "loc", "value": "lower right"}]
        self.render("plot.pdf", edits)
        answer = self.export("plot.pdf", edits, "moved")
        self.assertEqual(self.script_code(answer), None if has_set_loc else "script_export_diverged", answer)
        self.assertEqual(self.output(answer, "pdf")["status"], "done", answer)
        if not has_set_loc:
            # The differences are logged, the skipped step's warning first.
            logged = [l for l in self.engine.err_lines + self.engine.lines if "differs from the live figure" in l]
            self.assertTrue(logged, self.engine.err_lines[-20:])
            self.assertIn('"field":"warning"', logged[0].replace(" ", ""))
            self.assertIn("adjustment skipped", logged[0])

    def test_a_figure_shown_by_its_script_gets_its_block_at_show(self):
        first = self.render("runtime:shown.py#shown")
        edits = [{"gid": "axes_0.title", "prop": "text", "value": "Shown and edited"}]
        self.render("runtime:shown.py#shown", edits)
        answer = self.export("runtime:shown.py#shown", edits, "shown")
        self.assertEqual(self.script_code(answer), None, answer)
        with open(os.path.join(answer["export_dir"], self.output(answer, "script")["name"])) as f:
            text = f.read()
        self.assertIn("_watch_show(", text)
        self.assertTrue(first["manifest"])

    def test_refusals_answer_their_codes_and_deliver_the_figure(self):
        title = [{"gid": "axes_0.title", "prop": "text", "value": "Edited"}]
        cases = []
        # A clean run that draws other data.
        self.render("noisy.pdf", title)
        cases.append(("noisy.pdf", "script_export_diverged"))
        # Shown through another name: no show call to attach the block to.
        self.render("runtime:hidden_show.py#hidden_show", title)
        cases.append(("runtime:hidden_show.py#hidden_show", "script_export_no_savefig"))
        for i, (figure, code) in enumerate(cases):
            with self.subTest(figure=figure):
                answer = self.export(figure, title, "refused%d" % i)
                self.assertEqual(answer["status"], "partial", answer)
                self.assertEqual(self.script_code(answer), code, answer)
                self.assertEqual(self.output(answer, "pdf")["status"], "done", answer)
        # A figure with no script at all.
        Image.new("RGB", (40, 30), "white").save(os.path.join(self.figs, "loose.png"), format="PNG")
        answer = self.export("loose.png", [], "loose")
        self.assertEqual(self.script_code(answer), "script_export_no_script", answer)
        # The script changed on disk after its worker ran it, keeping the
        # file's size and time, which is all the project watcher compares:
        # the worker compares the text's digest with its build's before it
        # answers, so the export runs the new text and writes its edited
        # script with no refusal.
        self.render("plot.pdf", title)
        path = os.path.join(self.figs, "plot.py")
        before = os.stat(path)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        changed = text.replace('label="rise"', 'label="Rise"')
        self.assertNotEqual(changed, text)
        with open(path, "w", encoding="utf-8") as f:
            f.write(changed)
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        answer = self.export("plot.pdf", title, "changed")
        self.assertEqual(self.script_code(answer), None, answer)
        self.assertEqual(self.output(answer, "pdf")["status"], "done", answer)
        with open(os.path.join(self.figs, "quorvelfile", "export", "changed_edited.py"), encoding="utf-8") as f:
            self.assertIn('label="Rise"', f.read())


if __name__ == "__main__":
    unittest.main()
