/*
 * Takes one run from the command words to an exit status, turning failures into a printed line and
 * a return code. `cli` parses and refuses bad input, then `run_request` opens the relay, writes
 * the credential, waits for the desktop, spawns the child and waits for it. The relay calls back
 * into lambdas here, which leave a wait by throwing, and the handlers in `run_request` sort what
 * was thrown. The SIGINT handler shares a counter and a pipe with the waiting code. Order matters:
 * the credential carries the relay's port and token, and the desktop is woken with the
 * credential's id.
 */
#include "quorvel/native/runcli.h"

#include "core/makefolders.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/capture/previews.h"
#include "quorvel/native/nativehandoff.h"
#include "quorvel/native/nativerelay.h"
#include "quorvel/native/runcodes.h"
#include "quorvel/native/runinvocation.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/workers/runs/execsetup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace quorvel::runcli {

namespace fs = std::filesystem;
using core::Json;
using runcodes::RunError;

namespace {

constexpr const char* PREFIX = "[Quorvel Run] ";
constexpr const char* WAITING_LINE = "Waiting for Quorvel desktop…";
constexpr const char* INTERRUPT_LINE = "[Quorvel Run] 收到中断，正在收尾（不会杀你的进程）…";
constexpr const char* PARSER_USAGE = "usage: quorvel run [options] -- COMMAND...\n";
// Carries the relay's child token to the runner. It travels in the environment and not in the
// arguments, since a command line shows up in process listings.
constexpr const char* TOKEN_ENV = "QUORVEL_BRIDGE_TOKEN";

// Guards `hooks`. Readers copy the hooks under the lock and call the copy after releasing it, so a
// slow desktop start never blocks `set_desktop_hooks`.
std::mutex hooks_mu;
DesktopHooks hooks;

// --------------------------------------------------------------- options

struct Parsed {
  runinvocation::RunOptions options;
  bool help = false;
  bool no_desktop = false;
  double attach_timeout = ATTACH_TIMEOUT;
  double child_timeout = CHILD_TIMEOUT;
  std::vector<std::string> unknown;
};

// Not derived from std::exception, so a general handler does not catch it: `cli` has to name this
// type around `build_parser`.
struct ParserError {
  std::string message;
};

// The command's own words: a value follows as the next word or after `=`;
// abbreviations and anything else are unknown words, collected and refused
// after `--help` had its say. A missing value or a time-out that is not a
// number is the parser's own refusal.
Parsed build_parser(const std::vector<std::string>& own) {
  static const std::vector<std::string> with_value = {"--project", "--status-file", "--x-attach-timeout",
                                                      "--x-child-timeout"};
  static const std::vector<std::string> flags = {"--quiet", "--x-no-desktop", "--help", "-h"};
  Parsed p;
  for (size_t i = 0; i < own.size(); ++i) {
    std::string word = own[i], value;
    bool inline_value = false;
    // Only words with two dashes are split, at the first `=`: `--project=a=b` gives the word
    // `--project` and the value `a=b`, while `-h=1` stays whole and ends up unknown.
    if (auto eq = word.find('='); core::starts_with(word, "--") && eq != std::string::npos) {
      value = word.substr(eq + 1);
      word = word.substr(0, eq);
      inline_value = true;
    }
    if (core::contains(with_value, word)) {
      if (!inline_value) {
        if (i + 1 == own.size()) throw ParserError{"argument " + word + ": expected one argument"};
        // The next word is taken whatever it looks like, so `--project --quiet` sets the project
        // to `--quiet`. Moving `i` on keeps the value from being parsed again as an option.
        value = own[++i];
      }
      if (word == "--project") p.options.project = value;
      else if (word == "--status-file") p.options.status_file = value;
      else {
        char* end = nullptr;
        double v = std::strtod(value.c_str(), &end);
        // strtod stops at the first character it cannot use, so `5s` leaves `end` on the `s` and
        // is refused. An empty value leaves `end` on the terminator and needs its own test. `nan`,
        // `inf` and an overflowing `1e999` do parse, and the finite test refuses them.
        if (value.empty() || *end != '\0' || !std::isfinite(v))
          throw ParserError{"argument " + word + ": invalid float value: '" + value + "'"};
        (word == "--x-attach-timeout" ? p.attach_timeout : p.child_timeout) = v;
      }
    } else if (!inline_value && core::contains(flags, word)) {
      if (word == "--help" || word == "-h") p.help = true;
      else if (word == "--quiet") p.options.quiet = true;
      else p.no_desktop = true;
    } else {
      // Keeps the word as typed, with its `=value` part. A flag given a value, such as
      // `--quiet=1`, lands here too, because flags match only without one.
      p.unknown.push_back(own[i]);
    }
  }
  return p;
}

// ---------------------------------------------------------------- output

void failure_line(const RunError& e, const std::string& detail = {}) {
  std::string line = PREFIX + e.message();
  if (!detail.empty()) line += "（" + detail + "）";
  runinvocation::eprint(line);
}

// Does nothing when no status file was asked for. A failed write is reported but not thrown, so it
// cannot change the exit status of a run that is already decided.
void status_file(const runinvocation::RunOptions& o, const Json& payload) {
  if (o.status_file.empty()) return;
  try {
    runinvocation::write_status_file(o.status_file, payload);
  } catch (const std::exception& e) {
    runinvocation::eprint(std::string(PREFIX) + "状态文件写不出来: " + e.what());
  }
}

// ------------------------------------------------------------- interrupts

volatile sig_atomic_t g_interrupts = 0;
// Self-pipe from the handler to `wait_child`; -1 means not open. It is made once and kept for
// later scopes, and poll ignores a negative descriptor, so the waiting code can pass the read end
// on unchecked.
int g_signal_pipe[2] = {-1, -1};

// Limited to what a signal handler may do: bump a sig_atomic_t and call write. errno is restored
// because the handler can run between a failed system call and the check of its errno. The pipe is
// non-blocking, so a full one cannot hang the handler, and the counter still records the
// interrupt.
extern "C" void on_interrupt(int) {
  g_interrupts = g_interrupts + 1;
  if (g_signal_pipe[1] >= 0) {
    int saved = errno;
    ssize_t w = ::write(g_signal_pipe[1], "i", 1);
    (void)w;
    errno = saved;
  }
}

// Catches Ctrl+C for the life of a run: the handler only counts and wakes
// the main thread, which decides what an interrupt means at that moment.
class InterruptScope {
 public:
  InterruptScope() {
    if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_signal_pipe[0] = -1;
    // Reset before the handler goes in, so an interrupt counted in an earlier scope does not end
    // this run.
    g_interrupts = 0;
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked wait wakes with EINTR
    ::sigaction(SIGINT, &sa, &previous_);
  }
  ~InterruptScope() { ::sigaction(SIGINT, &previous_, nullptr); }
  static bool interrupted() { return g_interrupts > 0; }
  // Empties the pipe after a wake-up; a byte left behind would make the next poll return at once,
  // again and again. The read ends the loop when nothing is left, since the pipe does not block.
  static void drain() {
    char buf[64];
    while (g_signal_pipe[0] >= 0 && ::read(g_signal_pipe[0], buf, sizeof buf) > 0) {
    }
  }

