/*
 * Exercises the profile functions against small documents written to a temporary folder, plus one
 * test against the data files shipped with the engine. The Profiles fixture points
 * QUORVEL_PROFILES_FILE at its own file, and the tests that load from it must write it first,
 * since every call reads it again. The complete() builder supplies a valid profile that a case
 * then damages in one or two places. Error texts are compared whole where possible, so a change of
 * wording or of the order of checks in validate shows up here.
 */
#include "quorvel/publication/profiles.h"

#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

namespace quorvel::testing {
namespace {

using core::Json;
namespace pr = quorvel::profiles;

// Holds the sixteen required keys plus a label, and leaves out page_columns and advisories so that
// cases can add them. Other tests rely on its numbers: widths 89 and 183, a raster minimum of 300
// and the two severities.
Json complete(const std::string& id) {
  return Json{{"profile_id", id},
              {"version", "1"},
              {"label", "L " + id},
              {"widths_mm", Json{{"single", 89}, {"double", 183}, {"tolerance_mm", 0.5}}},
              {"allowed_aspect_ratios", Json::array({Json{{"id", "4:3"}, {"w", 4}, {"h", 3}}})},
              {"font_family", Json{{"latin", "Liberation Sans"}, {"latin_accepted", Json::array({"Arial"})}}},
              {"cjk_fallback", Json{{"required", false}, {"accepted", Json::array()}}},
              {"default_font_size_pt", 7},
              {"min_effective_font_size_pt", 6},
              {"absolute_min_font_size_pt", 5},
              {"min_raster_dpi", 300},
              {"preferred_formats", Json{{"vector", Json::array({"pdf"})}, {"export_default", Json::array({"pdf"})}}},
              {"line_widths_pt", Json::array({0.5, 1.0})},
              {"axis_policy", Json{{"tick_direction", "out"}}},
              {"legend_policy", Json{{"frame", false}}},
              {"palette_policy", Json::object()},
              {"severity", Json{{"page-width", "error"}, {"font-too-small", "suggestion"}}}};
}

class Profiles : public TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    doc_ = root_ / "publication.json";
    // Set after doc_ is known, because the path is resolved from the environment at each call.
    // Until a test writes the file, it does not exist.
    setenv("QUORVEL_PROFILES_FILE", doc_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QUORVEL_PROFILES_FILE");
    TempFolders::TearDown();
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next read. Each write replaces the whole document.
  void write(const Json& doc) { std::ofstream(doc_, std::ios::binary) << core::dump_json(doc); }
  void write_raw(const std::string& text) { std::ofstream(doc_, std::ios::binary) << text; }
  // Catches ProfileError alone; any other exception escapes and fails the test. The marker for
  // "nothing thrown" lets valid and invalid cases share one comparison.
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const pr::ProfileError& e) {
      return e.message();
    }
    return "<no error>";
  }
  std::filesystem::path doc_;
};

