#include "quorvel/diag/detailstate.h"

#include "core/strutil.h"
#include "quorvel/base/testenv.h"
#include "quorvel/maker/diagnostictext.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <fstream>

namespace quorvel::detailstate {
namespace {

using core::Json;

// A scrubber of the bundle's kind for these tests: the public text
// redaction, values under secret keys replaced.
Json state_walk(const Json& v) {
  if (v.is_string()) return diagnostictext::redact_text(v.get<std::string>());
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& x : v) out.push_back(state_walk(x));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      out[it.key()] = it.key() == "token" || it.key() == "api_key" ? Json("<redacted>") : state_walk(*it);
    return out;
  }
  return v;
}

Scrubber state_scrubber() {
  Scrubber s;
  s.text = [](std::string_view t) { return diagnostictext::redact_text(t); };
  s.structural = state_walk;
  s.json_or_text = [](std::string_view t) {
    auto j = core::try_parse_json(t);
    return j ? detailforms::json_form(state_walk(*j)) : diagnostictext::redact_text(t);
  };
  return s;
}

void write_aged(const fs::path& p, const std::string& data, double age_s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  struct timeval now{};
  gettimeofday(&now, nullptr);
  const double when = static_cast<double>(now.tv_sec) - age_s;
  struct timeval tv[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
  utimes(p.c_str(), tv);
}

Json index_of(const std::vector<Item>& items) {
  EXPECT_FALSE(items.empty());
  EXPECT_EQ(items.front().path, "index.json");
  return core::try_parse_json(items.front().data).value_or(Json());
}

const Item* member(const std::vector<Item>& items, const std::string& path) {
  for (const Item& i : items)
    if (i.path == path) return &i;
  return nullptr;
}

class DetailState : public quorvel::testing::TempFolders {};

TEST_F(DetailState, StateFilesAreCopiedScrubbedAndDamagedCopiesOnlyListed) {
  const fs::path dir = state_dir();
  write_aged(dir / "layout-sessions.json", R"({"sessions": [{"id": "s1", "token": "abcdef123456"}]})", 10);
  write_aged(dir / "layout-sessions.json.bak", "not json but " + std::string(getenv("HOME") ? getenv("HOME") : "/h"), 20);
  write_aged(dir / "layout-sessions.corrupt-20261201", "{\"broken", 30);
  write_aged(dir / "layout-sessions.lock", "", 5);
  write_aged(dir / "doc-3.lock", "", 5);
  std::string big;
  while (big.size() <= STATE_FILE_CAP) big += "line of a long state file\n";
  write_aged(dir / "zz-big.json", big, 40);
  fs::create_directories(dir / "subfolder");
  const auto items = collect_state(state_scrubber(), false);
  const Json index = index_of(items);
  EXPECT_EQ(index["schema"], 1);
  EXPECT_EQ(index["corrupt_contents_included"], false);
  std::vector<std::string> names, kinds;
  for (const Json& row : index["files"]) {
    names.push_back(row["name"]);
    kinds.push_back(row["kind"]);
  }
  EXPECT_EQ(names, std::vector<std::string>({"layout-sessions.corrupt-20261201", "layout-sessions.json",
                                             "layout-sessions.json.bak", "zz-big.json"}));
  EXPECT_EQ(kinds, std::vector<std::string>({"corrupt", "primary", "backup", "other"}));
  EXPECT_FALSE(index["files"][0].contains("file"));
  EXPECT_EQ(index["files"][1]["file"], "layout-sessions.json");
  EXPECT_EQ(index["files"][1]["id"].get<std::string>().size(), 10u);
  const Item* primary = member(items, "layout-sessions.json");
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->data, "{\n \"sessions\": [\n  {\n   \"id\": \"s1\",\n   \"token\": \"<redacted>\"\n  }\n ]\n}");
  EXPECT_EQ(primary->original_bytes, std::nullopt);
  const Item* cut = member(items, "zz-big.json");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->original_bytes, big.size());
  const size_t kept = STATE_FILE_CAP - STATE_FILE_CAP % 26;  // whole lines of 26 bytes
  EXPECT_TRUE(core::ends_with(cut->data, "line of a long state file\n\n[truncated: kept first " +
                                             std::to_string(kept) + " of " + std::to_string(big.size()) + " bytes]\n"))
      << cut->data.substr(cut->data.size() - 120);
  ASSERT_TRUE(cut->shrink);
  EXPECT_LE(cut->shrink(4096)->size(), 4096u + 80);
  EXPECT_FALSE(member(items, "layout-sessions.corrupt-20261201"));
  EXPECT_EQ(items.size(), 4u);  // index, primary, backup, big
}

