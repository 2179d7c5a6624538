// Script writes and backups on a real disk: no write without the script's
// guard; two writers racing on one script (one wins, the other is told the
// script changed, nothing is lost or mixed); the two backup places each
// keeping the pristine copy and the 20 newest; a link on the way refused;
// the git state through a hanging `git` stand-in on PATH, which is killed
// with everything it started; a restore of a record that lacks its "after"
// facts.
#include "quorvel/inputs/scriptbackup.h"

#include "core/atomicio.h"
#include "core/process.h"
#include "quorvel/base/testenv.h"
#include "quorvel/inputs/scriptedit.h"
#include "quorvel/inputs/scriptlock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace quorvel::scriptbackup {
namespace {

class ScriptBackup : public quorvel::testing::TempFolders {
 protected:
  Store store;
  fs::path script;
  void SetUp() override {
    TempFolders::SetUp();
    store.root = fs::canonical(root_) / "proj";
    store.project_dir = store.root / "quorvelfile" / PROJECT_DIRNAME;
    store.mirror_dir = data_ / "script_backups" / "p1";
    fs::create_directories(store.root / "scripts");
    script = store.root / "scripts" / "fig 1.py";
    atomicio::write_bytes(script, "print('v0')\n");
    ::chmod(script.c_str(), 0750);
  }
  std::string code_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const ScriptEditError& e) {
      return e.code();
    }
    return "";
  }
  static size_t folders_in(const fs::path& p) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(p)) n += e.is_directory();
    return n;
  }
};

TEST_F(ScriptBackup, WritesNeedTheGuard) {
  EXPECT_THROW(scriptlock::write_script(script, "x = 1\n"), scriptlock::GuardRequired);
  EXPECT_THROW(scriptlock::create_script(store.root / "new.py", "x = 1\n"), scriptlock::GuardRequired);
  EXPECT_EQ(atomicio::read_file(script), "print('v0')\n");
  {
    // The key is the real path: another spelling holds the same guard.
    scriptlock::ScriptGuard g(store.root / "scripts" / ".." / "scripts" / "fig 1.py");
    EXPECT_TRUE(scriptlock::held(script));
    scriptlock::write_script(script, "x = 1\n", 0750);
  }
  EXPECT_FALSE(scriptlock::held(script));
  EXPECT_EQ(atomicio::read_file(script), "x = 1\n");
  struct stat st{};
  ::stat(script.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // A new script never replaces what is there, a link included.
  fs::create_symlink(script, store.root / "link.py");
  {
    scriptlock::ScriptGuard g(store.root / "link.py");
    EXPECT_THROW(scriptlock::create_script(store.root / "link.py", "y\n"), scriptlock::AlreadyExists);
  }
  {
    scriptlock::ScriptGuard g(store.root / "fresh.py");
    scriptlock::create_script(store.root / "fresh.py", "z\n");
  }
  EXPECT_EQ(atomicio::read_file(store.root / "fresh.py"), "z\n");
  EXPECT_EQ(atomicio::read_file(script), "x = 1\n");
}

TEST_F(ScriptBackup, TwoWritersRacingOnOneScript) {
  // Read-modify-write under the guard from many threads: no append lost.
  constexpr int N = 40;
  std::vector<std::thread> ts;
  for (int i = 0; i < N; ++i)
    ts.emplace_back([&, i] {
      scriptlock::ScriptGuard g(script);
      std::string s = atomicio::read_file(script);
      s += "# " + std::to_string(i) + "\n";
      scriptlock::write_script(script, s);
    });
  for (auto& t : ts) t.join();
  const std::string all = atomicio::read_file(script);
  for (int i = 0; i < N; ++i) EXPECT_NE(all.find("# " + std::to_string(i) + "\n"), std::string::npos) << i;

  // Two confirmed replaces from the same preview: exactly one lands.
  const std::string before = sha256(all);
  std::atomic<int> won{0}, told{0};
  std::vector<std::thread> two;
  for (const char* text : {"print('A')\n", "print('B')\n"})
    two.emplace_back([&, text] {
      try {
        replace(store, "scripts/fig 1.py", text, "input_path", before);
        ++won;
      } catch (const ScriptEditError& e) {
        if (e.code() == "script_changed_since_preview") ++told;
      }
    });
  for (auto& t : two) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(told.load(), 1);
  const std::string now = atomicio::read_file(script);
  EXPECT_TRUE(now == "print('A')\n" || now == "print('B')\n") << now;
  // Only the winner left a backup, of the bytes before.
  Json h = history(store, std::string("scripts/fig 1.py"));
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["state"], "current");
  EXPECT_EQ(load(store, h[0]["id"]).second, all);
  // Several scripts at once or none; a guard held elsewhere makes them busy.
  std::atomic<bool> holding{false}, release{false};
  std::thread holder([&] {
    scriptlock::ScriptGuard g(script);
    holding = true;
    while (!release) std::this_thread::yield();
  });
  while (!holding) std::this_thread::yield();
  EXPECT_THROW(scriptlock::ScriptGuards({store.root / "fresh.py", script}, 0), scriptlock::Busy);
  EXPECT_FALSE(scriptlock::held(store.root / "fresh.py"));
  release = true;
  holder.join();
  scriptlock::ScriptGuards both({store.root / "fresh.py", script}, 0);
  EXPECT_TRUE(scriptlock::held(script));
}

