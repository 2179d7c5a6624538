// The worker pool: at most one resident worker session per pool key
// (project, script and optional variant segments), handed to every caller
// that runs or re-renders a script. It decides when a resident session is
// reused or rebuilt, derives the capacity from the available memory (or
// QUORVEL_MAX_ALIVE), evicts the least recently used sessions beyond it,
// keeps background work from displacing what the user looks at, and keeps
// the ledger of supervised sessions whose close is not yet confirmed.
//
// Beside the acquisition: builds with the one automatic environment switch,
// invalidation, forced cancellation, install exclusivity, shutdown of all
// sessions, one-shot sessions and the session cache, acquisition timings,
// the health record, and the prewarm throttle.
//
// What later subsystems decide for the pool (interpreter resolution,
// environment staleness, deciders, spawn gates, the working-directory gate,
// the project-environment switch, the supervisor client reset) is reached
// through `PoolHooks` and the hook registries; their defaults are the
// built-in runtime, nothing stale, no decider, no gate, no switch.
#pragma once

#include "quorvel/workers/session/worker_session.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/worker_services.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::pool {

using SessionPtr = std::shared_ptr<WorkerSession>;

// ------------------------------------------------------------- constants

inline constexpr int MIN_ALIVE = 3;
inline constexpr int MAX_ALIVE_CEILING = 8;
inline constexpr long long SESSION_MEMORY_ESTIMATE = 524288000;
inline constexpr double MEMORY_SAFETY_FACTOR = 0.5;
inline constexpr const char* MAX_ALIVE_ENV = "QUORVEL_MAX_ALIVE";
inline constexpr int MAX_ALIVE_ENV_LIMIT = 64;
inline constexpr double MAX_ALIVE_REFRESH = 60;
inline constexpr int MAX_ALIVE_HYSTERESIS = 2;
inline constexpr double ACQUIRE_LEASE = 30;


inline constexpr const char* PROJECT_ENV_ALREADY_ATTEMPTED = "project_env_already_attempted";

inline constexpr long long ENGINE_CACHE_MAX_BYTES = 1073741824;
inline constexpr int ENGINE_CACHE_KEEP = 40;
inline constexpr double PRUNE_INTERVAL = 3600;

// ------------------------------------------------------------------ keys

// A pool key: project identity, script, then the optional artifact, run
// and write-roots segments in that order.
using WorkerKey = std::vector<std::string>;

// The project identity of a figures folder: home mark expanded, absolute,
// links resolved (the text as given when that fails), lower-cased on a
// case-insensitive volume.
std::string norm_dir(const std::string& figures_dir);
// The identity of a selected-artifact context: the SHA-256 of its
// canonical JSON text; throws WorkerError artifact_source_unavailable for
// a context that is not an object.
std::string artifact_identity(const Json& artifact_source);
WorkerKey worker_key(const std::string& script_name, const std::string& figures_dir,
                     const std::optional<Json>& artifact_source = std::nullopt,
                     const std::optional<execsetup::RunSelection>& run = std::nullopt,
                     const std::optional<std::vector<std::string>>& write_roots = std::nullopt);
// One text for a key (segments joined by NUL), as the project watcher's
// targets carry it.
std::string key_text(const WorkerKey& key);

// -------------------------------------------------------------- capacity

// The pure formula: 3 without a usable memory figure, else the sessions
// that fit into half of (available + live × 500 MiB), clamped to 3..8.
int cap_from_available(std::optional<long long> available_bytes, long long live_sessions);
// The session limit: QUORVEL_MAX_ALIVE (clamped 1..64) or the cached
// memory-derived capacity with its hysteresis. Never call it under the
// pool lock.
int max_alive();
// Where max_alive reads memory (default: host sysprobe) and the clock;
// tests replace them. Also drops the cached value.
void set_memory_probe(std::function<std::optional<long long>()> probe);
void reset_capacity_cache();


// ----------------------------------------------------------- acquisition

struct AcquireArgs {
  std::string script_name;
  std::string figures_dir;
  std::string entry = "__main__";
  std::optional<Json> artifact_source;
  std::optional<execsetup::RunSelection> run;
  Json pinned = nullptr;  // an environment decision; counts when it pins
  std::optional<std::vector<std::string>> write_roots;
};

struct Acquired {
  SessionPtr session;
  bool created = false;  // true for the one call that installed it
};

