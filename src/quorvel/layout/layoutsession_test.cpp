#include "quorvel/layout/layoutsession.h"

#include "core/atomicio.h"
#include "quorvel/base/testenv.h"
#include "quorvel/layout/docnames.h"
#include "quorvel/layout/doclock.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace quorvel::layoutsession {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) { return atomicio::read_file(p); }
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> corrupt_copies() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(state_path().parent_path(), ec))
    if (e.path().filename().string().rfind(CORRUPT_PREFIX, 0) == 0) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DocNames, SanitisedNamesAndStripes) {
  struct Case {
    const char* in;
    bool cjk;
    const char* out;
  } cases[] = {{"a b", true, "a_b"},       {"x.y", true, "x_y"},         {"a..b", true, "a_b"},
               {"../../etc", true, "_etc"}, {"Fig 2/Final", true, "Fig_2_Final"}, {"图 一", true, "图_一"},
               {"naïve-x_1", false, "naïve-x_1"}, {"a\\b", false, "a_b"},  {"...", false, "_"}};
  for (const auto& c : cases) EXPECT_EQ(docnames::sanitize(c.in, c.cjk), c.out) << c.in;
  EXPECT_TRUE(docnames::valid_doc_id("doc-1_\xe5\x9b\xbe"));
  EXPECT_FALSE(docnames::valid_doc_id("a.b"));
  EXPECT_FALSE(docnames::valid_doc_id(""));
  EXPECT_FALSE(docnames::valid_doc_id(std::string(129, 'a')));
  EXPECT_TRUE(docnames::valid_doc_id(std::string(128, 'a')));
  // The stripe depends on the file name only, without case and composition.
  EXPECT_EQ(doclock::lock_stripe("/one/Layout.json"), doclock::lock_stripe("/two/layout.json"));
  EXPECT_EQ(doclock::lock_stripe("/x/caf\xc3\xa9.json"), doclock::lock_stripe("/y/cafe\xcc\x81.json"));
  // unicodedata NFC + casefold, zlib.crc32 % 64, computed by Python.
  EXPECT_EQ(doclock::lock_stripe("Layout.json"), 35);
}

class SessionState : public testing::TempFolders {};

