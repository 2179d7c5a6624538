#include "quorvel/repair/fixtools/trial.h"

#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace quorvel::fixtools::trial {

using namespace std::chrono_literals;

// Arguments: tripwire file, write root, verdict descriptor, target, the
// target's own arguments. Everything before the target runs either
// succeeds or ends the child with 97 and no verdict.
const char* const BOOTSTRAP = R"PY(import sys, os, json, runpy, traceback, importlib.util
_a = sys.argv[1:]
_vfd = int(_a[2])
_spawns = []
_state = "none"
def _send(obj):
    data = (json.dumps(obj) + "\n").encode()
    while data:
        data = data[os.write(_vfd, data):]
try:
    _spec = importlib.util.spec_from_file_location("_quorvel_trial_guard", _a[0])
    _g = importlib.util.module_from_spec(_spec)
    sys.modules["_quorvel_trial_guard"] = _g
    _spec.loader.exec_module(_g)
    _g.install([_a[1]])
    _orig_violate = _g._violate
    def _violate(event, real, _o=_orig_violate, _g=_g):
        try:
            _send({"blocked_write": {"event": event, "path": _g.display(real, _g._S.display_base)}})
        except BaseException:
            pass
        return _o(event, real)
    _g._violate = _violate
    _g.arm(True)
    _EV = frozenset(("subprocess.Popen", "os.system", "os.exec", "os.spawn", "os.posix_spawn", "os.fork",
                     "os.forkpty", "pty.spawn", "os.startfile"))
    def _refuse(event, args, _EV=_EV, _spawns=_spawns):
        if event in _EV:
            _spawns.append(event)
            try:
                _send({"blocked_spawn": event})
            except BaseException:
                pass
            raise PermissionError("Quorvel trial: starting other processes is not allowed")
    sys.addaudithook(_refuse)
    import site
    site.main()
    _rules = os.environ.pop("QUORVEL_TRIAL_INPUT_REMAP", None)
    _edir = os.environ.pop("QUORVEL_TRIAL_ENGINE_DIR", None)
    if _rules is not None and _edir is not None:
        try:
            try:
                import numpy.lib._datasource
            except Exception:
                pass
            sys.path.insert(0, _edir)
            try:
                _rs = importlib.util.spec_from_file_location("_quorvel_trial_readrescue",
                                                             os.path.join(_edir, "readrescue.py"))
                _rm = importlib.util.module_from_spec(_rs)
                sys.modules["_quorvel_trial_readrescue"] = _rm
                _rs.loader.exec_module(_rm)
                try:
                    with open(_a[3], "rb") as _f:
                        _src = _f.read().decode("utf-8", "replace")
                except Exception:
                    _src = ""
                _rm.install_input_remap(json.loads(_rules), _rm.InputMisses(), os.getcwd(), _src)
                _state = "applied"
            finally:
                while _edir in sys.path:
                    sys.path.remove(_edir)
                sys.modules.pop("_quorvel_trial_readrescue", None)
        except Exception:
            _state = "unavailable"
    _send({"guarded": True, "remap": _state})
except BaseException:
    try:
        traceback.print_exc()
    finally:
        os._exit(97)
sys.modules.pop("_quorvel_trial_guard", None)
sys.argv = [_a[3]] + _a[4:]
_code = 0
try:
    runpy.run_path(_a[3], run_name="__main__")
except SystemExit as _e:
    _c = _e.code
    if _c is None:
        _code = 0
    elif isinstance(_c, int):
        _code = _c
    else:
        print(_c, file=sys.stderr)
        _code = 1
except BaseException:
    traceback.print_exc()
    _code = 1
_figures = None
if "matplotlib.pyplot" in sys.modules:
    try:
        _figures = len(sys.modules["matplotlib.pyplot"].get_fignums())
    except Exception:
        _figures = None
try:
    _send({"guarded": True, "remap": _state, "figures": _figures, "done": True})
except BaseException:
    pass
try:
    sys.stdout.flush()
    sys.stderr.flush()
