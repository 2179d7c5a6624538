#include "quorvel/publication/profilestore.h"

#include "core/atomicio.h"
#include "quorvel/base/testenv.h"
#include "quorvel/publication/profiles.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <system_error>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
namespace ps = quorvel::profilestore;

Json spec(const std::string& id, double base_pt = 9, double floor = 7, double strict = 8) {
  return Json{{"profile_id", id},
              {"version", "3"},
              {"label", "Spec " + id},
              {"widths_mm", Json{{"single", 89}, {"double", 183}}},
              {"allowed_aspect_ratios", Json::array()},
              {"font_family", Json{{"latin", "Liberation Sans"}}},
              {"cjk_fallback", Json{{"required", false}}},
              {"default_font_size_pt", base_pt},
              {"min_effective_font_size_pt", strict},
              {"absolute_min_font_size_pt", floor},
              {"min_raster_dpi", 300},
              {"preferred_formats", Json{{"export_default", Json::array({"pdf"})}}},
              {"line_widths_pt", Json::array({0.5})},
              {"axis_policy", Json{{"tick_direction", "in"}, {"frame_linewidth_pt", Json::array({0.75, 1})}}},
              {"legend_policy", Json{{"frame", false}, {"min_font_size_pt", 6}, {"max_font_size_pt", 8}}},
              {"palette_policy", Json::object()},
              {"text_weight_policy", Json{{"title", "bold"}, {"axis_label", "heavy"}}},
              {"severity", Json::object()}};
}

std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ps::ProfileStoreError& e) {
    return e.code();
  } catch (const Error& e) {
    return "other:" + e.code();
  }
  return "ok";
}

