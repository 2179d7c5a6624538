/*
 * Builds small project folders on disk, runs compute and capability_map over them, and checks the
 * JSON they give back down to key order and reason codes. The fixture swaps the scan and
 * writability services for a counting and a settable version, so a test tells a cached answer from
 * a fresh one by reading scans_. A ProjectRef from ctx() holds the registry as loaded at that
 * moment, so a registry file has to be on disk before the ref is taken. The digest test at the end
 * needs no folder and compares against a canonical text written out by hand.
 */
#include "quorvel/project/open/readiness.h"

#include "core/hashing.h"
#include "core/json.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/project/registry/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace quorvel::readiness {
namespace {

namespace fs = std::filesystem;

// Makes missing parent folders first, so a test can name out/fig.pdf without preparing out. An
// existing file is replaced. The stream is a temporary, so the file is flushed and closed before
// the function returns and a scan right after it reads the full text.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// save_arg is pasted in as Python source, so a literal file name has to bring its own quotes:
// "\"fig_a.pdf\"" becomes fig.savefig("fig_a.pdf"), while an unquoted argument would be a Python
// expression.
std::string plotting_script(const std::string& save_arg) {
  return "import matplotlib.pyplot as plt\n\n\ndef main():\n    fig, ax = plt.subplots()\n"
         "    ax.plot([1, 2, 3])\n    fig.savefig(" +
         save_arg + ")\n";
}

// scripts is an object keyed by script path relative to the project, with values made by entry().
std::string registry_text(const core::Json& scripts) {
  return core::dump_indent(core::Json{{"version", 1}, {"scripts", scripts}}, 1);
}

// The stems listed here, not the text of the script, are what the registry ties to a script. A
// test can therefore register a.py for stem r although the script itself saves a.pdf.
core::Json entry(const std::vector<std::string>& stems, const std::string& cost = "medium") {
  return core::Json{{"entry", "main"}, {"cost", cost}, {"notes", ""}, {"stems", stems}};
}

// A project folder of its own, with a counting scan and a settable
// writability.
class Readiness : public ::testing::Test {
 protected:
  // The order matters: the folder has to exist before canonical can resolve it, and the services
  // go in last, once the members their lambdas read are set.
  void SetUp() override {
    std::random_device rd;
    // The id is both the folder name and the key of the refresh state. The random part keeps a
    // test away from the folder and state of another run.
    id_ = "readiness-test-" + std::to_string(rd());
    root_ = fs::temp_directory_path() / id_;
    fs::create_directories(root_);
    // Resolves symlinks on the way to the temp folder, so root_ is the real path from here on.
    root_ = fs::canonical(root_);
    scans_ = 0;
    Services s;
    s.discover = [this](const fs::path& root) {
      // Counted before the possible throw, so a failed scan counts as well.
      // FailedScanIsNotMeasuredAndNotCached relies on that.
      ++scans_;
      if (fail_scan_) throw std::system_error(std::make_error_code(std::errc::permission_denied), "scan");
      return discover::discover(root);
    };
    // Reads the member at call time, so a test can change writable_ after the services are
    // installed.
    s.writable = [this](const fs::path&) { return writable_; };
    set_services(s);
  }
  // The installed lambdas capture this, so the defaults must be back in place before the fixture
  // is destroyed. The state kept under id_ is dropped too.
  void TearDown() override {
    set_services(default_services());
    project_refresh::forget_state(id_);
    // With an error code, a folder that cannot be removed does not turn into an exception out of
    // the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Loads the registry the way it is on disk now. A registry that fails to load is no error here:
  // the ref still gets its registry object, and the test goes on to see how the report describes
  // the broken file. Call it again after changing the registry, since an earlier ref keeps its own
  // object.
  ProjectRef ctx() {
    auto reg = std::make_shared<registry::Registry>();
    if (registry::existing_registry_path(root_)) {
      try {
        reg->load(root_);
      } catch (const std::exception&) {
      }
    }
    return ProjectRef{root_, id_, reg};
  }
  // Returns a reference into report, so the report must be held in a variable that outlives the
  // use; a temporary passed here would leave the reference dangling. A missing id throws, which
  // fails the test with that id in the message.
  const core::Json& panel(const core::Json& report, const std::string& id) {
    for (const auto& p : report["panels"])
      if (p["id"] == id) return p;
    throw std::out_of_range("no panel " + id);
  }

  std::string id_;
  fs::path root_;
  // Atomic, so the count holds whichever thread runs the scan hook.
  std::atomic<int> scans_{0};
  bool fail_scan_ = false;
  bool writable_ = true;
};

// One project that holds every status but needs_probe. That one has a test of its own, because
// there a script with a computed name is a candidate for assets all over the project and would
// disturb the rows here.
TEST_F(Readiness, StatusTableOfOneProject) {
  write(root_ / "reg_a.py", plotting_script("\"fig_a.pdf\""));
  write(root_ / "gone.py", "");  // registered, then deleted below
  write(root_ / "claim_b.py", plotting_script("\"fig_b.pdf\""));
  write(root_ / "one_c.py", plotting_script("\"fig_c.pdf\""));
  write(root_ / "two_d1.py", plotting_script("\"fig_d.pdf\""));
  write(root_ / "two_d2.py", plotting_script("\"fig_d.svg\""));
  for (const char* f : {"fig_a.pdf", "fig_b.pdf", "fig_c.pdf", "fig_d.pdf", "fig_e.pdf", "fig_lonely.pdf"})
    write(root_ / f, "%PDF-1.4\n");
  write(root_ / "fig_d.svg", "<svg/>");
  // gone.py is registered for two stems on purpose. fig_b is also saved by claim_b.py and fig_e by
  // no script, so the same missing source is seen once with a candidate and once without.
  write(root_ / registry::REGISTRY_NAME,
        registry_text(core::Json{{"reg_a.py", entry({"fig_a"}, "light")},
                                 {"gone.py", entry({"fig_b", "fig_e"})}}));
  // The ref is taken while gone.py still exists and the script is deleted afterwards, so the
  // registry record outlives its file.
  ProjectRef c = ctx();
  fs::remove(root_ / "gone.py");

  core::Json report = compute(c);
  struct Row {
    const char* id;
    const char* status;
    const char* reason;
    core::Json script;
    std::vector<std::string> candidates;
    core::Json details;
  };
  // script is set only where the registry names one, and candidate_scope appears only where
  // candidates is not empty. fig_b.pdf has both: its registered script is gone, yet claim_b.py is
  // offered.
  const std::vector<Row> rows = {
      {"fig_a.pdf", "editable", "registered_source", "reg_a.py", {}, {{"entry", "main"}, {"cost", "light"}}},
      {"fig_b.pdf",
       "source_missing",
       "registered_script_missing",
       "gone.py",
       {"claim_b.py"},
       {{"entry", "main"}, {"cost", "medium"}, {"candidate_scope", "panel"}}},
      {"fig_e.pdf", "source_missing", "registered_script_missing", "gone.py", {}, {{"entry", "main"}, {"cost", "medium"}}},
      {"fig_c.pdf", "auto_linkable", "static_unique_candidate", nullptr, {"one_c.py"}, {{"candidate_scope", "panel"}}},
      {"fig_d.pdf",
       "conflict",
       "multiple_source_candidates",
       nullptr,
       {"two_d1.py", "two_d2.py"},
       {{"candidate_scope", "panel"}}},
      {"fig_lonely.pdf", "layout_only", "no_source_candidate", nullptr, {}, core::Json::object()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    const core::Json& p = panel(report, r.id);
    EXPECT_EQ(p["stem"], fs::path(r.id).stem().string());
    EXPECT_EQ(p["status"], r.status);
    EXPECT_EQ(p["reason_code"], r.reason);
    EXPECT_EQ(p["script"], r.script);
    EXPECT_EQ(p["candidates"], core::Json(r.candidates));
    // Probing depends on there being candidates, not on the status: fig_b.pdf can be probed
    // although it is source_missing, and the editable fig_a.pdf cannot.
    EXPECT_EQ(p["can_probe"], !r.candidates.empty());
    EXPECT_EQ(p["can_manual_link"], true);
    EXPECT_EQ(p["details"], r.details);
    EXPECT_EQ(p["foreign_source"], nullptr);
  }
  // fig_d.svg is an asset of its own, with the same stem and fact.
  EXPECT_EQ(panel(report, "fig_d.svg")["status"], "conflict");

  EXPECT_EQ(report["project_id"], id_);
  // Counts assets, not stems: six PDFs and fig_d.svg make 7. The two conflicts are fig_d.pdf and
  // fig_d.svg, the two missing sources fig_b.pdf and fig_e.pdf, and the counts add up as 1 + 1 + 0
  // + 2 + 2 + 1 = 7.
  EXPECT_EQ(report["summary"], (core::Json{{"total", 7},
                                           {"editable", 1},
                                           {"auto_linkable", 1},
                                           {"needs_probe", 0},
                                           {"conflict", 2},
                                           {"source_missing", 2},
                                           {"layout_only", 1}}));
  // Conflicts go by stem, so the two fig_d assets share one record. resolved_by is null because no
  // registry entry claims fig_d.
  EXPECT_EQ(report["conflicts"], core::Json::parse(R"([{"stem":"fig_d","candidates":["two_d1.py","two_d2.py"],
                                                       "resolved_by":null}])"));
  EXPECT_EQ(report["project"], core::Json::parse(R"({"writable":true,"registry_valid":true,"scan_ok":true,
                                                     "can_rescan":true})"));
  EXPECT_EQ(report["issues"], core::Json::array());
  std::vector<std::string> ids;
  for (const auto& p : report["panels"]) ids.push_back(p["id"]);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  std::vector<std::string> keys;
  // Pins the order in which the keys come out as well as their names.
  for (const auto& [k, v] : report["panels"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "stem", "status", "reason_code", "script", "candidates", "can_probe",
                                            "can_manual_link", "details", "foreign_source"}));
}

// The script saves only out/fig.pdf, yet png/fig.png gets the same facts. Claims are matched by
// stem, so neither the folder nor the extension separates the two assets.
TEST_F(Readiness, SameStemInTwoFoldersSharesOneFact) {
  write(root_ / "plot.py", plotting_script("\"out/fig.pdf\""));
  write(root_ / "out" / "fig.pdf", "%PDF-1.4\n");
  write(root_ / "png" / "fig.png", "png");
  core::Json report = compute(ctx());
  const core::Json& pdf = panel(report, "out/fig.pdf");
  const core::Json& png = panel(report, "png/fig.png");
  EXPECT_EQ(pdf["stem"], "fig");
  EXPECT_EQ(png["stem"], "fig");
  for (const auto& field : CAPABILITY_FIELDS) EXPECT_EQ(pdf[field], png[field]) << field;
  EXPECT_EQ(pdf["status"], "auto_linkable");
}

// Both scripts save shared.pdf, and the registry picks b.py. The panel becomes editable, but the
// conflict stays in the report with b.py as resolved_by, so the second claimant is still visible.
TEST_F(Readiness, RegistryWinsOverAConflict) {
  write(root_ / "a.py", plotting_script("\"shared.pdf\""));
  write(root_ / "b.py", plotting_script("\"shared.pdf\""));
  write(root_ / "shared.pdf", "%PDF-1.4\n");
  write(root_ / registry::REGISTRY_NAME, registry_text(core::Json{{"b.py", entry({"shared"})}}));
  core::Json report = compute(ctx());
  EXPECT_EQ(panel(report, "shared.pdf")["status"], "editable");
  EXPECT_EQ(panel(report, "shared.pdf")["script"], "b.py");
  EXPECT_EQ(report["conflicts"], core::Json::parse(R"([{"stem":"shared","candidates":["a.py","b.py"],
                                                       "resolved_by":"b.py"}])"));
}

