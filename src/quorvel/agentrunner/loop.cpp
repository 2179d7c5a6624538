/*
 * Drives a conversation between a language model and a set of tools until one recorded outcome is
 * reached. run() hands its arguments to a Run, whose steps() loop sends the history to a Model,
 * books the usage in the Ledger, executes the requested tool calls and appends their results for
 * the next request. HttpModel gets each turn over HTTP with retries, while DemoModel replays a
 * JSON script. One CancelEvent and one monotonic deadline are passed down through these layers.
 * Failures travel up as RunnerFailure, whose reason and detail become those of the result.
 */
#include "quorvel/agentrunner/loop.h"

#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/base/httpsclient.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace quorvel::loop {

// Nothing below checks a reason against this list, so a new spelling passed to end() or
// RunnerFailure has to be added here by hand.
const std::vector<std::string> REASONS = {"completed", "max_turns", "budget",  "tool_error_loop", "auth",
                                          "quota",     "refused",   "network", "cancelled",       "internal"};
const std::vector<std::string> STDERR_CODES = {"log", "internal", "bad_prompt"};

// steps() appends this to the toolset's system prompt, so its length counts in the token estimate
// of each request.
const char* const RECOVERY_GUIDANCE =
    "Execution and recovery loop:\n"
    "- Treat tool results as observations. If a call fails, use its reported schema and current state to\n"
    "  correct the next call; do not repeat an identical failing call or guess that it succeeded.\n"
    "- After a validation error, correct the candidate and validate again within the available check budget.\n"
    "  An installation or file write alone does not prove that the user's requested run succeeds.\n"
    "- Prefer one concrete tool action at a time over planning the entire implementation in one response.\n"
    "  If a response is interrupted, none of its tool calls ran. Retained reasoning is context only;\n"
    "  earlier successful operations remain valid. Continue from their actual results.\n"
    "- Recovery never grants permission, bypasses a confirmation, or extends the task's budget.\n";

// Ends in a space because steps() joins the toolset's truncation hint directly to it.
const char* const TRUNCATION_FEEDBACK =
    "Quorvel runtime: the previous response reached its output limit. NONE of its tool calls ran. Earlier "
    "completed tool operations remain current; do not repeat their side effects. Use retained progress when "
    "available, then take one focused tool action. Do not restart the entire plan or treat interrupted output as "
    "a successful write. ";

// Its claim that nothing ran holds because steps() checks the call identities before it executes
// the first call. The rejected reply itself is not put in the history.
const char* const IDENTITY_NOTICE =
    "Quorvel runtime rejected the entire response because tool call identities were missing or duplicated. No "
    "tool calls ran and no file changed. Reissue the next intended call using the advertised tool schema; each "
    "call must have a nonempty, unique identity.";

// ------------------------------------------------------------ cancel event

