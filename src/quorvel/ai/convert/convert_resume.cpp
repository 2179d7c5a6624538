/*
 * Continues a held conversion from its stored record. prepare_resume() checks the state and
 * registers the job, and its result must go to run_resume(), or the registration be removed with
 * cancel_registration(). job() rebuilds the candidate, validates it again and ends in a staged
 * state, a recorded failure or a removed workspace, with correct_once() tried after a failed
 * validation. The cancel event is shared with whoever stops the job, and resume_lock() guards the
 * moment a result becomes ready. Exceptions from the job end in run_resume(), which turns them
 * into a failure.
 */
#include "quorvel/ai/convert/convert_resume.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "quorvel/ai/convert/convert_task.h"
#include "quorvel/ai/convert/convertcontext.h"

#include <sys/stat.h>

#include <atomic>
#include <set>
#include <variant>
#include <thread>

namespace quorvel::ai_convert {

namespace {

const char* const RESUME_LOG = "quorvel.ai_convert";

// A null or any other non-string value gives no text, so a field stored as null stays unset.
std::optional<std::string> opt_text(const Json& record, const char* key) {
  const Json& v = core::json_at(record, key);
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

// The bytes of a regular file, never through a link.
std::optional<std::string> read_plain(const fs::path& p) {
  struct stat st;
  // lstat describes the link itself, so a link fails the regular-file test even when it leads to a
  // regular file.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return atomicio::try_read_file(p);
}

// The job's cancel event as the validation run's signal while it runs.
class CancelWatch {
 public:
  CancelWatch(const ResumeCancel& event, const convertrunner::CancelSignal& signal) : event_(event), signal_(signal) {
    // An event already set is passed on before the thread starts, so the validation cannot begin
    // with a clear signal.
    if (event_->is_set()) signal_->store(true);
    thread_ = std::thread([this] {
      while (!done_.load())
        if (event_->wait_for(0.05)) {
          signal_->store(true);
          return;
        }
    });
  }
  // The thread has to be joined before its members go away. It rechecks done_ after each wait, so
  // the join lasts about one wait interval at most.
  ~CancelWatch() {
    done_.store(true);
    thread_.join();
  }

 private:
  ResumeCancel event_;
  convertrunner::CancelSignal signal_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The details are stored beside the reason in the record's failure, so a key named "reason" in
// them would be overwritten.
struct Failed {
  std::string reason;
  Json details = Json::object();
};

// The candidate rebuilt from its record and workspace, or the reason why
// it may not continue.
std::variant<CandidatePtr, Failed> rebuild(const std::string& sid, const fs::path& project, const fs::path& workspace,
                                           const Json& record) {
  auto c = std::make_shared<ConvertCandidate>();
  c->sid = sid;
  c->dir = workspace;
  c->project_root = project;
  c->script_rel = core::json_str(record, "script_rel");
  c->script_path = project / c->script_rel;
  c->base_sha256 = core::json_str(record, "base_sha256");
  const Json& mode = core::json_at(record, "base_mode");
  // A record without an integer mode gives 0.
  c->base_mode = mode.is_number_integer() ? mode.get<unsigned>() : 0;
  c->library = opt_text(record, "library");
  c->original_rel = opt_text(record, "original_rel");
  c->reference_name = opt_text(record, "reference_name");
  const std::string lang = core::json_str(record, "source_language");
  c->source_language = lang.empty() ? "python" : lang;
  const Json& ctx = core::json_at(record, "context");
  c->context = ctx.is_object() ? ctx : Json(nullptr);
  c->project_before = core::json_at(record, "project_before");
  const Json& installed = core::json_at(record, "installed");
  if (installed.is_array())
    for (const auto& n : installed)
      if (n.is_string()) c->dep.installed.push_back(n.get<std::string>());
  const auto source = read_plain(c->script_path);
  const auto target = read_plain(c->target());
  if (!source || !target) return Failed{"convert_source_changed"};
  // Both files must still have the bytes the record was written for. The bytes hashed here are the
  // ones kept in the candidate below, without a second read.
  if (core::sha256_hex(*source) != c->base_sha256) return Failed{"convert_source_changed"};
  if (core::sha256_hex(*target) != core::json_str(record, "candidate_sha256")) return Failed{"convert_candidate_changed"};
  c->base_bytes = *source;
  c->new_bytes = *target;
  if (c->context.is_object() && !convertcontext::unchanged(project, c->context, workspace))
    return Failed{"convert_context_changed"};
  std::set<std::string> own{c->script_rel};
  for (const char* r : ai_figure_edit::REGISTRY_FILES) own.insert(r);
  const auto changes = c->project_before.is_object()
                           ? ai_figure_edit::fingerprint_changes(c->project_before,
                                                                  ai_figure_edit::project_fingerprint(project, own))
                           : std::nullopt;
  // No value means that the fingerprints could not be compared, for example because the record
  // holds none. That counts as changed: the job continues only on a comparison that found nothing.
  if (!changes || !changes->empty()) return Failed{"convert_project_changed"};
  c->tree_before = ai_figure_edit::tree(workspace).value_or(Json::object());
  return c;
}

// The error_code overloads do not throw, so a file that is already gone does not hide the failure
// being reported.
void drop_outputs(const fs::path& workspace, const std::string& target_name) {
  std::error_code ec;
  fs::remove(workspace / target_name, ec);
  fs::remove(workspace / PREVIEW_FILE, ec);
}

// Writes the failure to the record and answers the same fields plus the state. Details {"code": 1}
// with reason "run_failed" give {"code": 1, "reason": "run_failed"} in both places.
Json failed(const fs::path& workspace, const Json& record, const Failed& f) {
  Json failure = f.details;
  failure["reason"] = f.reason;
  write_state(workspace, record, STATE_FAILED, Json{{"failure", failure}});
  Json out = failure;
  out["state"] = STATE_FAILED;
  return out;
}

// The record goes with the workspace, so nothing may be written there afterwards and the answer is
// the one trace left.
Json cancelled(const fs::path& workspace) {
  remove_dir(workspace);
  return Json{{"state", "cancelled"}};
}

// The failure of a project check that is not verified.
Failed project_failure(const ai_tasks::CheckResult& bad) {
  // Two reason codes are passed on as they are; any other code, or none, becomes
  // PROJECT_CHANGED_REASON.
  Failed f{PROJECT_CHANGED_REASON};
  const std::string reason = bad.reason_code.value_or("");
  if (reason == PROJECT_CHANGED_REASON || reason == PROJECT_CHANGED_SYNC_REASON) f.reason = reason;
  for (const char* k : {"files", "total", "sync_folder"})
    if (bad.observed.is_object() && bad.observed.contains(k)) f.details[k] = bad.observed[k];
  return f;
}

// Gives null when every check is verified. The pointer leads into the given vector and is valid
// only as long as that vector.
const ai_tasks::CheckResult* first_unverified(const std::vector<ai_tasks::CheckResult>& checks) {
  for (const auto& k : checks)
    if (k.verdict != "verified") return &k;
  return nullptr;
}

// The failure of a validation that did not pass, as its check says.
Failed validation_failure(const ai_tasks::CheckResult& check) {
  // A check without a reason code is reported as "run_failed".
  Failed f{check.reason_code.value_or("run_failed")};
  for (const char* k : {"installer_code", "packages", "code"})
    if (check.observed.is_object() && check.observed.contains(k)) f.details[k] = check.observed[k];
  return f;
}

// The correction round: one session of the first conversion's agent for
// a correctable failure; none when there is nothing to correct or the
// session could not start, else the job's answer.
std::optional<Json> correct_once(const std::string& sid, const fs::path& project, const Prepared& p,
                                 const Json& record, const CandidatePtr& c, const ai_tasks::CheckResult& check,
                                 const Failed& first, const Correct& correct) {
  // A missing corrector, a verdict other than "failed" or a cancelled job returns nothing, and
  // job() then records the first failure.
  if (!correct || check.verdict != "failed" || p.cancel->is_set()) return std::nullopt;
  // A project that changed is never corrected.
  if (first_unverified(project_checks(*c))) return std::nullopt;
  const auto note = correction_prompt(c->target_name(), {check});
  if (!note) return std::nullopt;
  Json session;
  try {
    session = correct(c, *note, project, p.cancel);
  } catch (const std::exception& e) {
    log::warning(RESUME_LOG, "继续转换的修正会话未能开始: %s", std::string(e.what()));
    return std::nullopt;
  }
  // A session that is still running (past its own time limit) may yet
  // touch the candidate: nothing of it is read.
  if (!core::json_bool(session, "final")) {
    if (p.cancel->is_set()) return cancelled(p.workspace);
    return failed(p.workspace, record, first);
  }
  if (c->ready) {
    // The cancel check and the removal of the registration form one step under the lock. The lock
    // is a plain mutex that must not be taken twice, hence the _locked variant.
    std::lock_guard<std::mutex> g(resume_lock());
    if (p.cancel->is_set()) return cancelled(p.workspace);
    unregister_resume_locked(sid);
    return Json{{"state", STATE_READY}};
  }
  // Looked at before the plain cancel check further down, so a cancelled session that installed
  // packages still ends as deps_installed and its workspace is not removed.
  if (c->late_installed) {
    try {
      stage_installed(*c);
    } catch (const std::exception&) {
      return failed(p.workspace, record, Failed{"stage_failed"});
    }
    return Json{{"state", STATE_DEPS_INSTALLED}, {"installed", c->dep.installed}};
  }
  if (c->hold.is_object()) {
    try {
      stage_hold(*c);
    } catch (const std::exception&) {
      return failed(p.workspace, record, Failed{"stage_failed"});
    }
    return Json{{"state", STATE_AWAITING}, {"dependency_card", c->hold}};
  }
  if (p.cancel->is_set()) return cancelled(p.workspace);
  if (const auto* bad = first_unverified(project_checks(*c))) {
    drop_outputs(p.workspace, c->target_name());
    return failed(p.workspace, record, project_failure(*bad));
  }
  // If the session validated its own attempt and that failed, this newer failure is reported.
  // Otherwise the failure that led to the correction stands.
  const Json& own = core::json_at(c->extras, "validation");
  if (own.is_object() && core::json_str(own, "status") != STATUS_OK)
    return failed(p.workspace, record, validation_failure(failure_check(own, "precommit")));
  return failed(p.workspace, record, first);
}

Json job(const std::string& sid, const fs::path& project, const Prepared& p, const convertrunner::RunnerPtr& runner,
         const convertrunner::DepsHook& deps, const Correct& correct) {
  // The state is on disk before any work starts, so a record left by a job that died can be
  // recognised and rolled back by settle_orphan_resume().
  Json record = write_state(p.workspace, p.record, STATE_RESUMING);
  auto built = rebuild(sid, project, p.workspace, record);
  if (auto* f = std::get_if<Failed>(&built)) {
    // A candidate whose bytes no longer match its hash is left in place. For the other reasons the
    // candidate and its preview are removed.
    if (f->reason != "convert_candidate_changed") drop_outputs(p.workspace, core::json_str(record, "target_name"));
    return failed(p.workspace, record, *f);
  }
  CandidatePtr c = std::get<CandidatePtr>(built);
  c->runner = runner;
  c->dep.deps = deps;
  c->dep.cancel = std::make_shared<std::atomic<bool>>(false);
  c->extras["resume"] = true;
  const Json& ai = core::json_at(record, "ai");
  if (ai.is_object()) c->extras["ai"] = ai;
  const Json& modules = core::json_at(core::json_at(record, "dependency_card"), "runtime_modules");
  if (modules.is_array())
    for (const auto& m : modules)
      if (m.is_string()) c->dep.runtime_modules.push_back(m.get<std::string>());
  // The rebuilt candidate already lists earlier installs, so only growth tells what this run
  // added: one package before and two after means that something was installed now.
  const size_t installed_before = c->dep.installed.size();
  if (!runner) return failed(p.workspace, record, Failed{"resume_error"});

  Json result;
  {
    // The inner scope ends the watcher thread before the result is judged.
    CancelWatch watch(p.cancel, c->dep.cancel);
    result = run_validation(*c, *runner);
  }
  const std::string status = core::json_str(result, "status");
  const bool installed_now = c->dep.installed.size() > installed_before;
  // A failure recorded from here on keeps what this job installed.
  record["installed"] = c->dep.installed;
  // A cancel removes the workspace if this run installed nothing. If it did install something, the
  // next branch keeps the workspace as deps_installed, so the record still names those packages. A
  // validation that itself reports cancelled is removed either way.
  if (status == STATUS_CANCELLED || (p.cancel->is_set() && !installed_now)) return cancelled(p.workspace);
  if (p.cancel->is_set() || status == STATUS_INSTALLED_STOPPED) {
    stage_installed(*c);
    return Json{{"state", STATE_DEPS_INSTALLED}, {"installed", c->dep.installed}};
  }
  if (c->hold.is_object()) {
    stage_hold(*c);
    return Json{{"state", STATE_AWAITING}, {"dependency_card", c->hold}};
  }
  if (status == STATUS_OK) {
    // The vector is kept in a variable because bad points into it.
    const auto checks = project_checks(*c);
    const ai_tasks::CheckResult* bad = first_unverified(checks);
    if (!bad) {
      c->comparison = comparison_of(*c, result);
      const Json& svg = core::json_at(result, "svg");
      // A preview above the size limit is left out, and the candidate still becomes ready.
      if (svg.is_string() && svg.get_ref<const std::string&>().size() <= PREVIEW_MAX_BYTES) c->preview_svg = svg.get<std::string>();
      // Checking for a cancel, staging and unregistering happen under one lock. Without it, a
      // cancel could arrive after the check and the candidate would still be staged as ready.
      std::lock_guard<std::mutex> g(resume_lock());
      if (p.cancel->is_set()) return cancelled(p.workspace);
      stage(*c);
      unregister_resume_locked(sid);
      return Json{{"state", STATE_READY}};
    }
    const Failed f = project_failure(*bad);
    drop_outputs(p.workspace, c->target_name());
    return failed(p.workspace, record, f);
  }
  const auto check = failure_check(result, "precommit");
  const Failed f = validation_failure(check);
  if (auto corrected = correct_once(sid, project, p, record, c, check, f, correct)) return *corrected;
  return failed(p.workspace, record, f);
}

}  // namespace

Prepared prepare_resume(const std::string& sid, const std::string& project) {
  Found found = load_meta(sid, project);
  // Comes before the state check, so a conversion whose earlier job died returns to a held state
  // and can be resumed. A leftover resuming record that lists an installed package becomes
  // deps_installed and is accepted here.
  const Json record = settle_orphan_resume(found.dir, found.record);
  const std::string state = core::json_str(record, "state");
  const bool held = (state == STATE_AWAITING && core::json_at(record, "dependency_card").is_object()) ||
                    state == STATE_DEPS_INSTALLED;
  if (!held) throw ConvertError("convert_not_awaiting_dependencies", 409);
  // Registering comes last, so a refusal above leaves no registration behind. It throws when a job
  // for this id is already registered.
  return Prepared{found.dir, record, register_resume(sid)};
}

Json run_resume(const std::string& sid, const fs::path& project, const Prepared& prepared,
                const convertrunner::RunnerPtr& runner, const convertrunner::DepsHook& deps, const Correct& correct) {
  Json out;
  try {
    out = job(sid, project, prepared, runner, deps, correct);
  } catch (const std::exception& e) {
    log::warning(RESUME_LOG, "依赖决定后继续转换出错: %s", std::string(e.what()));
    try {
      // The job may have rewritten the record before it threw, so the file is read again and the
      // prepared copy serves only if there is none.
      const Json record = read_meta_file(prepared.workspace / META_FILE).value_or(prepared.record);
      out = failed(prepared.workspace, record, Failed{"resume_error"});
    } catch (const std::exception&) {
      // Reached when the failure could not be recorded either; the caller still gets an answer.
      out = Json{{"state", STATE_FAILED}, {"reason", "resume_error"}};
    }
  }
  // Runs after the last write to the record, so no second job can register while this one is still
  // writing a failure.
  unregister_resume(sid);
  return out;
}

// Without this call the id would stay registered, and a later attempt to register it would be
// refused as busy.
void cancel_registration(const std::string& sid) { unregister_resume(sid); }

}  // namespace quorvel::ai_convert
