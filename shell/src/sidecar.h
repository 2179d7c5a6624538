// The engine as the shell's hidden child: finding the program, starting it
// in its desktop-sidecar mode with its output appended to sidecar.log,
// handing it the launch credentials on its standard input, waiting for its
// handshake file, and the handle on the running engine (stop, exit test).
// Also the start-up phase reader of sidecar.log and the look-up of the
// console engine.
#pragma once

#include "launchstate.h"

#include "core/process.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::shell::sidecar {

namespace fs = std::filesystem;

constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{60};
constexpr std::chrono::milliseconds HANDSHAKE_POLL{100};
constexpr std::chrono::seconds STOP_GRACE{10};
constexpr int PREFERRED_PORT_MIN = launchstate::RANDOM_PORT_MIN;
constexpr int PREFERRED_PORT_MAX = launchstate::RANDOM_PORT_MIN + launchstate::RANDOM_PORT_SPAN - 1;
constexpr size_t TAIL_BYTES = 2000;
constexpr size_t PHASE_WINDOW = 65536;

extern const std::vector<std::string> PHASES;

struct InstallLayout {
  bool sidecar_dir = false;
  bool internal_dir = false;
  bool engine_exe = false;
};

// A failed start: a stable code, its stage and a message for the user.
struct StartupFailure {
  std::string message;
  std::optional<int32_t> exit_code;          // only with sidecar_exited
  std::string stage;                          // locate, launch, handshake (navigate: the engine start's own)
  std::string code;
  std::optional<std::string> spawn_error;     // only with sidecar_spawn_failed
  std::optional<std::string> startup_phase;   // only with sidecar_timeout, then always set ("none" included)
  std::optional<InstallLayout> install_layout;  // only with sidecar_not_found and a known install folder
};

enum class WaitResult { NotExited, ExitedZero, ExitedNonZero, ExitedSignal };

// The handle on a running engine. `child` and `stdin` each sit behind their
// own lock (order: child, then standard input); both empty once the engine
// was stopped or seen to exit.
class EngineProcess {
 public:
  EngineProcess(fs::path log_path, core::Process child, uint16_t port);
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  const fs::path& log_path() const { return log_path_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  friend void stop_engine(EngineProcess&);
  friend WaitResult try_wait_engine(EngineProcess&);
  fs::path log_path_;
  uint16_t port_;
  pid_t pid_;
  std::mutex child_mutex_;
  std::optional<core::Process> child_;
  std::mutex stdin_mutex_;
  int stdin_fd_ = -1;
};

// Closes the engine's input (its order to shut down), waits up to 10 s for
// it to end, then kills its process group. Later calls do nothing; never
// holds both locks and waits without any.
void stop_engine(EngineProcess& engine);

// Never blocks. The first exited answer takes the child out and closes
// the engine's input.
WaitResult try_wait_engine(EngineProcess& engine);

struct LaunchOptions {
  std::optional<fs::path> install_dir;
  fs::path log_dir;
  std::string nonce;
  std::optional<std::string> figures;
  std::optional<fs::path> config_dir;
  bool english = false;
  bool safe_start = false;
  std::chrono::milliseconds handshake_timeout = HANDSHAKE_TIMEOUT;
  // Set when the shell is ending: the wait stops, the child is ended.
  const std::atomic<bool>* cancelled = nullptr;
};

using LaunchResult = std::variant<std::unique_ptr<EngineProcess>, StartupFailure>;
// Never returns while the engine is between its start and its handshake:
// on every failure after the start the child has ended and its handles are
// closed.
LaunchResult launch_sidecar(const LaunchOptions& options);

// The engine in `sidecar/Quorvel` of the install folder.
fs::path installed_engine_dir(const fs::path& install_dir);
// A development build: `Quorvel` beside the running shell (and nowhere
// else: not in the working folder or its ancestors).
std::optional<fs::path> find_dev_sidecar();
std::optional<fs::path> find_dev_sidecar_beside(const fs::path& shell_executable);
// QUORVEL_CLI_EXE (which must name a file), quorvel-cli of the installed
// engine, the development engine; else the error "cli_not_found".
std::variant<fs::path, std::string> find_cli_exe(const std::optional<fs::path>& install_dir);

// The last start-up phase marked in sidecar.log since `offset` (at most
// the last 64 KiB), or "none".
std::string read_startup_phase(const fs::path& log_path, uint64_t offset);

// "exit code: N", in hexadecimal ("0xc0000005") when bit 31 is set.
std::string exit_status_text(int32_t code);

// The hello line: compact JSON, one line feed.
std::string hello_line(const std::string& nonce, long parent_pid, int preferred_port, bool safe_start);

// The handshake as the shell accepts it, or nothing while it counts as not
// yet written (not UTF-8 or JSON, no `ready`, a repeated key, a value of a
// wrong kind or range, or a `pid` other than `child_pid`).
struct Handshake {
  bool ready = false;
  std::optional<uint16_t> port;
  std::optional<uint32_t> pid;
  std::optional<std::string> error;
};
std::optional<Handshake> parse_handshake(const std::string& text, pid_t child_pid);

}  // namespace quorvel::shell::sidecar
