// Worker sessions the engine drives itself, and everything that crosses
// the worker protocol v1 pipe on the engine side: the one envelope
// producer, the direct session `EngineWorker` (start, build, render,
// export, PNGs, shutdown, silence watchdog, exit report), the session log
// with its generations and tails, and `WorkerError` with the
// classification of worker failures into what a user can act on.
//
// What other modules decide (interpreter resolution, launch environment,
// working-directory mode, input broker, data-path offers, TeX facts,
// project tokens) is reached through `Services`; its
// defaults are the built-in runtime, the runtime's child environment, the
// sandbox working folder and no offers.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "core/process.h"
#include "quorvel/workers/execspec.h"

#include <atomic>
#include <chrono>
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
using core::Environment;
using core::Json;

// ----------------------------------------------------------------- protocol

inline constexpr int PROTOCOL_VERSION = 1;
// The wire name of an engine command ("override" goes out as "render").
std::string wire_name(const std::string& cmd);
// The request envelope of a command object {cmd, stem?, args...}. Throws
// std::invalid_argument for an object without `cmd`.
Json build_envelope(const Json& command, long long generation = 0, long long revision = 0);

// ---------------------------------------------------------------- constants

inline constexpr double REQUEST_TIMEOUT = 300;
inline constexpr double EXPORT_TIMEOUT = 600;
inline constexpr double BUILD_HARD_TIMEOUT = 14400;
inline constexpr double BUILD_IDLE_TIMEOUT = 1200;
inline constexpr double SHUTDOWN_TIMEOUT = 5;
inline constexpr double PROGRESS_POLL = 2;
inline constexpr double PROGRESS_EMIT_INTERVAL = 5;  // least time between two progress emissions
inline constexpr double SHUTDOWN_JOIN_TIMEOUT = 10;
inline constexpr double REAP_TIMEOUT = 5;
inline constexpr double TOUCH_INTERVAL = 60;
inline constexpr int FATAL_TAIL_LINES = 120;
inline constexpr double EXIT_GRACE = 1.5;
inline constexpr const char* LOG_GENERATION_FILE = "worker.log.start";
inline constexpr size_t LOCAL_TRACEBACK_LIMIT = 20000;
// A PNG path answered by a worker that does not lie inside its session's
// output folder when it is read.
inline constexpr const char* OUTPUT_OUTSIDE_SESSION = "worker_output_outside_session";

// The watchdog budgets in force; tests shorten them.
struct Budgets {
  double build_idle_s = BUILD_IDLE_TIMEOUT;
  double build_hard_s = BUILD_HARD_TIMEOUT;
  double progress_poll_s = PROGRESS_POLL;
};
Budgets budgets();
void set_budgets(const Budgets& b);

extern const std::vector<std::string> INPUT_ERROR_CODES;
inline constexpr const char* ARGUMENTS_ERROR_CODE = "script_needs_arguments";
extern const std::vector<std::string> ERROR_CODES;
extern const std::vector<std::string> HINT_CODES;
extern const std::vector<std::string> INSTALL_ROUTES;

// -------------------------------------------------------------- WorkerError

class WorkerError : public Error {
 public:
  WorkerError(const std::string& message, std::string traceback_text = "", const std::string& code = "",
              std::string module = "", std::string script_name = "", Json extra = Json::object());
  std::string traceback_text;
  std::string module;
  std::string script_name;
  std::string python_source;
  Json extra = Json::object();
  std::optional<Json> missing_input;
  std::optional<Json> workdir_hint;
  std::string install_route;
  std::string engine_module;
};

// -------------------------------------------------------------- exit report

struct ExitReport {
  std::optional<long long> code;
  std::optional<long long> signal;
  bool lingered = false;
  Json to_json() const;
};
std::optional<ExitReport> exit_report(core::Process& process, double grace = EXIT_GRACE);
std::string describe_exit(const std::optional<ExitReport>& report, bool windows = false);
bool exited_on_its_own(const std::optional<ExitReport>& report, bool windows = false);
std::string session_dead_message(const std::optional<ExitReport>& report, const std::string& tail,
                                 const std::string& log_path);

// ------------------------------------------------------------- session log

