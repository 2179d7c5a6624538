/*
 * Feeds hand-made facts to the routing functions and compares the JSON or panels they return. No
 * worker runs and no figure file is opened, so ids such as `figs/a.pdf` need not exist. The first
 * test covers single panels, the second the small predicates and the keys of a whole route, and
 * the third goes from a normalized request through `request_panels` into `build_route`. A change
 * of rule shows up here as a changed `how`, `reason` or `conditions` value.
 */
#include "quorvel/export/exportroute.h"

#include <gtest/gtest.h>

using namespace quorvel::exportroute;
using quorvel::core::Json;

namespace {
// One override entry makes the list non-empty, which is enough to count the panel as edited.
const Json EDIT = Json::array({{{"gid", "g"}, {"prop", "lw"}, {"value", 2}}});
// Copies the format entries into a fresh object so a case can compare the whole set at once; an
// extra or missing format then fails too.
Json fmts(const Json& route) {
  Json out = Json::object();
  for (auto it = route["formats"].begin(); it != route["formats"].end(); ++it) out[it.key()] = it.value();
  return out;
}
}  // namespace

// `r` is reused from case to case, so an assertion on it reads the latest assignment. Calls
// written inside an expectation leave it alone.
TEST(ExportRoute, PanelRoutes) {
  using V = std::vector<std::string>;
  // A PDF in original scope, no overrides or script.
  Json r = panel_route("original", V{"pdf"}, "pdf", Json::array(), false);
  EXPECT_EQ(r["source"], "disk");
  // Whole entries are compared, so an unexpected `conditions` or `reason` beside `how` fails the
  // case as well.
  EXPECT_EQ(r["formats"]["pdf"], (Json{{"how", "copy"}}));
  EXPECT_EQ(panel_route("original", V{"pdf", "png"}, "pdf", Json::array(), false)["formats"]["png"],
            (Json{{"how", "convert"}}));
  // A raster on a canvas.
  r = panel_route("canvas", V{"pdf", "svg"}, "raster", Json::array(), false);
  EXPECT_EQ(r["source"], "disk");
  EXPECT_EQ(r["embeds_disk_bitmap"], true);
  EXPECT_EQ(r["formats"]["pdf"], (Json{{"how", "convert"}}));
  // On a canvas the SVG of a raster panel is a conversion with a condition; the same raster in
  // original scope, checked next, has no SVG route.
  EXPECT_EQ(r["formats"]["svg"], (Json{{"how", "convert"}, {"conditions", {"figure_snapshot"}}}));
  // A raster in original scope as SVG.
  EXPECT_EQ(panel_route("original", V{"svg"}, "raster", Json::array(), false)["formats"]["svg"],
            (Json{{"how", "unavailable"}, {"reason", "svg_source_unsupported"}}));
  // A canvas panel with overrides and nothing that can draw it.
  r = panel_route("canvas", V{"pdf", "eps"}, "pdf", EDIT, false);
  EXPECT_EQ(r["source"], "unavailable");
  EXPECT_EQ(r["embeds_disk_bitmap"], false);
  EXPECT_EQ(r["formats"]["pdf"], (Json{{"how", "unavailable"}, {"reason", "source_needs_execution"}}));
  // The panel also lacks anything to draw it, but the scope's own reason is the one reported for
  // EPS.
  EXPECT_EQ(r["formats"]["eps"], (Json{{"how", "unavailable"}, {"reason", "eps_not_for_canvas"}}));
  EXPECT_EQ(r["offers"]["script"], (Json{{"how", "unavailable"}, {"reason", "script_export_not_for_canvas"}}));
  // EPS and PDF of a scripted figure without overrides: one script run.
  r = panel_route("original", V{"pdf", "eps"}, "pdf", Json::array(), true);
  // EPS without SVG triggers `original_rerender`, so even the unedited PDF is redrawn instead of
  // copied from disk.
  EXPECT_EQ(r["source"], "redraw");
  EXPECT_EQ(fmts(r), (Json{{"pdf", {{"how", "redraw"}}}, {"eps", {{"how", "redraw"}}}}));
  r = panel_route("original", V{"pdf", "eps", "svg"}, "pdf", Json::array(), true);
  // Adding SVG to the same selection turns that rule off: the source is the disk file again and
  // EPS alone still needs a script run.
  EXPECT_EQ(r["source"], "disk");
  EXPECT_EQ(r["formats"]["eps"], (Json{{"how", "redraw"}, {"conditions", {"live_figure"}}}));
  // An unedited SVG asset in original scope.
  r = panel_route("original", V{"svg", "pdf", "eps"}, "svg", Json::array(), true);
  EXPECT_EQ(r["formats"]["svg"], (Json{{"how", "copy"}}));
  EXPECT_EQ(r["formats"]["pdf"], (Json{{"how", "unavailable"}, {"reason", "svg_asset_export_unsupported"}}));
  // JSON arrays compare in order, so the binding condition has to come before `live_figure`.
  EXPECT_EQ(r["formats"]["eps"], (Json{{"how", "redraw"}, {"conditions", {"svg_asset_binding", "live_figure"}}}));
  // Overrides and a snapshot reference.
  r = panel_route("original", V{"eps", "svg"}, "pdf", EDIT, true, true);
  // The panel has both a script and a snapshot reference; the reference decides the source.
  EXPECT_EQ(r["source"], "snapshot");
  EXPECT_EQ(r["formats"]["svg"], (Json{{"how", "convert"}, {"conditions", {"figure_snapshot"}}}));
  EXPECT_EQ(r["formats"]["eps"], (Json{{"how", "redraw"}, {"conditions", {"figure_snapshot", "live_figure"}}}));
  // A PDF on disk that carries a snapshot reference: every entry notes it.
  r = panel_route("canvas", V{"pdf", "png"}, "pdf", Json::array(), false, true);
  // No edit forces a drawing here, so the PNG is still converted, with the reference showing up as
  // a condition.
  EXPECT_EQ(r["formats"]["png"], (Json{{"how", "convert"}, {"conditions", {"figure_snapshot"}}}));
  // Offers: EPS when not selected, the script side file.
  r = panel_route("original", V{"pdf"}, "runtime", Json::array(), false);
  EXPECT_EQ(r["source"], "redraw");
  // The runtime asset is passed with `has_script` false and is still redrawn: its kind alone
  // implies a script.
  EXPECT_EQ(r["offers"]["eps"], (Json{{"how", "redraw"}}));
  EXPECT_EQ(r["offers"]["script"], (Json{{"how", "redraw"}}));
  EXPECT_EQ(panel_route("original", V{"pdf"}, "pdf", Json::array(), false)["offers"]["script"],
            (Json{{"how", "unavailable"}, {"reason", "script_export_no_script"}}));
}

