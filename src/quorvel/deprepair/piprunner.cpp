/*
 * Runs pip for a given interpreter and turns what it prints into an error code. An install first
 * asks pip which package source it would use, then runs under one deadline. When the default index
 * fails by network or time, the install runs once more against a mirror. In a run, a reader thread
 * collects the output and feeds the watch and the callbacks, while the calling thread polls for
 * exit, cancel, deadline and verdict. Short read-only questions (options, versions, inventory,
 * freeze) take a separate blocking path with its own time budget, and a self-test starts a real
 * worker on a tiny plot script.
 */
#include "quorvel/deprepair/piprunner.h"

#include "core/log.h"
#include "core/makefolders.h"
#include "core/process.h"
#include "core/scopedtree.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/depanalysis/depintents.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/deprepair/managedenv.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/maker/diagnostictext.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/workers/wire/protocol.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/base/logsafe.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

namespace quorvel::piprunner {

const std::vector<std::string> PIP_SOURCES = {SOURCE_PYPI, SOURCE_USER_CONFIG, SOURCE_UNKNOWN, SOURCE_MIRROR};
const std::vector<std::string> NET_CAUSES = {NET_CAUSE_USER_SOURCE, NET_CAUSE_OFFICIAL_AND_MIRROR};
// These are the three reasons PipWatch::verdict can give. Besides bounding what a log line may
// name, the list decides the wording of the retry note: a reason found here reads as "too slow",
// any other as "cannot be reached".
const std::vector<std::string> PIP_SLOW_REASONS = {SLOW_DOWNLOAD, STALLED, FIRST_ATTEMPT_BUDGET};
const std::vector<std::string> PIP_SWITCH_REASONS = {SLOW_DOWNLOAD, STALLED, FIRST_ATTEMPT_BUDGET,
                                                     deprepair::ERROR_NETWORK, deprepair::ERROR_INSTALL_TIMEOUT};

namespace {

constexpr const char* LOGGER = deprepair::LOGGER;
constexpr const char* BUILTIN_MIRROR = "https://pypi.tuna.tsinghua.edu.cn/simple";
constexpr const char* BUILTIN_DEFAULT_INDEX = "https://pypi.org/simple";

// The markers must be lower case, since classify_pip_failure lowers the output once and then
// searches it as plain text.
const std::vector<std::string> NETWORK_MARKERS = {
    "temporary failure in name resolution", "network is unreachable", "could not fetch url",
    "failed to establish a new connection", "connection refused",    "connection reset",
    "read timed out",                       "newconnectionerror",    "proxyerror",
    "retrying (retry",                      "name or service not known", "getaddrinfo failed"};
const std::vector<std::string> HASH_MARKERS = {"do not match the hashes", "hash mismatch", "hashes are required"};
const std::vector<std::string> CONFLICT_MARKERS = {"resolutionimpossible", "conflicting dependencies",
                                                   "cannot install", "dependency conflicts"};

// Guards g_timing. Readers get a copy, so an install that has taken its Timing keeps the same
// limits even if use_timing is called while it runs.
std::mutex g_mu;
Timing g_timing;

// Seconds since the epoch. The deadlines of run_pip and the times given to PipWatch are compared
// with each other, so they must all come from this clock.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which the bytes of Chinese text would be where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool has_any(const std::string& text, const std::vector<std::string>& markers) {
  for (const auto& m : markers)
    if (text.find(m) != std::string::npos) return true;
  return false;
}

// Brings an index URL to a form that can be compared: surrounding blanks, trailing slashes and
// letter case make no difference between two spellings of the same index.
std::string strip_slashes_lower(std::string s) {
  s = core::trim(s);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return lower(s);
}

// The child environment of a pip run or probe of `python`: its Conda
// activation over the engine's own variables, then the pip additions.
std::optional<core::Environment> child_environment(const std::string& python, double timeout) {
  // The floor of 0.001 keeps the activation budget positive when the caller's time has already run
  // out; both callers look at the clock again afterwards and stop there.
  auto env = launcher::activate_env(python, runtime::owned_env(python), std::max(timeout, 0.001));
  return runtime::pip_child_env(python, env);
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string tail(const std::string& s, size_t n) { return core::utf8_suffix(s, n); }
std::string head(const std::string& s, size_t n) { return core::utf8_prefix(s, n); }

}  // namespace

std::string pypi_mirror_url() {
  if (auto v = core::env_nonempty(ENV_MIRROR_URL)) return core::trim(*v);
  return BUILTIN_MIRROR;
}

// This URL is also the yardstick for "no user source": options_name_a_custom_index compares pip's
// index with it, so changing the variable changes which index may be replaced by the mirror.
std::string pypi_default_index() {
  if (auto v = core::env_nonempty(ENV_DEFAULT_INDEX)) return core::trim(*v);
  return BUILTIN_DEFAULT_INDEX;
}

Timing timing() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_timing;
}

void use_timing(const Timing& t) {
  std::lock_guard<std::mutex> g(g_mu);
  g_timing = t;
}

// ------------------------------------------------------------ command lines

std::vector<std::string> pip_install_argv(const std::string& python, const std::string& requirement, bool upgrade,
                                          const std::optional<std::string>& index_url) {
  // The interpreter must stay at index 0, where run_pip and refine_no_versions read it.
  // --only-binary=:all: keeps pip from building source distributions, and the reading of "from
  // versions: none" depends on it.
  std::vector<std::string> argv = {python, "-m", "pip", "install", "--disable-pip-version-check", "--no-input",
                                   "--only-binary=:all:"};
  // Without a URL pip follows its own configuration, which is how the first attempt respects a
  // source the user set. The option and its value are two separate arguments because
  // refine_no_versions looks for an element equal to "--index-url" and takes the next one.
  if (index_url) {
    argv.push_back("--index-url");
    argv.push_back(*index_url);
  }
  if (upgrade) argv.push_back("--upgrade");
  argv.push_back(requirement);
  return argv;
}