// Table of single edits to a valid profile, each with the exact message expected. Cases with two
// faults pin down which one is reported first.
TEST_F(Profiles, ValidationReportsTheFirstFaultInItsFixedOrder) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string want;  // empty: valid
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"complete", [](Json&) {}, ""},
      {"three missing, in table order",
       [](Json& p) {
         // Erased in a different order from the one expected: the message follows REQUIRED_KEYS,
         // where widths_mm comes before min_raster_dpi and severity.
         p.erase("severity");
         p.erase("widths_mm");
         p.erase("min_raster_dpi");
       },
       "profile p 缺少字段: widths_mm, min_raster_dpi, severity"},
      {"id differs", [](Json& p) { p["profile_id"] = "q"; }, "profile 的键与 profile_id 不一致: p != q"},
      {"object kinds before numbers",
       [](Json& p) {
         // Two faults at once. The object checks run before the number checks, so only
         // legend_policy is reported.
         p["legend_policy"] = 1;
         p["min_raster_dpi"] = "x";
       },
       "profile p 的 legend_policy 必须是对象"},
      {"boolean is no number", [](Json& p) { p["min_raster_dpi"] = true; }, "profile p 的 min_raster_dpi 必须是数字"},
      {"NaN is no number", [&](Json& p) { p["min_effective_font_size_pt"] = nan; },
       "profile p 的 min_effective_font_size_pt 必须是数字"},
      {"infinity is no number", [](Json& p) { p["absolute_min_font_size_pt"] = HUGE_VAL; },
       "profile p 的 absolute_min_font_size_pt 必须是数字"},
      {"line widths array", [](Json& p) { p["line_widths_pt"] = Json::object(); }, "profile p 的 line_widths_pt 必须是数组"},
      {"line width true", [](Json& p) { p["line_widths_pt"] = Json::array({0.5, true}); },
       "profile p 的 line_widths_pt 必须全是数字"},
      {"line width infinite", [](Json& p) { p["line_widths_pt"] = Json::array({0.5, -HUGE_VAL}); },
       "profile p 的 line_widths_pt 必须全是数字"},
      {"formats", [](Json& p) { p["preferred_formats"]["raster"] = Json::array({"png", 3}); },
       "profile p 的 preferred_formats.raster 必须是字符串数组"},
      {"formats null passes", [](Json& p) { p["preferred_formats"]["raster"] = nullptr; }, ""},
      {"export dpi", [](Json& p) { p["preferred_formats"]["export_dpi_default"] = "600"; },
       "profile p 的 preferred_formats.export_dpi_default 必须是数字"},
      {"severity literal", [](Json& p) { p["severity"]["overlap"] = "fatal"; },
       "profile p 的 severity[overlap] 不是合法等级: 'fatal'"},
      {"severity null", [](Json& p) { p["severity"]["overlap"] = nullptr; },
       "profile p 的 severity[overlap] 不是合法等级: None"},
      {"columns not array", [](Json& p) { p["page_columns"] = "x"; }, "profile p 的 page_columns 必须是数组"},
      {"duplicate column id at the second entry",
       [](Json& p) {
         // Both entries are valid by themselves, so the fault can only be the repeated id, which
         // is seen at index 1.
         Json c{{"id", "a"}, {"label", Json{{"zh", "甲"}, {"en", "A"}}}, {"width_mm", 80}};
         p["page_columns"] = Json::array({c, c});
       },
       "profile p 的 page_columns[1].id 必须是非空且不重复的字符串"},
      {"column width 1000 passes",
       [](Json& p) {
         // The upper bound belongs to the range; the next case goes half a millimetre beyond it
         // and must fail.
         p["page_columns"] = Json::array({Json{{"id", "a"}, {"label", Json{{"zh", "甲"}, {"en", "A"}}}, {"width_mm", 1000}}});
       },
       ""},
      {"column width 1000.5",
       [](Json& p) {
         p["page_columns"] =
             Json::array({Json{{"id", "a"}, {"label", Json{{"zh", "甲"}, {"en", "A"}}}, {"width_mm", 1000.5}}});
       },
       "profile p 的 page_columns[0].width_mm 必须在 10–1000 mm 内"},
      {"column label blank",
       [](Json& p) {
         // A label of one space is a non-empty string, so this needs the trimming in is_nonblank
         // to be refused.
         p["page_columns"] = Json::array({Json{{"id", "a"}, {"label", Json{{"zh", " "}, {"en", "A"}}}, {"width_mm", 80}}});
       },
       "profile p 的 page_columns[0].label 必须是 {zh, en} 两个非空字符串"},
      {"explicit null qualifier",
       [](Json& p) {
         // Leaving the qualifier out is valid, as the column cases above show, while writing it as
         // null is not.
         p["page_columns"] = Json::array(
             {Json{{"id", "a"}, {"label", Json{{"zh", "甲"}, {"en", "A"}}}, {"width_mm", 80}, {"qualifier", nullptr}}});
       },
       "profile p 的 page_columns[0].qualifier 不在闭集里"},
      {"advisory role",
       [](Json& p) {
         // value_pt, journal and quote are missing too, yet the role is what gets reported, since
         // it is tested before them.
         p["advisories"] = Json::array({Json{{"check", "font-size-recommended"}, {"role", "x"}}});
       },
       "profile p 的 advisories[0].check / role 不在闭集里"},
      {"advisory value",
       [](Json& p) {
         // Zero is the edge of "positive": the check refuses values up to and including 0.
         p["advisories"] = Json::array({Json{{"check", "font-size-recommended"}, {"role", "body_min"}, {"value_pt", 0}}});
       },
       "profile p 的 advisories[0].value_pt 必须是正数"},
      {"advisory quote",
       [](Json& p) {
         p["advisories"] = Json::array({Json{
             {"check", "font-size-recommended"}, {"role", "body_min"}, {"value_pt", 7}, {"journal", "J"}, {"quote", ""}}});
       },
       "profile p 的 advisories[0].quote 必须是非空字符串"},
      {"double null passes", [](Json& p) { p["widths_mm"]["double"] = nullptr; }, ""},
      {"single zero", [](Json& p) { p["widths_mm"]["single"] = 0; }, "profile p 的 widths_mm.single 必须是正数或 null"},
  };
  for (const auto& c : cases) {
    // A fresh profile for each case keeps one edit from leaking into the next.
    Json p = complete("p");
    c.edit(p);
    // The id is passed explicitly, so the case that renames the profile to q meets a mismatch
    // instead of being accepted under its own id.
    std::string got = error_of([&] { pr::validate_spec(p, std::string("p")); });
    EXPECT_EQ(got, c.want.empty() ? "<no error>" : c.want) << c.name;
  }
}

