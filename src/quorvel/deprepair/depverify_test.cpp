// The checks after pip on a real venv of the system Python with wheels
// written here: the import probe (a module that fails at import, invalid
// names, an interpreter that does not start), the distribution check (the
// planned package missing, outside a constraint, or not the one that
// provides the import), the provider receipt and the reason codes.
#include "quorvel/deprepair/depverify.h"

#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/deprepair/pipindex_testsupport.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::depverify;
using deprepair::RepairError;
using quorvel::testing::WheelSpec;
using Recs = std::vector<Json>;
namespace depresolve = quorvel::depresolve;

namespace {

// All tests share one venv, built once for the suite. They only probe it and read from it; a test
// that installed or removed a package would change what the later ones see.
class Verify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = core::test_temp_dir("quorvel-depverify");
    python_ = quorvel::testing::make_venv(root_ / "venv");
    const fs::path wheels = root_ / "wheels";
    // Two wheels matter for the provider checks: qvother supplies the module qvshared, while
    // qv-shared-tools supplies only qvsharedtools. A plan that expects qvshared from
    // qv-shared-tools is therefore wrong although both are installed.
    for (const auto& w : std::vector<WheelSpec>{
             {"qvdemo", "1.0", "qvdemo", "VALUE = 1\n"},
             {"qvbroken", "1.0", "qvbroken", "raise RuntimeError('broken at import')\n"},
             // Provides a module named unlike itself.
             {"qvother", "2.0", "qvshared", ""},
             {"qv-shared-tools", "1.5", "qvsharedtools", ""},
         })
      quorvel::testing::write_wheel(wheels, w);
    quorvel::testing::PipEnvScope env;
    core::SpawnOptions o;
    // With --no-index and --find-links pip takes packages from the wheels directory alone, so the
    // result does not depend on a network or a package index.
    o.argv = {python_, "-m", "pip", "install", "--disable-pip-version-check", "--no-index", "--find-links",
              wheels.string(), "qvdemo", "qvbroken", "qvother", "qv-shared-tools"};
    o.stdin_mode = core::Stdio::Null;
    auto r = core::run_process(o, std::chrono::seconds(120));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  static Json entry(const std::string& import_name, const std::string& dist,
                    const std::string& source = depresolve::SOURCE_CURATED) {
    return Json{{"import_name", import_name}, {"distribution", dist}, {"resolution_source", source}};
  }

  // The reasons of a failed distribution check, by key.
  static Json problems(const std::function<void()>& f) {
    // Gives an empty object when f does not throw, which differs from each expected value used
    // here, so a check that wrongly passes still fails the test. Exceptions of other types go on
    // to the test framework.
    try {
      f();
    } catch (const RepairError& e) {
      EXPECT_EQ(e.code(), "dependency_import_still_failed");
      // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
      // rest of the message free.
      EXPECT_EQ(e.message().rfind("装上的发行包与计划不符: ", 0), 0u) << e.message();
      return e.extra().value("imports", Json::object());
    }
    return Json::object();
  }

  static fs::path root_;
  static std::string python_;
};
fs::path Verify::root_;
std::string Verify::python_;

}  // namespace

TEST_F(Verify, ImportProbe) {
  // Seven names go in and three drop out: "not valid" has a space, "os.path" a dot and "1x" a
  // leading digit. The other four are checked one by one below.
  auto got = probe_imports(python_, {"qvdemo", "json", "qvbroken", "qvabsent", "not valid", "os.path", "1x"});
  EXPECT_EQ(got.size(), 4u) << "invalid top-level names never reach the child";
  EXPECT_EQ(got["qvdemo"], "");
  EXPECT_EQ(got["json"], "");
  // A failed import is reported as the exception type and its text, here the raise statement
  // written into the qvbroken wheel. One broken module does not stop the others from getting a
  // result.
  EXPECT_EQ(got["qvbroken"], "RuntimeError: broken at import");
  EXPECT_EQ(got["qvabsent"], "ModuleNotFoundError: No module named 'qvabsent'");
  // Nothing valid: nothing starts, not even a missing interpreter.
  EXPECT_TRUE(probe_imports((root_ / "none" / "python").string(), {"a b", "x;y"}).empty());
  try {
    // The same probe turned into an exception: message and extra name only the module that failed,
    // and qvdemo appears in neither.
    verify_imports(python_, {"qvdemo", "qvbroken"});
    ADD_FAILURE() << "qvbroken does not import";
  } catch (const RepairError& e) {
    EXPECT_EQ(e.code(), "dependency_import_still_failed");
    EXPECT_EQ(e.message(), "qvbroken: RuntimeError: broken at import");
    EXPECT_EQ(e.extra()["imports"], (Json{{"qvbroken", "RuntimeError: broken at import"}}));
    EXPECT_TRUE(dist_reasons_of(e).empty()) << "an import failure carries no distribution reason";
  }
  EXPECT_NO_THROW(verify_imports(python_, {"qvdemo", "json"}));
}

