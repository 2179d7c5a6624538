// The supervised worker session `ZudiruzWorker`: a worker session whose
// process `quorvel-zudiruz` owns. Towards the engine it is the same surface
// as the direct session; each operation is one supervisor call through the
// process-wide client (`open_session` with the worker's command line,
// environment and log, then work operations, then `close_session`), and
// the supervisor's answers and errors are turned back into the engine's
// replies and `WorkerError`s.
#pragma once

#include "quorvel/workers/session/worker_session.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/zudiruz_client.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::pool {

inline constexpr double HANDSHAKE_TIMEOUT = 60;
// Supervisor codes after which the session is dead.
extern const std::vector<std::string> ZUDIRUZ_FATAL_CODES;

// Interpreters the supervisor cannot start, because it spawns from a plain
// environment delta: those that need a Conda activation or a ROOT overlay.
// The environment modules fill these in; by default neither is needed.
struct SupervisedLaunchChecks {
  std::function<bool(const std::string& python, const std::string& source)> needs_conda_activation;
  std::function<bool(const std::string& project, const std::string& python)> has_root_overlay;
};
void set_supervised_launch_checks(SupervisedLaunchChecks checks);
SupervisedLaunchChecks installed_launch_checks();

// A close answer that confirms the session is gone: `closed` true or
// `known` false.
bool zudiruz_close_confirmed(const Json& answer);

class ZudiruzWorker : public WorkerSession {
 public:
  // Opens the session on the supervisor. Throws ZudiruzUnavailable when the
  // supervisor path cannot take it, a WorkerError when the open failed.
  ZudiruzWorker(WorkerOptions options, std::shared_ptr<zudiruz_client::ZudiruzClient> client = nullptr,
                std::map<std::string, std::string> extra_env = {});
  ~ZudiruzWorker() override;

  const char* control_plane() const override { return "zudiruz"; }
  // False once the session failed, its supervisor ended, or its worker
  // process is seen gone: an idle worker killed between two requests is
  // replaced at the next acquisition rather than handed out.
  bool alive() override;
  std::optional<long long> child_pid() const override;
  Json ensure_built() override;
  Json override(const std::string& stem, const Json& patches, std::optional<int> preview_dpi = std::nullopt,
                bool inline_svg = false) override;
  Json export_(const std::string& stem, const Json& patches, const std::string& path, const std::string& fmt = "pdf",
               int dpi = 600, const ExportOptions& opts = {}) override;
  fs::path render_png(const std::string& stem, int width_px) override;
  fs::path preview_png(const std::string& stem, const Json& patches, int width_px, const std::string& tag) override;
  Json preview_png_snapshot(const std::string& stem, const Json& patches, int width_px) override;
  // True when the supervisor confirmed that the session is gone.
  bool shutdown() override;
  bool force_kill() override;
  std::string log_tail(int n = 30) const override;

  std::string session_id() const;
  // The payload of open_session: argv, env, log_path, handshake_timeout_ms, label.
  Json spawn_spec() const;

 private:
  // The build; `render_stem` names the figure the caller draws next, whose
  // unpatched preview the build then leaves to that draw.
  Json build_for(const std::optional<std::string>& render_stem);
  void open();
  // Asks the supervisor to close the session (forcibly or not): whether it
  // confirmed the close; nothing when there is no session.
  std::optional<bool> close_session(bool force, double slack_s);
  bool supervisor_gone() const;
  Json call(const std::string& op, double timeout_s, const std::optional<std::string>& stem, Json payload,
            std::optional<double> idle_timeout_s = std::nullopt, bool build = false);
  // The call itself; `failure` is the supervisor's code of the last failed attempt.
  Json call_watched(const std::string& op, double timeout_s, const std::optional<std::string>& stem, Json payload,
                    std::optional<double> idle_timeout_s, bool build, ExecutionWatch& watch,
                    std::optional<std::string>& failure);
  WorkerError to_worker_error(const zudiruz_client::ZudiruzError& e, bool build);
  void touch();
  void note_worker_generation(const Json& answer);

  std::shared_ptr<zudiruz_client::ZudiruzClient> client_;
  std::map<std::string, std::string> extra_env_;
  WorkerLaunch launch_;
  mutable std::mutex mu_;  // session id, child pid, log offset, patch records
  std::mutex open_mu_;     // one (re)open at a time
  std::string session_id_;
  // Which supervisor process (the client's start count) opened the session:
  // a session outlives its supervisor in no case, so once that process is
  // gone (restarted, or the client disabled) the session counts as closed.
  int opened_in_start_ = -1;
  std::optional<long long> child_pid_;
  // The supervisor's count of workers started in the session when it was
  // opened. The supervisor starts a new worker in the same session when a
  // request finds the old one ended; its answers then carry a higher count
  // and `child_pid_` no longer names the session's worker.
  std::optional<long long> opened_generation_;
  long long log_offset_ = 0;
  double last_touch_ = 0;
  std::atomic<bool> dead_{false};
  std::atomic<bool> force_closing_{false};
};

// Installs the supervised session factory and the supervisor path probe
// into the pool; called once at engine start.
void install_supervised_sessions();

}  // namespace quorvel::pool
