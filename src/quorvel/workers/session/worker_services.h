// What other subsystems decide for a worker session, reached through
// `Services`: interpreter resolution, launch environment, working-directory
// mode, remap rules, the input broker, TeX facts, project tokens, data-path
// offers and the session folder. The defaults are the built-in runtime, the
// runtime's child environment, the sandbox working folder and no offers.
#pragma once

#include "core/json.h"
#include "core/process.h"
#include "quorvel/workers/wire/worker_error.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::pool {

namespace fs = std::filesystem;
using core::Json;

using core::Environment;

class WorkerSession;

struct ResolvedInterpreter {
  std::string python;
  std::string source;  // interpreter source label
};

struct Services {
  // The interpreter of a new worker (project, script, pinned decision).
  std::function<ResolvedInterpreter(const std::string&, const std::string&, const Json&)> resolve_for_worker;
  // The child environment of a worker (interpreter, source, base); nothing
  // means: inherit the engine's environment.
  std::function<std::optional<Environment>(const std::string&, const std::string&,
                                           const std::optional<Environment>&)>
      worker_env;
  // The complete process environment (interpreter, child environment,
  // built-in flag, the overlay's description or null).
  std::function<std::optional<Environment>(const std::string&, const std::optional<Environment>&, bool, const Json&)>
      launch_env;
  // The overlay to lay over a worker's environment (project, interpreter,
  // pinned decision); null for none.
  std::function<Json(const std::string&, const std::string&, const Json&)> overlay_for;
  // The interpreter's environment facts at a worker's start (interpreter,
  // overlay): {generation, launch_context, overlay_key, env_state} as texts
  // and `launcher`, the Conda launcher's public facts or null.
  std::function<Json(const std::string&, const Json&)> env_facts;
  // The working-directory mode of a script (project, script).
  std::function<std::string(const std::string&, const std::string&)> workdir_mode;
  // Data-path remap rules with their generation (project).
  std::function<std::pair<long long, Json>(const std::string&)> remap_snapshot;
  std::function<void(const std::string&)> forget_python_verdict;
  // A worker on an interpreter (project, interpreter) could not import
  // matplotlib before the script ran: the interpreter is judged afresh, and
  // the error of that judgement, if it gives one, is the answer.
  std::function<std::optional<WorkerError>(const std::string&, const std::string&)> matplotlib_failed;
  // A new worker on an interpreter (project, interpreter, report) said which
  // process it is: `report` holds `ran`, the program the kernel runs for it
  // (empty when that could not be read), and `executable`, the name the
  // interpreter gives itself. Facts recorded of the interpreter that led
  // elsewhere are judged afresh, and the error of that judgement, if it
  // gives one, is the answer.
  std::function<std::optional<WorkerError>(const std::string&, const std::string&, const Json&)>
      interpreter_reported;
  // Input broker around a build, and its record of the inputs used.
  std::function<void(WorkerSession&, const std::function<void()>&)> serving_inputs;
  std::function<void(WorkerSession&, const Json&)> inputs_finished;
  // TeX facts: from failure text, cleaned from another process, and the code of a fact.
  std::function<std::optional<Json>(const std::string&)> tex_classify;
  std::function<std::optional<Json>(const Json&)> tex_clean_fact;
  std::function<std::string(const Json&)> tex_code_for;
  // Project tokens for folder facts (project, kind "ignore"/"repair", path, file).
  std::function<std::optional<std::string>(const std::string&, const std::string&, const std::string&,
                                           const std::string&)>
      project_token;
  std::function<void(const std::string&, const std::string&)> note_unreadable_module;
  // Whether a module maps to a trusted, pip-installable distribution.
  std::function<bool(const std::string&)> mappable_to_distribution;
  std::function<const std::set<std::string>&()> host_stdlib;
  // Missing-data offer (script, project, fact, channel) and native miss fact.
  std::function<std::optional<Json>(const std::string&, const std::string&, const Json&, const std::string&)>
      missing_input_payload;
  std::function<std::optional<Json>(const std::string&, const std::string&, const Json&)> native_miss;
  // Working-directory hint (project, script, misses, kinds).
  std::function<std::optional<Json>(const std::string&, const std::string&, const Json&,
                                    const std::optional<std::set<std::string>>&)>
      probe_hint;
  // The session folder of a pool key (project, script).
  std::function<fs::path(const std::string&, const std::string&)> session_folder;
  // worker.py in the engine's own folder.
  std::function<fs::path()> worker_script;
  // The project's working-directory grant record, taken when a session
  // starts (project); nothing by default.
  std::function<std::optional<Json>(const std::string&)> workdir_grant;
  // Told after the records of a successful build are kept (session, reply);
  // the run records (receipt, launch record) are issued here.
  std::function<void(WorkerSession&, const Json&)> build_recorded;
};
// The services in force (defaults filled in) and the way to replace them.
const Services& services();
void set_services(const Services& s);
Services default_services();

}  // namespace quorvel::pool