TEST(ExportRoute, PredicatesAndKeys) {
  EXPECT_TRUE(original_rerender({"pdf", "eps"}));
  EXPECT_FALSE(original_rerender({"eps", "svg"}));
  EXPECT_TRUE(wants_execution(true, Json::array()));
  EXPECT_TRUE(wants_execution(false, EDIT));
  // The third argument is sufficient by itself, without a runtime asset or an edit.
  EXPECT_TRUE(wants_execution(false, Json::array(), true));
  EXPECT_FALSE(wants_execution(false, Json::array()));
  EXPECT_EQ(file_kind_of("figs/A.PDF"), "pdf");
  EXPECT_EQ(file_kind_of("x.Svg"), "svg");
  EXPECT_EQ(file_kind_of("x.tif"), "raster");
  // The prefix has to be tested before the suffix, since an id ending in `.py#fig` would otherwise
  // count as raster.
  EXPECT_EQ(file_kind_of("runtime:plot.py#fig"), "runtime");

  // Three panels share one id. The edit gives the second a different route, which takes
  // `fig.pdf#2`; the third repeats the first and adds no key, so two entries remain.
  Json twice = build_route("canvas", {"pdf"},
                           {{"fig.pdf", "pdf", Json::array(), true}, {"fig.pdf", "pdf", EDIT, true},
                            {"fig.pdf", "pdf", Json::array(), true}});
  EXPECT_EQ(twice["panels"].size(), 2u);
  EXPECT_TRUE(twice["panels"].contains("fig.pdf"));
  EXPECT_TRUE(twice["panels"].contains("fig.pdf#2"));
  Json same = build_route("canvas", {"pdf"}, {{"fig.pdf", "pdf", Json::array(), true}, {"fig.pdf", "pdf", Json::array(), true}});
  EXPECT_EQ(same["panels"].size(), 1u);
  EXPECT_EQ(same["scope"], "canvas");
}

TEST(ExportRoute, PanelsOfARequest) {
  using quorvel::exportreq::normalize;
  // Knows a single id, so a true `has_script` on the runtime panel below can't come from this
  // callback.
  auto scripted = [](const std::string& id) { return id == "figs/a.pdf"; };
  auto canvas = normalize(Json{{"filename", "F"}, {"formats", {"pdf"}}, {"page_w_mm", 100}, {"page_h_mm", 100}});
  // The objects as the request holds them (a panel without its id never
  // passes the request check; the route still names it).
  canvas.canvas->objects = Json{{{"type", "panel"}, {"id", "figs/a.pdf"}, {"overrides", EDIT}},
                                {{"type", "panel"}, {"id", "b.png"}, {"hidden", true}},
                                {{"type", "text"}, {"id", "t"}},
                                {{"type", "panel"}, {"id", "runtime:plot.py#f"}},
                                {{"type", "panel"}}};
  auto panels = request_panels(canvas, scripted);
  // Five objects leave three panels: the hidden one and the text are dropped. Order is kept, so
  // indexes 0, 1 and 2 are the first, fourth and fifth objects.
  ASSERT_EQ(panels.size(), 3u);
  EXPECT_EQ(panels[0].id, "figs/a.pdf");
  EXPECT_EQ(panels[0].file_kind, "pdf");
  EXPECT_TRUE(panels[0].has_script);
  EXPECT_EQ(panels[0].overrides, EDIT);
  EXPECT_EQ(panels[1].file_kind, "runtime");
  EXPECT_TRUE(panels[1].has_script);
  // A missing id becomes an empty string, which has no suffix and therefore counts as raster.
  EXPECT_EQ(panels[2].id, "");
  EXPECT_EQ(panels[2].file_kind, "raster");
  EXPECT_FALSE(panels[2].has_script);
  Json route = build_route(canvas.scope, canvas.formats, panels);
  // The edit and the script flag both have to survive the trip from object to panel for this route
  // to be a redraw.
  EXPECT_EQ(route["panels"]["figs/a.pdf"]["source"], "redraw");

  auto original = normalize(Json{{"filename", "F"}, {"formats", {"svg"}}, {"scope", "original"},
                                 {"original", {{"figure_id", "c.svg"}}}});
  panels = request_panels(original, scripted);
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0].file_kind, "svg");
  EXPECT_FALSE(panels[0].has_snapshot);
  EXPECT_EQ(build_route("original", original.formats, panels)["panels"]["c.svg"]["formats"]["svg"],
            (Json{{"how", "copy"}}));
}
