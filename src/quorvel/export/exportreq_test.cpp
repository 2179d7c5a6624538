/*
 * Pins what a JSON export body turns into: either a normalised request or one stable error code
 * with its params. Two small builders make a body that passes as it stands, and each case changes
 * just the keys it is about, so a failure points at one rule. The first test runs a table of
 * bodies through the error path, and the later ones read back converted values, payload key order,
 * file naming and the plan identity. The texts and orders expected here are exact, so a change in
 * the wording of a code, in param order or in number formatting shows up as a failure.
 */
#include "quorvel/export/exportreq.h"

#include "core/digests.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace quorvel::exportreq;
using quorvel::core::Json;

namespace {

// "ok" or "code" or "code|params" for a body.
std::string outcome(const Json& body, const FormatList& allowed = FORMATS) {
  // Only `ExportRequestError` becomes text; another exception escapes and fails the calling test.
  // Params are compared as compact JSON, so their order counts too: an out-of-range resolution
  // must give value, min, max in that order.
  try {
    normalize(body, allowed);
    return "ok";
  } catch (const ExportRequestError& e) {
    // A code without params stands alone, so a case that expects plain "bad_objects" also proves
    // that no params were sent.
    if (e.params().empty()) return e.code();
    return e.code() + "|" + quorvel::core::dump_compact(e.params());
  }
}

// Each key of `extra` replaces the whole value under that key; nothing is merged deeper. A key can
// be overwritten this way but not removed, so a test that needs one absent has to erase it
// afterwards.
Json canvas(Json extra = Json::object()) {
  Json b = Json{{"filename", "Fig"}, {"formats", {"pdf"}}, {"page_w_mm", 180}, {"page_h_mm", 120}};
  for (auto it = extra.begin(); it != extra.end(); ++it) b[it.key()] = it.value();
  return b;
}

// `src` goes in as given, null included, which is how the missing source case is built. No figure
// size is set here, so cases about annotations or margins must add `w_mm` and `h_mm` themselves.
Json original(Json src, Json extra = Json::object()) {
  Json b = Json{{"filename", "Fig"}, {"formats", {"pdf"}}, {"scope", "original"}, {"original", src}};
  for (auto it = extra.begin(); it != extra.end(); ++it) b[it.key()] = it.value();
  return b;
}

// Has the length of a SHA-256 in hex, 64 characters, so it passes as a hash wherever the form of
// one is checked.
const std::string H64(64, 'a');
// A reference that `normalize` accepts. `patchHash` and `receiptId` carry the "sha256:" prefix
// while `snapshotId` is the bare hex text.
Json snapshot_ref() {
  return Json{{"version", 1},
              {"sourceId", "figs/a.pdf"},
              {"patchHash", "sha256:" + H64},
              {"receiptId", "sha256:" + H64},
              {"snapshotId", H64}};
}

}  // namespace

