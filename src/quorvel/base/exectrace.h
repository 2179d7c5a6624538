// The execution trace: the engine's timeline of one long operation (an AI
// task, a fix session, a preparation, an export), one root trace of nested
// spans and point events with closed names, statuses and timings. It
// observes and never steers: producers report facts they already hold, and
// nothing here feeds back into them.
//
// - Only closed-set names and well-shaped values are stored (counts,
//   milliseconds, flags, members of registered vocabularies, check codes);
//   there is no free text, so a trace never needs redacting.
// - A fault inside tracing stays inside: every recording call catches its
//   own failures, counts them and returns a neutral value. With
//   QUORVEL_NO_EXEC_TRACE the recorder hands out a NullTrace that accepts
//   the same calls and records nothing.
// - Every interval says how it is known (`measured` on the monotonic clock,
//   `reported` by another process, a zero-width `point`, `unmeasured`); the
//   wall clock only stamps the start and the end.
//
// `TraceStore` keeps traces on disk in `cache/exec-trace`, one JSON file per
// trace (`<id>.open.json` while running, `<id>.json` when finished), bounded
// per record, in total and in age; it writes on its own writer thread and
// never raises into a producer. At start-up `recover_on_startup` closes the
// running records of engines that are gone as interrupted.
//
// Each trace has its own lock and never takes a producer's; the recorder's
// lock guards only its table of live traces.
#pragma once

#include "core/json.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvel::exectrace {

namespace fs = std::filesystem;
using core::Json;

constexpr int SCHEMA_VERSION = 1;

inline constexpr std::array<std::string_view, 4> OPERATION_KINDS = {"ai_task", "fix_session", "preparation",
                                                                    "export"};
inline constexpr std::array<std::string_view, 8> SPAN_KINDS = {"task",  "phase",   "agent", "model",
                                                               "tool",  "wait",    "process", "verify"};
inline constexpr std::array<std::string_view, 21> SPAN_NAMES = {
    "task",      "accept",     "plan",    "agent_run", "model_request", "tool_call",  "user_wait",
    "env_install", "env_resolve", "dependency_diagnosis", "script_run", "render", "receipt", "validate",
    "correct",   "commit",     "refresh", "verify",    "settle",        "export",     "execute"};
inline constexpr const char* STATUS_RUNNING = "running";
inline constexpr const char* STATUS_OK = "ok";
inline constexpr const char* STATUS_FAILED = "failed";
inline constexpr const char* STATUS_CANCELLED = "cancelled";
inline constexpr const char* STATUS_TIMEOUT = "timeout";
inline constexpr const char* STATUS_INTERRUPTED = "interrupted";
inline constexpr const char* STATUS_UNKNOWN = "unknown";
inline constexpr std::array<std::string_view, 6> END_STATUSES = {"ok",      "failed",      "cancelled",
                                                                 "timeout", "interrupted", "unknown"};
// Statuses that count as a failure (`cancelled` and `unknown` do not).
inline constexpr std::array<std::string_view, 3> FAILING_STATUSES = {"failed", "timeout", "interrupted"};
inline constexpr std::array<std::string_view, 4> TIMINGS = {"measured", "reported", "point", "unmeasured"};
inline constexpr std::array<std::string_view, 14> EVENT_NAMES = {
    "span_started",     "span_ended",      "tool_requested",      "tool_returned", "approval_granted",
    "approval_denied",  "approval_timeout", "repair_started",     "verification_result",
    "cancel_requested", "retry_allowed",   "retry_refused",       "stage",         "late_event"};
inline constexpr std::array<std::string_view, 15> RUNNER_DETAILS = {
    "no_key",     "bad_args",   "http_401",   "http_402",     "http_403",        "http_429",
    "no_model",   "tls_cert",   "bad_output", "bad_prompt",   "bad_target",      "bad_base_url",
    "bad_response", "base_url_scheme", "output_truncated"};

constexpr size_t MAX_SPANS = 512;
constexpr size_t MAX_EVENTS = 1024;
constexpr size_t MAX_DEDUP_KEYS = 4096;
constexpr size_t MAX_DEDUP_KEY_CHARS = 128;
constexpr size_t MAX_CODES = 16;
constexpr size_t MAX_LIVE = 64;
constexpr double CHECKPOINT_S = 2.0;
constexpr long long MAX_ATTEMPT = 1000;

// The store.
constexpr int STORE_VERSION = 1;
constexpr size_t MAX_RECORD_BYTES = 262144;
constexpr long long MAX_TOTAL_BYTES = 8388608;
constexpr double RETENTION_S = 604800;
// The writer thread's name (cut to Linux's 15 bytes).
inline constexpr const char* WRITER_THREAD = "quorvel-exectrace-writer";