// A single candidate keeps the status auto_linkable in all four cases; what changes is the
// reason_code. Where there are issues, the reason equals the first of them, so the order of the
// issues is part of the check.
TEST_F(Readiness, BlockedUniqueCandidates) {
  struct Case {
    const char* name;
    bool writable;
    bool broken_registry;
    bool write_failed;
    const char* reason;
    std::vector<std::string> issues;
    // Three states: null without a registry file, false for one that does not read back, true for
    // a good one. These cases use the first two.
    core::Json registry_valid;
  };
  const std::vector<Case> cases = {
      {"read only", false, false, false, "project_read_only", {"project_read_only"}, nullptr},
      {"invalid registry outranks read only",
       false,
       true,
       false,
       "registry_invalid",
       {"registry_invalid", "project_read_only"},
       false},
      {"failed write", true, false, true, "registry_write_failed", {"registry_write_failed"}, nullptr},
      {"nothing blocks", true, false, false, "static_unique_candidate", {}, nullptr},
  };
  write(root_ / "one.py", plotting_script("\"solo.pdf\""));
  write(root_ / "solo.pdf", "%PDF-1.4\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writable_ = c.writable;
    std::error_code ec;
    // The folder is shared by all cases, so a broken registry from the case before has to go
    // first.
    fs::remove(root_ / registry::REGISTRY_NAME, ec);
    // The text stops inside an open array, so it cannot parse as JSON.
    if (c.broken_registry) write(root_ / registry::REGISTRY_NAME, "{\"version\": 1, \"scripts\": [");
    // held stays in scope as long as state, which refers to what it points at.
    auto held = project_refresh::state_of(id_);
    auto& state = *held;
    {
      std::lock_guard<std::recursive_mutex> g(state.lock);
      // Set in every round, also to false; otherwise the failed write of the third case would
      // still show in the fourth.
      state.registry_write_failed = c.write_failed;
    }
    core::Json report = compute(ctx());
    const core::Json& p = panel(report, "solo.pdf");
    EXPECT_EQ(p["status"], "auto_linkable");
    EXPECT_EQ(p["reason_code"], c.reason);
    EXPECT_EQ(p["candidates"], core::Json::array({"one.py"}));
    EXPECT_EQ(p["can_manual_link"], c.writable);
    std::vector<std::string> codes;
    for (const auto& issue : report["issues"]) codes.push_back(issue["code"]);
    EXPECT_EQ(codes, c.issues);
    EXPECT_EQ(report["project"]["registry_valid"], c.registry_valid);
    EXPECT_EQ(report["project"]["writable"], c.writable);
    if (c.broken_registry) {
      EXPECT_EQ(report["issues"][0]["params"], (core::Json{{"file", "quorvel_registry.json"}}));
    }
  }
}