class Store : public TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    doc_ = root_ / "publication.json";
    setenv("QUORVEL_PROFILES_FILE", doc_.c_str(), 1);
    Json base = spec("base");
    base["listed"] = false;
    write_doc(Json{{"default_profile", "house"}, {"profiles", Json{{"house", spec("house")}, {"base", base}}}});
  }
  void TearDown() override {
    ps::set_file_reader_for_testing(nullptr);
    unsetenv("QUORVEL_PROFILES_FILE");
    TempFolders::TearDown();
  }
  void write_doc(const Json& doc) { std::ofstream(doc_, std::ios::binary) << core::dump_json(doc); }
  static void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::vector<std::string> backups() {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(ps::backup_dir(), ec)) return out;
    for (const auto& e : fs::directory_iterator(ps::backup_dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static size_t user_count(const std::string& kind) {
    size_t n = 0;
    for (const Json& r : ps::list_profiles(kind)) n += r["built_in"] == false;
    return n;
  }
  fs::path doc_;
};

TEST_F(Store, BuiltinStyleFollowsTheDefaultRuleProfile) {
  struct Case {
    double base, floor, strict, ticks, legend;
  };
  for (const Case c : {Case{9, 7, 8, 8, 8}, Case{9, 7, 7.2, 7.5, 7.5}, Case{7, 7, 8, 7, 7}, Case{9, 4, 5, 5, 6}}) {
    write_doc(Json{{"default_profile", "house"}, {"profiles", Json{{"house", spec("house", c.base, c.floor, c.strict)}}}});
    Json r = ps::builtins("style")[0];
    EXPECT_EQ(r["id"], "builtin-default-style");
    EXPECT_EQ(r["version"], "3");
    const Json& el = r["data"]["element"];
    for (const char* role : {"text", "title", "axis_label"}) EXPECT_EQ(el[role]["fontsize"].get<double>(), c.base);
    EXPECT_EQ(el["ticks"]["fontsize"].get<double>(), c.ticks) << c.strict;
    EXPECT_EQ(el["legend"]["fontsize"].get<double>(), c.legend) << c.strict;
    EXPECT_EQ(el["legend_text"]["fontfamily"], "Liberation Sans");
    EXPECT_EQ(el["title"]["weight"], "bold");
    EXPECT_FALSE(el["axis_label"].contains("weight"));  // "heavy" is no weight
    EXPECT_EQ(el["axes"]["spine_linewidth"].get<double>(), 0.75);
    EXPECT_EQ(el["ticks"]["direction"], "in");
    EXPECT_EQ(el["legend"]["frameon"], false);
    EXPECT_EQ(r["data"]["derived_from_spec"], "house");
    EXPECT_EQ(r["data"]["annotation"]["sizePt"].get<double>(), c.base);
  }
  // A broken document leaves an empty style and no built-in rule profiles.
  write_doc(Json{{"profiles", Json::array()}});
  EXPECT_TRUE(ps::builtins("spec").empty());
  EXPECT_EQ(ps::builtins("style")[0]["data"]["element"], Json::object());
}

TEST_F(Store, CreatingNamesIdsAndCleaning) {
  Json a = ps::create_profile("style", Json{{"foo", 1}}, "Lab");
  Json b = ps::create_profile("style", Json{{"foo", 1}, {"extra", Json{{"bar", 2}}}}, "  Lab  ");
  Json c = ps::create_profile("style", Json::object(), "Lab");
  EXPECT_EQ(a["display_name"], "Lab");
  EXPECT_EQ(b["display_name"], "Lab (2)");
  EXPECT_EQ(c["display_name"], "Lab (3)");
  EXPECT_EQ(a["warnings"], Json::array({"unmapped_field:foo"}));
  EXPECT_EQ(b["warnings"], Json::array({"unmapped_field:bar", "unmapped_field:foo"}));
  EXPECT_EQ(b["data"]["extra"], (Json{{"bar", 2}, {"foo", 1}}));
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_TRUE(a["id"].get<std::string>().rfind("style-", 0) == 0);
  EXPECT_EQ(ps::create_profile("style", nullptr, "   ")["display_name"], "未命名");
  EXPECT_EQ(ps::create_profile("style", nullptr, "默认样式")["display_name"], "默认样式 (2)");  // built-in names count

  Json palette = Json::array();
  for (int i = 0; i < 40; ++i) palette.push_back("#00000" + std::to_string(i % 10));
  Json styled = ps::create_profile("style",
                                   Json{{"palette", palette},
                                        {"element", Json{{"title", Json{{"fontsize", 9}}}, {"bad", 3}}},
                                        {"background", std::string(40, 'x')},
                                        {"pt_basis", "screen"},
                                        {"page", "not an object"}},
                                   "P");
  EXPECT_EQ(styled["data"]["palette"].size(), 32u);
  EXPECT_EQ(styled["data"]["element"], (Json{{"title", Json{{"fontsize", 9}}}}));
  EXPECT_EQ(styled["data"]["background"].get<std::string>().size(), 32u);
  EXPECT_FALSE(styled["data"].contains("pt_basis"));
  EXPECT_FALSE(styled["data"].contains("page"));
  EXPECT_TRUE(styled["warnings"].empty());

  Json s = ps::create_profile("spec", spec("someone-else"), "Mine");
  EXPECT_EQ(s["data"]["profile_id"], s["id"]);
  EXPECT_EQ(code_of([] { ps::create_profile("spec", Json{{"profile_id", "x"}}, "Broken"); }), "profile_bad_spec");
  EXPECT_EQ(code_of([] { ps::create_profile("style", Json{{"element", 3}}, "E"); }), "profile_bad_style");
  EXPECT_EQ(code_of([] { ps::create_profile("style", Json::array(), "E"); }), "profile_bad_data");
  EXPECT_EQ(code_of([] { ps::create_profile("font", Json::object(), "E"); }), "profile_bad_kind");

  // The listing: built-ins, then the user's newest first.
  Json list = ps::list_profiles("style");
  EXPECT_EQ(list[0]["id"], "builtin-default-style");
  EXPECT_EQ(list[0]["built_in"], true);
  EXPECT_EQ(list[0]["read_only"], true);
  Json spec_list = ps::list_profiles("spec");
  ASSERT_EQ(spec_list.size(), 2u);  // the unlisted base has no record
  EXPECT_EQ(spec_list[0]["id"], "house");
  EXPECT_EQ(spec_list[0]["is_default"], true);
  EXPECT_EQ(spec_list[0]["name_key"], "builtin.spec.house");
}

TEST_F(Store, TheTwoHundredAndFirstCreateIsRefused) {
  for (int i = 0; i < ps::MAX_USER_PROFILES; ++i) ps::create_profile("style", nullptr, "S");
  EXPECT_EQ(code_of([] { ps::create_profile("style", nullptr, "S"); }), "profile_limit_reached");
  EXPECT_EQ(user_count("style"), 200u);
  EXPECT_EQ(user_count("spec"), 0u);
}

TEST_F(Store, UpdatesAdvanceTheRevisionAndRefuseStaleOnes) {
  Json r = ps::create_profile("style", nullptr, "A");
  Json first = ps::update_profile("style", r["id"], Json{{"display_name", "B"}}, 1);
  EXPECT_EQ(first["revision"], 2);
  EXPECT_EQ(first["display_name"], "B");
  try {
    ps::update_profile("style", r["id"], Json{{"display_name", "C"}}, 1);
    ADD_FAILURE() << "stale revision accepted";
  } catch (const ps::RevisionConflict& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.current()["display_name"], "B");
    EXPECT_EQ(e.current()["revision"], 2);
    EXPECT_EQ(e.message(), "这条配置已被改过（磁盘上是第 2 版）");
  }
  Json empty = ps::update_profile("style", r["id"], Json::object(), 2);
  EXPECT_EQ(empty["revision"], 3);
  EXPECT_GE(empty["updated_at"].get<long long>(), first["updated_at"].get<long long>());
  Json renamed = ps::update_profile("style", r["id"], Json{{"display_name", "B"}}, std::nullopt);
  EXPECT_EQ(renamed["display_name"], "B");  // its own name is not taken
  EXPECT_EQ(code_of([&] { ps::update_profile("style", r["id"], Json{{"display_name", " "}}, 4); }), "name_missing");
  EXPECT_EQ(code_of([] { ps::update_profile("style", "builtin-default-style", Json::object(), 1); }),
            "profile_read_only");
  EXPECT_EQ(code_of([] { ps::update_profile("style", "style-none", Json::object(), 1); }), "profile_not_found");
  Json data = ps::update_profile("style", r["id"], Json{{"data", Json{{"zz", 1}}}}, 4);
  EXPECT_EQ(data["warnings"], Json::array({"unmapped_field:zz"}));
}