TEST_F(SessionState, LoadingCases) {
  // No file and no backup: missing; the first write creates both files.
  auto [s0, st0] = load(false);
  EXPECT_EQ(st0, "missing");
  write(s0);
  EXPECT_TRUE(fs::exists(state_path()));
  EXPECT_TRUE(fs::exists(backup_path()));

  // A newer version: degraded, writes refused, the bytes untouched.
  put(state_path(), "{\"version\": 2, \"owners\": {\"a\": \"k\"}}");
  auto [s1, st1] = load(false);
  EXPECT_EQ(st1, "degraded");
  EXPECT_EQ(s1.owners["a"], "k");
  EXPECT_THROW(write(s1), SessionStateUnavailable);
  EXPECT_THROW(commit_slot("b", Key::of("k"), "r"), SessionStateUnavailable);
  EXPECT_EQ(slurp(state_path()), "{\"version\": 2, \"owners\": {\"a\": \"k\"}}");

  // Non-finite numbers are cleaned field by field.
  put(state_path(), R"({"owners": {"a": NaN, "b": "k"}, "x": [1, NaN, -Infinity], "no_project": {"last": {"doc_id": "d", "name": 5, "at": 1.5e3}, "prev": {"doc_id": "d"}}})");
  auto [s2, st2] = load(false);
  EXPECT_EQ(st2, "ok");
  EXPECT_FALSE(s2.owners.contains("a"));
  EXPECT_EQ(s2.extra["x"], Json::array({1}));
  EXPECT_EQ(s2.no_project["last"], (Json{{"doc_id", "d"}, {"name", ""}, {"at", 1500}}));
  EXPECT_FALSE(s2.no_project.contains("prev"));  // same slot as last

  // Unknown keys are kept and written first; sorted groups and owners.
  s2.extra["zz"] = 1;
  s2.extra["aa"] = Json::object();
  s2.owners["c"] = nullptr;
  write(s2);
  const std::string text = slurp(state_path());
  EXPECT_LT(text.find("\"aa\""), text.find("\"version\""));
  EXPECT_LT(text.find("\"x\""), text.find("\"version\""));
  EXPECT_LT(text.find("\"b\""), text.find("\"c\""));
  EXPECT_EQ(text.substr(0, 3), "{\n ");  // indent of one
  EXPECT_NE(text[3], ' ');
  EXPECT_EQ(slurp(backup_path()), text);

  // Unparsable with a good backup: recovered, one copy kept aside, and the
  // same bytes again add no second copy.
  put(state_path(), "{broken");
  auto [s3, st3] = load(false);
  EXPECT_EQ(st3, "recovered");
  EXPECT_EQ(s3.owners["b"], "k");
  EXPECT_EQ(corrupt_copies().size(), 1u);
  load(false);
  EXPECT_EQ(corrupt_copies().size(), 1u);
  // A read-only reader keeps nothing aside.
  put(state_path(), "{other");
  read_readonly();
  EXPECT_EQ(corrupt_copies().size(), 1u);
  for (const char* bad : {"{c1", "{c2", "{c3"}) {
    put(state_path(), bad);
    load(false);
  }
  EXPECT_EQ(corrupt_copies().size(), 3u);

  // A state file that cannot be read: degraded and read-only.
  fs::remove(state_path());
  fs::create_directories(state_path());
  auto [s4, st4] = load(false);
  EXPECT_EQ(st4, "degraded");
  EXPECT_EQ(s4.readonly, "unreadable");
  fs::remove_all(state_path());

  // Missing primary, backup from the future: degraded with the backup's state.
  put(backup_path(), "{\"version\": 9, \"owners\": {\"q\": null}}");
  auto [s5, st5] = load(false);
  EXPECT_EQ(st5, "degraded");
  EXPECT_EQ(s5.readonly, "future_version");
  EXPECT_TRUE(s5.owners.contains("q"));
}

TEST_F(SessionState, PointersAndOwners) {
  const Key k = Key::of("/p/f"), g = Key::of("/p/g");
  EXPECT_EQ(set_last(k, "A", "a", true)["state"], "durable");
  set_last(k, "B", "b", true);
  Json v = set_last(k, "B", "b", true);
  Json snap = snapshot();
  EXPECT_EQ(snap["projects"]["/p/f"]["last"]["doc_id"], "B");
  EXPECT_EQ(snap["projects"]["/p/f"]["prev"]["doc_id"], "A");
  // `at` strictly increases even within one millisecond.
  const long long at1 = snap["projects"]["/p/f"]["last"]["at"];
  set_last(k, "B", "b", true);
  EXPECT_GT(snapshot()["projects"]["/p/f"]["last"]["at"].get<long long>(), at1);

  // A slot without a body yet is pending, and becomes last at its commit.
  Json p = set_last(k, "C", "c", false);
  EXPECT_EQ(p["state"], "pending");
  EXPECT_EQ(p["last"]["doc_id"], "B");
  Json c = commit_slot("C", k, "rev1");
  EXPECT_EQ(c, (Json{{"owner", "recorded"}, {"promoted", true}}));
  snap = snapshot();
  EXPECT_EQ(snap["projects"]["/p/f"]["last"]["doc_id"], "C");
  EXPECT_EQ(snap["projects"]["/p/f"]["prev"]["doc_id"], "B");
  EXPECT_FALSE(snap["projects"]["/p/f"].contains("pending"));
  const std::string before = slurp(state_path());
  EXPECT_EQ(commit_slot("C", k, "rev1")["owner"], "unchanged");
  EXPECT_EQ(slurp(state_path()), before);  // written once
  EXPECT_EQ(commit_slot("C", Key::unknown_owner(), "rev1")["owner"], "skipped");

  // Another project cannot record the slot.
  EXPECT_THROW(set_last(g, "C", "c", true), ForeignLayoutError);
  EXPECT_EQ(slurp(state_path()), before);

  // Protected slots are never pruned; deletion clears every pointer.
  bool called = false;
  EXPECT_FALSE(remove_slot_unless_protected("B", [&] { return called = true; }));
  EXPECT_FALSE(called);
  EXPECT_TRUE(delete_slot("B", [] { return true; }));
  EXPECT_FALSE(snapshot()["projects"]["/p/f"].contains("prev"));

  // A stale owner revision hides the pointer; a newer state degrades.
  auto rev = [](const std::string&) { return std::optional<std::string>("other-rev"); };
  EXPECT_TRUE(view_for(k, rev)["last"].is_null());
  auto same = [](const std::string&) { return std::optional<std::string>("rev1"); };
  Json view = view_for(k, same);
  EXPECT_EQ(view["last"]["doc_id"], "C");
  EXPECT_EQ(view["last"]["revision"], "rev1");
  EXPECT_EQ(view["index"], "ok");
  EXPECT_TRUE(view_for(g, same)["last"].is_null());
  put(state_path(), "{\"version\": 3}");
  EXPECT_EQ(view_for(k, same), (Json{{"last", nullptr}, {"prev", nullptr}, {"pending", nullptr}, {"index", "degraded"}}));
  EXPECT_FALSE(remove_slot_unless_protected("Z", [] { return true; }));
}

