// Notices changes in an open project's folder and hands them on. Every
// interval it takes a light snapshot of the tree (scripts, registry files
// and assets, each with its stamp: size, modification and change times,
// inode, device) and compares it with the previous one: an edit that keeps
// the size and the modification time still moves the change time. A script
// whose stamp has not yet settled (a file system with coarse times may keep
// two edits under one stamp) is also read, and its bytes decide (core
// `filestamp`, the check a resident worker makes of its own script's
// source); a settled stamp is never read past. Changes are collected into a
// batch that goes out after a quiet time or when it has waited too long;
// a batch invalidates the workers of changed registered scripts (all of the
// project's workers for a shared style module), asks for one refresh with
// the changed paths and reports the changed registered scripts that still
// exist. It never merges the registry or publishes events itself: the
// callbacks of its sink do. One polling thread per open project.
#pragma once

#include "core/filestamp.h"
#include "core/json.h"
#include "quorvel/project/open/project_refresh.h"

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

namespace quorvel::project_watch {

namespace fs = std::filesystem;
using core::Json;
using project_refresh::ProjectRef;

inline constexpr double DEFAULT_INTERVAL = 2.0;   // seconds between polls
inline constexpr double DEFAULT_DEBOUNCE = 0.5;   // quiet time before a batch goes out
inline constexpr double DEFAULT_MAX_BATCH = 5.0;  // longest wait of a batch under steady changes
extern const std::vector<std::string> REGISTRY_NAMES;  // current name, legacy name
inline constexpr const char* LOGGER = "quorvel.watch";

// Whether a script is a shared style module (its file name begins with
// `paper_style`).
bool is_style_module(const std::string& script_key);

// A file's stamp (core `filestamp`); a file that cannot be stat'ed has none
// and counts as absent.
using Signature = core::FileStamp;

using SignatureMap = std::map<std::string, Signature>;
struct Snapshot {
  SignatureMap scripts;   // script key (POSIX, relative) -> signature
  SignatureMap registry;  // registry file name -> signature
  SignatureMap assets;    // relative path (platform separator) -> signature
  // Script key -> what the script was found to hold, for the scripts whose
  // bytes were read (their stamp had moved or not settled); filled by the
  // watcher, not by take_snapshot.
  std::map<std::string, core::SeenContent> contents;
  long long looked_ns = 0;  // the wall clock before the first stat (core::stamp_clock_ns)
};
// Nothing when the folder is not a directory or a strict walk fails; never
// an empty snapshot for a folder that cannot be read. `reg` decides which
// rasters give way to a PDF of the same figure (none: the file on disk).
std::optional<Snapshot> take_snapshot(const fs::path& root, std::shared_ptr<registry::Registry> reg = nullptr);
// The same with the assets of a strict walk already taken with `reg`
// (scripts and registry files are stat'ed now).
Snapshot take_snapshot(const fs::path& root, const project_refresh::AssetScan& assets);

using project_refresh::WorkerTarget;
using project_refresh::same_target;

// Changed keys of each kind, and the worker targets captured per script
// when the change was seen.
struct Delta {
  std::set<std::string> scripts;
  std::set<std::string> registry;
  std::set<std::string> assets;
  std::map<std::string, std::vector<WorkerTarget>> targets;

  bool empty() const { return scripts.empty() && registry.empty() && assets.empty(); }
  explicit operator bool() const { return !empty(); }
  // Unites the sets; appends per script the targets not yet present.
  void merge(const Delta& other);
  // The sorted union of the three sets.
  std::vector<std::string> paths() const;
};

// What the watcher hands on; an absent callback is skipped. `refresh`
// throws project_refresh::RefreshError for a failed refresh.
struct WatchSink {
  std::function<void(const std::vector<std::string>& paths)> refresh;
  std::function<void(const std::vector<std::string>& scripts)> script_changed;
  std::function<void(const std::string& code, const Json& params)> error;
};

// The pool's cold-acquire observer: (project folder, script key).
using ColdAcquireObserver = std::function<void(const fs::path& folder, const std::string& script)>;

// What the watcher asks of other subsystems. The defaults capture no
// targets, invalidate nothing, keep no observer, and ask the refresh
// whether the registry on disk is the one it last loaded or published.
struct Services {
  // Targets of the project's workers, of one script or (nothing) of all.
  std::function<std::vector<WorkerTarget>(const std::optional<std::string>& script, const fs::path& root)>
      invalidation_targets;
  // Retires the script's workers among `targets` without waiting.
  std::function<void(const std::string& script, const fs::path& root, const std::vector<WorkerTarget>& targets)>
      invalidate;
  // Retires the project's workers among `targets` without waiting.
  std::function<void(const fs::path& root, const std::vector<WorkerTarget>& targets)> invalidate_project;
  // Installs the pool's observer; an empty function removes it.
  std::function<void(ColdAcquireObserver observer)> set_cold_acquire_observer;
  // Whether the registry file on disk is the one this process last loaded
  // or published.
  std::function<bool(const ProjectRef& ctx)> is_self_written;
};
Services default_services();
void set_services(Services services);
Services installed_services();

struct WatchOptions {
  double interval = DEFAULT_INTERVAL;
  double debounce = DEFAULT_DEBOUNCE;
  double max_batch = DEFAULT_MAX_BATCH;
  // Seconds a script's stamp must lie in the past to stand for its bytes.
  double settle = core::STAMP_SETTLE_SECONDS;
  std::function<double()> clock;  // monotonic seconds; default the steady clock
  // The asset walk of the opening, taken with the project's registry just
  // before the watcher starts: the first snapshot takes its assets from
  // it, and the light check the times its folders had before they were
  // listed (a change after the walk still shows). Dropped once primed.
  std::shared_ptr<const project_refresh::AssetScan> primed;
  // Called in each round right after its snapshot was taken, before the
  // light state is rebuilt from it (tests change the tree there).
  std::function<void()> after_snapshot;
};

struct LightState;
struct LightFolders;

class ProjectWatcher {
 public:
  ProjectWatcher(ProjectRef ctx, WatchSink sink, WatchOptions options = {});
  ProjectWatcher(const ProjectWatcher&) = delete;
  ProjectWatcher& operator=(const ProjectWatcher&) = delete;