CancelEvent::CancelEvent() {
  // Nonblocking, so that set() cannot hang on a full pipe. If no pipe can be made, both ends are
  // -1 and the waiters fall back to short sleeps.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

CancelEvent::~CancelEvent() {
  for (int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

void CancelEvent::set() {
  // The flag goes first: a waiter woken by the byte tests is_set() and would go back to waiting if
  // the flag came later. The byte is not read by the waiters here, so the pipe stays readable and
  // one set() wakes all of them.
  flag_.store(true);
  if (pipe_[1] >= 0) {
    char b = 1;
    ssize_t n = ::write(pipe_[1], &b, 1);  // a full pipe is already readable
    (void)n;
  }
}

// Returns true once cancelled and false when the time has run out. A flag that is already set
// gives true even for zero seconds, and a negative time counts as zero.
bool CancelEvent::wait(double seconds) const {
  const double end = core::monotonic_seconds() + std::max(0.0, seconds);
  while (!is_set()) {
    double left = end - core::monotonic_seconds();
    if (left <= 0) return false;
    pollfd p{pipe_[0], POLLIN, 0};
    // The added millisecond keeps a short remainder from becoming a zero timeout and a busy loop:
    // 0.0004 s left gives 1.4, cut to 1 ms. Longer waits are taken in slices of at most one
    // second.
    int ms = static_cast<int>(std::min(left * 1000.0 + 1, 1000.0));
    // Without a pipe nothing can wake this thread, so the flag is looked at again at least every
    // 50 ms or so.
    if (pipe_[0] < 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 50)));
    else ::poll(&p, 1, ms);
  }
  return true;
}

// ------------------------------------------------------------ statuses

RunnerFailure classify_status(long status, std::string_view body) {
  // The last argument of each RunnerFailure below tells complete() whether another attempt may be
  // made.
  const std::string code = "http_" + std::to_string(status);
  if (status == 401 || status == 403) return RunnerFailure("auth", code, false);
  if (status == 402) return RunnerFailure("quota", code, false);
  // A 429 can mean a passing rate limit or an exhausted account. The first 4096 bytes of the body
  // decide: one of the words makes it a final quota failure, otherwise it stays retryable as
  // "http_429".
  if (status == 429) {
    std::string head = core::to_lower_ascii(body.substr(0, 4096));
    for (const char* word : {"insufficient_quota", "billing", "credit balance", "quota"})
      if (head.find(word) != std::string::npos) return RunnerFailure("quota", "insufficient_quota", false);
    return RunnerFailure("network", code, true);
  }
  if (status == 408 || status >= 500) return RunnerFailure("network", code, true);
  // Redirects are not followed; a 302 ends the request with the detail "redirect".
  if (status >= 300 && status <= 399) return RunnerFailure("network", "redirect", false);
  return RunnerFailure("network", code, false);
}

namespace {

// Gives the month counted from zero, as tm_mon wants it: "Jan" is 0 and "Dec" is 11. Only the
// three-letter forms match, in either case.
std::optional<int> month_of(std::string m) {
  static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  m = core::to_lower_ascii(m);
  for (int i = 0; i < 12; ++i)
    if (m == names[i]) return i;
  return std::nullopt;
}

// False for empty text, so a string that passes has at least one digit for std::stoi to read.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// An HTTP date with a time zone (IMF-fixdate, RFC 850, RFC 5322 zones) as
// seconds since the epoch; nothing for any other text or a date without
// zone (asctime's form, "-0000").
std::optional<double> http_date(const std::string& text) {
  std::vector<std::string> t;
  std::istringstream in(text);
  for (std::string w; in >> w;) t.push_back(w);
  if (t.empty()) return std::nullopt;
  // Drops a leading weekday, known by its comma ("Sun,") or by being letters only. A date that
  // starts with the day number keeps its first word.
  if (t[0].back() == ',' || std::all_of(t[0].begin(), t[0].end(), [](unsigned char c) { return std::isalpha(c); }))
    t.erase(t.begin());
  // The RFC 850 form writes the date as one word. "06-Nov-94" is split into three, so that all
  // forms arrive below as day, month, year, time and zone.
  if (!t.empty() && std::count(t[0].begin(), t[0].end(), '-') == 2) {
    auto parts = core::split(t[0], '-');
    t.erase(t.begin());
    t.insert(t.begin(), parts.begin(), parts.end());
  }
  // Exactly five words must be left. "Sun Nov 6 08:49:37 1994" has four once the weekday is gone
  // and is refused here.
  if (t.size() != 5 || !all_digits(t[0]) || !all_digits(t[2])) return std::nullopt;
  auto mon = month_of(t[1]);
  if (!mon) return std::nullopt;
  int day = std::stoi(t[0]);
  // A year of more than six digits becomes -1, which the range check below refuses, so std::stoi
  // is not given a number it cannot hold.
  int year = t[2].size() > 6 ? -1 : std::stoi(t[2]);
  // Two-digit years turn at 68: "94" is 1994, "69" is 1969 and "68" is 2068.
  if (t[2].size() <= 2) year += year > 68 ? 1900 : 2000;
  auto hms = core::split(t[3], ':');
  if (hms.size() < 2 || hms.size() > 3) return std::nullopt;
  for (const auto& p : hms)
    if (!all_digits(p) || p.size() > 2) return std::nullopt;
  int hh = std::stoi(hms[0]), mm = std::stoi(hms[1]), ss = hms.size() == 3 ? std::stoi(hms[2]) : 0;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (day < 1 || day > 31 || year < 1 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  std::string zone = core::to_lower_ascii(t[4]);
  long offset = 0;
  static const std::map<std::string, long> named = {{"gmt", 0},      {"ut", 0},       {"utc", 0},      {"z", 0},
                                                    {"est", -5 * 3600}, {"edt", -4 * 3600}, {"cst", -6 * 3600},
                                                    {"cdt", -5 * 3600}, {"mst", -7 * 3600}, {"mdt", -6 * 3600},
                                                    {"pst", -8 * 3600}, {"pdt", -7 * 3600}};
  if (auto it = named.find(zone); it != named.end()) {
    offset = it->second;
  } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') && all_digits(zone.substr(1))) {
    if (zone == "-0000") return std::nullopt;
    // Seconds east of UTC: "+0130" gives 3600 + 1800 = 5400 and "-0800" gives -28800.
    offset = (std::stol(zone.substr(1, 2)) * 3600 + std::stol(zone.substr(3, 2)) * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = *mon;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC whatever the time zone of the process; mktime would apply the
  // local one. Subtracting the offset turns local time into UTC, so 08:00 at -0800 becomes 16:00.
  return static_cast<double>(timegm(&tm) - offset);
}

}  // namespace

// Accepts a number of seconds or an HTTP date. `now` must be wall-clock time, since a date is
// compared with it; the monotonic clock used for deadlines would give nonsense. Nothing is
// returned for text of neither form, and retry_delay() then uses its own backoff.
std::optional<double> retry_after_seconds(std::string_view value, double now) {
  std::string v = core::trim(value);
  if (v.empty()) return std::nullopt;
  // strtod alone would also take "inf", "nan" and hexadecimal, so the text has to match plain
  // decimal notation first.
  static const std::regex number(R"(^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$)");
  if (std::regex_match(v, number)) {
    double d = std::strtod(v.c_str(), nullptr);
    // "1e999" matches the pattern but overflows to infinity and is dropped, as is a negative
    // number.
    if (!std::isfinite(d) || d < 0) return std::nullopt;
    return d;
  }
  auto when = http_date(v);
  if (!when) return std::nullopt;
  // A date already past means no wait at all, unlike a negative number, which is ignored.
  return std::max(0.0, *when - now);
}

// `attempt` counts from zero. With a base of 1 the delays are 1, 2, 4, 8 and 16 seconds, and the
// next would be 32 but is cut to 30. A delay asked for by the server has the same ceiling, so 120
// also becomes 30.
double retry_delay(int attempt, double base, std::optional<double> retry_after) {
  double d = retry_after ? *retry_after : base * std::pow(2.0, attempt);
  return std::min(d, 30.0);
}

// ------------------------------------------------------------ HttpModel

HttpModel::HttpModel(std::shared_ptr<const wires::Wire> wire, std::string base_url, std::string api_key,
                     std::string model, std::optional<std::string> effort, std::string thinking,
                     double request_timeout, int attempts, double backoff_base)
    : wire_(std::move(wire)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      model_(std::move(model)),
      effort_(std::move(effort)),
      thinking_(std::move(thinking)),
      request_timeout_(request_timeout),
      attempts_(std::max(1, attempts)),
      backoff_base_(backoff_base) {
  // Transport and delay are stored as callables, so either can be replaced without touching the
  // retry logic in complete().
  post = [](const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers, const Json& body,
            double timeout_s, httpsclient::Interrupt* interrupt) {
    return wires::post_json(url, headers, body, timeout_s, wires::MAX_RESPONSE_BYTES, interrupt);
  };
  // Waits on the cancel event instead of sleeping, so a cancel cuts a retry delay short; true
  // means cancelled.
  wait = [](double seconds, const CancelEvent& cancel) { return cancel.wait(seconds); };
}

// Names just the wire and the model; the key and the base URL are left out of the text.
std::string HttpModel::text() const { return "HttpModel(" + wire_->name() + ", model='" + model_ + "')"; }

// While this holds, compress_history() and release_recovery_state() leave the history exactly as
// it is.
bool HttpModel::budget_thinking() const { return wire_->name() == "anthropic" && thinking_ == "budget"; }

wires::PostReply HttpModel::post_cancellable(const wires::Request& request, double timeout_s,
                                             const CancelEvent& cancel, double deadline) {
  // The attempt runs on a thread of its own so that this thread can answer
  // a cancel or the deadline within 50 ms; the transfer is then stopped
  // (its wait woken) and the thread always joined before this returns, so
  // nothing it touches outlives the call.
  httpsclient::Interrupt stop;
  // The worker fills one of these two; this thread takes the value after the join.
  std::optional<wires::PostReply> reply;
  std::exception_ptr failure;
  // Signals that the worker is finished, so the loop below can wait for completion and for a
  // cancel in a single poll.
  int done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "agent-http");
    try {
      reply = post(request.url, request.headers, request.body, timeout_s, &stop);
    } catch (...) {
      // An exception leaving a thread function would terminate the process, so it is kept here and
      // rethrown on the calling thread.
      failure = std::current_exception();
    }
    if (done_fd >= 0) {
      uint64_t one = 1;
      ssize_t n = ::write(done_fd, &one, sizeof one);
      (void)n;
    }
  });
  std::optional<RunnerFailure> abandoned;
  while (true) {
    pollfd fds[2] = {{done_fd, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    double left = deadline - core::monotonic_seconds();
    // Waits at most 50 ms at a time and not at all once the deadline has passed: 0.02 s left gives
    // 21 ms, 3 s left gives 50.
    int ms = static_cast<int>(std::clamp(left * 1000.0 + 1, 0.0, 50.0));
    if (done_fd >= 0) ::poll(fds, cancel.fd() >= 0 ? 2 : 1, ms);
    else std::this_thread::sleep_for(std::chrono::milliseconds(std::max(ms, 1)));
    uint64_t v = 0;
    // Completion is tested before cancel and deadline, so a reply that is already there is kept
    // even if the other two become true in the same round.
    if (done_fd >= 0 && ::read(done_fd, &v, sizeof v) == sizeof v) break;
    if (cancel.is_set()) {
      abandoned = RunnerFailure("cancelled", "", false);
      break;
    }
    if (core::monotonic_seconds() >= deadline) {
      abandoned = RunnerFailure("budget", "time", false);
      break;
    }
    if (done_fd < 0 && (reply || failure)) break;
  }
  // Must come before the join, which would otherwise last until the transfer ended by itself.
  if (abandoned) stop.stop();
  worker.join();
  // The worker writes to this descriptor, so it may be closed only after the join.
  if (done_fd >= 0) ::close(done_fd);
  // Giving up takes precedence: a reply or error that came in while the transfer was being stopped
  // is dropped.
  if (abandoned) throw *abandoned;
  if (failure) std::rethrow_exception(failure);
  return std::move(*reply);
}

// Returns the parsed turn of the first successful attempt. A failure that is not retryable leaves
// at once; a retryable one is remembered and followed by a delay, as long as attempts and time
// remain.
Turn HttpModel::complete(const std::string& system, const std::vector<ToolSpec>& tools,
                         const std::vector<Msg>& history, int64_t max_output_tokens, const CancelEvent& cancel,
                         double deadline) {
  wires::BuildArgs args;
  args.base_url = base_url_;
  args.api_key = api_key_;
  args.model = model_;
  args.system = system;
  args.tools = &tools;
  args.history = &history;
  args.effort = effort_;
  args.max_output_tokens = max_output_tokens;
  args.thinking = thinking_;
  // Built once, so each attempt sends the same request.
  const wires::Request request = wire_->build(args);

  std::optional<RunnerFailure> remembered;
  for (int attempt = 0; attempt < attempts_; ++attempt) {
    if (cancel.is_set()) throw RunnerFailure("cancelled", "", false);
    const double now = core::monotonic_seconds();
    if (now >= deadline) throw RunnerFailure("budget", "time", false);
    // An attempt may not outlast the run: a request timeout of 120 s with 45 s left becomes 45 s.
    const double timeout = std::min(request_timeout_, deadline - now);
    std::optional<double> asked_delay;
    try {
      wires::PostReply reply = post_cancellable(request, timeout, cancel, deadline);
      if (reply.status >= 200 && reply.status <= 299) {
        std::string_view text(reply.body);
        // Drops a UTF-8 byte order mark, which is not part of the JSON text.
        if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        std::optional<Json> body;
        // Invalid UTF-8 leaves `body` empty and is handled like text that does not parse.
        if (core::is_valid_utf8(text)) body = core::try_parse_json(text);
        if (!body) {
          size_t first = text.find_first_not_of(" \t\r\n\f\v");
          // A first visible character of '<' suggests a web page, for instance from a proxy, and
          // gets a detail of its own. Neither case is retried.
          bool html = first != std::string_view::npos && text[first] == '<';
          throw RunnerFailure("network", html ? "html_response" : "bad_response", false);
        }
        if (!body->is_object()) throw RunnerFailure("network", "bad_response", false);
        return wire_->parse(*body);
      }
      RunnerFailure f = classify_status(reply.status, reply.body);
      // Thrown inside the try on purpose or not, it lands in the handler below, which passes it on
      // because it is not retryable.
      if (!f.retryable) throw f;
      remembered = f;
      if (auto it = reply.headers.find("retry-after"); it != reply.headers.end())
        asked_delay = retry_after_seconds(it->second, core::now_seconds());
    } catch (const RunnerFailure& f) {
      // Cancel and deadline failures from post_cancellable() also leave here, since they are not
      // retryable.
      if (!f.retryable) throw;
      remembered = f;
    }
    // No delay follows the last attempt, as nothing would come after it.
    if (attempt + 1 < attempts_) {
      const double delay = retry_delay(attempt, backoff_base_, asked_delay);
      // A delay that would reach the deadline fails at once instead of using up the rest of the
      // time: with 8 s left, a delay of 10 s ends as "budget".
      if (delay >= deadline - core::monotonic_seconds()) throw RunnerFailure("budget", "time", false);
      if (wait(delay, cancel)) throw RunnerFailure("cancelled", "", false);
    }
  }
  // `remembered` is set here: there is at least one attempt, and a pass that neither returns nor
  // throws stores its failure. A 429 that outlasts the attempts is reported as a quota problem,
  // other failures under their own reason.
  if (remembered->detail == "http_429") throw RunnerFailure("quota", "rate_limited", false);
  throw RunnerFailure(remembered->reason, remembered->detail, false);
}

namespace {

// Removes thinking and redacted thinking blocks from every assistant turn
// (their signatures no longer match a changed conversation).
void strip_thinking(std::vector<Msg>& history) {
  for (auto& m : history) {
    // Turns without a native array have no blocks to filter and stay untouched.
    if (m.role != "assistant" || !m.turn || !m.turn->native || !m.turn->native->is_array()) continue;
    // The other blocks keep their order. A turn that held nothing but thinking ends with an empty
    // array, not with an absent one.
    Json kept = Json::array();
    for (const Json& b : *m.turn->native) {
      std::string type = core::json_str(b, "type");
      if (type != "thinking" && type != "redacted_thinking") kept.push_back(b);
    }
    m.turn->native = std::move(kept);
  }
}

}  // namespace

std::optional<int64_t> HttpModel::compress_history(std::vector<Msg>& history) {
  // Zero, not an empty optional: steps() takes an empty one as a request to run the plain
  // compress() itself, which would change the history after all.
  if (budget_thinking()) return 0;
  int64_t n = compress(history);
  // Stripping is needed only if a result was really replaced; an unchanged history can keep its
  // thinking blocks.
  if (n > 0 && wire_->name() == "anthropic") strip_thinking(history);
  return n;
}

std::optional<Turn> HttpModel::truncated_continuation(const Turn& turn) {
  return wires::truncated_continuation(wire_->name(), turn);
}

// Removes the partial assistant turns that steps() kept after truncated replies and returns how
// many there were. The feedback messages that followed them are not marked and stay.
int64_t HttpModel::release_recovery_state(std::vector<Msg>& history) {
  if (budget_thinking()) return 0;
  int64_t n = std::count_if(history.begin(), history.end(), [](const Msg& m) { return m.recovery_state; });
  if (n == 0) return 0;
  history.erase(std::remove_if(history.begin(), history.end(), [](const Msg& m) { return m.recovery_state; }),
                history.end());
  if (wire_->name() == "anthropic") strip_thinking(history);
  return n;
}

// ------------------------------------------------------------ DemoModel

DemoModel::DemoModel(Json script) {
  // The script's shape is checked up front, so complete() can treat each turn as an object.
  const Json& turns = core::json_at(script, "turns");
  if (!turns.is_array()) throw std::runtime_error("demo script: `turns` must be a list");
  for (const Json& t : turns)
    if (!t.is_object()) throw std::runtime_error("demo script: every turn must be an object");
  turns_ = turns;
}

std::unique_ptr<DemoModel> DemoModel::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("demo script: cannot read the file");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!core::is_valid_utf8(text)) throw std::runtime_error("demo script: not UTF-8");
  auto j = core::try_parse_json(text);
  if (!j) throw std::runtime_error("demo script: not JSON");
  return std::make_unique<DemoModel>(std::move(*j));
}

// Plays the next scripted turn and ignores the prompt, the tools, the output limit and the
// deadline. A turn with expectations first compares them with the latest tool results, so a script
// can check what the run did.
Turn DemoModel::complete(const std::string&, const std::vector<ToolSpec>&, const std::vector<Msg>& history, int64_t,
                         const CancelEvent& cancel, double) {
  if (cancel.is_set()) throw RunnerFailure("cancelled", "", false);
  if (index_ >= turns_.size()) throw RunnerFailure("network", "demo_script_exhausted", false);
  const Json& turn = turns_[index_];
  // Advanced before the expectations are checked, so a mismatch uses up the turn too.
  ++index_;
  const Json& expect = core::json_at(turn, "expect");
  if (expect.is_array() && !expect.empty()) {
    const std::vector<wires::ToolResult>* results = nullptr;
    // Searched from the end: the expectations concern the most recent tool message, and are
    // matched by position and number.
    for (auto it = history.rbegin(); it != history.rend(); ++it)
      if (it->role == "tool") {
        results = &it->results;
        break;
      }
    static const std::vector<wires::ToolResult> none;
    // Before any tool has run the results count as empty, so a nonempty list of expectations
    // fails.
    if (!results) results = &none;
    bool ok = results->size() == expect.size();
    for (size_t i = 0; ok && i < expect.size(); ++i) {
      const Json& e = expect[i];
      const auto& r = (*results)[i];
      if (!e.is_object()) {
        ok = false;
        break;
      }
      // Each key is optional and tested only if present. A value of the wrong type counts as a
      // mismatch, not as an absent key.
      const Json* name = core::json_member(e, "name");
      const Json* contains = core::json_member(e, "summary_contains");
      const Json* is_error = core::json_member(e, "is_error");
      if (name && !(name->is_string() && name->get<std::string>() == r.name)) ok = false;
      if (contains && !(contains->is_string() && r.summary.find(contains->get<std::string>()) != std::string::npos))
        ok = false;
      if (is_error && !(is_error->is_boolean() && is_error->get<bool>() == r.is_error)) ok = false;
    }
    if (!ok) throw RunnerFailure("network", "demo_mismatch", false);
  }
  Turn t;
  t.text = core::json_str(turn, "text");
  const Json& calls = core::json_at(turn, "tool_calls");
  if (calls.is_array()) {
    for (size_t i = 0; i < calls.size(); ++i) {
      const Json& c = calls[i];
      const Json& a = core::json_at(c, "args");
      // Null arguments become an empty object. Any other non-object leaves `args` empty, which
      // execute() answers with "bad_arguments", so a script can exercise that path as well.
      std::optional<Json> args;
      if (a.is_null()) args = Json::object();
      else if (a.is_object()) args = a;
      // The index has already moved on, so the first turn gives "demo_1_0", "demo_1_1" and so on.
      // The ids are unique across the script and pass the identity check in steps().
      t.tool_calls.push_back(wires::ToolCall{"demo_" + std::to_string(index_) + "_" + std::to_string(i),
                                             core::json_str(c, "name"), std::move(args)});
    }
  }
  const Json& usage = core::json_at(turn, "usage");
  // A count that is negative or not an integer is taken as zero.
  auto num = [&](const char* key) {
    const Json& v = core::json_at(usage, key);
    return v.is_number_integer() && v.get<int64_t>() >= 0 ? v.get<int64_t>() : int64_t(0);
  };
  // Marked as reported, so accountable() uses these figures as they stand, zeros included.
  t.usage = Usage{num("input"), num("output"), 0, true};
  t.stop = t.tool_calls.empty() ? wires::STOP_END : wires::STOP_TOOL_USE;
  return t;
}

// ------------------------------------------------------------ ledger

void Ledger::add(const Usage& usage, int64_t ms) {
  // Each request adds one row and the same amounts to the totals; check() relies on the two
  // staying in step.
  turns.push_back(Row{usage.input_tokens, usage.output_tokens, ms});
  total_in += usage.input_tokens;
  total_out += usage.output_tokens;
  total_ms += ms;
  cached_in += usage.cached_input_tokens;
}

// Sums the rows again and compares them with the running totals. Cached tokens are not covered,
// because a row does not hold them.
bool Ledger::check() const {
  int64_t in = 0, out = 0, ms = 0;
  for (const auto& r : turns) {
    in += r.in;
    out += r.out;
    ms += r.ms;
  }
  return in == total_in && out == total_out && ms == total_ms;
}

// ------------------------------------------------------------ estimates

int64_t estimate_text(std::string_view text) {
  // Bytes below 0x80 are ASCII characters; every character above U+007F
  // has exactly one lead byte (top two bits set). Counted eight bytes at a
  // time: the loop runs over the whole history before every request.
  constexpr uint64_t HIGH = 0x8080808080808080ULL;
  int64_t ascii = 0, other = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    // memcpy allows a read at any alignment. The byte order of the machine does not matter, since
    // bytes are only counted.
    std::memcpy(&w, text.data() + i, 8);
    // A mask with bits only at the bytes' top positions, summed by one
    // multiplication (no popcount instruction is assumed).
    ascii += 8 - static_cast<int64_t>((((w & HIGH) >> 7) * 0x0101010101010101ULL) >> 56);
    // The shift moves each byte's second-highest bit under its highest, so the bit survives only
    // where both are set: 0xC3 counts, 0xA9 does not. Bits that spill into the neighbouring byte
    // land at its bottom and are masked away.
    other += static_cast<int64_t>((((w & (w << 1) & HIGH) >> 7) * 0x0101010101010101ULL) >> 56);
  }
  // The last seven bytes or fewer, counted by the same two rules.
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    ascii += c < 0x80;
    other += c >= 0xC0;
  }
  // Three ASCII characters make one token and any other character makes one by itself. "héllo" has
  // four and one, which gives 4 / 3 + 1 = 2. Rounding down means two ASCII characters alone count
  // as zero.
  return ascii / 3 + other;
}

