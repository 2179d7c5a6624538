/*
 * Runs the version store on temporary folders and checks both what it returns and what it leaves
 * on disk. Kinds and retention are tested as plain functions over entry lists; the rest goes
 * through append, update, remove, rebuild and migration. The failure tests damage files directly,
 * or throw from the io fault hook, and then compare the readers' answers with the bytes that
 * stayed. The last two tests fork real processes: one kills a writer after a random delay, the
 * other lets two writers compete under the timeline lock.
 */
#include "quorvel/layout/versionstore.h"
#include "testpaths.h"

#include "core/atomicio.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/testenv.h"
#include "quorvel/layout/forktest.h"
#include "quorvel/layout/timeline.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <random>
#include <regex>

namespace quorvel::versionstore {
namespace {

namespace fs = std::filesystem;

// A version as a caller hands it to append, without private fields. The name has the form of a
// time, which does not count as a chosen name, so kind_word alone decides the kind; "manual" sets
// no flag at all. pad sets the size of the document.
Json rec(const std::string& id, const std::string& kind_word, long long pad = 0) {
  Json r{{"id", id}, {"name", "01-02 03:04"}, {"ts", 1}};
  if (kind_word == "auto") r["auto"] = true;
  if (kind_word == "moment") r["moment"] = "save";
  if (kind_word == "named") r["named"] = true;
  r["doc"] = Json{{"schema", 2}, {"pad", std::string(static_cast<size_t>(pad), 'x')}};
  return r;
}

// An index entry for the policy tests, which never touch the disk. _legacy_bytes is set directly,
// so the byte budget can be tested without building texts of that length.
Json entry_of(const std::string& id, const std::string& kind_word, long long legacy_bytes = 10) {
  Json e = rec(id, kind_word);
  e.erase("doc");
  e["_legacy_bytes"] = legacy_bytes;
  return e;
}

std::vector<std::string> ids(const std::vector<Json>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["id"]);
  return out;
}

// Ids count from one in hexadecimal: vid(0) is "v1-a" and vid(10) is "vb-a". The order of a list
// is the order of appending, not the order of the id texts.
std::string vid(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "v%x-a", i + 1);
  return b;
}

// The cases fix the precedence. An explicit named false beats a chosen name, and so does auto.
// Spaces around a time-like name are ignored, but one more word makes it a chosen name. An unknown
// moment is passed over, so the auto flag decides. A named field of 1 is not the boolean true, and
// the name "x" is then not consulted either.
TEST(VersionKinds, Table) {
  struct Case {
    Json record;
    bool named;
    const char* kind;
  } cases[] = {
      {Json{{"named", false}, {"name", "My figure"}}, false, "manual"},
      {Json{{"auto", true}, {"name", "My figure"}}, false, "auto"},
      {Json{{"name", " 01-02 03:04 "}}, false, "manual"},
      {Json{{"name", "01-02 03:04 final"}}, true, "named"},
      {Json{{"name", "x"}, {"named", true}}, true, "named"},
      {Json{{"moment", "export"}, {"name", ""}}, false, "moment"},
      {Json{{"moment", "other"}, {"auto", true}}, false, "auto"},
      {Json{{"named", 1}, {"name", "x"}}, false, "manual"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_named(c.record), c.named) << c.record.dump();
    EXPECT_EQ(kind(c.record), c.kind) << c.record.dump();
  }
}

