// The execution ledger: which execution of an owner is current, and which
// receipts it admitted for capture.
#include "quorvel/export/svgexecution.h"

#include "core/json.h"
#include "quorvel/base/testenv.h"
#include "quorvel/export/svgstore.h"
#include "quorvel/project/open/projects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

using namespace quorvel::svgexecution;
using quorvel::core::Json;
namespace fs = std::filesystem;

TEST(ExecutionLedger, ObservesOnlyLaterExecutions) {
  Ledger l;
  Owner o = *owner("figs/plot.py", std::nullopt);
  int w1 = 0, w2 = 0;
  ASSERT_TRUE(l.observe(o, "e2", 200, &w1));
  // A late report of an older execution changes nothing; the same one is
  // answered with its state.
  EXPECT_FALSE(l.observe(o, "e1", 100, &w2));
  EXPECT_EQ(l.observe(o, "e2", 200, &w1)->execution_id, "e2");
  EXPECT_EQ(l.get(o)->execution_id, "e2");
  // Capture is admitted only for the current execution of the same worker.
  EXPECT_FALSE(l.admit(o, &w2, "e2", "sha256:r"));
  EXPECT_FALSE(l.admit(o, &w1, "e1", "sha256:r"));
  EXPECT_TRUE(l.admit(o, &w1, "e2", "sha256:r"));
  EXPECT_EQ(l.accepts(o, "sha256:r"), true);
  EXPECT_EQ(l.accepts(o, "sha256:old"), false);
  // Retired receipts are those of older snapshots, never admitted ones.
  l.retire(o, "e2", {"sha256:r", "sha256:old"});
  EXPECT_EQ(Ledger::fact(*l.get(o))["receipt_ids"], quorvel::core::Json::array({"sha256:old"}));
  // A newer execution replaces the state; an uncertain one refuses capture.
  ASSERT_TRUE(l.observe(o, "e3", 300, &w1));
  EXPECT_EQ(l.accepts(o, "sha256:r"), false);
  l.uncertain(o, &w1, 400);
  EXPECT_FALSE(l.admit(o, &w1, "e3", "sha256:n"));
}

TEST(ExecutionLedger, RunConfigurationsAreOwnersOfTheirOwn) {
  Ledger l;
  Owner plain = *owner("plot.py", std::nullopt), conf = *owner("plot.py", std::string("fast"));
  int w = 0;
  l.observe(plain, "e1", 100, &w);
  l.admit(plain, &w, "e1", "sha256:a");
  l.observe(conf, "e9", 900, &w);
  EXPECT_EQ(l.accepts(plain, "sha256:a"), true);
  EXPECT_FALSE(l.accepts(*owner("other.py", std::nullopt), "sha256:a").has_value());
  // Owners must be canonical project paths.
  EXPECT_FALSE(owner("../plot.py", std::nullopt));
  EXPECT_FALSE(owner("/abs/plot.py", std::nullopt));
  EXPECT_EQ(owner("plot.py", std::string(""))->run_config, std::nullopt);
}

TEST(ExecutionLedger, ALookupWaitsForTheCaptureOfItsFigureInFlight) {
  using namespace std::chrono_literals;
  Ledger l;
  // Nothing in flight: no wait.
  EXPECT_TRUE(l.await_capture("fig.pdf", 0ms));
  // Two captures may store under one id; the lookup waits for both, and a
  // capture of another figure does not hold it.
  l.capture_begins({"runtime:plot.py#fig", "fig.pdf"});
  l.capture_begins({"fig.pdf"});
  l.capture_begins({"other.pdf"});
  EXPECT_TRUE(l.await_capture("runtime:plot.py#other", 0ms));
  // The wait is bounded: still in flight when it gives up.
  EXPECT_FALSE(l.await_capture("fig.pdf", 50ms));
  l.capture_ends({"runtime:plot.py#fig", "fig.pdf"});
  EXPECT_FALSE(l.await_capture("fig.pdf", 0ms));
  EXPECT_TRUE(l.await_capture("runtime:plot.py#fig", 0ms));
  // It ends when the capture ends (done or failed alike), woken by it.
  std::thread ends([&] {
    std::this_thread::sleep_for(100ms);
    l.capture_ends({"fig.pdf"});
  });
  EXPECT_TRUE(l.await_capture("fig.pdf", 60s));
  ends.join();
  EXPECT_FALSE(l.await_capture("other.pdf", 0ms));
}

TEST(ExecutionLedger, ALookupWaitsAsLongAsTheFiguresAheadOfItsOwnKeepEnding) {
  using namespace std::chrono_literals;
  Ledger l;
  // A build of thirty figures, captured one after another: the last one is
  // looked up at once and its capture ends well after the idle bound, but a
  // figure ahead of it ends far more often than that.
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) ids.push_back("fig" + std::to_string(i) + ".pdf");
  for (const auto& id : ids) l.capture_begins({id});
  std::thread captures([&] {
    for (const auto& id : ids) {
      std::this_thread::sleep_for(50ms);
      l.capture_ends({id});
    }
  });
  EXPECT_TRUE(l.await_capture(ids.back(), 1000ms));
  captures.join();
}