namespace {

std::string args_json(const wires::ToolCall& c) { return wires::json_text(c.args ? *c.args : Json::object()); }

}  // namespace

// A rough size of the whole request, used to decide on compression and to stand in for usage the
// service did not report.
int64_t estimate_tokens(const std::string& system, const std::vector<ToolSpec>& tools, const std::vector<Msg>& history) {
  int64_t n = estimate_text(system);
  for (const auto& t : tools) n += estimate_text(t.description) + estimate_text(wires::json_text(t.schema, true));
  for (const auto& m : history) {
    n += estimate_text(m.text);
    if (m.turn) {
      n += estimate_text(m.turn->text);
      for (const auto& c : m.turn->tool_calls) n += estimate_text(args_json(c));
      // Added on top of the text and the calls, so a turn that carries all three counts all three.
      if (m.turn->native) n += estimate_text(wires::json_text(*m.turn->native));
    }
    for (const auto& r : m.results) {
      n += estimate_text(r.content);
      // Images bring an estimate of their own instead of being measured by their data.
      for (const auto& img : r.images) n += img.estimated_tokens;
    }
  }
  return n;
}

// Swaps older tool results for their compact form and returns how many were changed. The latest
// tool message stays whole, since the model may not have answered it yet. Messages are not
// removed, so each call keeps its result.
int64_t compress(std::vector<Msg>& history) {
  // The size of the history stands for "no tool message", an index the loops below do not reach.
  size_t last_tool = history.size();
  for (size_t i = history.size(); i-- > 0;)
    if (history[i].role == "tool") {
      last_tool = i;
      break;
    }
  int64_t n = 0;
  for (size_t i = 0; i < history.size(); ++i) {
    if (history[i].role != "tool" || i == last_tool) continue;
    for (auto& r : history[i].results) {
      // Skips results without a compact form and those already compacted, so a second pass over
      // the same history returns 0.
      if (!r.compact || (r.content == *r.compact && r.images.empty())) continue;
      r.content = *r.compact;
      r.images.clear();
      ++n;
    }
  }
  return n;
}

