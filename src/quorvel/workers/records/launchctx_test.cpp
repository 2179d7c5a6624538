// Launch-context records without a worker: the helper basis of an input
// observation, the record's shape check in the store, the commit that
// replaces or clears a record, incomplete evidence, reuse, and the native
// record of a plan with its observation arriving late.
#include "quorvel/workers/records/launchctx.h"

#include "core/atomicio.h"
#include "core/digests.h"
#include "quorvel/workers/runs/databinding.h"
#include "quorvel/workers/runs/workdir.h"
#include "quorvel/base/testenv.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/http/errors.h"
#include "quorvel/project/runs/runconfig.h"
#include "quorvel/project/runs/scriptargs.h"

#include <gtest/gtest.h>

namespace quorvel::launchctx {
namespace {

// Sixty-four hex digits, the length of a SHA-256 in hex. It stands for a digest wherever a test
// compares values without hashing a file.
const std::string H = std::string(64, 'a');

// The callers dereference the result at once, so the file has to be written before this is called.
std::optional<std::string> core_sha1(const fs::path& p) { return core::file_sha1_hex(p.string()); }
// Computed for the "sandbox" mode because that is the cwd_mode `record()` stores. A test whose
// record carries another mode computes its own revision.
std::string databinding_revision(const fs::path& proj, const std::string& script) {
  return databinding::binding_for(proj / script, proj, "sandbox")["revision"];
}

// A safe record of version 2 with the fields the store's shape check accepts. The interpreter
// generation is read from the machine at the time of the call, so it agrees with what `verify`
// finds later. The script digest and binding revision are fixed texts; a test that runs the full
// `verify` first replaces them with values taken from its script.
Json record(const Json& run_config = nullptr, bool sensitive = false) {
  return Json{{"version", 2},
              {"profile", "safe"},
              {"recorded_at", 1.5},
              {"interpreter", {{"path", "/usr/bin/python3"}, {"source", "builtin"},
                               {"generation", projectenv::environment_generation("/usr/bin/python3")},
                               {"project_decided", false}}},
              {"launcher", {{"kind", "direct"}}},
              {"env_state", ""},
              {"cwd_mode", "sandbox"},
              {"run_config", run_config},
              {"run_sensitive", sensitive},
              {"source", {{"script_sha1", std::string(40, '0')}, {"basis", Json::object()}}},
              {"binding_revision", ""}};
}

// The rows show that files and local modules merge into one map, and that a single missing digest
// or the truncated flag discards the whole basis instead of shortening it. An observation that is
// not an object gives nothing and does not throw.
TEST(HelperBasis, Table) {
  Json modules = Json::array({{{"path", "helper.py"}, {"sha256", H}}});
  Json files = Json::array({{{"path", "data/x.csv"}, {"size", 3}, {"sha256", H}}});
  // `files` is the optional override. In the fourth row helper.py has digest H as a module and "b"
  // in the override, and "b" wins; in the fifth a null digest in the override voids the basis
  // although the observation's own entry is complete.
  struct Case {
    Json observation;
    std::optional<Json> files;
    std::optional<Json> expected;
  } cases[] = {
      {Json{{"files", files}, {"local_modules", modules}}, std::nullopt,
       Json{{"data/x.csv", H}, {"helper.py", H}}},
      {Json{{"files", files}, {"truncated", true}}, std::nullopt, std::nullopt},
      {Json{{"local_modules", Json::array({{{"path", "h.py"}}})}}, std::nullopt, std::nullopt},
      {Json{{"local_modules", modules}}, Json{{"helper.py", "b"}}, Json{{"helper.py", "b"}}},
      {Json{{"files", files}}, Json{{"data/x.csv", nullptr}}, std::nullopt},
      {Json("x"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(helper_basis(c.observation, c.files), c.expected) << c.observation.dump();
  Json many = Json::array();
  // Runs from f0 to f200, 201 distinct paths, one above MAX_BASIS. Distinct names matter, since
  // equal paths would collapse into one key of the basis.
  for (int i = 0; i < 201; ++i) many.push_back({{"path", "f" + std::to_string(i)}, {"sha256", H}});
  EXPECT_FALSE(helper_basis(Json{{"files", many}}));
  // Dropping f0 leaves exactly 200 entries, so the limit itself is still accepted.
  many.erase(many.begin());
  EXPECT_TRUE(helper_basis(Json{{"files", many}}));
}

TEST(Profile, OfRecords) {
  // Version 1 needs no profile field to count as safe. From version 2 on the field decides, and a
  // value outside the known ones gives nothing.
  EXPECT_EQ(profile_of(Json{{"version", 1}}), std::optional<std::string>("safe"));
  EXPECT_EQ(profile_of(record()), std::optional<std::string>("safe"));
  EXPECT_EQ(profile_of(Json{{"version", 2}, {"profile", "odd"}}), std::nullopt);
  EXPECT_EQ(profile_of(Json(nullptr)), std::nullopt);
}

// Gives the tests a temporary root and undoes their service stubs. The services outlive a test, so
// a stub left in place would answer for the next test in the same process.
class Store : public testing::TempFolders {
 protected:
  void TearDown() override {
    // Empty members mean the defaults, so an empty struct restores them all.
    set_services({});
    TempFolders::TearDown();
  }
  // Only names the folder; a test that writes files or the store there creates it first.
  fs::path proj() const { return root_ / "proj"; }
};

TEST_F(Store, CommitReplacesClearsAndChecksShapes) {
  fs::create_directories(proj());
  // The last two arguments set the script's default configuration in the same commit as the
  // record.
  runconfig::commit_success(proj(), "a.py", record(), std::string("rc_0123456789ab"), true);
  EXPECT_EQ(runconfig::launch_record(proj(), "a.py"), record());
  EXPECT_EQ(runconfig::default_config(proj(), "a.py"), std::optional<std::string>("rc_0123456789ab"));
  // An absent record with an absent id and the update flag clears both entries, so neither the old
  // record nor the old default survives.
  runconfig::commit_success(proj(), "a.py", std::nullopt, std::nullopt, true);
  EXPECT_FALSE(runconfig::launch_record(proj(), "a.py"));
  EXPECT_FALSE(runconfig::default_config(proj(), "a.py"));

  // Three malformed records: required fields missing, a flag of the wrong type, and a run
  // configuration that does not have the form of a reference. Committing one does not throw; the
  // script simply has no record afterwards.
  for (const auto& bad : {Json{{"version", 2}}, [] {
                            Json r = record();
                            r["run_sensitive"] = "no";
                            return r;
                          }(),
                          record("not-a-ref")}) {
    runconfig::commit_success(proj(), "b.py", bad);
    EXPECT_FALSE(runconfig::launch_record(proj(), "b.py")) << bad.dump();
  }

  runconfig::commit_success(proj(), "c.py", record());
  // The callback gets the script name with its record and returns what is to be stored. Returning
  // an equal copy leaves that record as it was.
  EXPECT_TRUE(runconfig::amend_launch_records(proj(), [](const std::string& script, const Json& r) {
    Json n = r;
    if (script == "c.py") n["env_state"] = "s1";
    return std::optional<Json>(n);
  }));
  EXPECT_EQ((*runconfig::launch_record(proj(), "c.py"))["env_state"], "s1");
  // Handing back the same record counts as no amendment, hence false.
  EXPECT_FALSE(runconfig::amend_launch_records(proj(), [](const std::string&, const Json& r) { return r; }));

  // A damaged store: quiet without a default id, an error with one.
  atomicio::write_bytes(runconfig::store_path(proj()), "{damaged");
  EXPECT_NO_THROW(runconfig::commit_success(proj(), "a.py", record()));
  EXPECT_THROW(runconfig::commit_success(proj(), "a.py", record(), std::string("rc_0123456789ab"), true),
               http::RunConfigError);
  EXPECT_THROW(runconfig::launch_record(proj(), "a.py"), http::RunConfigError);
  // Where reading the record raises an error, the question of reuse answers with nothing, so a
  // caller falls back to having no configuration to reuse.
  EXPECT_EQ(reusable_run_config(proj(), "a.py", std::nullopt, std::nullopt), std::nullopt);
}

TEST_F(Store, RunConfigurationFacetAndReuse) {
  fs::create_directories(proj());
  atomicio::write_bytes(proj() / "a.py", "print(1)\n");
  Json r = record("rc_0123456789ab");
  // The source facet comes before run_config, so without the real digest `verify` would stop there
  // and the cases below would not be reached.
  r["source"]["script_sha1"] = *core_sha1(proj() / "a.py");
  // The store has no configuration under this reference, so the default service reports it as
  // unavailable. Getting this reason also shows that the interpreter, environment, source and cwd
  // facets passed, since the first failure is the one returned.
  EXPECT_EQ(verify(r, proj(), "a.py", std::string("/usr/bin/python3")),
            std::optional<std::string>("run_config_unavailable"));
  Services s;
  s.run_config_available = [](const fs::path&, const std::string&, const std::string& ref) {
    return ref == "rc_0123456789ab";
  };
  set_services(s);
  // With the reference available, checking moves on to the last facet and finds the binding
  // revision that `record()` left as a fixed text.
  EXPECT_EQ(verify(r, proj(), "a.py", std::string("/usr/bin/python3")), std::optional<std::string>("binding_changed"));
  r["binding_revision"] = databinding_revision(proj(), "a.py");
  EXPECT_EQ(verify(r, proj(), "a.py", std::string("/usr/bin/python3")), std::nullopt);
  runconfig::commit_success(proj(), "a.py", r);
  EXPECT_EQ(reusable_run_config(proj(), "a.py", std::string("/usr/bin/python3"), std::nullopt),
            std::optional<std::string>("rc_0123456789ab"));
  Json secret = r;
  // The stub still reports the reference as available, so the refusal comes from the sensitive
  // flag alone. Such a run is recorded but its configuration is not offered for reuse.
  secret["run_sensitive"] = true;
  EXPECT_EQ(verify(secret, proj(), "a.py", std::string("/usr/bin/python3")),
            std::optional<std::string>("run_config_unavailable"));
  runconfig::commit_success(proj(), "a.py", secret);
  EXPECT_EQ(reusable_run_config(proj(), "a.py", std::string("/usr/bin/python3"), std::nullopt), std::nullopt);
  // Unknown current interpreter: a record made under the default chain passes.
  EXPECT_EQ(verify(r, proj(), "a.py", std::nullopt, std::nullopt, {"interpreter"}), std::nullopt);
  // The record now claims an interpreter the project had decided on, while this project remembers
  // no such decision. That difference is enough to fail, even with the current interpreter
  // unknown.
  r["interpreter"]["project_decided"] = true;
  EXPECT_EQ(verify(r, proj(), "a.py", std::nullopt, std::nullopt, {"interpreter"}),
            std::optional<std::string>("interpreter_changed"));
}

// A native plan of a.py as it is on disk now.
PlanFacts native_plan(const fs::path& proj, const std::string& plan_id = "prep-1") {
  // The script has to exist before this runs, because its revision is taken here. Editing a.py
  // afterwards makes the plan stale, and `build_native_record` then refuses it.
  PlanFacts p;
  p.plan_id = plan_id;
  p.execution = "native";
  p.interpreter = "/usr/bin/python3";
  p.script_revision = scriptargs::source_revision(proj / "a.py");
  // The generation "g-1" and the binding "b-1" below are plain markers that show the values being
  // copied from the plan. They would not hold in `verify`, so the reuse test overwrites them.
  p.environment = Json{{"source", "system"}, {"generation", "g-1"}};
  p.workdir_decision = Json{{"mode", "project"}};
  p.binding = Json{{"revision", "b-1"}};
  return p;
}

// A complete observation: data.csv gets the given digest and helper.py gets H. Neither file needs
// to exist, since the basis is built from the observed digests.
Json observation(const std::string& digest) {
  return Json{{"truncated", false},
              {"files", Json::array({{{"path", "data.csv"}, {"size", 4}, {"sha256", digest}}})},
              {"local_modules", Json::array({{{"name", "helper"}, {"path", "helper.py"}, {"sha256", H}}})}};
}

TEST_F(Store, NativeRecordOfAPlan) {
  fs::create_directories(proj());
  atomicio::write_bytes(proj() / "a.py", "print(1)\n");
  const PlanFacts plan = native_plan(proj());
  const std::string d = std::string(64, 'd');

  // No run selection is passed, which is why run_config comes out null below.
  auto rec = build_native_record(proj(), "a.py", plan, std::nullopt, observation(d));
  ASSERT_TRUE(rec);
  EXPECT_EQ(profile_of(*rec), std::optional<std::string>("native"));
  EXPECT_EQ((*rec)["launch_id"], "prep-1");
  EXPECT_EQ((*rec)["interpreter"], (Json{{"path", "/usr/bin/python3"}, {"source", "system"}, {"generation", "g-1"},
                                         {"project_decided", false}}));
  EXPECT_EQ((*rec)["launcher"], (Json{{"kind", "direct"}}));
  EXPECT_EQ((*rec)["cwd_mode"], "project");
  EXPECT_EQ((*rec)["binding_revision"], "b-1");
  EXPECT_EQ((*rec)["run_config"], nullptr);
  // The script digest is taken from the file, while the basis comes from the observation, keyed by
  // path and not by module name.
  EXPECT_EQ((*rec)["source"], (Json{{"script_sha1", *core_sha1(proj() / "a.py")},
                                    {"basis", {{"data.csv", d}, {"helper.py", H}}},
                                    {"basis_observed", true}}));
  EXPECT_TRUE(runconfig::valid_launch_record(*rec));

  // Without a complete observation the record only tells the semantics.
  Json truncated = observation(d);
  truncated["truncated"] = true;
  // No observation and a truncated one lead to the same record: still written, with an empty basis
  // marked as not observed.
  for (const std::optional<Json>& inputs : {std::optional<Json>(), std::optional<Json>(truncated)}) {
    auto bare = build_native_record(proj(), "a.py", plan, std::nullopt, inputs);
    ASSERT_TRUE(bare);
    EXPECT_EQ((*bare)["source"]["basis"], Json::object());
    EXPECT_EQ((*bare)["source"]["basis_observed"], false);
  }

  // No record: a safe plan, no interpreter, no or another script revision.
  std::vector<PlanFacts> refused(4, plan);
  // Each copy differs from the accepted plan in one field, and a.py is still unedited, so each
  // refusal has a single cause.
  refused[0].execution = "safe";
  refused[1].interpreter.clear();
  refused[2].script_revision.reset();
  refused[3].script_revision = "0:0";
  for (const auto& p : refused) EXPECT_FALSE(build_native_record(proj(), "a.py", p)) << p.execution;
  // The script edited during the run.
  atomicio::write_bytes(proj() / "a.py", "print(2)\n");
  // The plan's revision belongs to the first text. Both texts are nine bytes long, so the size is
  // not what gives the edit away.
  EXPECT_FALSE(build_native_record(proj(), "a.py", plan));
}

TEST_F(Store, BasisOfARun) {
  fs::create_directories(proj());
  atomicio::write_bytes(proj() / "a.py", "print(1)\n");
  PlanFacts native = native_plan(proj());
  PlanFacts safe = native;
  safe.execution = "safe";
  const Json inputs = observation(H);
  // Failed figures outrank everything else: even a native plan with complete inputs gives no
  // basis.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(basis_of(std::nullopt, native, true, inputs)));
  // Observed inputs do not replace a receipt; a safe plan without one has no evidence.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(basis_of(std::nullopt, safe, false, inputs)));
  const Basis b = basis_of(std::nullopt, native, false, inputs);
  ASSERT_TRUE(std::holds_alternative<NativeBasis>(b));
  EXPECT_EQ(std::get<NativeBasis>(b).plan.plan_id, "prep-1");
  EXPECT_EQ(std::get<NativeBasis>(b).inputs, std::optional<Json>(inputs));

  // A native success is written; a partial one clears it again.
  EXPECT_TRUE(record_success(proj(), "a.py", b, std::nullopt, true));
  auto stored = runconfig::launch_record(proj(), "a.py");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["profile"], "native");
  // False means that no record was written, not that the store was left alone: the absent record
  // removes the one stored above.
  EXPECT_FALSE(record_success(proj(), "a.py", basis_of(std::nullopt, native, true, inputs), std::nullopt, true));
  EXPECT_FALSE(runconfig::launch_record(proj(), "a.py"));
}

// A success recorded at the show() barrier gains its basis when the
// script's observation arrives, only on the record of that launch.
TEST_F(Store, ObservedBasisArrivesLate) {
  fs::create_directories(proj());
  atomicio::write_bytes(proj() / "a.py", "print(1)\n");
  atomicio::write_bytes(proj() / "b.py", "print(2)\n");
  ASSERT_TRUE(record_success(proj(), "a.py", NativeBasis{native_plan(proj(), "prep-a"), std::nullopt}));
  // A safe record in the same store, kept to show that amending the native record leaves its
  // neighbour as it was.
  runconfig::commit_success(proj(), "b.py", record());
  const Json safe_before = *runconfig::launch_record(proj(), "b.py");
  Json truncated = observation(H);
  truncated["truncated"] = true;

  // Three refusals, each for one reason: another launch's id, an incomplete observation, and an
  // empty id.
  EXPECT_FALSE(observe_native_basis(proj(), "prep-other", observation(H)));
  EXPECT_FALSE(observe_native_basis(proj(), "prep-a", truncated));
  EXPECT_FALSE(observe_native_basis(proj(), "", observation(H)));
  EXPECT_EQ((*runconfig::launch_record(proj(), "a.py"))["source"]["basis_observed"], false);
  EXPECT_EQ(reusable_run_config(proj(), "a.py", std::string("/usr/bin/python3"), std::nullopt), std::nullopt);

  EXPECT_TRUE(observe_native_basis(proj(), "prep-a", observation(H)));
  const Json done = *runconfig::launch_record(proj(), "a.py");
  EXPECT_EQ(done["source"]["basis_observed"], true);
  EXPECT_EQ(done["source"]["basis"], (Json{{"data.csv", H}, {"helper.py", H}}));
  EXPECT_EQ(*runconfig::launch_record(proj(), "b.py"), safe_before);
  // Already observed: a second observation changes nothing.
  EXPECT_FALSE(observe_native_basis(proj(), "prep-a", observation(std::string(64, 'e'))));
  // The second observation carried another digest for data.csv, so an overwrite would show here.
  // The first complete observation stands.
  EXPECT_EQ(*runconfig::launch_record(proj(), "a.py"), done);
  // A later run's record carries its own launch id.
  ASSERT_TRUE(record_success(proj(), "a.py", NativeBasis{native_plan(proj(), "prep-b"), std::nullopt}));
  // The newer record took the place of the one from prep-a. Matching by launch id keeps a late
  // observation of the old run from being attached to the new one.
  EXPECT_FALSE(observe_native_basis(proj(), "prep-a", observation(H)));
  // A damaged store answers false.
  atomicio::write_bytes(runconfig::store_path(proj()), "{damaged");
  EXPECT_FALSE(observe_native_basis(proj(), "prep-b", observation(H)));
}

// Reuse of a native success's run configuration: never before its inputs
// were observed, and no longer once a file it read changed.
TEST_F(Store, ANativeSuccessIsReusableOnlyOnceObserved) {
  fs::create_directories(proj());
  atomicio::write_bytes(proj() / "a.py", "print(1)\n");
  atomicio::write_bytes(proj() / "data.csv", "1 2\n");
  atomicio::write_bytes(proj() / "helper.py", "X = 1\n");
  Services s;
  s.run_config_available = [](const fs::path&, const std::string&, const std::string& ref) {
    return ref == "rc_0123456789ab";
  };
  set_services(s);
  const std::string python = "/usr/bin/python3";
  PlanFacts plan = native_plan(proj());
  // Generation, working-directory mode and binding are replaced by current values, because
  // `verify` compares them with the present state. The binding must be computed for the same mode
  // that is recorded.
  plan.environment["generation"] = projectenv::environment_generation(python);
  plan.workdir_decision = Json{{"mode", workdir::mode_for(proj().string())}};
  plan.binding = Json{{"revision", databinding::binding_for(proj() / "a.py", proj(), workdir::mode_for(proj().string()))["revision"]}};
  const execsetup::RunSelection run("rc_0123456789ab", {"--sample", "A"});
  ASSERT_TRUE(record_success(proj(), "a.py", NativeBasis{plan, std::nullopt}, run, true));
  EXPECT_EQ(runconfig::default_config(proj(), "a.py"), std::optional<std::string>("rc_0123456789ab"));
  // The default is already set, yet reuse is refused. The sole thing missing is the observed
  // basis, as the same record becomes reusable once it arrives.
  EXPECT_EQ(reusable_run_config(proj(), "a.py", python, std::nullopt), std::nullopt);

  // Real digests are needed here, since `verify` compares the basis with the files as they are on
  // disk.
  Json seen = observation(*core::file_sha256_hex((proj() / "data.csv").string()));
  seen["local_modules"][0]["sha256"] = *core::file_sha256_hex((proj() / "helper.py").string());
  ASSERT_TRUE(observe_native_basis(proj(), "prep-1", seen));
  const Json rec = *runconfig::launch_record(proj(), "a.py");
  EXPECT_EQ(verify(rec, proj(), "a.py", python), std::nullopt);
  EXPECT_EQ(reusable_run_config(proj(), "a.py", python, std::nullopt), std::optional<std::string>("rc_0123456789ab"));
  // Same length as before, four bytes, so the change shows in the digest and not in the size.
  atomicio::write_bytes(proj() / "data.csv", "3 4\n");
  // The reason covers data files the script read as well as its helper modules.
  EXPECT_EQ(verify(rec, proj(), "a.py", python), std::optional<std::string>("helper_changed"));
  EXPECT_EQ(reusable_run_config(proj(), "a.py", python, std::nullopt), std::nullopt);
}

// A Conda prefix on disk: its interpreter, its state and the launcher that
// activated it, checked against the files as they are now.
TEST_F(Store, CondaPrefixStateAndLauncher) {
  const fs::path prefix = root_ / "miniconda3" / "envs" / "lab";
  fs::create_directories(prefix / "conda-meta");
  fs::create_directories(prefix / "bin");
  atomicio::write_bytes(prefix / "conda-meta" / "history", "==> init <==\n");
  // The interpreter is a link to the system Python. The record keeps the link's own path, which
  // lies inside the prefix; the resolved path would lie outside it.
  fs::create_symlink("/usr/bin/python3", prefix / "bin" / "python");
  const std::string python = (prefix / "bin" / "python").string();
  Json r = record();
  r["interpreter"]["path"] = python;
  r["interpreter"]["generation"] = projectenv::environment_generation(python);
  r["env_state"] = launcher::prefix_state(prefix.string());
  r["launcher"] = Json{{"kind", "conda"}, {"conda_exe", (root_ / "miniconda3" / "bin" / "conda").string()},
                       {"prefix", prefix.string()}};
  // Restricts `verify` to one facet. The script, binding and working directory of `record()` are
  // not set up here and would fail first or later for other reasons.
  const std::vector<std::string> env = {"environment"};
  EXPECT_EQ(verify(r, proj(), "a.py", python, std::nullopt, env), std::nullopt);
  // A package transaction in the prefix.
  atomicio::write_bytes(prefix / "conda-meta" / "history", "==> init <==\n==> install numpy <==\n");
  // The interpreter itself is unchanged; the longer history file alone alters the prefix state.
  EXPECT_EQ(verify(r, proj(), "a.py", python, std::nullopt, env), std::optional<std::string>("environment_changed"));
  // Recording the new state makes the same record hold again, so the state is compared for
  // equality with the present one.
  r["env_state"] = launcher::prefix_state(prefix.string());
  EXPECT_EQ(verify(r, proj(), "a.py", python, std::nullopt, env), std::nullopt);
  // The same interpreter path no longer in that prefix.
  r["launcher"]["prefix"] = (root_ / "miniconda3" / "envs" / "other").string();
  EXPECT_EQ(verify(r, proj(), "a.py", python, std::nullopt, env), std::optional<std::string>("launcher_invalid"));
  // The reverse case: a system interpreter that belongs to no Conda prefix, paired with a launcher
  // that claims one.
  Json outside = record();
  outside["launcher"] = r["launcher"];
  EXPECT_EQ(verify(outside, proj(), "a.py", std::string("/usr/bin/python3"), std::nullopt, env),
            std::optional<std::string>("launcher_invalid"));
}

}  // namespace
}  // namespace quorvel::launchctx