TEST(VersionPolicy, CountsBytesAndProtection) {
  // 61 automatic: the oldest goes; with it protected, the second oldest.
  std::vector<Json> autos;
  // 61 is one above the automatic limit of 60 and far below the total limit of 120, so only the
  // first can act here.
  for (int i = 0; i < 61; ++i) autos.push_back(entry_of(vid(i), "auto"));
  EXPECT_EQ(ids(legacy_policy(autos)).front(), vid(1));
  // Protecting an entry does not raise the limit: 60 still remain, and the loss moves on to
  // vid(1).
  auto kept = ids(legacy_policy(autos, vid(0)));
  EXPECT_EQ(kept.size(), 60u);
  EXPECT_EQ(kept[0], vid(0));
  EXPECT_EQ(kept[1], vid(2));
  // 121 unnamed (50 auto, 30 moments, 41 manual): the oldest automatic one.
  std::vector<Json> mix;
  // Entries 0 to 40 are manual, 41 to 70 moments and 71 to 120 automatic. The 50 automatic ones
  // are under their own limit, so the total limit acts, and it takes vid(71) although 71 older
  // entries stand before it.
  for (int i = 0; i < 121; ++i) mix.push_back(entry_of(vid(i), i < 41 ? "manual" : i < 71 ? "moment" : "auto"));
  auto m = ids(legacy_policy(mix));
  EXPECT_EQ(m.size(), 120u);
  EXPECT_EQ(std::count(m.begin(), m.end(), vid(71)), 0);
  // Without automatic versions the oldest moment goes before any manual one.
  std::vector<Json> mm;
  // Even indexes are manual and odd ones moments. vid(0) is the oldest of all but manual, so
  // vid(1) is the one to go.
  for (int i = 0; i < 121; ++i) mm.push_back(entry_of(vid(i), i % 2 ? "moment" : "manual"));
  auto kept_mm = ids(legacy_policy(mm));
  EXPECT_EQ(std::count(kept_mm.begin(), kept_mm.end(), vid(1)), 0);
  // Bytes: 3 of 100 measure 320 against 250: the oldest goes, 218 remain.
  std::vector<Json> three{entry_of(vid(0), "manual", 100), entry_of(vid(1), "manual", 100), entry_of(vid(2), "manual", 100)};
  // The figures fit the record lengths plus 16 bytes for {"versions": []} and 2 for each ", "
  // between records: 300 + 16 + 4 = 320, and for two records 200 + 16 + 2 = 218.
  EXPECT_EQ(legacy_file_size(three), 320);
  auto b = legacy_policy(three, std::nullopt, 60, 120, 250);
  EXPECT_EQ(ids(b), (std::vector<std::string>{vid(1), vid(2)}));
  EXPECT_EQ(legacy_file_size(b), 218);
  // One version larger than the limit stays: it is the newest.
  EXPECT_EQ(legacy_policy({entry_of(vid(0), "auto", 1000)}, std::nullopt, 60, 120, 10).size(), 1u);
  // Named versions over the limit stay; every other but the newest goes.
  std::vector<Json> named{entry_of(vid(0), "named", 200), entry_of(vid(1), "auto", 5), entry_of(vid(2), "named", 200),
                          entry_of(vid(3), "manual", 5), entry_of(vid(4), "auto", 5)};
  // The two named versions alone exceed the limit of 100, so the budget cannot be met. vid(4) is
  // automatic and stays only because it is the newest.
  EXPECT_EQ(ids(legacy_policy(named, std::nullopt, 60, 120, 100)), (std::vector<std::string>{vid(0), vid(2), vid(4)}));
}

class Store : public testing::TempFolders {
 protected:
  fs::path dir() const { return root_ / "versions"; }
  // Spelled out here and not taken from store_dir, so the tests also hold the store to its folder
  // name on disk.
  fs::path sd() const { return dir() / "doc.vx"; }
  // The lambda lets the three limits take their defaults. legacy_policy itself does not fit
  // Policy, because default arguments are not part of a function's type.
  Policy policy() const {
    return [](const std::vector<Json>& e, const std::optional<std::string>& k) { return legacy_policy(e, k); };
  }
  // The fault hook belongs to the process, not to one store, so it is cleared even after a test
  // that stopped early; otherwise the next test would inherit the failing disk.
  void TearDown() override {
    set_io_fault(nullptr);
    testing::TempFolders::TearDown();
  }
};

