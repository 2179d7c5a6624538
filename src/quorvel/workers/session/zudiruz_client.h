// The engine's client of the worker supervisor `quorvel-zudiruz`: finds the
// program, starts one supervisor process per engine process, negotiates the
// protocol with `hello`, and multiplexes the calls of any number of engine
// threads over the supervisor's standard input and output by request id.
//
// One reader thread (`zr-zudiruz-read`) delivers every answer to the slot of
// its request id; callers wait only on their own slot. Every request line is
// written whole under the write lock. When the supervisor's output ends,
// every pending call fails at once with `zudiruz_dead`. A call that goes
// unanswered past its budget is followed by a sessionless `ping` on a short
// budget: a supervisor that answers it is only busy, one that does not is
// hung and is killed and restarted (within the restart limit).
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::zudiruz_client {

using core::Json;
namespace fs = std::filesystem;

inline constexpr int SUPERVISOR_PROTOCOL_VERSION = 1;
inline constexpr const char* EXE_NAME = "quorvel-zudiruz";
inline constexpr double SLACK_SECONDS = 30;
inline constexpr int MAX_RESTARTS = 3;
inline constexpr double MIN_UPTIME = 5;
inline constexpr double REAP_TIMEOUT = 5;
inline constexpr long long ACQUIRE_LEASE_MS = 30000;
inline constexpr double HELLO_TIMEOUT = 15;
inline constexpr double DEFAULT_CALL_TIMEOUT = 60;
// Budget of the sessionless ping that tells a busy supervisor from a hung one.
inline constexpr double PING_PROBE_TIMEOUT = 5;

// A failed supervisor call. `extra` always carries `request_sent` for the
// failures made by the client: false (nothing was written), true (written),
// null (the write failed midway).
class ZudiruzError : public Error {
 public:
  ZudiruzError(const std::string& message, std::string code = "", bool retryable = false,
               std::string traceback_text = "", Json extra = Json::object(), std::string session_id = "");
  const std::string& code_text() const { return code(); }
  bool retryable_flag() const { return retryable().value_or(false); }
  std::string traceback_text;
  Json extra = Json::object();
  std::string session_id;
};

// The supervisor program: `QUORVEL_ZUDIRUZ` when set ("0", "off", "false",
// "no" disable it; a missing file disables it with a warning), otherwise
// the first executable `quorvel-zudiruz` among the places of
// `zudiruz_places` for the engine executable. Nothing when not found.
std::optional<std::string> find_zudiruz();
// Where a shipped supervisor may sit, in search order: the engine's
// packaged resources folder (`resources` beside the executable), the
// executable's own folder, and the `_internal` folder beside it.
std::vector<fs::path> zudiruz_places(const fs::path& engine_exe);

// Knobs of one client; the defaults are the product's values, tests shorten
// them.
struct Tuning {
  double slack_s = SLACK_SECONDS;
  int max_restarts = MAX_RESTARTS;
  double min_uptime_s = MIN_UPTIME;
  double reap_timeout_s = REAP_TIMEOUT;
  double hello_timeout_s = HELLO_TIMEOUT;
  double ping_probe_s = PING_PROBE_TIMEOUT;
  // Where the supervisor's standard error is appended; empty means
  // cache/zudiruz.log in the data folder.
  fs::path log_path;
};

struct CallOptions {
  std::optional<std::string> session_id;
  std::optional<std::string> stem;
  Json payload = Json::object();
  std::optional<double> timeout_s;       // sent as timeout_ms; the wait is this (60 s when absent) plus the slack
  std::optional<double> idle_timeout_s;  // sent as idle_timeout_ms
  std::optional<double> slack_s;         // the client's default slack when absent
};

class ZudiruzClient {
 public:
  explicit ZudiruzClient(std::string exe, Tuning tuning = {});
  ~ZudiruzClient();  // closes the supervisor
  ZudiruzClient(const ZudiruzClient&) = delete;
  ZudiruzClient& operator=(const ZudiruzClient&) = delete;

  const std::string& exe() const;
  // Makes sure a supervisor runs and answered hello; throws ZudiruzError.
  void ensure_started(long long max_sessions = 3, long long max_queue = 32,
                      long long acquire_lease_ms = ACQUIRE_LEASE_MS);
  // One call: the whole answer object when `ok` is true, else ZudiruzError.
  Json call(const std::string& op, const CallOptions& options = {});
  // Ends the supervisor (shutdown, then kill); pending calls fail.
  void close();

  bool disabled() const;
  bool ready() const;
  // The hello answer of the running supervisor (null before).
  Json hello() const;
  // The running supervisor's process id, when one runs.
  std::optional<pid_t> pid() const;
  // Supervisor processes started by this client so far.
  int starts() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The session limit the engine's pool wants the supervisor to keep (the
// `max_sessions` of hello): the pool's capacity of resident sessions and the
// one-shot sessions open. Once set, `call` starts a supervisor with it and
// first tells a running one a changed value; unset, `call` asks for 3.
void set_session_capacity(std::optional<long long> sessions);
std::optional<long long> session_capacity();

// The process-wide client: created on first use when the program is found,
// nothing when it is not or the client was disabled in this process. Its
// supervisor is closed by the engine's ordered shutdown.
std::shared_ptr<ZudiruzClient> client();
// Drops the process-wide client and closes its supervisor.
void reset_client();

}  // namespace quorvel::zudiruz_client
