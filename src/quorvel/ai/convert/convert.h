// Convert-to-editable: a coding agent writes a new matplotlib script for a
// figure that is painted some other way (Pillow, OpenCV, imageio,
// scikit-image, plotly, ROOT, hand-written SVG, or an R or MATLAB script),
// in a candidate workspace `cache/ai_convert/<sid>/` of the data folder; the
// original script is never changed. This module holds the master switch,
// the workspace and what is copied into it, the new script's names, the
// agent's prompt, the validation run that really runs the candidate once
// with the user's interpreter and run route under the write tripwire (as a
// shadow of the name it will get, the project's writes redirected into the
// workspace), the answer to the built-in executor's `check`, the
// comparison data and the test whether the agent's writes were refused.
//
// R and MATLAB sources are never run. Model-written code runs only through
// the safe worker route with the tripwire armed.
#pragma once

#include "core/json.h"
#include "quorvel/agentrunner/media.h"
#include "quorvel/ai/figure/figure_edit.h"
#include "quorvel/ai/tasks/convertrunner.h"
#include "quorvel/ai/tasks/tasks.h"
#include "quorvel/pyast/ast.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::ai_convert {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* TASK_TYPE = "convert_to_editable";
inline constexpr const char* CONVERT_DIR = "ai_convert";  // under cache/ of the data folder
inline constexpr const char* REFERENCE_DIR = "reference";
constexpr uintmax_t REFERENCE_MAX_BYTES = 8388608;
constexpr uintmax_t PREVIEW_MAX_BYTES = 6291456;
inline constexpr const char* NAME_SUFFIX = "_matplotlib";
constexpr int MAX_NUMBERED = 99;
inline constexpr const char* PROJECT_CHANGED_REASON = "project_files_changed";
inline constexpr const char* PROJECT_CHANGED_SYNC_REASON = "project_files_changed_sync";
constexpr size_t MAX_CHANGED_FILES = 50;
inline constexpr const char* VERIFY_SIDE_BY_SIDE = "side_by_side";
inline constexpr const char* VERIFY_UNKNOWN = "unknown";
inline constexpr const char* SWITCH_ENV = "QUORVEL_NO_CONVERT_TO_EDITABLE";
// The redirect folder of a validation run (the figure-edit task's name).
inline constexpr const char* REDIRECT_DIRNAME = ai_figure_edit::REDIRECT_DIRNAME;
constexpr double RETENTION_S = 86400.0;
constexpr double FAILED_RETENTION_S = 21600.0;

// Result statuses and codes of a validation run.
inline constexpr const char* STATUS_OK = "ok";
inline constexpr const char* STATUS_NO_FIGURE = "no_figure";
inline constexpr const char* STATUS_ERROR = "error";
inline constexpr const char* STATUS_CANCELLED = "cancelled";
inline constexpr const char* STATUS_INSTALLED_STOPPED = "installed_stopped";
inline constexpr const char* CODE_OUTPUT_IDENTITY = "convert_output_identity";
inline constexpr const char* CODE_STAGE_EXISTS = "stage_exists";
inline constexpr const char* CODE_STAGE_WRITE_FAILED = "stage_write_failed";
inline constexpr const char* CODE_REDIRECT_NOT_CLEARABLE = "redirect_area_not_clearable";
inline constexpr const char* CODE_WRITE_OUTSIDE_ROOTS = "write_outside_roots";
inline constexpr const char* CODE_CAPTURE_INCOMPLETE = "capture_incomplete";
inline constexpr const char* CODE_NO_FIGURES = "no_figures_captured";
inline constexpr const char* CODE_DEPENDENCY_DECISION = "convert_dependency_decision";
inline constexpr const char* CODE_DEPENDENCY_INSTALL_FAILED = "convert_dependency_install_failed";
inline constexpr const char* CODE_MISSING_DEPENDENCY = "missing_dependency";
inline constexpr const char* CODE_CANDIDATE_SYMLINK = "candidate_symlink";

// A conversion failure with its HTTP status: convert_not_found (404),
// workspace_path_too_long (400), and the later stages' codes.
class ConvertError : public std::runtime_error {
 public:
  ConvertError(std::string code, int status, const std::string& message = "")
      : std::runtime_error(message.empty() ? code : message), code(std::move(code)), status(status) {}
  std::string code;
  int status;
};

// The master switch: off when QUORVEL_NO_CONVERT_TO_EDITABLE is exactly
// "1" or `ai.convert.enabled` is the boolean false.
bool enabled();
// cache/ai_convert of the data folder.
fs::path convert_root();
// Whether `sid` is a session id (12 lowercase hexadecimal digits).
bool valid_sid(const std::string& sid);
// The stem of the source plus `_matplotlib.py` (fig.R, fig.m, fig.py:
// fig_matplotlib.py).
std::string target_name_for(const std::string& script_rel);
// The first regular file (not a link) beside the script named its stem plus
// .png, .jpg, .jpeg, .gif, .webp or .svg, compared case-insensitively.
std::optional<fs::path> sibling_original(const fs::path& script);

