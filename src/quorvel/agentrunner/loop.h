// The model-to-tool loop of the built-in executor and its two model
// objects. `run` asks the model for a reply, runs the reply's tool calls
// through the task's toolset, feeds the results back and repeats until the
// model is done or a limit, a failure or a cancel ends the run; it never
// throws and emits exactly one `done` event, always the last. HttpModel is
// the client of the three wires (back-off, Retry-After, a stoppable HTTP
// attempt); DemoModel replays a scripted conversation without a network.
#pragma once

#include "core/json.h"
#include "quorvel/agentrunner/tools.h"
#include "quorvel/agentrunner/wires.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::httpsclient {
class Interrupt;
}

namespace quorvel::loop {

using core::Json;
using wires::Msg;
using wires::RunnerFailure;
using wires::ToolSpec;
using wires::Turn;
using wires::Usage;

// The done reasons, in order.
extern const std::vector<std::string> REASONS;
// The first words of the executor's diagnostic lines.
extern const std::vector<std::string> STDERR_CODES;

extern const char* const RECOVERY_GUIDANCE;
extern const char* const TRUNCATION_FEEDBACK;
extern const char* const IDENTITY_NOTICE;

// A flag that a signal handler may set (set() only writes an atomic and a
// byte to a pipe), and that threads may wait on.
class CancelEvent {
 public:
  CancelEvent();
  ~CancelEvent();
  CancelEvent(const CancelEvent&) = delete;
  CancelEvent& operator=(const CancelEvent&) = delete;
  void set();
  bool is_set() const { return flag_.load(); }
  // Waits up to `seconds` for the event; true when it is set.
  bool wait(double seconds) const;
  // Readable once the event is set (for poll).
  int fd() const { return pipe_[0]; }

 private:
  std::atomic<bool> flag_{false};
  int pipe_[2] = {-1, -1};
};

// What the loop asks of a model.
class Model {
 public:
  virtual ~Model() = default;
  // One reply; throws RunnerFailure. `deadline` is a monotonic time.
  virtual Turn complete(const std::string& system, const std::vector<ToolSpec>& tools, const std::vector<Msg>& history,
                        int64_t max_output_tokens, const CancelEvent& cancel, double deadline) = 0;
  // The number of compacted results; nothing when the model leaves
  // compaction to the loop's own.
  virtual std::optional<int64_t> compress_history(std::vector<Msg>& history) { return std::nullopt; }
  virtual std::optional<Turn> truncated_continuation(const Turn& turn) { return std::nullopt; }
  // Removes retained reasoning; the number of removed messages.
  virtual int64_t release_recovery_state(std::vector<Msg>& history) { return 0; }
};

// A model that fails its first request with a fixed failure (the executor
// process's refusals that still end in the loop's usual done event).
class FailingModel : public Model {
 public:
  FailingModel(std::string reason, std::string detail) : reason_(std::move(reason)), detail_(std::move(detail)) {}
  Turn complete(const std::string&, const std::vector<ToolSpec>&, const std::vector<Msg>&, int64_t, const CancelEvent&,
                double) override {
    throw RunnerFailure(reason_, detail_, false);
  }

 private:
  std::string reason_, detail_;
};

// The failure of an HTTP status.
RunnerFailure classify_status(long status, std::string_view body);
// The delay a Retry-After header asks for, in seconds; nothing for an
// empty, unparsable, negative or non-finite value or a date without zone.
// `now` is the wall clock in seconds since the epoch.
std::optional<double> retry_after_seconds(std::string_view value, double now);
// The wait before attempt `attempt` + 1 (attempt counted from 0).
double retry_delay(int attempt, double base, std::optional<double> retry_after);

class HttpModel : public Model {
 public:
  // One POST; must end soon after `interrupt` is stopped (the caller
  // waits for it). post_json unless replaced.
  using PostFn = std::function<wires::PostReply(const std::string& url,
                                                const std::vector<std::pair<std::string, std::string>>& headers,
                                                const Json& body, double timeout_s, httpsclient::Interrupt* interrupt)>;
  // Waits `seconds` on the cancel event; true when it was set.
  using WaitFn = std::function<bool(double seconds, const CancelEvent& cancel)>;

  HttpModel(std::shared_ptr<const wires::Wire> wire, std::string base_url, std::string api_key, std::string model,
            std::optional<std::string> effort = std::nullopt, std::string thinking = "none",
            double request_timeout = 120.0, int attempts = 4, double backoff_base = 1.0);

  Turn complete(const std::string& system, const std::vector<ToolSpec>& tools, const std::vector<Msg>& history,
                int64_t max_output_tokens, const CancelEvent& cancel, double deadline) override;
  std::optional<int64_t> compress_history(std::vector<Msg>& history) override;
  std::optional<Turn> truncated_continuation(const Turn& turn) override;
  int64_t release_recovery_state(std::vector<Msg>& history) override;

  // HttpModel(<wire>, model='<model>'); never the key.
  std::string text() const;
  PostFn post;
  WaitFn wait;

 private:
  wires::PostReply post_cancellable(const wires::Request& request, double timeout_s, const CancelEvent& cancel,
                                    double deadline);
  bool budget_thinking() const;
  std::shared_ptr<const wires::Wire> wire_;
  std::string base_url_, api_key_, model_;
  std::optional<std::string> effort_;
  std::string thinking_;
  double request_timeout_;
  int attempts_;
  double backoff_base_;
};

class DemoModel : public Model {
 public:
  // Throws std::runtime_error for a script whose turns are no list of objects.
  explicit DemoModel(Json script);
  // Reads a UTF-8 JSON file; throws std::runtime_error when it cannot.
  static std::unique_ptr<DemoModel> from_file(const std::string& path);
  Turn complete(const std::string& system, const std::vector<ToolSpec>& tools, const std::vector<Msg>& history,
                int64_t max_output_tokens, const CancelEvent& cancel, double deadline) override;

 private:
  Json turns_;
  size_t index_ = 0;
};

struct Ledger {
  struct Row {
    int64_t in, out, ms;
  };
  std::vector<Row> turns;
  int64_t total_in = 0, total_out = 0, total_ms = 0, cached_in = 0;
  void add(const Usage& usage, int64_t ms);
  bool check() const;
};

struct RunResult {
  bool ok = false;
  std::string reason = "internal";
  std::string detail;
  int64_t turns = 0;
  bool changed = false;
  Ledger ledger;
  bool ledger_mismatch = false;
  bool usage_estimated = false;
  int64_t compressions = 0, output_recoveries = 0, protocol_recoveries = 0, recovery_state_releases = 0;
  int64_t elapsed_ms = 0;
};

// Takes one event object; must not throw.
using Emit = std::function<void(const Json& event)>;

// Runs one task. Never throws; the last event emitted is `done`.
RunResult run(Model& model, const tools::TaskToolset& toolset, tools::RunEnvelope& env, const Emit& emit,
              const CancelEvent* cancel = nullptr);

// The token estimate of one text: ASCII characters / 3 plus one per
// character above U+007F.
int64_t estimate_text(std::string_view text);
// The estimate of one request (errs high, so compaction comes early).
int64_t estimate_tokens(const std::string& system, const std::vector<ToolSpec>& tools,
                        const std::vector<Msg>& history);
// The plain compaction: older tool results give way to their compact texts.
int64_t compress(std::vector<Msg>& history);

}  // namespace quorvel::loop
