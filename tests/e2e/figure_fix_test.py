"""The fix of a figure to its publication profile over loopback against the
real engine: a matplotlib script run by the built-in runtime draws a 2x2
subplot figure with 6 pt tick labels, and POST /api/engine/specfix raises
them to a profile whose floors are 8 pt, in one transaction on the
figure's worker; a fix whose candidate makes tick labels collide gives up
with the baseline list and the baseline figure; refused requests change
nothing."""
import copy
import json
import os
import unittest

from engine import Engine
from harness import BUILD_DIR, EngineTestCase

SCRIPT = '''import matplotlib
import matplotlib.pyplot as plt


def main():
    fig, axes = plt.subplots(2, 2, figsize=(4, 3))
    for i, ax in enumerate(axes.flat):
        ax.plot([0, 1, 2], [0, i + 1, 4])
        ax.tick_params(labelsize=6)
    fig.savefig("fig.pdf")
'''


def load_profile():
    path = os.path.join(BUILD_DIR, "resources", "profiles", "publication.json")
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    return copy.deepcopy(doc["profiles"][doc["default_profile"]])


def relaxed_profile():
    """The default profile with both floors at 8 pt and the other rules set
    to what matplotlib draws by default, so that the small tick labels are
    the figure's only fixable issue."""
    p = load_profile()
    p["min_effective_font_size_pt"] = 8
    p["absolute_min_font_size_pt"] = 8
    p["max_font_size_pt"] = 20
    p["font_family"] = {"latin": "DejaVu Sans", "latin_accepted": ["DejaVu Sans"], "latin_substitutes_flagged": []}
    p["line_widths_pt"] = [0.5, 0.8, 1.0, 1.5]
    p["axis_policy"] = dict(p.get("axis_policy") or {}, tick_direction="out", frame_linewidth_pt=[0.8])
    p["legend_policy"] = {}
    p["text_weight_policy"] = {}
    return p


def tick_sizes(manifest):
    """Tick group gid -> its tick labels' font size."""
    sizes = {}
    for e in manifest["elements"]:
        if e.get("role") != "ticks":
            continue
        for entry in e.get("editable", []):
            if entry.get("prop") == "fontsize" and isinstance(entry.get("value"), (int, float)):
                sizes[e["gid"]] = entry["value"]
                break
    return sizes


# One row of 19 short tick labels that sit apart at 6 pt and run into each
# other at 8 pt: raising them to the floor makes new overlaps that no
# margin can repair, so the fix must give up and put the figure back.
CROWD = '''import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(4, 2))
    xs = list(range(19))
    ax.plot(xs, xs)
    ax.set_xticks(xs)
    ax.set_xticklabels(["L%d" % x for x in xs])
    ax.tick_params(labelsize=6)
    fig.savefig("crowd.pdf")
'''

# Legends at a preset location with 6 pt entries: raised entries grow each
# legend's box, so its lower left corner moves while its location stays.
LEGENDS = '''import matplotlib.pyplot as plt


def main():
    fig, axes = plt.subplots(2, 2, figsize=(4, 3))
    for i, ax in enumerate(axes.flat):
        ax.plot([0, 1, 2], [0, i + 1, 4], label="rise %d" % i)
        ax.plot([0, 1, 2], [4, 3 - i, 0], "--", label="fall %d" % i)
        ax.legend(loc="upper right", fontsize=6, frameon=False)
    fig.savefig("legends.pdf")
'''

# An axis label that asks for Arial, which is not installed here: matplotlib
# draws it in DejaVu Sans, as it does the rest of the figure.
ARIAL = '''import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(4, 3))
    ax.plot([0, 1, 2], [0, 1, 4])
    ax.set_xlabel("Time (s)", fontfamily="Arial")
    ax.tick_params(labelsize=8)
    fig.savefig("arial.pdf")
'''


def family_profile():
    """The relaxed profile wanting Liberation Sans, with DejaVu Sans flagged
    as the substitute that shows a wanted font is missing."""
    p = relaxed_profile()
    p["font_family"] = {"latin": "Liberation Sans", "latin_accepted": ["Liberation Sans", "Arial"],
                        "latin_substitutes_flagged": ["DejaVu Sans"]}
    return p


def faces(manifest):
    return {e["gid"]: e["face"] for e in manifest["elements"] if e.get("face") and e.get("role") != "ticklabel"}


