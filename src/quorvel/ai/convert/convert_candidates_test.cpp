/*
 * Exercises the stored life of a conversion candidate: adoption into the project, status and
 * preview, discard, rollback of an interrupted resume, and expiry. The fixture builds a project
 * holding plots/fig.py, and stage() writes a workspace with the source, the candidate script and a
 * record, so a test starts from a chosen state without running a conversion. Calls take a session
 * id and a project key, and refusals are compared as code/status text through code_of(). Staging
 * the same id again overwrites its record, which several tests use to move to another state.
 */
#include "quorvel/ai/convert/convert_candidates.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

namespace quorvel::ai_convert {
namespace {

const char* const CAND_SID = "0123456789ab";
const char* const CAND_SOURCE = "from PIL import Image\nImage.new('RGB', (4, 4)).save('fig.png')\n";
const char* const CAND_NEW = "import matplotlib.pyplot as plt\nplt.plot([1, 2])\nplt.savefig('fig.png')\n";

class Candidates : public testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    project_ = root_ / "proj";
    fs::create_directories(project_ / "plots");
    atomicio::write_bytes(project_ / "plots" / "fig.py", CAND_SOURCE);
    key_ = project_key(project_);
  }

  // A staged workspace of plots/fig.py in `state`.
  fs::path stage(const std::string& state, const std::string& sid = CAND_SID, Json extra = Json::object()) {
    const fs::path dir = convert_root() / sid;
    fs::create_directories(dir);
    atomicio::write_bytes(dir / "fig.py", CAND_SOURCE);
    atomicio::write_bytes(dir / "fig_matplotlib.py", CAND_NEW);
    // Both hashes are taken from the very bytes written above, so an untouched workspace passes
    // the checks of adopt(). A test that wants a refusal has to change a file afterwards.
    Json rec{{"sid", sid},
             {"state", state},
             {"project", key_},
             {"script_rel", "plots/fig.py"},
             {"base_sha256", core::sha256_hex(CAND_SOURCE)},
             {"base_mode", 0750},
             {"candidate_sha256", core::sha256_hex(CAND_NEW)},
             {"target_name", "fig_matplotlib.py"},
             {"library", "pillow"},
             {"source_language", "python"},
             {"context", nullptr},
             {"installed", Json::array()},
             {"original_rel", nullptr},
             {"comparison", Json{{"verification", "unknown"}}},
             {"has_preview", false},
             {"created", 1.0},
             {"future_field", "kept"}};
    // Keys in extra replace the defaults or add new ones, so a test names just the fields it cares
    // about.
    for (auto it = extra.begin(); it != extra.end(); ++it) rec[it.key()] = it.value();
    write_record(dir, rec);
    return dir;
  }

  // Gives for example "convert_not_ready/409", or an empty string when nothing was thrown. Other
  // exception types pass through and fail the test.
  std::string code_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const ConvertError& e) {
      return e.code + "/" + std::to_string(e.status);
    }
    return "";
  }

  fs::path project_;
  std::string key_;
};

TEST_F(Candidates, AdoptCreatesTheScriptOnceAndAnswersTheSameAgain) {
  stage(STATE_READY);
  // Before adoption, status foretells the path that adopt() then creates.
  EXPECT_EQ(status(CAND_SID, key_)["adopt_adds"], Json::array({"plots/fig_matplotlib.py"}));
  const Json first = adopt(CAND_SID, key_);
  EXPECT_EQ(first, (Json{{"script", "plots/fig_matplotlib.py"}, {"name", "fig_matplotlib.py"}}));
  EXPECT_EQ(atomicio::read_file(project_ / "plots" / "fig_matplotlib.py"), CAND_NEW);
  EXPECT_EQ(atomicio::read_file(project_ / "plots" / "fig.py"), CAND_SOURCE);
  struct stat st;
  ASSERT_EQ(::stat((project_ / "plots" / "fig_matplotlib.py").c_str(), &st), 0);
  // The mode is the record's base_mode, 0750, and not a default for new files.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Changing the created file does not make a second adoption write.
  atomicio::write_bytes(project_ / "plots" / "fig_matplotlib.py", "changed");
  EXPECT_EQ(adopt(CAND_SID, key_), first);
  EXPECT_FALSE(fs::exists(project_ / "plots" / "fig_matplotlib_2.py"));
  const Json s = status(CAND_SID, key_);
  EXPECT_EQ(s["state"], "adopted");
  EXPECT_EQ(s["adopted_script"], "plots/fig_matplotlib.py");
  EXPECT_EQ(s["adopt_adds"], Json::array());
  // A field that this code does not know has to survive the rewrite of the record on adoption.
  EXPECT_EQ(read_meta_file(convert_root() / CAND_SID / META_FILE)->at("future_field"), "kept");
}

