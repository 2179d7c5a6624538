/*
 * Exercises the session ledger against real directories: what add evicts, which session live_for
 * hands back, and how get and close treat the entry in memory and its journal record. Each test
 * builds a LedgerWorld, which points the environment at a temp tree, then makes sessions by hand
 * with chosen last_used values, so their order of age is fixed. The ledger and the record on disk
 * are checked separately, because a session can leave one and stay in the other.
 */
#include "quorvel_mcp/sessions.h"

#include "core/testtemp.h"
#include "quorvel_mcp/sessionjournal.h"
#include "quorvel_mcp/testsupport.h"

#include <gtest/gtest.h>

#include <regex>

namespace quorvel::mcp::sessions {
namespace {

using testing::EnvScope;

// Members are built top to bottom and destroyed in reverse: authority must exist before ledger
// takes it, and env, declared first, restores the variables last.
struct LedgerWorld {
  EnvScope env;
  fs::path base = fs::canonical(core::test_temp_dir("mcp-ledger"));
  fs::path project = base / "figs";
  roots::RootAuthority authority{(base / "plugin").string()};
  Ledger ledger{authority};
  LedgerWorld() {
    fs::create_directories(project);
    fs::create_directories(base / "plugin");
    env.set("HOME", (base / "home").string());
    env.set("QUORVEL_DATA_DIR", (base / "data").string());
    env.set(roots::ROOTS_ENV, project.string());
    env.set(roots::SCOPE_ENV, std::nullopt);
  }
  SessionPtr session(const std::string& stem, double last_used, Json patches = Json::array()) {
    auto s = std::make_shared<Session>();
    s->id = new_session_id();
    s->project = project.string();
    s->stem = stem;
    s->script = stem + ".py";
    s->patches = std::move(patches);
    s->created = s->last_used = last_used;
    return s;
  }
};

TEST(Ledger, TheNinthSessionEvictsTheLeastRecentlyUsedAndItsRecord) {
  LedgerWorld w;
  std::vector<SessionPtr> all;
  for (int i = 0; i < 8; ++i) {
    // last_used runs from 100 to 107, and eight sessions fit the limit, so add reports no
    // eviction.
    all.push_back(w.session("f" + std::to_string(i), 100 + i));
    EXPECT_TRUE(w.ledger.add(all.back()).empty());
    w.ledger.persist(*all.back());
  }
  all[0]->last_used = 500;  // used again: now f1 is the oldest
  // f1 now has the smallest value, 101, against 102 to 107, 200 and 500, so it alone goes; its
  // record is deleted with it while f2's stays.
  auto evicted = w.ledger.add(w.session("f8", 200));
  EXPECT_EQ(evicted, std::vector<std::string>{all[1]->id});
  EXPECT_EQ(w.ledger.size(), MAX_SESSIONS);
  EXPECT_FALSE(sessionjournal::load(w.ledger.journal_folder(), all[1]->id));
  EXPECT_TRUE(sessionjournal::load(w.ledger.journal_folder(), all[2]->id));
  try {
    w.ledger.get(all[1]->id);
    FAIL();
  } catch (const BridgeError& e) {
    EXPECT_EQ(e.code(), "unknown_session");
    EXPECT_NE(e.message().find("已打开: "), std::string::npos);
  }
}

TEST(Ledger, OnlyAnUneditedSessionOfTheSameRunIsReused) {
  LedgerWorld w;
  auto plain = w.session("fig1", 1);
  // Newer than plain but carrying one patch, so live_for must pass it over.
  auto edited = w.session("fig1", 2, Json::array({Json{{"gid", "t"}, {"prop", "text"}, {"value", "x"}}}));
  w.ledger.add(plain);
  w.ledger.add(edited);
  EXPECT_EQ(w.ledger.live_for(w.project.string(), "fig1", std::nullopt), plain);
  EXPECT_EQ(w.ledger.live_for(w.project.string(), "fig1", std::string("rc_000000000000")), nullptr);
  EXPECT_EQ(w.ledger.live_for(w.project.string(), "fig2", std::nullopt), nullptr);
}

TEST(Ledger, CloseIsIdempotentAndARootChangeKeepsTheRecord) {
  LedgerWorld w;
  auto s = w.session("fig1", 1);
  w.ledger.add(s);
  w.ledger.persist(*s);
  EXPECT_TRUE(w.ledger.get(s->id));
  EXPECT_TRUE(std::regex_match(s->id, std::regex("s-[0-9a-f]{12}")));
  // Roots that no longer cover the project: the session leaves the ledger,
  // its record stays for a later process under the right roots.
  w.env.set(roots::ROOTS_ENV, (w.base / "home").string());
  // home and figs are siblings under base, so the new root does not contain the project.
  fs::create_directories(w.base / "home");
  try {
    w.ledger.get(s->id);
    FAIL();
  } catch (const BridgeError& e) {
    EXPECT_EQ(e.code(), "workspace_root_changed");
    EXPECT_EQ(e.payload()["project"], w.project.string());
  }
  EXPECT_EQ(w.ledger.size(), 0u);
  EXPECT_TRUE(sessionjournal::load(w.ledger.journal_folder(), s->id));
  Json closed = w.ledger.close(s->id);  // only the record: deleted, answered as not open
  EXPECT_EQ(closed["closed"], false);
  EXPECT_FALSE(sessionjournal::load(w.ledger.journal_folder(), s->id));
  // The second close finds neither entry nor record and still answers instead of throwing.
  EXPECT_EQ(w.ledger.close(s->id)["note"], "会话 " + s->id + " 已经不在了（重复关闭不算错）");
}

}  // namespace
}  // namespace quorvel::mcp::sessions
