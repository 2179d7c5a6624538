// The conversion as a task of the task core: the adapter says what a
// conversion is and when its result is acceptable (the envelope's one new
// file, the pre-commit checks of the workspace, the new script and the
// untouched project, then the validation run as the render; the stop for a
// dependency decision or a late install; one correction; the outcome's
// message key), and the executor waits for the agent the session bridge
// started, turns the agent's needs-input marker into a stop, stages the
// verified candidate instead of writing any user file, and decides whether
// a dropped candidate is kept. Also the envelope of a conversion and its
// wall-time limit.
#pragma once

#include "core/json.h"
#include "quorvel/ai/convert/convert.h"
#include "quorvel/ai/tasks/tasks.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::ai_convert {

constexpr double TIMEOUT_BASE_S = 900;
constexpr double TIMEOUT_PER_LINE_S = 2;
constexpr double TIMEOUT_MAX_S = 1800;
constexpr size_t NEEDS_INPUT_REASON_MAX = 8192;
inline constexpr const char* NEEDS_INPUT_TOKEN = "QUORVEL_NEEDS_INPUT:";
inline constexpr const char* NEEDS_INPUT_TOO_LONG =
    "Additional input is required. The agent's explanation exceeds the display limit; request a shorter "
    "explanation with complete commands.";

// Line-feed bytes, plus one for a last line without one; 0 for no data.
long long source_line_count(std::string_view bytes);
// 900 s plus 2 s per line, at most 1,800 s; a negative count counts as 0.
double convert_timeout_s(long long lines);

// The reason of the last needs-input marker in the agent's complete
// answers (`message` items of the transcript), cleaned; the empty text for
// a bare marker; nothing without a marker.
std::optional<std::string> needs_input_reason(const Json& transcript);
std::string clean_needs_input_reason(std::string_view text);

// The fix sentence of one failed check (id, reason code, observed plus
// `target`), or nothing when it is not correctable.
std::optional<std::string> convert_fix_text(const std::string& check_id, const std::string& reason_code,
                                            const Json& observed);
// The correction text for failed checks, or nothing when one of them is
// not correctable. Shared by the correction of a session and of a resume.
std::optional<std::string> correction_prompt(const std::string& target_name,
                                             const std::vector<ai_tasks::CheckResult>& failed);

// The envelope of a conversion (a session's budget, or a correction
// round's); stores the wall-time limit above the base in the candidate's
// extras as `timeout_extra_s`.
ai_tasks::TaskEnvelope envelope_for(const std::string& agent, const std::string& project_key, ConvertCandidate& cand,
                                    const std::string& prompt, const std::optional<std::string>& rid,
                                    bool correction_round = false);

class ConvertAdapter : public ai_tasks::TaskAdapter {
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
// The one adapter of the process.
const std::shared_ptr<ConvertAdapter>& adapter();
// Registers the adapter with the task core unless it is registered already.
void ensure_registered();

// The pre-commit checks alone (the render step included when the others
// hold); `run` charges the render and carries the cancel.
std::vector<ai_tasks::CheckResult> precommit(ai_tasks::TaskRun& run, ConvertCandidate& cand);
// The project checks: the snapshot, the source script, the fingerprint.
std::vector<ai_tasks::CheckResult> project_checks(ConvertCandidate& cand);

// Connects one conversion session of the bridge to the task core.
class ConvertExecutor : public ai_tasks::Executor {
 public:
  using Transcript = std::function<Json()>;
  ConvertExecutor(std::string executor_id, CandidatePtr candidate, std::function<void()> wait,
                  std::function<Json()> refresh, std::function<void(const std::string&)> respawn, Transcript transcript);
  std::string executor_id() const override { return executor_id_; }
  std::string kind() const override { return "agent"; }
  bool writes_user_files() const override { return false; }
  ai_tasks::CandidatePtr execute(ai_tasks::TaskRun& run) override;
  void commit(ai_tasks::TaskRun& run, const ai_tasks::CandidatePtr& candidate) override;
  void discard(ai_tasks::TaskRun& run, const ai_tasks::CandidatePtr& candidate) override;
  bool has_correct() const override { return static_cast<bool>(respawn_); }
  ai_tasks::CandidatePtr correct(ai_tasks::TaskRun& run, const ai_tasks::CandidatePtr& candidate,
                                 const Json& feedback) override;

 private:
  void after_wait(ai_tasks::TaskRun& run);
  std::string executor_id_;
  CandidatePtr candidate_;
  std::function<void()> wait_;
  std::function<Json()> refresh_;
  std::function<void(const std::string&)> respawn_;
  Transcript transcript_;
};

}  // namespace quorvel::ai_convert