// Finds the key's current session or starts one. Throws WorkerError.
Acquired acquire(const AcquireArgs& args);
// acquire without a pinned decision.
SessionPtr get(const AcquireArgs& args);
// The live session of a key right now, or nothing; starts nothing.
SessionPtr peek(const std::string& script_name, const std::string& figures_dir,
                const std::optional<execsetup::RunSelection>& run = std::nullopt,
                const std::optional<Json>& artifact_source = std::nullopt,
                const std::optional<std::vector<std::string>>& write_roots = std::nullopt);
// `created` of this thread's latest acquisition when it returned `session`.
std::optional<bool> acquired_here(const SessionPtr& session);
bool is_fenced(const WorkerSession& session);
int alive_count();

// ------------------------------------------------------ hooks and seams

// An environment decision is a JSON record {python, source, generation,
// launch_context, env_overlay, adopted, rejected}; it pins when `python`
// is a non-empty text.
bool decision_pins(const Json& decision);

struct PoolHooks {
  // The wanted interpreter of (project, script); throws WorkerError
  // (no_worker_python and the like). Default: the built-in runtime.
  std::function<ResolvedInterpreter(const std::string& project, const std::string& script)> resolve_worker_python;
  // Whether two interpreter paths are the same interpreter.
  std::function<bool(const std::string& a, const std::string& b)> same_python;
  // Whether a decision still matches its own interpreter / a live session.
  std::function<bool(const Json& decision)> decision_matches;
  std::function<bool(const Json& decision, const WorkerSession& session)> decision_matches_worker;
  // Whether a live session's environment changed under it.
  std::function<bool(const WorkerSession& session)> generation_stale;
  // Whether the overlay that would now apply differs from the session's.
  std::function<bool(const WorkerSession& session, const std::string& python)> overlay_changed;
  // The project's current input-remap generation.
  std::function<long long(const std::string& project)> remap_generation;
  // The working-directory gate; throws WorkerError
  // workdir_confirmation_required with its confirmation payload.
  std::function<void(const std::string& project, const std::string& script)> workdir_gate;
  // Whether the working directory would need the user's confirmation.
  std::function<bool(const std::string& project, const std::string& script)> workdir_needs_confirmation;
  // Captures a Conda activation before the lock (nothing to do by default).
  std::function<void(const std::string& python)> prewarm_launcher;
  // The automatic switch to the project's environment; the outcome record.
  std::function<Json(const std::string& project, const std::string& script, const std::string& module)>
      try_project_env;
  // Pins the decision's interpreter for resolutions of the project on this
  // thread while the returned guard lives (nothing by default).
  std::function<std::shared_ptr<void>(const std::string& project, const Json& decision)> pin_scope;
  // Resets the supervisor client at engine exit.
  std::function<void()> reset_supervisor_client;
};
// The hooks in force (defaults filled in) and the way to replace them;
// empty members keep their defaults.
PoolHooks pool_hooks();
void set_pool_hooks(PoolHooks hooks);

using SpawnGate = std::function<void(const std::string& project, const std::string& script)>;
using EnvironmentDecider = std::function<Json(const std::string& project, const std::string& script)>;
using EnvironmentPrefetch =
    std::function<std::function<void()>(const std::string& project, const std::string& script)>;
using NoopCheck = std::function<bool(const std::string& project, const std::string& script)>;
using ColdAcquireObserver = std::function<void(const std::string& project, const std::string& script)>;
// Registrations return an id for unregistering (tests, reloads).
int register_spawn_gate(SpawnGate gate);
int register_environment_decider(EnvironmentDecider decider);
int register_environment_prefetch(EnvironmentPrefetch prefetch);
int register_environment_noop_check(NoopCheck check);
void unregister_hook(int id);
// How many of each are registered, and whether the cold-acquire observer is set.
struct HookCounts {
  size_t gates = 0, deciders = 0, prefetchers = 0, noop_checks = 0;
  bool cold_acquire_observer = false;
};
HookCounts hook_counts();
// The project watcher's observer; an empty function clears it.
void set_cold_acquire_observer(ColdAcquireObserver observer);
// True when at least one no-op check is registered and all say true.
bool environment_decision_is_noop(const std::string& project, const std::string& script);

// ---------------------------------------------------------------- builds

