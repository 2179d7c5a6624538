// The trial run: ties output stems to a script by what the script really
// saves. The script runs once in a safe worker of the pool, which captures
// every figure under the name the script asked for without writing the
// file; the stems of that run are authoritative. Also the script inventory
// (every plausible `.py` file with a reason code), the registration of a
// successful run's outputs (conflicts, aliases, re-pointing) and the
// evidence whether a stem was ever captured or a script is linked.
//
// The worker pool lives in a later folder; it is reached through
// `PoolPort`, which the wiring fills. Nothing here publishes events or
// starts threads: a probe runs on its caller's thread.
#pragma once

#include "core/json.h"
#include "quorvel/project/common/scanbudget.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::probe {

namespace fs = std::filesystem;
using core::Json;

extern const std::vector<std::string> FALLBACK_ENTRIES;  // main, render, __main__

constexpr const char* ERROR_OUTSIDE = "script_path_outside_project";
constexpr const char* ERROR_NOT_FOUND = "script_not_found";
constexpr const char* ERROR_UNSUPPORTED = "unsupported_script_type";
constexpr const char* ERROR_FAILED = "script_probe_failed";
constexpr const char* ERROR_NO_FIGURE = "script_no_figure";
constexpr const char* ERROR_MISSING_DEPENDENCY = "missing_dependency";
constexpr const char* ERROR_TIMEOUT = "execution_timeout";
constexpr const char* ERROR_CANCELLED = "execution_cancelled";
constexpr const char* ERROR_INVALID_ENTRY = "invalid_entry";
constexpr const char* ERROR_STEM_CONFLICT = "multiple_stem_conflict";
constexpr const char* ERROR_REMAP_CHANGED = "input_remap_changed";
extern const std::vector<std::string> ENTRY_INDEPENDENT_CODES;

constexpr const char* REASON_REGISTERED = "registered";
constexpr const char* REASON_INFRASTRUCTURE = "infrastructure";
constexpr const char* REASON_UNPARSEABLE = "unparseable";
constexpr const char* REASON_NO_STATIC_OUTPUT = "no_static_output";
constexpr const char* REASON_DYNAMIC_STEMS = "dynamic_stems";
constexpr const char* REASON_STATIC_CANDIDATE = "static_candidate";

constexpr const char* OUTCOME_READY = "ready";
constexpr const char* OUTCOME_ERROR = "error";
constexpr const char* OUTCOME_CANCELLED = "cancelled";
constexpr const char* INPUT_FACTS_KEY = "input_facts";
constexpr const char* CANCELLED_MESSAGE = "试运行已取消";

// A worker failure as the pool classified it.
struct WorkerFailure {
  std::string code;
  std::string message;
  std::string traceback;
  std::string module;
  Json extra = Json::object();
  Json recovery_params = Json::object();
  std::optional<Json> missing_input;
  std::optional<Json> workdir_hint;
  std::string install_route;
  // For session_dead: the pool judged that the process died on its own
  // (not killed by the engine, the supervisor or a cancel).
  bool died_on_its_own = false;
  Json input_facts = nullptr;
};
class PoolFailure : public std::runtime_error {
 public:
  explicit PoolFailure(WorkerFailure f) : std::runtime_error(f.message), failure(std::move(f)) {}
  WorkerFailure failure;
};

// A worker session of the pool, opaque here.
using Worker = std::shared_ptr<void>;
// A run selection: null (no arguments) or {config_id, argv, sensitive}.
using RunSel = Json;
using WriteRoots = std::optional<std::vector<std::string>>;

struct BuildRequest {
  std::string script;
  fs::path project;
  std::string entry;
  RunSel run = nullptr;
  WriteRoots write_roots;
  // After each session acquisition, before the script runs; may throw
  // PoolFailure to fail the attempt.
  std::function<void(const Worker&)> before_build;
};
struct BuildOutcome {
  Worker worker;
  Json reply;  // stems, descriptors, timings, execution_id, probe_misses, ...
};

struct PoolPort {
  // Acquires and builds; throws PoolFailure.
  std::function<BuildOutcome(const BuildRequest&)> build;
  // Retires the sessions of exactly this key; `force`: hard-killed now and
  // live sessions whose first build has not finished are spared.
  std::function<void(const std::string& script, const fs::path& project, const RunSel& run, const WriteRoots& roots,
                     bool force)>
      retire;
  std::function<std::optional<bool>(const Worker&)> acquired_here;
  std::function<bool(const std::string& script, const fs::path& project, const Worker& expected, const RunSel& run,
                     const WriteRoots& roots)>
      force_cancel;
  std::function<void(const Worker&)> kill;
  std::function<std::optional<std::string>(const fs::path& project)> peek_python;
  std::function<std::optional<Json>(const std::string& script, const fs::path& project)> missing_input_offer;
  std::function<std::optional<Json>(const std::string& script, const fs::path& project, const Json& misses)>
      workdir_hint;
  std::function<Json(const Worker&)> last_input_facts;
  std::function<std::optional<long long>(const Worker&)> remap_generation;
  std::function<std::optional<fs::path>(const fs::path& project, const std::string& script, const WriteRoots& roots)>
      shadow_file;
  // Runs `block` under the landing guard of the input remap (the project's
  // mutex held throughout); throws http::RemapChanged when the project's
  // remap rules changed after the worker started.
  std::function<void(const fs::path& project, std::optional<long long> generation, const std::function<void()>& block)>
      remap_landing;
  // Inside the landing: marks the script (or one run configuration of it,
  // by its id) as registered under the remap rules now in force.
  std::function<void(const fs::path& project, const std::string& script, const std::string& config_id)>
      record_registration;
  // Dependency repair: the install offer for a missing module, and the
  // project's evidence of missing modules and external commands.
  std::function<std::optional<Json>(const fs::path& project, const std::string& script, const std::string& module,
                                    const Json& details)>
      dependency_repair;
  std::function<void(const fs::path& project, const std::string& module, const Json& offer)> note_missing_dependency;
  std::function<void(const fs::path& project, const Json& missing_command)> note_missing_command_of;
};
void set_pool_port(PoolPort port);
const PoolPort& pool_port();