// The first failing check decides the code, so these bodies also fix the order of the checks. An
// empty object has no page size either, yet it reports no_format; a null filename without a page
// size reports bad_filename, so geometry comes after the name. An original's text annotation
// without a box gives plain bad_objects while the figure has no size, and the detailed missing_box
// only once both sizes are set.
TEST(ExportRequest, BodiesAndTheirCodes) {
  Json fig{{"figure_id", "figs/a.pdf"}};
  // A complete annotation with its box, so the `objects_below` cases fail on that field alone: 2
  // exceeds the single object, and 1.0 is refused for being a float although its value would fit.
  const Json TEXT{{"type", "text"}, {"id", "t"}, {"text", "A"}, {"x_mm", 1}, {"y_mm", 1}, {"w_mm", 20}, {"h_mm", 5}};
  // One page more than `MERGE_PAGES_MAX` (200), so the body is refused for its page count and not
  // for a page, each of which is valid by itself.
  Json pages201 = Json::array();
  for (int i = 0; i < 201; ++i) pages201.push_back(fig);
  // Numbers are read as Python reads them before the limits apply. A ppi of 35.9 is cut to 35 and
  // reported as 35, true counts as 1, and " 1_200 " becomes 1200, the highest value allowed. The
  // ppi "abc" passes with pdf alone, because the resolution is read only for a raster format.
  // Margins are added to the figure size: a width of 100 with left and right at -50 leaves 0,
  // which is bad_pad.
  struct Case {
    Json body;
    std::string want;
  } cases[] = {
      {Json::array(), "bad_request"},
      {Json{{"filename", nullptr}, {"formats", {"pdf"}}}, "bad_filename|{\"reason\":\"empty\"}"},
      {Json::object(), "no_format"},
      {canvas({{"source_policy", "selected-artifact-v1"}}),
       "artifact_source_unavailable|{\"reason\":\"unsupported_render_state\",\"retryable\":false}"},
      {canvas({{"scope", "page"}}), "bad_scope|{\"value\":\"page\"}"},
      {canvas({{"include_edited_script", true}}), "script_export_not_for_canvas"},
      {canvas({{"formats", 7}}), "bad_formats"},
      {canvas({{"formats", Json::array()}}), "no_format"},
      {canvas({{"formats", {"pdf", "jpg"}}}), "unsupported_format|{\"format\":\"jpg\"}"},
      {canvas({{"formats", "png"}}), "ok"},
      {canvas({{"formats", {"pdf"}}, {"ppi", "abc"}}), "ok"},
      {canvas({{"formats", {"png"}}, {"ppi", "abc"}}), "bad_ppi|{\"value\":\"abc\"}"},
      {canvas({{"formats", {"png"}}, {"ppi", Json::array({300})}}), "bad_ppi|{\"value\":\"[300]\"}"},
      {canvas({{"formats", {"png"}}, {"ppi", "nan"}}), "bad_ppi|{\"value\":\"nan\"}"},
      {canvas({{"formats", {"png"}}, {"ppi", 35.9}}), "ppi_out_of_range|{\"value\":35,\"min\":36,\"max\":1200}"},
      {canvas({{"formats", {"png"}}, {"ppi", true}}), "ppi_out_of_range|{\"value\":1,\"min\":36,\"max\":1200}"},
      {canvas({{"formats", {"png"}}, {"ppi", 1201}}), "ppi_out_of_range|{\"value\":1201,\"min\":36,\"max\":1200}"},
      {canvas({{"formats", {"png"}}, {"ppi", " 1_200 "}}), "ok"},
      {canvas({{"filename", " Fig"}}), "bad_filename|{\"reason\":\"whitespace_edge\"}"},
      {canvas({{"filename", "Fig?.pdf"}}), "bad_filename|{\"reason\":\"illegal_char\"}"},
      {canvas({{"filename", "Fig?"}}), "bad_filename|{\"reason\":\"illegal_char\"}"},
      {canvas({{"filename", "F\tg"}}), "bad_filename|{\"reason\":\"control_char\"}"},
      {canvas({{"filename", "..."}}), "bad_filename|{\"reason\":\"dot_only\"}"},
      {canvas({{"filename", "Fig."}}), "bad_filename|{\"reason\":\"trailing_dot\"}"},
      {canvas({{"filename", "lpt3.final"}}), "bad_filename|{\"reason\":\"reserved_name\"}"},
      {canvas({{"filename", std::string(121, 'x')}}), "bad_filename|{\"reason\":\"too_long\"}"},
      {canvas({{"filename", "CON1"}}), "ok"},
      {canvas({{"overwrite", "never"}}), "bad_overwrite|{\"value\":\"never\"}"},
      {canvas({{"background", "black"}}), "bad_background|{\"value\":\"black\"}"},
      {canvas({{"validation", 3}}), "bad_validation"},
      {canvas({{"validation", {{"policy", "lax"}}}}), "bad_policy|{\"value\":\"lax\"}"},
      {canvas({{"inspection", "strict"}}), "bad_inspection|{\"value\":\"\"}"},
      {canvas({{"inspection", {{"mode", "paranoid"}}}}), "bad_inspection|{\"value\":\"paranoid\"}"},
      {canvas({{"merge_pdf", {{"pages", {fig}}}}}), "bad_merge"},
      {canvas({{"objects", "x"}}), "bad_objects"},
      {canvas({{"page_w_mm", "wide"}}), "bad_geometry|{\"field\":\"page_w_mm\"}"},
      {canvas({{"page_h_mm", nullptr}}), "bad_geometry|{\"field\":\"page_h_mm\"}"},
      {canvas({{"page_w_mm", -1}}), "bad_geometry|{\"field\":\"page_w_mm\"}"},
      {canvas({{"page_w_mm", "inf"}}), "bad_geometry|{\"field\":\"page_w_mm\"}"},
      // An arrow without either end cannot be drawn: refused with the request.
      {canvas({{"objects", {{{"type", "arrow"}, {"id", "arrow"}, {"x_mm", 1}, {"y_mm", 1}, {"w_mm", 5}, {"h_mm", 5},
                             {"end", {{"rx", 1}, {"ry", 1}}}}}}}),
       "bad_objects|{\"id\":\"arrow\",\"field\":\"start\",\"reason\":\"missing_end\",\"index\":0,\"type\":\"arrow\"}"},
      {canvas({{"objects", {{{"type", "arrow"}, {"id", "arrow"}, {"x_mm", 1}, {"y_mm", 1}, {"w_mm", 5}, {"h_mm", 5},
                             {"start", {{"rx", 0}, {"ry", 0}}}, {"end", 3}}}}}),
       "bad_objects|{\"id\":\"arrow\",\"field\":\"end\",\"reason\":\"missing_end\",\"index\":0,\"type\":\"arrow\"}"},
      {canvas({{"objects", {{{"type", "arrow"}, {"x_mm", 1}, {"y_mm", 1}, {"w_mm", 5}, {"h_mm", 0},
                             {"start", {{"rx", 0}, {"ry", 0}}}, {"end", {{"rx", 1}, {"ry", 1}}}}}}}), "ok"},
      {original(Json{{"figure_id", "f.pdf"}, {"objects", {{{"type", "arrow"}, {"id", "a1"}, {"x_mm", 1}, {"y_mm", 1},
                                                           {"w_mm", 5}, {"h_mm", 5}}}}, {"w_mm", 80}, {"h_mm", 60}}),
       "bad_objects|{\"id\":\"a1\",\"field\":\"start\",\"reason\":\"missing_end\",\"index\":0,\"type\":\"arrow\"}"},
      {canvas({{"objects", {{{"type", "panel"}, {"figure_snapshot", nullptr}}}}}), "bad_request"},
      {canvas({{"objects", {{{"type", "panel"}, {"id", "figs/a.pdf"}, {"x_mm", 0}, {"y_mm", 0}, {"w_mm", 50}, {"h_mm", 40},
                             {"figure_snapshot", snapshot_ref()}}}}}), "ok"},
      {canvas({{"objects", {{{"type", "panel"}, {"expected_source", {{"bytes_sha256", "x"}}}}}}}),
       "artifact_source_unavailable|{\"reason\":\"unsupported_render_state\",\"retryable\":false}"},
      {canvas({{"objects", {{{"type", "panel"}, {"source_policy", "selected-artifact-v1"},
                             {"overrides", {{{"gid", "a"}, {"prop", "b"}, {"value", 1}}}}}}}}),
       "artifact_source_unavailable|{\"reason\":\"source_changed\",\"retryable\":false}"},
      {original(nullptr), "missing_original"},
      {original(Json{{"figure_id", ""}}), "missing_figure"},
      {original(Json{{"figure_id", "f.pdf"}, {"overrides", "x"}}), "bad_overrides"},
      {original(Json{{"figure_id", "f.pdf"}, {"objects", 1}}), "bad_objects"},
      {original(Json{{"figure_id", "f.pdf"}, {"objects", {{{"type", "panel"}}}}}), "bad_objects"},
      {original(Json{{"figure_id", "f.pdf"}, {"objects", {{{"type", "text"}}}}}), "bad_objects"},
      {original(Json{{"figure_id", "f.pdf"}, {"objects", {TEXT}}, {"w_mm", 80}, {"h_mm", 60}}), "ok"},
      {original(Json{{"figure_id", "f.pdf"}, {"objects", {{{"type", "text"}}}}, {"w_mm", 80}, {"h_mm", 60}}),
       "bad_objects|{\"id\":\"\",\"field\":\"x_mm\",\"reason\":\"missing_box\",\"index\":0,\"type\":\"text\"}"},
      {original(Json{{"figure_id", "f.pdf"}, {"objects", {TEXT}}, {"w_mm", 80}, {"h_mm", 60}, {"objects_below", 2}}),
       "bad_objects"},
      {original(Json{{"figure_id", "f.pdf"}, {"objects", {TEXT}}, {"w_mm", 80}, {"h_mm", 60}, {"objects_below", 1.0}}),
       "bad_objects"},
      {original(Json{{"figure_id", "f.pdf"}, {"objects_below", true}}), "bad_objects"},
      {original(Json{{"figure_id", "f.pdf"}, {"pad_mm", {0, 0, 0, 0}}}), "ok"},
      {original(Json{{"figure_id", "f.pdf"}, {"pad_mm", {1, 0, 0}}}), "bad_pad"},
      {original(Json{{"figure_id", "f.pdf"}, {"pad_mm", {1, 0, true, 0}}}), "bad_pad"},
      {original(Json{{"figure_id", "f.pdf"}, {"pad_mm", {1, 0, 0, 0}}}), "bad_pad"},
      {original(Json{{"figure_id", "f.pdf"}, {"pad_mm", {-50, 0, -50, 0}}, {"w_mm", 100}, {"h_mm", 50}}), "bad_pad"},
      {original(Json{{"figure_id", "f.pdf"}, {"figure_snapshot", nullptr}}), "bad_request"},
      {original(Json{{"figure_id", "f.pdf"}, {"w_mm", "wide"}}), "invalid_number|{\"field\":\"w_mm\"}"},
      {original(Json{{"figure_id", "f.pdf"}, {"h_mm", Json::array({1})}}), "invalid_number|{\"field\":\"h_mm\"}"},
      {original(Json{{"figure_id", "f.pdf"}, {"px_w", "many"}}), "invalid_number|{\"field\":\"px_w\"}"},
      {original(Json{{"figure_id", "f.pdf"}, {"px_h", {{"a", 1}}}}), "invalid_number|{\"field\":\"px_h\"}"},
      {original(Json{{"figure_id", "f.pdf"}, {"w_mm", ""}, {"px_w", 0}}), "ok"},
      {original(Json{{"figure_id", "f.pdf"}, {"w_mm", "80.5"}, {"px_w", 300.7}}), "ok"},
      {original(Json{{"figure_id", "f.pdf"}, {"source_policy", "no-such-policy"}}),
       "artifact_source_unavailable|{\"reason\":\"unsupported_render_state\",\"retryable\":false}"},
      {Json{{"filename", "F"}, {"scope", "original"}, {"formats", Json::array()}, {"include_edited_script", true},
            {"original", fig}},
       "ok"},
      {Json{{"scope", "original"}, {"formats", {"pdf"}}, {"merge_pdf", {{"pages", pages201}}}}, "bad_merge"},
      {Json{{"scope", "original"}, {"formats", {"pdf", "png"}}, {"merge_pdf", {{"pages", {fig}}}}}, "bad_merge"},
      {Json{{"scope", "original"}, {"formats", {"pdf"}}, {"merge_pdf", {{"pages", {fig}}}}, {"original", fig}},
       "bad_merge"},
      {Json{{"scope", "original"}, {"formats", {"pdf"}}, {"merge_pdf", {{"pages", "x"}}}}, "bad_merge"},
      {Json{{"scope", "original"}, {"formats", {"pdf"}}, {"merge_pdf", {{"pages", Json::array()}}}}, "bad_merge"},
      {Json{{"scope", "original"}, {"formats", {"pdf"}}, {"merge_pdf", {{"pages", {Json{{"figure_id", ""}}}}}}},
       "missing_figure"},
  };
  // Every case runs even after a mismatch, and the body is printed with it, since the table has no
  // case names.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.want) << c.body.dump();
}

