// The figure-edit task: a coding agent changes one registered plotting
// script from an instruction without touching the project until objective
// checks passed. The agent works in a candidate workspace
// (`cache/ai_candidates/<sid>/`, a byte copy of the script and of the
// project's shared style module); before the project's script is replaced
// the candidate must keep every other file of the workspace, hold the
// target, parse, keep its static output names, and the project must still
// hold the script's start bytes and no other changed file (a bounded
// fingerprint). A failed candidate may go back to the agent once with a
// correction note built from the prompt pack. The commit re-reads the
// project script under its guard and writes only when its bytes are still
// those of the start.
//
// This module reaches neither the HTTP layer nor the worker pool: the
// render facts come as callbacks (`Hooks`) that the run route builds.
#pragma once

#include "core/json.h"
#include "quorvel/agentrunner/media.h"
#include "quorvel/ai/tasks/convertrunner.h"
#include "quorvel/ai/tasks/tasks.h"

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::ai_figure_edit {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* TASK_TYPE = "figure_edit";
inline constexpr const char* SHARED_STYLE = "paper_style.py";
constexpr size_t FINGERPRINT_MAX_FILES = 20000;
constexpr uintmax_t FINGERPRINT_HASH_MAX_BYTES = 262144;
constexpr size_t CANDIDATE_MAX_FILES = 2000;
inline constexpr const char* REDIRECT_DIRNAME = "redirected";
inline constexpr const char* STORE_DIRNAME = "quorvelfile";
inline constexpr std::array<const char*, 2> REGISTRY_FILES = {"quorvel_registry.json", "zr_registry.json"};
// Error codes of a validation run that mean the write-root tripwire
// stopped it.
inline constexpr std::array<const char*, 1> NOT_MEASURABLE_CODES = {"write_outside_roots"};

// The root of every candidate: cache/ai_candidates in the data folder.
fs::path candidate_root();
// The task-core switch: `ai.taf.enabled` of the configuration is exactly true.
bool enabled();

// The `after` hook met a session that did not execute the committed bytes.
class StaleSession : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether a validation run's code, or the cause it kept when the runner
// folded the stop into another code, says the write-root tripwire
// stopped it. The check answer and the validation run share this test.
bool tripped_write_roots(const std::string& code, const std::string& cause = "");

// The render facts of one figure edit, from the run route. Any may be empty.
struct Hooks {
  std::function<Json()> before;                      // stem -> manifest or null; null: no baseline
  std::function<void()> retire;                      // raises when not confirmed
  std::function<Json(const std::string&)> after;     // expected sha256 -> stem -> manifest
  std::function<Json()> run_config;                  // the configuration id `after` used, or null
  convertrunner::RunnerPtr runner;                   // the validation runner, built with manifests
  convertrunner::DepsHook dependency_plan;           // the automatic dependency step (ensure)
  std::function<Json()> check_before;                // stem -> manifest, or null
};

struct FigureCandidate;
// One validation run of a candidate with a runner (the convert validation
// run): the result map {status, code, message, module, cause, stems,
// manifests, source_sha256, ...}; the images of its previews go to
// `evidence` when one is given.
using ValidationRun =
    std::function<Json(FigureCandidate&, const convertrunner::Runner&, std::vector<media::Image>* evidence)>;

struct FigureCandidate : ai_tasks::Candidate {
  std::string sid;
  fs::path dir;
  fs::path project_root;
  std::string script_rel;
  fs::path script_path;
  std::string base_bytes;
  std::string base_sha256;
  unsigned base_mode = 0644;
  Json tree_before = Json::object();
  Json project_before = Json::object();
  std::set<std::string> exclude;
  std::optional<std::vector<std::string>> stems_before;
  std::optional<std::string> new_bytes;
  bool committed = false;
  Json refresh = nullptr;
  Json hold = nullptr;
  Hooks hooks;
  // The dependency state of its validation runs (deps, cancel,
  // runtime_modules, runtime_retried, installed).
  convertrunner::DependencyState dep;
  // Facts kept beside the candidate: target {stem, gid, scope},
  // before_manifests, retired, missing_dependency_checks,
  // missing_dependency_check, dependency_validated_sha256, check_baseline,
  // label_findings, resume_sid, resume_refs.
  Json extras = Json::object();
  // The validation run of the dependency path, and its status for packages
  // installed after the task was stopped; set by the session bridge.
  ValidationRun dependency_validation;
  std::string dependency_installed_stopped;
  // Records, before the commit writes them into the script, the bytes it
  // is about to write (the intent that a restart reads); raises when it
  // cannot, and then nothing is written. Set by the session bridge.
  std::function<void(const std::string& bytes)> before_write;

  std::string target_name() const { return fs::path(script_rel).filename().string(); }
  fs::path target() const { return dir / target_name(); }
};
using CandidatePtr = std::shared_ptr<FigureCandidate>;

// Builds the workspace; a folder that exists already or any failure
// raises, and a partly built folder is removed first.
CandidatePtr create_candidate(const std::string& sid, const fs::path& script_path, const fs::path& project_root,
                              const std::string& script_rel);
// Removes a folder only when its real path lies directly inside the real
// candidate root; errors are ignored.
void remove_candidate(const fs::path& folder);
// The prompt pack's candidate note with the project root.
std::string prompt_note(const FigureCandidate& candidate);

// {status: ok, files: {rel: entry}} or {status: over_budget}.
Json project_fingerprint(const fs::path& root, const std::set<std::string>& exclude = {});
// The paths whose entries differ, or nothing when a side is not ok.
std::optional<std::vector<std::string>> fingerprint_changes(const Json& before, const Json& after);
bool is_python_env_dir(const fs::path& folder);
// The candidate listing: rel -> sha256, "link" or "unreadable"; nothing
// past CANDIDATE_MAX_FILES.
std::optional<Json> tree(const fs::path& folder);
// The sorted static output names of a script, or nothing.
std::optional<std::vector<std::string>> static_stems(const fs::path& script, const fs::path& root);

// The pre-commit checks (layer L1) alone.
std::vector<ai_tasks::CheckResult> precommit(FigureCandidate& candidate);

// After the commit: the committed script rendered once through the `after`
// hook and compared, stem by stem, with the baseline from before the
// change (data unchanged, nothing changed outside the selected target).
std::vector<ai_tasks::CheckResult> render_checks(ai_tasks::TaskRun& run, FigureCandidate& candidate,
                                                 const std::string& stage);
// The identity renames {stem, gid, from_identity, to_identity[, run_config]}
// that the post-commit data checks of a stored verification found.
Json renamed_from_verification(const Json& verification);
// The answer (passed, report) to one check request of the built-in agent:
// the pre-commit checks that guard the commit, in the prompt pack's words,
// then one validation run of the candidate through `validation` with the
// `runner` hook (previews to `evidence`), its data compared with the
// figure as last built and its visible text changes listed. Never raises
// for a failed run.
std::pair<bool, std::string> agent_check(FigureCandidate& candidate, const ValidationRun& validation = {},
                                         std::vector<media::Image>* evidence = nullptr);
// One validation run of the dependency path with `deps` as its dependency
// step, cleared again after the run whatever happens.
Json validate_with_deps(FigureCandidate& candidate, const convertrunner::DepsHook& deps);
// The pre-commit verification: the checks above plus the dependency path
// of a candidate whose check run missed a module.
std::vector<ai_tasks::CheckResult> precommit_verification(ai_tasks::TaskRun& run, FigureCandidate& candidate);

// Figure names that validation runs of an earlier scheme gave a staged file.
inline constexpr const char* STAGE_PREFIX = "_quorvel_convert_probe_";
constexpr size_t LABEL_FINDINGS_MAX = 20;
constexpr size_t LABEL_SUGGESTION_MAX = 3;
constexpr size_t LABEL_TEXT_MAX = 200;
inline constexpr const char* LEGEND_LABEL_KIND = "legend_label";

// A map of new manifests with the staged names of an earlier validation
// scheme (STAGE_PREFIX + session id, optionally "-" and more) given back
// the script's own stem; anything that is not a map passes unchanged.
Json map_legacy_stems(const Json& manifests, const std::string& sid, const std::string& script_rel);
// The visible texts that differ between two manifest sets, as a note for
// the agent (bounded to 900 characters of items).
std::string text_changes_note(const Json& now, const Json& baseline);

// Label findings: the labels an agent changed during its checks, kept in
// the candidate extra `label_findings` (at most 20), and the legend-label
// suggestions made of those it put back.
Json label_changes(const Json& baseline, const Json& now);  // [{stem, gid, from, to}]
std::optional<std::string> legend_entry_gid(const Json& manifest, const std::string& line_gid, const std::string& text);
bool label_visible_in_legend(const Json& manifest, const std::string& line_gid, const std::string& text);
std::optional<std::string> element_label(const Json& manifest, const std::string& gid);
void record_label_findings(FigureCandidate& candidate, const Json& baseline, const Json& now);
void record_final_labels(FigureCandidate& candidate, const Json& now);
Json legend_label_suggestions(const FigureCandidate& candidate, const std::string& outcome);

ai_tasks::TaskEnvelope envelope_for(const std::string& agent, const std::string& project_key,
                                    const std::string& script_rel, const std::string& prompt,
                                    const std::optional<std::string>& rid, const std::string& base_sha256);

class FigureEditAdapter : public ai_tasks::TaskAdapter {
 public:
  std::string task_type() const override { return TASK_TYPE; }
  std::vector<std::string> validate(const ai_tasks::TaskEnvelope& envelope) override;
  ai_tasks::Plan plan(const ai_tasks::TaskEnvelope& envelope) override;
  std::vector<ai_tasks::CheckResult> verify(const std::string& stage, ai_tasks::TaskRun& run,
                                            const ai_tasks::CandidatePtr& candidate) override;
  Json explain(const std::string& outcome, const std::vector<ai_tasks::UnmetItem>& unmet) override;
  bool has_hold() const override { return true; }
  std::optional<ai_tasks::NeedsInput> hold(const ai_tasks::CandidatePtr& candidate) override;
  bool has_settle_hold_on_cancel() const override { return true; }
  bool settle_hold_on_cancel(const ai_tasks::CandidatePtr& candidate) override;
  bool has_correction() const override { return true; }
  Json correction(ai_tasks::TaskRun& run, const std::vector<ai_tasks::CheckResult>& failing) override;
};
// Registers the one adapter with the task core; calling again is harmless.
void ensure_registered();

// Connects one agent run of the session bridge to the task core.
class BridgeExecutor : public ai_tasks::Executor {
 public:
  BridgeExecutor(std::string executor_id, CandidatePtr candidate, std::function<void()> wait,
                 std::function<Json()> refresh, std::function<void(const std::string&)> respawn = {});
  std::string executor_id() const override { return executor_id_; }
  std::string kind() const override { return "agent"; }
  bool writes_user_files() const override { return true; }
  ai_tasks::CandidatePtr execute(ai_tasks::TaskRun& run) override;
  void commit(ai_tasks::TaskRun& run, const ai_tasks::CandidatePtr& candidate) override;
  void discard(ai_tasks::TaskRun& run, const ai_tasks::CandidatePtr& candidate) override;
  bool has_correct() const override { return static_cast<bool>(respawn_); }
  ai_tasks::CandidatePtr correct(ai_tasks::TaskRun& run, const ai_tasks::CandidatePtr& candidate,
                                 const Json& feedback) override;

 private:
  std::string executor_id_;
  CandidatePtr candidate_;
  std::function<void()> wait_;
  std::function<Json()> refresh_;
  std::function<void(const std::string&)> respawn_;
};

}  // namespace quorvel::ai_figure_edit
