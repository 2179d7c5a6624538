// Launch-context records without a worker: the helper basis of an input
// observation, the record's shape check in the store, the commit that
// replaces or clears a record, incomplete evidence, and reuse.
#include "quorvel/workers/launchctx.h"

#include "core/atomicio.h"
#include "core/digests.h"
#include "quorvel/workers/databinding.h"
#include "quorvel/base/testenv.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/http/errors.h"
#include "quorvel/project/runconfig.h"

#include <gtest/gtest.h>

namespace quorvel::launchctx {
namespace {

// Has the length of a SHA-256 digest in hex, 64 characters.
const std::string H = std::string(64, 'a');

// Empty when the file cannot be hashed, so callers write the script before they dereference the
// result.
std::optional<std::string> core_sha1(const fs::path& p) { return core::file_sha1_hex(p.string()); }
// Uses the `sandbox` mode, the same as `cwd_mode` in `record()`. With another mode the revision
// might not match the one that `verify` computes.
std::string databinding_revision(const fs::path& proj, const std::string& script) {
  return databinding::binding_for(proj / script, proj, "sandbox")["revision"];
}

// Builds a version 2 record that the store accepts. The interpreter's generation is read from the
// machine at call time, so that part matches the present state. The script hash and the binding
// revision belong to no real script: a test that runs the full `verify` has to fill in both.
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

TEST(HelperBasis, Table) {
  Json modules = Json::array({{{"path", "helper.py"}, {"sha256", H}}});
  Json files = Json::array({{{"path", "data/x.csv"}, {"size", 3}, {"sha256", H}}});
  // `files` is the optional second argument of `helper_basis`, and an empty `expected` means that
  // no basis can be given.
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
  // Files and local modules are merged into one map from path to digest. A truncated observation,
  // a module without a digest or an observation that is no object gives nothing, never a partial
  // map. Digests passed as the second argument win: `helper.py` becomes `b` although the
  // observation says `H`, and a null there gives nothing.
  for (const auto& c : cases) EXPECT_EQ(helper_basis(c.observation, c.files), c.expected) << c.observation.dump();
  Json many = Json::array();
  // Builds 201 entries with distinct paths, one more than is accepted. Dropping the first leaves
  // 200, which passes, so the limit itself is still allowed.
  for (int i = 0; i < 201; ++i) many.push_back({{"path", "f" + std::to_string(i)}, {"sha256", H}});
  EXPECT_FALSE(helper_basis(Json{{"files", many}}));
  many.erase(many.begin());
  EXPECT_TRUE(helper_basis(Json{{"files", many}}));
}

TEST(Profile, OfRecords) {
  // A version 1 record carries no profile and counts as `safe`. From version 2 on the name is
  // read, and an unknown one gives nothing instead of falling back to `safe`.
  EXPECT_EQ(profile_of(Json{{"version", 1}}), std::optional<std::string>("safe"));
  EXPECT_EQ(profile_of(record()), std::optional<std::string>("safe"));
  EXPECT_EQ(profile_of(Json{{"version", 2}, {"profile", "odd"}}), std::nullopt);
  EXPECT_EQ(profile_of(Json(nullptr)), std::nullopt);
}

class Store : public testing::TempFolders {
 protected:
  void TearDown() override {
    // The services are shared by the whole process, so a hook installed by one test would
    // otherwise still answer in the next.
    set_services({});
    TempFolders::TearDown();
  }
  // Only names the folder. A test that needs it on disk creates it first.
  fs::path proj() const { return root_ / "proj"; }
};

TEST_F(Store, CommitReplacesClearsAndChecksShapes) {
  fs::create_directories(proj());
  runconfig::commit_success(proj(), "a.py", record(), std::string("rc_0123456789ab"), true);
  EXPECT_EQ(runconfig::launch_record(proj(), "a.py"), record());
  EXPECT_EQ(runconfig::default_config(proj(), "a.py"), std::optional<std::string>("rc_0123456789ab"));
  // With the last argument true, an absent record and an absent default id are not ignored: both
  // values stored by the first commit are removed.
  runconfig::commit_success(proj(), "a.py", std::nullopt, std::nullopt, true);
  EXPECT_FALSE(runconfig::launch_record(proj(), "a.py"));
  EXPECT_FALSE(runconfig::default_config(proj(), "a.py"));

  // Three ways to be malformed: nearly all fields missing, a string where a boolean belongs, and a
  // run configuration that is not a reference. The commit does not throw for them, and no record
  // can be read back afterwards.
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
  // The callback gets each stored record and returns what should be kept, so it must hand back the
  // ones it does not want to change. The result is true because one record differs; returning them
  // unchanged, as below, gives false.
  EXPECT_TRUE(runconfig::amend_launch_records(proj(), [](const std::string& script, const Json& r) {
    Json n = r;
    if (script == "c.py") n["env_state"] = "s1";
    return std::optional<Json>(n);
  }));
  EXPECT_EQ((*runconfig::launch_record(proj(), "c.py"))["env_state"], "s1");
  EXPECT_FALSE(runconfig::amend_launch_records(proj(), [](const std::string&, const Json& r) { return r; }));

  // A damaged store: quiet without a default id, an error with one.
  atomicio::write_bytes(runconfig::store_path(proj()), "{damaged");
  EXPECT_NO_THROW(runconfig::commit_success(proj(), "a.py", record()));
  EXPECT_THROW(runconfig::commit_success(proj(), "a.py", record(), std::string("rc_0123456789ab"), true),
               http::RunConfigError);
  EXPECT_THROW(runconfig::launch_record(proj(), "a.py"), http::RunConfigError);
  // The same damage that makes reading a record throw only means "nothing to reuse" here, so a
  // caller asking for a reusable configuration needs no error handling for it.
  EXPECT_EQ(reusable_run_config(proj(), "a.py", std::nullopt, std::nullopt), std::nullopt);
}

TEST_F(Store, RunConfigurationFacetAndReuse) {
  fs::create_directories(proj());
  atomicio::write_bytes(proj() / "a.py", "print(1)\n");
  Json r = record("rc_0123456789ab");
  r["source"]["script_sha1"] = *core_sha1(proj() / "a.py");
  // No service is installed yet, so nothing can confirm the reference. The binding revision is
  // wrong as well, but the missing configuration is reported first; `binding_changed` appears only
  // once the service below accepts the reference.
  EXPECT_EQ(verify(r, proj(), "a.py", std::string("/usr/bin/python3")),
            std::optional<std::string>("run_config_unavailable"));
  Services s;
  s.run_config_available = [](const fs::path&, const std::string&, const std::string& ref) {
    return ref == "rc_0123456789ab";
  };
  set_services(s);
  EXPECT_EQ(verify(r, proj(), "a.py", std::string("/usr/bin/python3")), std::optional<std::string>("binding_changed"));
  r["binding_revision"] = databinding_revision(proj(), "a.py");
  // An empty result means that the record still holds. A mismatch gives the reason as a code
  // instead.
  EXPECT_EQ(verify(r, proj(), "a.py", std::string("/usr/bin/python3")), std::nullopt);
  runconfig::commit_success(proj(), "a.py", r);
  // The reference is offered again only while the stored record passes the check, as it does at
  // this point.
  EXPECT_EQ(reusable_run_config(proj(), "a.py", std::string("/usr/bin/python3"), std::nullopt),
            std::optional<std::string>("rc_0123456789ab"));
  Json secret = r;
  // The service would still accept this reference, so the flag alone makes the configuration
  // unavailable, both in `verify` and for reuse.
  secret["run_sensitive"] = true;
  EXPECT_EQ(verify(secret, proj(), "a.py", std::string("/usr/bin/python3")),
            std::optional<std::string>("run_config_unavailable"));
  runconfig::commit_success(proj(), "a.py", secret);
  EXPECT_EQ(reusable_run_config(proj(), "a.py", std::string("/usr/bin/python3"), std::nullopt), std::nullopt);
  // Unknown current interpreter: a record made under the default chain passes.
  EXPECT_EQ(verify(r, proj(), "a.py", std::nullopt, std::nullopt, {"interpreter"}), std::nullopt);
  // With no current interpreter to compare, a record whose interpreter was decided by the project
  // cannot be confirmed, unlike one from the default chain. The list limits the check to the
  // interpreter, so script and binding play no part.
  r["interpreter"]["project_decided"] = true;
  EXPECT_EQ(verify(r, proj(), "a.py", std::nullopt, std::nullopt, {"interpreter"}),
            std::optional<std::string>("interpreter_changed"));
}

// A Conda prefix on disk: its interpreter, its state and the launcher that
// activated it, checked against the files as they are now.
TEST_F(Store, CondaPrefixStateAndLauncher) {
  const fs::path prefix = root_ / "miniconda3" / "envs" / "lab";
  fs::create_directories(prefix / "conda-meta");
  fs::create_directories(prefix / "bin");
  atomicio::write_bytes(prefix / "conda-meta" / "history", "==> init <==\n");
  // The link gives the interpreter a path inside the prefix while leading to the system's Python.
  // The launcher check further down depends on that path.
  fs::create_symlink("/usr/bin/python3", prefix / "bin" / "python");
  const std::string python = (prefix / "bin" / "python").string();
  Json r = record();
  r["interpreter"]["path"] = python;
  // Generation and prefix state are taken from the files just written, so the record starts out
  // valid and each later refusal comes from the one thing changed before it.
  r["interpreter"]["generation"] = projectenv::environment_generation(python);
  r["env_state"] = launcher::prefix_state(prefix.string());
  // The `conda` file named here is never created. The checks below pass without it, so they do not
  // depend on its existence.
  r["launcher"] = Json{{"kind", "conda"}, {"conda_exe", (root_ / "miniconda3" / "bin" / "conda").string()},
                       {"prefix", prefix.string()}};
  // Limits `verify` to the environment. The project folder and `a.py` do not exist in this test,
  // and a full check would need them.
  const std::vector<std::string> env = {"environment"};
  EXPECT_EQ(verify(r, proj(), "a.py", python, std::nullopt, env), std::nullopt);
  // A package transaction in the prefix.
  atomicio::write_bytes(prefix / "conda-meta" / "history", "==> init <==\n==> install numpy <==\n");
  EXPECT_EQ(verify(r, proj(), "a.py", python, std::nullopt, env), std::optional<std::string>("environment_changed"));
  // Recording the new state makes the same record valid again, which shows that the changed
  // history was the only objection.
  r["env_state"] = launcher::prefix_state(prefix.string());
  EXPECT_EQ(verify(r, proj(), "a.py", python, std::nullopt, env), std::nullopt);
  // The same interpreter path no longer in that prefix.
  r["launcher"]["prefix"] = (root_ / "miniconda3" / "envs" / "other").string();
  EXPECT_EQ(verify(r, proj(), "a.py", python, std::nullopt, env), std::optional<std::string>("launcher_invalid"));
  // The opposite case: the system interpreter combined with a Conda launcher. It lies in no such
  // prefix, so the pair is refused in the same way.
  Json outside = record();
  outside["launcher"] = r["launcher"];
  EXPECT_EQ(verify(outside, proj(), "a.py", std::string("/usr/bin/python3"), std::nullopt, env),
            std::optional<std::string>("launcher_invalid"));
}

}  // namespace
}  // namespace quorvel::launchctx