struct BuildArgs {
  std::string script_name;
  std::string figures_dir;
  std::string entry = "__main__";
  bool allow_project_env = true;
  std::optional<execsetup::RunSelection> run;
  std::optional<std::vector<std::string>> write_roots;
  Json pinned = nullptr;  // build_owned only
  std::function<void(const SessionPtr&)> before_build;
  std::function<void()> before_retry;
  std::function<void(const SessionPtr&, bool created)> on_acquired;
};
struct BuildResult {
  SessionPtr session;
  Json reply;
  bool created = false;
};
BuildResult build(const BuildArgs& args);
BuildResult build_owned(const BuildArgs& args);
// missing_dependency whose install route is not unsupported_platform.
bool should_try_project_env(const WorkerError& error);
// The switch outcome {ok, code, module, ...}.
Json try_project_env(const std::string& project, const std::string& script, const std::string& module);

// ---------------------------------------------------- invalidation, exit

// One pool instance: key, the very session object, its generation.
struct WorkerTarget {
  WorkerKey key;
  SessionPtr worker;
  std::optional<long long> generation;
};
std::vector<WorkerTarget> invalidation_targets(const std::optional<std::string>& script_name,
                                               const std::string& figures_dir);
// The live sessions of the table that replace the current figure of one
// owner (a safe description with this project root, script and run
// configuration, whatever source artifact they render), each with its
// execution markers read (executionwatch.h). Acquires and builds nothing;
// the files are read outside the pool lock.
std::vector<SessionPtr> refresh_owner_execution(const std::string& project_root, const std::string& script,
                                                const std::optional<execsetup::RunSelection>& run);

struct InvalidateOptions {
  std::optional<std::string> figures_dir;  // nothing: the script in every project
  std::optional<execsetup::RunSelection> run;
  bool only_run = false;
  bool force = false;
  bool spare_unbuilt = false;
  // Spares a session whose last build ran the very bytes the script holds
  // now: a change that was put back (or an edit made twice) leaves it
  // current.
  bool spare_current_source = false;
  std::optional<std::vector<WorkerTarget>> targets;
  std::optional<std::vector<WorkerTarget>> preserve;
  std::optional<std::vector<std::string>> write_roots;
};
void invalidate(const std::string& script_name, const InvalidateOptions& options = {});
void invalidate_project(const std::string& figures_dir,
                        const std::optional<std::vector<WorkerTarget>>& targets = std::nullopt);
bool force_cancel(const std::string& script_name, const std::string& figures_dir,
                  const std::optional<Json>& artifact_source = std::nullopt, const SessionPtr& expected_worker = nullptr,
                  const std::optional<execsetup::RunSelection>& run = std::nullopt,
                  const std::optional<std::vector<std::string>>& write_roots = std::nullopt);
bool force_cancel_input(const std::string& rendezvous_folder, const std::string& figures_dir);
int shutdown_workers_using(const std::string& python);
int safe_workers_using(const std::string& python);
// The lease table's mutating scope for an environment; with an interpreter
// and `shutdown`, its sessions are retired first.
class MutatingEnvironment {
 public:
  MutatingEnvironment(const std::string& key, const std::optional<std::string>& python = std::nullopt,
                      bool shutdown = true);
  ~MutatingEnvironment();
  MutatingEnvironment(const MutatingEnvironment&) = delete;
  MutatingEnvironment& operator=(const MutatingEnvironment&) = delete;

 private:
  std::unique_ptr<struct MutatingState> state_;
};
// Shuts down the sessions of one project or of all; with `wait`, every
// session is confirmed gone (forced after 10 s) before it returns.
void shutdown_all(const std::optional<std::string>& figures_dir = std::nullopt, bool wait = false);

// Retirement ledger size and the table's sessions by control plane:
// {selected, path, sessions}.
Json control_plane();
std::string control_plane_of(const WorkerSession& session);

// ------------------------------------------------------- one-shot, cache