// Covers the values that `normalize` converts or fills in without an error, where a wrong result
// would otherwise go unnoticed by the caller.
TEST(ExportRequest, NormalisedValues) {
  // Formats in the allowed list's order, duplicates collapsed, case ignored.
  auto http = normalize(canvas({{"formats", {"SVG", "pdf", "pdf"}}}));
  // The requested order SVG, pdf, pdf is dropped: the result follows `FORMATS`, where pdf stands
  // before svg.
  EXPECT_EQ(http.formats, (std::vector<std::string>{"pdf", "svg"}));
  // The same two formats come out in opposite orders under the two lists: `FORMATS` has eps before
  // svg, `ENGINE_FORMATS` has svg before eps.
  EXPECT_EQ(normalize(canvas({{"formats", {"svg", "eps"}}})).formats, (std::vector<std::string>{"eps", "svg"}));
  EXPECT_EQ(normalize(canvas({{"formats", {"svg", "eps"}}}), ENGINE_FORMATS).formats,
            (std::vector<std::string>{"svg", "eps"}));
  // Resolution only for rasters; cut toward zero; dpi when ppi is absent.
  EXPECT_FALSE(http.ppi.has_value());
  EXPECT_EQ(normalize(canvas({{"formats", {"png"}}, {"ppi", 299.9}})).ppi, 299);
  EXPECT_EQ(normalize(canvas({{"formats", {"png"}}, {"dpi", "300"}})).ppi, 300);
  // Without ppi and dpi a raster export gets the default; the request never stays without a
  // resolution once png or tiff is selected.
  EXPECT_EQ(normalize(canvas({{"formats", {"png"}}})).ppi, PPI_DEFAULT);
  // Names: one output extension stripped; legacy naming without a filename key.
  EXPECT_EQ(normalize(canvas({{"filename", "Fig 1.PDF"}})).filename, "Fig 1");
  // Stripping happens once, so "Fig.pdf.pdf" keeps the base name "Fig.pdf" and its pdf output is
  // again called "Fig.pdf.pdf".
  EXPECT_EQ(normalize(canvas({{"filename", "Fig.pdf.pdf"}})).filename, "Fig.pdf");
  Json legacy = canvas();
  // The key itself has to go. A filename that is present but null is refused as empty, and only a
  // missing key selects the older naming from `stem`.
  legacy.erase("filename");
  legacy["stem"] = "图 1: a/b";
  auto l = normalize(legacy);
  EXPECT_TRUE(l.legacy_naming);
  // The space, the colon with its following space, and the slash are three runs, and each becomes
  // one underscore; the ideograph and the digit stay.
  EXPECT_EQ(l.filename, "图_1_a_b");
  EXPECT_EQ(l.overwrite, "replace");
  // Overwrite booleans.
  EXPECT_EQ(normalize(canvas({{"overwrite", true}})).overwrite, "replace");
  EXPECT_EQ(normalize(canvas({{"overwrite", false}})).overwrite, "ask");
  Json lf = legacy;
  // With the older naming an explicit false still gives "replace", whereas with a filename the
  // same false gives "ask".
  lf["overwrite"] = false;
  EXPECT_EQ(normalize(lf).overwrite, "replace");
  // Legacy canvas: items then texts, an item's own type kept; a type the
  // plan cannot draw is refused like any other object.
  Json box{{"x_mm", 1}, {"y_mm", 1}, {"w_mm", 20}, {"h_mm", 10}};
  // `o` is taken by value, so `update` adds the box to a copy and the shared `box` stays as it is.
  // Every object needs a box here, or `normalize` would refuse it before its type could be looked
  // at.
  auto boxed = [&](Json o) {
    o.update(box);
    return o;
  };
  // The bare 5 is not an object and is dropped without an error, so four entries give three
  // objects. An item without a type becomes a panel, and a text entry becomes a text.
  Json old = canvas({{"items", {boxed({{"id", "a.pdf"}}), boxed({{"id", "b"}, {"type", "shape"}}), 5}},
                     {"texts", {boxed({{"text", "A"}})}}});
  // `auto` copies the list out of the temporary request; a reference into it would dangle after
  // this statement.
  auto c = normalize(old).canvas->objects;
  // Must stop the test on failure, because the lines below index the list up to 2.
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0]["type"], "panel");
  EXPECT_EQ(c[1]["type"], "shape");
  EXPECT_EQ(c[2]["type"], "text");
  EXPECT_EQ(outcome(canvas({{"items", {boxed({{"id", "b.png"}, {"type", "image"}})}}})),
            "bad_objects|{\"id\":\"b.png\",\"field\":\"type\",\"reason\":\"unknown_type\",\"index\":0,\"type\":\"image\"}");
  // Validation and inspection.
  auto v = normalize(canvas({{"validation", {{"policy", "acknowledged"}, {"acknowledged", {"a", 3, 2.5, true}}}},
                             {"inspection", {{"mode", "strict"}, {"profile_id", 7}}}}));
  // Texts are kept and the integer 3 becomes "3", while 2.5 and true are left out without an
  // error.
  EXPECT_EQ(v.acknowledged, (std::vector<std::string>{"a", "3"}));
  EXPECT_EQ(v.inspection.payload(), (Json{{"mode", "strict"}, {"profile_id", "7"}}));
  // A merged PDF's first page is the original source.
  auto m = normalize(Json{{"filename", "M"},
                          {"scope", "original"},
                          {"formats", {"pdf"}},
                          {"merge_pdf", {{"pages", {{{"figure_id", "a.pdf"}}, {{"figure_id", "b.pdf"}}}}}}});
  // The caller sent no `original` key, and sending one beside `merge_pdf` is refused. Code that
  // only reads `original` therefore sees page one.
  EXPECT_EQ(m.original->figure_id, "a.pdf");
  EXPECT_EQ(m.to_payload()["merge_pdf"], (Json{{"page_count", 2}, {"figure_ids", {"a.pdf", "b.pdf"}}}));
  // Sizes: truthy values converted, zero means none, fractions cut.
  auto o = normalize(original(Json{{"figure_id", "f.pdf"}, {"w_mm", "80.5"}, {"h_mm", 0}, {"px_w", 300.7}}));
  EXPECT_EQ(o.original->w_mm, 80.5);
  // Zero is treated as not given and leaves the optional empty, so no size of 0 reaches `page_mm`.
  EXPECT_FALSE(o.original->h_mm.has_value());
  EXPECT_EQ(o.original->px_w, 300);
  // The snapshot reference is a detached copy.
  Json body = original(Json{{"figure_id", "f.pdf"}, {"figure_snapshot", snapshot_ref()}});
  auto s = normalize(body);
  // Changing the body after `normalize` must not show in the request or in its payload; a job may
  // keep the request longer than the body lives.
  body["original"]["figure_snapshot"]["sourceId"] = "changed";
  EXPECT_EQ(s.original->figure_snapshot["sourceId"], "figs/a.pdf");
  EXPECT_EQ(s.to_payload()["figure_snapshot"]["sourceId"], "figs/a.pdf");
}

