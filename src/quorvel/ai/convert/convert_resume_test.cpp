/*
 * Checks how a held conversion is taken up again after a dependency decision: prepare_resume
 * registers the job, run_resume installs, validates and perhaps corrects, and status reads back
 * what was recorded. The fixture writes a workspace and its record by hand through held(); the
 * cases then vary the files, the record, the installer's answer or the correction session, and
 * compare the returned state with the stored one. Both tests share one session id, so the
 * workspace is removed and open registrations are cancelled before the id is used again.
 */
#include "quorvel/ai/convert/convert_resume.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "quorvel/ai/convert/convert_task.h"
#include "quorvel/ai/figure/figure_edit.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace quorvel::ai_convert {
namespace {

const char* const HELD_SID = "abcdef012345";
const char* const HELD_SOURCE = "from PIL import Image\nImage.new('RGB', (4, 4)).save('fig.png')\n";
const char* const HELD_NEW = "import seaborn\nimport matplotlib.pyplot as plt\nplt.savefig('fig.png')\n";

class ConvertResume : public testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    project_ = root_ / "proj";
    fs::create_directories(project_);
    atomicio::write_bytes(project_ / "fig.py", HELD_SOURCE);
  }
  // A conversion held for a dependency decision, its record taken when the
  // session started.
  fs::path held(Json extra = Json::object()) {
    // The record must agree with the files: base_sha256 and candidate_sha256 are hashes of the
    // very bytes put in fig.py by SetUp and in fig_matplotlib.py here, and project_before is
    // fingerprinted from the project as it stands at this call.
    const fs::path dir = convert_root() / HELD_SID;
    fs::create_directories(dir);
    atomicio::write_bytes(dir / "fig_matplotlib.py", HELD_NEW);
    atomicio::write_bytes(dir / PREVIEW_FILE, "<svg/>");
    // The same names own_files gives for a real candidate, the script and the registry files, so
    // that this fingerprint and the later one are taken alike.
    std::set<std::string> own{"fig.py"};
    for (const char* r : ai_figure_edit::REGISTRY_FILES) own.insert(r);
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
    // Keys in extra win over the defaults: a case passing project_before as null replaces the
    // fingerprint, while one passing ai adds a key the default record lacks.
    for (auto it = extra.begin(); it != extra.end(); ++it) rec[it.key()] = it.value();
    write_record(dir, rec);
    return dir;
  }
  fs::path project_;
};

TEST_F(ConvertResume, a_candidate_or_project_changed_while_the_card_was_shown_fails_and_frees_the_job) {
  // change runs between held() and prepare_resume, while extra goes into the record itself.
  // target_kept covers both the candidate file and its preview, and is true just for the case
  // where the candidate was edited.
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> change;
    Json extra;
    std::string reason;
    bool target_kept;
  };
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
    // The source is restored and new.csv removed before held(), because held() fingerprints the
    // project: a leftover new.csv would already be in project_before, and adding it again would be
    // no change.
    atomicio::write_bytes(project_ / "fig.py", HELD_SOURCE);
    std::error_code ec;
    fs::remove(project_ / "new.csv", ec);
    const fs::path dir = held(k.extra);
    k.change(dir);
    // The change is already in place here, yet prepare_resume is expected to succeed; the refusal
    // comes from run_resume, as a failed result and not an exception.
    const Prepared p = prepare_resume(HELD_SID, project_key(project_));
    // The hook counts its calls, and zero is expected below: the comparison with the record has to
    // settle the job before the dependency hook is asked. No runner is passed either, as these
    // cases end before a validation run.
    int asked = 0;
    const Json out = run_resume(HELD_SID, project_, p, nullptr,
                                [&](const fs::path&, const std::string&, const convertdeps::CancelSignal&,
                                    const std::vector<std::string>&) {
                                  ++asked;
                                  return Json::object();
                                });
    EXPECT_EQ((std::pair{out["state"], out["reason"]}), (std::pair{Json("failed"), Json(k.reason)})) << k.what;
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
  // Cancelling twice has to be harmless, and the id must be free for a new registration
  // afterwards; the last cancel leaves nothing registered for the next test, which uses the same
  // id.
  EXPECT_NO_THROW(cancel_registration(HELD_SID));
  EXPECT_NO_THROW(prepare_resume(HELD_SID, project_key(project_)));
  cancel_registration(HELD_SID);
}