except BaseException:
    pass
os._exit(_code & 0xFF)
)PY";

fs::path trial_root() { return config::data_dir() / "cache" / "fix_trials"; }
fs::path commands_root() { return config::data_dir() / "cache" / "fix_commands"; }

std::string safe_id(const std::string& session_id) {
  std::string out;
  for (char c : session_id) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out.push_back(keep ? c : '_');
    if (out.size() == 40) break;
  }
  return out.empty() ? "s" : out;
}

fs::path make_trial_dir(const std::string& session_id, const std::optional<fs::path>& root) {
  const fs::path base = root ? *root : trial_root();
  fs::create_directories(base);
  std::string templ = (base / (safe_id(session_id) + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data()))
    throw fs::filesystem_error("mkdtemp", base, std::error_code(errno, std::generic_category()));
  const fs::path dir = templ;
  for (const char* sub : {"work", "tmp", "mpl", "out"}) fs::create_directory(dir / sub);
  return dir;
}

namespace {

// One removal attempt; false when anything was left.
bool remove_once(const fs::path& path) {
  std::error_code ec;
  bool clean = true;
  auto remove_entry = [&](const fs::path& p) {
    std::error_code e;
    if (fs::remove(p, e) || !e) return;
    fs::permissions(p.parent_path(), fs::perms::owner_all, fs::perm_options::add, e);
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, e);
    e.clear();
    if (!fs::remove(p, e) && e) clean = false;
  };
  // Children first, depth-first, without following links.
  std::vector<fs::path> dirs{path}, order;
  while (!dirs.empty()) {
    fs::path d = dirs.back();
    dirs.pop_back();
    order.push_back(d);
    std::error_code e;
    fs::permissions(d, fs::perms::owner_all, fs::perm_options::add, e);
    fs::directory_iterator it(d, e), end;
    if (e) {
      clean = false;
      continue;
    }
    for (; it != end; it.increment(e)) {
      if (e) {
        clean = false;
        break;
      }
      std::error_code se;
      const auto st = it->symlink_status(se);
      if (!se && fs::is_directory(st)) dirs.push_back(it->path());
      else remove_entry(it->path());
    }
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) remove_entry(*it);
  return clean && !fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

bool remove_tree(const fs::path& path, int attempts, double delay_s) {
  attempts = std::max(attempts, 1);
  for (int i = 0; i < attempts; ++i) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return true;
    if (remove_once(path)) return true;
    if (i + 1 < attempts) std::this_thread::sleep_for(std::chrono::duration<double>(delay_s));
  }
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    std::ofstream marker(path / PENDING_MARKER, std::ios::binary | std::ios::trunc);
    if (marker) marker << "cleanup pending\n";
  }
  return !fs::exists(fs::symlink_status(path, ec));
}

int sweep_stale_trials(double max_age_s, std::optional<fs::file_time_type> now, const std::optional<fs::path>& root) {
  const fs::path base = root ? *root : trial_root();
  const auto at = now ? *now : fs::file_time_type::clock::now();
  std::error_code ec;
  fs::directory_iterator it(base, ec), end;
  if (ec) return 0;
  int removed = 0;
  std::vector<fs::path> stale;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    const auto st = it->symlink_status(e);
    if (e || !fs::is_directory(st)) continue;
    const bool marked = fs::exists(it->path() / PENDING_MARKER, e);
    if (e) continue;
    const auto mtime = fs::last_write_time(it->path(), e);
    if (e) continue;
    if (marked || at - mtime > std::chrono::duration_cast<fs::file_time_type::duration>(
                                   std::chrono::duration<double>(max_age_s)))
      stale.push_back(it->path());
  }
  for (const auto& p : stale)
    if (remove_tree(p, 1)) ++removed;
  return removed;
}

// ------------------------------------------------------------ capture

Capture::Capture(int fd, std::shared_ptr<Budget> budget) : fd_(fd), budget_(std::move(budget)) {
  thread_ = std::thread([this] { run(); });
}