TEST_F(Store, AppendReadUpdateDelete) {
  EXPECT_FALSE(has_store(dir(), "doc"));
  Json out;
  Json e = append(dir(), "doc", rec("v1-a", "manual", 10), 100, policy(), std::nullopt, &out);
  // The sequence number is private to the index and is stripped from the entry handed back.
  EXPECT_FALSE(e.contains("_seq"));
  EXPECT_EQ(out["gen"], 2);  // the empty index first, then the version
  append(dir(), "doc", rec("v2-a", "auto"), 101, policy());
  EXPECT_TRUE(has_store(dir(), "doc"));
  EXPECT_EQ(read(dir(), "doc", "v1-a")->at("doc"), rec("v1-a", "manual", 10)["doc"]);
  // An id already in the index is refused, and so is one of the wrong form, such as "x1-a".
  EXPECT_THROW(append(dir(), "doc", rec("v1-a", "manual"), 102), VersionStoreError);
  EXPECT_THROW(append(dir(), "doc", rec("x1-a", "manual"), 102), VersionStoreError);
  // NaN has no JSON form, so this append fails while the document is turned into text. The count
  // of two below shows that the index did not gain an entry.
  Json nan = rec("v3-a", "manual");
  nan["doc"] = Json{{"n", NAN}};
  EXPECT_THROW(append(dir(), "doc", nan, 102), atomicio::AtomicWriteError);
  EXPECT_EQ(entries(dir(), "doc")->size(), 2u);
  // An update keeps the place, seq and body and removes the old generation.
  auto u = update(dir(), "doc", "v1-a", Json{{"name", "renamed"}, {"description", "d"}}, 103, {"description"});
  EXPECT_EQ((*u)["name"], "renamed");
  // description is named both as a change and for removal; the new value is the one that remains.
  EXPECT_EQ((*u)["description"], "d");
  EXPECT_EQ(ids(*entries(dir(), "doc")), (std::vector<std::string>{"v1-a", "v2-a"}));
  // The update writes its envelope under a new name, because v1-a.json has to stay whole until an
  // index naming v1-a.1.json is in place.
  EXPECT_FALSE(fs::exists(sd() / "s" / "v1-a.json"));
  EXPECT_TRUE(fs::exists(sd() / "s" / "v1-a.1.json"));
  EXPECT_EQ(read(dir(), "doc", "v1-a")->at("doc"), rec("v1-a", "manual", 10)["doc"]);
  // An unknown id is an ordinary answer, false here and nothing from read. An exception is kept
  // for a version the index names but whose envelope is not usable.
  EXPECT_FALSE(remove_version(dir(), "doc", "v9-a", 104));
  EXPECT_TRUE(remove_version(dir(), "doc", "v2-a", 104));
  EXPECT_FALSE(fs::exists(sd() / "s" / "v2-a.json"));
  EXPECT_FALSE(read(dir(), "doc", "v2-a").has_value());
}