std::vector<std::string> pip_uninstall_argv(const std::string& python, const std::string& distribution) {
  // -y is required: the child has no standard input, so pip could not get an answer to its
  // confirmation question.
  return {python, "-m", "pip", "uninstall", "--disable-pip-version-check", "--no-input", "-y", distribution};
}

// ----------------------------------------------------------------- watch

PipWatch::PipWatch(double start, double first_deadline, const Timing& t)
    : t_(t), first_deadline_(first_deadline), last_line_(start) {}

void PipWatch::feed(const std::string& line, double now) {
  static const std::regex DOWNLOAD(R"(^\s*Downloading\s+\S+\s+\(([0-9]+(?:\.[0-9]+)?)\s*(bytes|B|kB|KB|MB|GB)\))",
                                   std::regex::icase);
  std::smatch m;
  std::lock_guard<std::mutex> g(mu_);
  last_line_ = now;
  if (std::regex_search(line, m, DOWNLOAD)) {
    const std::string unit = lower(m[2].str());
    double factor = 1;
    if (unit == "kb") factor = 1e3;
    else if (unit == "mb") factor = 1e6;
    else if (unit == "gb") factor = 1e9;
    download_ = std::make_pair(now, std::stod(m[1].str()) * factor);
    network_phase_ = true;
    return;
  }
  // A line that announces no download ends the one being timed, so verdict stops measuring its
  // speed from here on.
  download_.reset();
  const std::string t = lower(core::trim(line));
  // Once pip unpacks, a long silence is normal and must not count as a stall. Lines that match
  // none of these prefixes leave the phase as it was.
  if (t.rfind("installing collected packages", 0) == 0) network_phase_ = false;
  else if (t.rfind("collecting", 0) == 0 || t.rfind("downloading", 0) == 0 || t.rfind("looking in indexes", 0) == 0 ||
           t.rfind("obtaining", 0) == 0)
    network_phase_ = true;
}

// Called from the polling thread. The first reason found is kept, so later calls return the same
// answer and the caller can still read it after pip was ended. The budget is tested before the
// speed, and a stall only if neither gave a reason.
std::string PipWatch::verdict(double now) {
  std::lock_guard<std::mutex> g(mu_);
  if (!reason_.empty()) return reason_;
  if (now >= first_deadline_) {
    // No detail is set for this reason, so the retry note shows the reason itself in its place.
    reason_ = FIRST_ATTEMPT_BUDGET;
  } else if (download_) {
    const double elapsed = now - download_->first;
    // Both conditions must hold. With slow_bps 100000 and slow_grace_s 20, a 5 MB file may take
    // 5e6 / 100000 = 50 s, while a 1 MB file, due after 10 s, is still left alone until 20 s have
    // passed.
    if (elapsed >= t_.slow_grace_s && elapsed > download_->second / t_.slow_bps) {
      reason_ = SLOW_DOWNLOAD;
      char size[32];
      std::snprintf(size, sizeof size, "%.1f", download_->second / 1e6);
      detail_ = std::string(size) + " MB 的文件 " + std::to_string(static_cast<long long>(elapsed)) + " s 没下完";
    }
  }
  if (reason_.empty() && network_phase_ && now - last_line_ >= t_.stall_s) {
    reason_ = STALLED;
    detail_ = "联网阶段 " + std::to_string(static_cast<long long>(now - last_line_)) + " s 没有进展";
  }
  return reason_;
}

std::string PipWatch::reason() const {
  std::lock_guard<std::mutex> g(mu_);
  return reason_;
}

std::string PipWatch::detail() const {
  std::lock_guard<std::mutex> g(mu_);
  return detail_;
}

// ------------------------------------------------------- the executor

// Ends the run's whole group (pip and whatever it started: a build
// backend, a compiler), its keeper first.
void kill(core::Process& process) {
  // Nothing may escape here: run_pip calls this while its reader thread is still joinable, and
  // destroying a joinable std::thread ends the whole process.
  try {
    process.kill_tree();
  } catch (...) {
  }
}

namespace {

// The output of one pip run, shared between the reader and the poller.
struct Collected {
  // Guards `output` and `done`. It is a different lock from `callbacks`, so a callback that takes
  // long does not keep the poller from reading the output so far.
  std::mutex mu;
  std::condition_variable cv;
  std::string output;
  bool done = false;
  // Held while the reader calls back; once `abandoned` is set under it, the
  // reader calls no callback again (the caller's watch and callbacks may
  // be gone when a grandchild keeps the pipe open after pip ended).
  std::mutex callbacks;
  bool abandoned = false;
};

// Reads the merged output line by line (LF, CR or CRLF ends a line).
void read_lines(int fd, const std::shared_ptr<Collected>& c, const TextFn& on_log, PipWatch* watch) {
  // Bytes are gathered up to a line end and decoded only then, so a multi-byte character split
  // over two reads is still decoded whole.
  std::string pending;
  bool last_cr = false;
  char buf[8192];
  auto flush = [&](bool final) {
    // At the end of the stream an unfinished last line is still delivered, but an empty rest adds
    // nothing. In the middle of the stream an empty line is delivered, as a lone line end.
    if (pending.empty() && final) return;
    std::string line = core::decode_utf8_lossy(pending) + "\n";
    pending.clear();
    {
      // The text is stored before the callbacks run and whether or not the run was abandoned, so a
      // slow or failing callback does not lose a line that classification needs.
      std::lock_guard<std::mutex> g(c->mu);
      c->output += line;
    }
    std::lock_guard<std::mutex> cb(c->callbacks);
    if (c->abandoned) return;
    if (watch) watch->feed(line, wall_now());
    if (on_log) {
      // An exception that left the thread function would end the process, so a failing callback is
      // logged and reading goes on.
      try {
        on_log(line);
      } catch (const std::exception& e) {
        log::warning(LOGGER, "pip 输出回调异常: %s", e.what());
      }
    }
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal only interrupts the read, so it is tried again. End of file and any other error
    // both end the loop, and what was read so far is kept.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char ch = buf[i];
      if (ch == '\n') {
        // The CR has already ended this line, so the LF of a CRLF pair is dropped. "a\r\nb\n"
        // gives the lines "a" and "b", without an empty one in between.
        if (last_cr) {
          last_cr = false;
          continue;
        }
        flush(false);
      } else if (ch == '\r') {
        flush(false);
        last_cr = true;
      } else {
        last_cr = false;
        pending.push_back(ch);
      }
    }
  }
  flush(true);
  // `done` changes under the lock that collected() waits with, so the wake-up cannot fall between
  // its test and its wait.
  std::lock_guard<std::mutex> g(c->mu);
  c->done = true;
  c->cv.notify_all();
}