TEST_F(Candidates, AdoptTakesTheNextFreeNumberAndStopsAtNinetyNine) {
  stage(STATE_READY);
  atomicio::write_bytes(project_ / "plots" / "fig_matplotlib.py", "mine");
  fs::create_symlink(project_ / "nowhere", project_ / "plots" / "fig_matplotlib_2.py");  // dangling: taken
  // The plain name is a user's file and number 2 is a link whose target does not exist. A check
  // that follows links would call 2 free, so the expected 3 proves that the link itself counts as
  // taken.
  EXPECT_EQ(status(CAND_SID, key_)["adopt_adds"], Json::array({"plots/fig_matplotlib_3.py"}));
  EXPECT_EQ(adopt(CAND_SID, key_)["script"], "plots/fig_matplotlib_3.py");
  EXPECT_EQ(atomicio::read_file(project_ / "plots" / "fig_matplotlib.py"), "mine");

  const char* other = "0123456789cd";
  stage(STATE_READY, other);
  // Number 3 exists from the adoption above, so filling 4 up to MAX_NUMBERED leaves no free name.
  // Status then offers nothing, and adopt() throws instead of overwriting a file.
  for (int n = 4; n <= MAX_NUMBERED; ++n)
    atomicio::write_bytes(project_ / "plots" / ("fig_matplotlib_" + std::to_string(n) + ".py"), "x");
  EXPECT_EQ(status(other, key_)["adopt_adds"], Json::array());
  EXPECT_EQ(code_of([&] { adopt(other, key_); }), "convert_name_exhausted/409");
}

