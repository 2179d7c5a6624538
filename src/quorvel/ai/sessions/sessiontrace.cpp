/*
 * Turns the life of one AI session into two records: an execution trace written while the session
 * runs, and a single log line at its end. register_vocabularies stores the closed sets behind a
 * mutex, and the log builders copy them out through sets() to decide which values count as known
 * codes, so it has to run before a line is built. The trace calls go from open_session through
 * start_agent_run, whose span id is passed to trace_runner_event and trace_agent_exit, to
 * settle_session. log_session_end pairs end_template with end_args, which must agree position by
 * position. The calls that write to the trace or the log catch exceptions, so a failed record does
 * not stop the session.
 */
#include "quorvel/ai/sessions/sessiontrace.h"

#include "core/strutil.h"
#include "quorvel/ai/agents/cli_failure.h"
#include "quorvel/ai/connections/pricing.h"
#include "quorvel/ai/history/history.h"
#include "quorvel/ai/tasks/tasks.h"
#include "quorvel/base/logsafe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace quorvel::sessiontrace {

// The order here is a contract: end_template prints these keys in sequence and end_args supplies
// values by position, with no names to match them. A key added, removed or moved here needs the
// same change in end_args, end_facts or cli_log_facts, or later values appear under the wrong key.
// The first three come from end_args, the next seven from end_facts, the last 21 from
// cli_log_facts.
const std::vector<std::string_view> END_KEYS = {
    "status",           "changed",           "refresh",         "exit",
    "runner",           "runner_detail",     "unmet",           "unmet_reasons",
    "stderr_bytes",     "stderr_codes",      "cli_events",      "cli_cmds",
    "cli_cmds_failed",  "cli_cmds_declined", "cli_cmds_open",   "cli_file_changes",
    "cli_files_in",     "cli_files_out",     "cli_target_touched", "cli_target_on_disk",
    "cli_target_bytes", "cli_errors",        "cli_turns_failed", "cli_last_event",
    "cli_last_item",    "cli_first_event_ms", "cli_max_gap_ms",  "cli_idle_end_ms",
    "endpoint",         "cli_target_tool_ok", "sandbox_mode",
};

namespace {

constexpr std::string_view BUILTIN = "builtin";
constexpr std::string_view PLACEHOLDER = "-";

// Guards g_sets, which register_vocabularies writes and sets() reads.
std::mutex g_mu;
KnownSets g_sets;

// Returns a copy, so callers work on a stable snapshot without holding the lock. The copy is cheap
// because the members are spans; the tables behind them must outlive every use.
KnownSets sets() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_sets;
}

// The run facts that become trace attributes of the same name with cli_.
constexpr std::string_view CLI_FACT_ATTRS[] = {
    "events",       "commands",       "commands_failed", "commands_declined", "commands_open",  "file_changes",
    "file_changes_failed", "files_inside", "files_outside", "reasoning",     "messages",       "errors",
    "turns_failed", "target_touched", "target_on_disk",  "target_bytes",      "target_tool_ok", "first_event_ms",
    "max_gap_ms",   "idle_end_ms",    "last_event",      "last_item",
};

// The placeholder is checked against a set holding just itself, so it is logged as a known code
// and not as ordinary text.
log::Arg dash() { return logsafe::known(PLACEHOLDER, {PLACEHOLDER}); }
log::Arg none() { return logsafe::known("None", {"None"}); }
log::Arg flag(bool b) { return logsafe::known(b ? "True" : "False", {"True", "False"}); }

// A number, a flag or none, as the line shows it.
log::Arg value_arg(const Json& v) {
  if (v.is_boolean()) return flag(v.get<bool>());
  if (v.is_number_integer()) return log::Arg(v.get<long long>());
  if (v.is_number_float()) return log::Arg(v.get<double>());
  if (v.is_null()) return none();
  // A string fact, or an array or object in its dumped form, goes out as ordinary text, without
  // the known-code marking.
  return log::Arg(v.is_string() ? v.get<std::string>() : v.dump());
}

// A code of a closed set, or the placeholder when missing.
log::Arg code_arg(const Json& v, std::span<const std::string_view> allowed) {
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return dash();
  return logsafe::known(v.get_ref<const std::string&>(), allowed);
}
// An absent value becomes JSON null, which the overload above turns into the placeholder, so
// absent and empty strings look the same in the line.
log::Arg code_arg(const std::optional<std::string>& v, std::span<const std::string_view> allowed) {
  return code_arg(v ? Json(*v) : Json(nullptr), allowed);
}