// Binding a panel entry with only the members it names, each run of the
// others standing in as one member, gives the entry binding the whole one
// gives, once the runs are put back, with the same warnings and references:
// over panels (each of its own file, as warnings name files) with and
// without references, in places, of kinds and with
// overrides that take binding down each of its roads, in a project without
// a snapshot store and in one with an empty store.
class PartialPanelBinding : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    quorvel::http::ProjectTable::instance().clear();
    dir_ = root_ / "figs";
    fs::create_directories(dir_);
    for (const char* name : {"a.pdf", "c.pdf", "d.pdf", "e.pdf", "f.pdf"}) std::ofstream(dir_ / name) << "%PDF-1.4\n%%EOF\n";
    std::ofstream(dir_ / "b.png") << "png";
    quorvel::http::open_project(dir_.string());
  }
  void TearDown() override {
    quorvel::http::reset_projects(false);
    TempFolders::TearDown();
  }
  fs::path dir_;
};

// The entry with only the named members and "type"; `rest` receives the
// members each stand-in holds the place of.
Json partial(const Json& entry, std::vector<Json>& rest) {
  const auto& named = bound_panel_members();
  Json out = Json::object();
  bool in_run = false;
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (std::find(named.begin(), named.end(), it.key()) != named.end()) {
      out[it.key()] = *it;
      in_run = false;
      continue;
    }
    if (!in_run) {
      rest.push_back(Json::object());
      out["\x01" + std::to_string(rest.size() - 1)] = nullptr;
      in_run = true;
    }
    rest.back()[it.key()] = *it;
  }
  return out;
}

Json put_back(const Json& bound, const std::vector<Json>& rest) {
  Json out = Json::object();
  for (auto it = bound.begin(); it != bound.end(); ++it) {
    if (it.key()[0] != '\x01') {
      out[it.key()] = *it;
      continue;
    }
    for (auto m = rest.at(std::stoul(it.key().substr(1))).begin(); m != rest.at(std::stoul(it.key().substr(1))).end(); ++m)
      out[m.key()] = *m;
  }
  return out;
}

TEST_F(PartialPanelBinding, GivesWhatBindingTheWholeEntryGives) {
  const Json panels = Json::parse(R"json([
    {"id": "p1", "x": 1, "type": "panel", "fileId": "a.pdf", "crop": {"l": 0}, "label": "(a)"},
    {"x": 1, "id": "p2", "type": "panel", "figureSnapshot": {"snapshotId": "old"}, "fileId": "c.pdf", "w": 2},
    {"type": "panel", "fileId": "b.png", "figureSnapshot": {"snapshotId": "png"}, "id": "p3", "z": 0},
    {"type": "panel", "id": "p4", "fileId": "d.pdf", "overrides": [{"op": "set", "path": "x", "value": 1}], "h": 3},
    {"type": "panel", "id": "p5", "fileId": "e.pdf", "overrides": "not a list", "figureSnapshot": 7},
    {"type": "panel", "id": "p6", "fileId": "missing.pdf", "figureSnapshot": {"snapshotId": "m"}},
    {"type": "panel", "id": "p7", "fileId": "../outside.pdf"},
    {"type": "panel", "id": "p8", "fileId": 3, "figureSnapshot": {"snapshotId": "n"}},
    {"type": "text", "id": "t1", "fileId": "a.pdf", "figureSnapshot": {"snapshotId": "t"}},
    {"locked": false, "type": "panel", "id": "p9", "fileId": "f.pdf", "figureSnapshot": null, "hidden": true}
  ])json");
  for (bool with_store : {false, true}) {
    SCOPED_TRACE(with_store ? "empty store" : "no store");
    if (with_store) fs::create_directories(dir_ / "quorvelfile" / quorvel::svgstore::STORE_DIRNAME);
    Json whole{{"objects", panels}};
    Json parted{{"objects", Json::array()}};
    std::vector<std::vector<Json>> rests(panels.size());
    for (size_t i = 0; i < panels.size(); ++i) parted["objects"].push_back(partial(panels[i], rests[i]));
    const Json expected = bind_document(whole);
    const Json got = bind_document(parted);
    EXPECT_EQ(got, expected);
    for (size_t i = 0; i < panels.size(); ++i)
      EXPECT_EQ(quorvel::core::dump_json(put_back(parted["objects"][i], rests[i])),
                quorvel::core::dump_json(whole["objects"][i]))
          << i;
  }
}