// One conversion attempt. The attribute names `dir`, `committed`,
// `refresh`, `target_name` and `extras` match the figure-edit candidate's.
struct ConvertCandidate : ai_tasks::Candidate {
  std::string sid;
  fs::path dir;
  fs::path project_root;
  std::string script_rel;
  fs::path script_path;
  std::string base_bytes;
  std::string base_sha256;
  unsigned base_mode = 0644;
  std::optional<std::string> library;
  std::optional<std::string> original_rel;
  std::optional<std::string> reference_name;
  Json tree_before = Json::object();
  Json project_before = Json::object();
  std::string source_language = "python";
  Json context = Json::object();
  Json hold = nullptr;
  bool late_installed = false;
  bool kept_failed = false;
  std::optional<std::string> new_bytes;
  bool committed = false;
  Json refresh = nullptr;
  bool ready = false;
  Json comparison = nullptr;
  std::optional<std::string> preview_svg;
  // The validation runner (set at session start or resume) and the
  // dependency state of its runs (deps, cancel, runtime_modules,
  // runtime_retried, installed).
  convertrunner::RunnerPtr runner;
  convertrunner::DependencyState dep;
  // JSON facts shared with the bridge: resume, validation, write_tool,
  // target_tool, run_facts, ai, timeout_extra_s.
  Json extras = Json::object();

  std::string target_name() const { return target_name_for(script_rel); }
  fs::path target() const { return dir / target_name(); }
};
using CandidatePtr = std::shared_ptr<ConvertCandidate>;

struct CreateArgs {
  std::optional<std::string> library;
  std::string source_language = "python";
  std::optional<fs::path> original_path;
  std::optional<std::string> original_rel;
  std::vector<std::string> reference_files;
};
// Builds the workspace (expired ones removed first). Throws ConvertError
// convert_not_found for a bad id, workspace_path_too_long; any other
// failure passes on after the workspace this call made is removed.
CandidatePtr create_candidate(const std::string& sid, const fs::path& script_path, const fs::path& project_root,
                              const std::string& script_rel, const CreateArgs& args = {});
// Deletes a workspace only when its real path lies directly inside the real
// conversion folder; errors are ignored.
void remove_dir(const fs::path& workspace);
// Removes workspaces older than a day, and failed ones kept for
// diagnostics after 6 hours; answers the count. Folders that cannot be
// read are skipped.
int prune_expired(std::optional<double> now = std::nullopt);
// The one project-relative name adoption would create now (a list of one),
// or an empty list when all 99 are taken or a name leaves the project.
std::vector<std::string> adopt_names(const fs::path& project_root, const std::string& script_rel,
                                     const std::string& target_name);

// The agent's prompt: the conversion prompt of the prompt pack, the runtime
// block and the context block.
std::string prompt_for(const ConvertCandidate& candidate);
// The answer (passed, report) to a `check` request of the built-in
// executor. With `evidence`, the run's images are appended to it.
std::pair<bool, std::string> agent_check(ConvertCandidate& candidate,
                                         std::vector<media::Image>* evidence = nullptr);
// {original, candidate, aspect_delta, pixel_diff, reference, verification}.
Json comparison_of(const ConvertCandidate& candidate, const Json& result);
// Whether a missing target means the agent's writes were refused.
bool write_denied(const ConvertCandidate& candidate);

// The write roots of a validation run: the workspace, then
// redirect-project:<project root> and redirect-dir:<workspace>/redirected.
std::vector<std::string> validation_roots(const fs::path& workspace, const fs::path& project_root);
std::vector<std::string> validation_roots(const ConvertCandidate& candidate);
std::vector<std::string> validation_roots(const ai_figure_edit::FigureCandidate& candidate);

// The output-name rewrite of the target: none, or an error result
// {status: error, code: convert_output_identity, message}.
std::optional<Json> normalize_outputs(ConvertCandidate& candidate);
// Empties the workspace's redirected area; whether it is gone.
bool clear_redirect_area(const fs::path& workspace);

// Runs the candidate once (Algorithms of the validation run) and answers
// the result map {status: ok|no_figure|error|cancelled|installed_stopped,
// ...}; never throws for a bad candidate. A figure-edit candidate is run
// under its own path; a conversion under the name adoption would choose.
Json run_validation(ConvertCandidate& candidate, const convertrunner::Runner& runner,
                    std::vector<media::Image>* evidence = nullptr);
Json run_validation(ai_figure_edit::FigureCandidate& candidate, const convertrunner::Runner& runner,
                    std::vector<media::Image>* evidence = nullptr);

// The `render.capture` check of a failed validation at `stage`.
ai_tasks::CheckResult failure_check(const Json& result, const std::string& stage);
// Checks of this task: layer L2 for `render.` ids, else L1; kind
// persistence for `project.` ids, else figure.
ai_tasks::CheckResult make_check(const std::string& id, const std::string& stage, const std::string& role,
                                 const std::string& verdict, std::optional<std::string> reason_code = std::nullopt,
                                 Json observed = Json::object());

// Whether the script imports the matplotlib family (absolute imports only).
bool static_uses_matplotlib(const pyast::Node* module);

}  // namespace quorvel::ai_convert