// A list of codes: one plain text joined by ", " when all are known, else
// one ordinary text joined by ","; "-" when empty.
log::Arg codes_arg(const std::vector<std::string>& codes, std::span<const std::string_view> allowed) {
  // One unknown code changes the treatment of the whole list: with "a" and "b" allowed, {a, b} is
  // logged as known codes, while {a, x} becomes the ordinary text "a,x".
  if (codes.empty()) return dash();
  const bool all = std::all_of(codes.begin(), codes.end(), [&](const std::string& c) {
    return std::find(allowed.begin(), allowed.end(), c) != allowed.end();
  });
  if (all) return logsafe::known_each(codes, allowed);
  return log::Arg(core::join(codes, ","));
}

const Json& fact(const Json& facts, const char* key) { return core::json_at(facts, key); }

// The size of a file, or none when it is missing.
std::optional<long long> log_size(const fs::path& p) {
  struct stat st{};
  // A directory or other non-regular file counts as missing, so its size is not reported.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<long long>(st.st_size);
}

// The last `n` bytes of a file from `from`, or none when it cannot be read.
std::optional<std::string> tail(const fs::path& p, long long from, size_t n) {
  // The close-on-exec flag keeps this descriptor from leaking into a program the process starts
  // while the read is under way.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const long long size = st.st_size;
  // The later of the two starting points wins, so neither bytes before `from` nor more than `n`
  // bytes are read. With size 100000 and n 65536, from 0 starts at 34464 and from 50000 starts at
  // 50000.
  long long start = std::max(from, size - static_cast<long long>(n));
  // A file shorter than `n` makes the start negative, and a file shorter than `from` puts it past
  // the end; clamping gives the whole file in the first case and an empty string in the second.
  start = std::clamp(start, 0LL, size);
  std::string out(static_cast<size_t>(size - start), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, start + static_cast<long long>(got));
    // A read may return less than asked, hence the loop. Zero means the file shrank after fstat;
    // on that or an error, the bytes read so far are kept and the string is cut to them below.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// The distinct words of "agent_runner: <word>" lines, in order, at most 4.
std::vector<std::string> stderr_words(const std::string& text) {
  std::vector<std::string> words;
  const std::string prefix = "agent_runner: ";
  size_t pos = 0;
  // The search stops at the limit of distinct words, so later lines are not scanned once it is
  // reached. Text without a final newline still has its last line examined, because the missing
  // newline is treated as the end of the text.
  while (pos <= text.size() && words.size() < STDERR_CODES_MAX) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, prefix.size()) == prefix) {
      std::string_view rest = line.substr(prefix.size());
      size_t n = 0;
      while (n < rest.size() && ((rest[n] >= 'a' && rest[n] <= 'z') || rest[n] == '_')) ++n;
      // The word must be followed by a space or the line's end, so a longer token is not cut to a
      // misleading prefix: "agent_runner: bad_key now" yields bad_key, while "agent_runner:
      // bad-key" yields nothing.
      const bool ends = n == rest.size() || rest[n] == ' ';
      if (n >= 1 && n <= 32 && ends) {
        std::string w(rest.substr(0, n));
        if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
      }
    }
    pos = end + 1;
  }
  return words;
}

}  // namespace

void register_vocabularies(const KnownSets& s) {
  {
    // The lock covers just the assignment and is released before the registrations below call into
    // other modules.
    std::lock_guard<std::mutex> g(g_mu);
    g_sets = s;
  }
  try {
    // The sets are registered in one try block, so an exception in one call skips the rest of the
    // block, but the task and pricing vocabularies are still attempted. runner_errors and
    // stderr_codes are not registered here because they serve the log line alone.
    exectrace::register_vocabulary("agent", s.agents);
    exectrace::register_vocabulary("agent", {BUILTIN});
    exectrace::register_vocabulary("tool", s.tools);
    exectrace::register_vocabulary("refresh", s.refresh_statuses);
    exectrace::register_vocabulary("cli_event", s.cli_events);
    exectrace::register_vocabulary("cli_item", s.cli_items);
    exectrace::register_vocabulary("endpoint_kind", s.endpoint_kinds);
    exectrace::register_vocabulary("sandbox_mode", s.sandbox_modes);
  } catch (...) {
  }
  ai_tasks::register_vocabularies();
  ai_pricing::register_vocabularies();
}

// ------------------------------------------------------------- the trace

std::string trace_end_status(const std::string& s) {
  // Only "done" is renamed; a status such as "running" falls through to unknown.
  if (s == "done") return exectrace::STATUS_OK;
  if (s == "failed" || s == "cancelled" || s == "timeout" || s == "interrupted") return s;
  return exectrace::STATUS_UNKNOWN;
}