// The validation after the install fails: the run reached code the
// missing package had hidden, or the install itself failed.
convertrunner::RunnerPtr failing_runner(const fs::path& project, bool touch_project = false) {
  // With touch_project the file is written inside the run itself, so the project was unchanged
  // when the job began and differs only once validation has started. The message names MISSING,
  // which the correction note is later searched for.
  auto r = std::make_shared<convertrunner::Runner>();
  r->run = [project, touch_project](const fs::path&, const std::string&, const convertrunner::Roots&) {
    if (touch_project) atomicio::write_bytes(project / "new.csv", "1\n");
    return Json{{"error", {{"code", "run_failed"}, {"message", "AttributeError: module 'seaborn' has no attribute 'MISSING'"}}}};
  };
  return r;
}

convertrunner::DepsHook deps_answering(Json answer) {
  return [answer](const fs::path&, const std::string&, const convertdeps::CancelSignal&,
                  const std::vector<std::string>&) { return answer; };
}

const char* const FIXED = "import seaborn\nimport matplotlib.pyplot as plt\nplt.plot([seaborn.VALUE])\n";

TEST_F(ConvertResume, a_failure_the_missing_package_had_hidden_is_corrected_once_and_the_candidate_tells_the_result) {
  // state and reason are Json so that a null reason can stand for none reported, as when the job
  // ends ready, cancelled or awaiting a decision again.
  struct Case {
    std::string what;
    std::function<Json(ConvertCandidate&, const Prepared&)> session;  // null: none may start
    Json deps;
    bool touch_project;
    Json state, reason;
    bool workspace_kept;
  };
  // The decision installs the package, and the run then fails.
  const Json nothing{{"status", convertdeps::STATUS_INSTALLED}, {"installed", {"seaborn"}}};
  const Json install_failed{{"status", convertdeps::STATUS_FAILED}, {"code", "pip_exit_1"}, {"missing", {"seaborn"}}};
  const std::vector<Case> cases = {
      {"the correction stages it",
       [](ConvertCandidate& c, const Prepared&) {
         atomicio::write_bytes(c.target(), FIXED);
         c.new_bytes = FIXED;
         c.comparison = Json{{"verification", "unknown"}};
         stage(c);
         return Json{{"final", true}, {"status", "done"}, {"outcome", "completed"}};
       },
       nothing, false, "ready", nullptr, true},
      {"the correction fails the same way",
       [](ConvertCandidate& c, const Prepared&) {
         c.extras["validation"] = {{"status", STATUS_ERROR}, {"code", "run_failed"}, {"message", "NameError"}};
         return Json{{"final", true}, {"status", "failed"}, {"outcome", "failed"}};
       },
       nothing, false, "failed", "run_failed", true},
      {"the correction draws no figure",
       [](ConvertCandidate& c, const Prepared&) {
         // The runner reported run_failed, yet the expected reason is no_matplotlib_figure: it has
         // to come from the validation the correction left on the candidate, not from the first
         // run.
         c.extras["validation"] = {{"status", STATUS_NO_FIGURE}, {"code", CODE_NO_FIGURES}};
         return Json{{"final", true}, {"status", "failed"}, {"outcome", "failed"}};
       },
       nothing, false, "failed", "no_matplotlib_figure", true},
      {"the correction needs another package",
       [](ConvertCandidate& c, const Prepared&) {
         // The new card carries d2 where the record began with d1, so the check on dependency_card
         // below shows that the second decision replaced the first.
         c.hold = Json{{"impact_digest", "d2"}};
         return Json{{"final", true}, {"status", "done"}, {"outcome", "needs_input"}};
       },
       nothing, false, "awaiting_dependencies", nullptr, true},
      {"no correction session can start",
       [](ConvertCandidate&, const Prepared&) -> Json { throw std::runtime_error("原转换会话的连接已不可考"); },
       nothing, false, "failed", "run_failed", true},
      // A session still running past its own time limit may yet write the
      // candidate: nothing of it is believed.
      {"the correction session is not final",
       [](ConvertCandidate& c, const Prepared&) {
         c.ready = true;
         return Json{{"final", false}, {"status", "running"}, {"waited_out", true}};
       },
       nothing, false, "failed", "run_failed", true},
      {"the job is discarded while the correction runs",
       [](ConvertCandidate&, const Prepared& p) {
         p.cancel->set();
         return Json{{"final", true}, {"status", "cancelled"}, {"outcome", "cancelled"}};
       },
       nothing, false, "cancelled", nullptr, false},
      {"the install failed", nullptr, install_failed, false, "failed", "dependency_install_failed", true},
      {"the project changed during the run", nullptr, nothing, true, "failed", "run_failed", true},
  };
  for (const auto& k : cases) {
    atomicio::write_bytes(project_ / "fig.py", HELD_SOURCE);
    std::error_code ec;
    fs::remove(project_ / "new.csv", ec);
    const Json ai{{"agent", "codex"}, {"model", "m1"}, {"effort", nullptr}, {"endpoint_id", "ep-first"}};
    const fs::path dir = held(Json{{"ai", ai}});
    const Prepared p = prepare_resume(HELD_SID, project_key(project_));
    int sessions = 0;
    std::string note;
    Correct correct = [&](const CandidatePtr& c, const std::string& text, const fs::path& root, const ResumeCancel& cancel) {
      ++sessions;
      note = text;
      // The same candidate and workspace, with the first conversion's connection.
      EXPECT_EQ((std::tuple{c->dir, c->sid, root, core::json_at(c->extras, "ai"), core::json_bool(c->extras, "resume")}),
                (std::tuple{dir, std::string(HELD_SID), project_, ai, true}))
          << k.what;
      EXPECT_EQ(cancel, p.cancel) << k.what;
      if (!k.session) ADD_FAILURE() << k.what << ": no correction may start";
      return k.session(*c, p);
    };
    const Json out = run_resume(HELD_SID, project_, p, failing_runner(project_, k.touch_project), deps_answering(k.deps),
                                correct);
    // The reason may be absent, and operator[] on a const Json needs the key to exist, so json_at
    // reads it.
    EXPECT_EQ((std::pair{out["state"], core::json_at(out, "reason")}), (std::pair{k.state, k.reason})) << k.what << out;
    EXPECT_EQ(sessions, k.session ? 1 : 0) << k.what;
    if (k.session) EXPECT_NE(note.find("has no attribute 'MISSING'"), std::string::npos) << k.what << note;
    if (k.reason == "dependency_install_failed")
      EXPECT_EQ((std::pair{out["installer_code"], out["packages"]}), (std::pair{Json("pip_exit_1"), Json{"seaborn"}}));
    EXPECT_EQ(fs::exists(dir), k.workspace_kept) << k.what;
    if (k.workspace_kept) {
      const Json st = status(HELD_SID, project_key(project_));
      EXPECT_EQ(st["state"], k.state) << k.what;
      // What the job installed stays on the record, whatever the end.
      EXPECT_EQ(st["installed"], k.deps == nothing ? Json{"seaborn"} : Json::array()) << k.what;
      EXPECT_EQ(core::json_at(core::json_at(st, "failure"), "reason"), k.reason) << k.what;
      if (k.state == "awaiting_dependencies") EXPECT_EQ(st["dependency_card"], (Json{{"impact_digest", "d2"}}));
      // The job is gone whatever its end.
      if (k.state != "awaiting_dependencies") {
        try {
          prepare_resume(HELD_SID, project_key(project_));
          ADD_FAILURE() << k.what;
        } catch (const ConvertError& e) {
          EXPECT_EQ(e.code, "convert_not_awaiting_dependencies") << k.what;
        }
      } else {
        // Cancelling is harmless once the job has ended, and a candidate held again must accept a
        // new prepare_resume, unlike the ended ones above.
        EXPECT_NO_THROW(cancel_registration(HELD_SID));
        const Prepared again = prepare_resume(HELD_SID, project_key(project_));
        cancel_registration(HELD_SID);
      }
    }
    remove_dir(dir);
  }
}

}  // namespace
}  // namespace quorvel::ai_convert