Capture::~Capture() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void Capture::run() {
  std::string buf(OUTPUT_TAIL_BYTES, '\0');
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    total_ += static_cast<size_t>(n);
    {
      std::lock_guard<std::mutex> g(mu_);
      chunks_.emplace_back(buf.data(), static_cast<size_t>(n));
      tail_ += static_cast<size_t>(n);
      while (chunks_.size() > 1 && tail_ - chunks_.front().size() >= OUTPUT_TAIL_BYTES) {
        tail_ -= chunks_.front().size();
        chunks_.erase(chunks_.begin());
      }
    }
    bool fire = false, over = false;
    {
      std::lock_guard<std::mutex> g(budget_->mu);
      budget_->used += static_cast<size_t>(n);
      if (budget_->used > budget_->limit) {
        over = true;
        if (!budget_->overflowed) fire = budget_->overflowed = true;
      }
    }
    if (fire && budget_->on_overflow) budget_->on_overflow();
    if (over) break;
  }
  done_ = true;
}

bool Capture::join(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!done_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  const bool ended = done_;
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return ended;
}

std::string Capture::bytes() const {
  std::lock_guard<std::mutex> g(mu_);
  std::string all;
  for (const auto& c : chunks_) all += c;
  if (all.size() > OUTPUT_TAIL_BYTES) all.erase(0, all.size() - OUTPUT_TAIL_BYTES);
  return all;
}

std::string Capture::text() const { return core::decode_utf8_lossy(bytes()); }