TEST_F(Profiles, ValidateSpecFillsTheIdWithoutTouchingTheInput) {
  Json p = complete("x");
  p.erase("profile_id");
  Json v = pr::validate_spec(p);
  EXPECT_EQ(v["profile_id"], "custom");
  // The id is filled into a copy, so the caller's profile must still lack it.
  EXPECT_FALSE(p.contains("profile_id"));
  EXPECT_EQ(pr::validate_spec(p, std::string("mine"))["profile_id"], "mine");
  EXPECT_EQ(error_of([] { pr::validate_spec(Json::array()); }), "规范必须是对象");
}

TEST_F(Profiles, LoadingListingAndTheDefault) {
  // "base" is unlisted but otherwise complete, to separate what can be loaded from what is listed.
  Json hidden = complete("base");
  hidden["listed"] = false;
  write(Json{{"default_profile", "z"},
             {"profiles", Json{{"a", complete("a")}, {"base", hidden}, {"z", complete("z")}}}});
  EXPECT_EQ(pr::load()["profile_id"], "z");
  EXPECT_EQ(pr::load("base")["profile_id"], "base");
  Json list = pr::list_profiles();
  ASSERT_EQ(list.size(), 2u);
  // The default z comes before a, although a precedes it in the document; base is left out, hence
  // the size of 2.
  EXPECT_EQ(list[0]["profile_id"], "z");
  // complete() has no source, so the summary shows an empty string in its place.
  EXPECT_EQ(list[1], (Json{{"profile_id", "a"}, {"version", "1"}, {"label", "L a"}, {"source", ""}}));
  EXPECT_EQ(pr::all_profile_ids(), (std::vector<std::string>{"a", "base", "z"}));
  // The ids offered in the message include the unlisted base, because it can be loaded by name.
  EXPECT_EQ(error_of([] { pr::load("nope"); }), "没有这个出版规范: 'nope'（可用: a, base, z）");

  // A loaded profile is a private copy.
  Json a = pr::load("a");
  a["min_raster_dpi"] = 1;
  EXPECT_EQ(pr::load("a")["min_raster_dpi"], 300);

  // Without default_profile the id becomes null, which the messages print as None. The profile a
  // remains loadable by its id.
  write(Json{{"profiles", Json{{"a", complete("a")}}}});
  EXPECT_EQ(error_of([] { pr::load(); }), "没有这个出版规范: None（可用: a）");
  EXPECT_EQ(error_of([] { pr::default_profile_id(); }), "default_profile 指向不存在的 profile: None");
}