 private:
  struct sigaction previous_ {};
};

// An interrupt while waiting for the desktop or for the runner: the run
// ends as interrupted, after its clean-up.
struct Interrupted {};

// The desktop could not take the run: the cause in words.
struct DesktopFailed {
  // Printed in brackets after the text of `native_desktop_required`.
  std::string cause;
};

// Ends the process by SIGINT itself, so the calling shell sees a death by signal and not an
// ordinary exit. Such a death flushes no stdio buffers and runs no destructors, so the flush comes
// first and callers must have cleaned up already. The exit with 130 (128 + 2) is reached only if
// the raise does not end the process.
[[noreturn]] void die_interrupted() {
  std::fflush(nullptr);
  ::signal(SIGINT, SIG_DFL);
  ::raise(SIGINT);
  std::_Exit(130);
}

// Waits for the child's end; the first interrupt (which reaches the child
// directly, since it shares the terminal) closes the relay, which lets the
// runner finish at its barrier. The child is never killed or abandoned.
int wait_child(core::Process& child, nativerelay::NativeRelay& relay, bool quiet, bool& interrupted) {
  // A pidfd turns readable when the child ends, so one poll can wait for the child and the signal
  // pipe together. Where the call fails, the result is negative and the loop checks the child
  // every 100 ms instead.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  while (true) {
    if (auto st = child.poll()) {
      if (pidfd >= 0) ::close(pidfd);
      return *st;
    }
    // `interrupted` doubles as the once-only latch and as the answer to the caller. Later
    // interrupts just wake the loop, which still returns through the child's own status and
    // nowhere else.
    if (InterruptScope::interrupted() && !interrupted) {
      interrupted = true;
      runinvocation::eprint(INTERRUPT_LINE, quiet);
      relay.cancel();
      relay.close();
    }
    pollfd p[2] = {{g_signal_pipe[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
    ::poll(p, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 100);
    InterruptScope::drain();
  }
}

// The runner script has to sit in the same folder as this executable; moving one without the other
// breaks the spawn.
fs::path runner_path() { return fs::path(core::self_executable()).parent_path() / "bridge_runner.py"; }

// Builds the setup in two passes, because the registry is asked about the target as the first pass
// resolved it. Module targets, and scripts with no aliases, keep the first result; otherwise the
// setup is built again with the alias pairs.
execsetup::ExecutionSetup spec_of(const runinvocation::RunRequest& r) {
  execsetup::NativeArgs a;
  a.interpreter = r.interpreter;
  a.cwd = r.cwd;
  a.project_root = r.project_root;
  a.target_kind = r.target_kind;
  a.argv = r.user_argv;
  a.stem_aliases = Json::array();
  execsetup::ExecutionSetup plain = execsetup::native_spec(r.raw_target, a);
  if (r.target_kind != runinvocation::TARGET_SCRIPT) return plain;
  // The project's registry may give the script's stems other names.
  Json pairs = Json::array();
  for (const auto& [saved, registered] : registry::stem_aliases_for(r.project_root, plain->target))
    pairs.push_back(Json::array({saved, registered}));
  if (pairs.empty()) return plain;
  a.stem_aliases = pairs;
  return execsetup::native_spec(r.raw_target, a);
}

int run_request(const runinvocation::RunRequest& r, const Parsed& p) {
  const runinvocation::RunOptions& o = r.options;
  runinvocation::eprint(runinvocation::stderr_banner(r), o.quiet);
  DesktopHooks h;
  {
    std::lock_guard<std::mutex> lk(hooks_mu);
    h = hooks;
  }
  // Reaches `cli` as a std::exception and ends the process with 1.
  if (!h.find_desktop_app || !h.wake_desktop) throw std::logic_error("run: the desktop hooks were not installed");
  std::optional<std::string> app;
  if (!p.no_desktop) {
    try {
      app = h.find_desktop_app();
    } catch (const RunError&) {
      app.reset();
    }
    if (!app) {
      RunError e(runcodes::NATIVE_DESKTOP_REQUIRED);
      failure_line(e);
      status_file(o, runinvocation::status_payload(&r, std::nullopt, std::nullopt, runinvocation::RESULT_DESKTOP_UNAVAILABLE,
                                             e.code()));
      return e.exit_code();
    }
  }
  const execsetup::ExecutionSetup spec = spec_of(r);
  // Declared ahead of the relay block so that the handler stays in place until the relay is closed
  // and the credential is gone.
  InterruptScope interrupts;
  const std::string id = nativehandoff::new_id();
  config::ensure_private_data_dir();
  const fs::path out_dir = config::data_path({"cache", "native", id});
  // Lives outside the try block so that the `Interrupted` handler can still wait for a child that
  // was already spawned.
  std::optional<core::Process> child;
  std::optional<int> script_status;
  bool interrupted_child = false;
  // Filled by the handlers and written after the block, so the status file appears once the relay
  // is closed and the credential has been discarded.
  std::optional<Json> failure;  // the status payload of a failure
  int failure_exit = 0;
  {
    nativerelay::NativeRelay relay;
    // Whatever happens from here on: close the relay, then delete the
    // credential file.
    struct Cleanup {
      nativerelay::NativeRelay& relay;
      const std::string& id;
      // Declared after the relay, so it runs before the relay is destroyed. Errors from `discard`
      // are swallowed because an exception leaving a destructor would end the process.
      ~Cleanup() {
        relay.close();
        try {
          nativehandoff::discard(id);
        } catch (...) {
        }
      }
    } cleanup{relay, id};
    try {
      nativehandoff::CreateArgs c;
      c.native_id = id;
      c.out_dir = out_dir.string();
      c.project_root = r.project_root;
      c.interpreter = r.interpreter;
      c.cwd = r.cwd;
      c.target_kind = r.target_kind;
      c.target_display = r.target_display();
      c.arg_count = static_cast<long long>(r.user_argv.size());
      c.command_fingerprint = r.command_fingerprint();
      c.permission_key = r.permission_key();
      c.python_version = r.python_version_text();
      // Host, port and token come from the open relay, so the relay has to exist before the
      // credential is written.
      c.attach_host = relay.host();
      c.attach_port = relay.attach_port();
      c.attach_token = relay.attach_token();
      nativehandoff::create(c);
      // The desktop woken; its start is watched for as long as the user
      // may take to answer.
      DesktopHooks::DesktopWatch desktop;
      if (app) {
        try {
          desktop = h.wake_desktop(*app, r.project_root, id);
        } catch (const std::exception& e) {
          throw DesktopFailed{e.what()};
        }
      }
      runinvocation::eprint(WAITING_LINE, o.quiet);
      // Far enough in the past that the first callback reads at once. With `CANCEL_POLL` at 0.5,
      // calls at 100.0, 100.3 and 100.5 read at 100.0 and 100.5. The interrupt test stands before
      // this throttle and so runs on every call.
      double last_read = -1e9;
      relay.wait_for_desktop(p.attach_timeout, [&] {
        if (InterruptScope::interrupted()) throw Interrupted{};
        const double now = core::monotonic_seconds();
        if (now - last_read < CANCEL_POLL) return;
        last_read = now;
        if (desktop) {
          try {
            desktop();
          } catch (const std::exception& e) {
            throw DesktopFailed{e.what()};
          }
        }
        try {
          nativehandoff::peek(id);
        } catch (const RunError& e) {
          // These three codes end the wait. Any other RunError from the read,
          // `native_handoff_consumed` for one, is dropped and the wait goes on until the desktop
          // attaches or the time runs out.
          if (e.code() == runcodes::NATIVE_ATTACH_CANCELLED || e.code() == runcodes::NATIVE_HANDOFF_EXPIRED ||
              e.code() == runcodes::NATIVE_HANDOFF_INVALID)
            throw;
        }
      });
      execsetup::BridgeArgs b;
      b.runner_py = runner_path().string();
      b.out_dir = out_dir.string();
      b.preview_dpi = PREVIEW_DPI;
      b.control_host = relay.host();
      b.control_port = relay.child_port();
      core::SpawnOptions so;
      so.argv = execsetup::bridge_argv(spec, b);
      core::Environment env = core::current_environment();
      // Set in a copy of the environment, so the token never enters this process's own variables.
      env[TOKEN_ENV] = relay.child_token();
      so.env = env;
      so.stdin_mode = so.stdout_mode = so.stderr_mode = core::Stdio::Inherit;
      // The user's console, process group and Ctrl+C stay the child's.
      so.new_process_group = false;
      std::error_code ec;
      core::makefolders::make(out_dir, ec);
      try {
        child.emplace(core::Process::spawn(so));
      } catch (const std::system_error&) {
        throw RunError(runcodes::INTERPRETER_NOT_EXECUTABLE, {{"interpreter", r.interpreter}});
      }
      relay.wait_for_child(p.child_timeout, [&] {
        if (InterruptScope::interrupted()) throw Interrupted{};
        // A child that dies before connecting ends the wait early: killed by signal 9, its status
        // -9 is reported as code 137.
        if (auto st = child->poll()) throw RunError(runcodes::BRIDGE_CHILD_EXITED, {{"code", runcodes::exit_code_of(*st)}});
      });
      relay.start_pump();
      script_status = runcodes::exit_code_of(wait_child(*child, relay, o.quiet, interrupted_child));
      // The runner's last frames (its exit) reach the engine before the end.
      if (!interrupted_child) relay.wait_child_drained(2.0);
    } catch (const RunError& e) {
      failure_line(e);
      failure = runinvocation::status_payload(&r, std::nullopt, std::nullopt, runinvocation::RESULT_ATTACH_FAILED, e.code());
      failure_exit = e.exit_code();
    } catch (const DesktopFailed& e) {
      RunError re(runcodes::NATIVE_DESKTOP_REQUIRED);
      failure_line(re, e.cause);
      failure = runinvocation::status_payload(&r, std::nullopt, std::nullopt, runinvocation::RESULT_ATTACH_FAILED, re.code());
      failure_exit = re.exit_code();
    } catch (const nativerelay::RelayClosed& e) {
      RunError re(runcodes::NATIVE_RELAY_FAILED);
      failure_line(re, e.what());
      failure = runinvocation::status_payload(&r, std::nullopt, std::nullopt, runinvocation::RESULT_RELAY_FAILED, re.code());
      failure_exit = re.exit_code();
    } catch (const Interrupted&) {
      // The clean-up is done by hand here, since `die_interrupted` does not return and `Cleanup`
      // would never run. The relay must be closed before the wait below, or the runner could still
      // connect and keep the wait going.
      relay.close();
      try {
        nativehandoff::discard(id);
      } catch (...) {
      }
      // The runner got the same interrupt; with the relay closed it cannot
      // connect and leaves, and is not left behind the prompt.
      if (child && !child->exited()) child->wait();
      die_interrupted();
    }
  }
  if (failure) {
    status_file(o, *failure);
    return failure_exit;
  }
  // Figures are counted from the publication ledger only: a half-written or
  // left-over file is also a file.
  const int figures = static_cast<int>(previews::published_preview_stems(out_dir).size());
  std::string result = runinvocation::RESULT_OK, code;
  if (figures == 0) {
    runinvocation::eprint(runcodes::message_for(runcodes::NO_FIGURE_CAPTURED), o.quiet);
    result = runinvocation::RESULT_NO_FIGURE;
    code = runcodes::NO_FIGURE_CAPTURED;
  }
  status_file(o, runinvocation::status_payload(&r, script_status, figures, result, code));
  // Always set here: a try block that finished has stored it, and the handlers either set
  // `failure` or do not return. A run without figures keeps the script's own status, so a script
  // that exits 0 still gives 0.
  return *script_status;
}

}  // namespace

// Replaces both hooks together. A run that has already copied the old pair goes on using it.
void set_desktop_hooks(DesktopHooks h) {
  std::lock_guard<std::mutex> lk(hooks_mu);
  hooks = std::move(h);
}

int cli(const std::vector<std::string>& words) {
  auto [own, invocation] = runinvocation::split_argv(words);
  Parsed p;
  try {
    p = build_parser(own);
  } catch (const ParserError& e) {
    std::fprintf(stderr, "%squorvel run: error: %s\n", PARSER_USAGE, e.message.c_str());
    return runcodes::EXIT_USAGE;
  }
  if (p.help) {
    std::fputs(runinvocation::usage_text().c_str(), stdout);
    std::fflush(stdout);
    return runcodes::EXIT_OK;
  }
  // The separator is required even when a command follows: `run python a.py` is refused with exit
  // code 2. This test comes before the one for unknown options, so `run --bogus` reports the
  // missing command.
  const bool separated = std::find(words.begin(), words.end(), "--") != words.end();
  if (!separated || invocation.empty()) {
    failure_line(RunError(runcodes::RUN_COMMAND_MISSING));
    std::fputs(runinvocation::usage_text().c_str(), stderr);
    return runcodes::EXIT_USAGE;
  }
  if (!p.unknown.empty()) {
    runinvocation::eprint(std::string(PREFIX) + "不认识的选项: " + core::join(p.unknown, " "));
    std::fputs(runinvocation::usage_text().c_str(), stderr);
    return runcodes::EXIT_USAGE;
  }
  std::optional<runinvocation::RunRequest> request;
  try {
    request = runinvocation::build_request(p.options, invocation);
  } catch (const RunError& e) {
    failure_line(e);
    if (e.code() == runcodes::RUN_COMMAND_MISSING) std::fputs(runinvocation::usage_text().c_str(), stderr);
    // No request exists yet, so the payload is built from a null one. The usage refusals above
    // return without writing a status file.
    status_file(p.options, runinvocation::status_payload(nullptr, std::nullopt, std::nullopt,
                                                   runinvocation::RESULT_INVOCATION_REJECTED, e.code()));
    return e.exit_code();
  }
  try {
    return run_request(*request, p);
  } catch (const std::exception& e) {
    // Opening the relay or writing the credential has no code of its own.
    runinvocation::eprint(std::string(PREFIX) + "意外错误：" + e.what());
    return 1;
  }
}

}  // namespace quorvel::runcli