TEST_F(Verify, InterpreterThatDoesNotStart) {
  const std::string gone = (root_ / "gone" / "bin" / "python").string();
  auto got = probe_imports(gone, {"qvdemo", "json"});
  ASSERT_EQ(got.size(), 2u);
  // Without a child process neither import was tried, so both names must carry the same non-empty
  // reason, cut to at most 200 characters.
  EXPECT_FALSE(got["qvdemo"].empty());
  EXPECT_LE(got["qvdemo"].size(), 200u);
  EXPECT_EQ(got["qvdemo"], got["json"]);
  try {
    // Listed in full, the names alone would take 40 x 43 = 1720 characters, well above the 800
    // allowed for the message.
    verify_imports(gone, std::vector<std::string>(40, "qvdemo_long_module_name_for_the_message_cut"));
    ADD_FAILURE();
  } catch (const RepairError& e) {
    EXPECT_LE(e.message().size(), 800u);
  }
}

TEST_F(Verify, DistributionCheck) {
  // The plan holds: the recorded distribution provides the import.
  auto providers = verify_distributions(python_, Recs{entry("qvdemo", "qvdemo")}, {"qvdemo>=1"});
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0]["distribution"], "qvdemo");
  EXPECT_EQ(providers[0]["version"], "1.0");
  EXPECT_EQ(providers[0]["import_name"], "qvdemo");

  // One row of the failing checks. The field want maps the import name to its reason code, and
  // what labels the row when it fails.
  struct Case {
    std::string what;
    std::vector<Json> record;
    std::vector<std::string> requirements, constraints;
    std::vector<Json> user;
    Json want;
  };
  // Each row breaks one rule. Version 1.0 of qvdemo meets the bare requirement but not the
  // constraint qvdemo<1, so constraints count separately. The first row spells the distribution
  // with underscores and its requirement with hyphens, and still gets the provider reason, not the
  // one for a missing package.
  const std::vector<Case> cases = {
      {"another package provides the import",
       Recs{entry("qvshared", "qv_shared_tools")},
       {"qv-shared-tools"},
       {},
       {},
       {{"qvshared", DIST_DOES_NOT_PROVIDE}}},
      {"outside a constraint", Recs{entry("qvdemo", "qvdemo")}, {"qvdemo"}, {"qvdemo<1"}, {}, {{"qvdemo", DIST_VERSION_MISMATCH}}},
      {"missing after pip", Recs{entry("qvmissing", "qvmissing")}, {"qvmissing>=1"}, {}, {}, {{"qvmissing", DIST_NOT_INSTALLED}}},
      {"a user-named package that claims nothing",
       Recs{entry("qvnone", "qvdemo", depresolve::SOURCE_USER_SPECIFIED)},
       {"qvdemo"},
       {},
       Recs{Json{{"import_name", "qvnone"}, {"requirement", "qvdemo"}}},
       {{"qvnone", DIST_DOES_NOT_PROVIDE}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(problems([&] { verify_distributions(python_, c.record, c.requirements, c.constraints, c.user); }), c.want)
        << c.what;
  // A module no distribution claims is no contradiction for a trusted source.
  EXPECT_NO_THROW(verify_distributions(python_, Recs{entry("qvnone", "qvdemo")}, {"qvdemo"}));

  // The same mismatch as in the first row, now read back as a list of reason codes by
  // dist_reasons_of.
  try {
    verify_distributions(python_, Recs{entry("qvshared", "qv-shared-tools")}, {"qv-shared-tools"});
    ADD_FAILURE();
  } catch (const RepairError& e) {
    EXPECT_EQ(dist_reasons_of(e), std::vector<std::string>{DIST_DOES_NOT_PROVIDE});
  }
}

TEST_F(Verify, UnreadableFactsFailOnlyUserNamedPackages) {
  const std::string gone = (root_ / "gone" / "bin" / "python").string();
  EXPECT_NO_THROW(verify_distributions(gone, Recs{entry("qvdemo", "qvdemo")}, {"qvdemo"}));
  // With a working interpreter this record gives DIST_DOES_NOT_PROVIDE. Here nothing can be read,
  // so the reason must say that the claim could not be verified, not that it is false.
  Json got = problems([&] {
    verify_distributions(gone, Recs{entry("qvnone", "qvdemo", depresolve::SOURCE_USER_SPECIFIED)}, {"qvdemo"}, {},
                         Recs{Json{{"import_name", "qvnone"}, {"requirement", "qvdemo"}}});
  });
  EXPECT_EQ(got, (Json{{"qvnone", DIST_UNVERIFIABLE}}));
}

TEST_F(Verify, ReceiptsAndReasons) {
  const std::vector<Json> record = {entry("qvdemo.sub", "QVDemo"), entry("", ""), entry("qvbroken", "qvbroken")};
  const std::vector<Json> providers = {
      Json{{"import_name", "qvdemo"}, {"distribution", "qvdemo"}, {"version", "1.0"}, {"provenance", "index"}}};
  // Three records give two receipts. The import qvdemo.sub is matched to its provider through the
  // top-level name qvdemo, and QVDemo comes out in normalized form.
  auto receipt = provider_receipt(record, providers, {{"qvbroken", "1.0"}}, "g0123");
  ASSERT_EQ(receipt.size(), 2u);
  EXPECT_EQ(receipt[0], (Json{{"import_name", "qvdemo.sub"},
                              {"distribution", "qvdemo"},
                              {"version", "1.0"},
                              {"source", "curated"},
                              {"provenance", "index"},
                              {"generation", "g0123"}}));
  // No provider is passed for qvbroken, so its version comes from the versions map in the third
  // argument.
  EXPECT_EQ(receipt[1]["version"], "1.0");
  EXPECT_EQ(receipt[1]["provenance"], "") << "never guessed";
  // A source that a receipt may not carry raises logic_error, not RepairError, so handlers for
  // repair failures do not take it for one.
  EXPECT_THROW(provider_receipt(Recs{entry("x", "x", "installed_metadata")}, Recs{}, {}, ""), std::logic_error);

  // Four failed imports with three distribution reasons, one of them twice. The result names each
  // code once and ignores the plain ModuleNotFoundError text.
  RepairError both("dependency_import_still_failed", "m",
                   Json{{"imports", {{"b", DIST_UNVERIFIABLE}, {"a", DIST_NOT_INSTALLED}, {"c", DIST_NOT_INSTALLED},
                                     {"d", "ModuleNotFoundError: x"}}}});
  EXPECT_EQ(dist_reasons_of(both), (std::vector<std::string>{DIST_NOT_INSTALLED, DIST_UNVERIFIABLE}));
  // The error code decides first: under another code even a known reason string is not read as a
  // distribution reason.
  EXPECT_TRUE(dist_reasons_of(RepairError("dependency_install_failed", "m", Json{{"imports", {{"a", DIST_NOT_INSTALLED}}}}))
                  .empty());
  // Lookup and result keys use the normalized name, so qv_shared_tools is found as
  // qv-shared-tools. A package that is not installed is left out of the map.
  auto versions = versions_of(python_, {"QVDemo", "qv_shared_tools", "absent"});
  EXPECT_EQ(versions, (std::map<std::string, std::string>{{"qvdemo", "1.0"}, {"qv-shared-tools", "1.5"}}));
}