// Relies on `Json` keeping insertion order. The keys `ppi` and `figure_id` are present even though
// this canvas pdf export has neither, while `figure_snapshot` and `merge_pdf` do not appear at
// all.
TEST(ExportRequest, PayloadKeysInOrder) {
  auto r = normalize(canvas({{"document_id", "doc"}, {"document_revision", 12}}));
  Json p = r.to_payload();
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"scope", "formats", "filename", "ppi", "background", "overwrite",
                                            "validation_policy", "acknowledged", "include_report", "document_id",
                                            "document_revision", "figure_id", "inspection"}));
  // The revision was sent as the number 12 and is carried as text.
  EXPECT_EQ(p["document_revision"], "12");
}

TEST(ExportRequest, Naming) {
  EXPECT_EQ(strip_output_extension("data.tar.gz.png"), "data.tar.gz");
  // Nothing would be left before the dot, so the name stays whole.
  EXPECT_EQ(strip_output_extension(".pdf"), ".pdf");
  EXPECT_EQ(strip_output_extension("Fig.JPEG"), "Fig");
  EXPECT_EQ(strip_output_extension("Fig.docx"), "Fig.docx");
  EXPECT_EQ(output_name("Fig 1", "pdf"), "Fig 1.pdf");
  // The names in the set carry their extension, so pdf is pushed on to number 3 while png, whose
  // name is not in the set, keeps the plain one.
  std::set<std::string> taken = {"Fig.pdf", "Fig (2).pdf"};
  EXPECT_EQ(dedupe_name("Fig", "pdf", [&](const std::string& n) { return taken.count(n) > 0; }), "Fig (3).pdf");
  EXPECT_EQ(dedupe_name("Fig", "png", [&](const std::string& n) { return taken.count(n) > 0; }), "Fig.png");
  try {
    // Refuses every candidate, so the numbering runs through to `NAME_NUMBER_MAX` before it gives
    // up.
    dedupe_name("Fig", "pdf", [](const std::string&) { return true; });
    // Without this, a call that returned a name would let the test pass.
    FAIL();
  } catch (const ExportRequestError& e) {
    EXPECT_EQ(e.code(), "name_exhausted");
  }
  EXPECT_EQ(legacy_stem(nullptr), "composed");
  EXPECT_EQ(legacy_stem(""), "composed");
  // Two spaces form one run and give one underscore. "--" and "__" are allowed characters and are
  // not collapsed.
  EXPECT_EQ(legacy_stem("a  b--c__d.e"), "a_b--c__d_e");
  // Letters are not limited to ASCII: the umlaut and the sharp s survive, and only the space is
  // replaced.
  EXPECT_EQ(legacy_stem("Größe 图表"), "Größe_图表");
}