TEST_F(Profiles, BrokenDocuments) {
  // The fixture only names the file, and remove returns false without throwing if there is nothing
  // to delete, so the step holds either way.
  std::filesystem::remove(doc_);
  EXPECT_EQ(error_of([] { pr::load(); }), "出版规范文件读不到: " + doc_.string());
  write_raw("{\"profiles\": ");
  // Only the beginning is compared, because the rest of the message is the parser's own text.
  EXPECT_EQ(error_of([] { pr::list_profiles(); }).rfind("出版规范文件不是合法 JSON（" + doc_.string() + "）: ", 0), 0u);
  // Well-formed JSON, but 1e999 is beyond the range of a double. It must end in the same error as
  // broken syntax, not as a stray parser exception.
  write_raw("{\"profiles\": {\"a\": {\"min_raster_dpi\": 1e999}}}");
  EXPECT_EQ(error_of([] { pr::load("a"); }).rfind("出版规范文件不是合法 JSON", 0), 0u);
  // This parses, so it gets past the JSON error and fails on the shape: profiles has to be an
  // object.
  write_raw("{\"profiles\": []}");
  EXPECT_EQ(error_of([] { pr::all_profile_ids(); }), "出版规范文件缺少 profiles 对象: " + doc_.string());
}

TEST_F(Profiles, JournalMergeKeepsIdentityAndMergesOneLevel) {
  write(Json{{"default_profile", "b"}, {"profiles", Json{{"b", complete("b")}}}});
  // Mixes the kinds of key a merge treats differently: deep ones (widths_mm, severity), ones
  // replaced whole (line_widths_pt, palette_policy), identity that must not take effect, and a key
  // the base lacks.
  Json over{{"widths_mm", Json{{"double", 180}}},
            {"line_widths_pt", Json::array({0.3})},
            {"profile_id", "evil"},
            {"version", "9"},
            {"severity", Json{{"overlap", "error"}}},
            {"palette_policy", Json{{"url", "u"}}},
            {"new_key", 1}};
  Json m = pr::load("b", over);
  // Only double changes; single and the tolerance survive from the base, which a whole replacement
  // would have lost.
  EXPECT_EQ(m["widths_mm"], (Json{{"single", 89}, {"double", 180}, {"tolerance_mm", 0.5}}));
  EXPECT_EQ(m["line_widths_pt"], Json::array({0.3}));
  EXPECT_EQ(m["profile_id"], "b");
  EXPECT_EQ(m["version"], "1");
  EXPECT_EQ(m["severity"], (Json{{"page-width", "error"}, {"font-too-small", "suggestion"}, {"overlap", "error"}}));
  EXPECT_EQ(m["palette_policy"], (Json{{"url", "u"}}));
  EXPECT_EQ(m["new_key"], 1);
  EXPECT_EQ(m["derived_from"], "b");
  // The override is recorded as it was given, including the id and version that had no effect on
  // the profile.
  EXPECT_EQ(m["journal"], over);
  Json s = pr::stamp(m);
  EXPECT_EQ(s, (Json{{"profile_id", "b"}, {"profile_version", "1"}, {"label", "L b"}, {"journal", over}, {"derived_from", "b"}}));
  EXPECT_EQ(pr::stamp(pr::load("b")), (Json{{"profile_id", "b"}, {"profile_version", "1"}, {"label", "L b"}}));

  // The base is never changed by a merge; an empty override loads the base.
  Json base = complete("b");
  pr::merge_journal(base, over);
  EXPECT_EQ(base, complete("b"));
  // An empty object counts as no override, so load returns the plain profile without derived_from.
  EXPECT_FALSE(pr::load("b", Json::object()).contains("derived_from"));
  // A non-empty array is truthy and therefore reaches the object test, unlike the empty override
  // above.
  EXPECT_EQ(error_of([] { pr::load("b", Json::array({1})); }), "journal 覆盖必须是对象");
  // The base is sound and the width of 5 lies below the minimum of 10, so only the second
  // validation in load can catch this.
  Json bad{{"page_columns", Json::array({Json{{"id", "a"}, {"label", Json{{"zh", "甲"}, {"en", "A"}}}, {"width_mm", 5}}})}};
  EXPECT_EQ(error_of([&] { pr::load("b", bad); }), "profile b 的 page_columns[0].width_mm 必须在 10–1000 mm 内");
}

