/*
 * Checks how a package generation is prepared, from the requirement and constraint files to the
 * finished history entry. The file, command-line and ledger tests compare complete outputs, so
 * both order and spelling count. Two further groups cover the steps around a plan: comparing
 * replanned inputs with the confirmed ones, and folding a requested package into a joint plan.
 * Refusals are checked as RepairError by code, and where useful by message or extra data. Tests
 * that need folders work below root_, which the shared fixture inherits.
 */
#include "quorvel/deprepair/genjob.h"

#include "core/atomicio.h"
#include "quorvel/base/testenv.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/deprepair/envdiag.h"
#include "quorvel/deprepair/managedenv.h"

#include <gtest/gtest.h>

#include <cmath>

namespace fs = std::filesystem;
using quorvel::core::Json;
namespace gj = quorvel::genjob;
namespace me = quorvel::managedenv;

namespace {

class GenerationFiles : public quorvel::testing::TempFolders {};

// Two hashes for one requirement become two --hash options on its line, while numpy, which has no
// map entry, gets none. Lines are also normalised on the way out: the name is lowercased and
// ">=1.24,<3" is written as "<3,>=1.24".
TEST_F(GenerationFiles, PlanFilesCarryHashesOnRequirementLinesOnly) {
  const std::string h1 = "sha256:" + std::string(64, 'a');
  const std::string h2 = "sha512:" + std::string(128, 'b');
  // The key uses the caller's spelling, so the hashes must still be found although the written
  // line says "requests".
  std::map<std::string, std::vector<std::string>> hashes{{"Requests==2.31.0", {h1, h2}}};
  auto files = gj::write_plan_files(root_ / "plans" / "g1", {"Requests==2.31.0", "numpy>=1.24,<3"}, {"idna<4"}, &hashes);
  EXPECT_EQ(quorvel::atomicio::read_file(files.requirements),
            "requests==2.31.0 --hash=" + h1 + " --hash=" + h2 + "\nnumpy<3,>=1.24\n");
  EXPECT_EQ(quorvel::atomicio::read_file(files.constraints), "idna<4\n");
  auto empty = gj::write_plan_files(root_ / "plans" / "g2", {"numpy"}, {});
  // An empty constraint list still produces a file holding one newline, because the joint pip
  // command passes -c whether or not there are constraints.
  EXPECT_EQ(quorvel::atomicio::read_file(empty.constraints), "\n");
}

TEST_F(GenerationFiles, MalformedLinesAndHashesAreRefused) {
  // An empty hash leaves the hash map empty, so the first two cases fail on the line itself and
  // the last two on the hash.
  struct Case {
    std::vector<std::string> requirements, constraints;
    std::string hash, message_start;
  };
  const std::vector<Case> cases{
      {{"--index-url http://x"}, {}, "", "需求串不合形状: '--index-url http://x'"},
      {{"numpy"}, {"./local/path"}, "", "约束串不合形状: './local/path'"},
      {{"numpy==1.0"}, {}, "md5:abcd", "hash 不合形状: 'md5:abcd'"},
      {{"numpy==1.0"}, {}, "sha256:" + std::string(10, 'a'), "hash 不合形状:"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::vector<std::string>> hashes;
    if (!c.hash.empty()) hashes[c.requirements[0]] = {c.hash};
    try {
      gj::write_plan_files(root_ / "p", c.requirements, c.constraints, &hashes);
      // Reached when nothing was thrown; the expected message tells which case it was.
      ADD_FAILURE() << c.message_start;
    } catch (const quorvel::deprepair::RepairError& e) {
      EXPECT_EQ(e.code(), "package_requirement_invalid");
      // rfind with position 0 is a prefix test, so the last case can leave out the rejected hash
      // text.
      EXPECT_EQ(e.message().rfind(c.message_start, 0), 0u) << e.message();
    }
  }
}

// Comparing whole vectors pins the optional parts too: an index goes before -r, --require-hashes
// comes last, and neither appears unless asked for.
TEST_F(GenerationFiles, JointCommandLine) {
  EXPECT_EQ(gj::pip_install_joint_argv("/py", "/r.txt", "/c.txt"),
            (std::vector<std::string>{"/py", "-m", "pip", "install", "--disable-pip-version-check", "--no-input",
                                      "--only-binary=:all:", "-r", "/r.txt", "-c", "/c.txt"}));
  EXPECT_EQ(gj::pip_install_joint_argv("/py", "/r.txt", "/c.txt", true, std::string("http://m/simple")),
            (std::vector<std::string>{"/py", "-m", "pip", "install", "--disable-pip-version-check", "--no-input",
                                      "--only-binary=:all:", "--index-url", "http://m/simple", "-r", "/r.txt", "-c",
                                      "/c.txt", "--require-hashes"}));
  EXPECT_EQ(gj::pip_check_argv("/py"),
            (std::vector<std::string>{"/py", "-m", "pip", "check", "--disable-pip-version-check", "--no-input"}));
}

// The name ends at the extras bracket, the version operator or the " @" of a direct reference.
// Case and dots are kept, so "Foo.Bar" comes back as written and not in normalised form.
TEST_F(GenerationFiles, NameOfARequirement) {
  EXPECT_EQ(gj::name_of("Foo.Bar[x]>=1; python_version<'4'"), "Foo.Bar");
  EXPECT_EQ(gj::name_of("pkg @ https://x"), "pkg");
  EXPECT_EQ(gj::name_of("pkg~=1.0"), "pkg");
}

TEST_F(GenerationFiles, GenerationSetKeepsLedgerPinsAndDropsReplacedPeers) {
  const fs::path project = root_ / "proj";
  fs::create_directories(project);
  // The ledger now knows cv2 through opencv-python 4.8.0 and yaml through pyyaml 6.0; the "=="
  // pins expected below come from these versions.
  me::register_generation(project, "gaaa", {}, {}, "aaa", "/usr/bin/python3");
  me::record_install(project, me::ledger_entry("cv2", "opencv-python", "", "4.8.0", "missing_dependency", "."));
  me::record_install(project, me::ledger_entry("yaml", "pyyaml", "", "6.0", "missing_dependency", "."));

  auto plain = gj::generation_requirements(project, {"scipy>=1"});
  // Order matters in this comparison: adapter requirements, then ledger pins, then the delta.
  std::vector<std::string> expected = quorvel::depplan::ADAPTER_REQUIREMENTS;
  expected.insert(expected.end(), {"opencv-python==4.8.0", "pyyaml==6.0", "scipy>=1"});
  EXPECT_EQ(plain, expected);

  // A provider peer in the delta replaces the ledger's package.
  auto peer = gj::generation_requirements(project, {"opencv-python-headless"});
  // Both opencv distributions provide cv2, so keeping the old pin would install two packages over
  // the same module. The unrelated pyyaml pin stays.
  expected = quorvel::depplan::ADAPTER_REQUIREMENTS;
  expected.insert(expected.end(), {"pyyaml==6.0", "opencv-python-headless"});
  EXPECT_EQ(peer, expected);

  // A delta that names a ledger package wins over its pin.
  auto same = gj::generation_requirements(project, {"PyYAML>=6.1"});
  // The match ignores case: "PyYAML" in the delta removes the "pyyaml" pin. Keeping 6.0 next to
  // >=6.1 would leave pip with no solution.
  EXPECT_EQ(std::count(same.begin(), same.end(), "pyyaml==6.0"), 0);

  // Hash mode is the delta alone; a replaced ledger is not carried over.
  EXPECT_EQ(gj::generation_requirements(project, {"a==1", "b==2", "a==1"}, true),
            (std::vector<std::string>{"a==1", "b==2"}));
  // Hash mode above leaves out the adapter requirements as well and drops the repeated "a==1";
  // replacing the ledger still puts the adapter requirements first.
  auto replaced = gj::generation_requirements(project, {"scipy>=1"}, false, true);
  expected = quorvel::depplan::ADAPTER_REQUIREMENTS;
  expected.push_back("scipy>=1");
  EXPECT_EQ(replaced, expected);
}

// An entry with an empty distribution has nothing to install and passes without a source. Once a
// distribution is named, "installed_metadata" is not accepted as its source, and the message gives
// the name in lowercase.
TEST_F(GenerationFiles, RecordWithoutInstallableSourceIsRefused) {
  EXPECT_NO_THROW(gj::require_record_sources({Json{{"import_name", "x"}, {"distribution", ""}}}));
  try {
    gj::require_record_sources(
        {Json{{"import_name", "yaml"}, {"distribution", "PyYAML"}, {"resolution_source", "installed_metadata"}}});
    ADD_FAILURE();
  } catch (const quorvel::deprepair::RepairError& e) {
    EXPECT_EQ(e.code(), "dependency_install_failed");
    EXPECT_EQ(e.message(), "装入记录缺 resolution_source: pyyaml");
  }
}

}  // namespace

namespace {

// Inputs formed again after the private Python was provisioned: the same
// set in another order goes on; any other difference fails with the new
// impact, written as the job's final progress before anything is built.
TEST(ReplannedInputs, OnlyTheConfirmedSetGoesOn) {
  quorvel::deprepair::PipInputs confirmed;
  confirmed.requirements = {"numpy>=1.24", "qvdemo==1.0"};
  confirmed.constraints = {"idna<4"};
  confirmed.adapter = {"matplotlib>=3.8,<3.12", "numpy>=1.24,<3"};
  gj::GenerationJob job;
  job.confirmed_inputs = confirmed;
  // Holds a "target" key that the replanned job never sets, to show that the failure impact starts
  // from the confirmed one and overwrites just the recomputed parts.
  job.confirmed_impact = Json{{"version", 2}, {"installs", confirmed.requirements}, {"target", "quorvel_managed"}};
  std::vector<std::pair<std::string, Json>> written;
  // Captures what would be reported as progress, so a case can check both the state and that
  // nothing was written on success.
  job.emit = [&written](const std::string& state, const Json& fields) {
    written.emplace_back(state, fields);
    return Json::object();
  };
  struct Case {
    std::string name;
    std::vector<std::string> requirements, constraints, adapter;
    bool require_hashes;
    bool goes_on;
  };
  const std::vector<Case> cases{
      {"same set, other order", {"qvdemo==1.0", "numpy>=1.24"}, {"idna<4"}, {"numpy>=1.24,<3", "matplotlib>=3.8,<3.12"},
       false, true},
      {"one more requirement", {"numpy>=1.24", "qvdemo==1.0", "scipy"}, {"idna<4"}, confirmed.adapter, false, false},
      {"another constraint", confirmed.requirements, {}, confirmed.adapter, false, false},
      {"hash mode", confirmed.requirements, {"idna<4"}, confirmed.adapter, true, false},
      {"another adapter", confirmed.requirements, {"idna<4"}, {"matplotlib>=3.9"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    written.clear();
    // Starting from a copy keeps the confirmed inputs equal, so a case differs just in the fields
    // set next and in the adapter list passed separately.
    gj::GenerationJob next = job;
    next.delta = c.requirements;
    next.constraints = c.constraints;
    next.require_hashes = c.require_hashes;
    try {
      gj::verify_replanned_inputs(job, next, c.adapter);
      // Getting here means nothing was thrown, which is right just for the reordered set.
      EXPECT_TRUE(c.goes_on);
      EXPECT_TRUE(written.empty());
    } catch (const quorvel::deprepair::RepairError& e) {
      EXPECT_FALSE(c.goes_on);
      EXPECT_EQ(e.code(), "dependency_impact_changed");
      // Must stop the test on failure, since the next lines index the first entry.
      ASSERT_EQ(written.size(), 1u);
      EXPECT_EQ(written[0].first, "failed");
      const Json impact = written[0].second["impact"];
      // The impact lists are expected sorted, which is what keeps a mere change of order from
      // counting as a new impact.
      auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
      };
      EXPECT_EQ(impact["installs"], Json(sorted(c.requirements)));
      EXPECT_EQ(impact["adapter"], Json(sorted(c.adapter)));
      EXPECT_EQ(impact["require_hashes"], c.require_hashes);
      EXPECT_EQ(impact["target"], "quorvel_managed") << "the rest of the confirmed impact is kept";
      // The digest in the error must belong to the impact just written, so the two can be shown
      // and confirmed together.
      EXPECT_EQ(e.extra()["impact_digest"], quorvel::deprepair::impact_digest(impact));
    }
  }
  gj::GenerationJob unconfirmed;
  gj::GenerationJob other = unconfirmed;
  other.delta = {"anything"};
  EXPECT_NO_THROW(gj::verify_replanned_inputs(unconfirmed, other, {})) << "nothing confirmed, nothing checked";
}

}  // namespace

namespace {

// The requested package folded into a joint plan: what a widened repair
// installs when its first generation is planned (and planned again on the
// real interpreter after the private Python was provisioned).
TEST(FoldRequested, TheRequestedPackageJoinsTheJointSet) {
  namespace dp = quorvel::depplan;
  quorvel::depresolve::DependencyRequirement req;
  req.import_name = "qvdemo";
  // Spelled differently from the plan's "qv-demo" on purpose: the second case works only if both
  // spellings are taken as one distribution.
  req.distribution = "QV_Demo";
  req.specifier = ">=1.0";
  req.resolution_source = "declared";
  // The constraint, group and digest are fixed values that the folded result must carry over
  // unchanged.
  auto joint_with = [](std::vector<std::string> requirements, std::vector<Json> missing) {
    dp::JointPlan p;
    p.status = dp::STATUS_READY;
    p.requirements = std::move(requirements);
    p.missing = std::move(missing);
    p.constraints = {"numpy<2"};
    p.selection = Json{{"selected_groups", {"plots"}}};
    p.inputs_digest = "0123456789abcdef";
    return p;
  };
  const Json scipy{{"import_name", "scipy"}, {"distribution", "scipy"}, {"specifiers", {">=1.10", "<2"}}};
  const Json demo{{"import_name", "qvdemo"}, {"distribution", "qv-demo"}, {"specifiers", {">=0.5"}},
                  {"resolution_source", "declared"}};
  struct Case {
    std::string name;
    dp::JointPlan joint;
    // The two orders differ: an appended requirement goes last, but the requested package's record
    // goes first. In the first case the requirements end with QV_Demo while the record starts with
    // it.
    std::vector<std::string> requirements, needed;
    std::vector<std::string> record_distributions;
  };
  const std::vector<Case> cases{
      {"absent from the joint set: appended", joint_with({"scipy>=1.10,<2"}, {scipy}),
       {"scipy>=1.10,<2", "QV_Demo>=1.0"}, {"scipy", "qvdemo"}, {"QV_Demo", "scipy"}},
      {"already planned under another spelling: kept once, its record replaced",
       joint_with({"qv-demo>=0.5", "scipy>=1.10,<2"}, {demo, scipy}), {"qv-demo>=0.5", "scipy>=1.10,<2"},
       {"qvdemo", "scipy"}, {"QV_Demo", "scipy"}},
      {"nothing else needed", joint_with({}, {}), {"QV_Demo>=1.0"}, {"qvdemo"}, {"QV_Demo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = gj::fold_requested(c.joint, req);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->requirements, c.requirements);
    EXPECT_EQ(w->needed_imports, c.needed);
    std::vector<std::string> dists;
    for (const auto& r : w->record) dists.push_back(r["distribution"].get<std::string>());
    EXPECT_EQ(dists, c.record_distributions);
    // The record takes the request's own spelling and specifier, even in the second case, where
    // the requirement line stays "qv-demo>=0.5".
    EXPECT_EQ(w->record[0], (Json{{"import_name", "qvdemo"}, {"distribution", "QV_Demo"}, {"specifier", ">=1.0"},
                                  {"resolution_source", "declared"}}));
    EXPECT_EQ(w->constraints, std::vector<std::string>{"numpy<2"});
    EXPECT_EQ(w->groups, std::vector<std::string>{"plots"});
    EXPECT_EQ(w->inputs_digest, "0123456789abcdef");
  }
  // This entry also lacks specifiers, which gives an empty specifier string.
  auto w = gj::fold_requested(joint_with({"scipy>=1.10,<2"}, {Json{{"import_name", "scipy"}, {"distribution", "scipy"}}}), req);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->record[1], (Json{{"import_name", "scipy"}, {"distribution", "scipy"}, {"specifier", ""},
                                {"resolution_source", "curated"}}))
      << "an entry without a source is recorded as curated";
  auto blocked = joint_with({"scipy"}, {scipy});
  // Folding gives an empty result for a plan that is not ready, instead of throwing.
  blocked.status = dp::STATUS_BLOCKED;
  EXPECT_FALSE(gj::fold_requested(blocked, req));
  auto hashed = joint_with({"scipy==1.11.0"}, {scipy});
  hashed.require_hashes = true;
  EXPECT_FALSE(gj::fold_requested(hashed, req)) << "a line without hashes would be refused by pip";
}

}  // namespace

TEST_F(GenerationFiles, ObservedJobsKeepTheirHistoryWithTimesAsNumbers) {
  // The history outlives a single job, so it is cleared here and at the end to keep the count of
  // three exact.
  quorvel::envdiag::reset_for_tests();
  const fs::path project = root_ / "proj";
  const double before = quorvel::core::now_seconds();
  for (bool ok : {true, false, true}) {
    gj::GenerationJob job;
    job.project = project;
    job.progress_id = "gj-test";
    // The passed function stands in for the real run; its "ok" value decides the outcome that gets
    // recorded.
    gj::observe_generation(job, [ok](const gj::GenerationJob&) { return Json{{"ok", ok}}; });
  }
  // Lets pending diagnostics work finish before the history is read.
  quorvel::envdiag::wait_idle();
  const auto recent = quorvel::envdiag::recent(project);
  ASSERT_EQ(recent.size(), 3u);
  for (const auto& r : recent) {
    for (const char* key : {"started_at", "finished_at"}) {
      ASSERT_TRUE(r[key].is_number()) << key << " " << r.dump();
      // Rounding the start down accepts times stored in whole seconds.
      EXPECT_GE(r[key].get<double>(), std::floor(before)) << key;
    }
  }
  // A failed result that carries no further detail is recorded as "unknown". With true, false,
  // true the failed job sits in the middle, whichever end of the list is newest.
  EXPECT_EQ(recent[0]["outcome"], "done");
  EXPECT_EQ(recent[1]["outcome"], "unknown");
  quorvel::envdiag::reset_for_tests();
}
