// Which stored figure snapshots still belong to the current execution of
// their script, and when snapshots are made and bound.
//
// The execution ledger of each open project records, per execution owner
// (a script with its run configuration), the latest execution that really
// entered user code, from the worker pool's own facts only (never from
// labels a browser sends, never persisted). A newly observed execution
// retires the owner's older snapshots and publishes
// `figure.snapshot_invalidated` with the retired receipt ids. After a
// successful build the live figure is captured once as an export-grade PDF
// and SVG pair (and bound to the disk PDF the script wrote, when their
// pixels are proven equal); exports load snapshots into their staging
// folder only after checking that they still match. Nothing here starts a
// worker or runs a script.
#pragma once

#include "core/json.h"
#include "quorvel/rendercore/plan/sources.h"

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
class WorkerSession;
}

namespace quorvel::svgexecution {

namespace fs = std::filesystem;
using core::Json;
using Renderer = std::shared_ptr<pool::WorkerSession>;

inline constexpr const char* INVALIDATED_EVENT = "figure.snapshot_invalidated";
inline constexpr const char* STAGING_DIRNAME = "svg-snapshot-staging";
// How long a snapshot lookup waits for a capture of its figure in flight
// while no capture of the project ends: a build's figures are captured one
// after another, so a busy machine may take long over the whole queue, but
// one that makes no progress for this long is stuck.
inline constexpr std::chrono::milliseconds CAPTURE_WAIT{120000};

struct Owner {
  std::string script;
  std::optional<std::string> run_config;
  bool operator<(const Owner& o) const { return std::tie(script, run_config) < std::tie(o.script, o.run_config); }
  bool operator==(const Owner& o) const { return script == o.script && run_config == o.run_config; }
  Json to_json() const;
};
// The owner of a canonical project-relative script and a run configuration
// (empty counts as none); nothing for anything else.
std::optional<Owner> owner(const std::string& script, const std::optional<std::string>& run_config);

struct State {
  Owner owner;
  std::optional<std::string> execution_id;
  long long started_ns = 0;
  const void* worker = nullptr;
  std::set<std::string> receipts;
  std::set<std::string> retired_receipts;
  bool unknown = false;
};

// The in-memory ledger of one open project.
class Ledger {
 public:
  std::recursive_mutex lock;
  // A fresh state for a later execution; the existing one when it is this
  // very execution; nothing for an older or concurrent report.
  std::optional<State> observe(const Owner& owner, const std::string& execution_id, long long started_ns,
                               const void* worker);
  std::optional<State> get(const Owner& owner);
  void uncertain(const Owner& owner, const void* worker, long long attempted_ns);
  bool admit(const Owner& owner, const void* worker, const std::string& execution_id, const std::string& receipt_id);
  std::optional<bool> accepts(const Owner& owner, const std::string& receipt_id);
  void retire(const Owner& owner, const std::string& execution_id, const std::set<std::string>& receipt_ids);
  // Retires receipts of this very execution whose live figures have moved
  // on since (a native session's earlier barriers).
  void retire_superseded(const Owner& owner, const std::string& execution_id, const std::set<std::string>& receipt_ids);
  // {scope: owner, script, run_config, execution_id, source_ids: [], receipt_ids}.
  static Json fact(const State& state);

  // Captures queued or running, by the figure ids they may store a
  // snapshot under: the SVG of a figure rendered a moment ago waits for
  // its capture instead of missing it.
  void capture_begins(const std::vector<std::string>& ids);
  void capture_ends(const std::vector<std::string>& ids);
  // Waits while a capture of this figure is in flight, for as long as some
  // capture of the project ends at least every `idle`; true when none of
  // this figure is in flight (any more).
  bool await_capture(const std::string& id, std::chrono::milliseconds idle);