// ------------------------------------------------------------ the run

namespace {

int64_t ms_since(double t0) { return static_cast<int64_t>((core::monotonic_seconds() - t0) * 1000.0); }

Usage accountable(const Usage& u, int64_t request_estimate, const Turn* reply) {
  // Figures from the service are used unchanged; the estimates below serve only when it gave none.
  if (u.reported) return u;
  Usage a;
  // The larger number wins, so missing usage does not make a request look free: 0 given and 1200
  // estimated books 1200.
  a.input_tokens = std::max(u.input_tokens, request_estimate);
  a.output_tokens = u.output_tokens;
  // A failed request passes no reply, so only its input side is estimated.
  if (reply) {
    int64_t out = estimate_text(reply->text) + reply->thinking_chars / 3;
    // The extra token per call makes a call with empty arguments count: "{}" is two characters and
    // would round down to zero.
    for (const auto& c : reply->tool_calls) out += estimate_text(args_json(c)) + 1;
    a.output_tokens = std::max(u.output_tokens, out);
  }
  a.cached_input_tokens = 0;
  a.reported = false;
  return a;
}

// Tells the model how to repair a rejected call. Null `args` means that they could not be read,
// and all required keys are then listed as missing.
std::string argument_hint(const Json& schema, const Json* args) {
  std::vector<std::string> missing;
  for (const auto& key : core::json_strings(core::json_at(schema, "required")))
    if (!args || !args->contains(key)) missing.push_back(key);
  std::string out;
  if (!missing.empty()) out = "Missing required keys: " + core::join(missing, ", ") + ". ";
  Json types = Json::object();
  const Json& props = core::json_at(schema, "properties");
  if (props.is_object())
    for (auto it = props.begin(); it != props.end(); ++it) {
      const Json* t = core::json_member(it.value(), "type");
      // A property without a "type" is still listed, with the word "value" in its place.
      types[it.key()] = t ? *t : Json("value");
    }
  out += "Accepted keys and types: " + wires::json_text(types, true) +
         ". Use these exact parameter names and actual values; do not rename keys. Resend one corrected call. "
         "This rejected call made no changes.";
  return out;
}

Json usage_event(int64_t turn, const Usage& u, int64_t ms, bool failed) {
  Json e{{"type", "usage"},          {"turn", turn}, {"input_tokens", u.input_tokens}, {"output_tokens", u.output_tokens},
         {"cached_input_tokens", u.cached_input_tokens}, {"ms", ms}, {"reported", u.reported}};
  // "ok" appears only on failed requests; its absence means success.
  if (failed) e["ok"] = false;
  return e;
}

// State of a single run, which go() fills as it proceeds, so an object serves for one call. It
// keeps references to its arguments, and these must outlive it.
class Run {
 public:
  Run(Model& model, const tools::TaskToolset& toolset, tools::RunEnvelope& env, const Emit& emit,
      const CancelEvent& cancel)
      : model_(model), toolset_(toolset), env_(env), emit_(emit), cancel_(cancel) {}

