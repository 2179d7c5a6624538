// What every worker session has, whichever process owns the worker: the
// options a session is made with, the watchdog budgets, the session base
// `WorkerSession` (folders, launch, build records, checked PNG reads,
// progress listeners) that the direct session and the supervised session
// derive from, the timing folds, and how the pool makes a supervised
// session.
#pragma once

#include "core/error.h"
#include "core/filestamp.h"
#include "core/json.h"
#include "core/process.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/workers/wire/worker_error.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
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

class ExecutionWatch;  // executionwatch.h
class WorkerSession;

// --------------------------------------------------------------- purpose

inline constexpr const char* PURPOSE_FOREGROUND = "foreground";
inline constexpr const char* PURPOSE_NEIGHBOUR = "neighbour";
inline constexpr const char* PURPOSE_PREWARM = "prewarm";
// The code of a build the user stopped while the script waited for input.
inline constexpr const char* SCRIPT_STOPPED = "script_stopped";
// The purposes a caller may request, in this order.
extern const std::vector<std::string> PURPOSES;

// The acquire purpose of the calling thread for the scope's life; throws
// std::invalid_argument ("unknown acquire purpose: X") for other values.
class AcquirePurpose {
 public:
  explicit AcquirePurpose(const std::string& purpose);
  ~AcquirePurpose();
  AcquirePurpose(const AcquirePurpose&) = delete;
  AcquirePurpose& operator=(const AcquirePurpose&) = delete;

 private:
  std::string previous_;
};
std::string current_purpose();
// Called by the sessions when a request really goes out: refreshes
// `last_used` for foreground work only.
void note_dispatch(WorkerSession& session);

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


struct WorkerOptions {
  std::string script_name;  // project-relative
  std::string figures_dir;  // project folder
  std::string entry = "__main__";
  std::optional<fs::path> base_dir;
  std::optional<Json> artifact_source;
  std::optional<execsetup::RunSelection> run;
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
  // Draw at the resolution of the script's own save of the figure (`dpi`
  // when the worker knows of none): what a file the script wrote is
  // compared with.
  bool script_dpi = false;
  // Set by export_detached: the worker may make the export in a copy of
  // itself that writes its reply to this pipe (answering at once with
  // {background_pid}).
  std::optional<std::string> result_fifo;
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

  // An export that no request waits for (a figure snapshot): the worker
  // may make it in a copy of itself, so that the session is free for the
  // next request as soon as that copy runs; this call then waits for the
  // copy's reply (within EXPORT_TIMEOUT, the copy killed after it) outside
  // the session. Where the worker cannot (a native session, no fork), the
  // export runs as export_ does. The same reply and errors as export_; a
  // copy that ends without a reply is a WorkerError `session_dead`.
  Json export_detached(const std::string& stem, const Json& patches, const std::string& path,
                       const std::string& fmt = "pdf", int dpi = 600, const ExportOptions& opts = {});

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

  // Figure snapshot captures of this session's live figure that are queued
  // or running: an evicted session is closed only once they are over (its
  // live figure is what they save), within `timeout_s`. Each queued capture
  // is over exactly once.
  void capture_queued();
  void capture_over();
  int captures_pending() const;
  // True when none remain.
  bool wait_for_captures(double timeout_s) const;