TEST_F(Store, RefusesIdsThatLeaveItsFolder) {
  // The explicit length 3 keeps the zero byte inside the id; built from the bare literal, the
  // string would end after "a".
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), "../x"}) {
    EXPECT_THROW(store_dir(dir(), bad), VersionStoreError) << bad;
    EXPECT_THROW(append(dir(), bad, rec("v1-a", "manual"), 1), VersionStoreError) << bad;
  }
  // "../x" would resolve to this path beside the versions folder. The next check shows that a
  // refusal comes before any folder is created.
  EXPECT_FALSE(fs::exists(root_ / "x.vx"));
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(Store, DamagedIndexesAndEnvelopes) {
  for (int i = 0; i < 3; ++i) append(dir(), "doc", rec(vid(i), "manual"), 10 + i);
  // Taken after three appends. The damaged forms are derived from it, and it is written back later
  // to continue with a good index.
  const std::string good = atomicio::read_file(sd() / "index.json");
  struct Case {
    const char* what;
    // The last two cases remain valid JSON and differ in one _seq value, so they reach the check
    // of the fields and not only the parser. The patterns rely on the index's own ": " spacing.
    std::string bytes;
  } cases[] = {{"garbage", "\x01\x02garbage"}, {"truncated", good.substr(0, good.size() / 2)},
               {"negative seq", std::regex_replace(good, std::regex("\"_seq\": 1"), "\"_seq\": -1")},
               {"boolean seq", std::regex_replace(good, std::regex("\"_seq\": 2"), "\"_seq\": true")}};
  for (const auto& c : cases) {
    atomicio::write_bytes(sd() / "index.json", c.bytes);
    // A read rebuilds in memory and writes nothing.
    auto idx = list_index(dir(), "doc");
    ASSERT_TRUE(idx) << c.what;
    // The envelopes alone must give back the same versions in the order they were appended.
    EXPECT_EQ(ids(std::vector<Json>((*idx)["entries"].begin(), (*idx)["entries"].end())),
              (std::vector<std::string>{vid(0), vid(1), vid(2)}))
        << c.what;
    EXPECT_EQ(atomicio::read_file(sd() / "index.json"), c.bytes) << c.what;
    // A write keeps the damaged bytes aside and continues.
    append(dir(), "doc", rec(vid(10 + static_cast<int>(&c - cases)), "manual"), 50);
    const fs::path kept = sd() / ("index.corrupt-" + atomicio::revision_of(c.bytes) + ".json");
    EXPECT_EQ(atomicio::read_file(kept), c.bytes) << c.what;
    // The rounds add vid(10) to vid(13) in turn. Each is removed again, since the next round
    // expects exactly the first three versions.
    remove_version(dir(), "doc", vid(10 + static_cast<int>(&c - cases)), 51);
  }
  // A newer format is refused by every loader, with nothing written.
  atomicio::write_bytes(sd() / "index.json", "{\"format\": 2, \"entries\": []}");
  // An index of a newer format still counts as a store. Treating it as absent would let a writer
  // start over on top of it.
  EXPECT_TRUE(has_store(dir(), "doc"));
  EXPECT_THROW(list_index(dir(), "doc"), IndexUnreadable);
  EXPECT_THROW(append(dir(), "doc", rec("v99-a", "manual"), 60), IndexUnreadable);
  // The refusal comes before the envelope is written, so not even an orphan appears.
  EXPECT_FALSE(fs::exists(sd() / "s" / "v99-a.json"));
  atomicio::write_bytes(sd() / "index.json", good);
  // One altered body: read fails for it, read_all marks it damaged.
  const fs::path env = sd() / "s" / (vid(1) + ".json");
  std::string bytes = atomicio::read_file(env);
  // One byte changes and the length stays the same, so the digest has to notice it. The choice
  // between the two brackets makes sure that the byte really differs.
  bytes.back() = bytes.back() == '}' ? ']' : '}';
  atomicio::write_bytes(env, bytes);
  EXPECT_THROW(read(dir(), "doc", vid(1)), EnvelopeCorrupt);
  auto all = read_all(dir(), "doc");
  // The damaged version keeps its place in the list with an empty document, and its neighbours are
  // not affected.
  ASSERT_EQ(all->second.size(), 3u);
  EXPECT_TRUE(all->second[1]["_damaged"].get<bool>());
  EXPECT_EQ(all->second[1]["doc"], Json::object());
  EXPECT_FALSE(all->second[0].contains("_damaged"));
  // A missing envelope is damaged too.
  fs::remove(env);
  EXPECT_THROW(read(dir(), "doc", vid(1)), EnvelopeCorrupt);
  EXPECT_TRUE(read_all(dir(), "doc")->second[1]["_damaged"].get<bool>());
  // A lost index with a pending migration: no store.
  fs::remove(sd() / "index.json");
  // While a migration is pending, envelopes without an index may be only part of the older
  // history, so they do not count as a store. Once the record is gone, the same envelopes do.
  atomicio::write_bytes(sd() / "migration.json", "{\"state\": \"pending\"}");
  EXPECT_FALSE(has_store(dir(), "doc"));
  EXPECT_FALSE(list_index(dir(), "doc").has_value());
  fs::remove(sd() / "migration.json");
  EXPECT_TRUE(has_store(dir(), "doc"));
}