struct OneShotArgs {
  std::string script_name;
  std::string figures_dir;
  std::string entry = "__main__";
  Json script_inputs = nullptr;
  std::optional<Json> artifact_source;
  std::optional<execsetup::RunSelection> run;
  Json pinned = nullptr;
  std::optional<std::vector<std::string>> write_roots;
  std::optional<std::vector<std::string>> isolate_writes;
};
// A session outside the table, in a directory of its own; the caller must
// discard it.
SessionPtr one_shot(const OneShotArgs& args);
// Shuts it down, deletes its directory; never throws.
void discard(const SessionPtr& session);
// Removes the oldest idle session directories beyond the budgets; the
// number removed. Never throws.
int prune_engine_cache(long long max_bytes = ENGINE_CACHE_MAX_BYTES, int keep = ENGINE_CACHE_KEEP);
std::string cache_digest(const std::string& figures_dir);
std::string cache_slug(const std::string& project_identity, const std::string& script_name);
fs::path worker_base(const std::string& figures_dir, const std::string& script_name,
                     const std::optional<Json>& artifact_source = std::nullopt,
                     const std::optional<execsetup::RunSelection>& run = std::nullopt,
                     const std::optional<std::vector<std::string>>& write_roots = std::nullopt);
std::string script_sha1(const std::string& figures_dir, const std::string& script_name);

// ------------------------------------------------------- timings, health

extern const std::vector<std::string> ACQUIRE_SEGMENTS;
// Adds its elapsed time to `name` in this thread's running acquisition.
class Segment {
 public:
  explicit Segment(std::string name);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

 private:
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};
// Wraps a probe so that each of its calls is timed as a segment `name` of
// the running acquisition; callers call it only when a cache missed.
template <typename F>
auto timed_probe(std::string name, F probe) {
  return [name = std::move(name), probe = std::move(probe)](auto&&... args) {
    Segment seg(name);
    return probe(std::forward<decltype(args)>(args)...);
  };
}
long long acquire_mark();
// The segments (0.1 ms) of this thread's last acquisition when it finished
// after `mark` and returned `session`; an empty object otherwise.
Json acquire_timings(long long mark, const SessionPtr& session);
// {max_alive, alive, pending_retirements, lock_busy, sessions_created,
//  lru_evictions, recent_cold_starts}.
Json health_snapshot();
// Runs independent probes side by side; results in argument order, the
// earliest failure in argument order rethrown.
void run_probes_concurrently(const std::vector<std::function<void()>>& tasks);
std::string stem_patch_hash(const WorkerSession& session, const std::string& stem);

// --------------------------------------------------------------- prewarm

inline constexpr const char* PREWARM_STARTED = "started";
inline constexpr const char* PREWARM_ALREADY = "already";
inline constexpr const char* PREWARM_BUSY = "busy";
inline constexpr const char* PREWARM_FOREGROUND = "foreground_busy";
inline constexpr const char* PREWARM_POOL_FULL = "pool_full";

// Throttles background prewarms: each (project, panel) once per process,
// one at a time, never while a foreground acquisition runs, never when the
// pool has no room.
class Prewarmer {
 public:
  // Marks a foreground acquisition in progress for the scope's life.
  class Foreground {
   public:
    explicit Foreground(Prewarmer& p);
    ~Foreground();
    Foreground(const Foreground&) = delete;
    Foreground& operator=(const Foreground&) = delete;

   private:
    Prewarmer& p_;
  };
  // A status word; `work` runs on the thread quorvel-prewarm.
  std::string request(const std::string& project, const std::string& panel, std::function<void()> work, int alive,
                      int cap);
  // Waits for the running prewarm to end (tests, shutdown).
  void join();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::pair<std::string, std::string>> attempted_;
  bool running_ = false;
  int foreground_ = 0;
};
Prewarmer& prewarmer();
// Acquires (project, script) under the purpose prewarm; starts no build.
SessionPtr prewarm(const AcquireArgs& args);

// ------------------------------------------------------------ test seams

// Drops every session without shutting it down, clears the ledger, the
// counters and the health record (tests only).
void reset_for_tests();
// How long a retired direct session may take to shut down gracefully
// before it is killed (10 s by default).
void set_retire_grace_for_tests(double seconds);
// How far in the past a script's file times must lie before their stat
// stands for bytes found equal to the build's source (2 s by default).
void set_source_settle_for_tests(double seconds);
// Makes the cached capacity old, so that the next max_alive recomputes it
// (with its hysteresis).
void expire_capacity_cache();
// Called by the cache prune after it measured the idle folders and before
// it renames the chosen ones.
void set_prune_pause_for_tests(std::function<void()> pause);

// Runs `block` under the project's remap lock when every given generation
// is still the project's current remap generation; throws RemapChanged
// otherwise (a missing generation is not checked).
void remap_landing(const fs::path& project, const std::vector<std::optional<long long>>& generations,
                  const std::function<void()>& block);

}  // namespace quorvel::pool