// ---- Entries and the inventory ------------------------------------------

std::vector<std::string> entry_candidates(const fs::path& figures_dir, const std::string& script,
                                          const std::optional<fs::path>& source = std::nullopt,
                                          bool static_only = false);
// Whether a failed attempt justifies trying the next entry.
bool entry_retry_allowed(const WorkerFailure& failure);
// The probe error of a worker failure (records missing commands and
// dependencies in the project's evidence when a project is given).
Json map_worker_failure(const WorkerFailure& f, const std::string& entry, const fs::path& project);

Json inventory_entry(const fs::path& path, const fs::path& figures_dir, const std::set<std::string>& registered,
                     const Json& seen);
Json script_inventory(const fs::path& figures_dir, const std::optional<std::set<std::string>>& registered = std::nullopt);

// ---- The run --------------------------------------------------------------

struct ProbeOptions {
  std::optional<std::vector<std::string>> entries;
  std::function<bool()> should_cancel;
  RunSel run = nullptr;
  std::function<void(const Worker&, std::optional<bool> owned)> on_acquired;
  std::function<void(const Worker&, const std::string& execution_id)> on_built;
  WriteRoots write_roots;
};
Json probe(const fs::path& figures_dir, const std::string& script, const ProbeOptions& options = {});
std::string outcome_of(const Json& result);
// The task-diagnostic snapshot of one trial run; its `input` section is the
// projection of the run's input facts (absent when no question was asked).
// Throws std::logic_error for input facts while no projection is installed.
Json diagnostic_projection(const Json& result, const std::string& attempt_id, long argv_count,
                           const std::string& run_config, long long elapsed_ms, const Json& input_facts = nullptr);
// The script-input subsystem's projection of a run's input facts (nothing
// when no question was asked), installed by the engine's assembly.
void set_input_facts_projection(std::function<std::optional<Json>(const Json&)> projection);
bool input_facts_projection_installed();

// ---- Registration and evidence --------------------------------------------

using OnRegistered = std::function<void(const std::string& revision, const Json& config)>;
Json register_probed(const fs::path& figures_dir, const std::string& script, Json result,
                     const std::string& cost = "medium", const OnRegistered& on_registered = nullptr);
using RegisterResult = std::function<Json(const Json& result, const Worker& worker, const std::string& execution_id)>;
Json probe_and_register(const fs::path& figures_dir, const std::string& script, const std::string& cost,
                        const ProbeOptions& options, const RegisterResult& register_result = nullptr);

// stem -> owning script of the given stems that another script still on
// disk has registered.
Json live_stem_conflicts(const fs::path& figures_dir, const std::string& script, const std::vector<std::string>& stems);
// Path -> stem of the files the descriptors saved; contested paths left out.
std::optional<Json> descriptor_artifacts(const Json& descriptors);
// The aliased stem of a figure saved under a taken name: stem@scriptname,
// then -2, -3, ... while taken.
std::string aliased_stem(const std::string& stem, const std::string& script, const std::set<std::string>& taken);

// Where earlier captures are remembered (the runtime figure cache). The
// default knows none: evidence may under-report, never over-report.
struct CaptureEvidence {
  // The cache's entry names, or nothing when the root is missing or empty.
  std::function<std::optional<std::set<std::string>>()> list_root;
  // The entry name of (project, script, stem, configuration id), or nothing
  // for an invalid id.
  std::function<std::optional<std::string>(const fs::path& project, const std::string& script,
                                           const std::string& stem, const std::string& config_id)>
      slug;
  std::function<bool(const std::string& slug)> meta_valid;
  // The ids of every script's executable run configurations (a script
  // without any is absent), from one read of the store; throws for an
  // unreadable or newer store.
  std::function<std::map<std::string, std::vector<std::string>>(const fs::path& project)> configs;
};
void set_capture_evidence(CaptureEvidence evidence);
CaptureEvidence installed_capture_evidence();

using Charge = std::function<bool()>;
std::pair<std::set<std::string>, bool> captured_stems(const fs::path& figures_dir, const std::string& script,
                                                      const std::vector<std::string>& stems,
                                                      const std::optional<std::vector<std::string>>& configs = std::nullopt,
                                                      const Charge& charge = nullptr, bool stop_at_first = false);
bool was_captured(const fs::path& figures_dir, const std::string& script, const std::string& stem);

struct LinkedOptions {
  std::function<bool(const fs::path&)> isfile;
  std::function<bool(const std::string&)> stem_ok;
  std::function<bool()> stopped;
  Charge charge;
};
std::pair<std::set<std::string>, bool> linked_scan(const fs::path& figures_dir, const Json& stems_by_script,
                                                   const LinkedOptions& options = {});
std::set<std::string> linked_scripts(const fs::path& figures_dir, const Json& stems_by_script);

}  // namespace quorvel::probe