TEST_F(Store, InjectedAccessErrorsLeaveTheHistoryAsItWas) {
  append(dir(), "doc", rec("v1-a", "manual"), 1);
  const std::string before = atomicio::read_file(sd() / "index.json");
  // Only the index is hit, so envelopes are still written and the commit fails: the state a crash
  // between the two steps would leave.
  set_io_fault([](const fs::path& p) {
    if (p.filename() == "index.json")
      throw atomicio::AtomicWriteError("write_failed", "写入失败：Permission denied", p.string(), EACCES);
  });
  EXPECT_THROW(append(dir(), "doc", rec("v2-a", "manual"), 2), atomicio::AtomicWriteError);
  // The new generation's envelope reaches the disk but the index still names the old one, which is
  // why the read below gives the former name.
  EXPECT_THROW(update(dir(), "doc", "v1-a", Json{{"name", "x"}}, 2), atomicio::AtomicWriteError);
  set_io_fault(nullptr);
  EXPECT_EQ(atomicio::read_file(sd() / "index.json"), before);
  EXPECT_EQ(ids(*entries(dir(), "doc")), (std::vector<std::string>{"v1-a"}));
  EXPECT_EQ((*read(dir(), "doc", "v1-a"))["name"], "01-02 03:04");
  // The orphans are removed by orphan removal once old enough, never adopted.
  EXPECT_TRUE(fs::exists(sd() / "s" / "v2-a.json"));
  // Age is measured against the time passed in. The files are seconds old here, under the default
  // of 3600; two hours ahead they are past it.
  EXPECT_TRUE(gc_orphans(dir(), "doc", core::now_seconds()).empty());
  auto removed = gc_orphans(dir(), "doc", core::now_seconds() + 7200);
  // The failed update left an orphan too, so the test looks for one name and does not compare the
  // whole list.
  EXPECT_EQ(std::count(removed.begin(), removed.end(), "v2-a.json"), 1);
  EXPECT_FALSE(fs::exists(sd() / "s" / "v2-a.json"));
}

TEST_F(Store, RebuildAdoptsSurvivingEnvelopes) {
  for (int i = 0; i < 3; ++i) append(dir(), "doc", rec(vid(i), "manual"), 1);
  // This leaves vid(0) with an envelope of generation 1, from which the rebuild has to take the
  // new name while keeping the version first.
  update(dir(), "doc", vid(0), Json{{"name", "new"}}, 2);
  // A deleted version whose envelope survived comes back by an explicit rebuild.
  const std::string env = atomicio::read_file(sd() / "s" / (vid(2) + ".json"));
  // Removing deletes the envelope as well. Writing its saved bytes back makes the state of a
  // removal that stopped after its index was committed.
  remove_version(dir(), "doc", vid(2), 3);
  atomicio::write_bytes(sd() / "s" / (vid(2) + ".json"), env);
  Json r = rebuild_index(dir(), "doc", 4, true);
  EXPECT_EQ(ids(std::vector<Json>(r["entries"].begin(), r["entries"].end())),
            (std::vector<std::string>{vid(0), vid(1), vid(2)}));
  EXPECT_EQ(r["entries"][0]["name"], "new");
  // A rebuilt index starts counting at 1 and does not continue from the one it replaces.
  EXPECT_EQ(r["gen"], 1);
}

// The legacy fixture written by Python's own writer.
fs::path legacy_fixture() { return fs::path(QUORVEL_SOURCE_DIR) / "tests" / "fixtures" / "legacy_versions.json"; }

