/*
 * Exercises joint repair plans and confirmed starts without installing a package. One fixture
 * gives every test temporary folders and a reset repair state and builds a sample plan. A second
 * fixture derives from it and puts lambdas in place of the single-package flow; they count plans,
 * collect ids and hand back a fixed digest. The tests drive the calls and compare error codes,
 * payloads and collected ids. Claims and cancel handles live outside the fixtures, so they are
 * reset before and after each test.
 */
#include "quorvel/deprepair/jointprep.h"

#include "quorvel/base/testenv.h"
#include "quorvel/deprepair/depprogress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using quorvel::core::Json;
namespace jp = quorvel::jointprep;
namespace dr = quorvel::deprepair;

namespace {

class JointPlans : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    dr::reset_state();
  }
  // Undoes SetUp in reverse order: the repair state is dropped while the temporary folders still
  // exist.
  void TearDown() override {
    dr::reset_state();
    TempFolders::TearDown();
  }

  // Only the interpreter path varies between calls. Two plans built from the same path therefore
  // have equal digests, which the payload test relies on when it compares one plan's payload with
  // the digest of another.
  jp::JointRepairPlan plan(const std::string& python) {
    jp::JointRepairPlan p;
    p.plan_id = "dp-test";
    p.project = (root_ / "proj").string();
    p.script = "fig.py";
    p.target_kind = dr::TARGET_MANAGED;
    p.python = python;
    p.env_fingerprint = "absent";
    p.requirements = {"qvtoya==1.0"};
    p.adapter = {"matplotlib>=3.8,<3.12", "numpy>=1.24,<3"};
    p.hashes = {{"qvtoya==1.0", {"sha256:" + std::string(64, 'a')}}};
    p.record = {Json{{"import_name", "qvtoya"}, {"distribution", "qvtoya"}}};
    return p;
  }
};

TEST_F(JointPlans, PayloadShowsNoAbsolutePathNoHashesNoRecord) {
  fs::create_directories(root_ / "proj" / ".venv" / "bin");
  // An interpreter below the project is shown relative to it, one elsewhere shrinks to an
  // ellipsis, and an empty path stays empty.
  auto inside = plan((root_ / "proj" / ".venv" / "bin" / "python").string()).to_payload();
  EXPECT_EQ(inside["python"], ".venv/bin/python");
  auto outside = plan("/usr/bin/python3").to_payload();
  EXPECT_EQ(outside["python"], "\u2026");
  EXPECT_EQ(plan("").to_payload()["python"], "");
  const std::string text = outside.dump();
  EXPECT_EQ(text.find("sha256:"), std::string::npos);
  EXPECT_EQ(text.find("/usr/bin"), std::string::npos);
  EXPECT_FALSE(outside.contains("record"));
  EXPECT_TRUE(outside["network_required"].get<bool>());
  EXPECT_EQ(outside["impact_digest"].get<std::string>().size(), 32u);
  EXPECT_EQ(outside["impact_digest"], plan("/usr/bin/python3").impact_digest());
}

TEST_F(JointPlans, ConfirmationNeedsTheDigestShown) {
  const auto p = plan("");
  // Null, an empty string and a number all count as no confirmation, which has its own code,
  // distinct from that of a digest that does not match.
  for (const Json& missing : {Json(nullptr), Json(""), Json(7)}) {
    try {
      jp::check_confirmed(&p, missing);
      ADD_FAILURE() << missing.dump();
    } catch (const dr::RepairError& e) {
      EXPECT_EQ(e.code(), "dependency_impact_required");
    }
  }
  try {
    jp::check_confirmed(&p, Json(std::string(32, '0')));
    ADD_FAILURE();
  } catch (const dr::RepairError& e) {
    // The error carries the plan's current digest and impact, the two values a new confirmation
    // has to be based on.
    EXPECT_EQ(e.code(), "dependency_impact_changed");
    EXPECT_EQ(e.extra()["impact_digest"], p.impact_digest());
    EXPECT_EQ(e.extra()["impact"], p.impact());
  }
  EXPECT_NO_THROW(jp::check_confirmed(&p, Json(p.impact_digest())));
  // Without a plan only the presence is checked.
  EXPECT_NO_THROW(jp::check_confirmed(nullptr, Json("anything")));
}

TEST_F(JointPlans, CancelIsHonouredOrAnsweredCommittedNeverBoth) {
  EXPECT_EQ(jp::cancel_status("dp-none")["reason"], "not_found");
  // Holding the handle lets the test see that a cancel by id reaches this very object.
  auto handle = dr::register_cancel("dp-a");
  Json first = jp::cancel_status("dp-a");
  EXPECT_TRUE(first["accepted"].get<bool>());
  EXPECT_EQ(first["reason"], "");
  EXPECT_TRUE(handle->is_set());
  dr::register_cancel("dp-b");
  // After the commit a cancel is refused, and the handle must stay unset, or the job would stop
  // although the caller was told it could not.
  dr::mark_committed("dp-b");
  Json late = jp::cancel_status("dp-b");
  EXPECT_FALSE(late["accepted"].get<bool>());
  EXPECT_EQ(late["reason"], "committed");
  EXPECT_FALSE(dr::cancel_handle("dp-b")->is_set());
}