fs::path engine_cache_dir();  // cache/engine in the data folder
long long start_log_generation(const fs::path& log_path);
long long log_generation_start(const fs::path& log_path);
std::optional<fs::path> contained_log(const fs::path& path, const std::optional<fs::path>& root = std::nullopt);
long long log_size(const fs::path& path);
std::string log_tail_from(const fs::path& path, long long offset, int n = 30);
// Text decoded as UTF-8 with every invalid byte replaced by U+FFFD.
std::string utf8_replace(std::string_view bytes);

// ------------------------------------------------------------ services

class WorkerSession;
class ExecutionWatch;  // executionwatch.h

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
  // The complete process environment (interpreter, child environment, built-in flag).
  std::function<std::optional<Environment>(const std::string&, const std::optional<Environment>&, bool)> launch_env;
  // The working-directory mode of a script (project, script).
  std::function<std::string(const std::string&, const std::string&)> workdir_mode;
  // Data-path remap rules with their generation (project).
  std::function<std::pair<long long, Json>(const std::string&)> remap_snapshot;
  std::function<void(const std::string&)> forget_python_verdict;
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
};
// The services in force (defaults filled in) and the way to replace them.
const Services& services();
void set_services(const Services& s);
Services default_services();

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
std::optional<Json> workdir_hint_for(const std::string& script, const std::string& project, const Json& misses,
                                     const Json& enoent = nullptr,
                                     const std::optional<std::set<std::string>>& kinds = std::nullopt);
std::optional<Json> missing_input_offer(const std::string& script, const std::string& project);
// The last refinements of a classified failure, in order: the script's own
// output for an arguments error, an empty capture (`known` is the stem list
// the worker reported) explained, then the missing-data offer or the
// working-directory hint. `tail` is the log tail of the session.
void refine_worker_error(WorkerError& e, const Json& known, const std::string& tail, const std::string& project);
// The supervised path's classification of a failure given as fields.
WorkerError worker_error(const std::string& message, const std::string& code, const std::string& traceback,
                         const Json& extra, const std::string& project = "", const std::string& python = "");

// -------------------------------------------------------------- timings

void merge_timings(Json& reply, double queue_wait_ms, double total_ms);
// Adds the timings of the build a request ran first (its reply) to the
// request's reply.
void fold_build_timings(Json& reply, const std::optional<Json>& build_reply);

// Build progress fan-out: listeners hear of log growth at most every 5 s.
// Growth nobody listens to is not an emission, so a request that starts
// listening hears of the next growth at once.
class ProgressListeners {
 public:
  using Listener = std::function<void(double)>;
  int add(Listener l);
  void remove(int id);
  // `now` is monotonic seconds (steady clock); callbacks receive it.
  void note_growth(double now);
  void note_growth();

 private:
  std::mutex mu_;
  std::vector<std::pair<int, Listener>> listeners_;
  int next_ = 1;
  double last_ = -1e18;
};

// ---------------------------------------------------------- EngineWorker

struct WorkerOptions {
  std::string script_name;  // project-relative
  std::string figures_dir;  // project folder
  std::string entry = "__main__";
  std::optional<fs::path> base_dir;
  std::optional<Json> artifact_source;
  std::optional<execspec::RunSelection> run;
  Json pinned = nullptr;  // an environment decision
  std::optional<std::vector<std::string>> write_roots;
  long long generation = 1;
  // Whether the session's executions replace the project's current figure;
  // unset: true exactly when no base folder is given (a one-shot session
  // brings its own folder). The pool sets it for its own folders.
  std::optional<bool> execution_replaces_current;
};

struct ExportOptions {
  std::optional<std::string> svg_path;
  bool require_built = false;
  bool snapshot_only = false;
  std::optional<std::string> svg_fonttype;
  std::optional<std::string> svg_text_path;
};

// What both session kinds compute before their worker starts, so that the
// supervised and the direct session start the very same command line.
struct WorkerLaunch {
  std::optional<Environment> child;  // the child environment (worker_env on the engine's own)
  std::optional<Environment> delta;  // worker_env on an empty base: what the description carries
  bool bundled = false;              // the built-in render runtime
  std::vector<std::string> argv;     // the worker command line
};

// What every worker session has, whichever process owns the worker: the
// direct session `EngineWorker` drives its child itself, the supervised
// session (`ZudiruzWorker`) goes through `quorvel-zudiruz`. The pool and the
// routes see only this surface, so the control plane is invisible to them.
class WorkerSession {
 public:
  explicit WorkerSession(const WorkerOptions& options);
  virtual ~WorkerSession();
  WorkerSession(const WorkerSession&) = delete;
  WorkerSession& operator=(const WorkerSession&) = delete;

