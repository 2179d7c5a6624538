/*
 * Launches a Python run in a session of its own, connects it to a native session and watches it
 * until its process group is empty. start() checks the launch, reserves its id, takes the
 * environment lease, spawns the child and adopts its control connection. DesktopProcess reads the
 * output pipes on drain threads, while a waiter thread reaps the child, clears the group, waits
 * for arm() and then runs the exit callback. One-shot events order the threads, with exited before
 * confirmed before finished. The cancelled flag, exit code and stdin descriptor share one lock.
 */
#include "quorvel/native/desktopproc.h"

#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/native/nativerelay.h"
#include "quorvel/native/runcodes.h"
#include "quorvel/workers/pool/envlease.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>

namespace quorvel::desktopproc {

namespace fs = std::filesystem;
using nativesession::NativeSession;
using nativesession::SessionPtr;
using runcodes::RunError;

namespace {

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(s * 1e6))); }

// Uses the steady clock, so a change of the wall clock cannot stretch or cut the deadlines built
// on it.
double mono() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The id becomes part of the session directory's name, so separators and dots must stay out:
// `run-7_a` passes, `a/b` and `..` fail. The cast matters because isalnum is undefined for a
// negative char.
bool valid_launch_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace

std::string runner_py() { return (fs::path(core::self_executable()).parent_path() / "bridge_runner.py").string(); }

OwnedLaunch::OwnedLaunch(execsetup::ExecutionSetup s, std::string id, int dpi, OwnedPolicy p,
                         std::optional<long long> epoch, std::optional<long long> order, std::function<bool()> c)
    : spec(std::move(s)),
      launch_id(std::move(id)),
      preview_dpi(dpi),
      policy(p),
      project_epoch(epoch),
      launch_order(order),
      cancelled(std::move(c)) {
  // Reads the member, since the parameter `s` has been moved from. A mismatch in either profile or
  // owner refuses the launch.
  if (spec->profile != execsetup::PROFILE_NATIVE || spec->owner != execsetup::OWNER_DESKTOP)
    throw RunError(runcodes::DESKTOP_RUN_LAUNCH_INVALID, {{"reason", "不是桌面拥有的 native 启动身份"}});
  if (launch_id.empty()) launch_id = core::random_hex(8);
  else if (!valid_launch_id(launch_id))
    throw RunError(runcodes::DESKTOP_RUN_LAUNCH_INVALID,
                   {{"reason", "launch_id 只能是 1–64 位字母、数字、下划线、连字符"}});
}

// ------------------------------------------------------------------ tail

void OutputTail::feed(const char* data, size_t n) {
  // total_ counts every byte fed, while buf_ keeps the newest limit_ bytes. With a limit of 65536,
  // a buffer of 65000 and a block of 1000 make 66000, so the oldest 464 are dropped.
  std::lock_guard<std::mutex> g(mu_);
  total_ += static_cast<long long>(n);
  buf_.append(data, n);
  if (buf_.size() > limit_) buf_.erase(0, buf_.size() - limit_);
}

std::string OutputTail::text() const {
  std::lock_guard<std::mutex> g(mu_);
  // Trimming works on bytes and may cut a multi-byte character at the front, so the decoding has
  // to tolerate broken input.
  return core::decode_utf8_lossy(buf_);
}

long long OutputTail::total() const {
  std::lock_guard<std::mutex> g(mu_);
  return total_;
}

// ------------------------------------------------------------- process

void DesktopProcess::Event::fire() {
  {
    // An event latches: nothing sets it back to false, so a waiter that arrives after fire()
    // returns at once.
    std::lock_guard<std::mutex> g(mu);
    set = true;
  }
  cv.notify_all();
}

// Without a timeout this blocks until the event fires; a negative timeout counts as zero. The
// predicate covers spurious wake-ups.
bool DesktopProcess::Event::wait(std::optional<double> timeout_s) const {
  std::unique_lock<std::mutex> g(mu);
  auto& c = const_cast<std::condition_variable&>(cv);
  if (!timeout_s) {
    c.wait(g, [&] { return set; });
    return true;
  }
  return c.wait_for(g, std::chrono::microseconds(static_cast<long long>(std::max(0.0, *timeout_s) * 1e6)),
                    [&] { return set; });
}

bool DesktopProcess::Event::is_set() const {
  std::lock_guard<std::mutex> g(mu);
  return set;
}

