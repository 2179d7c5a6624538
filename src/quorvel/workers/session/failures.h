// The classification of worker failures into what a user can act on: the
// closed code lists, exit reports of dead workers, missing packages with
// their install routes, engine files, TeX, foreign ABIs, unreadable
// folders, empty captures, missing data and working-directory hints, and
// the recovery facts of an error. Both session kinds run the same chain.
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

class WorkerSession;

inline constexpr int FATAL_TAIL_LINES = 120;
inline constexpr double EXIT_GRACE = 1.5;
inline constexpr size_t LOCAL_TRACEBACK_LIMIT = 20000;

extern const std::vector<std::string> INPUT_ERROR_CODES;
inline constexpr const char* ARGUMENTS_ERROR_CODE = "script_needs_arguments";
extern const std::vector<std::string> ERROR_CODES;
extern const std::vector<std::string> HINT_CODES;
extern const std::vector<std::string> INSTALL_ROUTES;

// -------------------------------------------------------------- exit report

struct ExitReport {
  std::optional<long long> code;
  std::optional<long long> signal;
  bool lingered = false;
  // The engine itself ended the process (a retired, replaced or cancelled
  // session); its signal is then no fault of the script or the machine.
  bool by_engine = false;
  Json to_json() const;
};
std::optional<ExitReport> exit_report(core::Process& process, double grace = EXIT_GRACE);
std::string describe_exit(const std::optional<ExitReport>& report, bool windows = false);
bool exited_on_its_own(const std::optional<ExitReport>& report, bool windows = false);
// Whether a worker failure is a death by a signal that ends a process from
// outside (SIGKILL, SIGTERM: another program, the kernel's out-of-memory
// killer, or the script itself), during the request or just before it got
// there, and not the engine's own doing (an eviction, a retirement, a kill
// of its own). Another worker may well run the request; a script that ends
// its worker so each time fails again there.
bool killed_from_outside(const WorkerError& e);
std::string session_dead_message(const std::optional<ExitReport>& report, const std::string& tail,
                                 const std::string& log_path);


// --------------------------------------------------------- classification

std::string missing_module(const std::string& text);
std::string missing_engine_module(const std::string& text);
const std::set<std::string>& engine_module_names();
// The names of `_ENGINE_MODULES` in a worker source, or an empty set.
std::set<std::string> engine_module_names_in(const std::string& source);
std::string structured_missing_module(const Json& value);
std::pair<bool, std::string> structured_missing_dependency(const Json& fields);
std::string stdlib_install_route(const std::string& module, bool windows = false);
bool install_offer_blocked(const std::string& route);
std::string missing_dependency_message(const std::string& module, const std::string& route = "");
std::optional<WorkerError> foreign_abi_error(const std::string& message, const std::string& traceback,
                                             const Json& extra, const std::string& project);
std::optional<WorkerError> unreadable_folder_error(const std::string& message, const std::string& traceback,
                                                   const Json& extra, const std::string& project,
                                                   const std::string& python);
void note_unreadable_install(const std::string& project, const std::string& module, const std::string& python = "");
void reset_unreadable_installs(const std::optional<std::string>& project = std::nullopt);
Json recovery_params(const WorkerError& error);
std::pair<std::string, bool> traceback_tail(const std::string& text, size_t limit = LOCAL_TRACEBACK_LIMIT);
Json file_operation_blocked_params(const Json& extra);
// The wording parameters of a missing data file: `file` as the script asked
// for it, and `script` and `line` where a line of the script opened it.
Json missing_input_params(const Json& extra);
std::optional<Json> workdir_hint_for(const std::string& script, const std::string& project, const Json& misses,
                                     const Json& enoent = nullptr,
                                     const std::optional<std::set<std::string>>& kinds = std::nullopt);
std::optional<Json> missing_input_offer(const std::string& script, const std::string& project);
// The first steps of the chain, shared by both paths: missing engine files,
// TeX, foreign ABIs, unreadable folders and missing dependencies; nothing
// when none of them applies.
std::optional<WorkerError> classify_known(const std::string& message, const std::string& traceback,
                                          const Json& err_obj, const std::string& project, const std::string& python,
                                          const std::string& python_source);
// The facts of a worker's error object beyond code, message, traceback and
// the retry flag.
Json extra_of(const Json& err_obj);
// The last refinements of a classified failure, in order: the script's own
// output for an arguments error, an empty capture (`known` is the stem list
// the worker reported) explained, then the missing-data offer or the
// working-directory hint. `tail` is the log tail of the session.
void refine_worker_error(WorkerError& e, const Json& known, const std::string& tail, const std::string& project);
// The supervised path's classification of a failure given as fields.
WorkerError worker_error(const std::string& message, const std::string& code, const std::string& traceback,
                         const Json& extra, const std::string& project = "", const std::string& python = "");


// The unknown-stem error a render would give when the captured stems
// `known` lack `stem`, or nothing.
std::optional<WorkerError> missing_stem_error(const WorkerSession& session, const std::string& stem,
                                              const Json& known);
std::optional<Json> workdir_hint_of_build(const WorkerSession& session);
// The refusal of a request that reached a session the pool retired: it did
// not run, and the panel door retries it once on a fresh session.
WorkerError retired_session_error(const std::string& script_name);

}  // namespace quorvel::pool
