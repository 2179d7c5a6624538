// A native session: the engine's handle on one run of a user's script in
// the user's own Python under the native runner. The figures live only in
// the user's process; the session reaches them over one control connection
// (a `NativeTransport`) that speaks worker protocol v1, and answers the
// members of a resident worker, so render, preview and export treat it as
// a worker. Figures change only while the script stands at a barrier:
// every figure request outside one is refused at once and never queued.
//
// Owners: a terminal-owned run (the `run` command's child; the engine only
// ever lets go of it) or a desktop-owned run (the engine started it; its
// environment lease is held until the owner confirmed the process gone).
//
// Locks: the figure lock before the session lock; neither is held while
// `on_change` runs.
#pragma once

#include "core/json.h"
#include "quorvel/native/nativetransport.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/workers/render/renderauth.h"
#include "quorvel/workers/session/worker_session.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::nativesession {

namespace fs = std::filesystem;
using core::Json;
using nativetransport::NativeTransport;
using nativetransport::Reason;

inline constexpr const char* PENDING_CONFIRMATION = "pending_confirmation";
inline constexpr const char* WAITING_FOR_CLI = "waiting_for_cli";
inline constexpr const char* STARTING_PYTHON = "starting_python";
inline constexpr const char* WAITING_FOR_FIGURE = "waiting_for_figure";
inline constexpr const char* RUNNING_SCRIPT = "running_script";
inline constexpr const char* BARRIER = "barrier";
inline constexpr const char* CONTINUING = "continuing";
inline constexpr const char* ENDED = "ended";
inline constexpr const char* DETACHED = "detached";
inline constexpr const char* FAILED = "failed";
extern const std::vector<std::string> STATES;
extern const std::set<std::string> TERMINAL_STATES;

inline constexpr size_t EVENT_LOG_MAX = 200;
inline constexpr size_t INPUT_PROMPT_LIMIT = 1000;
inline constexpr size_t INPUT_ANSWER_LIMIT = 4194304;
inline constexpr size_t INPUT_REQUEST_ID_LIMIT = 128;
inline constexpr double REQUEST_TIMEOUT = 300;
inline constexpr double BUILD_TIMEOUT = 900;
inline constexpr double EXPORT_TIMEOUT = 600;
extern const std::vector<std::string> INPUT_KINDS;

// The request time-outs in force (tests shorten them).
struct Timeouts {
  double request = REQUEST_TIMEOUT, build = BUILD_TIMEOUT, export_ = EXPORT_TIMEOUT;
};
Timeouts timeouts();
void set_timeouts(const Timeouts& t);

// Whether a text is a canonical project-relative script path.
bool canonical_script(const std::string& script);

// What a cancel of a desktop-owned run found.
struct CancelResult {
  bool confirmed = false;
  std::optional<int> exit_code;
  std::string scope;
};

// The owner of a desktop-owned run's process (desktopproc).
class ProcessOwner {
 public:
  virtual ~ProcessOwner() = default;
  // The process group is confirmed empty.
  virtual bool confirmed() const = 0;
  // Confirmed, and the owner's exit handling has run.
  virtual bool finished() const = 0;
  virtual CancelResult cancel() = 0;
  virtual bool terminate_sync() = 0;
};

class NativeSession : public pool::WorkerSession, public renderauth::NativeSessionMark {
 public:
  using OnChange = std::function<void(const std::shared_ptr<NativeSession>&, const Json& event)>;

  // A session in `pending_confirmation` from a launch descriptor
  // {native_id, out_dir, metadata{...}}; tokens and relay addresses of the
  // descriptor are never kept.
  static std::shared_ptr<NativeSession> create(const std::string& session_id, const Json& descriptor);
  ~NativeSession() override;

  // ------------------------------------------------ worker-like members
  const char* control_plane() const override { return "native"; }
  bool alive() override;
  std::optional<long long> child_pid() const override;
  Json ensure_built() override;
  Json override(const std::string& stem, const Json& patches, std::optional<int> preview_dpi = std::nullopt,
                bool inline_svg = false) override;
  Json export_(const std::string& stem, const Json& patches, const std::string& path, const std::string& fmt = "pdf",
               int dpi = 600, const pool::ExportOptions& opts = {}) override;
  fs::path render_png(const std::string& stem, int width_px) override;
  fs::path preview_png(const std::string& stem, const Json& patches, int width_px, const std::string& tag) override;
  Json preview_png_snapshot(const std::string& stem, const Json& patches, int width_px) override;
  bool shutdown() override;
  bool force_kill() override { return shutdown(); }
  std::string log_tail(int) const override { return ""; }

