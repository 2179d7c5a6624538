// Worker processes of the supervisor: the spawn description that
// open_session carries and its hash, starting a worker with its stdin
// writer and stdout reader threads, handing it lines, turning its output
// into events, and checking, awaiting and killing the process.
#pragma once

#include "channel.h"
#include "core/process.h"
#include "core/rawjson.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::zudiruz {

using rawjson::Value;

inline constexpr std::uint64_t DEFAULT_HANDSHAKE_TIMEOUT_MS = 60000;

struct WorkerSpawnSpec {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // additions to the supervisor's own environment
  std::optional<std::string> cwd;
  std::optional<std::string> log_path;
  std::uint64_t handshake_timeout_ms = DEFAULT_HANDSHAKE_TIMEOUT_MS;
  std::string label;
};

// The spec, or the message of its refusal.
std::variant<WorkerSpawnSpec, std::string> parse_spawn_spec(const Value& payload);
// "sha256:" and the digest of {"argv":[...],"cwd":...,"env":{...}}.
std::string spawn_spec_hash(const WorkerSpawnSpec& spec);

struct WorkerEvent {
  enum class Kind { Reply, Unreadable, End };
  Kind kind = Kind::End;
  std::uint64_t generation = 0;
  Value value;       // Reply
  std::string text;  // Unreadable
};

using EventSender = Sender<WorkerEvent>;
using EventReceiver = Receiver<WorkerEvent>;

// How a worker ended. On this platform a process can also end by a signal,
// which is reported beside the exit code.
struct ExitDescription {
  std::optional<int> code;
  std::optional<int> signal;
  bool lingered = false;
};

// The process and whoever checks, awaits or kills it share this record.
struct ProcessRecord {
  std::mutex mu;
  std::optional<core::Process> process;
};

class WorkerProcess {
 public:
  WorkerProcess() = default;
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  // Kills and reaps the process, then lets the stdin writer end.
  ~WorkerProcess();

  std::uint32_t pid() const { return pid_; }
  std::uint64_t generation() const { return generation_; }
  // True when every line handed over has been written (or the writer gave up).
  bool written() const { return written_->load(); }

 private:
  friend std::unique_ptr<WorkerProcess> spawn_worker(const WorkerSpawnSpec&, std::uint64_t, EventSender,
                                                     std::string&);
  friend void send_line(WorkerProcess&, const std::string&);
  friend bool is_running(WorkerProcess&);
  friend ExitDescription wait_exit_deadline(WorkerProcess&, std::chrono::milliseconds);
  friend void kill_and_reap_worker(WorkerProcess&);

  std::optional<Sender<std::string>> lines_;
  std::shared_ptr<ProcessRecord> record_ = std::make_shared<ProcessRecord>();
  std::shared_ptr<std::atomic<bool>> written_ = std::make_shared<std::atomic<bool>>(true);
  std::uint64_t generation_ = 0;
  std::uint32_t pid_ = 0;
};

// Starts the worker; on failure gives nothing and the system error's text.
// Call it from the thread that owns the worker: the worker is killed when
// that thread ends.
std::unique_ptr<WorkerProcess> spawn_worker(const WorkerSpawnSpec& spec, std::uint64_t generation,
                                            EventSender events, std::string& error);
// Appends "\n" and hands the line to the stdin writer; never blocks.
void send_line(WorkerProcess& worker, const std::string& line);
bool is_running(WorkerProcess& worker);
// Waits for the exit up to `duration`, then kills the process.
ExitDescription wait_exit_deadline(WorkerProcess& worker, std::chrono::milliseconds duration);
void kill_and_reap_worker(WorkerProcess& worker);

// {"code": ..., "lingered": ..., "signal": ...}
Value exit_info(const ExitDescription& exit);
std::string exit_status_text(const ExitDescription& exit);

// Names the calling thread (cut to the platform's 15 bytes).
void set_thread_name(const std::string& name);

}  // namespace quorvel::zudiruz