TEST_F(Store, DeleteDuplicateAndReset) {
  EXPECT_EQ(code_of([] { ps::delete_profile("style", "builtin-default-style"); }), "profile_read_only");
  EXPECT_EQ(code_of([] { ps::delete_profile("style", "nope"); }), "profile_not_found");
  Json copy = ps::duplicate_profile("style", "builtin-default-style");
  EXPECT_EQ(copy["display_name"], "默认样式 副本");
  EXPECT_EQ(copy["derived_from"], "builtin-default-style");
  Json builtin_data = ps::builtins("style")[0]["data"];
  EXPECT_EQ(copy["data"], builtin_data);
  ps::update_profile("style", copy["id"], Json{{"data", Json{{"element", Json::object()}}}}, 1);
  Json reset = ps::reset_profile("style", copy["id"]);
  EXPECT_EQ(reset["data"], builtin_data);
  EXPECT_EQ(reset["revision"], 3);
  EXPECT_EQ(code_of([] { ps::reset_profile("style", "builtin-default-style"); }), "profile_read_only");

  Json copy_of_copy = ps::duplicate_profile("style", copy["id"], std::string("Again"));
  EXPECT_EQ(copy_of_copy["display_name"], "Again");
  EXPECT_EQ(code_of([&] { ps::reset_profile("style", copy_of_copy["id"]); }), "profile_no_origin");

  // Without an origin, a rule profile resets to the default built-in.
  Json own = ps::create_profile("spec", spec("x", 12), "Own");
  Json back = ps::reset_profile("spec", own["id"]);
  EXPECT_EQ(back["data"]["default_font_size_pt"].get<double>(), 9);
  EXPECT_EQ(back["data"]["profile_id"], own["id"]);

  ps::delete_profile("style", copy["id"]);
  EXPECT_FALSE(ps::get_profile("style", copy["id"]));
  EXPECT_TRUE(ps::get_profile("style", copy_of_copy["id"]));
}