// Two readings: wall (seconds since the epoch) and mono (seconds of a
// monotonic clock).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double wall() const = 0;
  virtual double mono() const = 0;
};
class SystemClock : public Clock {
 public:
  double wall() const override;
  double mono() const override;
};
std::shared_ptr<const Clock> system_clock();

// False when QUORVEL_NO_EXEC_TRACE, trimmed, is exactly "1", "true" or
// "yes"; read afresh at every call.
bool enabled();

// Adds the well-shaped values (1 to 64 characters: a lowercase letter or
// digit, then lowercase letters, digits, "_", "." and "-") to a named
// vocabulary and skips the others. Throws std::invalid_argument naming an
// unknown vocabulary. Producers call it with static tables while loading.
void register_vocabulary(std::string_view name, std::span<const std::string_view> values);
void register_vocabulary(std::string_view name, std::span<const std::string> values);
void register_vocabulary(std::string_view name, std::initializer_list<std::string_view> values);
// A copy of a vocabulary; empty for an unknown name.
std::set<std::string> vocabulary(std::string_view name);
// The names of the 19 vocabularies.
std::vector<std::string> vocabulary_names();

// The whitelist projection of attributes: the kept ones and how many
// entries were refused. Null gives nothing and no refusal; any other
// non-object one refusal.
struct Projected {
  Json attributes = Json::object();
  int refused = 0;
};
Projected project_attributes(const Json& attributes);
// {source, input_tokens, output_tokens, cached_input_tokens, cost} or null.
Json project_usage(const Json& usage);
// The first 32 hex digits of the SHA-256 of the key; nothing for an empty key.
std::optional<std::string> scope_for(std::string_view key);

// 32 lowercase hex digits from a secure random source.
std::string new_trace_id();
bool is_trace_id(std::string_view s);
bool is_span_id(std::string_view s);
// 1 to 64 characters: a lowercase letter, then lowercase letters, digits, "_".
bool is_error_code(std::string_view s);
// 1 to 64 ASCII letters, digits, "_" and "-" (task_ref, session_ref, scope).
bool is_ref(std::string_view s);
bool is_failing(std::string_view status);

// Named arguments of the recording calls; each call reads the ones it takes.
struct Opts {
  std::optional<std::string> parent = std::nullopt;       // start_span, point, reported
  long long attempt = 1;                    // start_span, reported
  std::optional<std::string> error_code = std::nullopt;   // end_span, point, reported, finish
  Json attributes = nullptr;               // every call
  Json usage = nullptr;                    // end_span, reported
  Json reported_ms = nullptr;              // end_span: a duration another process measured
  std::optional<std::string> span_id = std::nullopt;      // event
  std::optional<std::string> delivery_key = std::nullopt;  // event
  Json offset_ms = nullptr;                // event
};

class TraceStore;

// What producers hold: an ExecTrace, or a NullTrace that records nothing.
// No call ever throws.
class Trace {
 public:
  virtual ~Trace() = default;
  virtual std::optional<std::string> start_span(std::string_view name, std::string_view kind,
                                                const Opts& opts = {}) = 0;
  virtual bool end_span(const std::optional<std::string>& span_id, std::string_view status = STATUS_OK,
                        const Opts& opts = {}) = 0;
  virtual std::optional<std::string> point(std::string_view name, std::string_view kind, std::string_view status,
                                           const Opts& opts = {}) = 0;
  virtual std::optional<std::string> reported(std::string_view name, std::string_view kind, std::string_view status,
                                              const Json& duration_ms, const Opts& opts = {}) = 0;
  virtual long long event(std::string_view name, const Opts& opts = {}) = 0;
  virtual bool finish(std::string_view status, const Opts& opts = {}) = 0;
  // Null for a NullTrace.
  virtual Json snapshot() const = 0;
  virtual void bind_scope(const std::string& scope) = 0;
  virtual bool frozen() const = 0;
  virtual std::optional<std::string> trace_id() const = 0;
  virtual std::optional<std::string> root_span_id() const = 0;
};
using TracePtr = std::shared_ptr<Trace>;

class NullTrace : public Trace {
 public:
  std::optional<std::string> start_span(std::string_view, std::string_view, const Opts& = {}) override {
    return std::nullopt;
  }
  bool end_span(const std::optional<std::string>&, std::string_view = STATUS_OK, const Opts& = {}) override {
    return false;
  }
  std::optional<std::string> point(std::string_view, std::string_view, std::string_view, const Opts& = {}) override {
    return std::nullopt;
  }
  std::optional<std::string> reported(std::string_view, std::string_view, std::string_view, const Json&,
                                      const Opts& = {}) override {
    return std::nullopt;
  }
  long long event(std::string_view, const Opts& = {}) override { return 0; }
  bool finish(std::string_view, const Opts& = {}) override { return false; }
  Json snapshot() const override { return nullptr; }
  void bind_scope(const std::string&) override {}
  bool frozen() const override { return false; }
  std::optional<std::string> trace_id() const override { return std::nullopt; }
  std::optional<std::string> root_span_id() const override { return std::nullopt; }
};
TracePtr null_trace();