  // Turns whatever steps() throws into an "internal" end, so a "done" event follows in that case
  // too, as the last event of the run.
  RunResult go() {
    start_ = core::monotonic_seconds();
    try {
      steps();
    } catch (const std::exception& e) {
      end("internal", tools::failure_kind(e));
    } catch (...) {
      end("internal", "unknown");
    }
    res_.elapsed_ms = ms_since(start_);
    try {
      // A ledger that does not add up is reported in the result but does not change the outcome.
      res_.ledger_mismatch = !res_.ledger.check();
    } catch (...) {
      res_.ledger_mismatch = true;
    }
    Json done{{"type", "done"},
              {"ok", res_.ok},
              {"reason", res_.reason},
              {"detail", res_.detail},
              {"turns", res_.turns},
              {"changed", res_.changed},
              {"usage", Json{{"input_tokens", res_.ledger.total_in},
                             {"output_tokens", res_.ledger.total_out},
                             {"cached_input_tokens", res_.ledger.cached_in}}},
              {"elapsed_ms", res_.elapsed_ms},
              {"ledger_mismatch", res_.ledger_mismatch},
              {"usage_estimated", res_.usage_estimated},
              {"compressions", res_.compressions},
              {"output_recoveries", res_.output_recoveries},
              {"protocol_recoveries", res_.protocol_recoveries},
              {"recovery_state_releases", res_.recovery_state_releases}};
    emit(done);
    return res_;
  }

