/*
 * Runs the import scan and the scan service against throwaway project folders. The fixture makes a
 * folder `figs`, installs a reader of declarations that finds none, and takes it out again
 * afterwards, because the sources are one setting shared by the whole process. The scan tests
 * write files, scan, and compare state, phase, outcome, target choice and actions in the report.
 * The service tests put a fake scan function, and in one case a hand-moved clock, in place of the
 * real ones, so that reuse, cancelling and dropping can be driven step by step.
 */
#include "quorvel/project/scan/projscan.h"
#include "quorvel/project/scan/scanservice.h"

#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

using namespace quorvel;
namespace fs = std::filesystem;
using core::Json;

namespace {

// A plotting script with a `main` entry and one literal output, so a scan can offer it as a target
// with entry `main` and stem `fig`.
const char* SCAN_PLOT = "import matplotlib.pyplot as plt\n\n\ndef main():\n    fig, ax = plt.subplots()\n    fig.savefig('fig.png')\n";

class ProjScan : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    dir_ = root_ / "figs";
    fs::create_directories(dir_);
    projscan::set_sources(with_declarations());
  }
  void TearDown() override {
    projscan::set_sources({});
    TempFolders::TearDown();
  }
  // A reader of declarations that finds none, as the engine's does in a
  // project without any.
  static projscan::Sources with_declarations() {
    // All other sources stay empty, so a scan under this fixture gets no interpreter clues from
    // them.
    projscan::Sources s;
    s.declared_intents = [](const fs::path&, const std::optional<std::string>&, bool) { return Json::array(); };
    return s;
  }
  // Replaces a file that is already there. Binary mode keeps the byte count equal to the text's
  // length, which the size limit test relies on.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    // The stream is a temporary, so the file is flushed and closed before the next statement can
    // scan it.
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }
  Json scan(projscan::ParseCache* cache = nullptr) {
    projscan::ScanOptions o;
    o.cache = cache;
    return projscan::scan(dir_, o);
  }
  // Keeps the report's order, so the comparisons below also fix the order of the actions.
  static std::vector<std::string> action_ids(const Json& r) {
    std::vector<std::string> out;
    for (const auto& a : r["actions"]) out.push_back(a["id"]);
    return out;
  }
  fs::path dir_;
};

