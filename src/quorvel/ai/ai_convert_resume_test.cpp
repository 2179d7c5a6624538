/*
 * Checks how a conversion held for a dependency decision is resumed when something changed while
 * it waited, and that one session can have only one registered resume at a time. The fixture
 * writes a project and a held session record by hand. Each case then changes one thing, calls
 * prepare_resume to register the job and run_resume to carry it out, and reads the outcome back
 * through status. The last part covers the registration alone.
 */
#include "quorvel/ai/ai_convert_resume.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "quorvel/ai/ai_figure_edit.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorvel::ai_convert {
namespace {

const char* const HELD_SID = "abcdef012345";
const char* const HELD_SOURCE = "from PIL import Image\nImage.new('RGB', (4, 4)).save('fig.png')\n";
const char* const HELD_NEW = "import seaborn\nimport matplotlib.pyplot as plt\nplt.savefig('fig.png')\n";

class ConvertResume : public testing::TempFolders {
 protected:
  // The base SetUp goes first because root_ belongs to it and project_ is built below it.
  void SetUp() override {
    TempFolders::SetUp();
    project_ = root_ / "proj";
    fs::create_directories(project_);
    atomicio::write_bytes(project_ / "fig.py", HELD_SOURCE);
  }
  // A conversion held for a dependency decision, its record taken when the
  // session started.
  fs::path held(Json extra = Json::object()) {
    // Uses the same session id each time, so a caller that wants a second held session has to
    // remove the first folder or accept that its files are overwritten.
    const fs::path dir = convert_root() / HELD_SID;
    fs::create_directories(dir);
    atomicio::write_bytes(dir / "fig_matplotlib.py", HELD_NEW);
    atomicio::write_bytes(dir / PREVIEW_FILE, "<svg/>");
    std::set<std::string> own{"fig.py"};
    for (const char* r : ai_figure_edit::REGISTRY_FILES) own.insert(r);
    // The digests and the project fingerprint are taken here, before a case makes its change, so
    // they describe the state the later check compares with.
    Json rec{{"sid", HELD_SID},
             {"state", STATE_AWAITING},
             {"project", project_key(project_)},
             {"script_rel", "fig.py"},
             {"base_sha256", core::sha256_hex(HELD_SOURCE)},
             {"candidate_sha256", core::sha256_hex(HELD_NEW)},
             {"target_name", "fig_matplotlib.py"},
             {"installed", Json::array()},
             {"dependency_card", {{"impact_digest", "d1"}}},
             {"project_before", ai_figure_edit::project_fingerprint(project_, own)}};
    // Applied last so that a case can replace a default field, as the one that sets project_before
    // to null does.
    for (auto it = extra.begin(); it != extra.end(); ++it) rec[it.key()] = it.value();
    write_record(dir, rec);
    return dir;
  }
  fs::path project_;
};

TEST_F(ConvertResume, a_candidate_or_project_changed_while_the_card_was_shown_fails_and_frees_the_job) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> change;
    Json extra;
    std::string reason;
    bool target_kept;
  };
  // The reason tells which check fired. Only the edited candidate is expected to stay on disk; in
  // the other cases the candidate and its preview are removed.
  const std::vector<Case> cases = {
      {"the source edited", [&](const fs::path&) { atomicio::write_bytes(project_ / "fig.py", "# mine\n"); },
       Json::object(), "convert_source_changed", false},
      {"the candidate edited", [](const fs::path& dir) { atomicio::write_bytes(dir / "fig_matplotlib.py", "x = 1\n"); },
       Json::object(), "convert_candidate_changed", true},
      {"a project file added", [&](const fs::path&) { atomicio::write_bytes(project_ / "new.csv", "1\n"); },
       Json::object(), "convert_project_changed", false},
      {"no start fingerprint", [](const fs::path&) {}, Json{{"project_before", nullptr}}, "convert_project_changed",
       false},
  };
  for (const auto& k : cases) {
    // Undoes what an earlier case did to the project; otherwise the edited source or new.csv would
    // still be there and become part of the next starting state.
    atomicio::write_bytes(project_ / "fig.py", HELD_SOURCE);
    std::error_code ec;
    fs::remove(project_ / "new.csv", ec);
    const fs::path dir = held(k.extra);
    k.change(dir);
    // Registration succeeds although the change is already made: the comparison is expected from
    // run_resume.
    const Prepared p = prepare_resume(HELD_SID, project_key(project_));
    int asked = 0;
    const Json out = run_resume(HELD_SID, project_, p, nullptr,
                                [&](const fs::path&, const std::string&, const convertdeps::CancelSignal&,
                                    const std::vector<std::string>&) {
                                  ++asked;
                                  return Json::object();
                                });
    EXPECT_EQ((std::pair{out["state"], out["reason"]}), (std::pair{Json("failed"), Json(k.reason)})) << k.what;
    // The callback must stay uncalled, so a refused resume fails before it gets that far.
    EXPECT_EQ(asked, 0) << k.what;
    const Json st = status(HELD_SID, project_key(project_));
    EXPECT_EQ((std::pair{st["state"], st["failure"]}), (std::pair{Json("failed"), Json{{"reason", k.reason}}})) << k.what;
    EXPECT_EQ(fs::exists(dir / "fig_matplotlib.py"), k.target_kept) << k.what;
    EXPECT_EQ(fs::exists(dir / PREVIEW_FILE), k.target_kept) << k.what;
    // The job is gone: a failed candidate is no longer held.
    try {
      prepare_resume(HELD_SID, project_key(project_));
      ADD_FAILURE() << k.what;
    } catch (const ConvertError& e) {
      EXPECT_EQ(e.code, "convert_not_awaiting_dependencies") << k.what;
    }
    // The next round builds its session in this same folder.
    remove_dir(dir);
  }
  // A second press while a job is registered is refused.
  held();
  const Prepared first = prepare_resume(HELD_SID, project_key(project_));
  try {
    prepare_resume(HELD_SID, project_key(project_));
    ADD_FAILURE();
  } catch (const ConvertError& e) {
    EXPECT_EQ(std::pair(e.code, e.status), std::pair(std::string("convert_resume_busy"), 409));
  }
  cancel_registration(HELD_SID);
  // Cancelling a session that is no longer registered must not throw.
  EXPECT_NO_THROW(cancel_registration(HELD_SID));
  EXPECT_NO_THROW(prepare_resume(HELD_SID, project_key(project_)));
  // Leaves no registration behind for other tests in the process.
  cancel_registration(HELD_SID);
}

}  // namespace
}  // namespace quorvel::ai_convert