TEST_F(JointPlans, AnUnknownPlanStartedWithADigestEndsFailed) {
  // Without a digest the call throws at once and leaves no claim. With one it is accepted, and the
  // failure shows up only in the progress record.
  EXPECT_THROW(jp::prepare_async("dp-unknown", nullptr, Json(nullptr)), dr::RepairError);
  EXPECT_FALSE(dr::is_running("dp-unknown"));
  EXPECT_TRUE(jp::prepare_async("dp-unknown", nullptr, Json("abc")));
  Json record;
  // At most 200 polls of 25 ms, about five seconds. The loop waits for the failed state and for
  // the released claim, as either may become visible first and both are asserted below.
  for (int i = 0; i < 200; ++i) {
    record = quorvel::depprogress::progress("dp-unknown");
    if (record["state"] == "failed" && !dr::is_running("dp-unknown")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(record["state"], "failed");
  EXPECT_EQ(record["code"], "dependency_install_not_allowed");
  EXPECT_FALSE(dr::is_running("dp-unknown"));
  EXPECT_FALSE(dr::cancel_handle("dp-unknown"));
}

}  // namespace

namespace {

// A single-package flow that forms plans with a fixed digest and starts
// nothing: the claim stays until the test releases it.
class ConfirmedStarts : public JointPlans {
 protected:
  void SetUp() override {
    JointPlans::SetUp();
    jp::SingleFlow flow;
    // Ids carry the running count, so the first two yaml plans of a test are dp-yaml-1 and
    // dp-yaml-2. The count restarts because each test gets a new fixture object.
    flow.create_plan = [this](const fs::path&, const std::string& script, const std::string& module,
                              const std::string&) {
      ++formed_;
      return Json{{"plan_id", "dp-" + module + "-" + std::to_string(formed_)},
                  {"impact", Json{{"installs", Json::array({module})}}},
                  {"impact_digest", digest_}};
    };
    flow.discard = [this](const std::string& id) { discarded_.push_back(id); };
    flow.start_install = [this](const std::string& id, const jp::Listener&, const Json&) { started_.push_back(id); };
    jp::set_single_flow(flow);
  }
  void TearDown() override {
    // The lambdas hold a pointer to this fixture, so they must be replaced before it is destroyed.
    jp::set_single_flow({});
    JointPlans::TearDown();
  }
  int formed_ = 0;
  std::string digest_ = std::string(32, 'a');
  std::vector<std::string> discarded_, started_;
};

TEST_F(ConfirmedStarts, TheSameConfirmedImpactJoinsTheRunningJob) {
  const fs::path project = root_ / "proj";
  auto first = jp::start_confirmed(project, "fig.py", Json(digest_), "", "yaml");
  EXPECT_TRUE(first.started);
  EXPECT_FALSE(first.joined);
  // Both scripts lie in the same folder and the digest is equal, so the second start joins the
  // first job and gets its id.
  auto second = jp::start_confirmed(project, "other.py", Json(digest_), "", "yaml");
  EXPECT_FALSE(second.started);
  EXPECT_TRUE(second.joined);
  EXPECT_EQ(second.plan_id, first.plan_id);
  EXPECT_EQ(started_, std::vector<std::string>{first.plan_id});
  // Another folder is another scope: another job.
  auto elsewhere = jp::start_confirmed(project, "sub/fig.py", Json(digest_), "", "yaml");
  EXPECT_TRUE(elsewhere.started);
  EXPECT_NE(elsewhere.plan_id, first.plan_id);
  dr::release(first.plan_id);
  dr::release(elsewhere.plan_id);
}

TEST_F(ConfirmedStarts, AnotherDigestStartsNothingAndLeavesNoPlan) {
  const fs::path project = root_ / "proj";
  // An empty digest is refused before a plan is formed, hence the count of zero.
  EXPECT_THROW(jp::start_confirmed(project, "fig.py", Json(""), "", "yaml"), dr::RepairError);
  EXPECT_EQ(formed_, 0);
  try {
    jp::start_confirmed(project, "fig.py", Json(std::string(32, 'b')), "", "yaml");
    ADD_FAILURE();
  } catch (const dr::RepairError& e) {
    EXPECT_EQ(e.code(), "dependency_impact_changed");
    EXPECT_EQ(e.extra()["impact_digest"], digest_);
  }
  // The plan has to be formed before its digest can be compared; the mismatch then discards it.
  EXPECT_EQ(discarded_, std::vector<std::string>{"dp-yaml-1"});
  EXPECT_TRUE(started_.empty());
  EXPECT_FALSE(dr::is_running("dp-yaml-1"));
  // A preview forms the plan and discards it at once.
  Json preview = jp::preview_impact(project, "fig.py", "yaml");
  EXPECT_EQ(preview["impact_digest"], digest_);
  EXPECT_EQ(discarded_.back(), "dp-yaml-2");
}

}  // namespace