// One script takes its file name from the command line and the other from the environment, so the
// source does not tell what they save. Each asset therefore lists both scripts, with scope project
// instead of panel. dyn_b.py is written first, yet the expected candidates are in name order.
TEST_F(Readiness, ComputedNamesNeedAProbe) {
  write(root_ / "dyn_b.py",
        "import sys\nimport matplotlib.pyplot as plt\n\n\ndef main():\n    fig, ax = plt.subplots()\n"
        "    fig.savefig(sys.argv[1])\n");
  write(root_ / "dyn_a.py",
        "import os\nimport matplotlib.pyplot as plt\n\n\ndef main():\n    fig, ax = plt.subplots()\n"
        "    fig.savefig(os.environ['OUT'])\n");
  write(root_ / "made.pdf", "%PDF-1.4\n");
  write(root_ / "other.png", "png");
  core::Json report = compute(ctx());
  for (const char* id : {"made.pdf", "other.png"}) {
    SCOPED_TRACE(id);
    const core::Json& p = panel(report, id);
    EXPECT_EQ(p["status"], "needs_probe");
    EXPECT_EQ(p["reason_code"], "runtime_output_unknown");
    EXPECT_EQ(p["candidates"], core::Json::array({"dyn_a.py", "dyn_b.py"}));
    EXPECT_EQ(p["can_probe"], true);
    EXPECT_EQ(p["details"], (core::Json{{"candidate_scope", "project"}}));
  }
}