TEST_F(SessionState, ForgetAndDropOwners) {
  commit_slot("s1", Key::of("/k"), "r1");
  commit_slot("s2", Key::none(), "r2");
  set_last(Key::none(), "s2", "n", true);
  EXPECT_EQ(drop_owners_not_in({"s2"}, [](const std::string&) { return false; }), 1);
  EXPECT_FALSE(owners().contains("s1"));
  EXPECT_TRUE(forget_project(Key::none(), {"s2"}));
  Json snap = snapshot();
  EXPECT_TRUE(snap["no_project"].empty());
  EXPECT_FALSE(snap["owners"].contains("s2"));
  EXPECT_FALSE(forget_project(Key::none(), {"s2"}));
}

TEST_F(SessionState, ExportDefaultsBudget) {
  EXPECT_FALSE(read_export_defaults().has_value());
  // {"k": "xxx..."} is 9 bytes plus the text.
  Json fits{{"k", std::string(MAX_EXPORT_DEFAULTS_BYTES - 9, 'x')}};
  EXPECT_EQ(atomicio::dumps_json(fits).size(), MAX_EXPORT_DEFAULTS_BYTES);
  EXPECT_EQ(write_export_defaults(fits), fits);
  EXPECT_EQ(*read_export_defaults(), fits);
  Json over{{"k", std::string(MAX_EXPORT_DEFAULTS_BYTES - 8, 'x')}};
  EXPECT_THROW(write_export_defaults(over), std::invalid_argument);
  EXPECT_THROW(write_export_defaults(Json::array()), std::invalid_argument);
  put(export_defaults_path(), "{\"version\": 2, \"defaults\": {}}");
  EXPECT_THROW(write_export_defaults(Json::object()), SessionStateUnavailable);
}

TEST_F(SessionState, FileLocksFailClosed) {
  // Held by another open file: refused at the deadline.
  const fs::path p = doclock_path(5);
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(acquire_file_lock(p, t0 + std::chrono::milliseconds(120)), SessionStateUnavailable);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  ::close(fd);
  auto lock = acquire_file_lock(p, std::chrono::steady_clock::now());
  EXPECT_TRUE(lock.locked());
  release_file_lock(lock);
  // A lock file that cannot be opened fails at once.
  put(root_ / "plain", "x");
  EXPECT_THROW(acquire_file_lock(root_ / "plain" / "x.lock", std::chrono::steady_clock::now() + std::chrono::seconds(5)),
               SessionStateUnavailable);
  // Lock files live under the real path of the data folder.
  fs::create_directory_symlink(data_, root_ / "alias");
  setenv("QUORVEL_DATA_DIR", (root_ / "alias").c_str(), 1);
  EXPECT_EQ(canonical_state_dir(), fs::weakly_canonical(data_) / "state");
}

}  // namespace
}  // namespace quorvel::layoutsession