TEST_F(Store, ExportAndImport) {
  Json r = ps::create_profile("style", Json{{"foo", 1}}, "Lab");
  Json env = ps::export_profile("style", r["id"]);
  EXPECT_EQ(env["format"], "quorvel.profile");
  EXPECT_EQ(env["schema"], 1);
  Json again = ps::import_profile(std::string_view(core::dump_json(env)), std::string("style"));
  EXPECT_NE(again["id"], r["id"]);
  EXPECT_EQ(again["display_name"], "Lab (2)");
  EXPECT_EQ(again["derived_from"], "");
  EXPECT_EQ(code_of([&] { ps::import_profile(std::string_view(core::dump_json(env)), std::string("spec")); }),
            "profile_bad_kind");
  Json builtin_env = ps::export_profile("spec", "house");
  EXPECT_EQ(ps::import_profile(builtin_env, std::nullopt)["kind"], "spec");

  struct Case {
    std::string raw;
    const char* code;
  };
  auto with = [&](const char* key, const Json& v) {
    Json e = env;
    if (v.is_discarded()) e.erase(key);
    else e[key] = v;
    return core::dump_json(e);
  };
  const Case cases[] = {
      {"\xff\xfe", "profile_bad_json"},
      {"{\"a\": 1e999}", "profile_bad_json"},
      {"[1]", "profile_bad_payload"},
      {with("format", "other"), "profile_bad_format"},
      {with("schema", 2), "profile_bad_schema"},
      {with("schema", true), "profile_bad_schema"},
      {with("schema", 1.0), "profile_bad_schema"},
      {with("kind", "font"), "profile_bad_kind"},
      {with("display_name", "  "), "name_missing"},
      {with("data", nullptr), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of([&] { ps::import_profile(std::string_view(c.raw)); }), c.code) << c.raw;

  // Exactly the limit is taken; one byte more is refused unread.
  std::string text = core::dump_json(env);
  text.insert(text.size() - 1, std::string(ps::MAX_IMPORT_BYTES - text.size(), ' '));
  ASSERT_EQ(text.size(), ps::MAX_IMPORT_BYTES);
  EXPECT_EQ(code_of([&] { ps::import_profile(std::string_view(text)); }), "ok");
  text.insert(text.size() - 1, " ");
  EXPECT_EQ(code_of([&] { ps::import_profile(std::string_view(text)); }), "profile_too_large");
}

// Whatever a store file holds, no stored record is ever lost: damaged files
// are moved aside before anything replaces them, and files that cannot be
// read now, or that a newer build wrote, are never written over.
TEST_F(Store, DamagedAndUnreadableFilesLoseNoRecord) {
  const fs::path styles = ps::store_path("style"), specs = ps::store_path("spec");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    size_t listed;            // user records listed
    const char* create_code;  // outcome of one create
    bool original_kept;       // the original bytes are still at the path
    const char* backup_prefix;  // a file of that name in backup/, or empty
  };
  const std::string garbage = "{\"schema\": 1, \"profiles\": [";
  const std::string one_record =
      "{\"schema\": 1, \"kind\": \"style\", \"profiles\": [{\"id\": \"style-1\", \"data\": {}}, {\"id\": \"style-1\", "
      "\"data\": {\"x\": 1}}, {\"id\": \"bad id\", \"data\": {}}]}";
  const Case cases[] = {
      {"absent", [] {}, 0, "ok", false, ""},
      {"garbage is moved aside", [&] { put(styles, garbage); }, 0, "ok", false, "styles-unparsable-"},
      {"no profiles array", [&] { put(styles, "{\"schema\": 1}"); }, 0, "ok", false, "styles-malformed-"},
      {"duplicates and bad ids are dropped", [&] { put(styles, one_record); }, 1, "ok", false, ""},
      {"newer schema is left alone", [&] { put(styles, "{\"schema\": 2, \"profiles\": [{\"id\": \"style-9\", \"data\": {}}]}"); },
       0, "profile_store_unsupported_schema", true, ""},
      {"missing schema is moved aside first",
       [&] { put(styles, "{\"profiles\": [{\"id\": \"style-9\", \"data\": {}}]}"); }, 0, "ok", false, "styles-badschema-"},
      {"text schema is moved aside first",
       [&] { put(styles, "{\"schema\": \"1\", \"profiles\": [{\"id\": \"style-9\", \"data\": {}}]}"); }, 0, "ok", false,
       "styles-badschema-"},
      {"a folder in its place cannot be read", [&] { fs::create_directories(styles / "x"); }, 0,
       "profile_store_unavailable", true, ""},
      {"EACCES",
       [&] {
         put(styles, one_record);
         ps::set_file_reader_for_testing([](const fs::path& p) -> std::string {
           if (p.filename() == "styles.json") throw std::system_error(EACCES, std::generic_category(), p.string());
           return atomicio::read_file(p);
         });
       },
       0, "profile_store_unavailable", true, ""},
      {"EIO",
       [&] {
         put(styles, one_record);
         ps::set_file_reader_for_testing([](const fs::path& p) -> std::string {
           if (p.filename() == "styles.json") throw std::system_error(EIO, std::generic_category(), p.string());
           return atomicio::read_file(p);
         });
       },
       0, "profile_store_unavailable", true, ""},
      {"garbage that cannot be moved aside",
       [&] {
         put(styles, garbage);
         put(ps::backup_dir(), "a file where the backup folder should be");
       },
       0, "profile_store_unavailable", true, ""},
      {"a fractional schema is moved aside first", [&] { put(styles, "{\"schema\": 7.5, \"profiles\": []}"); }, 0,
       "ok", false, "styles-badschema-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(ps::store_dir(), ec);
    ps::set_file_reader_for_testing(nullptr);
    c.arrange();
    std::string before;
    if (fs::is_regular_file(styles)) before = atomicio::read_file(styles);
    EXPECT_EQ(user_count("style"), c.listed);
    EXPECT_EQ(code_of([] { ps::create_profile("style", nullptr, "New"); }), c.create_code);
    EXPECT_EQ(code_of([] { ps::import_profile(ps::export_profile("style", "builtin-default-style")); }), c.create_code);
    if (c.original_kept) {
      if (!before.empty()) EXPECT_EQ(atomicio::read_file(styles), before);
      else EXPECT_TRUE(fs::is_directory(styles));
    }
    bool found = !*c.backup_prefix;
    for (const auto& b : backups()) found |= *c.backup_prefix && b.rfind(c.backup_prefix, 0) == 0;
    EXPECT_TRUE(found) << "no backup " << c.backup_prefix;
    if (*c.backup_prefix) {
      // The moved file holds the original bytes, and the store still works.
      for (const auto& b : backups())
        if (b.rfind(c.backup_prefix, 0) == 0) EXPECT_EQ(atomicio::read_file(ps::backup_dir() / b), before);
      EXPECT_EQ(user_count("style"), 2u);
    }
    EXPECT_EQ(user_count("spec"), 0u);  // the other kind is untouched
  }
  (void)specs;
}

TEST_F(Store, LegacyStylesMoveOnce) {
  const fs::path legacy = ps::legacy_styles_path();
  put(legacy, core::dump_json(Json{
                  {"styles", Json::array({Json{{"name", "Old A"}, {"id", "old-a"}, {"element", Json::object()}},
                                          Json{{"name", ""}, {"element", Json::object()}},
                                          Json{{"name", "默认样式"}, {"zz", 1}}, 3})}}));
  Json report = ps::migrate_legacy_styles();
  EXPECT_EQ(report["migrated"], 2);
  EXPECT_EQ(report["skipped"], 2);
  EXPECT_EQ(report["warnings"], Json::array({"legacy_unnamed", "unmapped_field:zz"}));
  EXPECT_TRUE(fs::is_regular_file(report["backup"].get<std::string>()));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(ps::get_profile("style", "old-a"));
  bool renamed = false;
  for (const Json& r : ps::list_profiles("style")) renamed |= r["display_name"] == "默认样式 (2)";
  EXPECT_TRUE(renamed);
  Json second = ps::migrate_legacy_styles();
  EXPECT_EQ(second, (Json{{"migrated", 0}, {"skipped", 0}, {"warnings", Json::array()}, {"backup", ""}}));

  put(legacy, "not json");
  EXPECT_EQ(ps::migrate_legacy_styles()["warnings"], Json::array({"legacy_unparsable"}));
  EXPECT_FALSE(fs::exists(legacy));
  // A store of a newer build keeps the legacy file where it is.
  put(legacy, "{\"styles\": [{\"name\": \"X\"}]}");
  put(ps::store_path("style"), "{\"schema\": 2, \"profiles\": []}");
  EXPECT_EQ(code_of([] { ps::migrate_legacy_styles(); }), "profile_store_unsupported_schema");
  EXPECT_TRUE(fs::exists(legacy));
}

TEST_F(Store, ResolvingRuleProfiles) {
  EXPECT_EQ(ps::resolve_spec()["profile_id"], "house");
  EXPECT_EQ(ps::resolve_spec("base")["profile_id"], "base");  // unlisted built-ins resolve
  Json over{{"widths_mm", Json{{"double", 170}}}};
  Json merged = ps::resolve_spec("house", over);
  EXPECT_EQ(merged["derived_from"], "house");
  EXPECT_EQ(merged["widths_mm"]["double"], 170);
  EXPECT_EQ(code_of([] { ps::resolve_spec("house", Json::array({1})); }), "profile_bad_journal");

  Json own = ps::create_profile("spec", spec("x"), "Own");
  const std::string id = own["id"];
  Json r = ps::resolve_spec(id, over);
  EXPECT_EQ(r["profile_id"], id);
  EXPECT_EQ(r["derived_from"], id);
  EXPECT_EQ(r["journal"], over);
  EXPECT_EQ(r["min_raster_dpi"], 300);
  ps::delete_profile("spec", id);
  EXPECT_EQ(code_of([&] { ps::resolve_spec(id); }), "profile_not_found");
}

// Two engine processes sharing one data folder create records at the same
// time; every record of both survives.
TEST_F(Store, ConcurrentProcessesLoseNoRecord) {
  constexpr int kChildren = 4, kEach = 25;
  std::vector<pid_t> kids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      for (int i = 0; i < kEach; ++i) {
        try {
          ps::create_profile("style", Json{{"child", c}}, "C" + std::to_string(c));
        } catch (...) {
          status = 1;
        }
      }
      _exit(status);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(user_count("style"), static_cast<size_t>(kChildren * kEach));
  std::set<std::string> names;
  for (const Json& r : ps::list_profiles("style")) names.insert(r["display_name"].get<std::string>());
  EXPECT_EQ(names.size(), static_cast<size_t>(kChildren * kEach + 1));
}

}  // namespace
}  // namespace quorvel::testing