// Waits up to `seconds` for the reader to finish; the output so far.
std::string collected(const std::shared_ptr<Collected>& c, double seconds) {
  std::unique_lock<std::mutex> g(c->mu);
  // The wait may also end by time, and the text returned looks the same in both cases; run_pip
  // therefore reads `done` afterwards to learn whether the reader has finished.
  c->cv.wait_for(g, std::chrono::duration<double>(seconds), [&] { return c->done; });
  return c->output;
}

}  // namespace

// Runs one pip command to its end and returns an error code with the merged output; an empty code
// means exit status 0. `deadline` is a point in wall_now() time, not a duration, so two attempts
// can share it. `on_started` is called only once a process exists, which lets the caller tell an
// attempt that failed from one that never began.
Result run_pip(const std::vector<std::string>& argv, const CancelEvent& cancel, const TextFn& on_log,
               std::optional<double> deadline, PipWatch* watch, const std::function<void()>& on_started) {
  // 1. A cancel before the start starts nothing.
  if (cancel.is_set()) return {deprepair::ERROR_CANCELLED, ""};
  // 2.
  const double until = deadline ? *deadline : wall_now() + timing().install_timeout_s;
  // 3.
  std::optional<core::Environment> env;
  try {
    env = child_environment(argv.at(0), until - wall_now());
  } catch (const runtime::ActivationUnavailable& e) {
    return {deprepair::CODE_CONDA_UNAVAILABLE, e.message()};
  }
  // 4.
  if (cancel.is_set()) return {deprepair::ERROR_CANCELLED, ""};
  // Activation counts against the same deadline and may have used it up. Without this test pip
  // would be started only to be ended at the first poll.
  if (wall_now() >= until) return {deprepair::ERROR_INSTALL_TIMEOUT, ""};
  // 5. pip's own temporary files go in a folder of this run in the data
  // folder, removed however pip ends: a pip killed on a cancel or a
  // time-out cannot remove them, and what an engine that ends in the middle
  // leaves stays in its own folder.
  std::optional<core::ScopedTree> scratch;
  // The folder is an extra: if it cannot be made, pip runs without it. `scratch` is declared
  // before `proc`, so it is destroyed after it.
  try {
    const fs::path dir = core::new_temp_dir("pip", config::data_path({"cache", "pip-tmp"}));
    scratch.emplace(dir);
    // An unset environment has to be filled from the current one first, or the child would get
    // TMPDIR and nothing else.
    if (!env) env = core::current_environment();
    (*env)["TMPDIR"] = dir.string();
  } catch (const std::exception&) {
  }
  core::SpawnOptions o;
  o.argv = argv;
  o.env = env;
  o.stdin_mode = core::Stdio::Null;
  o.stdout_mode = core::Stdio::Pipe;
  o.stderr_mode = core::Stdio::Pipe;
  // pip reports errors on stderr. Merged into one pipe they keep their place among the other
  // lines, and the classification, the log callback and the watch see them all.
  o.stderr_to_stdout = true;
  // pip and all it starts stay in the keeper's container, whatever group or
  // session they move to: they end with pip, with the engine and on a
  // cancel. The keeper is recorded so that a restarted engine ends what a
  // keeper killed with it left (ChildRecord).
  o.contain_descendants = true;
  std::optional<core::Process> proc;
  try {
    proc.emplace(core::Process::spawn(o));
  } catch (const std::exception& e) {
    return {deprepair::ERROR_INSTALL_FAILED, e.what()};
  }
  managedenv::ChildRecord record(managedenv::folder_of_python(argv.at(0)), proc->pid());
  // 6.
  if (on_started) {
    try {
      on_started();
    } catch (const std::exception& e) {
      log::warning(LOGGER, "pip 启动回调异常: %s", e.what());
    }
  }
  // 7.
  auto c = std::make_shared<Collected>();
  const int fd = proc->release_stdout();
  std::thread reader([fd, c, on_log, watch] {
    read_lines(fd, c, on_log, watch);
    ::close(fd);
  });
  // 8.
  std::string stop_code;
  for (;;) {
    // The exit is tested first, so a pip that has already ended counts by its own status even if a
    // cancel or the deadline arrives at the same moment.
    if (proc->poll()) break;
    if (cancel.is_set()) {
      stop_code = deprepair::ERROR_CANCELLED;
      break;
    }
    const double now = wall_now();
    // A verdict of the watch is reported with the same code as the deadline. The real reason stays
    // in the watch, where run_pip_install reads it.
    if (now >= until || (watch && !watch->verdict(now).empty())) {
      stop_code = deprepair::ERROR_INSTALL_TIMEOUT;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(POLL_INTERVAL_S * 1000)));
  }
  if (!stop_code.empty()) kill(*proc);
  // 9. (2 s after a kill, 5 s after a normal exit)
  std::string out = collected(c, stop_code.empty() ? 5 : 2);
  bool done;
  {
    std::lock_guard<std::mutex> g(c->mu);
    done = c->done;
  }
  // The thread must be joined or detached on each path. It is joined only when the reader is known
  // to be finished, as otherwise the join could block for as long as some descendant holds the
  // pipe.
  if (done) {
    reader.join();
  } else {
    // A grandchild holds the pipe open; the reader ends with it, silently.
    {
      std::lock_guard<std::mutex> cb(c->callbacks);
      c->abandoned = true;
    }
    reader.detach();
  }
  // A stop decided here outranks the exit status: the output of a pip that was ended on purpose is
  // returned but not classified.
  if (!stop_code.empty()) return {stop_code, out};
  // An exit status that is not known counts as a failure.
  const int status = proc->status().value_or(-1);
  if (status != 0) {
    std::string code = classify_pip_failure(out);
    // The second question starts another pip, so it is asked only when the output leaves it open
    // whether the project is missing or has no wheels.
    if (code == deprepair::ERROR_NOT_FOUND && lists_no_versions(out)) code = refine_no_versions(argv, out);
    return {code, out};
  }
  return {"", out};
}