TEST_F(ScriptBackup, PlacesKeepThePristineCopyAndTheNewest) {
  EXPECT_EQ(slug_of("scripts/fig 1.py"), "scripts__fig_1.py-a28185b67c8d");
  std::string cur = atomicio::read_file(script);
  const std::string pristine = cur;
  for (int i = 1; i <= KEEP_RECENT + 3; ++i) {
    const std::string next = "print('v" + std::to_string(i) + "')\n";
    Json rec = replace(store, "scripts/fig 1.py", next, "input_path", sha256(cur), Json{{"edits", Json::array()}});
    EXPECT_EQ(rec["durable"], true);
    EXPECT_EQ(rec["pristine"], i == 1);
    cur = next;
  }
  // The permission bits stay.
  struct stat st{};
  ::stat(script.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  const std::string slug = slug_of("scripts/fig 1.py");
  EXPECT_EQ(folders_in(store.project_dir / slug), static_cast<size_t>(KEEP_RECENT + 1));
  EXPECT_EQ(folders_in(store.mirror_dir / slug), static_cast<size_t>(KEEP_RECENT + 1));
  Json h = history(store, std::nullopt);
  ASSERT_EQ(h.size(), static_cast<size_t>(KEEP_RECENT + 1));
  for (size_t i = 1; i < h.size(); ++i) EXPECT_GE(h[i - 1]["created"].get<double>(), h[i]["created"].get<double>());
  EXPECT_EQ(h[0]["state"], "current");
  EXPECT_EQ(h[0]["current_sha256"], sha256(cur));
  bool found_pristine = false;
  for (const auto& r : h)
    if (r["pristine"] == true) {
      found_pristine = true;
      EXPECT_EQ(load(store, r["id"]).second, pristine);
    }
  EXPECT_TRUE(found_pristine);
  // With the project copy gone, the data folder's copy still serves.
  fs::remove_all(store.project_dir);
  EXPECT_EQ(load(store, h[0]["id"]).second, "print('v" + std::to_string(KEEP_RECENT + 2) + "')\n");
  for (const Json& bad : {Json("../x/y"), Json(slug + "/../../etc"), Json(3), Json("a/b/c")})
    EXPECT_EQ(code_of([&] { load(store, bad); }), "script_backup_unknown") << bad.dump();
}

TEST_F(ScriptBackup, RefusesWhatItMustNotTouch) {
  const std::string before = sha256(atomicio::read_file(script));
  // A link on the backup folder's way out of the project.
  fs::create_directories(store.root / "quorvelfile");
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", store.project_dir);
  EXPECT_EQ(code_of([&] { replace(store, "scripts/fig 1.py", "x\n", "input_path", before); }), "script_backup_unsafe");
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  fs::remove(store.project_dir);
  EXPECT_EQ(atomicio::read_file(script), "print('v0')\n");
  // A script reached through a link, a hard-linked one, one outside.
  fs::create_symlink(script, store.root / "alias.py");
  EXPECT_EQ(code_of([&] { resolve(store.root, "alias.py"); }), "script_is_symlink");
  fs::create_hard_link(script, root_ / "twin.py");
  EXPECT_EQ(code_of([&] { resolve(store.root, "scripts/fig 1.py"); }), "script_hardlinked");
  fs::remove(root_ / "twin.py");
  EXPECT_EQ(code_of([&] { resolve(store.root, "../data/x.py"); }), "script_not_found");
  // A NUL names no file, whatever the name before it.
  for (const std::string& nul : {std::string("scripts/fig 1.py\0", 17), std::string("scripts/fig 1.py\0x", 18)})
    EXPECT_EQ(code_of([&] { resolve(store.root, nul); }), "script_not_found");
  // A digest that is not the script's: nothing written, no backup left.
  EXPECT_EQ(code_of([&] { replace(store, "scripts/fig 1.py", "x\n", "input_path", sha256("other")); }),
            "script_changed_since_preview");
  EXPECT_EQ(atomicio::read_file(script), "print('v0')\n");
  EXPECT_TRUE(history(store, std::nullopt).empty());
}

TEST_F(ScriptBackup, GitStateIsBounded) {
  quorvel::testing::SavedEnv env{{"PATH"}};
  // The real git, when installed.
  if (!core::which("git", std::nullopt).empty()) {
    auto none = git_state(script);
    EXPECT_FALSE(none) << "not a repository";
    core::SpawnOptions o;
    o.argv = {"git", "init", "-q", store.root.string()};
    ASSERT_EQ(core::run_process(o, std::chrono::seconds(60)).status, 0);
    auto st = git_state(script);
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["tracked"], false);
  }
  // A stand-in that hangs and leaves a child behind that also hangs.
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  const fs::path pids = root_ / "pids";
  atomicio::write_bytes(bin / "git",
                        "#!/bin/sh\nsleep 1000 &\necho $$ $! > '" + pids.string() + "'\nexec sleep 1000\n");
  ::chmod((bin / "git").c_str(), 0755);
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_FALSE(git_state(script));
  std::ifstream in(pids);
  long a = 0, b = 0;
  in >> a >> b;
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Both are gone (or only a zombie waits for its reaper): both had
  // SIGKILL before the answer, which a busy machine may take a moment to
  // carry out.
  for (long pid : {a, b}) {
    auto finished = [pid](std::string* line) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      line->clear();
      std::getline(stat, *line);
      const auto close = line->rfind(')');
      return line->empty() || (close != std::string::npos && line->substr(close + 2, 1) == "Z");
    };
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!finished(&line) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(finished(&line)) << line;
  }
  // Without any git on PATH there is no state.
  ::setenv("PATH", (root_ / "nothing").c_str(), 1);
  EXPECT_FALSE(git_state(script));
}

