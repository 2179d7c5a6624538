/*
 * Runs one agent loop as a command: it parses the flags, takes the key from the environment, reads
 * the instruction, picks a model and passes events to standard output. Output and InputLines own
 * the standard streams, and with --check-ipc the same input carries first the prompt and then the
 * check replies. One CancelEvent ties the parts together: a signal or a failed event write sets
 * it, and it ends a wait for input as well as being handed to the loop. Settings that parse but
 * cannot work become a failing model, so they also go through the loop.
 */
#include "quorvel/agentrunner/runner_cli.h"

#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/agentrunner/loop.h"
#include "quorvel/agentrunner/media.h"
#include "quorvel/agentrunner/redact.h"
#include "quorvel/agentrunner/tools.h"
#include "quorvel/agentrunner/wires.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace quorvel::runner_cli {

using core::Json;

namespace {

const char* const USAGE =
    "usage: quorvel-cli agent-run --cwd DIR --target FILE --wire {anthropic,openai-chat,openai-responses,demo}\n"
    "                             [--base-url URL] [--model NAME] [--effort {minimal,low,medium,high,xhigh,max}]\n"
    "                             [--thinking {adaptive,budget,none}] [--max-tokens-field "
    "{max_tokens,max_completion_tokens}]\n"
    "                             [--max-turns N] [--max-seconds S] [--max-total-tokens N] [--request-timeout S]\n"
    "                             [--prompt-file FILE] [--task {figure_edit,convert_to_editable}] [--output FILE]\n"
    "                             [--resume-output-sha256 HEX] [--checks-used N] [--demo-script FILE]\n"
    "                             [--auth {key,bearer}] [--check-ipc] [--retry-base S]\n";

const char* const HELP =
    "\n"
    "Runs the built-in model-to-tool loop on one script of a candidate directory.\n"
    "The instruction comes on standard input (or --prompt-file); with --check-ipc the first input line is\n"
    "{\"prompt\": ...} and later lines answer check requests. The API key comes only in the environment\n"
    "variable QUORVEL_AGENT_API_KEY. Standard output carries one JSON event per line, the last one `done`.\n"
    "\n"
    "  --cwd DIR                the candidate directory, the only root the tools may touch\n"
    "  --target FILE            the target script, relative to --cwd\n"
    "  --wire NAME              the model API, or demo for a scripted model (--demo-script)\n"
    "  --base-url URL           the model service's root address (https, or http to a local or private host)\n"
    "  --model NAME             the model name\n"
    "  --effort LEVEL           reasoning effort\n"
    "  --thinking MODE          how thinking is requested (anthropic)\n"
    "  --max-tokens-field NAME  the length field of openai-chat\n"
    "  --max-turns N, --max-seconds S, --max-total-tokens N   budgets of the run (at least 1)\n"
    "  --request-timeout S      seconds per model request\n"
    "  --auth key|bearer        key sends both Anthropic authentication headers, bearer only Authorization\n"
    "  --check-ipc              ask the parent for checks over the standard streams\n"
    "  --retry-base S           back-off base in seconds\n"
    "  -h, --help               this help\n";

// One entry of the flag table; parse_args checks a value against the choices before it stores it.
struct Flag {
  bool takes_value;
  std::vector<std::string> choices;  // empty: any value
};

const std::map<std::string, Flag>& flags() {
  static const std::map<std::string, Flag> f = {
      {"--cwd", {true, {}}},
      {"--target", {true, {}}},
      {"--output", {true, {}}},
      {"--wire", {true, {"anthropic", "openai-chat", "openai-responses", "demo"}}},
      {"--base-url", {true, {}}},
      {"--model", {true, {}}},
      {"--effort", {true, {"minimal", "low", "medium", "high", "xhigh", "max"}}},
      {"--thinking", {true, {"adaptive", "budget", "none"}}},
      {"--max-tokens-field", {true, {"max_tokens", "max_completion_tokens"}}},
      {"--max-turns", {true, {}}},
      {"--max-seconds", {true, {}}},
      {"--max-total-tokens", {true, {}}},
      {"--request-timeout", {true, {}}},
      {"--prompt-file", {true, {}}},
      {"--task", {true, {}}},
      {"--resume-output-sha256", {true, {}}},
      {"--checks-used", {true, {}}},
      {"--demo-script", {true, {}}},
      {"--auth", {true, {"key", "bearer"}}},
      {"--check-ipc", {false, {}}},
      {"--retry-base", {true, {}}},
  };
  return f;
}

// Accepts a decimal integer only when it fills the whole trimmed text: "12x" fails because strtoll
// stops at the x. On failure *out keeps its old value.
bool parse_int(const std::string& text, long long* out) {
  std::string t = core::trim(text);
  if (t.empty()) return false;
  // strtoll reports an out-of-range number only through errno and does not reset it on success, so
  // an old error would spoil a good value.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || end != t.c_str() + t.size()) return false;
  *out = v;
  return true;
}

bool parse_real(const std::string& text, double* out) {
  std::string t = core::trim(text);
  if (t.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // strtod also accepts "inf" and "nan" and returns infinity on overflow; the finite check refuses
  // them all.
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// ------------------------------------------------------------ output

// The process's two output streams: every event and diagnostic line passes
// the redactor and is written whole under one lock. A failed write of an
// event (the parent closed the pipe) sets the cancel event.
class Output {
 public:
  // Keeps references only, so the redactor and the cancel event must outlive this object.
  Output(const redact::Redactor& redactor, loop::CancelEvent& cancel) : redactor_(redactor), cancel_(cancel) {}

  void event(const Json& e) {
    core::DumpOptions o;
    o.separators = core::DumpOptions::Separators::Compact;
    o.ensure_ascii = true;
    std::string line;
    // An event that cannot be redacted or serialized is dropped, and the run goes on.
    try {
      line = core::dump_json(redactor_.redact_obj(e), o) + "\n";
    } catch (...) {
      return;
    }
    std::lock_guard<std::mutex> g(m_);
    // After the first failed write no further event is tried, so a partly written line is never
    // followed by another one.
    if (stdout_broken_) return;
    if (!core::write_no_sigpipe(1, line)) {
      stdout_broken_ = true;
      cancel_.set();
    }
  }

  void diag(const std::string& text) {
    std::string line = redactor_.redact(text) + "\n";
    std::lock_guard<std::mutex> g(m_);
    core::write_no_sigpipe(2, line);
  }

 private:
  const redact::Redactor& redactor_;
  loop::CancelEvent& cancel_;
  std::mutex m_;
  bool stdout_broken_ = false;
};

// Passes on warnings and errors of the "quorvel" logger and its children, by logger name and level
// only. The message text is left out. The dot in the prefix test keeps a logger such as "quorvelx"
// from matching.
class DiagnosticLog : public log::Handler {
 public:
  explicit DiagnosticLog(std::function<void(const std::string&)> write) : write_(std::move(write)) {}
  void emit(const log::Record& r) override {
    if (static_cast<int>(r.level) < static_cast<int>(log::Level::Warning)) return;
    if (r.logger != "quorvel" && r.logger.rfind("quorvel.", 0) != 0) return;
    write_("agent_runner: log " + r.logger + " " + (r.level == log::Level::Error ? "error" : "warning"));
  }

 private:
  std::function<void(const std::string&)> write_;
};

// ------------------------------------------------------------ input

// Lines of standard input with a limit per line; a cancel ends a wait.
class InputLines {
 public:
  enum class Status { Line, Eof, TooLong, Failed, Cancelled };

  // Hands out one line without its break and keeps whatever follows in buf_ for the next call. The
  // limit counts the break: with a limit of 10, nine characters and a break pass, while ten
  // characters are too long. out is changed only when the status is Line.
  Status read_line(std::string& out, size_t limit, const loop::CancelEvent& cancel) {
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos && nl + 1 <= limit) {
        out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return Status::Line;
      }
      // With limit bytes buffered and no break among them, the line cannot fit any more, so there
      // is no need to wait for its end.
      if (nl != std::string::npos || buf_.size() >= limit) return drop_line(cancel);
      // A last line that ends without a break is discarded and reported as the end of input.
      if (eof_) {
        buf_.clear();
        return Status::Eof;
      }
      Status s = fill(cancel);
      // From fill, Line means only that the buffer or eof_ changed, so the loop looks again.
      if (s != Status::Line) return s;
    }
  }

  // Everything up to the end of input.
  Status read_all(std::string& out, const loop::CancelEvent& cancel) {
    // Takes in bytes that an earlier read left in buf_ too, and sets no size limit.
    while (!eof_) {
      Status s = fill(cancel);
      if (s != Status::Line) return s;
    }
    out.swap(buf_);
    buf_.clear();
    return Status::Line;
  }

 private:
  // Reads what is there (waiting for it); Line when something or the end came.
  Status fill(const loop::CancelEvent& cancel) {
    while (true) {
      pollfd fds[2] = {{0, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
      // The cancel descriptor is watched next to standard input so that a cancel wakes a poll that
      // has no timeout. Where there is no descriptor, only standard input is polled.
      int n = ::poll(fds, cancel.fd() >= 0 ? 2 : 1, -1);
      if (n < 0 && errno != EINTR) return Status::Failed;
      // Tested before n, so a signal that interrupts poll and sets the event ends the wait instead
      // of starting another one.
      if (cancel.is_set()) return Status::Cancelled;
      if (n <= 0) continue;
      // A hang-up or error counts as readable, because the read that follows is what reports the
      // end of input or the failure. If only the cancel descriptor was ready, the loop polls
      // again.
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[65536];
      ssize_t got = ::read(0, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Status::Failed;
      }
      if (got == 0) eof_ = true;
      else buf_.append(chunk, static_cast<size_t>(got));
      return Status::Line;
    }
  }

  // An over-long line is passed over through its line break, without
  // keeping it, so that the next reply starts on a line of its own.
  Status drop_line(const loop::CancelEvent& cancel) {
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        buf_.erase(0, nl + 1);
        return Status::TooLong;
      }
      // What is buffered belongs to the unwanted line, so it goes before each new read and the
      // buffer stays small however long the line is.
      buf_.clear();
      if (eof_) return Status::TooLong;
      Status s = fill(cancel);
      // A read failure here still counts as TooLong; only a cancel is reported as itself.
      if (s != Status::Line) return s == Status::Cancelled ? s : Status::TooLong;
    }
  }

  std::string buf_;
  bool eof_ = false;
};

// Anything but a JSON object with a text prompt gives an empty string, which main then treats as a
// bad prompt.
std::string instruction_from_line(const std::string& line) {
  auto j = core::try_parse_json(line);
  if (!j || !j->is_object()) return {};
  return core::json_text(*j, "prompt").value_or("");
}

// Writes one request event and blocks until one reply line arrives. Requests carry no number, so
// replies are matched by order alone, and each request must read its reply before the next one is
// sent. A read that does not yield a line, or a line that is not a JSON object, gives the
// check_unavailable result.
media::CheckResult check_exchange(Output& out, InputLines& in, const loop::CancelEvent& cancel) {
  media::CheckResult unavailable{false, "check_unavailable", {}};
  out.event(Json{{"type", "check_request"}});
  std::string line;
  if (in.read_line(line, MAX_CHECK_REPLY_BYTES, cancel) != InputLines::Status::Line) return unavailable;
  auto j = core::try_parse_json(line);
  if (!j || !j->is_object()) return unavailable;
  media::CheckResult r;
  const Json& ok = core::json_at(*j, "ok");
  // Only a JSON true counts; 1 or "true" leaves the check failed.
  r.ok = ok.is_boolean() && ok.get<bool>();
  r.report = core::utf8_prefix(core::json_text(*j, "report").value_or(""), MAX_CHECK_REPORT_CHARS);
  r.images = media::from_wire(core::json_at(*j, "images"));
  return r;
}

// ------------------------------------------------------------ signals

std::atomic<loop::CancelEvent*> g_cancel{nullptr};

void on_signal(int) {
  if (loop::CancelEvent* c = g_cancel.load()) c->set();
}

// Picks the model for the parsed options. Every refusal is returned as a FailingModel carrying an
// error kind and a detail, so main has a single path through the loop. The order decides which
// problem is reported: the prompt comes first, then flag combinations, the demo script, the key,
// the model name and the base URL.
std::unique_ptr<loop::Model> choose_model(const Options& o, const std::string& key, bool bad_prompt) {
  using loop::FailingModel;
  const bool demo = o.wire == "demo";
  if (bad_prompt) return std::make_unique<FailingModel>("internal", "bad_prompt");
  if (o.effort && o.wire == "openai-chat") return std::make_unique<FailingModel>("internal", "bad_args");
  if (o.thinking != "none" && o.wire != "anthropic" && !demo)
    return std::make_unique<FailingModel>("internal", "bad_args");
  // Budget thinking is refused without an effort level, except with the demo wire.
  if (o.thinking == "budget" && !o.effort && !demo) return std::make_unique<FailingModel>("internal", "bad_args");
  if (o.effort && o.wire == "openai-responses" && !core::contains(wires::RESPONSES_EFFORTS, *o.effort))
    return std::make_unique<FailingModel>("internal", "bad_args");
  if (o.effort && o.wire == "anthropic" && !core::contains(wires::ANTHROPIC_EFFORTS, *o.effort))
    return std::make_unique<FailingModel>("internal", "bad_args");
  // Handled before the key, model and URL checks, since a scripted model needs none of them.
  if (demo) {
    if (!o.demo_script) return std::make_unique<FailingModel>("internal", "bad_demo_script");
    try {
      return loop::DemoModel::from_file(*o.demo_script);
    } catch (const std::exception&) {
      return std::make_unique<FailingModel>("internal", "bad_demo_script");
    }
  }
  if (key.empty()) return std::make_unique<FailingModel>("auth", "no_key");
  if (o.model.empty()) return std::make_unique<FailingModel>("internal", "no_model");
  if (auto refusal = wires::check_base_url(o.base_url)) return std::make_unique<FailingModel>("network", *refusal);
  std::shared_ptr<const wires::Wire> wire;
  if (o.wire == "anthropic") wire = std::make_shared<wires::AnthropicWire>(o.auth == "bearer");
  else if (o.wire == "openai-chat") wire = std::make_shared<wires::OpenAIChatWire>(o.max_tokens_field);
  else wire = std::make_shared<wires::OpenAIResponsesWire>();
  // Without --request-timeout, convert_to_editable gets 300 seconds per request and other tasks
  // get 120.
  const double timeout = o.request_timeout ? *o.request_timeout : (o.task == "convert_to_editable" ? 300.0 : 120.0);
  return std::make_unique<loop::HttpModel>(wire, o.base_url, key, o.model, o.effort, o.thinking, timeout, 4,
                                           o.retry_base);
}

}  // namespace