// ---------------------------------------------------------- one install

Result pip_install(const std::string& python, const std::string& requirement, const CancelEvent& cancel,
                   const TextFn& on_log, bool upgrade, const TextFn& on_mirror, const TextFn& on_source) {
  if (!depresolve::parse_requirement(requirement))
    return {deprepair::ERROR_REQUIREMENT_INVALID, "需求串不合形状: " + quoted(requirement)};
  log::info(LOGGER, "pip install %s%s", requirement, logsafe::known(upgrade ? " (upgrade)" : "", {" (upgrade)", ""}));
  // The lambda holds references to this call's arguments, which is enough because run_pip_install
  // makes both command lines before it returns.
  ArgvBuilder build = [&](const std::optional<std::string>& index_url) {
    return pip_install_argv(python, requirement, upgrade, index_url);
  };
  return run_pip_install(build, python, cancel, on_log, on_mirror, on_source);
}

Result pip_uninstall(const std::string& python, const std::string& distribution, const CancelEvent& cancel,
                     const TextFn& on_log) {
  // Only a bare distribution name passes; a parse that leaves anything in its second part is
  // refused before a process starts. No deadline is given below, so run_pip applies the install
  // timeout from its own start.
  auto parsed = depresolve::parse_requirement(distribution);
  if (!parsed || !parsed->second.empty())
    return {deprepair::ERROR_REQUIREMENT_INVALID, "包名不合形状: " + quoted(distribution)};
  return run_pip(pip_uninstall_argv(python, distribution), cancel, on_log);
}

Result run_pip_install(const ArgvBuilder& build, const std::string& python, const CancelEvent& cancel,
                       const TextFn& on_log, const TextFn& on_mirror, const TextFn& on_source) {
  const Timing t = timing();
  // 1.
  const double start = wall_now();
  // The deadline is fixed before the source is probed, so the probe, the first attempt and the
  // mirror attempt share one budget. With install_timeout_s 600 and mirror_reserve_s 120, the
  // watch ends the first attempt 480 s after the start and leaves 120 s for the mirror.
  const double deadline = start + t.install_timeout_s;
  // 2.
  const auto user = user_package_source(python);
  // There are three answers: no value means the probe failed, true a source the user configured,
  // false the default index. Only the last gets a watch, because only it can be followed by a
  // mirror; the others may use the whole deadline.
  const std::string label = !user ? SOURCE_UNKNOWN : *user ? SOURCE_USER_CONFIG : SOURCE_PYPI;
  log::info(LOGGER, "pip install：包源 %s", logsafe::known(label, PIP_SOURCES));
  if (on_source) on_source(label);
  // 3.
  std::optional<PipWatch> watch;
  if (label == SOURCE_PYPI) watch.emplace(start, deadline - t.mirror_reserve_s, t);
  // 4.
  auto [code, out] = run_pip(build(std::nullopt), cancel, on_log, deadline, watch ? &*watch : nullptr);
  if (code.empty()) log::info(LOGGER, "pip install 完成：包源 %s", logsafe::known(label, PIP_SOURCES));
  else
    log::warning(LOGGER, "pip install 失败：%s（包源 %s）", logsafe::known(code, deprepair::logged_error_codes()),
                 logsafe::known(label, PIP_SOURCES));
  // 5.
  if (!mirror_retry_warranted(code, user)) return {code, out};
  // 6.
  const std::string reason = watch && !watch->reason().empty() ? watch->reason() : code;
  const std::string detail = watch ? watch->detail() : "";
  const std::string mirror = pypi_mirror_url();
  const bool slow = std::find(PIP_SLOW_REASONS.begin(), PIP_SLOW_REASONS.end(), reason) != PIP_SLOW_REASONS.end();
  // last_attempt_output cuts the joined output at this note, so both forms must hold
  // MIRROR_NOTE_MARK and end with a line end. The line end in front keeps the note on a line of
  // its own.
  const std::string note = slow ? "\n默认的 Python 包源太慢（" + (detail.empty() ? reason : detail) + "）" +
                                      MIRROR_NOTE_MARK + mirror + " 重试一次\n"
                                : "\n连不上默认的 Python 包源" + std::string(MIRROR_NOTE_MARK) + mirror + " 重试一次\n";
  // 7.
  bool started = false;
  // The mirror is announced from here, and not before the call, because a cancel or a failed
  // activation can still prevent the second run. In that case the source label stays the first one
  // and no note enters the output.
  auto on_started = [&] {
    started = true;
    log::warning(LOGGER, "默认包源不可用（%s，%s），改用镜像 %s 重试，剩余 %s s",
                 std::find(PIP_SLOW_REASONS.begin(), PIP_SLOW_REASONS.end(), reason) != PIP_SLOW_REASONS.end()
                     ? logsafe::known(reason, PIP_SLOW_REASONS)
                     : logsafe::known(reason, deprepair::logged_error_codes()),
                 detail.empty() ? std::string("-") : detail, mirror,
                 static_cast<long long>(std::max(0.0, deadline - wall_now())));
    if (on_mirror) on_mirror(mirror);
    if (on_source) on_source(SOURCE_MIRROR);
    if (on_log) on_log(note);
  };
  // No watch this time: there is no further source to turn to, so the mirror may use all that is
  // left of the deadline.
  auto [code2, out2] = run_pip(build(mirror), cancel, on_log, deadline, nullptr, on_started);
  // 8.
  const std::string second = started ? SOURCE_MIRROR : label;
  if (code2.empty()) log::info(LOGGER, "pip install 完成：包源 %s", logsafe::known(second, PIP_SOURCES));
  else
    log::warning(LOGGER, "pip install 失败：%s（包源 %s）", logsafe::known(code2, deprepair::logged_error_codes()),
                 logsafe::known(second, PIP_SOURCES));
  // 9.
  return {code2, out + (started ? note : std::string()) + out2};
}