  // "python" for a direct session, "zudiruz" for a supervised one.
  virtual const char* control_plane() const = 0;
  virtual bool alive() = 0;
  virtual std::optional<long long> child_pid() const = 0;
  virtual Json ensure_built() = 0;
  virtual Json override(const std::string& stem, const Json& patches, std::optional<int> preview_dpi = std::nullopt,
                        bool inline_svg = false) = 0;
  virtual Json export_(const std::string& stem, const Json& patches, const std::string& path,
                       const std::string& fmt = "pdf", int dpi = 600, const ExportOptions& opts = {}) = 0;
  // PNG paths, checked to lie inside the output folder.
  virtual fs::path render_png(const std::string& stem, int width_px) = 0;
  virtual fs::path preview_png(const std::string& stem, const Json& patches, int width_px,
                               const std::string& tag) = 0;
  virtual Json preview_png_snapshot(const std::string& stem, const Json& patches, int width_px) = 0;
  // True when the worker is known to be gone (a direct session always is
  // after these return; a supervised one when the supervisor confirmed it).
  virtual bool shutdown() = 0;
  virtual bool force_kill() = 0;
  virtual std::string log_tail(int n = 30) const = 0;

  // The usable SVG preview of a stem in the output folder.
  fs::path svg_path(const std::string& stem) const;
  // The bytes of a PNG the worker wrote, read only when the file, as
  // opened, lies inside this session's output folder.
  std::string read_png(const fs::path& path) const;
  // After a render: the next revision and the patch hashes of the stem.
  void note_rendered(const std::string& stem, const Json& patches);
  // Before an export: refuses when the export needs a built session that
  // is not, else builds when needed; the build's reply when one ran.
  std::optional<Json> build_for_export(const ExportOptions& opts);

  // Read-only facts of the session.
  const std::string script_name, figures_dir, entry;
  const std::optional<Json> artifact_source;
  const std::optional<std::vector<std::string>> write_roots;
  const std::optional<execspec::RunSelection> run;
  const bool execution_replaces_current;
  fs::path base, out_dir, sandbox, export_dir, log_path;
  std::string python, python_source;
  long long remap_generation = 0;
  std::optional<execspec::ExecutionSpec> spec;
  ProgressListeners progress;
  std::mutex artifact_admission_lock;

  // State, written under the session lock.
  std::atomic<long long> rev{0};
  const long long generation;
  std::string script_sha1;
  std::string last_patch_hash;
  std::map<std::string, std::string> last_patch_hash_by_stem;
  std::atomic<bool> built{false};
  std::atomic<bool> build_failed{false};
  Json last_build_descriptors = Json::array();
  Json last_build_pdf_pages = Json::array();
  std::optional<Json> last_build_runtime;
  std::optional<std::string> last_build_execution_id;
  std::optional<Json> last_build_probe_misses;
  Json last_build_artifact_probe = nullptr;
  Json last_build_script_inputs = Json::array();
  std::optional<std::string> last_build_source_sha256;
  Json last_input_facts = nullptr, last_input_transcript = nullptr, script_input_policy = nullptr;
  std::atomic<double> last_used{0};
  std::atomic<bool> evicted{false};
  std::atomic<bool> background_only{false};
  std::atomic<double> lease_until{0};
  std::map<std::string, double> timings_ms;  // segments of the start
  // Pool bookkeeping of a supervised session: a forced close the supervisor
  // did not confirm (`fenced`) and a forced close in progress (`closing`).
  // A direct session never sets them.
  std::atomic<bool> fenced{false};
  std::atomic<bool> closing{false};

  // Execution facts (executionwatch.h), guarded by `execution_mu`: the
  // watches of the requests in flight by key, the latest recorded execution
  // and whether a dispatch may have run the user's code unobserved (with the
  // send time of the latest such dispatch). Read them with execution_facts().
  std::recursive_mutex execution_mu;
  std::map<std::string, ExecutionWatch*> execution_watches;
  std::optional<std::string> execution_id;
  long long execution_started_ns = 0;
  bool execution_observation_unknown = false;
  long long execution_unknown_started_ns = 0;