  // Read-only facts of the session.
  const std::string script_name, figures_dir, entry;
  const std::optional<Json> artifact_source;
  const std::optional<std::vector<std::string>> write_roots;
  const std::optional<execsetup::RunSelection> run;
  const bool execution_replaces_current;
  fs::path base, out_dir, sandbox, export_dir, log_path;
  std::string python, python_source;
  // The interpreter's environment generation, launch-context key and Conda
  // prefix state (empty outside a prefix) at this session's start, the
  // public facts of the Conda launcher that activates it (null for a direct
  // start), and the overlay laid over its environment (null for none) with
  // the overlay's generation key.
  std::string python_generation, launch_context, python_env_state;
  Json launcher_facts = nullptr;
  Json env_overlay = nullptr;
  std::string env_overlay_key;
  long long remap_generation = 0;
  std::optional<execsetup::ExecutionSetup> spec;
  ProgressListeners progress;
  std::mutex artifact_admission_lock;
  // Held by the input broker for the whole of a served build: a second
  // build of this session waits for the first, whose questions live in the
  // session's rendezvous folder.
  std::mutex inputs_serving_lock;
  // Held across every build and across a render together with the build it
  // starts (that build leaves the rendered stem for the render's own
  // publish): whoever holds it finds each stem of the output folder either
  // published by the latest build or render, or left from before the build
  // (see `build_publish_floor`), never a build whose render is still to come.
  std::recursive_timed_mutex figure_mu;
  // The preview ledger's sequence number when the build that made the
  // session built was sent: a stem whose usable generation is not above it
  // was published before that build (an earlier session's figure).
  std::atomic<long long> build_publish_floor{0};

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
  // The script file's stamp when it was last found to hold the source of
  // the last build, kept only once its times lay well in the past (core
  // `filestamp`); read and written under the pool lock.
  std::optional<core::FileStamp> build_source_signature;
  Json last_input_facts = nullptr, last_input_transcript = nullptr, script_input_policy = nullptr;
  // The transcript basis the input broker took when the build started
  // (null when none could be taken).
  Json transcript_basis = nullptr;
  // Taken when the session starts: the project's working-directory grant
  // and the script's data binding for the session's mode (null when it
  // could not be computed). The receipt of the latest successful build, in
  // its local record form (null before one), read and written under
  // `receipt_mu`.
  std::optional<Json> run_grant;
  Json run_binding = nullptr;
  mutable std::mutex receipt_mu;
  Json last_receipt = nullptr;
  std::atomic<double> last_used{0};
  std::atomic<bool> evicted{false};
  // Taken out of the pool to be closed (the project's or the script's
  // workers shut down): a request that reaches it afterwards is refused
  // before it runs, as for an evicted session.
  std::atomic<bool> retired{false};
  std::atomic<bool> background_only{false};
  std::atomic<double> lease_until{0};
  std::map<std::string, double> timings_ms;  // segments of the start
  // Pool bookkeeping of a supervised session: a forced close the supervisor
  // did not confirm (`fenced`) and a forced close in progress (`closing`).
  // A direct session never sets them.
  std::atomic<bool> fenced{false};
  std::atomic<bool> closing{false};
  // The user stopped the script while it waited for input (Stop in the
  // input dialog): the build it was running ends as `script_stopped`.
  std::atomic<bool> stopped_by_user{false};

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
  // Called inside the handler of a failed build: marks the session, notes
  // the script's last outcome (lastrun) unless the build never ran, and
  // rethrows the failure, as `script_stopped` when the user stopped it.
  [[noreturn]] void rethrow_build_failure();
  // A PNG path of a reply, checked to lie inside the output folder.
  fs::path checked_png(const Json& reply) const;
  // The arguments of a render and of an export request, the same on both
  // control planes.
  static Json render_args(const Json& patches, std::optional<int> preview_dpi, bool inline_svg);
  static Json export_args(const Json& patches, const std::string& path, const std::string& fmt, int dpi,
                          const ExportOptions& opts);
  // Runs `f` and adds its time to the named start segment.
  void timed(const char* segment, const std::function<void()>& f);
  // The worker's first reply says which process it is (`interpreter` of the
  // reply, or of its error object, given as `reply`): the kernel is asked
  // what that process runs (a member of the worker's process group only),
  // and the services judge whether what was recorded of the interpreter
  // still holds. Gives the judgement's error when it does not; nothing for
  // a reply that says nothing.
  std::optional<WorkerError> interpreter_said(const Json& reply);

 private:
  mutable std::mutex capture_mu_;
  mutable std::condition_variable capture_cv_;
  int captures_ = 0;
};

// The figure lock of a session, taken for one build or render, with how
// long that waited for it (another build or render of the same figure held
// it). The wait happens before the request reaches the session's queue, so
// it counts in the reply as queue wait and as part of the round trip.
class FigureHold {
 public:
  explicit FigureHold(WorkerSession& session);
  FigureHold(const FigureHold&) = delete;
  FigureHold& operator=(const FigureHold&) = delete;
  // Adds the wait to the reply's `queue_wait_ms` and `total_ms`.
  void count_in(Json& reply) const;

 private:
  std::chrono::steady_clock::time_point arrived_;
  std::lock_guard<std::recursive_timed_mutex> lock_;
  double waited_ms_;
};

// Sessions of this process with figure snapshot captures pending: the
// supervisor keeps room for them beyond the pool's own capacity.
int sessions_with_captures_pending();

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
std::function<std::optional<std::string>()> installed_zudiruz_path_probe();
std::optional<std::string> zudiruz_path();

}  // namespace quorvel::pool