class ExecTrace : public Trace, public std::enable_shared_from_this<ExecTrace> {
 public:
  // Throws std::invalid_argument for a kind outside OPERATION_KINDS. The
  // caller makes the creation checkpoint (`checkpoint(true)`).
  ExecTrace(std::string_view operation_kind, const std::optional<std::string>& task_ref,
            const std::optional<std::string>& session_ref, const std::optional<std::string>& scope,
            const std::optional<std::string>& trace_id, std::shared_ptr<const Clock> clock,
            std::shared_ptr<TraceStore> store);

  std::optional<std::string> start_span(std::string_view name, std::string_view kind, const Opts& opts = {}) override;
  bool end_span(const std::optional<std::string>& span_id, std::string_view status = STATUS_OK,
                const Opts& opts = {}) override;
  std::optional<std::string> point(std::string_view name, std::string_view kind, std::string_view status,
                                   const Opts& opts = {}) override;
  std::optional<std::string> reported(std::string_view name, std::string_view kind, std::string_view status,
                                      const Json& duration_ms, const Opts& opts = {}) override;
  long long event(std::string_view name, const Opts& opts = {}) override;
  bool finish(std::string_view status, const Opts& opts = {}) override;
  Json snapshot() const override;
  void bind_scope(const std::string& scope) override;
  bool frozen() const override;
  std::optional<std::string> trace_id() const override { return id_; }
  std::optional<std::string> root_span_id() const override { return root_id_; }

  const std::string& id() const { return id_; }
  const std::string& operation_kind() const { return kind_; }
  std::optional<std::string> task_ref() const { return task_ref_; }
  std::optional<std::string> session_ref() const { return session_ref_; }
  std::optional<std::string> scope() const;
  double started_at() const { return started_at_; }
  const Clock& clock() const { return *clock_; }
  bool uses_system_clock() const;
  double mono_origin() const { return origin_; }
  // Hands the trace to its store: always when forced, else at most once
  // every CHECKPOINT_S. Never throws.
  void checkpoint(bool force);

 private:
  struct Span {
    std::string id;
    std::optional<std::string> parent = std::nullopt;
    std::string name, kind;
    double start = 0;
    std::optional<double> end, duration;
    std::string status = STATUS_RUNNING;
    std::optional<std::string> error_code = std::nullopt;
    long long attempt = 1;
    std::string timing = "measured";
    Json attributes = Json::object();
    Json usage = nullptr;
  };
  struct Event {
    long long seq;
    std::string name, span_id;
    double at;
    Json attributes;  // null when none kept
  };

  double now_offset_locked();
  Span* span_locked(const std::string& id);
  std::optional<std::string> start_locked(std::string_view name, std::string_view kind, const Opts& opts);
  bool end_locked(const std::string& span_id, std::string_view status, const Opts& opts, bool with_usage);
  void note_failure_locked(const Span& s);
  Json span_json(const Span& s) const;

  const std::string id_, kind_;
  const std::optional<std::string> task_ref_, session_ref_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<TraceStore> store_;
  double started_at_ = 0, origin_ = 0;
  std::string root_id_;

  mutable std::mutex mu_;
  std::optional<std::string> scope_;
  std::optional<double> ended_at_;
  std::string status_ = STATUS_RUNNING;
  std::optional<std::string> error_code_;
  Json first_failure_ = nullptr;
  std::vector<Span> spans_;
  std::unordered_map<std::string, size_t> span_index_;
  std::deque<Event> events_;
  std::deque<std::string> dedup_order_;
  std::unordered_set<std::string> dedup_;
  long long seq_ = 0;
  long long dropped_ = 0, rejected_ = 0, late_ = 0, anomalies_ = 0;
  std::atomic<long long> internal_errors_{0};
  double last_offset_ = 0;
  bool frozen_ = false;
  std::optional<double> last_checkpoint_;
};

// Copies the stage points of an export's or a preparation's stage trace
// payload into a trace as `stage` events whose attributes are the event's
// `phase` and `outcome` only; `phases` and `outcomes` are the stage trace's
// own lists, added to the `phase` and `outcome` vocabularies. `legacy_t0`,
// the stage trace's origin on the steady clock, places each event at its own
// instant. Delivery keys `stage:<i>:<phase>` make a second observation of the
// same payload record nothing. The number recorded.
int observe_stage_trace(Trace& trace, const Json& payload, std::span<const std::string_view> phases,
                        std::span<const std::string_view> outcomes, const std::optional<std::string>& parent = {},
                        std::optional<std::chrono::steady_clock::time_point> legacy_t0 = std::nullopt);