TEST_F(Profiles, PageColumnsAndSeverities) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::vector<std::pair<std::string, double>> want;
  };
  // Has no qualifier, so the "exact" expected below must have been filled in by
  // derive_page_columns.
  const Json col{{"id", "wide"}, {"label", Json{{"zh", "宽"}, {"en", "Wide"}}}, {"width_mm", 120}};
  const Case cases[] = {
      {"derived", [](Json&) {}, {{"single", 89}, {"double", 183}}},
      {"empty list derives", [](Json& p) { p["page_columns"] = Json::array(); }, {{"single", 89}, {"double", 183}}},
      {"own list wins", [&](Json& p) { p["page_columns"] = Json::array({col, 3}); }, {{"wide", 120}}},
      {"null double", [](Json& p) { p["widths_mm"]["double"] = nullptr; }, {{"single", 89}}},
      {"neither", [](Json& p) { p["widths_mm"] = Json::object(); }, {}},
  };
  for (const auto& c : cases) {
    Json p = complete("p");
    c.edit(p);
    // Called without validation, which is why the list holding the number 3 gives one column
    // instead of an error.
    Json cols = pr::derive_page_columns(p);
    ASSERT_EQ(cols.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < cols.size(); ++i) {
      EXPECT_EQ(cols[i]["id"], c.want[i].first) << c.name;
      EXPECT_EQ(cols[i]["width_mm"].get<double>(), c.want[i].second) << c.name;
      EXPECT_EQ(cols[i]["qualifier"], "exact") << c.name;
      EXPECT_TRUE(cols[i]["label"].contains("zh")) << c.name;
    }
  }
  Json p = complete("p");
  EXPECT_EQ(pr::severity_of(p, "page-width"), "error");
  EXPECT_EQ(pr::severity_of(p, "never-rated"), "warn");
  // validate would refuse this value; severity_of is asked directly and must fall back to warn
  // rather than pass it on.
  p["severity"]["page-width"] = "fatal";
  EXPECT_EQ(pr::severity_of(p, "page-width"), "warn");
}

// Uses plain TEST because it must read the shipped document, not one from the fixture. The
// resources folder has to be found beside or above the test executable, otherwise reading the ids
// throws.
TEST(ShippedProfiles, EveryProfileLoadsAndTheBaseIsUnlisted) {
  SavedEnv env({"QUORVEL_PROFILES_FILE"});
  setenv("QUORVEL_PROFILES_FILE", "   ", 1);  // blanks are ignored
  EXPECT_EQ(pr::profiles_path().filename(), "publication.json");
  // Loading validates, so this checks each shipped profile in full, the unlisted ones included.
  for (const auto& id : pr::all_profile_ids()) EXPECT_EQ(pr::load(id)["profile_id"], id);
  bool base_listed = false;
  for (const auto& s : pr::list_profiles()) base_listed |= s["profile_id"] == "journal-base-v1";
  EXPECT_FALSE(base_listed);
  // Holds only while the shipped default is itself listed; were it hidden, another profile would
  // come first.
  EXPECT_EQ(pr::list_profiles()[0]["profile_id"], pr::default_profile_id());
  // Every profile offered for export names its default formats.
  for (const auto& s : pr::list_profiles())
    EXPECT_FALSE(pr::load(s["profile_id"].get<std::string>())["preferred_formats"]["export_default"].empty());
}

}  // namespace
}  // namespace quorvel::testing