// Returns nothing both for help and for an error, so the caller must look at *help first; *error
// is written only on an error. A flag given twice keeps its last value. Help ends the parse at
// once, but an error in an earlier argument is reported before it is reached.
std::optional<Options> parse_args(const std::vector<std::string>& args, std::string* error, bool* help) {
  Options o;
  *help = false;
  bool have_cwd = false, have_target = false, have_wire = false;
  auto fail = [&](const std::string& why) -> std::optional<Options> {
    *error = why;
    return std::nullopt;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "-h" || a == "--help") {
      *help = true;
      return std::nullopt;
    }
    std::optional<std::string> inline_value;
    // Splits at the first equals sign only, so "--model=a=b" gives the flag --model and the value
    // "a=b".
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    auto it = flags().find(a);
    if (it == flags().end()) return fail("unrecognized argument: " + args[i]);
    std::string v;
    if (it->second.takes_value) {
      // Without an inline value the next argument is consumed whatever it looks like: in "--cwd
      // --target x", the directory becomes "--target".
      if (inline_value) v = *inline_value;
      else if (i + 1 < args.size()) v = args[++i];
      else return fail("argument " + a + ": expected one argument");
      if (!it->second.choices.empty() && !core::contains(it->second.choices, v))
        return fail("argument " + a + ": invalid choice: '" + v + "'");
    } else if (inline_value) {
      return fail("argument " + a + ": ignored explicit argument '" + *inline_value + "'");
    }
    long long n = 0;
    double d = 0;
    auto need_int = [&]() { return parse_int(v, &n); };
    auto need_real = [&]() { return parse_real(v, &d); };
    if (a == "--cwd") o.cwd = v, have_cwd = true;
    else if (a == "--target") o.target = v, have_target = true;
    else if (a == "--output") o.output = v;
    else if (a == "--wire") o.wire = v, have_wire = true;
    else if (a == "--base-url") o.base_url = v;
    else if (a == "--model") o.model = v;
    else if (a == "--effort") o.effort = v;
    else if (a == "--thinking") o.thinking = v;
    else if (a == "--max-tokens-field") o.max_tokens_field = v;
    else if (a == "--prompt-file") o.prompt_file = v;
    else if (a == "--resume-output-sha256") o.resume_output_sha256 = v;
    else if (a == "--demo-script") o.demo_script = v;
    else if (a == "--auth") o.auth = v;
    else if (a == "--check-ipc") o.check_ipc = true;
    else if (a == "--task") {
      // The choices come from the toolset table itself, the same one main looks the task up in.
      if (!tools::TOOLSETS().count(v)) return fail("argument --task: invalid choice: '" + v + "'");
      o.task = v;
    } else if (a == "--max-turns" || a == "--max-total-tokens" || a == "--checks-used") {
      if (!need_int()) return fail("argument " + a + ": invalid int value: '" + v + "'");
      if (a == "--max-turns") o.max_turns = n;
      else if (a == "--max-total-tokens") o.max_total_tokens = n;
      else o.checks_used = n;
    } else {
      // Reached by the flags without a branch above: --max-seconds, --request-timeout and
      // --retry-base. A new flag in the table needs its own branch, or its value would be parsed
      // as a number and stored in retry_base.
      if (!need_real()) return fail("argument " + a + ": invalid float value: '" + v + "'");
      if (a == "--max-seconds") o.max_seconds = d;
      else if (a == "--request-timeout") o.request_timeout = d;
      else o.retry_base = d;
    }
  }
  // Collected after the loop so that one message names every missing flag.
  std::vector<std::string> missing;
  if (!have_cwd) missing.push_back("--cwd");
  if (!have_target) missing.push_back("--target");
  if (!have_wire) missing.push_back("--wire");
  if (!missing.empty()) return fail("the following arguments are required: " + core::join(missing, ", "));
  return o;
}