// ------------------------------------------------------- classification

std::string classify_pip_failure(const std::string& output) {
  const std::string t = lower(output);
  // The order matters. When an index cannot be reached, pip prints its connection warnings and
  // then also says that it found no version, so the network test must come before the not-found
  // test.
  if (has_any(t, NETWORK_MARKERS)) return deprepair::ERROR_NETWORK;
  if (has_any(t, HASH_MARKERS)) return deprepair::ERROR_HASH_MISMATCH;
  if (has_any(t, CONFLICT_MARKERS)) return deprepair::ERROR_CONFLICT;
  // Installs run with --only-binary=:all:: the versions pip lists are its
  // wheels' ("from versions: 1.0" when none meets the range), and it lists
  // none for a project the index lacks as for one with source
  // distributions only; refine_no_versions tells these two apart.
  if (t.find("could not find a version") != std::string::npos ||
      t.find("no matching distribution") != std::string::npos)
    return deprepair::ERROR_NOT_FOUND;
  return deprepair::ERROR_INSTALL_FAILED;
}

bool lists_no_versions(const std::string& output) {
  // If pip lists any version, as in "from versions: 1.0", the project has wheels and only the
  // requested range fails, so no further question is needed.
  return lower(output).find("from versions: none") != std::string::npos;
}

std::string last_attempt_output(const std::string& output) {
  // The last mark counts. Output without a mark is returned whole, and a mark whose line never
  // ends means that nothing of a second attempt follows.
  const size_t mark = output.rfind(MIRROR_NOTE_MARK);
  if (mark == std::string::npos) return output;
  const size_t end = output.find('\n', mark);
  return end == std::string::npos ? std::string() : output.substr(end + 1);
}

namespace {

// The project name a not-found failure names ("no matching distribution
// found for", else "could not find a version that satisfies").
std::string not_found_name(const std::string& output) {
  // The match stops at the first character that cannot be in a project name, so "numpy>=99" gives
  // "numpy" and "foo[bar]" gives "foo". The spelling is kept as pip printed it; callers normalize
  // it.
  static const std::regex FIRST(R"(no matching distribution found for\s+([A-Za-z0-9][A-Za-z0-9._-]*))",
                                std::regex::icase);
  static const std::regex SECOND(
      R"(could not find a version that satisfies the requirement\s+([A-Za-z0-9][A-Za-z0-9._-]*))",
      std::regex::icase);
  std::smatch m;
  if (std::regex_search(output, m, FIRST)) return m[1].str();
  if (std::regex_search(output, m, SECOND)) return m[1].str();
  return "";
}

}  // namespace

// Tells a project the index lacks from one that has source distributions only. The question is put
// without --only-binary, so versions that appear now must lack a wheel the install could use. If
// the question itself fails or runs out of time, the answer stays "not found".
std::string refine_no_versions(const std::vector<std::string>& argv, const std::string& output) {
  const std::string name = not_found_name(last_attempt_output(output));
  if (argv.empty() || !depresolve::parse_requirement(name)) return deprepair::ERROR_NOT_FOUND;
  std::vector<std::string> ask = {argv[0], "-m", "pip", "index", "versions", "--disable-pip-version-check",
                                  "--no-input", "--retries", "1", "--timeout", "3"};
  // The same index is asked as in the attempt that failed, which after a retry is the mirror. The
  // bound i + 1 makes sure the option has a value behind it.
  for (size_t i = 1; i + 1 < argv.size(); ++i)
    if (argv[i] == "--index-url") {
      ask.push_back("--index-url");
      ask.push_back(argv[i + 1]);
    }
  // Ends the options, so the name after it can only be read as an argument.
  ask.push_back("--");
  ask.push_back(depresolve::normalize_distribution(name));
  auto [rc, out] = run(ask, NO_VERSIONS_PROBE_TIMEOUT_S);
  if (rc == 0 && lower(out).find("available versions:") != std::string::npos) return deprepair::ERROR_REQUIRES_BUILD;
  return deprepair::ERROR_NOT_FOUND;
}

Json not_found_detail(const std::string& output_in, const std::vector<Json>& record, const fs::path& project,
                      const std::string& script) {
  // Only the last attempt: after a mirror retry the first attempt's output
  // names what the default index failed to give, not what the mirror lacks.
  const std::string raw = not_found_name(last_attempt_output(output_in));
  if (raw.empty()) return Json::object();
  const std::string name = depresolve::normalize_distribution(raw);
  std::string import_name;
  // The first record entry of the same normalized name wins; without one the import name stays
  // empty.
  for (const auto& e : record)
    if (depresolve::normalize_distribution(core::json_str(e, "distribution")) == name) {
      import_name = core::json_str(e, "import_name");
      break;
    }
  std::string source;
  try {
    for (const auto& intent :
         depintents::declared_intents(project, script.empty() ? std::nullopt : std::optional<std::string>(script)))
      if (intent.declared() && intent.name == name && !intent.source.empty()) {
        source = intent.source;
        break;
      }
  } catch (...) {
    // The source only adds to the message, so a project whose declarations cannot be read still
    // gets its not-found detail, with this field empty.
    source.clear();
  }
  return Json{{"name", name}, {"import_name", import_name}, {"source", source}};
}

Json not_found_extra(const std::string& code, const std::string& output, const std::vector<Json>& record,
                     const fs::path& project, const std::string& script) {
  if (code != deprepair::ERROR_NOT_FOUND) return Json::object();
  Json d = not_found_detail(output, record, project, script);
  if (d.empty()) return Json::object();
  return Json{{"not_found", d}};
}

// ------------------------------------------------------- source questions