class FigureFixTest(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.figs = os.path.join(self.root, "figs")
        os.makedirs(self.figs)
        with open(os.path.join(self.figs, "fig.py"), "w") as f:
            f.write(SCRIPT)
        with open(os.path.join(self.figs, "fig.pdf"), "wb") as f:
            f.write(b"%PDF-1.4\n")
        for stem, text in (("crowd", CROWD), ("legends", LEGENDS), ("arial", ARIAL)):
            with open(os.path.join(self.figs, stem + ".py"), "w") as f:
                f.write(text)
            with open(os.path.join(self.figs, stem + ".pdf"), "wb") as f:
                f.write(b"%PDF-1.4\n")
        with open(os.path.join(self.figs, "quorvel_registry.json"), "w") as f:
            json.dump({"scripts": {s + ".py": {"entry": "main", "cost": "light", "stems": [s]}
                                   for s in ("fig", "crowd", "legends", "arial")}}, f)
        self.env["QUORVEL_ZUDIRUZ"] = "0"
        self.engine = Engine(self.env).wait_ready()
        self.jar = self.engine.sign_in()
        status, opened = self.call("POST", "/api/projects/open", {"path": self.figs})
        self.assertEqual(status, 200, opened)
        self.pj = opened["id"]

    def tearDown(self):
        self.engine.stop()
        super().tearDown()

    def call(self, method, path, body=None, timeout=180):
        status, data, _ = self.engine.json(method, path, body=body, headers={"Cookie": self.jar}, timeout=timeout)
        return status, data

    def fix(self, **body):
        req = {"id": "fig.pdf", "patches": [], "scale": 1, "profile": relaxed_profile()}
        req.update(body)
        return self.call("POST", "/api/engine/specfix?pj=" + self.pj, req)

    def render(self, stem, patches):
        status, body = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": stem + ".pdf", "patches": patches})
        self.assertEqual(status, 200, body)
        return body["manifest"]

    def test_small_tick_labels_are_raised_to_the_floor(self):
        b0 = self.render("fig", [])
        groups = ["axes_%d.%sticks" % (i, axis) for i in range(4) for axis in "xy"]
        self.assertEqual(tick_sizes(b0), {g: 6.0 for g in groups})

        status, answer = self.fix()
        self.assertEqual(status, 200, answer)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["exit"], "done")
        self.assertEqual({c["rule"] for c in answer["changes"]}, {"font-below-absolute-floor"})
        self.assertEqual({c["gid"] for c in answer["changes"]}, set(groups))
        for change in answer["changes"]:
            self.assertEqual((change["prop"], change["before"], change["after"]), ("fontsize", 6.0, 8.0))
        self.assertEqual(answer["patches"], [{"gid": g, "prop": "fontsize", "value": 8.0}
                                             for g in [c["gid"] for c in answer["changes"]]])
        self.assertEqual((answer["unresolved"], answer["blocking"], answer["protected_changes"]), ([], [], []))
        self.assertFalse(answer["worker_retired"])
        self.assertFalse(answer["replay_required"])

        # The answered list, rendered as the interface does when it commits
        # it, is the figure at the floor.
        self.assertEqual(tick_sizes(self.render("fig", answer["patches"])), {g: 8.0 for g in groups})

    def test_a_scaled_figure_is_fixed_on_the_page_with_a_margin_round(self):
        edit = {"gid": "axes_1.lines_0", "prop": "linewidth", "value": 1.0}
        profile = relaxed_profile()  # line widths are not judged here: at 80 % they would be off the presets
        profile["line_widths_pt"] = []
        profile["axis_policy"]["frame_linewidth_pt"] = []
        status, answer = self.fix(patches=[edit], scale=0.8, profile=profile)
        self.assertEqual(status, 200, answer)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["exit"], "done")
        self.assertEqual(answer["patches"][0], edit)
        # 8 pt on the page at 80 % is 10 pt in the script.
        sizes = [p for p in answer["patches"] if p["prop"] == "fontsize"]
        self.assertEqual(len(sizes), 8)
        self.assertEqual({p["value"] for p in sizes}, {10.0})
        # The grown tick labels of the upper row reached into the lower
        # row's plot areas: a margin round moved the axes apart, and the
        # answered list holds those positions.
        self.assertTrue(answer["adjustments"])
        positions = {p["gid"]: p["value"] for p in answer["patches"] if p["prop"] == "position"}
        for adjustment in answer["adjustments"]:
            self.assertEqual(positions[adjustment["gid"]], adjustment["after"])
        self.assertEqual((answer["blocking"], answer["unresolved"]), ([], []))
        after = self.render("fig", answer["patches"])
        self.assertEqual(set(tick_sizes(after).values()), {10.0})

    def test_legend_entries_are_raised_in_their_place(self):
        profile = relaxed_profile()
        profile["legend_policy"] = {"min_font_size_pt": 8, "max_font_size_pt": 10}
        status, answer = self.call("POST", "/api/engine/specfix?pj=" + self.pj,
                                   {"id": "legends.pdf", "patches": [], "scale": 1, "profile": profile})
        self.assertEqual(status, 200, answer)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["protected_changes"], [])
        raised = {c["gid"] for c in answer["changes"] if c["prop"] == "fontsize" and c["after"] == 8.0}
        self.assertEqual(raised, {"axes_%d.legend.texts_%d" % (i, j) for i in range(4) for j in range(2)})
        after = self.render("legends", answer["patches"])
        for e in after["elements"]:
            if e["role"] == "legend":
                self.assertIn({"prop": "loc", "value": "upper right"},
                              [{"prop": x["prop"], "value": x["value"]} for x in e["editable"]])

    def test_a_family_that_is_not_installed_is_reported_and_fixed(self):
        b0 = self.render("arial", [])
        label = next(e for e in b0["elements"] if e["gid"] == "axes_0.xlabel")
        self.assertIn({"prop": "fontfamily", "value": ["Arial"]},
                      [{"prop": x["prop"], "value": x["value"]} for x in label["editable"]])
        self.assertEqual(set(faces(b0).values()), {"DejaVu Sans"})

        status, answer = self.call("POST", "/api/engine/specfix?pj=" + self.pj,
                                   {"id": "arial.pdf", "patches": [], "scale": 1, "profile": family_profile()})
        self.assertEqual(status, 200, answer)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["exit"], "done")
        self.assertEqual({c["rule"] for c in answer["changes"]}, {"font-family-substituted"})
        changed = {c["gid"]: (c["prop"], c["before"], c["after"]) for c in answer["changes"]}
        # The label asked for Arial yet is drawn in DejaVu Sans: it is fixed
        # with the rest, its family as matplotlib listed it.
        self.assertEqual(changed["axes_0.xlabel"], ("fontfamily", ["Arial"], "Liberation Sans"))
        for gid in ("axes_0.ylabel", "axes_0.xticks", "axes_0.yticks"):
            self.assertEqual(changed[gid], ("fontfamily", ["sans-serif"], "Liberation Sans"))
        self.assertEqual((answer["unresolved"], answer["blocking"], answer["protected_changes"]), ([], [], []))

        after = self.render("arial", answer["patches"])
        self.assertEqual(set(faces(after).values()), {"Liberation Sans"})
        ticklabels = {e["face"] for e in after["elements"] if e.get("role") == "ticklabel"}
        self.assertEqual(ticklabels, {"Liberation Sans"})

        # Asked again, the fixed figure has nothing left to fix.
        status, again = self.call("POST", "/api/engine/specfix?pj=" + self.pj,
                                  {"id": "arial.pdf", "patches": answer["patches"], "scale": 1,
                                   "profile": family_profile()})
        self.assertEqual(status, 200, again)
        self.assertEqual(again["exit"], "nothing_to_do", again)

    def test_a_fix_that_cannot_finish_puts_the_figure_back(self):
        edit = {"gid": "axes_0.lines_0", "prop": "linewidth", "value": 1.0}
        b0 = self.render("crowd", [edit])
        self.assertEqual(tick_sizes(b0)["axes_0.xticks"], 6.0)
        status, answer = self.call("POST", "/api/engine/specfix?pj=" + self.pj,
                                   {"id": "crowd.pdf", "patches": [edit], "scale": 1, "profile": relaxed_profile()})
        self.assertEqual(status, 200, answer)
        self.assertFalse(answer["ok"], answer)
        self.assertEqual(answer["exit"], "constraint_conflict")
        self.assertEqual(answer["patches"], [edit])
        self.assertTrue(answer["blocking"])
        for entry in answer["blocking"]:
            self.assertEqual((entry["id"], entry["bucket"]), ("text-overlap", "new"))
            self.assertTrue(all(g.startswith("axes_0.xticklabels_") for g in entry["gids"]))
        self.assertIn("font-below-absolute-floor", {c["rule"] for c in answer["changes"]})
        self.assertFalse(answer["worker_retired"])
        self.assertFalse(answer["replay_required"])
        # The baseline list still renders the baseline figure.
        again = self.render("crowd", [edit])
        self.assertEqual(tick_sizes(again), tick_sizes(b0))
        self.assertEqual([e["bbox"] for e in again["elements"]], [e["bbox"] for e in b0["elements"]])

    def test_refused_requests(self):
        cases = [
            ({"scale": 0}, "invalid_scale"),
            ({"scale": "abc"}, "invalid_scale"),
            ({"patches": {}}, "invalid_patches"),
            ({"profile": {"profile_id": "x"}}, "invalid_profile"),
            ({"only": [{"gid": "axes_0"}]}, "invalid_only"),
        ]
        for body, code in cases:
            status, answer = self.fix(**body)
            self.assertEqual(status, 400, (body, answer))
            self.assertEqual(answer["code"], code)
        status, answer = self.fix(scale=0)
        self.assertEqual(answer["params"]["value"], "0")
        status, answer = self.fix(source_policy="selected-artifact-v1")
        self.assertEqual(status, 409, answer)
        self.assertEqual(answer["code"], "artifact_source_unavailable")

    def test_named_fix_that_matches_nothing(self):
        status, answer = self.fix(only=[{"rule": "legend-frame"}], scale="0.5")
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["exit"], "nothing_to_do")
        self.assertFalse(answer["ok"])
        self.assertEqual(answer["skipped"], [{"rule": "legend-frame", "gid": "", "reason": "not_found"}])
        self.assertEqual(answer["patches"], [])


if __name__ == "__main__":
    unittest.main()