// The plain folder has one R script that saves fig.pdf, and it is named with its language. In sub
// an R and a MATLAB script both save fig.pdf, so neither is picked and foreign_source is null. A
// foreign source leaves the status at layout_only.
TEST_F(Readiness, ForeignSourceBesideAnUnclaimedAsset) {
  write(root_ / "fig.pdf", "%PDF-1.4\n");
  write(root_ / "fig.R", "library(ggplot2)\np <- ggplot(df, aes(x, y)) + geom_point()\nggsave(\"fig.pdf\", p)\n");
  write(root_ / "sub" / "fig.pdf", "%PDF-1.4\n");
  write(root_ / "sub" / "fig.R", "library(ggplot2)\np <- ggplot(df, aes(x, y)) + geom_point()\nggsave(\"fig.pdf\", p)\n");
  write(root_ / "sub" / "fig.m",
        "% quadratic\nclear all;\nx = linspace(0, 1, 10);\nfigure;\nplot(x, x.^2);\nsaveas(gcf, 'fig.pdf');\n");
  core::Json report = compute(ctx());
  const core::Json& alone = panel(report, "fig.pdf");
  EXPECT_EQ(alone["status"], "layout_only");
  EXPECT_EQ(alone["reason_code"], "no_source_candidate");
  EXPECT_EQ(alone["foreign_source"], (core::Json{{"script", "fig.R"}, {"language", "r"}}));
  EXPECT_EQ(panel(report, "sub/fig.pdf")["foreign_source"], nullptr);
}