void kill_own(pid_t pid) {
  if (pid <= 0) return;
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

// ------------------------------------------------------------ sandbox

std::optional<std::string> find_tool(const std::string& kind) {
#if defined(__APPLE__)
  if (kind == "macos-sandbox-exec" && ::access("/usr/bin/sandbox-exec", X_OK) == 0) return "/usr/bin/sandbox-exec";
  return std::nullopt;
#else
  if (kind != "bwrap") return std::nullopt;
  const auto path = core::env_get("PATH");
  if (!path) return std::nullopt;
  for (const auto& dir : core::split(*path, ':')) {
    if (dir.empty()) continue;
    const fs::path p = fs::path(dir) / "bwrap";
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
#endif
}

std::vector<std::string> probe_command() {
  if (auto py = runtime::bundled_python()) return {*py, "-B", "-c", "pass"};
  for (const char* t : {"/usr/bin/true", "/bin/true"})
    if (::access(t, X_OK) == 0) return {t};
  return {};
}

std::vector<std::string> plain_bwrap_args(const std::string& tool, const fs::path& trial_dir) {
  std::error_code ec;
  fs::path real = fs::canonical(trial_dir, ec);
  if (ec) real = fs::absolute(trial_dir);
  return {tool, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp",
          "--bind", real.string(), real.string(), "--die-with-parent"};
}

bool probe_once(const std::string& key, const std::function<bool()>& probe) {
  struct Slot {
    std::once_flag once;
    bool answer = false;
  };
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Slot>> slots;
  Slot* slot;
  {
    std::lock_guard<std::mutex> g(mu);
    auto& s = slots[key];
    if (!s) s = std::make_unique<Slot>();
    slot = s.get();
  }
  std::call_once(slot->once, [&] {
    try {
      slot->answer = probe();
    } catch (...) {
      slot->answer = false;
    }
  });
  return slot->answer;
}

bool probe_in(const std::string& folder_name, const std::function<std::vector<std::string>(const fs::path&)>& prefix) {
  const auto cmd = probe_command();
  if (cmd.empty()) return false;
  fs::path dir;
  try {
    dir = make_trial_dir(folder_name);
  } catch (...) {
    return false;
  }
  auto argv = prefix(dir);
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  core::SpawnOptions o;
  o.argv = argv;
  o.stdin_mode = core::Stdio::Null;
  o.stdout_mode = core::Stdio::Null;
  o.stderr_mode = core::Stdio::Null;
  o.new_session = true;
  const auto r = core::run_process(o, 20s);
  remove_tree(dir);
  return r.started && !r.timed_out && r.status == 0;
}

namespace {

bool plain_probe(const std::string& tool) {
  return probe_in("sbx-probe", [&](const fs::path& dir) { return plain_bwrap_args(tool, dir); });
}

}  // namespace

std::pair<std::string, std::vector<std::string>> os_sandbox_prefix(const fs::path& trial_dir) {
#if defined(__APPLE__)
  return {"none", {}};
#else
  if (auto tool = find_tool("bwrap"))
    if (probe_once("plain|bwrap|" + *tool, [&] { return plain_probe(*tool); }))
      return {"bwrap", plain_bwrap_args(*tool, trial_dir)};
  return {"none", {}};
#endif
}

// ------------------------------------------------------------ run_python

namespace {

fs::path engine_dir_of(const RunArgs& a) {
  return a.engine_dir.empty() ? fs::path(core::self_executable()).parent_path() : a.engine_dir;
}

Json empty_form(const std::string& status) {
  return Json{{"status", status},          {"os_sandbox", "none"},   {"returncode", nullptr},
              {"stdout", ""},              {"stderr", ""},           {"output_truncated", false},
              {"figures", nullptr},        {"blocked_writes", Json::array()}, {"cleanup_pending", false}};
}

// A child in a session (and process group) of its own, standard input the
// null device, both outputs piped, one further descriptor inherited. Its
// end is seen without reaping it, so that the group id stays the child's
// while the rest of the group is killed; only then is it reaped.
struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;
  std::optional<int> status;
  std::atomic<bool> ended{false}, reaped{false};
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    kill_group();
    reap();
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }
  void kill_group() {
    if (pid > 0 && !reaped) kill_own(pid);
  }
  void reap() {
    if (pid <= 0 || reaped) return;
    int ws = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &ws, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid) status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
    reaped = ended = true;
  }
  bool wait_for(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended) {
      siginfo_t info{};
      const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if ((r == 0 && info.si_pid == pid) || (r < 0 && errno != EINTR)) ended = true;
      else if (std::chrono::steady_clock::now() >= until) return false;
      else std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

std::unique_ptr<Child> spawn_child(const std::vector<std::string>& argv, const core::Environment& env,
                                 const fs::path& cwd, int keep_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = argv.at(0);
  if (prog.find('/') == std::string::npos) {
    const auto path = core::env_get("PATH");
    for (const auto& dir : core::split(path ? *path : "", ':'))
      if (!dir.empty() && ::access((fs::path(dir) / prog).c_str(), X_OK) == 0) {
        prog = (fs::path(dir) / prog).string();
        break;
      }
  }
  int out[2], err[2], exec_pipe[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]), ::close(out[1]);
    return nullptr;
  }
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return nullptr;
  }
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const std::string dir = cwd.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    auto fail = [&] {
      const int e = errno;
      ssize_t w = ::write(exec_pipe[1], &e, sizeof e);
      (void)w;
      ::_exit(127);
    };
    if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) fail();
    const int flags = ::fcntl(keep_fd, F_GETFD);
    if (flags < 0 || ::fcntl(keep_fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) fail();
    if (::chdir(dir.c_str()) != 0) fail();
    ::execve(prog.c_str(), args.data(), envp.data());
    fail();
  }
  if (devnull >= 0) ::close(devnull);
  ::close(out[1]);
  ::close(err[1]);
  ::close(exec_pipe[1]);
  if (pid < 0) {
    ::close(out[0]), ::close(err[0]), ::close(exec_pipe[0]);
    return nullptr;
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]), ::close(err[0]);
    return nullptr;
  }
  auto c = std::make_unique<Child>();
  c->pid = pid;
  c->out = out[0];
  c->err = err[0];
  return c;
}