TEST_F(Store, MigratesTheOlderFileByteExactly) {
  fs::create_directories(dir());
  const fs::path legacy = dir() / "doc.json";
  fs::copy_file(legacy_fixture(), legacy);
  const std::string original = atomicio::read_file(legacy);
  EXPECT_EQ(migrate_legacy(dir(), "doc", legacy, 10, policy())["status"], "migrated");
  EXPECT_EQ(atomicio::read_file(legacy), original);  // never changed
  // Python's own measures of every first record of an id: the envelope body
  // is json.dumps(doc) and the legacy size is the record's text length.
  core::SpawnOptions o;
  // Python prints the id, the body and the UTF-8 length of the first record of each id. Comparing
  // with its own output holds the store to the same spacing, number forms and unescaped non-ASCII
  // text.
  o.argv = {QUORVEL_TEST_PYTHON, "-c", R"(
import json, sys
seen, out = set(), []
for r in json.load(open(sys.argv[1], encoding="utf-8"))["versions"]:
    if r["id"] in seen: continue
    seen.add(r["id"])
    out.append([r["id"], json.dumps(r["doc"], ensure_ascii=False), len(json.dumps(r, ensure_ascii=False).encode())])
print(json.dumps(out, ensure_ascii=False))
)",
            legacy.string()};
  auto py = core::run_process(o, std::chrono::seconds(30));
  ASSERT_EQ(py.status, 0) << py.err;
  Json expected = core::parse_json(py.out);
  auto idx = list_index(dir(), "doc");
  ASSERT_EQ((*idx)["entries"].size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Json& e = (*idx)["entries"][i];
    EXPECT_EQ(e["id"], expected[i][0]);
    EXPECT_EQ(e["_legacy_bytes"], expected[i][2]) << e["id"];
    const std::string env = atomicio::read_file(sd() / "s" / (e["id"].get<std::string>() + ".json"));
    // The head is a single line, so everything after the first line feed is the document text.
    EXPECT_EQ(env.substr(env.find('\n') + 1), expected[i][1].get<std::string>()) << e["id"];
  }
  Json mig = core::parse_json(atomicio::read_file(sd() / "migration.json"));
  EXPECT_EQ(mig["state"], "committed");
  EXPECT_EQ(mig["count"], 5);
  EXPECT_EQ(mig["dropped_duplicates"], 1);
  // Idempotent; versions an older program appends later are imported, a
  // deleted one never comes back.
  EXPECT_EQ(migrate_legacy(dir(), "doc", legacy, 11, policy())["status"], "already");
  // This version is still in the older file. The next migration must tell it from a version that
  // is new there, hence one import and not two.
  remove_version(dir(), "doc", "v18b0000001-abc1", 12);
  Json v = core::parse_json(original);
  v["versions"].push_back(rec("v18b0000009-abc9", "manual"));
  atomicio::write_bytes(legacy, core::dump_json(v));
  Json r = migrate_legacy(dir(), "doc", legacy, 13, policy());
  EXPECT_EQ(r["status"], "imported");
  EXPECT_EQ(r["imported"], 1);
  auto after = ids(*entries(dir(), "doc"));
  EXPECT_EQ(after.back(), "v18b0000009-abc9");
  EXPECT_EQ(std::count(after.begin(), after.end(), "v18b0000001-abc1"), 0);
}

TEST_F(Store, UnreadableOlderFilesAndRetentionOnMigration) {
  fs::create_directories(dir());
  atomicio::write_bytes(dir() / "bad.json", "not json");
  EXPECT_THROW(migrate_legacy(dir(), "bad", dir() / "bad.json", 1, policy()), LegacyUnreadable);
  EXPECT_FALSE(fs::exists(dir() / "bad.vx" / "index.json"));
  // An empty history can still be started beside an unreadable file. The index records its name
  // and its size, 8 bytes for "not json", and the file stays where it is.
  Json idx = init_empty(dir(), "bad", 1, dir() / "bad.json");
  EXPECT_EQ(idx["legacy_unreadable"]["name"], "bad.json");
  EXPECT_EQ(idx["legacy_unreadable"]["size"], 8);
  EXPECT_EQ(atomicio::read_file(dir() / "bad.json"), "not json");
  // This is valid JSON, but its record has nothing except an id, so the shape is refused and not
  // just the syntax.
  atomicio::write_bytes(dir() / "shape.json", "{\"versions\": [{\"id\": \"v1-a\"}]}");
  EXPECT_THROW(read_legacy_versions(dir() / "shape.json"), LegacyUnreadable);
  // 130 small manual versions: the 120 newest are kept.
  Json big{{"versions", Json::array()}};
  // With 130 against a limit of 120, vid(0) to vid(9) are dropped and vid(10) becomes the first.
  for (int i = 0; i < 130; ++i) big["versions"].push_back(rec(vid(i), "manual"));
  atomicio::write_bytes(dir() / "many.json", core::dump_json(big));
  migrate_legacy(dir(), "many", dir() / "many.json", 1, policy());
  auto kept = ids(*entries(dir(), "many"));
  EXPECT_EQ(kept.size(), 120u);
  EXPECT_EQ(kept.front(), vid(10));
  EXPECT_FALSE(fs::exists(dir() / "many.vx" / "s" / (vid(0) + ".json")));
}