  const ProjectRef& ctx() const { return ctx_; }
  const fs::path& root() const { return ctx_.path; }
  const WatchOptions& options() const { return options_; }

  // Takes the first snapshot, so that nothing before it counts as a change.
  void prime();
  // One round: snapshot, diff, batch, and dispatch of a due batch.
  void poll();
  // Marks writes of scripts that their caller has already handled;
  // answers the paths this watcher had not yet digested.
  std::vector<std::string> absorb(const std::vector<std::string>& rel_paths);
  // Settles a pending change of the script (and of style modules) at once,
  // before a new worker starts for it.
  void before_acquire(const std::string& script);
  // The light check of one slice of the tree (of `light_slices()`): the
  // folders and the files of the last snapshot are stat'ed, nothing is
  // listed, and only a script whose stamp has not settled is read. True
  // when anything there differs from the snapshot (or there is nothing to
  // compare with): only then does a round take a new snapshot.
  bool light_changed(size_t slice);
  size_t light_slices() const;
  // The polling loop until stop: while nothing is pending, one light slice
  // per tick, the whole tree once per interval; otherwise one round per
  // interval.
  void run();
  // Sets the stop event and drops the pending batch; nothing is
  // dispatched afterwards.
  void stop();
  bool stopped() const;
  // Waits until `run` has returned (true) or the time is up (false).
  bool wait_finished(std::chrono::milliseconds timeout);

  // State for diagnostics and tests.
  std::optional<Snapshot> snapshot() const;
  Delta pending() const;
  bool errored() const;
  bool missing() const;

 private:
  void dispatch(const Delta& batch);
  LightFolders read_light_folders(const project_refresh::FolderTimes* walked = nullptr) const;
  void rebuild_light(LightFolders folders);
  void do_refresh(const std::vector<std::string>& paths);
  // Reads the bytes of the snapshot's scripts whose stamps had not settled.
  void see_unsettled(Snapshot& snap) const;
  // The scripts that changed from `before` to `after` (which learns what
  // the scripts it read hold).
  std::set<std::string> changed_scripts(const Snapshot& before, Snapshot& after) const;
  void clear_times();

  ProjectRef ctx_;
  WatchSink sink_;
  WatchOptions options_;
  mutable std::recursive_mutex lock_;
  std::optional<Snapshot> snapshot_;
  std::shared_ptr<LightState> light_;  // what the light check compares with
  Delta pending_;
  bool errored_ = false;
  bool missing_ = false;
  std::optional<double> first_seen_;
  std::optional<double> last_seen_;

  // The stop event and the end of `run`.
  mutable std::mutex event_mu_;
  std::condition_variable event_cv_;
  bool stop_ = false;
  bool running_ = false;
  bool finished_ = false;
};
using WatcherPtr = std::shared_ptr<ProjectWatcher>;

// The project key of a folder: resolved, absolute, lower-cased on a
// case-insensitive volume.
std::string project_key(const fs::path& folder);
// "quorvel-project-watch-" and the last 24 characters of the key (the
// system thread name keeps its first 15 bytes).
std::string thread_name(const std::string& key);

// Starts watching a project (replacing an earlier watcher of the same
// folder) on a thread of its own; answers the watcher.
WatcherPtr start(const ProjectRef& ctx, WatchSink sink, WatchOptions options = {});
// Stops the project's watcher, or every watcher without a folder.
void stop(const std::optional<fs::path>& folder = std::nullopt);
// Nothing without a watcher; else the paths it had not yet digested.
std::optional<std::vector<std::string>> absorb(const fs::path& folder, const std::vector<std::string>& rel_paths);
// The pool's cold-acquire observer.
void before_acquire(const fs::path& folder, const std::string& script);
std::vector<std::string> watched_dirs();
WatcherPtr watcher_of(const fs::path& folder);

}  // namespace quorvel::project_watch