namespace {

// Lets pip's own option parser answer, since its defaults already merge the configuration files
// and the PIP_* variables. getattr covers a pip whose command lacks an option. A failure is
// printed as JSON with exit status 0, so the reader must look for "error". `command` is pasted
// into the program text and must be a plain literal, as it is at both calls.
std::string options_probe(const char* command) {
  return std::string(
             "import json\n"
             "try:\n"
             "    import pip\n"
             "    from pip._internal.commands import create_command\n"
             "    o, _ = create_command('") +
         command +
         "').parse_args([])\n"
         "    print(json.dumps({'pip_version': getattr(pip, '__version__', ''),"
         " 'index_url': getattr(o, 'index_url', '') or '',"
         " 'extra_index_urls': list(getattr(o, 'extra_index_urls', None) or []),"
         " 'no_index': bool(getattr(o, 'no_index', False)),"
         " 'find_links': list(getattr(o, 'find_links', None) or [])}))\n"
         "except BaseException as e:\n"
         "    print(json.dumps({'error': type(e).__name__}))\n";
}

std::optional<PipOptions> probe_options(const std::string& python, const char* command, double timeout) {
  auto [rc, out] = run({python, "-c", options_probe(command)}, timeout);
  if (rc != 0) return std::nullopt;
  return parse_pip_options(out);
}

std::optional<bool> user_source_of(const std::optional<PipOptions>& o) {
  if (!o) return std::nullopt;
  return options_name_a_user_source(*o);
}

}  // namespace

// run() puts stderr behind stdout, so warnings can follow the JSON; the search therefore goes from
// the end and skips lines that do not parse. The first line that does parse decides, even if it is
// an error object or has no index_url, and then there is no answer.
std::optional<PipOptions> parse_pip_options(const std::string& output) {
  auto lines = core::split(output, '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string line = core::trim(*it);
    if (line.empty()) continue;
    Json v;
    try {
      v = core::parse_json(line);
    } catch (...) {
      continue;
    }
    if (!v.is_object() || v.contains("error") || !v.contains("index_url")) return std::nullopt;
    PipOptions o;
    o.pip_version = core::json_str(v, "pip_version");
    o.index_url = core::json_str(v, "index_url");
    auto list = [&](const char* key) {
      std::vector<std::string> out;
      if (const Json* l = core::json_member(v, key))
        if (l->is_array())
          for (const auto& x : *l)
            if (x.is_string()) out.push_back(x.get<std::string>());
      return out;
    };
    o.extra_index_urls = list("extra_index_urls");
    o.find_links = list("find_links");
    o.no_index = core::json_bool(v, "no_index");
    return o;
  }
  return std::nullopt;
}

bool options_name_a_custom_index(const PipOptions& options) {
  const std::string url = strip_slashes_lower(options.index_url);
  // An empty index URL counts as custom too: what is not recognized as the default must not be
  // replaced by the mirror.
  return url.empty() || url != strip_slashes_lower(pypi_default_index()) || !options.extra_index_urls.empty();
}

bool options_name_a_user_source(const PipOptions& options) {
  // --no-index and --find-links name no index, yet they also say where packages come from, so they
  // rule out the mirror as well.
  return options_name_a_custom_index(options) || options.no_index || !options.find_links.empty();
}

std::optional<PipOptions> pip_install_options(const std::string& python) {
  return probe_options(python, "install", OPTION_PROBE_TIMEOUT_S);
}

std::optional<bool> user_package_source(const std::string& python) {
  return user_source_of(pip_install_options(python));
}

std::optional<bool> custom_package_index(const std::string& python) {
  auto o = pip_install_options(python);
  // An unanswered probe stays "unknown" and does not become "no"; callers act differently on the
  // two.
  if (!o) return std::nullopt;
  return options_name_a_custom_index(*o);
}

std::optional<bool> lookup_package_source(const std::string& python, double timeout) {
  // Asks for the options of pip's index command, which pip can configure apart from those of
  // install.
  return user_source_of(probe_options(python, "index", timeout));
}

bool mirror_retry_warranted(const std::string& code, const std::optional<bool>& user_source) {
  // Both a known answer and the answer "no" are needed. An unknown source is treated like a user's
  // own and is not replaced. Failures such as a conflict or a hash mismatch would not be cured by
  // another index.
  return (code == deprepair::ERROR_NETWORK || code == deprepair::ERROR_INSTALL_TIMEOUT) && user_source &&
         !*user_source;
}

std::string net_failure_cause(const std::string& code, const std::string& source) {
  // Empty for failures that are not about the network, and also when the source is the default
  // index or unknown, as when the mirror attempt never started.
  if (code != deprepair::ERROR_NETWORK && code != deprepair::ERROR_INSTALL_TIMEOUT) return "";
  if (source == SOURCE_USER_CONFIG) return NET_CAUSE_USER_SOURCE;
  if (source == SOURCE_MIRROR) return NET_CAUSE_OFFICIAL_AND_MIRROR;
  return "";
}

// ----------------------------------------------------------- read-only probes

std::pair<int, std::string> run(const std::vector<std::string>& argv_in, double timeout) {
  if (argv_in.empty()) return {1, "empty command line"};
  // The probe arguments go right behind the interpreter, since Python takes whatever follows -m or
  // -c as arguments of that program.
  std::vector<std::string> argv = {argv_in[0]};
  for (const auto& a : runtime::probe_args()) argv.push_back(a);
  argv.insert(argv.end(), argv_in.begin() + 1, argv_in.end());
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  std::optional<core::Environment> env;
  try {
    env = child_environment(argv[0], timeout);
  } catch (const runtime::ActivationUnavailable& e) {
    return {RC_ACTIVATION_UNAVAILABLE, e.message()};
  }
  // Activation is paid from the same budget: with a timeout of 10 s and 4 s spent on it, the
  // command gets 6 s. Time used up here is reported like a failed activation, because the command
  // itself never ran.
  const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
  if (left <= 0)
    return {RC_ACTIVATION_UNAVAILABLE, "经 Conda 激活取环境用完了这次探测的时间预算；请稍后再试"};
  core::SpawnOptions o;
  o.argv = argv;
  o.env = env;
  o.stdin_mode = core::Stdio::Null;
  o.contain_descendants = true;
  auto r = core::run_process(o, std::chrono::milliseconds(static_cast<long long>(left * 1000)));
  char budget[32];
  std::snprintf(budget, sizeof budget, "%g", timeout);
  // A failed start and a time-out both give 1 with the reason as text, so callers that only test
  // for 0 handle them like any other failure. What a timed-out command printed is dropped.
  if (!r.started) return {1, r.start_error};
  if (r.timed_out) return {1, "超时（" + std::string(budget) + "s）"};
  return {r.status, core::decode_utf8_lossy(r.out) + core::decode_utf8_lossy(r.err)};
}