  // ------------------------------------------------ session operations
  Json resume();
  Json detach();
  Json terminate();
  CancelResult cancel_owned();
  Json answer_input(const std::string& request_id, const std::optional<Json>& text, bool eof = false);
  std::optional<Json> pending_input() const;
  std::string wait_for_state(const std::set<std::string>& states, double timeout_s);
  void publish_built();
  void note_hello(const Json& hello);
  Json public_state() const;
  Json diagnostics() const;
  // The runtime report of the last build (a copy, null before one).
  Json build_runtime() const;
  std::string state() const;
  Json last_event() const;
  long long snapshot_epoch() const;
  std::optional<Json> observed_inputs() const;

  // Handlers the transport and the owner call.
  void on_frame(const Json& frame);
  void on_transport_closed(const std::optional<Reason>& reason);
  void on_owner_exit(std::optional<int> exit_code, bool cancelled);
  // Enters a state (used by the attach and the desktop-owned start).
  void enter(const std::string& state, const Json& fields = Json::object());
  // Makes and keeps a transport over a connected socket with this
  // session's handlers (not started).
  std::shared_ptr<NativeTransport> make_transport(int fd);
  std::shared_ptr<NativeTransport> transport() const;
  void set_transport(std::shared_ptr<NativeTransport> t);
  void set_on_change(OnChange cb);
  void set_owner(std::shared_ptr<ProcessOwner> owner);
  std::shared_ptr<ProcessOwner> owner() const;
  void set_launch_order(std::optional<long long> order);
  std::optional<long long> launch_order() const;
  // The figure lock: receipts of this session's live figures are read
  // under it. Re-entrant: a state change made under it tells `on_change`
  // on the same thread.
  std::recursive_mutex& figure_lock() { return figure_mu_; }
  std::optional<std::string> execution_script() const;
  std::optional<std::string> current_execution_id() const;
  Json figure_snapshot_invalidation() const;
  void set_figure_snapshot_invalidation(const Json& fact);

  // Identity, fixed at construction.
  const std::string session_id, native_id, project_root, interpreter, target_kind, target_display, cwd,
      command_fingerprint, permission_key, python_version, run_config, launch_id;
  const long long arg_count;
  const std::string interpreter_fingerprint;
  const double started_at;

 private:
  NativeSession(const std::string& session_id, const Json& descriptor, const pool::WorkerOptions& options);
  void check_request() const;
  Json send(const Json& fields, double timeout_s);
  bool revoke_barrier_locked();
  bool accept_release_locked(const Json& fact);
  void change(const std::string& state, const Json& fields, std::optional<long long> expected_epoch = std::nullopt);
  // The part of `change` under mu_: whether the state moved; `event` is then
  // the event to hand to the change callback once mu_ is let go.
  bool change_locked(const std::string& state, const Json& fields, Json& event);
  void notify_change(const Json& event);
  void publish(const Json& fields);
  void record_event_locked(Json& event, const Json& fields);
  void release_lease();
  Json release(bool detaching);
  // Refuses a stem that owes a restore; else the hash of its last
  // override's patch list (empty when never overridden).
  std::string consistent_entry(const std::string& stem) const;
  void note_unrestored(const std::string& stem, const Json& reply, const std::optional<std::string>& owed);
  Json public_state_locked() const;

  std::weak_ptr<NativeSession> self_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::recursive_mutex figure_mu_;
  std::string state_ = PENDING_CONFIRMATION;
  std::string barrier_reason_;
  std::optional<long long> process_pid_;
  Json stems_ = Json::array();
  Json figure_facts_ = Json::array();
  Json script_error_ = nullptr;
  std::optional<Reason> terminal_error_;
  std::optional<long long> exit_code_;
  long long figures_captured_ = 0;
  bool cancelled_ = false;
  double last_event_at_ = 0;
  long long sequence_ = 0;
  std::deque<Json> events_;
  std::shared_ptr<NativeTransport> transport_;
  std::optional<Json> last_build_;
  std::optional<std::string> execution_script_;
  long long snapshot_epoch_ = 0;
  std::optional<long long> barrier_epoch_;
  Json snapshot_invalidation_ = nullptr;
  std::optional<Json> pending_input_;
  std::map<std::string, std::string> inconsistent_;
  std::map<std::string, std::string> session_list_;
  bool lease_released_ = false;
  std::shared_ptr<ProcessOwner> owned_;
  std::optional<long long> launch_order_;
  OnChange on_change_;
};

using SessionPtr = std::shared_ptr<NativeSession>;

// The SHA-256 (first 16 hex digits) of an interpreter's real path.
std::string interpreter_fingerprint_of(const std::string& interpreter);

}  // namespace quorvel::nativesession