 private:
  std::map<Owner, State> states_;
  std::mutex capture_mu_;
  std::condition_variable capture_cv_;
  std::map<std::string, int> capturing_;
  // How many figure captures have ended.
  unsigned long long ended_ = 0;
};

// The ledger of a project (by id), made on first use; dropped by forget.
std::shared_ptr<Ledger> ledger_of(const std::string& project_id);
void forget(const std::string& project_id);

// The project's durable snapshot folder (quorvelfile/figure_snapshots);
// std::invalid_argument "unsafe project Figure snapshot directory" when a
// link is in the way or it leaves the project.
fs::path storage_root(const fs::path& project_root);
// The project's input-remap fingerprint: empty without rules.
std::string remap_fingerprint(const fs::path& project_root);

// The pool's execution observer (registered at start-up).
void execution_observed(pool::WorkerSession& worker, const std::string& execution_id);
// The ledger's invalidation fact of a worker after a request ({scope,
// script, run_config, execution_id, source_ids, receipt_ids}), which the
// answers carry as `figure_snapshot_invalidation`, or nothing.
std::optional<Json> execution_result(const Renderer& worker);

// A stored snapshot of the figure copied into `staging` when it still
// matches: by reference, bound to a static PDF's bytes, or the current
// snapshot of (figure, overrides).
std::optional<rendercore::sources::FrozenSource> load_svg_snapshot(
    const std::string& figure_id, const Json& overrides, const fs::path& staging,
    const std::optional<rendercore::sources::FrozenSource>& static_source, const Json& reference);
// Whether an export would now find the SVG of a static PDF (its disk bytes
// frozen in `static_source`, by `reference` when one is given): READY, NONE,
// or CAPTURING while a capture of the figure is under way (the export
// waits for it). Looks only; never waits and never throws.
inline constexpr const char* SNAPSHOT_READY = "ready";
inline constexpr const char* SNAPSHOT_NONE = "none";
inline constexpr const char* SNAPSHOT_CAPTURING = "capturing";
std::string svg_snapshot_state(const std::string& figure_id, const rendercore::sources::FrozenSource& static_source,
                               const Json& reference);
// Stores an execution source with its SVG companion as a snapshot of the
// request's project; throws the store's errors.
void save_svg_snapshot(const rendercore::sources::FrozenSource& source, const std::optional<std::string>& static_sha256,
                       const fs::path& project_root, const Json& execution_owner);
// After a successful build: each captured figure of the worker is stored
// once per execution; `figure_done` is told the index of each figure of the
// build's descriptors once its capture is over. Best effort, never throws.
void capture_svg_snapshots(const Renderer& worker, const std::function<void(size_t)>& figure_done = nullptr);

// The snapshot ids that the running exports of this process hold: while a
// PinScope lives on a thread, every snapshot loaded there stays pinned, so
// that reclaiming space never removes what a running export uses.
class PinScope {
 public:
  PinScope();
  ~PinScope();
  PinScope(const PinScope&) = delete;
  PinScope& operator=(const PinScope&) = delete;

 private:
  std::vector<std::string>* previous_;
  std::vector<std::string> ids_;
};
std::set<std::string> pinned_ids();
// Queues the capture of a built worker's figures on the capture thread
// (once per build).
void queue_capture(const Renderer& worker);

// Binds each panel of a layout document about to be saved, in place, to
// an archived snapshot (`figureSnapshot`): its saved reference when it
// still matches, else the current snapshot, else one taken now from the
// live figure. {warnings: sorted source ids that lost or could not get a
// binding, references: panel object id → reference}. Never throws.
Json bind_document(Json& doc);
// The members of a panel entry that bind_document reads or writes. Every
// other member it leaves as it is and where it is, and nothing it does
// depends on them: an entry may be bound with only these members and
// stand-ins for the others.
const std::vector<std::string>& bound_panel_members();

// Copies the figure snapshots a layout's panels are bound to (or their
// current ones) into a staging store for a project package, each taken
// once and only while it still matches the current execution of its
// figure; the number copied. Throws when the project's store is unsafe or
// a copy cannot be written (the package then records the failure).
int package_snapshots(const Json& doc, const fs::path& staging_store);

// What the snapshot code needs to know of native sessions (installed by
// the native sessions; without them a native session is never captured).
struct NativeHooks {
  // The session's execution owner (the script of its observed execution
  // with its run configuration), or nothing.
  std::function<std::optional<Owner>(const pool::WorkerSession&)> owner;
  // The execution that produced its live figures.
  std::function<std::optional<std::string>(const pool::WorkerSession&)> execution_id;
  // The session id and the instance of its live figures ("<session>:<epoch>").
  std::function<std::string(const pool::WorkerSession&)> session_id;
  std::function<std::string(const pool::WorkerSession&)> instance;
  // The current receipt id of a session by id, read under its figure
  // lock; nothing when the session is gone or has no receipt.
  std::function<std::optional<std::string>(const std::string& session_id)> current_receipt_id;
};
void set_native_hooks(NativeHooks hooks);
NativeHooks installed_native_hooks();
// The snapshot sources of a project captured from one native session, each
// with the receipt id of its latest capture.
std::vector<std::pair<std::string, std::string>> native_snapshot_receipts(const std::string& project_id,
                                                                          const std::string& session_id);

// Registers the observer, the door's reconciliation hook, the snapshot
// hooks of the serialisation, and the store's reference source.
void install();

}  // namespace quorvel::svgexecution