// ------------------------------------------------------------------ store

// This engine process's token: 16 hex digits drawn once, the same for all
// its records.
const std::string& process_token();

class TraceStore : public std::enable_shared_from_this<TraceStore> {
 public:
  // `root` is fixed at first use (the data folder's cache/exec-trace when
  // none is given). In background mode `submit` hands the write to the
  // writer thread; otherwise it writes at once on the caller's thread.
  explicit TraceStore(std::optional<fs::path> root = std::nullopt, bool background = false);
  ~TraceStore();
  TraceStore(const TraceStore&) = delete;
  TraceStore& operator=(const TraceStore&) = delete;

  void submit(const std::shared_ptr<ExecTrace>& trace);
  // Waits until nothing is pending or being written; false on time-out.
  bool flush(double timeout_s = 5.0);
  fs::path root();
  // Writes the trace's current snapshot now (or `taken`, one taken
  // earlier: a running one is dropped once the trace has finished). Never
  // throws.
  void save(const std::shared_ptr<ExecTrace>& trace, std::optional<Json> taken = std::nullopt);
  // The stored snapshot of that trace under exactly that scope, else null.
  Json load(std::string_view trace_id, const std::optional<std::string>& scope);
  // The stored snapshot of that kind and task reference in one of the
  // scopes with the latest started_at, else null.
  Json find(std::string_view operation_kind, std::string_view task_ref, const std::set<std::string>& scopes);
  // Every readable stored snapshot in the scopes, in listing order.
  std::vector<Json> scan(const std::set<std::string>& scopes);
  // Closes the running records of gone owners; the number recovered.
  int recover(std::optional<double> now = std::nullopt);
  // Removes expired finished records and, over the total budget, the oldest
  // finished ones; the number removed.
  int prune(std::optional<double> now = std::nullopt);

  long long write_errors() const { return write_errors_.load(); }
  long long corrupt() const { return corrupt_.load(); }

  // The record text of a snapshot within MAX_RECORD_BYTES (shortened as
  // needed); throws core::NonFiniteNumber.
  static std::string encode_record(const Json& record);
  // Tests only: another root for a store whose root was fixed at first use.
  void set_root_for_testing(std::optional<fs::path> root);

 private:
  struct Listed {
    std::string name;
    bool running;
    long long size;
    double mtime;
  };
  std::vector<Listed> list();
  // The record of one file, or null (missing, or corrupt and counted).
  Json read_record(const fs::path& path);
  void writer_loop();
  void recover_one(const Listed& item, long pid, bool& recovered);

  std::optional<fs::path> given_root_;
  const bool background_;
  std::mutex root_mu_;
  std::optional<fs::path> root_;
  std::mutex store_mu_;
  std::mutex pending_mu_;
  std::condition_variable wake_;
  std::condition_variable idle_cv_;
  std::vector<std::pair<std::string, std::shared_ptr<ExecTrace>>> pending_;
  bool busy_ = false;
  bool woken_ = false;
  bool writer_running_ = false;
  bool stop_ = false;
  std::thread writer_;
  std::atomic<long long> write_errors_{0}, corrupt_{0};
};

// -------------------------------------------------------------- recorder

struct BeginArgs {
  std::optional<std::string> task_ref = std::nullopt;
  std::optional<std::string> session_ref = std::nullopt;
  std::optional<std::string> scope = std::nullopt;
  std::optional<std::string> trace_id = std::nullopt;
};

class Recorder {
 public:
  explicit Recorder(std::shared_ptr<TraceStore> store = nullptr, std::shared_ptr<const Clock> clock = system_clock());
  // A NullTrace when tracing is off or the trace cannot be created.
  TracePtr begin(std::string_view operation_kind, const BeginArgs& args = {});
  Json get(std::string_view trace_id, const std::optional<std::string>& scope);
  Json find(std::string_view operation_kind, std::string_view task_ref, const std::set<std::string>& scopes);
  // Up to `limit` snapshots of the scopes: failing ones first, then the
  // latest started first; live traces win over stored ones.
  std::vector<Json> recent(const std::set<std::string>& scopes, int limit = 8);
  std::shared_ptr<TraceStore> store() const { return store_; }
  size_t live_count();

 private:
  std::shared_ptr<TraceStore> store_;
  std::shared_ptr<const Clock> clock_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ExecTrace>> live_;
};

// The process-wide recorder over a store in background mode; its store is
// flushed for up to 1 s at process exit.
Recorder& recorder();
// `begin` of the process-wide recorder.
TracePtr begin(std::string_view operation_kind, const BeginArgs& args = {});
// Start-up recovery of the process-wide store: 0 when tracing is off;
// otherwise the number recovered; never fails.
int recover_on_startup();

}  // namespace quorvel::exectrace