 protected:
  // The session folder with its subfolders, the script digest and
  // `last_used`. Throws WorkerError for a malformed artifact context.
  void prepare_folders(const WorkerOptions& options);
  // The interpreter, child environment, remap snapshot, execution
  // description (`spec`) and the worker command line.
  WorkerLaunch prepare_launch(const WorkerOptions& options);
  // Keeps the records of a successful build reply (descriptors, PDF pages,
  // runtime report, probe misses, inputs, source digest), tells the input
  // broker, and resets the patch-hash records.
  void record_build(const Json& reply);
  // A PNG path of a reply, checked to lie inside the output folder.
  fs::path checked_png(const Json& reply) const;
  // The arguments of a render and of an export request, the same on both
  // control planes.
  static Json render_args(const Json& patches, std::optional<int> preview_dpi, bool inline_svg);
  static Json export_args(const Json& patches, const std::string& path, const std::string& fmt, int dpi,
                          const ExportOptions& opts);
  // Runs `f` and adds its time to the named start segment.
  void timed(const char* segment, const std::function<void()>& f);
};

// A supervised session cannot be made here (no supervisor, an interpreter
// it cannot start); the pool then starts a direct session instead.
class ZudiruzUnavailable : public Error {
 public:
  explicit ZudiruzUnavailable(const std::string& message) : Error("zudiruz_unavailable", message, 503) {}
};

// How the pool makes a supervised session: the worker options plus extra
// environment entries for the spawn. Empty when no supervisor is installed;
// the factory throws ZudiruzUnavailable (or a WorkerError) when it cannot.
using SupervisedFactory = std::function<std::shared_ptr<WorkerSession>(
    const WorkerOptions& options, const std::map<std::string, std::string>& extra_env)>;
void set_supervised_factory(SupervisedFactory factory);
SupervisedFactory supervised_factory();
// The supervisor program in use, when one was found.
void set_zudiruz_path_probe(std::function<std::optional<std::string>()> probe);
std::optional<std::string> zudiruz_path();

class EngineWorker : public WorkerSession {
 public:
  // Starts the worker process; throws WorkerError or std::system_error.
  explicit EngineWorker(WorkerOptions options);
  ~EngineWorker() override;

  const char* control_plane() const override { return "python"; }
  bool alive() override;
  std::optional<long long> child_pid() const override;
  Json request(Json command, std::optional<double> timeout_s = std::nullopt);
  Json ensure_built() override;
  Json override(const std::string& stem, const Json& patches, std::optional<int> preview_dpi = std::nullopt,
                bool inline_svg = false) override;
  Json export_(const std::string& stem, const Json& patches, const std::string& path, const std::string& fmt = "pdf",
               int dpi = 600, const ExportOptions& opts = {}) override;
  fs::path render_png(const std::string& stem, int width_px) override;
  fs::path preview_png(const std::string& stem, const Json& patches, int width_px, const std::string& tag) override;
  Json preview_png_snapshot(const std::string& stem, const Json& patches, int width_px) override;
  bool shutdown() override;
  bool force_kill() override;
  std::string log_tail(int n = 30) const override;

 private:
  enum class Read { Line, Dead, Timeout };
  Json send_request(Json command, const std::string& cmd, std::optional<double> timeout_s, ExecutionWatch& watch);
  Read read_reply(std::string& line, double budget, std::optional<double> idle, double& waited, double& silence);
  WorkerError timeout_error(const std::string& cmd, double waited, double silence) const;
  WorkerError error_of(const Json& reply);
  WorkerError refine(WorkerError e, const Json& err_obj, const Json& reply);
  void kill_now();
  void terminate_and_reap(bool graceful);
  void close_handles();
  void touch();
  bool process_alive();

  std::mutex lock_;       // the session lock: one request at a time
  std::mutex proc_mu_;    // guards the process object's wait and kill
  std::optional<core::Process> proc_;
  std::unique_ptr<core::LineReader> reader_;
  int log_fd_ = -1;
  long long log_offset_ = 0;
  double last_touch_ = 0;
  std::atomic<bool> dead_{false};
};

// The unknown-stem error a render would give when the captured stems
// `known` lack `stem`, or nothing.
std::optional<WorkerError> missing_stem_error(const WorkerSession& session, const std::string& stem,
                                              const Json& known);
std::optional<Json> workdir_hint_of_build(const WorkerSession& session);

}  // namespace quorvel::pool