TEST_F(DetailState, TheNewestThreeDamagedCopiesAreTakenTheOthersCounted) {
  const fs::path dir = state_dir();
  for (int i = 0; i < 5; ++i)
    write_aged(dir / ("layout-sessions.corrupt-" + std::to_string(i)), "{broken " + std::string(10 + i, 'x'),
               100.0 * i);
  write_aged(dir / "layout-sessions.json", "{}", 1);
  const auto items = collect_corrupt_sessions(state_scrubber());
  const Json index = index_of(items);
  std::vector<std::string> rows;
  for (const Json& r : index["files"]) rows.push_back(r["name"].get<std::string>() + (r.contains("file") ? "+" : "-"));
  EXPECT_EQ(rows, std::vector<std::string>({"layout-sessions.corrupt-3-", "layout-sessions.corrupt-4-",
                                            "layout-sessions.corrupt-0+", "layout-sessions.corrupt-1+",
                                            "layout-sessions.corrupt-2+"}));
  EXPECT_EQ(index["files"][0]["skipped_over_count_cap"], true);
  EXPECT_EQ(items.front().dropped_bytes, (8u + 13) + (8u + 14));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1].data, "{broken " + std::string(10, 'x'));
}

TEST_F(DetailState, CrashReportsOfTheProductFromTheLastWeek) {
  // Linux has no crash report locations: the index alone.
  const auto none = collect_crash_reports(state_scrubber());
  ASSERT_EQ(none.size(), 1u);
  const Json empty = index_of(none);
  EXPECT_EQ(empty["dirs"], Json::array());
  EXPECT_EQ(empty["reports"], Json::array());
  EXPECT_EQ(empty["note"], CRASH_NOTE);
  EXPECT_EQ(empty["window_days"], 7);

  const fs::path reports = root_ / "DiagnosticReports";
  const double now = static_cast<double>(std::time(nullptr));
  write_aged(reports / "quorvel-cli-2026-12-20-101010.ips", "crash of quorvel-cli", 3600);
  write_aged(reports / "Python-2026-12-20-101011.crash", "python running Quorvel.app", 7200);
  write_aged(reports / "Python-2026-12-20-101012.crash", "some other python program", 7200);
  write_aged(reports / "quorvel-old.ips", "an old crash", 8 * 86400.0);
  write_aged(reports / "notes.txt", "quorvel", 60);
  std::string wide;
  for (char c : std::string("QUORVEL")) wide += std::string(1, c) + '\0';
  write_aged(reports / "python.12345.dmp", "MDMP" + wide, 1800);
  const std::vector<CrashLocation> locations = {{"macos_diagnostic_reports", reports},
                                                {"windows_crashdumps", root_ / "missing"}};
  auto items = collect_crash_reports(state_scrubber(), locations, now);
  Json index = index_of(items);
  EXPECT_EQ(index["dirs"].size(), 2u);
  std::vector<std::string> taken;
  for (const Json& r : index["reports"]) taken.push_back(r["name"].get<std::string>() + ":" + r["content"].get<std::string>());
  EXPECT_EQ(taken, std::vector<std::string>({"python.12345.dmp:raw_binary", "quorvel-cli-2026-12-20-101010.ips:redacted_text",
                                             "Python-2026-12-20-101011.crash:redacted_text"}));
  ASSERT_TRUE(member(items, "python.12345.dmp"));
  EXPECT_EQ(member(items, "python.12345.dmp")->data, "MDMP" + wide);  // a dump is stored as it is

  // The 41st file is listed over the count cap.
  for (int i = 0; i < 40; ++i)
    write_aged(reports / ("quorvel-" + std::to_string(i) + ".crash"), "crash " + std::to_string(i), 10 + i);
  items = collect_crash_reports(state_scrubber(), locations, now);
  index = index_of(items);
  ASSERT_EQ(index["reports"].size(), 43u);
  size_t capped = 0;
  for (const Json& r : index["reports"]) capped += r["content"] == "skipped_over_count_cap";
  EXPECT_EQ(capped, 3u);
  EXPECT_EQ(items.size(), 41u);
  EXPECT_GT(items.front().dropped_bytes, 0u);
}

}  // namespace
}  // namespace quorvel::detailstate