// The identity has to stay equal for anything that does not change the rendering and differ for
// anything that does, so both directions are checked.
TEST(ExportRequest, PlanIdentity) {
  auto r = normalize(Json{{"filename", "Fig"}, {"formats", {"pdf"}}, {"page_w_mm", 180}, {"page_h_mm", 120}});
  // The exact text is fixed because its hash is public. Keys are sorted, sizes sent as the integer
  // 180 are written 180.0, a missing resolution is an explicit null, and the file name does not
  // occur.
  EXPECT_EQ(plan_identity_text(r, Json::array()),
            R"({"render_plan_version":1,"request":{"background":"white","canvas":{"objects":[],"page_h_mm":120.0,)"
            R"("page_w_mm":180.0},"formats":["pdf"],"ppi":null,"scope":"canvas"},"resources":[]})");
  auto id = [](const Json& body, Json resources = Json::array()) {
    return render_plan_ref(normalize(body), resources)["plan_identity"].get<std::string>();
  };
  // Overrides together with a source policy are accepted here because `expected_source` comes with
  // them; the table above has the same pairing without it, which is refused.
  Json panel = Json{{"type", "panel"}, {"id", "a.pdf"}, {"x_mm", 0}, {"y_mm", 0}, {"w_mm", 50}, {"h_mm", 40}, {"overrides", {{{"gid", "g"}, {"prop", "lw"}, {"value", 2}}}},
                    {"source_policy", "selected-artifact-v1"},
                    {"expected_source", {{"bytes_sha256", H64}, {"size_bytes", 10}}}};
  Json base = canvas({{"objects", {panel}}});
  std::string first = id(base);
  // The prefix "sha256:" has 7 characters and the hex digest 64, together 71.
  EXPECT_TRUE(first.rfind("sha256:", 0) == 0 && first.size() == 71);
  // What an identity leaves out.
  for (Json changed : {canvas({{"objects", {panel}}, {"filename", "Other"}}),
                       canvas({{"objects", {panel}}, {"overwrite", "rename"}}),
                       canvas({{"objects", {panel}}, {"validation", {{"policy", "acknowledged"}}}}),
                       canvas({{"objects", {panel}}, {"inspection", {{"mode", "strict"}}}}),
                       canvas({{"objects", {panel}}, {"document_revision", "r2"}})})
    EXPECT_EQ(id(changed), first) << changed.dump();
  // An override value written 2.0 instead of 2 is another identity.
  Json panel2 = panel;
  // Override values enter the identity text as they were sent, so the integer and the float give
  // different texts and hence different hashes. Page sizes differ in this, as they are stored as
  // doubles.
  panel2["overrides"][0]["value"] = 2.0;
  EXPECT_NE(id(canvas({{"objects", {panel2}}})), first);
  // Resources: byte hashes and run ids stay out, the semantic coordinates count.
  Json res = Json{{"source_id", "a.pdf"}, {"origin", "static"}, {"kind", "pdf"}, {"bytes_sha256", H64},
                  {"receipt_id", "r1"},   {"generation", 1}};
  Json res2 = res;
  res2["bytes_sha256"] = std::string(64, 'b');
  res2["receipt_id"] = "r2";
  // The two resources differ only in `bytes_sha256` and `receipt_id`, so equal identities show
  // that neither one is hashed.
  EXPECT_EQ(id(base, Json::array({res})), id(base, Json::array({res2})));
  Json ref = render_plan_ref(normalize(base), Json::array({res}));
  // The byte hash left out of the identity is still reported here, paired with its source, so a
  // reader of the reference can tell which bytes were used.
  EXPECT_EQ(ref["input_bytes"], (Json::array({{{"source_id", "a.pdf"}, {"bytes_sha256", H64}}})));
  EXPECT_EQ(ref["resources"][0]["receipt_id"], "r1");
  // The request's part made beforehand (while a page is compiled) gives the
  // canonical text of the whole and the same reference.
  auto req = normalize(base);
  const std::string request_text = request_identity_text(req);
  // The expected text is built by hand. `generation`, `receipt_id` and the byte hash are absent,
  // while `receipt_identity` and `patch_hash`, which the static resource does not have, appear as
  // null instead of being omitted.
  Json whole = Json{{"render_plan_version", RENDER_PLAN_VERSION},
                    {"request", quorvel::core::parse_json(request_text)},
                    {"resources", Json::array({Json{{"source_id", "a.pdf"}, {"origin", "static"}, {"kind", "pdf"},
                                                    {"receipt_identity", nullptr}, {"patch_hash", nullptr}}})}};
  EXPECT_EQ(plan_identity_text(req, Json::array({res})), quorvel::core::canonical_json(whole));
  // The caller must pass the text of the same request; the third argument saves work and must not
  // alter the result.
  EXPECT_EQ(render_plan_ref(req, Json::array({res}), request_text), ref);
  // Malformed resources are the caller's fault.
  Json exec = res;
  // The same fields are accepted with the origin "static", so an execution resource needs more
  // than these. The failure is `std::invalid_argument`, not an `ExportRequestError` with a code
  // for the client.
  exec["origin"] = "execution";
  EXPECT_THROW(render_plan_ref(normalize(base), Json::array({exec})), std::invalid_argument);
  EXPECT_THROW(render_plan_ref(normalize(base), Json::array({Json{{"source_id", ""}}})), std::invalid_argument);
}