 private:
  // Exceptions from the listener are swallowed, so a failing one cannot alter or stop the run.
  void emit(const Json& e) {
    try {
      emit_(e);
    } catch (...) {
    }
  }
  // `ok` follows from the reason alone, so the two cannot disagree.
  void end(const std::string& reason, const std::string& detail) {
    res_.reason = reason;
    res_.detail = detail;
    res_.ok = reason == "completed";
  }
  // The amount held against the token limit; cached input is not added separately.
  int64_t used() const { return res_.ledger.total_in + res_.ledger.total_out; }

  // Runs one call. An unknown tool, unreadable arguments or a std::exception from the handler come
  // back as error results, which the model can read and correct, instead of ending the run.
  wires::ToolResult execute(const wires::ToolCall& call) {
    auto it = std::find_if(tools_.begin(), tools_.end(), [&](const tools::Tool& t) { return t.name == call.name; });
    wires::ToolResult r;
    if (it == tools_.end()) {
      std::vector<std::string> names;
      for (const auto& t : tools_) names.push_back(t.name);
      std::sort(names.begin(), names.end());
      r = tools::error_result("unknown_tool", "Unknown tool. Available tools: " + core::join(names, ", ") + ".");
    } else if (!call.args) {
      r = tools::error_result("bad_arguments",
                              "Tool arguments were not a valid JSON object. " + argument_hint(it->schema, nullptr));
    } else {
      try {
        r = it->handler(*call.args);
      } catch (const std::exception& e) {
        r = tools::error_result("tool_crashed", "The tool failed unexpectedly (" + tools::failure_kind(e) + ").");
      }
      // The hint says that the call made no changes, so it is added only if the tool reports none.
      if (r.code == "bad_arguments" && !r.mutated) r.content += " " + argument_hint(it->schema, &*call.args);
    }
    // Set last, over anything the handler filled in, so the result is matched to its call by the
    // call's own id.
    r.call_id = call.id;
    r.name = call.name;
    return r;
  }