exectrace::TracePtr open_session(const std::string& session_id, const std::optional<std::string>& client_request_id,
                                 const std::string& project_root, const std::string& agent) {
  try {
    exectrace::BeginArgs a;
    a.task_ref = session_id;
    a.session_ref = client_request_id;
    a.scope = exectrace::scope_for(project_root);
    auto trace = exectrace::begin("ai_task", a);
    exectrace::Opts o;
    o.attributes = Json{{"agent", agent}};
    trace->point("accept", "phase", exectrace::STATUS_OK, o);
    return trace;
  } catch (...) {
    // The caller gets a trace object even when opening fails, so the later calls that take a Trace
    // reference need no special case.
    return exectrace::null_trace();
  }
}

std::optional<std::string> start_agent_run(exectrace::Trace& trace, int run_number, const std::string& agent,
                                           bool opaque) {
  try {
    exectrace::Opts o;
    o.attempt = run_number;
    o.attributes = Json{{"agent", agent}, {"opaque", opaque}};
    return trace.start_span("agent_run", "agent", o);
  } catch (...) {
    // Without a span id the run still goes on; the later calls accept the empty optional as their
    // run span.
    return std::nullopt;
  }
}

void trace_runner_event(exectrace::Trace& trace, const std::optional<std::string>& run_span, std::string_view line,
                        const Json& model, const std::optional<ai_providers::Record>& endpoint) {
  try {
    // A cheap test that drops plain output before any parsing. The brace must be the very first
    // character, so a line with leading spaces is ignored too.
    if (line.empty() || line[0] != '{') return;
    auto event = core::try_parse_json(line);
    if (!event || !event->is_object()) return;
    const Json& type = core::json_at(*event, "type");
    exectrace::Opts o;
    o.parent = run_span;
    if (type == "usage") {
      // A usage line counts as failed only when `ok` is explicitly false; a line without it is
      // recorded as a success. Tool lines below use the opposite default.
      const bool failed = core::json_at(*event, "ok") == Json(false);
      if (failed) o.error_code = "model_request_failed";
      o.attempt = 1;
      o.attributes = ai_pricing::model_attributes(endpoint, model);
      o.usage = ai_pricing::usage_with_cost(*event, endpoint, model);
      // The request is already over when its line arrives, so it is reported after the fact with
      // the duration from the line's `ms` instead of being opened and closed as a span.
      trace.reported("model_request", "model", failed ? exectrace::STATUS_FAILED : exectrace::STATUS_OK,
                     core::json_at(*event, "ms"), o);
    } else if (type == "tool") {
      // Success needs an explicit true, so a tool line with no `ok` is recorded as tool_failed.
      const bool ok = core::json_at(*event, "ok") == Json(true);
      if (!ok) o.error_code = "tool_failed";
      o.attributes = Json{{"tool", core::json_at(*event, "name")}};
      trace.point("tool_call", "tool", ok ? exectrace::STATUS_OK : exectrace::STATUS_FAILED, o);
    }
  } catch (...) {
  }
}

// Copies listed facts only, so a new run fact stays out of the trace until its name is added to
// CLI_FACT_ATTRS. A fact events=12 becomes cli_events=12; zero and false are kept, since just null
// is dropped. Input that is not an object gives an empty object.
Json run_fact_attributes(const Json& facts) {
  Json out = Json::object();
  if (!facts.is_object()) return out;
  for (std::string_view f : CLI_FACT_ATTRS) {
    const Json& v = fact(facts, std::string(f).c_str());
    if (!v.is_null()) out["cli_" + std::string(f)] = v;
  }
  // These two are handled outside the loop because their attribute names do not follow the plain
  // cli_ plus fact name pattern.
  if (const Json& e = fact(facts, "endpoint"); !e.is_null()) out["endpoint_kind"] = e;
  if (const Json& m = fact(facts, "sandbox_mode"); !m.is_null()) out["cli_sandbox_mode"] = m;
  return out;
}

