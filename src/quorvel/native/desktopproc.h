// Desktop-owned native runs: the engine itself starts the user's Python
// under the native runner, in a process group of its own, authenticates
// the runner's control connection through a relay's child side, hands it
// to the single reader of a native session, registers the session, keeps
// draining the process's output into bounded tails, and owns the process
// until it has really gone. A disconnect is not an end; the environment
// lease is released only after the direct child was reaped and its group
// confirmed empty; a cancel signals the run's own group and nothing else.
#pragma once

#include "core/json.h"
#include "core/process.h"
#include "quorvel/native/nativeregistry.h"
#include "quorvel/native/nativesession.h"
#include "quorvel/workers/runs/execsetup.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorvel::desktopproc {

using core::Json;
using nativesession::CancelResult;

inline constexpr const char* TOKEN_ENV = "QUORVEL_BRIDGE_TOKEN";
inline constexpr const char* SCOPE_PROCESS_GROUP = "process_group";
// The runner script beside the engine's executable.
std::string runner_py();

struct OwnedPolicy {
  double connect_timeout = 90.0;
  double term_grace = 3.0;
  double kill_timeout = 10.0;
  double linger_grace = 2.0;
  size_t tail_bytes = 65536;
};

class OwnedLaunch {
 public:
  // desktop_run_launch_invalid (reason) for a description that is not a
  // desktop-owned native one or a launch id that breaks its pattern; an
  // empty id becomes 16 random hex digits.
  OwnedLaunch(execsetup::ExecutionSetup spec, std::string launch_id = "", int preview_dpi = 200,
              OwnedPolicy policy = {}, std::optional<long long> project_epoch = std::nullopt,
              std::optional<long long> launch_order = std::nullopt, std::function<bool()> cancelled = nullptr);
  execsetup::ExecutionSetup spec;
  std::string launch_id;
  int preview_dpi;
  OwnedPolicy policy;
  std::optional<long long> project_epoch;
  std::optional<long long> launch_order;
  std::function<bool()> cancelled;
};

// The bounded tail of one output stream.
class OutputTail {
 public:
  explicit OutputTail(size_t limit) : limit_(limit) {}
  void feed(const char* data, size_t n);
  std::string text() const;
  long long total() const;

 private:
  size_t limit_;
  mutable std::mutex mu_;
  std::string buf_;
  long long total_ = 0;
};

using OutputSink = std::function<void(const std::string& stream, const std::string& block)>;
using ExitCallback = std::function<void(std::optional<int> exit_code, bool cancelled)>;

// Made with std::make_shared: its threads hold a reference while they run.
class DesktopProcess : public nativesession::ProcessOwner, public std::enable_shared_from_this<DesktopProcess> {
 public:
  // Takes the started process (the leader of its own group) over.
  DesktopProcess(core::Process process, OwnedPolicy policy, OutputSink sink, ExitCallback on_exit, bool gated);
  ~DesktopProcess() override;

  void start();
  void arm();
  bool wait(std::optional<double> timeout_s = std::nullopt);
  bool write_stdin(const std::string& data);
  void close_stdin();
  CancelResult cancel() override;
  bool terminate_sync() override;
  // TERM to the run's group at once and KILL once the grace has passed
  // without its exit; returns without waiting.
  void kill_now();
  Json snapshot() const;

  bool exited() const;
  bool confirmed() const override;
  bool finished() const override;
  std::string scope_kind() const { return SCOPE_PROCESS_GROUP; }
  long long pid() const { return pid_; }
  std::optional<int> exit_code() const;
  const OutputTail& stdout_tail() const { return out_; }
  const OutputTail& stderr_tail() const { return err_; }

 private:
  struct Event {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool set = false;
    void fire();
    bool wait(std::optional<double> timeout_s) const;
    bool is_set() const;
  };
  bool scope_empty() const;
  void signal_scope(int sig) const;
  void drain(int fd, OutputTail& tail, const char* name);
  void wait_thread();
  void settle();
  void mark_cancelled_unless_exited();

  core::Process process_;
  const long long pid_;
  OwnedPolicy policy_;
  OutputSink sink_;
  ExitCallback on_exit_;
  OutputTail out_, err_;
  mutable std::mutex state_mu_;
  std::mutex cancel_mu_;
  std::optional<int> exit_code_;
  bool cancelled_ = false;
  bool stdin_closed_ = false;
  int stdin_fd_ = -1;
  Event exited_, confirmed_, armed_, finished_, out_done_, err_done_;
  std::thread drain_out_, drain_err_, waiter_;
  int out_fd_ = -1, err_fd_ = -1;
};

// Starts a desktop-owned run and gives its registered session, already
// reading its control connection (`waiting_for_figure` or later).
nativesession::SessionPtr start(const OwnedLaunch& launch,
                                nativeregistry::NativeSessionRegistry* registry = nullptr,
                                OutputSink sink = nullptr);

// The base environment with each overlay applied in order.
core::Environment merged_env(const core::Environment& base, const std::vector<core::Environment>& overlays);

}  // namespace quorvel::desktopproc