// A scan that throws must leave a usable report and nothing in the cache.
TEST_F(Readiness, FailedScanIsNotMeasuredAndNotCached) {
  write(root_ / "a.py", plotting_script("\"a.pdf\""));
  write(root_ / "a.pdf", "%PDF-1.4\n");
  write(root_ / "r.pdf", "%PDF-1.4\n");
  // Registers a.py for stem r, which the script does not save. r.pdf can then be answered only
  // from the registry and a.pdf only from the scan, which separates the two sources of facts.
  write(root_ / registry::REGISTRY_NAME, registry_text(core::Json{{"a.py", entry({"r"})}}));
  fail_scan_ = true;
  ProjectRef c = ctx();
  core::Json report = compute(c);
  EXPECT_EQ(panel(report, "a.pdf")["status"], "layout_only");
  EXPECT_EQ(panel(report, "a.pdf")["reason_code"], "source_scan_unavailable");
  EXPECT_EQ(panel(report, "r.pdf")["status"], "editable");  // the registry still answers
  // Null says that conflicts are unknown; an empty array would claim that a scan ran and found
  // none.
  EXPECT_TRUE(report["conflicts"].is_null());
  EXPECT_EQ(report["project"]["scan_ok"], false);
  EXPECT_EQ(report["issues"], core::Json::parse(R"([{"code":"source_scan_unavailable","params":{}}])"));
  compute(c);
  EXPECT_EQ(scans_, 2);  // retried, nothing kept
  fail_scan_ = false;
  // The same ref recovers by itself once the scan works again, with no call to invalidate.
  report = compute(c);
  EXPECT_EQ(scans_, 3);
  EXPECT_EQ(panel(report, "a.pdf")["status"], "auto_linkable");
  EXPECT_EQ(report["project"]["scan_ok"], true);
}

// A project without a registry is in order: registry_valid is null instead of false, and no issue
// is raised.
TEST_F(Readiness, NoRegistryFile) {
  write(root_ / "x.pdf", "%PDF-1.4\n");
  core::Json report = compute(ctx());
  EXPECT_TRUE(report["project"]["registry_valid"].is_null());
  EXPECT_EQ(report["issues"], core::Json::array());
  EXPECT_EQ(report["conflicts"], core::Json::array());
}

TEST_F(Readiness, CachedReportsAreEqualCopies) {
  write(root_ / "a.py", plotting_script("\"a.pdf\""));
  write(root_ / "a.pdf", "%PDF-1.4\n");
  ProjectRef c = ctx();
  core::Json first = compute(c);
  // The stored fingerprint must equal one computed afresh from the finished report, which already
  // contains it.
  EXPECT_EQ(first["fingerprint"], fingerprint(first));
  // Changes the caller's copy. If compute handed out its cached body, the next report would show
  // "tampered" and a total of 99.
  first["panels"][0]["status"] = "tampered";
  first["summary"]["total"] = 99;
  core::Json second = compute(c);
  EXPECT_EQ(scans_, 1);
  EXPECT_EQ(second["panels"][0]["status"], "auto_linkable");
  EXPECT_EQ(second["summary"]["total"], 1);
  EXPECT_EQ(second, compute(c));

  // A new output file rebuilds the body from the cached scan.
  write(root_ / "b.pdf", "%PDF-1.4\n");
  core::Json third = compute(c);
  EXPECT_EQ(scans_, 1);
  EXPECT_EQ(third["summary"]["total"], 2);
  EXPECT_NE(third["fingerprint"], second["fingerprint"]);

  // A touched script is scanned again; the same outcome keeps the fingerprint.
  fs::last_write_time(root_ / "a.py", fs::last_write_time(root_ / "a.py") + std::chrono::seconds(5));
  // The five seconds move the script's modification time far enough to differ even on a file
  // system with coarse time stamps. The scan count goes from 1 to 2, while the fingerprint covers
  // only the outcome and stays the same.
  core::Json fourth = compute(c);
  EXPECT_EQ(scans_, 2);
  EXPECT_EQ(fourth["fingerprint"], third["fingerprint"]);

  // The cache lives in the refresh state and goes with it.
  invalidate(c);
  compute(c);
  EXPECT_EQ(scans_, 3);
}