void trace_agent_exit(exectrace::Trace& trace, const std::optional<std::string>& run_span, const SessionEnd& session,
                      std::optional<int> exit_code, const Json& run_facts) {
  try {
    exectrace::Opts o;
    o.attributes = run_fact_attributes(run_facts);
    // Tested before the exit code, so a run that was cancelled or timed out keeps that status
    // whatever its exit code, and gets neither an error code nor exit_ok.
    if (session.status == "cancelled" || session.status == "timeout") {
      trace.end_span(run_span, session.status, o);
    } else if (exit_code && *exit_code == 0) {
      o.attributes["exit_ok"] = true;
      trace.end_span(run_span, exectrace::STATUS_OK, o);
    } else {
      // A missing exit code lands here as well, together with non-zero ones, and is recorded as a
      // failure with exit_ok false. The runner's own error is preferred over the generic code
      // because it says more.
      o.error_code = session.runner_error ? *session.runner_error : "agent_exit_nonzero";
      o.attributes["exit_ok"] = false;
      if (session.runner_detail) o.attributes["runner_detail"] = *session.runner_detail;
      if (session.failure_category) o.attributes["failure_category"] = *session.failure_category;
      trace.end_span(run_span, exectrace::STATUS_FAILED, o);
    }
  } catch (...) {
  }
}

// The session's error text is not written to the trace: its presence merely selects
// ai_session_error over ai_failed. A timeout or cancellation gets no error code here, as its
// status already tells the cause.
void settle_session(exectrace::Trace& trace, const SessionEnd& session) {
  try {
    exectrace::Opts o;
    const std::string status = trace_end_status(session.status);
    if (session.status == "failed")
      o.error_code = session.error && !session.error->empty() ? "ai_session_error" : "ai_failed";
    o.attributes = Json{{"changed", session.changed}};
    if (!session.refresh.empty()) o.attributes["refresh"] = session.refresh;
    if (session.outcome) o.attributes["outcome"] = *session.outcome;
    trace.finish(status, o);
  } catch (...) {
  }
}

// Records the request alone and leaves the trace open; the final status comes from settlement.
void note_cancel(exectrace::Trace& trace) {
  try {
    trace.event("cancel_requested");
  } catch (...) {
  }
}

// Finishes the root itself, since no agent run exists whose exit could be recorded.
void note_spawn_failure(exectrace::Trace& trace) {
  try {
    exectrace::Opts o;
    o.error_code = "agent_spawn_failed";
    trace.finish(exectrace::STATUS_FAILED, o);
  } catch (...) {
  }
}

// ---------------------------------------------------------- the log line

std::string failure_category(const fs::path& stderr_log, long long run_offset) {
  auto text = tail(stderr_log, run_offset, STDERR_TAIL_BYTES);
  if (!text) return "other";
  // The tail goes through the classifier as a stream of its own.
  struct Reader : cli_failure::Stream {
    explicit Reader(const std::string& t) : text(t) {}
    std::optional<std::string> read(size_t n) override {
      // `pos` never passes the end of the text, so substr cannot throw; once the text is used up,
      // an empty chunk is returned.
      std::string chunk = text.substr(pos, n);
      pos += chunk.size();
      return chunk;
    }
    void close() override {}
    // Refers to the tail held by the enclosing function, which outlives the reader.
    const std::string& text;
    size_t pos = 0;
  };
  Reader reader(*text);
  return cli_failure::consume(reader);
}

std::vector<log::Arg> end_facts(const SessionEnd& s, std::optional<int> exit_code, bool builtin,
                                const fs::path& stderr_log) {
  const KnownSets k = sets();
  std::vector<log::Arg> out;
  out.push_back(exit_code ? log::Arg(*exit_code) : none());
  if (builtin) {
    std::optional<std::string> runner = s.runner_error;
    // A built-in run that failed with a non-zero exit but named no error is given no_done_event.
    // For example, status failed with exit 3 and no runner_error shows runner=no_done_event, while
    // the same status with exit 0 shows "-".
    if (!runner && s.status == "failed" && exit_code && *exit_code != 0) runner = "no_done_event";
    out.push_back(code_arg(runner, k.runner_errors));
  } else {
    out.push_back(dash());
  }
  // A detail is shown only beside an error the session itself carries, so the derived
  // no_done_event has "-" as its detail.
  if (s.runner_error) out.push_back(code_arg(s.runner_detail, exectrace::RUNNER_DETAILS));
  else out.push_back(dash());

  std::vector<std::string> ids, reasons;
  const Json& unmet = core::json_at(s.task_summary, "unmet");
  if (unmet.is_array()) {
    for (const auto& item : unmet) {
      // Skipped before the count is tested, so malformed items do not use up the limit.
      if (!item.is_object()) continue;
      if (ids.size() == END_UNMET_ITEMS) break;
      const Json& id = core::json_at(item, "constraint_id");
      const Json& reason = core::json_at(item, "reason_code");
      // Both lists grow together, so the nth id belongs to the nth reason in the log line. A value
      // that is not a string is dumped instead of skipped to keep that pairing, which also makes
      // its list ordinary text.
      ids.push_back(id.is_string() ? id.get<std::string>() : id.dump());
      reasons.push_back(reason.is_string() ? reason.get<std::string>() : reason.dump());
    }
  }
  out.push_back(codes_arg(ids, ai_tasks::UNMET_CONSTRAINT_IDS));
  out.push_back(codes_arg(reasons, ai_tasks::UNMET_REASON_CODES));

  if (builtin && s.status == "failed") {
    const auto size = log_size(stderr_log);
    auto text = size && *size > 0 ? tail(stderr_log, 0, STDERR_TAIL_BYTES) : std::nullopt;
    // Both branches push exactly two values, as does the one for other sessions; pushing fewer
    // would shift the CLI facts that follow.
    if (!size || *size == 0 || !text) {
      out.push_back(none());
      out.push_back(dash());
    } else {
      // This is the size of the whole log, while the words come from its tail: a 200000-byte log
      // shows 200000 but is searched in its last 65536 bytes. A size next to "-" means there was
      // output but no recognised line.
      out.push_back(log::Arg(*size));
      // The tail can begin in the middle of a multi-byte character, so the bytes are decoded
      // leniently before the search.
      const auto words = stderr_words(core::decode_utf8_lossy(*text));
      out.push_back(words.empty() ? dash() : logsafe::known_each(words, k.stderr_codes));
    }
  } else {
    out.push_back(none());
    out.push_back(dash());
  }
  return out;
}

