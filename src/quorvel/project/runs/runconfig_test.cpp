// The run-configuration store on real files: tokens kept exactly, the
// token and wire limits, references reused and kept apart, secrets held in
// the process only, the read rules of a damaged or newer store, eviction,
// the launch-record check and the capture history.
#include "quorvel/project/runs/runconfig.h"

#include <sys/stat.h>

#include "core/atomicio.h"
#include "core/json.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

namespace quorvel::runconfig {
namespace {

std::string reason_of(const std::function<void()>& fn, std::string* code = nullptr) {
  try {
    fn();
  } catch (const http::RunConfigError& e) {
    if (code) *code = e.code();
    return e.reason();
  }
  return "";
}

class RunConfigStore : public testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    fs::create_directories(proj());
    forget_secrets();
  }
  void TearDown() override {
    forget_secrets();
    TempFolders::TearDown();
  }
  fs::path proj() const { return root_ / "proj"; }
  Json stored() const { return core::parse_json(atomicio::read_file(store_path(proj()))); }
  void write_raw(const std::string& text) const {
    fs::create_directories(store_path(proj()).parent_path());
    atomicio::write_bytes(store_path(proj()), text);
  }
};

TEST_F(RunConfigStore, TokensAreKeptExactlyAndRefusedWhole) {
  const Json tokens = Json::array({"--sample", "A B", "", "-3", "--", "中文", "-3"});
  auto c = put(proj(), "fig.py", tokens);
  ASSERT_TRUE(c);
  EXPECT_TRUE(valid_reference(Json(c->id)));
  EXPECT_EQ(get(proj(), c->id, std::string("fig.py")).argv, (Tokens{"--sample", "A B", "", "-3", "--", "中文", "-3"}));
  // The file: one line, owner-only in an owner-only folder, tokens as given.
  const std::string text = atomicio::read_file(store_path(proj()));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(store_path(proj()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store_path(proj()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(stored()["version"], 1);
  EXPECT_EQ(stored()["configs"][c->id]["argv"], tokens);
  EXPECT_EQ(stored()["configs"][c->id]["source"], "user");

  // Limits and refusals, each with its reason; nothing is registered.
  Json many = Json::array();
  for (int i = 0; i < 256; ++i) many.push_back("x");
  std::string han2730;
  for (int i = 0; i < 2730; ++i) han2730 += "图";
  EXPECT_EQ(argv_wire({han2730}).size(), 16384u);
  EXPECT_EQ(argv_wire({"\xF0\x9F\x98\x80"}).size(), 4u + 12u);
  EXPECT_EQ(argv_wire({"\"\\"}).size(), 4u + 4u);
  struct Case {
    Json argv;
    std::string reason;
  } cases[] = {
      {Json("--sample A"), "not_a_list"},
      {Json::array({"a", 1}), "not_a_string"},
      {many, ""},
      {[&] { Json m = many; m.push_back("x"); return m; }(), "too_many_tokens"},
      {Json::array({std::string(32769, 'a')}), "too_long"},
      {Json::array({std::string("a\0b", 3)}), "nul_character"},
      {Json::array({han2730}), ""},
      {Json::array({han2730 + "图"}), "too_long"},
  };
  for (const auto& k : cases) {
    std::string code;
    EXPECT_EQ(reason_of([&] { validate_argv(k.argv); }, &code), k.reason) << k.argv.dump().substr(0, 60);
    if (!k.reason.empty()) {
      EXPECT_EQ(code, "invalid_argv");
      EXPECT_EQ(reason_of([&] { put(proj(), "other.py", k.argv); }), k.reason);
    }
  }
  EXPECT_TRUE(configs_of(proj(), "other.py").empty());
}

TEST_F(RunConfigStore, ReferencesReusedSecretsAndLookups) {
  // Nothing to register: no file at all.
  EXPECT_FALSE(put(proj(), "a.py", Json(nullptr)));
  EXPECT_FALSE(selection_for(proj(), "a.py", Json::array()));
  EXPECT_FALSE(fs::exists(store_path(proj())));
  EXPECT_EQ(reason_of([&] { get(proj(), "rc_0123456789ab"); }), "not_on_this_machine");
  EXPECT_TRUE(configs_of(proj(), "a.py").empty());

  const Json argv = Json::array({"--n", "3"});
  auto first = put(proj(), "a.py", argv);
  const auto written = fs::last_write_time(store_path(proj()));
  const std::string bytes = atomicio::read_file(store_path(proj()));
  auto again = put(proj(), "a.py", argv, false, "mcp");
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->source, "user");
  EXPECT_EQ(atomicio::read_file(store_path(proj())), bytes);
  EXPECT_EQ(fs::last_write_time(store_path(proj())), written);

  auto secret = put(proj(), "a.py", argv, true);
  EXPECT_NE(secret->id, first->id);
  EXPECT_TRUE(stored()["configs"][secret->id]["argv"].is_null());
  EXPECT_EQ(selection(proj(), secret->id).argv, (Tokens{"--n", "3"}));
  EXPECT_EQ(put(proj(), "a.py", argv, true)->id, secret->id);

  std::string code;
  EXPECT_EQ(reason_of([&] { get(proj(), "abc"); }, &code), "malformed_reference");
  EXPECT_EQ(code, "run_config_missing");
  EXPECT_EQ(reason_of([&] { get(proj(), "rc_ffffffffffff"); }), "not_on_this_machine");
  EXPECT_EQ(reason_of([&] { get(proj(), first->id, std::string("b.py")); }), "script_mismatch");

  // A restart forgets the tokens of the sensitive one.
  forget_secrets();
  auto listed = configs_of(proj(), "a.py");
  ASSERT_EQ(listed.size(), 2u);
  put(proj(), "b.py", Json::array({"--b"}));
  auto executable = executable_config_ids(proj());
  EXPECT_EQ(executable.size(), 2u);
  EXPECT_EQ(executable["a.py"], std::vector<std::string>{first->id});
  for (const auto& c : listed)
    if (c.id == secret->id) {
      EXPECT_FALSE(c.executable());
      EXPECT_TRUE(c.public_view()["argv_count"].is_null());
    }
  EXPECT_EQ(reason_of([&] { get(proj(), secret->id, std::string("a.py")); }, &code), "secret_not_kept");
  EXPECT_EQ(code, "run_config_secret_missing");
  // Another script's reference is a mismatch before it is a missing secret.
  EXPECT_EQ(reason_of([&] { get(proj(), secret->id, std::string("b.py")); }), "script_mismatch");
  auto re_entered = put(proj(), "a.py", argv, true);
  EXPECT_NE(re_entered->id, secret->id);

  // The default follows commits; it is read back as a selection.
  commit_success(proj(), "a.py", std::nullopt, first->id, true);
  EXPECT_EQ(default_selection(proj(), "a.py")->config_id, first->id);
  commit_success(proj(), "a.py", std::nullopt, std::nullopt, true);
  EXPECT_FALSE(default_selection(proj(), "a.py"));
}

TEST_F(RunConfigStore, ReadRulesOfDamagedAndNewerStores) {
  const std::string cfg = R"("rc_0123456789ab":{"script":"a.py","argv":["x"],"sensitive":false,"source":"user","created_at":1})";
  // A newer format: every operation refuses, put included, and the bytes stay.
  const std::string newer = R"({"version":2,"configs":{)" + cfg + "}}";
  write_raw(newer);
  const std::vector<std::function<void()>> ops = {
      [&] { get(proj(), "rc_0123456789ab"); },
      [&] { configs_of(proj(), "a.py"); },
      [&] { put(proj(), "a.py", Json::array({"y"})); },
      [&] { set_default(proj(), "a.py", std::string("rc_0123456789ab")); },
      [&] { default_selection(proj(), "a.py"); },
      [&] { launch_record(proj(), "a.py"); },
      [&] { set_launch_record(proj(), "a.py", Json::object()); },
      [&] { configured_only_stems(proj(), "a.py"); },
  };
  for (const auto& op : ops) {
    std::string code;
    EXPECT_EQ(reason_of(op, &code), "newer_format");
    EXPECT_EQ(code, "run_config_unsupported");
  }
  record_captures(proj(), "a.py", {"s"}, "");
  commit_success(proj(), "a.py", std::nullopt);
  EXPECT_EQ(atomicio::read_file(store_path(proj())), newer);
  // The version is tested before the structure: a newer store whose
  // sections this format cannot read is still newer, not damaged.
  const std::string newer_shape = R"({"version":3,"configs":[1],"defaults":"x"})";
  write_raw(newer_shape);
  EXPECT_EQ(reason_of([&] { put(proj(), "a.py", Json::array({"y"})); }), "newer_format");
  EXPECT_EQ(atomicio::read_file(store_path(proj())), newer_shape);

  // Damaged in ways that make the whole store unreadable.
  const std::string many = [] {
    std::string s = "[";
    for (int i = 0; i < 257; ++i) s += std::string(i ? "," : "") + "\"x\"";
    return s + "]";
  }();
  for (const std::string& bad :
       {std::string(R"({"version":true})"), std::string(R"({"version":1.0})"), std::string(R"({"version":0})"),
        std::string(R"({"version":1,"defaults":{"a.py":5}})"),
        std::string(R"({"configs":{"rc_0123456789ab":{"script":"a.py","argv":[],"sensitive":false,"source":"user","created_at":1}}})"),
        R"({"configs":{"rc_0123456789ab":{"script":"a.py","argv":)" + many +
            R"(,"sensitive":false,"source":"user","created_at":1}}})",
        std::string("{damaged"), std::string("[1]")}) {
    write_raw(bad);
    std::string code;
    EXPECT_EQ(reason_of([&] { configs_of(proj(), "a.py"); }, &code), "malformed_store") << bad.substr(0, 80);
    EXPECT_EQ(code, "run_config_unreadable");
    EXPECT_EQ(reason_of([&] { put(proj(), "a.py", Json::array({"y"})); }), "malformed_store");
    EXPECT_EQ(atomicio::read_file(store_path(proj())), bad);
  }
  write_raw("{\"version\":1,\"configs\":{\"\xff\":1}}");
  EXPECT_EQ(reason_of([&] { configs_of(proj(), "a.py"); }), "unreadable_file");

  // commit_success on a damaged store: quiet and unwritten without a
  // reference, an error with one.
  write_raw("{damaged");
  EXPECT_NO_THROW(commit_success(proj(), "a.py", std::nullopt, std::nullopt, true));
  EXPECT_EQ(reason_of([&] { commit_success(proj(), "a.py", std::nullopt, std::string("rc_0123456789ab"), true); }),
            "malformed_store");
  EXPECT_EQ(atomicio::read_file(store_path(proj())), "{damaged");

  // Without version: format 1, which the next write names. A bad launch
  // record and an unknown top-level key go; an unknown key inside a
  // configuration stays.
  const Json launch = Json{{"interpreter", {{"path", "/p"}, {"source", "builtin"}, {"generation", "g"}}},
                           {"launcher", {{"kind", "direct"}}},
                           {"env_state", ""},
                           {"cwd_mode", "sandbox"},
                           {"source", {{"script_sha1", "s"}, {"basis", Json::object()}}}};
  Json short_ref = launch, bad_time = launch;
  short_ref["run_config"] = "rc_ab";
  bad_time["recorded_at"] = "soon";
  Json doc = Json{{"configs", {{"rc_0123456789ab", {{"script", "a.py"}, {"argv", {"x"}}, {"sensitive", false},
                                                     {"source", "user"}, {"created_at", 1}, {"note", "kept"}}}}},
                  {"launches", {{"a.py", launch}, {"b.py", short_ref}, {"c.py", bad_time}}},
                  {"extra", 1}};
  write_raw(doc.dump());
  EXPECT_TRUE(launch_record(proj(), "a.py"));
  EXPECT_FALSE(launch_record(proj(), "b.py"));
  EXPECT_FALSE(launch_record(proj(), "c.py"));
  set_default(proj(), "a.py", std::string("rc_0123456789ab"));
  const Json after = stored();
  EXPECT_EQ(after["version"], 1);
  EXPECT_FALSE(after.contains("extra"));
  EXPECT_EQ(after["configs"]["rc_0123456789ab"]["note"], "kept");
  EXPECT_EQ(after["launches"].size(), 1u);
  EXPECT_TRUE(after["launches"].contains("a.py"));
}

TEST_F(RunConfigStore, EvictionSparesDefaultsAndTheNewest) {
  // 400 configurations, the oldest of them a default.
  Json configs = Json::object();
  auto ref = [](int i) {
    char b[16];
    std::snprintf(b, sizeof b, "rc_%012x", i);
    return std::string(b);
  };
  for (int i = 0; i < 400; ++i)
    configs[ref(i)] = {{"script", "a.py"}, {"argv", {std::to_string(i)}}, {"sensitive", false},
                       {"source", "user"}, {"created_at", 1000 + i}};
  write_raw(Json{{"version", 1}, {"configs", configs}, {"defaults", {{"a.py", ref(0)}}}}.dump());
  auto c = put(proj(), "a.py", Json::array({"new"}));
  const Json after = stored()["configs"];
  EXPECT_EQ(after.size(), 400u);
  EXPECT_TRUE(after.contains(ref(0)));   // the default
  EXPECT_FALSE(after.contains(ref(1)));  // the oldest that is none
  EXPECT_TRUE(after.contains(ref(2)));
  EXPECT_TRUE(after.contains(c->id));
  EXPECT_EQ(reason_of([&] { get(proj(), ref(1)); }), "not_on_this_machine");
}

TEST_F(RunConfigStore, CaptureHistory) {
  // Without history and without a snapshot, every stem is also of unknown origin.
  record_captures(proj(), "a.py", {"s1", "s2"}, "rc_0123456789ab");
  EXPECT_TRUE(configured_only_stems(proj(), "a.py").empty());
  EXPECT_EQ(stored()["captures"]["a.py"]["legacy_stems"], Json::array({"s1", "s2"}));
  // With an empty snapshot, stems under a reference are configured-only.
  record_captures(proj(), "b.py", {"t1"}, "rc_0123456789ab", std::set<std::string>{});
  EXPECT_EQ(configured_only_stems(proj(), "b.py"), std::set<std::string>{"t1"});
  EXPECT_EQ(configs_capturing(proj(), "b.py", "t1"), std::vector<std::string>{"rc_0123456789ab"});
  // Repeating writes nothing.
  const std::string bytes = atomicio::read_file(store_path(proj()));
  const auto when = fs::last_write_time(store_path(proj()));
  record_captures(proj(), "b.py", {"t1"}, "rc_0123456789ab", std::set<std::string>{});
  EXPECT_EQ(atomicio::read_file(store_path(proj())), bytes);
  EXPECT_EQ(fs::last_write_time(store_path(proj())), when);
  // A discovered stem that a run produces leaves `discovered`, never legacy.
  record_discovered(proj(), {{"c.py", {"d1", "d2"}}});
  EXPECT_EQ(discovered_stems(proj(), "c.py"), (std::set<std::string>{"d1", "d2"}));
  record_captures(proj(), "c.py", {"d1"}, "");
  EXPECT_EQ(discovered_stems(proj(), "c.py"), std::set<std::string>{"d2"});
  EXPECT_EQ(stored()["captures"]["c.py"]["legacy_stems"], Json::array());
  // Under a run without arguments a stem is no longer configured-only.
  record_captures(proj(), "b.py", {"t1"}, "");
  EXPECT_TRUE(configured_only_stems(proj(), "b.py").empty());
}

}  // namespace
}  // namespace quorvel::runconfig
