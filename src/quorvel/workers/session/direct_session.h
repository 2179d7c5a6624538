// The direct worker session `EngineWorker`: the engine starts the worker
// process itself and drives it over its pipes (start, build, render,
// export, PNGs, shutdown, the silence watchdog, the exit report).
#pragma once

#include "core/process.h"
#include "quorvel/workers/session/worker_session.h"
#include "quorvel/workers/wire/worker_error.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel::pool {

namespace fs = std::filesystem;
using core::Json;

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
  // The build; `render_stem` names the figure the caller draws next, whose
  // unpatched preview the build then leaves to that draw.
  Json build_for(const std::optional<std::string>& render_stem);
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
  // Set before the engine kills the process itself (not on a time-out,
  // which has its own message), so the failed request says who did it.
  std::atomic<bool> killed_by_engine_{false};
};

}  // namespace quorvel::pool