// A restore compares the script with the record's "before" and "after"
// facts. A record on disk may lack "after" (edited by hand, or kept from an
// older writer); the record read is a copy with no spare room, so a member
// added to it while "before" is held would move "before" away. Whatever the
// record holds besides, a script still at its "before" bytes is left as it
// is, and one that moved on gets the backed-up bytes back.
TEST_F(ScriptBackup, ARestoreOfARecordWithoutItsAfterFactsJudgesTheBeforeFacts) {
  struct KeptServices {
    scriptedit::Services kept = scriptedit::installed_services();
    ~KeptServices() { scriptedit::set_services(kept); }
  } restore_services;
  scriptedit::set_services({[](const fs::path&) { return false; }});
  const std::string original = atomicio::read_file(script);
  struct Case {
    size_t extra_members;
    bool moved_on;
  };
  for (const Case k : {Case{0, false}, Case{3, false}, Case{1, true}, Case{6, true}}) {
    SCOPED_TRACE(std::to_string(k.extra_members) + (k.moved_on ? " moved on" : " at before"));
    {
      scriptlock::ScriptGuard g(script);
      scriptlock::write_script(script, original);
    }
    Json meta = Json::object();
    for (size_t i = 0; i < k.extra_members; ++i) meta["note_" + std::to_string(i)] = i;
    const Json rec = replace(store, "scripts/fig 1.py", "print('v1')\n", "input_path", sha256(original), meta);
    const std::string id = rec["id"].get<std::string>();
    for (const fs::path& place : {store.project_dir, store.mirror_dir}) {
      const fs::path file = place / id / META_NAME;
      Json stored = core::parse_json(atomicio::read_file(file));
      ASSERT_EQ(stored.erase("after"), 1u);
      atomicio::write_bytes(file, core::dump_json(stored));
    }
    const std::string now = k.moved_on ? "print('v2')\n" : original;
    {
      scriptlock::ScriptGuard g(script);
      scriptlock::write_script(script, now);
    }
    const auto r = scriptedit::restore(store, Json(id), "full", Json(sha256(now)));
    EXPECT_EQ(r.unchanged, !k.moved_on);
    EXPECT_EQ(atomicio::read_file(script), original);
  }
}

}  // namespace
}  // namespace quorvel::scriptbackup
