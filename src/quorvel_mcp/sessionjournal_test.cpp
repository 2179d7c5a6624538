/*
 * Exercises the journal on real files in temporary folders, passing explicit times so that expiry
 * needs no waiting. Records go in through save where its stamping matters, and straight to disk
 * where a test needs content that save would not write.
 */
#include "quorvel_mcp/sessionjournal.h"

#include "core/atomicio.h"
#include "core/testtemp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace quorvel::mcp::sessionjournal {
namespace {

// Holds the fields load insists on, except v and saved_at, which save adds or the test sets
// itself.
Json record(const std::string& id) {
  return Json{{"id", id}, {"project", "/p/图"}, {"stem", "fig1"}, {"profile", {{"profile_id", "x"}}},
              {"patches", Json::array()}};
}

// Zero padding gives a valid id for small numbers: 10 becomes s-00000000000a.
std::string hex_id(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "s-%012x", i);
  return b;
}

TEST(SessionJournal, IdForms) {
  EXPECT_TRUE(valid_id("s-0123456789ab"));
  // In turn: uppercase digits, 11 digits, 13 digits, a wrong prefix, a path, and two values that
  // are not strings.
  for (Json bad : {Json("s-0123456789AB"), Json("s-0123456789a"), Json("s-0123456789abc"), Json("x-0123456789ab"),
                   Json("s-../../etc/x"), Json(5), Json(nullptr)})
    EXPECT_FALSE(valid_id(bad)) << bad;
  fs::path dir = core::test_temp_dir("mcp-journal");
  EXPECT_THROW(save(dir, record("s-0123456789AB")), std::invalid_argument);
  EXPECT_FALSE(fs::exists(dir / "s-0123456789AB.json"));
  EXPECT_FALSE(load(dir, "s-0123456789AB"));
  EXPECT_FALSE(remove(dir, "s-0123456789A"));
}

TEST(SessionJournal, SaveLoadDeleteWithPrivateModes) {
  // The extra subfolder does not exist yet, so save has to create it and the mode check below
  // covers that folder.
  fs::path dir = core::test_temp_dir("mcp-journal") / DIRNAME;
  fs::path p = save(dir, record("s-0123456789ab"), 1000.0);
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = atomicio::read_file(p);
  EXPECT_NE(text.find("\"project\":\"/p/图\""), std::string::npos);  // compact, unescaped
  // Six days are 518400 seconds, below the limit of 604800.
  auto r = load(dir, "s-0123456789ab", 1000.0 + 6 * 86400);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["v"], 1);
  EXPECT_EQ((*r)["saved_at"], 1000.0);
  EXPECT_FALSE(load(dir, "s-0123456789ab", 1000.0 + TTL_SECONDS + 1));
  EXPECT_TRUE(remove(dir, "s-0123456789ab"));
  // The file is already gone, so the second removal reports false.
  EXPECT_FALSE(remove(dir, "s-0123456789ab"));
}

TEST(SessionJournal, RecordsThatDoNotLoad) {
  fs::path dir = core::test_temp_dir("mcp-journal");
  const std::string id = "s-00000000000a";
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  const std::vector<Case> cases = {
      {"v is a boolean", [](Json& r) { r["v"] = true; }},
      {"saved_at is a boolean", [](Json& r) { r["saved_at"] = false; }},
      {"version 2 without run_config", [](Json& r) { r["v"] = 2; }},
      {"version 1 with run_config", [](Json& r) { r["run_config"] = "rc_1"; }},
      {"unknown version", [](Json& r) { r["v"] = 3; }},
      {"contract not an object", [](Json& r) { r["contract"] = "x"; }},
      {"patches not a list", [](Json& r) { r["patches"] = Json::object(); }},
  };
  // Each case starts from a loadable record and changes one thing, so a refusal can come from that
  // change alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = record(id);
    r["v"] = 1;
    r["saved_at"] = 50.0;
    c.change(r);
    // Written directly, because save would replace the altered v and saved_at.
    std::ofstream(dir / (id + ".json")) << r.dump();
    // The record is 10 seconds old here, which rules out expiry as the cause.
    EXPECT_FALSE(load(dir, id, 60.0));
  }
  // Version 2 with its run configuration loads; null contract is fine.
  Json r = record(id);
  r["run_config"] = "rc_1";
  r["run_source"] = "explicit";
  r["contract"] = nullptr;
  save(dir, r, 50.0);
  ASSERT_TRUE(load(dir, id, 60.0));
  EXPECT_EQ((*load(dir, id, 60.0))["v"], 2);
  // Moved to another valid id's name: not that id's record.
  fs::rename(dir / (id + ".json"), dir / "s-00000000000b.json");
  // The content still names the id ending in a, which differs from the file name.
  EXPECT_FALSE(load(dir, "s-00000000000b", 60.0));
}

TEST(SessionJournal, PruneKeepsTheNewestAndLeavesStrayFiles) {
  fs::path dir = core::test_temp_dir("mcp-journal");
  std::ofstream(dir / "s-ffffffffffff.json") << "{corrupt";
  std::ofstream(dir / ".s-000000000001.abc.tmp") << "x";
  std::ofstream(dir / "notes.json") << "{}";
  // Ten days, 864000 seconds, exceed the time limit, so a file counted as saved at 0 expires at
  // the first save.
  const double now = 10 * 86400.0;
  // Saved times rise with i. The 65th save leaves 65 records for prune, which drops the one from i
  // = 1.
  for (int i = 1; i <= 65; ++i) save(dir, record(hex_id(i)), now + i);
  EXPECT_FALSE(fs::exists(dir / "s-ffffffffffff.json"));  // counted as saved at 0: expired
  EXPECT_FALSE(fs::exists(dir / (hex_id(1) + ".json")));  // the oldest of 65
  EXPECT_TRUE(fs::exists(dir / (hex_id(2) + ".json")));
  EXPECT_TRUE(fs::exists(dir / (hex_id(65) + ".json")));
  // Its extension is .tmp, so prune skips it; notes.json is skipped because its stem is no valid
  // id.
  EXPECT_TRUE(fs::exists(dir / ".s-000000000001.abc.tmp"));
  EXPECT_TRUE(fs::exists(dir / "notes.json"));
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".json" && valid_id(e.path().stem().string())) ++n;
  EXPECT_EQ(n, MAX_RECORDS);
}

}  // namespace
}  // namespace quorvel::mcp::sessionjournal