std::unique_ptr<log::Handler> diagnostic_log(std::function<void(const std::string& line)> write) {
  return std::make_unique<DiagnosticLog>(std::move(write));
}

// Returns 0 for help or a successful run, 1 for a run that failed and 2 for bad arguments. The
// setup order matters: the key leaves the environment first, then the cancel event and signal
// handlers are in place before any input is awaited.
int main(const std::vector<std::string>& args) {
  std::string error;
  bool help = false;
  auto parsed = parse_args(args, &error, &help);
  if (help) {
    std::string text = std::string(USAGE) + HELP;
    core::write_no_sigpipe(1, text);
    return 0;
  }
  if (!parsed) {
    std::string text = std::string(USAGE) + "quorvel-cli agent-run: error: " + error + "\n";
    core::write_no_sigpipe(2, text);
    return 2;
  }
  const Options& o = *parsed;

  // The key is taken and removed from the environment before anything
  // else could start a process that inherits it.
  std::string key;
  // Copied into a string at once, because the pointer from getenv may not outlive unsetenv.
  if (const char* k = std::getenv(KEY_VARIABLE)) key = k;
  ::unsetenv(KEY_VARIABLE);
  const redact::Redactor redactor = key.empty() ? redact::Redactor() : redact::Redactor({key});

  loop::CancelEvent cancel;
  ::signal(SIGPIPE, SIG_IGN);
  // Stored before the handlers are installed, so that the first signal already finds an event to
  // set.
  g_cancel.store(&cancel);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_term {}, old_int {};
  // The old action and the success flag are kept so that the end of main restores only what was
  // replaced.
  bool term_set = ::sigaction(SIGTERM, &sa, &old_term) == 0;
  bool int_set = ::sigaction(SIGINT, &sa, &old_int) == 0;

  Output out(redactor, cancel);
  // Other log handlers are removed first, so from here log records reach standard error only
  // through the redacting Output.
  log::clear_handlers();
  log::add_handler(diagnostic_log([&out](const std::string& line) { out.diag(line); }));

  // One reader serves the prompt and all check replies, since a read may already have buffered the
  // start of the next line.
  InputLines input;
  std::string instruction;
  if (o.check_ipc) {
    std::string line;
    if (input.read_line(line, 64 * 1024 * 1024, cancel) == InputLines::Status::Line)
      instruction = instruction_from_line(line);
  } else if (o.prompt_file) {
    std::ifstream f(*o.prompt_file, std::ios::binary);
    std::stringstream ss;
    if (f) ss << f.rdbuf();
    // A file that cannot be opened or is not valid UTF-8 ends up as an empty instruction, unlike
    // standard input below, which is decoded with losses.
    instruction = f && core::is_utf8(ss.str()) ? ss.str() : std::string();
  } else {
    std::string all;
    if (input.read_all(all, cancel) == InputLines::Status::Line) instruction = core::decode_utf8_lossy(all);
  }
  // An instruction of white space alone counts as empty. The run still goes on, with a model that
  // fails with bad_prompt.
  const bool bad_prompt = core::py_strip(instruction).empty();
  if (bad_prompt) out.diag("agent_runner: bad_prompt");

  const tools::TaskToolset& toolset = *tools::TOOLSETS().at(o.task);
  tools::RunEnvelope env;
  env.task_type = o.task;
  env.cwd = o.cwd;
  env.target = o.target;
  env.instruction = instruction;
  env.limits = toolset.default_limits();
  // Given budgets replace the toolset's defaults and are raised to at least 1, so "--max-turns 0"
  // allows one turn.
  if (o.max_turns) env.limits.max_turns = std::max<long long>(1, *o.max_turns);
  if (o.max_total_tokens) env.limits.max_total_tokens = std::max<long long>(1, *o.max_total_tokens);
  if (o.max_seconds) env.limits.max_seconds = std::max(1.0, *o.max_seconds);
  env.redactor = redactor;
  env.output = o.output;
  env.resume_output_sha256 = o.resume_output_sha256;
  env.checks_used = static_cast<int>(o.checks_used);
  // Set only with --check-ipc. The callback refers to out, input and cancel on this stack frame,
  // so it must not be called after main returns.
  if (o.check_ipc) env.check = [&] { return check_exchange(out, input, cancel); };

  std::unique_ptr<loop::Model> model = choose_model(o, key, bad_prompt);
  // The model holds the key from here on; this function's copy goes.
  std::fill(key.begin(), key.end(), '\0');
  key.clear();

  loop::RunResult result = loop::run(*model, toolset, env, [&](const Json& e) { out.event(e); }, &cancel);
  if (result.reason == "internal") out.diag("agent_runner: internal " + result.detail);

  // The log handler refers to out and g_cancel points at a local, so both are detached before main
  // returns. A signal that arrives between clearing the pointer and restoring the old actions
  // finds null and does nothing.
  log::clear_handlers();
  g_cancel.store(nullptr);
  if (term_set) ::sigaction(SIGTERM, &old_term, nullptr);
  if (int_set) ::sigaction(SIGINT, &old_int, nullptr);
  return result.ok ? 0 : 1;
}

}  // namespace quorvel::runner_cli