void require_pip(const std::string& python, const std::string& code) {
  auto [rc, out] = run({python, "-m", "pip", "--version"}, deprepair::PIP_PROBE_TIMEOUT_S);
  if (rc == 0) return;
  // A failed activation says nothing about pip, so it gets its own code in place of the caller's.
  // Its message is cut from the front, while pip's output below is cut to its end, where the error
  // usually stands.
  if (rc == RC_ACTIVATION_UNAVAILABLE) throw RepairError(deprepair::CODE_CONDA_UNAVAILABLE, head(out, 400));
  // Masking comes before the cut: a cut through a URL could remove its scheme, and the credentials
  // pattern would no longer match what is left.
  throw RepairError(code, tail(sanitize(out), 800));
}

std::string installed_version(const std::string& python, const std::string& distribution) {
  // The name is passed as an argument and not pasted into the program, so it needs no quoting. A
  // distribution that is not installed raises in Python, which gives a non-zero status and so an
  // empty version.
  static const std::string PROGRAM =
      "import sys\nfrom importlib import metadata\nprint(metadata.version(sys.argv[1]))\n";
  auto [rc, out] = run({python, "-c", PROGRAM, distribution}, INSTALLED_VERSION_TIMEOUT_S);
  if (rc != 0) return "";
  auto lines = core::split(core::trim(out), '\n');
  return lines.empty() ? "" : core::trim(lines.back());
}

// ------------------------------------------------------------- inventory

std::optional<Inventory> inventory(const std::string& python) {
  // Keys are normalized names: "Foo_Bar.baz" becomes "foo-bar-baz". Requirements whose marker
  // mentions `extra` are left out, because a plain install does not pull them in. When a name is
  // found twice the first stays, which is the one earlier on sys.path.
  static const std::string PROGRAM =
      "import json, re\n"
      "from importlib import metadata\n"
      "def norm(n):\n"
      "    return re.sub(r'[-_.]+', '-', n).lower()\n"
      "out = {}\n"
      "for d in metadata.distributions():\n"
      "    name = d.metadata.get('Name')\n"
      "    if not name:\n"
      "        continue\n"
      "    reqs = set()\n"
      "    for r in d.requires or []:\n"
      "        head, _, marker = r.partition(';')\n"
      "        if re.search(r'\\bextra\\b', marker):\n"
      "            continue\n"
      "        m = re.match(r'\\s*([A-Za-z0-9][A-Za-z0-9._-]*)', head)\n"
      "        if m:\n"
      "            reqs.add(norm(m.group(1)))\n"
      "    key = norm(name)\n"
      "    if key not in out:\n"
      "        out[key] = {'name': name, 'version': d.version or '', 'requires': sorted(reqs)}\n"
      "print(json.dumps(out))\n";
  // -I runs Python isolated: PYTHON* variables, the user's site folder and the current folder do
  // not count, so a json.py lying in a project cannot take the place of the real module.
  auto [rc, out] = run({python, "-I", "-c", PROGRAM}, INVENTORY_TIMEOUT_S);
  if (rc != 0) return std::nullopt;
  auto lines = core::split(core::trim(out), '\n');
  if (lines.empty()) return std::nullopt;
  Json v;
  try {
    v = core::parse_json(core::trim(lines.back()));
  } catch (...) {
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  Inventory inv;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // An entry of the wrong shape is skipped without failing the whole inventory.
    if (!it.value().is_object()) continue;
    InventoryEntry e;
    e.name = core::json_str(it.value(), "name");
    e.version = core::json_str(it.value(), "version");
    if (const Json* r = core::json_member(it.value(), "requires"))
      if (r->is_array())
        for (const auto& x : *r)
          if (x.is_string()) e.requires_.push_back(x.get<std::string>());
    inv[it.key()] = std::move(e);
  }
  return inv;
}

std::optional<std::string> freeze_text(const std::string& python) {
  auto [rc, out] = run({python, "-m", "pip", "freeze", "--disable-pip-version-check"}, FREEZE_TIMEOUT_S);
  // No value means that pip failed, which an empty text, an environment without packages, must not
  // be confused with; freeze() gives up this distinction. The text is masked because a package
  // installed from a URL is listed with that URL.
  if (rc != 0) return std::nullopt;
  return sanitize(out);
}

std::string freeze(const std::string& python) { return freeze_text(python).value_or(""); }

// ------------------------------------------------------------ self-test

Json SelfTest::to_json() const {
  if (ok) return Json{{"ok", true}, {"figures", figures}};
  Json out{{"ok", false}, {"detail", detail}};
  if (!code.empty()) out["code"] = code;
  return out;
}

namespace {
std::function<void(const fs::path&, long)>& selftest_started_hook() {
  // A static inside the function is made at its first use, so the hook can be set at any point of
  // program start. No lock guards it: it has to be set before a self-test runs.
  static std::function<void(const fs::path&, long)> h;
  return h;
}
}  // namespace

void set_selftest_started_hook_for_tests(std::function<void(const fs::path& dir, long pid)> hook) {
  selftest_started_hook() = std::move(hook);
}