// Each row builds its files in an empty folder and names the expected state, phase, outcome kind,
// target choice and action ids.
TEST_F(ProjScan, OutcomesOfSmallProjects) {
  struct Case {
    std::function<void()> setup;
    std::string state, phase, kind, choice;
    std::vector<std::string> actions;
  };
  // The third row puts its file five folders down: the scan must admit that it did not look there
  // (`partial`, `unchecked`) instead of reporting an empty project.
  const std::vector<Case> cases = {
      {[] {}, "complete", "completed", "nothing_found", "none", {"rescan"}},
      {[&] { write("a.pdf", "%PDF-1.4\n"); }, "complete", "completed", "static_source", "none", {"rescan"}},
      {[&] { write("a/b/c/d/e/deep.txt", "x"); }, "partial", "action_required", "unchecked", "none", {"rescan"}},
      {[&] { write("plot.py", SCAN_PLOT); }, "complete", "awaiting_confirmation", "target_found", "single", {"rescan", "prepare"}},
      {[&] {
         // Script, registry entry and the file for stem `fig` are all there, which makes the
         // script connected. The same registry without `fig.png` is tried after the loop and gives
         // `single`.
         write("plot.py", SCAN_PLOT);
         write("fig.png", "x");
         write("quorvel_registry.json", R"({"scripts": {"plot.py": {"entry": "main", "stems": ["fig"]}}})");
       },
       "complete", "completed", "already_connected", "connected", {"rescan", "choose_target"}},
      {[&] {
         write("a.py", SCAN_PLOT);
         write("b.py", SCAN_PLOT);
       },
       "complete", "awaiting_configuration", "choose_target", "ambiguous", {"rescan", "choose_target"}},
      {[&] {
         // A script that cannot be parsed still counts as a possible target, so the sound one
         // beside it does not become the default.
         write("a.py", SCAN_PLOT);
         write("broken.py", "def main(:\n");
       },
       "complete", "awaiting_configuration", "choose_target", "ambiguous", {"rescan", "choose_target"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Files left by the previous row would change the target choice of this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cases[i].setup();
    Json r = scan();
    EXPECT_EQ(r["state"], cases[i].state) << i << r.dump();
    EXPECT_EQ(r["phase"], cases[i].phase) << i;
    EXPECT_EQ(r["outcome"]["kind"], cases[i].kind) << i;
    EXPECT_EQ(r["target_choice"], cases[i].choice) << i;
    EXPECT_EQ(action_ids(r), cases[i].actions) << i;
    // The length matches what `digest` returns: 24 hex digits.
    EXPECT_EQ(r["evidence_revision"].get<std::string>().size(), 24u);
  }
  // The single target's prepare body names the entry.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  write("plot.py", SCAN_PLOT);
  Json r = scan();
  EXPECT_EQ(r["default_target"], "plot.py");
  EXPECT_EQ(r["actions"][1]["target"], (Json{{"script", "plot.py"}, {"entry", "main"}}));
  // Registered by a draft, never run: linked false, the target holds the script only.
  write("quorvel_registry.json", R"({"scripts": {"plot.py": {"entry": "main", "stems": ["fig"]}}})");
  // There is no `fig.png` this time, so the registration alone does not make the script connected.
  r = scan();
  EXPECT_EQ(r["target_choice"], "single");
  EXPECT_EQ(r["targets"][0]["linked"], false);
  EXPECT_EQ(r["actions"][1]["target"], (Json{{"script", "plot.py"}}));
  // Nothing was written into the project.
  EXPECT_FALSE(fs::exists(dir_ / "quorvelfile"));
}

TEST_F(ProjScan, SourceLimitsAndTheParseCache) {
  // With the leading `#` this is 1048577 bytes, one more than the limit; `edge.py` below is
  // exactly 1048576 and must still be read.
  write("big.py", "#" + std::string(1048576, 'x'));
  write("edge.py", "#" + std::string(1048575, 'x'));
  projscan::ParseCache cache;
  Json r = scan(&cache);
  std::map<std::string, Json> items;
  for (const auto& i : r["scripts"]) items[i["script"]] = i;
  EXPECT_EQ(items["big.py"]["checked"], false);
  EXPECT_EQ(items["big.py"]["unchecked_reason"], "file_too_large");
  // Without parsing, the real entries are unknown, so the report offers these conventional names.
  EXPECT_EQ(items["big.py"]["entry_candidates"], Json::array({"main", "render", "__main__"}));
  EXPECT_EQ(items["edge.py"]["checked"], true);
  EXPECT_EQ(r["state"], "partial");
  ASSERT_EQ(cache.count("edge.py"), 1u);
  // An unchanged script is taken from the cache (marked here) and still counted.
  cache["edge.py"].inspection["info"] = Json{{"entry", "cached"}, {"stems", {"from_cache"}}, {"dynamic_names", false}};
  // The planted stem `from_cache` occurs nowhere in the file, so seeing it in the report proves
  // that the cached inspection was used.
  r = scan(&cache);
  for (const auto& i : r["scripts"])
    if (i["script"] == "edge.py") EXPECT_EQ(i["static_stems"], Json::array({"from_cache"}));
  // This is the size of `edge.py` alone: a cache hit still counts against the budget, while the
  // oversized file adds nothing.
  EXPECT_EQ(r["budget"]["source_bytes"], 1048576);
  // A vanished script leaves the cache after a scan that did not stop.
  fs::remove(dir_ / "edge.py");
  fs::remove(dir_ / "big.py");
  scan(&cache);
  EXPECT_TRUE(cache.empty());
}

TEST_F(ProjScan, AProjectOverTheScriptLimitIsPartial) {
  // One more script than the 400 that the report keeps. Numbering from 1000 gives all names the
  // same length, so text order and number order agree.
  for (int i = 0; i < 401; ++i) write("s" + std::to_string(1000 + i) + ".py", "x = 1\n");
  Json r = scan();
  EXPECT_EQ(r["state"], "partial");
  EXPECT_EQ(r["scripts"].size(), 400u);
  bool limit = false;
  for (const auto& row : r["issues"]) limit = limit || row["code"] == "script_limit";
  EXPECT_TRUE(limit) << r["issues"].dump();
  // Auxiliary scripts only, but the scan missed some: never "nothing found".
  EXPECT_EQ(r["outcome"], (Json{{"kind", "unchecked"}, {"code", "scan_incomplete"}}));
}

TEST_F(ProjScan, LinksAreNeverFollowedAndGapsAreNoted) {
  write("plot.py", SCAN_PLOT);
  write("real/pyproject.toml", "[project]\n");
  // The link's target lies inside the project, and still it must not be followed; the scan notes a
  // gap instead.
  fs::create_symlink(dir_ / "real" / "pyproject.toml", dir_ / "pyproject.toml");
  Json r = scan();
  EXPECT_EQ(r["state"], "partial");
  bool noted = false;
  // Rows need not carry a `path`, hence the lookup with a default.
  for (const auto& row : r["issues"])
    if (row["code"] == "unreadable_file" && row.value("path", "") == "pyproject.toml") noted = true;
  EXPECT_TRUE(noted) << r["issues"].dump();
  // The linked marker must not give the script a scope of its own.
  EXPECT_TRUE(r["targets"][0]["scope"].is_null());
  // A registry that cannot be read: no script is registered.
  write("quorvel_registry.json", "{not json");
  r = scan();
  EXPECT_EQ(r["scripts"][0]["registered"], false);
}

// Without a reader of declared dependencies nothing is known about them:
// the scan says so (unreadable), never that the project declares nothing.
TEST_F(ProjScan, DeclarationsWithoutAReaderAreUnreadable) {
  write("plot.py", SCAN_PLOT);
  write("requirements.txt", "numpy\n");
  // The reader from `SetUp` is still installed here and answers with an empty list, which counts
  // as readable.
  EXPECT_EQ(scan()["dependencies"]["readable"], true);
  projscan::set_sources({});
  const Json r = scan();
  EXPECT_EQ(r["dependencies"]["readable"], false) << r["dependencies"].dump();
}

TEST_F(ProjScan, CancelledScan) {
  for (int i = 0; i < 5; ++i) write("s" + std::to_string(i) + ".py", SCAN_PLOT);
  projscan::ScanOptions o;
  // The scan is told to stop from its first poll on, so the later checks must report themselves as
  // not done instead of as empty.
  o.cancel = [] { return true; };
  Json r = projscan::scan(dir_, o);
  EXPECT_EQ(r["state"], "cancelled");
  EXPECT_EQ(r["phase"], "cancelled");
  EXPECT_EQ(r["outcome"]["kind"], "cancelled");
  EXPECT_EQ(r["target_choice"], "incomplete");
  EXPECT_EQ(r["environment"]["checked"], false);
  EXPECT_EQ(r["dependencies"]["checked"], false);
  EXPECT_EQ(r["checks"][0]["status"], "partial");
  EXPECT_EQ(r["checks"][1]["code"], "scan_incomplete");
  EXPECT_EQ(r["checks"][2]["code"], "scan_incomplete");
}

// One interpreter named by two sources must become one row that lists both, with the remembered
// decision's details merged in.
TEST_F(ProjScan, EnvironmentRowsMergeByInterpreter) {
  write(".venv/pyvenv.cfg", "home = /usr/bin\n");
  write(".venv/bin/python", "");
  const std::string py = (dir_ / ".venv/bin/python").string();
  projscan::Sources s;
  s.project_venvs = [&](const fs::path&, const std::optional<std::string>&, scanbudget::Budget*) {
    return std::vector<Json>{Json{{"python", py}, {"label", ".venv"}}};
  };
  s.remembered_record = [&](const fs::path&) -> std::optional<Json> {
    return Json{{"mode", "pinned"}, {"automatic", true}, {"path", py}, {"exists", true}, {"python_version", "3.11"}};
  };
  // Thirty more interpreters beside the merged one make 31, above the cap of 24, so the list is
  // cut and says so.
  s.system_candidates = [](scanbudget::Budget*) {
    std::vector<Json> out;
    for (int i = 0; i < 30; ++i) out.push_back(Json{{"python", "/opt/py" + std::to_string(i) + "/bin/python"}});
    return out;
  };
  projscan::set_sources(s);
  Json e = projscan::environment_evidence(dir_, std::nullopt, nullptr);
  // The lambdas hold `py` by reference, so they are replaced before it goes out of scope, and
  // ahead of the ASSERT, which returns early when it fails.
  projscan::set_sources(with_declarations());
  ASSERT_EQ(e["candidates"].size(), 24u);
  EXPECT_TRUE(e["truncated"]);
  const Json& row = e["candidates"][0];
  EXPECT_EQ(row["source"], "project_venv");
  EXPECT_EQ(row["sources"], Json::array({"project_venv", "remembered"}));
  EXPECT_EQ(row["status"], "remembered_unverified");
  EXPECT_EQ(row["chosen_by"], "automatic");
  EXPECT_EQ(row["python_relative"], ".venv/bin/python");
  // Keys with a leading underscore are working data and must not reach the report.
  EXPECT_FALSE(row.contains("_python"));
  // The remembered entry points to its row by id.
  EXPECT_EQ(e["remembered"]["id"], row["id"]);
  EXPECT_EQ(e["remembered"]["python_version"], "3.11");
  EXPECT_EQ(e["candidates"][1]["scope"], "machine");
}

TEST_F(ProjScan, PhaseTable) {
  // The same three assets give `scan_incomplete` for a partial scan and `static_source` for a
  // complete one, so completeness is judged before assets.
  EXPECT_EQ(projscan::phase_of("failed", "none", 0, false)["outcome"], (Json{{"kind", "failed"}, {"code", "project_scan_failed"}}));
  EXPECT_EQ(projscan::phase_of("partial", "none", 3, true)["outcome"]["code"], "scan_incomplete");
  EXPECT_EQ(projscan::phase_of("complete", "none", 3, false)["outcome"]["kind"], "static_source");
}

// ---- The service ------------------------------------------------------------

class ScanSvc : public ProjScan {};

TEST_F(ScanSvc, ReuseForceCancelAndDrop) {
  // Stands in for the service's clock in seconds; moving it by hand makes a result stale without
  // waiting.
  double now = 100;
  // While set, the fake scan keeps running until its budget is stopped, which gives the test a
  // scan it can cancel.
  std::atomic<bool> hold{false};
  // `runs` above `finished` means that a fake scan is still inside its function; the end of the
  // test waits for them to meet.
  std::atomic<int> runs{0}, finished{0};
  scanservice::ScanService svc(
      [&](const fs::path&, projscan::ParseCache&, scanbudget::Budget& b) {
        ++runs;
        while (hold.load() && !b.stop_reason()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++finished;
        if (b.stopped()) return Json{{"scan_version", 1}, {"state", "cancelled"}};
        return Json{{"scan_version", 1}, {"state", "complete"}, {"scripts", Json::array()}};
      },
      [&] { return now; });
  std::vector<Json> events;
  // Announcements can come from a scan's own thread while the test reads the list.
  std::mutex ev_mu;
  auto publish = [&](const std::string& name, const Json& data) {
    std::lock_guard<std::mutex> g(ev_mu);
    events.push_back(Json{{"name", name}, {"data", data}});
  };
  EXPECT_FALSE(svc.get("p1"));
  EXPECT_FALSE(svc.cancel("p1"));
  Json a = svc.ensure("p1", dir_, "claim", false, publish);
  EXPECT_EQ(a["epoch"], 1);
  EXPECT_EQ(a["observation_seq"], 2);
  EXPECT_EQ(svc.wait("p1", 30)->value("state", ""), "complete");
  // The clock has not moved, so the finished result is handed out again and nothing is announced.
  Json b = svc.ensure("p1", dir_, "claim", false, publish);
  EXPECT_EQ(b["scan_id"], a["scan_id"]);
  // `bogus` is no known reason and is recorded as `manual`; the force flag starts a new scan
  // although the last one is fresh.
  Json c = svc.ensure("p1", dir_, "bogus", true, publish);
  EXPECT_NE(c["scan_id"], a["scan_id"]);
  EXPECT_EQ(c["epoch"], 2);
  EXPECT_EQ(c["reason"], "manual");
  svc.wait("p1", 30);
  // 31 seconds are just past `FRESH_S`, which is 30.
  now += 31;  // no longer fresh
  Json d = svc.ensure("p1", dir_, "claim", false, publish);
  EXPECT_EQ(d["epoch"], 3);
  svc.wait("p1", 30);
  // Cancel of a finished scan answers it as it is.
  EXPECT_EQ(svc.cancel("p1")->value("state", ""), "complete");
  {
    std::lock_guard<std::mutex> g(ev_mu);
    EXPECT_EQ(events.size(), 6u);  // start and result of three scans
    EXPECT_EQ(events[0]["name"], "project.scan");
    EXPECT_EQ(events[0]["data"], (Json{{"pj", "p1"}, {"scan_id", a["scan_id"]}, {"epoch", 1}}));
  }
  // A running scan is cancelled and its result stored; a drop voids it.
  hold = true;
  Json e = svc.ensure("p1", dir_, "claim", true, publish);
  EXPECT_EQ(e["state"], "running");
  EXPECT_EQ(e["actions"], Json::array({Json{{"id", "cancel_scan"}, {"kind", "cancel_scan"}}}));
  // Even with force, a scan that is still running is joined and not doubled.
  EXPECT_EQ(svc.ensure("p1", dir_, "claim", true, publish)["scan_id"], e["scan_id"]);
  svc.cancel("p1");
  // `hold` is still set, so the stopped budget is what ends the loop in the fake scan.
  EXPECT_EQ(svc.wait("p1", 30)->value("state", ""), "cancelled");
  // After a cancelled scan the next one starts at once.
  Json f = svc.ensure("p1", dir_, "claim", false, publish);
  EXPECT_NE(f["scan_id"], e["scan_id"]);
  size_t before;
  {
    std::lock_guard<std::mutex> g(ev_mu);
    // The dropped scan's start is already counted here, so whatever follows must belong to its
    // successor.
    before = events.size();
  }
  svc.drop("p1");
  EXPECT_FALSE(svc.get("p1"));
  // The dropped scan ends (cancelled) and announces nothing; the epoch goes on.
  hold = false;
  Json g2 = svc.ensure("p1", dir_, "claim", false, publish);
  // Three finished scans, the cancelled one and the dropped one used epochs 1 to 5; a drop does
  // not start the count again.
  EXPECT_EQ(g2["epoch"], 6);
  svc.wait("p1", 30);
  while (finished.load() < runs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the voided thread leaves the service
  std::lock_guard<std::mutex> g(ev_mu);
  for (size_t i = before; i < events.size(); ++i) EXPECT_EQ(events[i]["data"]["epoch"], 6) << events[i].dump();
}

TEST_F(ScanSvc, AFailingScanIsRecordedAsFailed) {
  scanservice::ScanService svc([](const fs::path&, projscan::ParseCache&, scanbudget::Budget&) -> Json {
    // The exception must end up as a stored result, not in the caller of `ensure` or `wait`.
    throw std::runtime_error("walker broke");
  });
  svc.ensure("p2", dir_);
  Json s = *svc.wait("p2", 30);
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["outcome"], (Json{{"kind", "failed"}, {"code", "project_scan_failed"}}));
  EXPECT_EQ(s["actions"], Json::array({Json{{"id", "rescan"}, {"kind", "rescan"}}}));
  EXPECT_FALSE(s.contains("environment"));
  // A failed scan is never reused.
  EXPECT_NE(svc.ensure("p2", dir_)["scan_id"], s["scan_id"]);
  svc.wait("p2", 30);
}

}  // namespace