// Appends in a child process until it is killed; the ids it finished are
// written to a pipe.
TEST_F(Store, KillDuringAppendLosesNothingRecorded) {
  // The fixed seed repeats the same delays on each run; where in an append the kill lands still
  // depends on the machine.
  std::mt19937 rng(42);
  // A large body lengthens the envelope write, so that more of the kills fall inside it.
  const std::string pad(200000, 'p');
  int counter = 0;
  // The rounds share one store, so each child starts from whatever the previous kill left behind.
  for (int round = 0; round < 12; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int first = counter;
    // fork copies only the calling thread. A lock held by another thread at that moment would stay
    // locked in the child for good.
    ASSERT_TRUE(quorvel::testing::quiet_for_fork()) << "another thread kept running before the fork";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      for (int i = first;; ++i) {
        Json r = rec(vid(i), "manual");
        r["doc"]["pad"] = pad;
        append(dir(), "doc", r, i);
        const std::string line = vid(i) + "\n";
        // The id is sent only after append has returned, so an id in the pipe stands for a version
        // that must be found later. _exit leaves without running the cleanup copied from the
        // parent.
        if (::write(fds[1], line.data(), line.size()) < 0) ::_exit(1);
      }
    }
    ::close(fds[1]);
    ::usleep(std::uniform_int_distribution<int>(2000, 60000)(rng));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // read reports the end only when no write end is open: the parent has closed its own and the
    // child is dead.
    std::string acked;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) acked.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    // The child may have recorded a version and been killed before sending its id, so one more
    // number is skipped. After 5 ids from a start at 0, index 5 may be taken and the next round
    // starts at 6; reusing it would be refused as a duplicate.
    counter += static_cast<int>(std::count(acked.begin(), acked.end(), '\n')) + 1;
    // Every version the child finished is there and reads back whole.
    auto all = read_all(dir(), "doc");
    std::set<std::string> have;
    // A kill before the first index leaves no store to read. A version that is present must be
    // whole even when its id was not sent.
    if (all)
      for (const auto& v : all->second) {
        EXPECT_FALSE(v.contains("_damaged")) << v["id"];
        EXPECT_EQ(v["doc"]["pad"], pad);
        have.insert(v["id"]);
      }
    for (const auto& id : core::split(acked, '\n'))
      if (!id.empty()) EXPECT_TRUE(have.count(id)) << "round " << round << " lost " << id;
  }
}

// Two processes record versions of one document at once under its version
// lock: both series end up in the timeline with different ids.
TEST_F(Store, TwoProcessesAppendingAtOnce) {
  const fs::path vdir = timeline::versions_dir(nullptr);
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(quorvel::testing::quiet_for_fork()) << "another thread kept running before the fork";
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < 15; ++i) {
        // The lock is taken before the timeline is loaded and held to the end of the pass. Without
        // it both processes could read the same entries, choose the same id and replace each
        // other's index.
        auto lock = timeline::versions_lock(vdir, "shared");
        auto t = timeline::Timeline::for_write(vdir, "shared");
        Json v = rec(timeline::fresh_version_id(t.entries()), "manual");
        v["writer"] = k;
        t.append(v);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t p : kids) {
    int status = 0;
    ::waitpid(p, &status, 0);
    // A child ended by a signal or with another exit code is caught here, before the totals are
    // compared.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto list = entries(vdir, "shared");
  ASSERT_TRUE(list);
  // Two writers with 15 versions each make 30. The set of ids shows that none was given out twice.
  EXPECT_EQ(list->size(), 30u);
  const auto all_ids = ids(*list);
  std::set<std::string> unique(all_ids.begin(), all_ids.end());
  EXPECT_EQ(unique.size(), 30u);
}

}  // namespace
}  // namespace quorvel::versionstore