TEST_F(Candidates, AdoptRefusesWhatTheUserDidNotCompare) {
  struct Case {
    std::function<void(const fs::path&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {[&](const fs::path&) { atomicio::write_bytes(project_ / "plots" / "fig.py", "edited"); },
       "convert_source_changed/409"},
      {[&](const fs::path&) { fs::remove(project_ / "plots" / "fig.py"); }, "convert_source_changed/409"},
      {[](const fs::path& d) { fs::remove(d / "fig_matplotlib.py"); }, "convert_source_changed/409"},
      {[](const fs::path& d) {
         // The link leads to a regular file with other content. Following it would end in the hash
         // mismatch code, so convert_source_changed shows that a link is refused before its
         // content is compared.
         fs::remove(d / "fig_matplotlib.py");
         fs::create_symlink(d / "fig.py", d / "fig_matplotlib.py");
       },
       "convert_source_changed/409"},
      {[](const fs::path& d) { atomicio::write_bytes(d / "fig_matplotlib.py", "import os\n"); },
       "convert_candidate_changed/409"},
  };
  for (const auto& c : cases) {
    // The first two cases edit or remove the project's script, so it is restored before each
    // round. Otherwise a later case could pass because of an earlier change.
    atomicio::write_bytes(project_ / "plots" / "fig.py", CAND_SOURCE);
    const fs::path dir = stage(STATE_READY);
    c.change(dir);
    EXPECT_EQ(code_of([&] { adopt(CAND_SID, key_); }), c.code);
    // A refusal must come before any write into the project.
    EXPECT_FALSE(fs::exists(project_ / "plots" / "fig_matplotlib.py")) << c.code;
    remove_dir(dir);
  }
  for (const char* state : {STATE_AWAITING, STATE_DEPS_INSTALLED, STATE_FAILED}) {
    stage(state);
    EXPECT_EQ(code_of([&] { adopt(CAND_SID, key_); }), "convert_not_ready/409") << state;
  }
}

TEST_F(Candidates, OnlyTheOwnProjectsLiveRecordsAreReachable) {
  // An id of the wrong form, here a path or upper-case hex digits, gets the same answer as a
  // well-formed id that has no workspace.
  EXPECT_EQ(code_of([&] { status("../etc/passwd", key_); }), "convert_not_found/404");
  EXPECT_EQ(code_of([&] { status("0123456789AB", key_); }), "convert_not_found/404");
  EXPECT_EQ(code_of([&] { status(CAND_SID, key_); }), "convert_not_found/404");
  fs::create_directories(convert_root() / CAND_SID);  // a running session: no record yet
  EXPECT_EQ(code_of([&] { status(CAND_SID, key_); }), "convert_not_ready/409");
  EXPECT_EQ(code_of([&] { discard(CAND_SID, key_); }), "convert_not_ready/409");
  stage(STATE_READY);
  // A foreign key gets the answer of an unknown id, so it does not learn that the conversion
  // exists. Discard answers ok for it too, but the folder must stay.
  EXPECT_EQ(code_of([&] { status(CAND_SID, (root_ / "other").string()); }), "convert_not_found/404");
  EXPECT_EQ(discard(CAND_SID, (root_ / "other").string()), (Json{{"ok", true}}));
  EXPECT_TRUE(fs::exists(convert_root() / CAND_SID));
  // A kept failure is still on disk, yet status, preview and adopt treat it as not found.
  stage(STATE_FAILED_KEPT);
  for (auto f : std::vector<std::function<void()>>{[&] { status(CAND_SID, key_); }, [&] { preview_svg(CAND_SID, key_); },
                                                   [&] { adopt(CAND_SID, key_); }})
    EXPECT_EQ(code_of(f), "convert_not_found/404");
  // Discarding an unknown id succeeds, so repeating a discard is no error.
  EXPECT_EQ(discard("ffffffffffff", key_), (Json{{"ok", true}}));
}

TEST_F(Candidates, StatusAndPreviewFollowTheRecord) {
  const fs::path dir = stage(STATE_AWAITING, CAND_SID,
                             Json{{"dependency_card", Json{{"impact_digest", "abc"}}},
                                  {"failure", Json{{"reason", "stale"}}},
                                  {"has_preview", true}});
  Json s = status(CAND_SID, key_);
  EXPECT_EQ(s["dependency_card"], (Json{{"impact_digest", "abc"}}));
  // The record does hold a failure, but its state is awaiting, and the stale entry must not show.
  EXPECT_TRUE(s["failure"].is_null());
  EXPECT_FALSE(s["has_preview"]);  // the record says so, the file is not there
  EXPECT_EQ(code_of([&] { preview_svg(CAND_SID, key_); }), "convert_no_preview/404");
  atomicio::write_bytes(dir / PREVIEW_FILE, "<svg/>");
  EXPECT_TRUE(status(CAND_SID, key_)["has_preview"]);
  EXPECT_EQ(preview_svg(CAND_SID, key_), "<svg/>");
  fs::remove(dir / PREVIEW_FILE);
  // A link in place of the preview counts as no preview, even though it leads to a readable file.
  fs::create_symlink(dir / "fig.py", dir / PREVIEW_FILE);
  EXPECT_EQ(code_of([&] { preview_svg(CAND_SID, key_); }), "convert_no_preview/404");
  for (const char* k : {"session", "state", "script", "target_name", "library", "source_language", "installed",
                        "comparison", "has_preview", "adopted_script", "adopt_adds", "dependency_card", "failure"})
    EXPECT_TRUE(s.contains(k)) << k;
  // Together with the list above this pins the exact set of keys: a new status field needs both
  // the list and this number changed.
  EXPECT_EQ(s.size(), 13u);
}

TEST_F(Candidates, AResumeWhoseJobIsGoneIsRolledBack) {
  struct Case {
    Json extra;
    std::string state;
  };
  // The target state follows from what the record still holds. Installed packages win even when a
  // card is present, a card alone goes back to awaiting, and with neither the conversion has
  // failed.
  const std::vector<Case> cases = {
      {Json{{"installed", {"numpy"}}, {"dependency_card", Json::object()}}, STATE_DEPS_INSTALLED},
      {Json{{"dependency_card", Json{{"impact_digest", "d"}}}}, STATE_AWAITING},
      {Json::object(), STATE_FAILED},
  };
  for (const auto& c : cases) {
    stage(STATE_RESUMING, CAND_SID, c.extra);
    const Json s = status(CAND_SID, key_);
    EXPECT_EQ(s["state"], c.state);
    // The rollback has to reach the file as well as the answer.
    EXPECT_EQ(read_meta_file(convert_root() / CAND_SID / META_FILE)->at("state"), c.state);
    if (c.state == STATE_FAILED) {
      EXPECT_EQ(s["failure"], (Json{{"reason", "resume_interrupted"}}));
    }
  }
  // A live job of this process keeps its record, and a discard stops it
  // instead of removing the workspace under it.
  stage(STATE_RESUMING);
  // The registration is what marks the job as live. The same resuming state was rolled back in the
  // loop above, where no job was registered.
  auto cancel = register_resume(CAND_SID);
  EXPECT_EQ(code_of([&] { register_resume(CAND_SID); }), "convert_resume_busy/409");
  EXPECT_EQ(status(CAND_SID, key_)["state"], STATE_RESUMING);
  EXPECT_EQ(discard(CAND_SID, key_), (Json{{"ok", true}}));
  EXPECT_TRUE(cancel->is_set());
  EXPECT_TRUE(fs::exists(convert_root() / CAND_SID / META_FILE));
  // With the registration gone, the same discard call now removes the workspace.
  unregister_resume(CAND_SID);
  discard(CAND_SID, key_);
  EXPECT_FALSE(fs::exists(convert_root() / CAND_SID));
}

TEST_F(Candidates, ExpiryRemovesOldWorkspacesAndKeptFailuresAfterSixHours) {
  const double now = 2e9;
  // Must run after stage(), because creating files in a folder renews its modification time.
  auto age = [&](const fs::path& dir, double seconds) {
    struct utimbuf t;
    t.actime = t.modtime = static_cast<time_t>(now - seconds);
    ASSERT_EQ(::utime(dir.c_str(), &t), 0);
  };
  const fs::path fresh = stage(STATE_READY, "000000000001");
  const fs::path old = stage(STATE_ADOPTED, "000000000002");
  // 30000 seconds is more than six hours (21600), so this one expires. The next folder is just as
  // old, but its failed_kept_at lies 100 seconds back, so the record's time decides and not the
  // folder's.
  const fs::path kept_old = stage(STATE_FAILED_KEPT, "000000000003", Json{{"failed_kept_at", now - 30000}});
  const fs::path kept_new = stage(STATE_FAILED_KEPT, "000000000004", Json{{"failed_kept_at", now - 100}});
  // Seven hours is past the limit for kept failures, which must not apply to a ready candidate.
  const fs::path ready_7h = stage(STATE_READY, "000000000005");
  fs::create_directories(root_ / "elsewhere");
  fs::create_symlink(root_ / "elsewhere", convert_root() / "000000000006");
  age(fresh, 10);
  age(old, RETENTION_S + 5);
  age(kept_old, 7 * 3600);
  age(kept_new, 7 * 3600);
  age(ready_7h, 7 * 3600);
  // The two are the folder past RETENTION_S and the older kept failure. The linked folder is not
  // counted and its target survives.
  EXPECT_EQ(prune_expired(now), 2);
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(kept_old));
  EXPECT_TRUE(fs::exists(kept_new));
  EXPECT_TRUE(fs::exists(ready_7h));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere"));
  EXPECT_EQ(prune_expired(), 0);  // the real clock: nothing there is a day old
}

TEST_F(Candidates, RemoveDirLeavesAnythingOutsideTheConversionFolder) {
  fs::create_directories(root_ / "keep" / "inner");
  remove_dir(root_ / "keep");
  fs::create_directories(convert_root());
  remove_dir(convert_root());
  // The link lies inside the conversion folder but leads out of it, so the path alone would pass.
  // The inner folder checked below must survive this call as well as the direct one.
  fs::create_symlink(root_ / "keep", convert_root() / "linked");
  remove_dir(convert_root() / "linked");
  EXPECT_TRUE(fs::exists(root_ / "keep" / "inner"));
  EXPECT_TRUE(fs::exists(convert_root()));
  // The folder part and the source extension are dropped, so scripts in different languages share
  // one target name.
  EXPECT_EQ(target_name_for("a/fig.R"), "fig_matplotlib.py");
  EXPECT_EQ(target_name_for("fig.m"), "fig_matplotlib.py");
  EXPECT_EQ(target_name_for("fig.py"), "fig_matplotlib.py");
}

}  // namespace
}  // namespace quorvel::ai_convert
