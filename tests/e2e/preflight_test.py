"""The figure evaluator driven from outside through build/quorvel-rules:
the golden cases of tests/fixtures/preflight/ (shared with the web
interface's evaluator), manifests of real matplotlib figures rendered by
the engine's render route, and the program's refusals."""
import glob
import json
import os
import subprocess
import unittest

from harness import BUILD_DIR, ProjectEngineTestCase

RULES = os.path.join(BUILD_DIR, "quorvel-rules")
FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "preflight")
PROFILES = os.path.join(FIXTURES, "profiles.json")


def rules(args, data, profiles=PROFILES):
    text = data if isinstance(data, (bytes, str)) else json.dumps(data, ensure_ascii=False)
    if isinstance(text, str):
        text = text.encode("utf-8")
    extra = ["--profiles-file", profiles] if profiles else []
    run = subprocess.run([RULES, "preflight", *args, *extra], input=text, capture_output=True, timeout=60)
    out = json.loads(run.stdout) if run.stdout.strip() else None
    return run.returncode, out, run.stderr


class GoldenCases(unittest.TestCase):
    def test_every_case_gives_its_report(self):
        cases = sorted(glob.glob(os.path.join(FIXTURES, "cases", "*.json")))
        self.assertGreaterEqual(len(cases), 10)
        for path in cases:
            with self.subTest(case=os.path.basename(path)):
                with open(path, encoding="utf-8") as f:
                    case = json.load(f)
                code, out, err = rules(case["args"], case["input"])
                self.assertEqual(code, 0, err)
                self.assertEqual(out, case["report"])

    def test_the_report_groups_issues_and_blocks_on_errors(self):
        for path in glob.glob(os.path.join(FIXTURES, "cases", "*.json")):
            with open(path, encoding="utf-8") as f:
                report = json.load(f)["report"]
            summary, issues = report["summary"], report["issues"]
            self.assertEqual(summary["blocking"], any(i["severity"] == "error" for i in issues), path)
            for bucket, severity in (("errors", "error"), ("warnings", "warn"),
                                     ("not_verifiable", "not_verifiable"), ("suggestions", "suggestion")):
                self.assertEqual(summary[bucket], [i for i in issues if i["severity"] == severity], path)
                self.assertEqual(summary["counts"][severity], len(summary[bucket]), path)

    def test_the_two_panel_case_of_five_and_seven_points(self):
        with open(os.path.join(FIXTURES, "cases", "font-too-small-two-panels.json"), encoding="utf-8") as f:
            case = json.load(f)
        issues = case["report"]["issues"]
        self.assertEqual([i["id"] for i in issues], ["font-too-small"])
        self.assertEqual(issues[0]["text"], "图内文字的最终有效字号 5.50pt 低于规范下限 7pt")
        self.assertEqual(issues[0]["object_ids"], ["a", "b"])