// pid_ is read from process_, not from the moved-from parameter, which relies on process_ being
// declared before pid_. A gated process holds back its exit callback until arm(); an ungated one
// is armed from the start.
DesktopProcess::DesktopProcess(core::Process process, OwnedPolicy policy, OutputSink sink, ExitCallback on_exit,
                               bool gated)
    : process_(std::move(process)),
      pid_(process_.pid()),
      policy_(policy),
      sink_(std::move(sink)),
      on_exit_(std::move(on_exit)),
      out_(policy.tail_bytes),
      err_(policy.tail_bytes) {
  stdin_fd_ = process_.release_stdin();
  stdin_closed_ = stdin_fd_ < 0;
  out_fd_ = process_.release_stdout();
  err_fd_ = process_.release_stderr();
  if (!gated) armed_.fire();
}

DesktopProcess::~DesktopProcess() {
  for (auto* t : {&drain_out_, &drain_err_, &waiter_})
    if (t->joinable()) {
      // The last reference may be dropped by one of these threads as it ends, and a thread cannot
      // join itself.
      if (t->get_id() == std::this_thread::get_id()) t->detach();
      else t->join();
    }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

// The waiter starts last because it joins or detaches the drain threads, so their handles must be
// set by then. A stream without a pipe fires its done event straight away.
void DesktopProcess::start() {
  auto self = shared_from_this();
  if (out_fd_ >= 0) drain_out_ = std::thread([self] {
      self->drain(self->out_fd_, self->out_, "stdout");
      self->out_done_.fire();
    });
  else out_done_.fire();
  if (err_fd_ >= 0) drain_err_ = std::thread([self] {
      self->drain(self->err_fd_, self->err_, "stderr");
      self->err_done_.fire();
    });
  else err_done_.fire();
  waiter_ = std::thread([self] { self->wait_thread(); });
}

void DesktopProcess::arm() { armed_.fire(); }

bool DesktopProcess::wait(std::optional<double> timeout_s) { return finished_.wait(timeout_s); }
bool DesktopProcess::exited() const { return exited_.is_set(); }
bool DesktopProcess::confirmed() const { return confirmed_.is_set(); }
bool DesktopProcess::finished() const { return finished_.is_set(); }

std::optional<int> DesktopProcess::exit_code() const {
  std::lock_guard<std::mutex> g(state_mu_);
  return exit_code_;
}

// Signal 0 only probes the group. ESRCH alone means empty; another error, such as EPERM, counts as
// still occupied. An unreaped leader also counts as a member, so this turns true only after
// process_.wait().
bool DesktopProcess::scope_empty() const {
  if (::kill(-static_cast<pid_t>(pid_), 0) == 0) return false;
  return errno == ESRCH;
}

// A negative pid addresses the whole group, which works because the child leads a group whose id
// is its pid. The result is ignored, as the group may already be gone.
void DesktopProcess::signal_scope(int sig) const { ::kill(-static_cast<pid_t>(pid_), sig); }

// Reads until end of file or an error other than EINTR, then closes the descriptor. The sink runs
// on this thread, so stdout and stderr blocks may reach it concurrently.
void DesktopProcess::drain(int fd, OutputTail& tail, const char* name) {
  std::string n = std::string("quorvel-owned-") + name;
  pthread_setname_np(pthread_self(), n.c_str());
  std::string block(65536, '\0');
  while (true) {
    ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    tail.feed(block.data(), static_cast<size_t>(got));
    if (sink_) {
      // A throwing sink must not end the reading, or the pipe would fill and the child would block
      // on a later write.
      try {
        sink_(name, block.substr(0, static_cast<size_t>(got)));
      } catch (...) {
      }
    }
  }
  ::close(fd);
}

bool DesktopProcess::write_stdin(const std::string& data) {
  // Holding the lock for the whole write keeps close_stdin() from closing the descriptor in the
  // middle of it.
  std::lock_guard<std::mutex> g(state_mu_);
  if (stdin_closed_ || stdin_fd_ < 0) return false;
  return core::write_no_sigpipe(stdin_fd_, data);
}

void DesktopProcess::close_stdin() {
  std::lock_guard<std::mutex> g(state_mu_);
  if (stdin_closed_) return;
  stdin_closed_ = true;
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // Cleared so that the destructor does not close the same number again, which could by then
  // belong to another open file.
  stdin_fd_ = -1;
}

// Empties the group after the leader was reaped. With the default policy, leftover members get 2 s
// to end by themselves, then SIGTERM and up to 10 s, then SIGKILL every 0.2 s. A cancelled run
// skips the first 2 s.
void DesktopProcess::settle() {
  bool cancelled;
  {
    std::lock_guard<std::mutex> g(state_mu_);
    cancelled = cancelled_;
  }
  if (!cancelled) {
    const double end = mono() + policy_.linger_grace;
    while (!scope_empty() && mono() < end) sleep_s(0.02);
  }
  if (scope_empty()) return;
  signal_scope(SIGTERM);
  const double end = mono() + policy_.kill_timeout;
  while (!scope_empty() && mono() < end) sleep_s(0.02);
  // The owner never gives up while members remain.
  while (!scope_empty()) {
    signal_scope(SIGKILL);
    sleep_s(0.2);
  }
}

void DesktopProcess::wait_thread() {
  pthread_setname_np(pthread_self(), "quorvel-owned-wait");
  int status = process_.wait();
  {
    std::lock_guard<std::mutex> g(state_mu_);
    exit_code_ = runcodes::exit_code_of(status);
  }
  // Fired after the exit code is stored, so whoever sees exited() true can also read the code.
  exited_.fire();
  close_stdin();
  settle();
  // Bounded: a descendant that left the group may hold a pipe open; its
  // drain then goes on alone (it holds its own reference).
  for (auto [t, done] : {std::pair{&drain_out_, &out_done_}, std::pair{&drain_err_, &err_done_}}) {
    if (!t->joinable()) continue;
    if (done->wait(2.0)) t->join();
    else t->detach();
  }
  // Does not depend on arm(): the child is reaped and its group empty, even if the callback has
  // yet to run.
  confirmed_.fire();
  // Holds the callback until start() has either adopted the session or failed, however early the
  // child exits.
  armed_.wait(std::nullopt);
  bool cancelled;
  std::optional<int> code;
  {
    std::lock_guard<std::mutex> g(state_mu_);
    cancelled = cancelled_;
    code = exit_code_;
  }
  if (on_exit_) {
    try {
      on_exit_(code, cancelled);
    } catch (const std::exception& e) {
      log::warning("native", "桌面运行的收尾失败: %s", e.what());
    }
    // It runs once. What it holds (the start's ticket, which holds this
    // owner) is let go, or the two would keep each other for ever.
    on_exit_ = nullptr;
  }
  finished_.fire();
}

// A cancel that comes after exited_ has fired leaves the flag false, so a run that ended by itself
// is not reported as cancelled.
void DesktopProcess::mark_cancelled_unless_exited() {
  std::lock_guard<std::mutex> g(state_mu_);
  if (!exited_.is_set()) cancelled_ = true;
}

// With the defaults this sends SIGTERM, sends SIGKILL after 3 s, then waits up to 11 s for
// finished_. That event needs arm() and the end of the exit callback, so calling this before arm()
// or from the callback uses up the whole wait and reports false.
CancelResult DesktopProcess::cancel() {
  std::lock_guard<std::mutex> c(cancel_mu_);
  if (!exited_.is_set()) {
    mark_cancelled_unless_exited();
    signal_scope(SIGTERM);
    if (!exited_.wait(policy_.term_grace)) signal_scope(SIGKILL);
  }
  bool ok = finished_.wait(policy_.kill_timeout + 1.0);
  return CancelResult{ok, exit_code(), SCOPE_PROCESS_GROUP};
}

// Waits for the exit and an empty group but not for finished_, so it gives a result even before
// arm(). With the defaults the waits add up to about 23 s at most.
bool DesktopProcess::terminate_sync() {
  mark_cancelled_unless_exited();
  if (!exited_.is_set()) {
    signal_scope(SIGTERM);
    if (!exited_.wait(policy_.term_grace)) {
      signal_scope(SIGKILL);
      exited_.wait(policy_.kill_timeout);
    }
  }
  const double end = mono() + policy_.kill_timeout;
  while (!scope_empty() && mono() < end) {
    signal_scope(SIGKILL);
    sleep_s(0.02);
  }
  return exited_.is_set() && scope_empty();
}

// Does nothing once the leader has exited, since settle() on the waiter thread deals with members
// left behind.
void DesktopProcess::kill_now() {
  if (exited_.is_set()) return;
  mark_cancelled_unless_exited();
  signal_scope(SIGTERM);
  // The escalation holds a reference of its own: every other owner may let
  // go while it waits.
  std::thread([self = shared_from_this()] {
    pthread_setname_np(pthread_self(), "quorvel-owned-kill");
    if (!self->exited_.wait(self->policy_.term_grace)) self->signal_scope(SIGKILL);
  }).detach();
}

// state_mu_ is taken first and the locks of the events and tails inside it; keep that order. The
// byte counts are totals read so far, not the size of the kept tails, and exit_code is null until
// the child is reaped.
Json DesktopProcess::snapshot() const {
  std::lock_guard<std::mutex> g(state_mu_);
  return Json{{"scope", SCOPE_PROCESS_GROUP},
              {"exited", exited_.is_set()},
              {"finished", finished_.is_set()},
              {"cancelled", cancelled_},
              {"exit_code", exit_code_ ? Json(*exit_code_) : Json(nullptr)},
              {"stdout_bytes", out_.total()},
              {"stderr_bytes", err_.total()}};
}

core::Environment merged_env(const core::Environment& base, const std::vector<core::Environment>& overlays) {
  core::Environment out = base;
  // Later overlays win: a key set to `a` in the base, `b` in the first and `c` in the second ends
  // as `c`.
  for (const auto& o : overlays)
    for (const auto& [k, v] : o) out[k] = v;
  return out;
}

// ---------------------------------------------------------------- start

SessionPtr start(const OwnedLaunch& launch, nativeregistry::NativeSessionRegistry* reg, OutputSink sink) {
  auto& registry = reg ? *reg : nativeregistry::registry();
  const auto& spec = launch.spec;
  std::error_code ec;
  if (!fs::is_directory(spec->cwd, ec))
    throw RunError(runcodes::DESKTOP_RUN_LAUNCH_INVALID, {{"reason", "cwd 不是一个目录"}});
  if (!fs::is_regular_file(spec->interpreter, ec))
    throw RunError(runcodes::INTERPRETER_NOT_EXECUTABLE, {{"interpreter", spec->interpreter}});
  const std::string sid = "native-owned-" + launch.launch_id + "-" + core::random_hex(16);
  config::ensure_private_data_dir();
  fs::path cache_root = config::data_path({"cache", "native"});
  core::makefolders::make(cache_root, ec);
  // The root is resolved before the session path is built, so a symlink in the root cannot make
  // the parent comparison below fail.
  cache_root = fs::weakly_canonical(cache_root, ec);
  fs::path out_dir = fs::weakly_canonical(cache_root / sid, ec);
  if (out_dir.parent_path() != cache_root)
    throw RunError(runcodes::DESKTOP_RUN_LAUNCH_INVALID, {{"reason", "会话目录不在缓存根内"}});
  // Returns false for an existing directory as well as on an error, so a run never shares its
  // directory with an earlier one.
  if (!fs::create_directory(out_dir, ec))
    throw RunError(runcodes::DESKTOP_RUN_LAUNCH_INVALID, {{"reason", "会话目录不在缓存根内"}});
  Json meta{{"project_root", spec->project_root},
            {"interpreter", spec->interpreter},
            {"target_kind", spec->target_kind},
            {"target_display", spec->target},
            {"cwd", spec->cwd},
            {"arg_count", spec->argv.size()},
            {"command_fingerprint", ""},
            {"permission_key", ""},
            {"run_config", spec->run_config},
            {"launch_id", launch.launch_id}};
  SessionPtr session =
      NativeSession::create(sid, Json{{"native_id", launch.launch_id}, {"out_dir", out_dir.string()}, {"metadata", meta}});
  registry.reserve(launch.launch_id, spec->project_root, launch.project_epoch, launch.cancelled);
  try {
    envlease::acquire_native(spec->interpreter, sid);
  } catch (...) {
    // No ticket or process exists yet, so the reservation is all there is to give back to the
    // registry.
    registry.unreserve(launch.launch_id);
    throw;
  }
  nativeregistry::TicketPtr ticket;
  std::shared_ptr<DesktopProcess> owner;
  std::unique_ptr<nativerelay::NativeRelay> relay;
  try {
    ticket = registry.begin_start(launch.launch_id, spec->project_root, spec->target, launch.project_epoch,
                                  launch.launch_order, launch.cancelled);
    std::optional<core::Environment> env;
    try {
      env = launcher::activate_env(spec->interpreter, core::current_environment());
    } catch (const launcher::LauncherUnavailable& e) {
      throw RunError(runcodes::CONDA_LAUNCHER_UNAVAILABLE, {{"reason", core::utf8_prefix(e.what(), 200)}});
    }
    relay = std::make_unique<nativerelay::NativeRelay>();
    execsetup::BridgeArgs b;
    b.runner_py = runner_py();
    b.out_dir = out_dir.string();
    b.preview_dpi = launch.preview_dpi;
    b.control_host = relay->host();
    b.control_port = relay->child_port();
    std::vector<core::Environment> overlays;
    if (spec->env) overlays.push_back(*spec->env);
    // The token goes last, so an entry of the same name in the spec's own environment cannot
    // replace it.
    overlays.push_back(core::Environment{{TOKEN_ENV, relay->child_token()}});
    core::SpawnOptions so;
    so.argv = execsetup::bridge_argv(spec, b);
    so.env = merged_env(env ? *env : core::current_environment(), overlays);
    so.cwd = spec->cwd;
    so.stdin_mode = spec->stdin_mode == execsetup::STDIN_PIPE ? core::Stdio::Pipe : core::Stdio::Null;
    so.stdout_mode = so.stderr_mode = core::Stdio::Pipe;
    so.new_process_group = false;
    // A new session also makes the child the leader of a new process group, which signal_scope()
    // and scope_empty() rely on.
    so.new_session = true;
    // Comes right before the spawn, so a throw here leaves no process to stop.
    registry.check_start(ticket);
    std::optional<core::Process> child;
    try {
      child.emplace(core::Process::spawn(so));
    } catch (const std::system_error&) {
      throw RunError(runcodes::INTERPRETER_NOT_EXECUTABLE, {{"interpreter", spec->interpreter}});
    }
    // Held weakly so that the exit callback does not keep the session alive for the length of the
    // run.
    std::weak_ptr<NativeSession> weak = session;
    const std::string launch_id = launch.launch_id;
    const std::string interpreter = spec->interpreter;
    // A raw pointer used later on the waiter thread, so the registry must outlive the run.
    nativeregistry::NativeSessionRegistry* regp = &registry;
    owner = std::make_shared<DesktopProcess>(
        std::move(*child), launch.policy, sink,
        [weak, launch_id, ticket, regp](std::optional<int> code, bool cancelled) {
          // An exception from the session is logged here, so the reservation and the ticket are
          // still given back afterwards.
          try {
            if (auto s = weak.lock()) s->on_owner_exit(code, cancelled);
          } catch (const std::exception& e) {
            log::warning("native", "桌面运行的会话收尾失败: %s", e.what());
          }
          regp->unreserve(launch_id);
          regp->end_start(ticket);
        },
        true);
    session->set_owner(owner);
    session->spec = spec;
    session->set_launch_order(launch.launch_order);
    owner->start();
  } catch (...) {
    if (relay) relay->close();
    // Once an owner exists, its exit callback gives back the reservation and the ticket, so doing
    // it here too would repeat it.
    if (!owner) {
      envlease::release_native(spec->interpreter, sid);
      registry.unreserve(launch.launch_id);
      if (ticket) registry.end_start(ticket);
    }
    throw;
  }
  try {
    registry.attach_owner(ticket, owner);
    DesktopProcess* op = owner.get();
    auto [fd, hello] = relay->adopt_child(
        launch.policy.connect_timeout,
        [op] {
          // Turns an early exit of the child into an error of its own that carries the exit code,
          // apart from the connect timeout.
          if (op->exited()) throw RunError(runcodes::BRIDGE_CHILD_EXITED, {{"code", op->exit_code().value_or(-1)}});
        },
        runcodes::DESKTOP_RUN_CONNECT_TIMEOUT);
    auto t = session->make_transport(fd);
    // The state and the hello are recorded before the transport starts, and the session is
    // registered only after that.
    session->enter(nativesession::STARTING_PYTHON);
    session->note_hello(hello);
    t->start();
    registry.adopt(session);
  } catch (...) {
    if (auto t = session->transport()) t->close();
    relay->close();
    // Must precede cancel(): without it the exit callback would stay gated and cancel() would wait
    // in vain for finished_.
    owner->arm();
    owner->cancel();
    throw;
  }
  relay->close();
  // Opens the gate only after the registry has adopted the session, so the exit callback meets a
  // fully registered run.
  owner->arm();
  return session;
}

}  // namespace quorvel::desktopproc