  bool offered(const std::string& name) const {
    return std::any_of(tools_.begin(), tools_.end(), [&](const tools::Tool& t) { return t.name == name; });
  }

  void steps() {
    tools::Limits limits = toolset_.budget(env_);
    try {
      tools_ = toolset_.tools(env_);
    } catch (const tools::BadEnvelope& e) {
      end("internal", e.code.empty() ? "bad_target" : e.code);
      return;
    } catch (const std::invalid_argument&) {
      end("internal", "bad_target");
      return;
    }
    for (const auto& t : tools_) specs_.push_back(t.spec());
    const std::string system = toolset_.system_prompt(env_) + "\n\n" + RECOVERY_GUIDANCE;
    history_.push_back(wires::user_msg(toolset_.first_message(env_)));
    // Counted from the start of go(), so the time spent preparing tools and prompts is part of the
    // budget.
    const double deadline = start_ + limits.max_seconds;
    const std::string budget_hint = toolset_.budget_hint();
    // 0 for no notice yet, 1 after the one at half the budget, 2 after the one at three quarters.
    int notice_level = 0;
    // Consecutive truncated replies, replies with bad call ids, and identical tool errors. Each is
    // reset by its own kind of progress.
    int64_t cut_streak = 0, broken_streak = 0, error_streak = 0;
    std::string error_key;

    while (true) {
      // These checks run before each request, also after a recovery that used `continue`.
      if (cancel_.is_set()) return end("cancelled", "");
      if (res_.turns >= limits.max_turns) return end("max_turns", "");
      if (core::monotonic_seconds() >= deadline) return end("budget", "time");
      if (used() >= limits.max_total_tokens) return end("budget", "tokens");

      if (!budget_hint.empty()) {
        // The budget closest to running out decides. With 12 of 20 turns and 30% of the tokens
        // used, the share is 0.6 and the level 1.
        double spent = std::max({static_cast<double>(used()) / static_cast<double>(limits.max_total_tokens),
                                 static_cast<double>(res_.turns) / static_cast<double>(limits.max_turns),
                                 (core::monotonic_seconds() - start_) / limits.max_seconds});
        int level = spent >= 0.75 ? 2 : spent >= 0.5 ? 1 : 0;
        // Each level is announced at most once, and a jump from below half to above three quarters
        // gives a single notice.
        if (level > notice_level) {
          notice_level = level;
          int64_t secs = std::max<int64_t>(0, static_cast<int64_t>(deadline - core::monotonic_seconds()));
          history_.push_back(wires::user_msg(
              "Quorvel runtime budget: " + std::to_string(limits.max_turns - res_.turns) + " model requests, " +
              std::to_string(std::max<int64_t>(0, limits.max_total_tokens - used())) + " cumulative tokens and " +
              std::to_string(secs) + " seconds remain. " + budget_hint));
        }
      }

      int64_t estimate = estimate_tokens(system, specs_, history_);
      if (estimate > limits.compress_at_tokens) {
        auto n = model_.compress_history(history_);
        // An empty optional means that the model has no method of its own, so the plain compress()
        // is used. Zero is accepted as it is.
        res_.compressions += n ? *n : compress(history_);
        // Measured again because accountable() later uses the estimate as the size of the request
        // actually sent.
        estimate = estimate_tokens(system, specs_, history_);
      }

      const double t0 = core::monotonic_seconds();
      Turn turn;
      try {
        turn = model_.complete(system, specs_, history_, limits.max_output_tokens, cancel_, deadline);
      } catch (const RunnerFailure& f) {
        // A failed request that still used tokens is booked like any other and takes up a turn.
        // Without usage, neither the ledger nor the turn count changes.
        if (f.usage) {
          Usage u = accountable(*f.usage, estimate, nullptr);
          if (!u.reported) res_.usage_estimated = true;
          ++res_.turns;
          int64_t ms = ms_since(t0);
          res_.ledger.add(u, ms);
          emit(usage_event(res_.turns, u, ms, true));
        }
        return end(f.reason, f.detail);
      }
      // Booked before the reply is judged, so truncated and rejected replies count against the
      // budget too.
      Usage u = accountable(turn.usage, estimate, &turn);
      if (!u.reported) res_.usage_estimated = true;
      ++res_.turns;
      int64_t ms = ms_since(t0);
      res_.ledger.add(u, ms);
      emit(usage_event(res_.turns, u, ms, false));

      const bool cut = turn.stop == wires::STOP_MAX_TOKENS;
      const bool terminal = turn.tool_calls.empty() && turn.stop == wires::STOP_END;
      // Using the limit exactly is allowed for a final answer, which needs no further request.
      // With a limit of 10000, a reply with tool calls that reaches 10000 ends the run and a
      // closing answer does not; 10001 ends both. Truncated replies are judged in their own branch
      // below.
      if (!cut && (used() > limits.max_total_tokens || (used() == limits.max_total_tokens && !terminal)))
        return end("budget", "tokens");
      if (cancel_.is_set()) return end("cancelled", "");
      if (turn.thinking_chars > 0) emit(Json{{"type", "thinking"}, {"chars", turn.thinking_chars}});

      // Results are matched to calls by id, so one blank or repeated id makes the whole reply
      // unusable. Duplicates are looked for only if no id is blank.
      std::string broken;
      std::set<std::string> ids;
      for (const auto& c : turn.tool_calls)
        if (core::py_strip(c.id).empty()) broken = "tool_call_without_id";
      if (broken.empty())
        for (const auto& c : turn.tool_calls)
          if (!ids.insert(c.id).second) broken = "duplicate_tool_call_id";

      // No calls and no regular stop; the run ends further down as "bad_stop_", so its text is not
      // shown.
      const bool silent_stop = turn.tool_calls.empty() && turn.stop != wires::STOP_END;
      if (!turn.text.empty() && !cut && broken.empty() && !silent_stop)
        emit(Json{{"type", "text"}, {"text", turn.text}});
      if (cancel_.is_set()) return end("cancelled", "");

      // None of the calls in a truncated reply is executed, not even those that look complete.
      // With a limit of 3, two truncated replies in a row are recovered from and the third ends
      // the run.
      if (cut) {
        ++cut_streak;
        if (cut_streak < limits.same_error_limit && used() < limits.max_total_tokens &&
            res_.turns < limits.max_turns && core::monotonic_seconds() < deadline) {
          ++res_.output_recoveries;
          if (auto cont = model_.truncated_continuation(turn)) {
            Msg m;
            m.role = "assistant";
            m.turn = std::move(*cont);
            // The mark by which release_recovery_state() finds this turn again once a tool has
            // succeeded.
            m.recovery_state = true;
            history_.push_back(std::move(m));
          }
          history_.push_back(wires::user_msg(std::string(TRUNCATION_FEEDBACK) + toolset_.truncation_hint()));
          continue;
        }
        return end("budget", "output_truncated");
      }
      cut_streak = 0;

      if (!broken.empty()) {
        ++broken_streak;
        // The rejected reply is not stored, so the notice is all the model sees of it. With a
        // limit of 3, the third such reply in a row ends the run.
        if (broken_streak >= limits.same_error_limit) return end("network", broken);
        ++res_.protocol_recoveries;
        history_.push_back(wires::user_msg(IDENTITY_NOTICE));
        continue;
      }
      broken_streak = 0;

      {
        Msg m;
        m.role = "assistant";
        // Copied, not moved, since the calls are still needed below. The turn has to stand in the
        // history before the message with its results.
        m.turn = turn;
        history_.push_back(std::move(m));
      }
      // A reply without calls ends the run either way: as completed after a regular stop,
      // otherwise with the service's own stop value in the detail if there is one.
      if (turn.tool_calls.empty()) {
        if (turn.stop != wires::STOP_END)
          return end("network", "bad_stop_" + (turn.stop_value.empty() ? turn.stop : turn.stop_value));
        return end("completed", "");
      }

      // All results of one reply go into one message, in the order of the calls.
      Msg results;
      results.role = "tool";
      bool any_success = false;
      for (const auto& call : turn.tool_calls) {
        if (cancel_.is_set()) return end("cancelled", "");
        wires::ToolResult r = execute(call);
        // A name that no tool has is reported as "unknown", so text made up by the model does not
        // reach the event.
        emit(Json{{"type", "tool"},
                  {"name", offered(call.name) ? call.name : std::string("unknown")},
                  {"ok", !r.is_error},
                  {"summary", r.summary}});
        // Recorded before the cancel check, so a run cancelled right after a write still reports
        // the change.
        if (r.mutated) res_.changed = true;
        if (cancel_.is_set()) return end("cancelled", "");
        // A successful result can finish the run by itself; the remaining calls of the reply are
        // then not executed.
        if (!r.is_error && r.completed) {
          if (core::monotonic_seconds() >= deadline) return end("budget", "time");
          if (!r.completion_text.empty()) emit(Json{{"type", "text"}, {"text", r.completion_text}});
          if (cancel_.is_set()) return end("cancelled", "");
          return end("completed", "");
        }
        if (r.is_error) {
          core::DumpOptions o;
          o.ensure_ascii = true;
          o.sort_keys = true;
          // Two errors are the same if tool, code and arguments agree. Sorted keys make
          // {"a":1,"b":2} and {"b":2,"a":1} hash alike, and the zero bytes keep name and code from
          // running together.
          std::string key = r.name + '\0' + r.code + '\0' +
                            core::sha256_hex(core::dump_json(call.args ? *call.args : Json(nullptr), o));
          if (error_streak > 0 && key == error_key) ++error_streak;
          else error_streak = 1;
          error_key = key;
          // Copied first, because the result is moved away and end() still needs the code.
          const std::string code = r.code;
          results.results.push_back(std::move(r));
          if (error_streak >= limits.same_error_limit) {
            history_.push_back(std::move(results));
            return end("tool_error_loop", code);
          }
        } else {
          // Any success breaks the streak, even within one reply: error, success and the same
          // error again count as one.
          error_streak = 0;
          any_success = true;
          results.results.push_back(std::move(r));
        }
      }
      history_.push_back(std::move(results));
      // After a success the kept partial turns are no longer needed. A round with nothing but
      // errors leaves them in place.
      if (any_success) res_.recovery_state_releases += model_.release_recovery_state(history_);
    }
  }

  Model& model_;
  const tools::TaskToolset& toolset_;
  tools::RunEnvelope& env_;
  const Emit& emit_;
  const CancelEvent& cancel_;
  double start_ = 0;
  RunResult res_;
  std::vector<tools::Tool> tools_;
  std::vector<ToolSpec> specs_;
  std::vector<Msg> history_;
};

}  // namespace

RunResult run(Model& model, const tools::TaskToolset& toolset, tools::RunEnvelope& env, const Emit& emit,
              const CancelEvent* cancel) {
  // Stands in for a missing cancel event and is not set by anyone. Declared before the Run, which
  // refers to it, so it is destroyed after it.
  CancelEvent never;
  Run r(model, toolset, env, emit, cancel ? *cancel : never);
  return r.go();
}

}  // namespace quorvel::loop