class Refusals(unittest.TestCase):
    def test_usage_and_input_errors(self):
        spec = {"page": {"w_mm": 89, "h_mm": 60}}
        table = [
            (["--profile"], spec, 2, None),
            (["--profile", "golden-v1", "--bogus"], spec, 2, None),
            (["--profile", "golden-v1"], b"{not json", 1, "input_bad_json"),
            (["--profile", "golden-v1"], [1, 2], 1, "spec_invalid"),
            (["--profile", "no-such-profile"], spec, 1, "profile_invalid"),
            (["--profile", "golden-v1", "--override", "[1"], spec, 1, "override_bad_json"),
            (["--profile", "golden-v1"], {"objects": [{"id": "o", "rect_mm": [0, 0, 1]}]}, 1, "preflight_invalid"),
            (["--profile", "golden-v1", "--from-manifest"], {"size_mm": [89]}, 1, "preflight_invalid"),
        ]
        for args, data, want_code, want_error in table:
            with self.subTest(args=args):
                code, out, _ = rules(args, data)
                self.assertEqual(code, want_code)
                if want_error:
                    self.assertEqual(out["code"], want_error)
                    self.assertTrue(out["error"])


    def test_normalisation_targets_are_checked_by_the_same_program(self):
        run = subprocess.run([RULES, "normalize-targets"], input=b'{"font_size_pt": 8}', capture_output=True,
                             timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(json.loads(run.stdout), {"font_size_pt": 8.0})
        # Refusals: exit 1 and one JSON object naming the code, never a
        # crash (a number past a double is refused as text that is not JSON).
        for body, code in ((b'{"bogus": 1}', "bad_targets"), (b'{"width_mm": 1e400}', "bad_json"),
                           (b'{"width_mm": -1e999}', "bad_json"), (b'{"width_mm": NaN}', "bad_json"),
                           (b'not json', "bad_json")):
            with self.subTest(body=body):
                run = subprocess.run([RULES, "normalize-targets"], input=body, capture_output=True, timeout=60)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(json.loads(run.stdout)["code"], code)


TINY = '''import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3.5, 2.4))
    ax.plot([0, 1, 2], [0, 1, 4])
    ax.set_xlabel("Time (s)", fontsize=6)
    ax.tick_params(labelsize=4.5)
    fig.savefig("tiny.pdf")
'''

LEGEND = '''import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3.5, 2.4))
    ax.plot([0, 1, 2], [0, 1, 4], label="first curve")
    ax.plot([0, 1, 2], [4, 1, 0], "--", label="second curve")
    ax.legend(loc="center left", bbox_to_anchor=(0.85, 0.5), fontsize=7)
    fig.savefig("legend.pdf")
'''

CROWD = '''import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3.5, 2.4))
    xs = list(range(12))
    ax.plot(xs, xs)
    ax.set_xticks(xs)
    ax.set_xticklabels(["label %d" % x for x in xs], fontsize=7)
    fig.savefig("crowd.pdf")
'''

# Families as scripts ask for them: a title whose CJK characters come from
# the Japanese cut of Noto Sans CJK (the only CJK family matplotlib finds
# here), an axis label in Arial, which is not installed, an axis label of
# CJK characters in DejaVu Sans alone, and a legend in Liberation Serif.
FAMILIES = '''import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3.5, 2.4))
    ax.plot([0, 1, 2], [0, 1, 4], label="rise")
    ax.set_title("温度 T", fontfamily=["DejaVu Sans", "Noto Sans CJK JP"])
    ax.set_xlabel("Time (s)", fontfamily="Arial")
    ax.set_ylabel("中文", fontfamily="DejaVu Sans")
    ax.legend(prop={"family": "Liberation Serif"})
    fig.savefig("families.pdf")
'''


class RenderedFigures(ProjectEngineTestCase):
    """Manifests of real figures as the render route answers them."""
    FILES = {"tiny.py": TINY, "tiny.pdf": b"%PDF-1.4\n", "legend.py": LEGEND, "legend.pdf": b"%PDF-1.4\n",
             "crowd.py": CROWD, "crowd.pdf": b"%PDF-1.4\n", "families.py": FAMILIES, "families.pdf": b"%PDF-1.4\n"}
    REGISTRY = {"scripts": {s + ".py": {"entry": "main", "cost": "light", "stems": [s]}
                            for s in ("tiny", "legend", "crowd", "families")}}

    def judged(self, stem, *extra):
        status, body = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": stem + ".pdf", "patches": []})
        self.assertEqual(status, 200, body)
        code, out, err = rules(["--profile", "golden-v1", "--from-manifest", "--interference", *extra], body)
        self.assertEqual(code, 0, err)
        return out

    def by_id(self, report):
        found = {}
        for issue in report["issues"]:
            found.setdefault(issue["id"], []).append(issue)
        return found

    def test_tiny_fonts_clipped_legend_and_crowded_ticks(self):
        tiny = self.by_id(self.judged("tiny"))
        floor = tiny["font-below-absolute-floor"][0]
        self.assertEqual(floor["object_ids"], ["tiny"])
        self.assertIn("axes_0.xticks", floor["gids"])
        self.assertEqual(floor["detail"]["effective_pt"], 4.5)
        self.assertEqual(floor["severity"], "error")
        self.assertIn("axes_0.xlabel", tiny["font-too-small"][0]["gids"])

        legend = self.by_id(self.judged("legend"))
        clipped = legend["element-outside-figure"][0]
        self.assertIn("axes_0.legend", clipped["gids"])
        self.assertEqual(clipped["detail"]["side"], "right")
        self.assertGreater(clipped["detail"]["overflow_mm"], 3)
        self.assertIn("legend-frame", legend)
        self.assertNotIn("palette-line-markers", legend)  # one solid, one dashed

        crowd = self.by_id(self.judged("crowd"))
        overlaps = crowd["text-overlap"]
        self.assertGreaterEqual(len(overlaps), 5)
        for issue in overlaps:
            self.assertTrue(all(g.startswith("axes_0.xticklabels_") for g in issue["gids"]))
            self.assertGreaterEqual(min(issue["detail"]["overlap_mm"]), 0.25)
        # Without the detector only the profile's own rules report.
        self.assertNotIn("text-overlap", self.by_id(self.judged_plain("crowd")))

    def test_families_are_judged_by_the_face_that_draws_them(self):
        status, body = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": "families.pdf", "patches": []})
        self.assertEqual(status, 200, body)
        elements = {e["gid"]: e for e in body["manifest"]["elements"]}
        # The manifest keeps matplotlib's family lists as the script set them.
        fam = {g: [x["value"] for x in e["editable"] if x["prop"] == "fontfamily"] for g, e in elements.items()}
        self.assertEqual(fam["axes_0.xlabel"], [["Arial"]])
        self.assertEqual(fam["axes_0.title"], [["DejaVu Sans", "Noto Sans CJK JP"]])
        self.assertEqual(elements["axes_0.title"].get("cjk_family"), "Noto Sans CJK JP")
        self.assertNotIn("cjk_family", elements["axes_0.ylabel"])
        self.assertEqual(elements["axes_0.xticks"].get("face"), "DejaVu Sans")

        found = self.by_id(rules(["--profile", "golden-v1", "--from-manifest"], body)[1])
        family = found["font-family-substituted"][0]
        # Arial is not installed: the label is drawn in DejaVu Sans, the
        # usual substitute, and is reported under that name.
        self.assertEqual(family["message"], {"key": "fontFamilySubstitutedKnown",
                                             "params": {"family": "DejaVu Sans", "want": "Liberation Sans"}})
        self.assertEqual(family["object_ids"], ["families"])
        for gid in ("axes_0.title", "axes_0.xlabel", "axes_0.ylabel", "axes_0.xticks", "axes_0.yticks"):
            self.assertIn(gid, family["gids"])
        self.assertNotIn("axes_0.legend.texts_0", family["gids"])  # Liberation Serif is accepted
        cjk = found["cjk-fallback-missing"][0]
        self.assertEqual(cjk["gids"], ["axes_0.title", "axes_0.ylabel"])
        # The first hit words it: the title's CJK face is not one the
        # profile accepts (it wants the Simplified Chinese cut).
        self.assertEqual(cjk["message"], {"key": "cjkFallbackUnaccepted",
                                          "params": {"family": "DejaVu Sans", "face": "Noto Sans CJK JP"}})
        missing = found["glyph-missing"][0]
        self.assertEqual((missing["gids"], missing["detail"]), (["axes_0.ylabel"],
                                                                {"chars": ["中", "文"], "family": "DejaVu Sans"}))

        # A profile that accepts the Japanese cut leaves only the label whose
        # CJK characters no font draws.
        with open(PROFILES, encoding="utf-8") as f:
            doc = json.load(f)
        doc["profiles"]["golden-v1"]["cjk_fallback"]["accepted"].append("Noto Sans CJK JP")
        path = os.path.join(self.root, "profiles-jp.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f)
        code, out, err = rules(["--profile", "golden-v1", "--from-manifest"], body, profiles=path)
        self.assertEqual(code, 0, err)
        cjk = self.by_id(out)["cjk-fallback-missing"][0]
        self.assertEqual((cjk["gids"], cjk["message"]["key"]), (["axes_0.ylabel"], "cjkFallbackMissing"))

    def judged_plain(self, stem):
        status, body = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": stem + ".pdf", "patches": []})
        self.assertEqual(status, 200, body)
        code, out, err = rules(["--profile", "golden-v1", "--from-manifest"], body)
        self.assertEqual(code, 0, err)
        return out


if __name__ == "__main__":
    unittest.main()
