// What happens after an attempt of a preparation session ends, in the
// pieces that need no session: the ledger outcome of a result, the codes of
// a wrong entry, the one-time token of a native confirmation, the record
// of an automatic Python change, and what the follow-ups ask of later
// subsystems (dependency repair's offer and impact preview, the Python
// version change, the task-diagnostic store), which the wiring fills.
#pragma once

#include "core/json.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::prepfollow {

using core::Json;
namespace fs = std::filesystem;

// A retry with another entry follows only these failures of the entry it
// replaced.
extern const std::vector<std::string> WRONG_ENTRY_CODES;  // script_error, no_figures_captured, no_figures_captured_silent
bool wrong_entry(const std::string& code);

// The ledger's (outcome, code) of a finished result: cancelled; a ready
// result succeeded unless its registration failed; an error blocked when
// its code may lead to another execution, else failed.
std::pair<std::string, std::string> outcome_of(const std::string& status, const Json& error, const Json& registration,
                                               bool may_fall_back);

// The code a failed registration record carries: the nested error's code,
// else its own, else registration_failed.
std::string registration_code(const Json& registration);

// 32 random bytes in URL-safe Base64 without padding (43 characters).
std::string new_confirm_token();
// The echoed token equals the action's, compared in constant time; an
// empty action token never matches.
bool token_matches(const std::string& held, const std::optional<std::string>& echoed);

// The automatic Python change of a session's run.
struct PyChange {
  Json plan = Json::object();  // the change plan's public form {from, to, base, download_bytes} and the seam's own keys
  std::string state = "running";
  std::string stage;
  long long done = 0, total = 0;
  std::string code;
  // {from, to, base, download_bytes, state, stage, done, total, code}; no path.
  Json to_public() const;
};

// What the follow-ups ask of later subsystems. Each default answers as if
// the subsystem were absent: no offer, nothing to change.
struct Services {
  // The read-only repair offer for a missing import: {requirement,
  // rounds_remaining, targets: [{kind, available}], code?}.
  std::function<Json(const fs::path& project, const std::string& script, const std::string& module)> repair_offer;
  // The single-package impact {impact, impact_digest} into a target kind;
  // throws quorvel::Error with the reason it cannot be authorised now.
  std::function<Json(const fs::path& project, const std::string& script, const std::string& module,
                     const std::string& target_kind)>
      preview_impact;
  // A Python-version failure from a shown error and the adoption's
  // not_used rows, or null.
  std::function<Json(const std::string& script, const Json& error, const Json& not_used)> python_failure;
  // A change plan for such a failure ({from, to, base, download_bytes,
  // ...}), or null.
  std::function<Json(const Json& failure, const fs::path& project)> plan_python_change;
  // Builds, checks and activates the new environment: {ok, code, to}.
  std::function<Json(const Json& plan, const std::function<void(const Json& note)>& progress,
                     const std::shared_ptr<std::atomic<bool>>& cancel)>
      apply_python_change;
  // Whether packages may go into this interpreter without asking: the
  // automatic-install switch is on and the environment is the managed one,
  // or the user gave it a standing consent.
  std::function<bool(const std::string& interpreter, const std::string& env_source)> auto_install_allowed;
  // For a Python-version failure: the target version ("3.12") and an
  // existing healthy environment that satisfies it ({id, generation, name,
  // version}), each possibly null: {to, env}.
  std::function<Json(const fs::path& project, const std::string& script, const Json& error, const Json& not_used,
                     const std::string& interpreter)>
      python_switch_target;
  // Turns the frozen diagnostic snapshot of an attempt into a failure with
  // the registration's code.
  std::function<void(const std::string& project_id, const std::string& plan_id, const std::string& code)>
      amend_diagnostic;
};
void set_services(Services s);
Services services();

// The user chose the project's environment explicitly: a remembered
// record that is not the default chain, with confirmed consent. A record
// that cannot be read counts as chosen.
bool environment_chosen(const fs::path& project);

}  // namespace quorvel::prepfollow