Json guarded_child(const RunArgs& a, const fs::path& trial) {
  fs::path target;
  if (a.code) {
    target = trial / "out" / "target.py";
    std::ofstream f(target, std::ios::binary | std::ios::trunc);
    f << *a.code;
    f.close();
    if (!f) return empty_form("scratch_failed");
  } else if (a.script) {
    target = *a.script;
  } else {
    return empty_form("spawn_failed");
  }

  // The environment: a cached activation only; activate scripts would run
  // outside the guard.
  std::string activation = "cached";
  core::Environment env;
  try {
    const auto base = runtime::probe_env(a.python);
    std::optional<core::Environment> act;
    try {
      launcher::NoCapture only_cached;
      act = launcher::activate_env(a.python, base, a.timeout);
    } catch (const launcher::CaptureDeferred&) {
      act = base;
      activation = "skipped";
    }
    env = act ? *act : core::current_environment();
  } catch (const runtime::ActivationUnavailable&) {
    return empty_form("env_unavailable");
  } catch (...) {
    return empty_form("env_unavailable");
  }
  env["MPLBACKEND"] = "Agg";
  for (const char* k : {"TMPDIR", "TEMP", "TMP"}) env[k] = (trial / "tmp").string();
  env["MPLCONFIGDIR"] = (trial / "mpl").string();
  for (const auto& [k, v] : a.extra_env) env[k] = v;

  const auto [kind, prefix] = os_sandbox_prefix(trial);
  const fs::path engine = engine_dir_of(a);

  int verdict[2];
  if (::pipe2(verdict, O_CLOEXEC) != 0) return empty_form("spawn_failed");
  std::vector<std::string> argv = prefix;
  for (const auto& w : std::vector<std::string>{a.python, "-B", "-S", "-c", BOOTSTRAP,
                                                (engine / "writetripwire.py").string(), trial.string(),
                                                std::to_string(verdict[1]), target.string()})
    argv.push_back(w);
  argv.insert(argv.end(), a.argv.begin(), a.argv.end());
  auto child = spawn_child(argv, env, trial / "work", verdict[1]);
  ::close(verdict[1]);
  if (!child) {
    ::close(verdict[0]);
    return empty_form("spawn_failed");
  }

  Child& p = *child;
  auto budget = std::make_shared<Budget>(OUTPUT_LIMIT_BYTES, [&p] { p.kill_group(); });
  Capture out(p.out, budget), err(p.err, budget);
  p.out = p.err = -1;
  // The verdict has a budget of its own: a few short lines.
  auto verdict_budget = std::make_shared<Budget>(1 << 20, [&p] { p.kill_group(); });
  Capture said(verdict[0], verdict_budget);

  const auto limit = std::chrono::milliseconds(static_cast<long long>(std::max(a.timeout, 0.0) * 1000));
  bool timed_out = false;
  if (!p.wait_for(limit)) {
    timed_out = true;
    p.kill_group();
    p.wait_for(5s);
  }
  // The group may outlive its leader (a forked member): it goes too,
  // while the unreaped leader still holds the group's id.
  p.kill_group();
  p.reap();
  out.join(5s);
  err.join(5s);
  said.join(5s);
  bool overflow;
  {
    std::lock_guard<std::mutex> g(budget->mu);
    overflow = budget->overflowed;
  }
  if (timed_out && !overflow) return empty_form("timeout");

  // The parent trusts the descriptor alone. Blocked writes and process
  // starts arrive the moment they are refused, so a target that ends
  // itself abruptly cannot take them back.
  Json result = nullptr;
  Json writes = Json::array(), spawns = Json::array();
  std::istringstream lines(said.bytes());
  for (std::string line; std::getline(lines, line);) {
    Json j;
    try {
      j = Json::parse(line);
    } catch (...) {
      continue;
    }
    if (!j.is_object()) continue;
    if (j.value("guarded", false) == true) {
      result = j;
    } else if (j.contains("blocked_write") && j["blocked_write"].is_object()) {
      const Json& w = j["blocked_write"];
      if (writes.size() < 8 && w.value("event", Json()).is_string() && w.value("path", Json()).is_string())
        writes.push_back({{"event", w["event"]}, {"path", w["path"]}});
    } else if (j.contains("blocked_spawn") && j["blocked_spawn"].is_string()) {
      spawns.push_back(j["blocked_spawn"]);
    }
  }
  if (!result.is_object()) return empty_form("trial_unguarded");

  Json r = empty_form("ok");
  r["os_sandbox"] = kind;
  r["activation"] = activation;
  r["returncode"] = p.status ? Json(*p.status) : Json(nullptr);
  r["stdout"] = out.text();
  r["stderr"] = err.text();
  r["output_truncated"] = overflow;
  r["output_bytes"] = out.total() + err.total();
  r["figures"] = result.contains("figures") && result["figures"].is_number_integer() ? result["figures"] : Json(nullptr);
  const Json remap = result.value("remap", Json("none"));
  r["input_remap"] = remap.is_string() ? remap : Json("none");
  r["blocked_writes"] = writes;
  r["blocked_spawns"] = spawns;
  return r;
}

}  // namespace

