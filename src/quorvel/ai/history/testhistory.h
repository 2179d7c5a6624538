// Test helper: an AI history database in a temporary data folder, with a
// fake wall clock, a fake process liveness probe, rows started for other
// processes, and direct SQL on the file for states a test sets up.
#pragma once

#include "quorvel/ai/history/history.h"
#include "quorvel/base/sqlitedb.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel::testing {

// A process id that the fake probe answers for; no real process needs it.
inline constexpr long long OTHER_PID = 2999999;
inline constexpr const char* OTHER_TOKEN = "0123456789abcdef0123456789abcdef";
inline constexpr long long T0_MS = 1700000000000;  // the fake clock's start

class HistoryTest : public TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    db_ = data_ / "cache" / "ai_history.sqlite3";
    now_ = T0_MS;
    ai_history::set_clock_for_test([this] { return now_.load(); });
    ai_history::set_liveness_probe_for_test([this](long long pid) -> std::optional<bool> {
      std::lock_guard<std::mutex> g(mu_);
      auto it = alive_.find(pid);
      if (it == alive_.end()) return std::nullopt;
      return it->second;
    });
    set_alive(OTHER_PID, true);
  }
  void TearDown() override {
    ai_history::set_clock_for_test(nullptr);
    ai_history::set_liveness_probe_for_test(nullptr);
    TempFolders::TearDown();
  }

  void set_alive(long long pid, std::optional<bool> alive) {
    std::lock_guard<std::mutex> g(mu_);
    alive_[pid] = alive;
  }
  void advance(long long ms) { now_ += ms; }

  // A start record of this process.
  static ai_history::StartRecord record(const std::string& id, const std::string& project = "/proj",
                                        std::optional<std::string> script = std::nullopt) {
    ai_history::StartRecord s;
    s.id = id;
    s.provider = "codex";
    s.project = project;
    s.prompt = "make the title bold";
    s.script = std::move(script);
    return s;
  }
  // A start record of another live engine process with a token.
  static ai_history::StartRecord foreign(const std::string& id, const std::string& project = "/proj",
                                         std::optional<std::string> script = std::nullopt) {
    auto s = record(id, project, std::move(script));
    s.owner_pid = OTHER_PID;
    s.owner_token = std::optional<std::string>(OTHER_TOKEN);
    return s;
  }
  std::string start(const ai_history::StartRecord& s) {
    auto [ok, id] = ai_history::record_start(s);
    EXPECT_TRUE(ok) << s.id;
    return id;
  }

  sqlitedb::Db open_db() { return sqlitedb::Db::open(db_, 5.0); }
  // Runs one statement with bound text values.
  template <class... A>
  void sql(const std::string& text, const A&... values) {
    auto db = open_db();
    db.prepare(text).bind_all(values...).run();
  }
  ai_history::Json row(const std::string& id) {
    auto s = ai_history::get(id);
    EXPECT_TRUE(s.has_value()) << id;
    return s ? *s : ai_history::Json(nullptr);
  }
  long long count(const std::string& table) {
    auto db = open_db();
    auto st = db.prepare("SELECT count(*) FROM " + table);  // test-chosen table names only
    return st.step() ? st.int64(0) : -1;
  }

  std::filesystem::path db_;
  std::atomic<long long> now_{T0_MS};
  std::mutex mu_;
  std::map<long long, std::optional<bool>> alive_;
};

}  // namespace quorvel::testing