std::vector<log::Arg> cli_log_facts(const SessionEnd& s) {
  const KnownSets k = sets();
  const Json& f = s.run_facts;
  const bool have = f.is_object();
  // Without run facts, numbers show None and codes show "-", so the line keeps its full width for
  // sessions that ran no CLI program.
  auto number = [&](const char* key) { return have ? value_arg(fact(f, key)) : none(); };
  auto code = [&](const char* key, std::span<const std::string_view> allowed) {
    return have ? code_arg(fact(f, key), allowed) : dash();
  };
  // The order follows the last 21 entries of END_KEYS, whose names differ from the facts':
  // commands fills cli_cmds and files_inside fills cli_files_in.
  return {number("events"),         number("commands"),        number("commands_failed"),
          number("commands_declined"), number("commands_open"), number("file_changes"),
          number("files_inside"),   number("files_outside"),   number("target_touched"),
          number("target_on_disk"), number("target_bytes"),    number("errors"),
          number("turns_failed"),   code("last_event", k.cli_events), code("last_item", k.cli_items),
          number("first_event_ms"), number("max_gap_ms"),      number("idle_end_ms"),
          code("endpoint", k.endpoint_kinds), number("target_tool_ok"), code("sandbox_mode", k.sandbox_modes)};
}

std::string end_template() {
  // The first two placeholders take the agent and the script, which have no key. The keys become
  // part of a format string, so they must not contain a percent sign.
  std::string t = "AI 会话结束: %s %s";
  for (auto key : END_KEYS) {
    t += " ";
    t += key;
    t += "=%s";
  }
  return t;
}

// Yields 33 values for the template's 33 placeholders: agent and script, three session fields,
// seven end facts and 21 CLI facts.
std::vector<log::Arg> end_args(const SessionEnd& s, std::optional<int> exit_code, bool builtin,
                               const fs::path& stderr_log) {
  const KnownSets k = sets();
  std::vector<log::Arg> args;
  // The built-in agent is checked against its own one-element set because the registry's ids need
  // not contain it.
  args.push_back(s.agent == BUILTIN ? logsafe::known(s.agent, {BUILTIN}) : logsafe::known(s.agent, k.agents));
  // Passed as ordinary text, never as a known code, because a script name is user content.
  args.push_back(log::Arg(s.script));
  args.push_back(logsafe::known(s.status, std::span<const char* const>(ai_history::STATUSES)));
  args.push_back(flag(s.changed));
  // An empty refresh status is shown as "-".
  args.push_back(code_arg(Json(s.refresh), k.refresh_statuses));
  for (auto& a : end_facts(s, exit_code, builtin, stderr_log)) args.push_back(std::move(a));
  for (auto& a : cli_log_facts(s)) args.push_back(std::move(a));
  return args;
}

void log_session_end(const SessionEnd& s, std::optional<int> exit_code, bool builtin, const fs::path& stderr_log) {
  try {
    // The template and arguments are built inside the try block too, so an exception while reading
    // the standard-error log or the facts costs the log line and nothing else.
    log::write(log::Level::Info, LOGGER, end_template(), end_args(s, exit_code, builtin, stderr_log));
  } catch (...) {
  }
}

}  // namespace quorvel::sessiontrace