// Checks an interpreter by having a real worker draw a small plot in a temporary folder. The
// result is ok only after a matching reply with a true "ok"; a worker that merely exits normally
// has not passed.
SelfTest worker_self_test(const std::string& python) {
  SelfTest result;
  std::error_code ec;
  fs::path dir;
  try {
    dir = core::new_temp_dir("quorvel-selftest");
  } catch (const std::system_error& e) {
    result.detail = std::string("mkdtemp: ") + std::strerror(e.code().value());
    return result;
  }
  core::ScopedTree cleanup{dir};
  {
    std::ofstream f(dir / "quorvel_selftest.py", std::ios::binary);
    f << "import matplotlib.pyplot as plt\n"
         "fig, ax = plt.subplots()\n"
         "ax.plot([0, 1], [0, 1])\n"
         "fig.savefig(\"SelfTest.pdf\")\n";
  }
  core::makefolders::make(dir / "out", ec);
  core::makefolders::make(dir / "sandbox", ec);
  std::vector<std::string> argv;
  Json build, shutdown;
  try {
    execsetup::SafeArgs a;
    a.interpreter = python;
    a.sandbox = (dir / "sandbox").string();
    auto spec = execsetup::safe_spec("quorvel_selftest.py", dir.string(), "__main__", a);
    const auto bundled = runtime::bundled_python();
    const bool is_bundled = bundled && *bundled == python;
    argv = execsetup::worker_argv(spec, pool::services().worker_script().string(), (dir / "out").string(),
                                  runtime::worker_args(is_bundled));
    build = pool::build_envelope(Json{{"cmd", "build"}});
    shutdown = pool::build_envelope(Json{{"cmd", "shutdown"}});
  } catch (const std::exception& e) {
    result.detail = tail(e.what(), 800);
    return result;
  }
  std::optional<core::Environment> env;
  double left = deprepair::SELFTEST_TIMEOUT_S;
  try {
    auto [e, l] = launcher::activate_within(python, runtime::child_env(), deprepair::SELFTEST_TIMEOUT_S);
    env = e;
    left = l;
  } catch (const runtime::ActivationUnavailable& e) {
    result.detail = head(e.message(), 800);
    result.code = deprepair::CODE_CONDA_UNAVAILABLE;
    return result;
  }
  core::SpawnOptions o;
  o.argv = argv;
  o.env = env;
  o.contain_descendants = true;
  // Both requests are written at once, one JSON document per line. The shutdown behind the build
  // lets the worker end by itself, so the call need not wait for the time-out.
  const std::string input = core::dump_compact(build) + "\n" + core::dump_compact(shutdown) + "\n";
  std::optional<managedenv::ChildRecord> record;
  auto r = core::run_process(o, std::chrono::milliseconds(static_cast<long long>(std::max(left, 0.0) * 1000)), input,
                             [&](pid_t pid) {
                               // The record is made as soon as the pid is known. It is declared
                               // outside the callback so that it lasts beyond the whole run.
                               record.emplace(managedenv::folder_of_python(python), pid);
                               if (selftest_started_hook()) selftest_started_hook()(dir, pid);
                             });
  if (!r.started) {
    result.detail = r.start_error;
    return result;
  }
  if (r.timed_out) {
    result.detail = "worker 自检超时（180s）";
    return result;
  }
  const std::string out = core::decode_utf8_lossy(r.out);
  const std::string want_id = core::json_str(build, "request_id");
  // Other text may share stdout with the replies, so lines that are not JSON objects with "ok" are
  // passed over. The protocol version and the request id must match as well, which keeps the reply
  // to another request from being taken for that of the build.
  for (const auto& line : core::split(out, '\n')) {
    Json v;
    try {
      v = core::parse_json(core::trim(line));
    } catch (...) {
      continue;
    }
    if (!v.is_object() || !v.contains("ok")) continue;
    const Json* pv = core::json_member(v, "protocol_version");
    if (!pv || !pv->is_number_integer() || pv->get<long long>() != pool::PROTOCOL_VERSION) continue;
    if (core::json_str(v, "request_id") != want_id) continue;
    if (core::truthy(v["ok"])) {
      result.ok = true;
      const Json* stems = core::json_member(v, "stems");
      result.figures = stems && (stems->is_array() || stems->is_object()) ? static_cast<int>(stems->size()) : 0;
      return result;
    }
    const Json* err = core::json_member(v, "error");
    // The error may be a string or a structure; a structure is shown as compact JSON, and a
    // missing one gives an empty detail.
    result.detail = head(!err ? "" : err->is_string() ? err->get<std::string>() : core::dump_compact(*err), 800);
    return result;
  }
  const std::string err = core::decode_utf8_lossy(r.err);
  // No reply came at all, as when the worker dies on an import. The end of stderr then explains
  // most, and stdout serves if stderr is empty.
  result.detail = tail(err.empty() ? out : err, 800);
  return result;
}

RepairError selftest_error(const SelfTest& result) {
  // Only an activation failure keeps its own code; whatever else went wrong becomes the general
  // self-test failure.
  const std::string code =
      result.code == deprepair::CODE_CONDA_UNAVAILABLE ? deprepair::CODE_CONDA_UNAVAILABLE : deprepair::ERROR_SELFTEST_FAILED;
  return RepairError(code, tail(sanitize(result.detail), 800));
}

// --------------------------------------------------------------- masking

std::string sanitize(const std::string& text) {
  // pip lists several indexes after "Looking in indexes:" separated by
  // commas; every one of them is masked, not only the first.
  static const std::regex MARKER(
      R"((looking in indexes:|--index-url[= ]|--extra-index-url[= ]|--trusted-host[= ])\s*[^\s,]+(?:\s*,\s*[^\s,]+)*)",
      std::regex::icase);
  // Covers URLs outside the options above, such as one in a freeze line: what stands between "://"
  // and "@" is replaced, while scheme and host stay readable.
  static const std::regex CREDENTIALS(R"(([A-Za-z][A-Za-z0-9+.-]*)://[^\s/@]+@)");
  std::string s = text;
  try {
    s = std::regex_replace(text, MARKER, "$1 <index>");
    s = std::regex_replace(s, CREDENTIALS, "$1://<credentials>@");
  } catch (const std::exception&) {
    s = text;
  }
  return diagnostictext::redact_text(s);
}

}  // namespace quorvel::piprunner
