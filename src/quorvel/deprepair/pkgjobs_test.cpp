/*
 * Checks package jobs without running one: the two graph walks over a hand-made inventory, and the
 * forming, refusing and storing of jobs for a project folder that has no managed environment. The
 * walks go opposite ways, from matplotlib down to what it requires and from a package up to what
 * requires it. The job tests share a store that outlives a single test, so their fixture empties
 * it after each one.
 */
#include "quorvel/deprepair/pkgjobs.h"

#include "quorvel/base/testenv.h"
#include "quorvel/deprepair/deprepair.h"

#include <gtest/gtest.h>

namespace quorvel::pkgjobs {
namespace {

using deprepair::RepairError;

piprunner::Inventory inventory() {
  piprunner::Inventory inv;
  // The key is the lower-case name that requirement lists refer to, while the entry keeps the
  // display spelling, as with "pillow" and "Pillow".
  auto add = [&](const std::string& key, const std::string& name, std::vector<std::string> req) {
    inv[key] = piprunner::InventoryEntry{name, "1.0", std::move(req)};
  };
  add("matplotlib", "matplotlib", {"numpy", "pillow", "kiwisolver"});
  add("numpy", "numpy", {});
  add("pillow", "Pillow", {});
  add("kiwisolver", "kiwisolver", {});
  add("pip", "pip", {});
  add("seaborn", "seaborn", {"matplotlib", "pandas"});
  add("pandas", "pandas", {"numpy", "python-dateutil"});
  add("python-dateutil", "python-dateutil", {"six"});
  add("six", "six", {});
  add("statsmodels", "statsmodels", {"pandas", "patsy"});
  add("patsy", "patsy", {"numpy"});
  return inv;
}

TEST(PackageJobs, ProtectedFollowsTheInstalledMatplotlib) {
  EXPECT_EQ(protected_distributions(std::nullopt),
            (std::set<std::string>{"matplotlib", "pip", "setuptools", "wheel"}));
  // The walk follows requirements downwards, so seaborn, which needs matplotlib, stays
  // unprotected. The tools setuptools and wheel are expected although the inventory has no entry
  // for them.
  EXPECT_EQ(protected_distributions(inventory()),
            (std::set<std::string>{"kiwisolver", "matplotlib", "numpy", "pillow", "pip", "setuptools", "wheel"}));
}

TEST(PackageJobs, DependentsAmongTheRecordedPackages) {
  const std::vector<std::string> recorded = {"Seaborn", "statsmodels", "pandas", "six"};
  struct Case {
    std::string name;
    std::vector<std::string> dependents;
  };
  // Answers keep the order and spelling of the recorded list. python-dateutil links six to pandas
  // but is not recorded, so it is walked through and left out of the answer.
  for (const auto& c : std::vector<Case>{
           {"pandas", {"Seaborn", "statsmodels"}},
           {"six", {"Seaborn", "statsmodels", "pandas"}},  // through python-dateutil
           {"Patsy", {"statsmodels"}},
           {"seaborn", {}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dependents_of(c.name, inventory(), recorded), c.dependents);
  }
  EXPECT_TRUE(dependents_of("pandas", std::nullopt, recorded).empty());
}

class PackageJobForms : public testing::TempFolders {
 protected:
  void TearDown() override {
    reset_for_tests();
    TempFolders::TearDown();
  }
  // Gives "code: message" of the refusal, or an empty string when a job was formed. The status is
  // checked here, so each caller also asserts 400.
  std::string refusal(const std::string& op, const std::string& spec) {
    try {
      create_package_job(root_ / "proj", op, spec);
    } catch (const RepairError& e) {
      EXPECT_EQ(e.status(), 400) << e.code();
      return e.code() + ": " + e.message();
    }
    return "";
  }
};

TEST_F(PackageJobForms, RefusalsWithoutAnEnvironment) {
  fs::create_directories(root_ / "proj");
  EXPECT_EQ(refusal("remove", "qvtoy"), "package_op_invalid: 未知的包操作: 'remove'");
  EXPECT_EQ(refusal("install", "qvtoy; import os"),
            "package_requirement_invalid: 只接受 `包名` 或 `包名>=版本` 这样的形态");
  // The folder has no environment, so getting the requirement error here shows that the spec is
  // judged before the environment is looked for.
  EXPECT_EQ(refusal("uninstall", "numpy>=1"), "package_requirement_invalid: 卸载只接受包名");
  EXPECT_EQ(refusal("update", "qvtoy"), "package_env_missing: 这个项目还没有 Quorvel 环境");
  EXPECT_EQ(refusal("uninstall", "qvtoy"), "package_env_missing: 这个项目还没有 Quorvel 环境");
  EXPECT_FALSE(get_package_job("x"));
}

TEST_F(PackageJobForms, AnInstallFormsAJobThatCreatesTheEnvironment) {
  fs::create_directories(root_ / "proj");
  deprepair::PinnedBase base("/usr/bin/python3");
  // The blanks around the spec are deliberate: the stored requirement must come back trimmed.
  PackageJob job = create_package_job(root_ / "proj", "install", "  qvtoy>=1.0 ");
  EXPECT_EQ(job.job_id.size(), 32u);
  EXPECT_EQ(job.job_id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(job.requirement, "qvtoy>=1.0");
  EXPECT_TRUE(job.creates_environment);
  EXPECT_EQ(job.python, "");
  EXPECT_EQ(job.expires_at - job.created_at, 600);
  Json p = job.payload();
  EXPECT_EQ(p["network_required"], true);
  EXPECT_EQ(p["dependents"], Json::array());
  ASSERT_TRUE(get_package_job(job.job_id));
  EXPECT_EQ(get_package_job(job.job_id)->project, (root_ / "proj").string());
}

}  // namespace
}  // namespace quorvel::pkgjobs