Json run_python(const RunArgs& a) {
  try {
    fs::path trial;
    const bool own = !a.trial_dir;
    if (own) {
      sweep_stale_trials();
      try {
        trial = make_trial_dir(a.session_id);
      } catch (...) {
        return empty_form("scratch_failed");
      }
    } else {
      trial = *a.trial_dir;
    }
    RunArgs with_remap = a;
    if (a.input_remap.is_array() && !a.input_remap.empty()) {
      with_remap.extra_env["QUORVEL_TRIAL_INPUT_REMAP"] = a.input_remap.dump();
      with_remap.extra_env["QUORVEL_TRIAL_ENGINE_DIR"] = engine_dir_of(a).string();
    }
    Json r = guarded_child(with_remap, trial);
    if (own && !remove_tree(trial)) r["cleanup_pending"] = true;
    return r;
  } catch (...) {
    return empty_form("spawn_failed");
  }
}

std::string sandbox_note(const Json& res) {
  if (res.value("status", "") != "ok") return "";
  std::string note = "os_sandbox: " + res.value("os_sandbox", std::string("none"));
  if (res.value("activation", "") == "skipped")
    note += "\nactivation: skipped — this Conda environment's activation was not cached yet, so its activate "
            "scripts were not run (they would run outside the guard); results may differ from a normal run";
  return note;
}

std::string guard_note(const Json& res, bool with_sandbox) {
  std::vector<std::string> lines;
  const Json writes = res.value("blocked_writes", Json::array());
  if (writes.is_array() && !writes.empty()) {
    std::string shown;
    size_t n = 0;
    for (const auto& w : writes) {
      if (n++ == 8) break;
      shown += (shown.empty() ? "" : ", ") + w.value("event", std::string()) + " " + w.value("path", std::string());
    }
    lines.push_back("blocked_writes: " + std::to_string(writes.size()) +
                    " attempt(s) to write outside the scratch folder were blocked and nothing was written there (" +
                    shown + ")");
  }
  const Json spawns = res.value("blocked_spawns", Json::array());
  if (spawns.is_array() && !spawns.empty()) {
    std::set<std::string> names;
    for (const auto& s : spawns)
      if (s.is_string()) names.insert(s.get<std::string>());
    lines.push_back("blocked_spawns: " + std::to_string(spawns.size()) +
                    " attempt(s) to start another process were blocked (" + core::join(std::vector<std::string>(names.begin(), names.end()), ", ") +
                    "); trial runs may not start processes because their writes could not be guarded");
  }
  if (res.value("cleanup_pending", false))
    lines.push_back("cleanup_pending: the scratch folder could not be fully deleted; it is kept in Quorvel's cache "
                    "folder and will be removed later.");
  if (with_sandbox) {
    const std::string s = sandbox_note(res);
    if (!s.empty()) lines.push_back(s);
  }
  return core::join(lines, "\n");
}

}  // namespace quorvel::fixtools::trial