TEST_F(Readiness, CapabilityMapProjectsTheReport) {
  write(root_ / "a.py", plotting_script("\"a.pdf\""));
  write(root_ / "a.pdf", "%PDF-1.4\n");
  write(root_ / "deep" / "b.svg", "<svg/>");
  ProjectRef c = ctx();
  core::Json report = compute(c);
  // Copied out of the shared const map, because the operator[] used below needs a map it may
  // change. Checking the size first makes sure no entry is extra, and the loop then looks up each
  // panel.
  CapabilityMap map = *capability_map(c);
  ASSERT_EQ(map.size(), 2u);
  for (const auto& p : report["panels"]) {
    core::Json expected = core::Json::object();
    for (const auto& field : CAPABILITY_FIELDS) expected[field] = p[field];
    EXPECT_EQ(map[p["id"].get<std::string>()], expected);
  }
}

// The capabilities a listing asks for first, before any report exists,
// are the report's panels projected onto CAPABILITY_FIELDS, written the
// same byte for byte, in every state a panel can be in.
TEST_F(Readiness, CapabilityMapBeforeAnyReportEqualsTheReportsProjection) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    // False only for the case whose scan throws. The loop then expects one more scan from compute
    // and a new map on the second request.
    bool scan_ok = true;
  };
  // The setups only run inside the loop, after the folder, the flags and the refresh state have
  // been reset, so they may set writable_, fail_scan_ or the state's own flag.
  const std::vector<Case> cases = {
      {"every status",
       [&] {
         write(root_ / "reg_a.py", plotting_script("\"fig_a.pdf\""));
         write(root_ / "gone.py", "");
         write(root_ / "claim_b.py", plotting_script("\"fig_b.pdf\""));
         write(root_ / "one_c.py", plotting_script("\"fig_c.pdf\""));
         write(root_ / "two_d1.py", plotting_script("\"fig_d.pdf\""));
         write(root_ / "two_d2.py", plotting_script("\"fig_d.svg\""));
         for (const char* f : {"fig_a.pdf", "fig_b.pdf", "fig_c.pdf", "fig_d.pdf", "fig_e.pdf", "lonely.pdf"})
           write(root_ / f, "%PDF-1.4\n");
         write(root_ / "fig_d.svg", "<svg/>");
         // Same stem as fig_c.pdf but in a subfolder, so one fact has to appear under two ids.
         write(root_ / "deep" / "fig_c.png", "png");
         write(root_ / registry::REGISTRY_NAME,
               registry_text(core::Json{{"reg_a.py", entry({"fig_a"}, "light")}, {"gone.py", entry({"fig_b", "fig_e"})}}));
       }},
      {"computed names",
       [&] {
         write(root_ / "dyn.py",
               "import sys\nimport matplotlib.pyplot as plt\n\n\ndef main():\n    fig, ax = plt.subplots()\n"
               "    fig.savefig(sys.argv[1])\n");
         write(root_ / "made.pdf", "%PDF-1.4\n");
         write(root_ / "sub" / "other.png", "png");
       }},
      {"foreign scripts",
       [&] {
         write(root_ / "fig.pdf", "%PDF-1.4\n");
         write(root_ / "fig.R", "library(ggplot2)\nggsave(\"fig.pdf\")\n");
         write(root_ / "sub" / "fig.pdf", "%PDF-1.4\n");
         write(root_ / "sub" / "fig.R", "library(ggplot2)\nggsave(\"fig.pdf\")\n");
         write(root_ / "sub" / "fig.m", "figure;\nplot(1:3);\nsaveas(gcf, 'fig.pdf');\n");
         write(root_ / "m" / "g.svg", "<svg/>");
         write(root_ / "m" / "g.m", "figure;\nplot(1:3);\nsaveas(gcf, 'g.svg');\n");
         write(root_ / "claimed.py", plotting_script("\"c.pdf\""));
         write(root_ / "c.pdf", "%PDF-1.4\n");
         write(root_ / "c.R", "library(ggplot2)\nggsave(\"c.pdf\")\n");
       }},
      {"read only with a broken registry",
       [&] {
         writable_ = false;
         write(root_ / "one.py", plotting_script("\"solo.pdf\""));
         write(root_ / "solo.pdf", "%PDF-1.4\n");
         write(root_ / registry::REGISTRY_NAME, "{\"version\": 1, \"scripts\": [");
       }},
      {"failed write",
       [&] {
         write(root_ / "one.py", plotting_script("\"solo.pdf\""));
         write(root_ / "solo.pdf", "%PDF-1.4\n");
         // Works only because the loop forgets the old state before the setup runs; the other way
         // round this flag would be thrown away.
         auto held = project_refresh::state_of(id_);
         std::lock_guard<std::recursive_mutex> g(held->lock);
         held->registry_write_failed = true;
       }},
      {"failed scan",
       [&] {
         fail_scan_ = true;
         write(root_ / "a.py", plotting_script("\"a.pdf\""));
         write(root_ / "a.pdf", "%PDF-1.4\n");
         write(root_ / "r.pdf", "%PDF-1.4\n");
         write(root_ / registry::REGISTRY_NAME, registry_text(core::Json{{"a.py", entry({"r"})}}));
       },
       false},
      {"no assets", [&] { write(root_ / "a.py", plotting_script("\"a.pdf\"")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(root_);
    // The id is the same for all cases, so without this a scan cached for the case before could
    // answer for this one.
    project_refresh::forget_state(id_);
    writable_ = true;
    fail_scan_ = false;
    c.setup();
    ProjectRef ref = ctx();
    const std::shared_ptr<const CapabilityMap> first = capability_map(ref);
    // scans_ runs on through all cases, so the checks compare against this value instead of a
    // fixed number.
    const int scans_after_map = scans_;
    const core::Json report = compute(ref);
    // The report reuses the scan the capabilities made (when it succeeded).
    EXPECT_EQ(scans_, c.scan_ok ? scans_after_map : scans_after_map + 1);
    ASSERT_EQ(first->size(), report["panels"].size());
    for (const auto& p : report["panels"]) {
      const std::string id = p["id"];
      SCOPED_TRACE(id);
      core::Json expected = core::Json::object();
      for (const auto& field : CAPABILITY_FIELDS) expected[field] = p[field];
      auto it = first->find(id);
      ASSERT_NE(it, first->end());
      EXPECT_EQ(core::dump_json(it->second), core::dump_json(expected));
    }
    // Unchanged inputs keep the very same capabilities (the listing reuses
    // its entries by them), unless the scan failed, which is never kept.
    const std::shared_ptr<const CapabilityMap> again = capability_map(ref);
    // Compares the shared pointers, that is, whether it is the very same object. The contents are
    // compared below and must agree even when the failed scan made a second map.
    if (c.scan_ok)
      EXPECT_EQ(again, first);
    else
      EXPECT_NE(again, first);
    EXPECT_EQ(*again, *first);
  }
}

// Capabilities follow their inputs: a new asset, a touched script, a new
// registry record each give new capabilities, equal to the report's.
TEST_F(Readiness, CapabilityMapFollowsItsInputs) {
  write(root_ / "a.py", plotting_script("\"a.pdf\""));
  write(root_ / "a.pdf", "%PDF-1.4\n");
  // The steps build on each other: b.pdf appears without a source, a.py then saves b.pdf instead
  // of a.pdf, the registry next ties a.py to stem a, and at the end an R script lands beside
  // b.pdf.
  std::vector<std::function<void()>> steps = {
      [&] { write(root_ / "b.pdf", "%PDF-1.4\n"); },
      [&] { write(root_ / "a.py", plotting_script("\"b.pdf\"")); },
      [&] { write(root_ / registry::REGISTRY_NAME, registry_text(core::Json{{"a.py", entry({"a"})}})); },
      [&] { write(root_ / "b.R", "library(ggplot2)\nggsave(\"b.pdf\")\n"); },
  };
  std::shared_ptr<const CapabilityMap> last = capability_map(ctx());
  for (size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(k);
    fs::path py = root_ / "a.py";
    steps[k]();
    // Gives the script a new modification time in every round, by 2, 4, 6 and 8 seconds. The
    // second step rewrites a.py and so resets its time to now; adding 4 still lands later than the
    // first round's 2.
    fs::last_write_time(py, fs::last_write_time(py) + std::chrono::seconds(2 * (k + 1)));
    // Taken anew each round, because the third step adds a registry that an older ref would not
    // have loaded.
    ProjectRef ref = ctx();
    std::shared_ptr<const CapabilityMap> now = capability_map(ref);
    // last still owns the previous map, so its address cannot be reused and differing pointers
    // really mean a new object.
    EXPECT_NE(now, last);
    const core::Json report = compute(ref);
    ASSERT_EQ(now->size(), report["panels"].size());
    for (const auto& p : report["panels"]) {
      core::Json expected = core::Json::object();
      for (const auto& field : CAPABILITY_FIELDS) expected[field] = p[field];
      EXPECT_EQ(core::dump_json(now->at(p["id"].get<std::string>())), core::dump_json(expected));
    }
    last = now;
  }
}

// Whether the registry reads back is remembered by the file's identity: a
// file that has settled answers from memory, and every change of its bytes,
// its name or its presence is seen at once.
TEST_F(Readiness, RegistryReadBackFollowsTheFile) {
  const std::string valid = registry_text(core::Json{{"a.py", entry({"a"})}});
  std::string broken = valid;
  // Changing one letter keeps the length, so the file size alone cannot give the change away.
  broken[broken.find("scripts")] = 'S';  // same size, no scripts table
  // Returns a copy of the value, not a reference into the temporary report.
  auto registry_valid = [&] { return compute(ctx())["project"]["registry_valid"]; };
  write(root_ / registry::REGISTRY_NAME, valid);
  EXPECT_EQ(registry_valid(), true);
  // Old enough to be remembered.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // Asked twice, so that an answer which may come from memory is checked as well as the one before
  // it.
  EXPECT_EQ(registry_valid(), true);
  EXPECT_EQ(registry_valid(), true);
  struct Step {
    const char* what;
    std::function<void()> change;
    core::Json expected;
  };
  // Each step starts from the files the one before left behind. The broken legacy file is still
  // there when the own name comes back, and the answer is true, so the own name wins. The last
  // step swaps the file by a rename instead of writing into it.
  const std::vector<Step> steps = {
      {"same size, broken", [&] { write(root_ / registry::REGISTRY_NAME, broken); }, false},
      {"valid again", [&] { write(root_ / registry::REGISTRY_NAME, valid); }, true},
      {"removed", [&] { fs::remove(root_ / registry::REGISTRY_NAME); }, nullptr},
      {"legacy name, broken", [&] { write(root_ / registry::LEGACY_REGISTRY_NAME, broken); }, false},
      {"own name beside it", [&] { write(root_ / registry::REGISTRY_NAME, valid); }, true},
      {"replaced by a broken file", [&] {
         write(root_ / "next.json", broken);
         fs::rename(root_ / "next.json", root_ / registry::REGISTRY_NAME);
       }, false},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(registry_valid(), step.expected) << step.what;
    // The second question catches an answer that was right when read but remembered wrongly.
    EXPECT_EQ(registry_valid(), step.expected) << step.what << " (asked again)";
  }
}

// Two objects that differ only in key order must hash alike. The expected text shows the canonical
// form: keys sorted, no spaces, the Chinese character as raw UTF-8 instead of an escape. The
// digest is the first 32 hex digits of its SHA-256.
TEST(ReadinessDigest, SortedCompactRawUtf8) {
  core::Json a = core::Json::parse(R"({"b": 1, "a": ["图", 2.5]})");
  core::Json b = core::Json::parse(R"({"a": ["图", 2.5], "b": 1})");
  EXPECT_EQ(canonical_digest(a), canonical_digest(b));
  EXPECT_EQ(canonical_digest(a), core::sha256_hex("{\"a\":[\"图\",2.5],\"b\":1}").substr(0, 32));
  core::Json with = a;
  // The field is left out of its own hash, so a report can carry its fingerprint and still be
  // checked against it.
  with["fingerprint"] = "anything";
  EXPECT_EQ(fingerprint(with), canonical_digest(a));
}

}  // namespace
}  // namespace quorvel::readiness
