/*
 * Runs Python in a throw-away folder under a write guard and turns the outcome into replies for
 * two tools. Both try_import and the diagnostic branch of try_run go through run_python, unless
 * the context has a runner of its own for the latter. It starts the guarded child, inside an OS
 * sandbox where a probe showed that one works, and learns from a separate pipe whether the guard
 * was on. Reader threads drain the pipes and stop the child past a byte budget. The child's
 * container is ended before results are read, and the folder is deleted last.
 */
#include "quorvel/repair/fixtools/trial.h"

#include "core/makefolders.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/ai/sessions/bridge.h"
#include "quorvel/base/config.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/inputs/inputremap.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/repair/fixtools/change.h"
#include "quorvel/repair/fixtools/runreport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <regex>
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

// Turns a session id into a piece of a folder name: other bytes than ASCII letters, digits, `_`
// and `-` become `_`, and the result stops at 40 characters. "../x" gives "___x", so it cannot
// lead out of the base folder, and an empty id gives "s". Different ids can give the same text;
// the random ending in make_trial_dir keeps their folders apart.
std::string safe_id(const std::string& session_id) {
  std::string out;
  for (char c : session_id) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out.push_back(keep ? c : '_');
    if (out.size() == 40) break;
  }
  return out.empty() ? "s" : out;
}

// Creates a new folder and its four parts: work is the child's current folder, tmp and mpl take
// temporary and matplotlib files, out takes code handed over as text. Throws when anything cannot
// be created, so callers catch, and the caller has to remove the folder.
fs::path make_trial_dir(const std::string& session_id, const std::optional<fs::path>& root) {
  const fs::path base = root ? *root : trial_root();
  // mkdtemp creates the last part of the path and nothing above it, so the base must exist first.
  core::makefolders::make(base);
  std::string templ = (base / (safe_id(session_id) + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's, which is why it gets the string's own buffer and
  // the path is read from the same string afterwards.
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
  // remove() returning false without an error means the entry was already gone, which counts as
  // done. After a real error the entry gets a second try with owner rights added, because a file
  // cannot be deleted from a folder its owner may not write to.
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
    // The code that ran may have taken away the rights to its own folders, and listing one needs
    // them back first.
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
      // symlink_status looks at the link itself, so a link to a folder is removed as an entry and
      // never walked into.
      std::error_code se;
      const auto st = it->symlink_status(se);
      if (!se && fs::is_directory(st)) dirs.push_back(it->path());
      else remove_entry(it->path());
    }
  }
  // `order` holds each folder before the ones found in it. Read backwards, /t, /t/a, /t/a/b is
  // removed as b, a, t, so each folder is empty when its turn comes.
  for (auto it = order.rbegin(); it != order.rend(); ++it) remove_entry(*it);
  return clean && !fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

// Returns true when nothing is left at the path, which includes a path that never existed. Retries
// help where a process that is just ending still creates or holds files. After the last failure
// the folder is marked, so that sweep_stale_trials takes it at the next chance whatever its age.
bool remove_tree(const fs::path& path, int attempts, double delay_s) {
  attempts = std::max(attempts, 1);
  for (int i = 0; i < attempts; ++i) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return true;
    if (remove_once(path)) return true;
    // No pause after the final attempt, since nothing would follow it.
    if (i + 1 < attempts) std::this_thread::sleep_for(std::chrono::duration<double>(delay_s));
  }
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    std::ofstream marker(path / PENDING_MARKER, std::ios::binary | std::ios::trunc);
    if (marker) marker << "cleanup pending\n";
  }
  // Looks once more instead of answering false outright: the folder may have gone in the meantime.
  return !fs::exists(fs::symlink_status(path, ec));
}

// Removes leftovers of earlier runs and returns how many went completely. A base that does not
// exist yet gives 0. The time and the base can be passed in, which lets a caller decide the
// outcome without waiting.
int sweep_stale_trials(double max_age_s, std::optional<fs::file_time_type> now, const std::optional<fs::path>& root) {
  const fs::path base = root ? *root : trial_root();
  const auto at = now ? *now : fs::file_time_type::clock::now();
  std::error_code ec;
  fs::directory_iterator it(base, ec), end;
  if (ec) return 0;
  int removed = 0;
  // Collected first and removed after the walk, because what a directory iterator returns is
  // unspecified once entries are deleted under it.
  std::vector<fs::path> stale;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    const auto st = it->symlink_status(e);
    if (e || !fs::is_directory(st)) continue;
    const bool marked = fs::exists(it->path() / PENDING_MARKER, e);
    if (e) continue;
    // This is the time of the folder itself, which moves when an entry is added to or removed from
    // its top level, not when a file deeper inside is written.
    const auto mtime = fs::last_write_time(it->path(), e);
    if (e) continue;
    // With a limit of 3600 seconds, a folder last changed 3601 seconds ago goes and one at exactly
    // 3600 stays. The marker overrides the age, since it was written after a removal that failed.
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
  // Started in the body and not in the initialiser list, so that all members are set up before
  // run() uses them on the other thread.
  thread_ = std::thread([this] { run(); });
}

// The order matters: the thread is told to stop and is joined before the descriptor is closed.
// Closed earlier, its number could be reused by another file that the thread would then read.
Capture::~Capture() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

// The reader thread. It ends at end of file, on a read error, when stop_ is set or when the shared
// budget is exceeded, and sets done_ in each of these cases.
void Capture::run() {
  std::string buf(OUTPUT_TAIL_BYTES, '\0');
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The wait is cut into 100 ms steps so that stop_ is noticed soon even on a silent pipe, such
    // as one that a surviving grandchild keeps open.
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
      // Drops the oldest chunk only while the rest still holds a full tail. With a tail size of T
      // and three chunks of 0.6 T, the first goes (1.2 T remain) and the second stays (0.6 T would
      // be too little). bytes() then cuts the excess exactly.
      while (chunks_.size() > 1 && tail_ - chunks_.front().size() >= OUTPUT_TAIL_BYTES) {
        tail_ -= chunks_.front().size();
        chunks_.erase(chunks_.begin());
      }
    }
    // The decision is made under the budget's lock but the callback runs after it is released, so
    // stopping the child does not hold up the reader of the other pipe.
    bool fire = false, over = false;
    {
      std::lock_guard<std::mutex> g(budget_->mu);
      budget_->used += static_cast<size_t>(n);
      if (budget_->used > budget_->limit) {
        over = true;
        // stdout and stderr count against one budget, and both readers may find it exceeded. The
        // flag lets the first of them call on_overflow and the other just leave.
        if (!budget_->overflowed) fire = budget_->overflowed = true;
      }
    }
    if (fire && budget_->on_overflow) budget_->on_overflow();
    if (over) break;
  }
  done_ = true;
}

// Waits for the pipe to end by itself, then stops the thread in either case. Returns whether the
// end came in time; after the call no more bytes are added.
bool Capture::join(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!done_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  // Read before stop_ is set, because a stopped thread sets done_ as well and the answer would
  // then always be true.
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

// The kept tail is cut at a byte, perhaps in the middle of a character, so strict decoding could
// reject output that was valid as a whole.
std::string Capture::text() const { return core::decode_utf8_lossy(bytes()); }

// A negative pid addresses the process group the child leads; if there is no such group, the child
// alone is killed. Values of 0 and below are refused, since kill(0) would signal the engine's own
// group.
void kill_own(pid_t pid) {
  if (pid <= 0) return;
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

namespace {

core::Process spawn_contained(core::SpawnOptions o) {
  // Set here for each Contained, whatever the caller passed, because wait(), end() and the
  // destructor all depend on end_contained() reaching the descendants too.
  o.contain_descendants = true;
  return core::Process::spawn(o);
}

}  // namespace

Contained::Contained(core::SpawnOptions options) : proc_(spawn_contained(std::move(options))) {
  try {
    record_ = std::make_unique<core::ChildRecord>(ai_bridge::children_dir(), proc_.pid());
  } catch (...) {
    // Unrecorded, the container still ends with the engine through its
    // keeper; only a keeper that died with the engine leaves it to chance.
  }
}

// Catches the paths on which nobody called end(), an exception among them. It may block for up to
// five seconds and does not report whether the processes went.
Contained::~Contained() {
  if (proc_.exited()) return;
  proc_.end_contained();
  proc_.wait_for(5s);
}

// Gives the program's exit status and whether the limit ran out. A container that ended without a
// known status gives nothing and false, so no status does not by itself mean a timeout. Past the
// limit the container is ended and the status awaited for five more seconds.
std::pair<std::optional<int>, bool> Contained::wait(std::chrono::milliseconds limit) {
  std::optional<int> status = proc_.wait_program_for(limit);
  if (status || proc_.exited()) return {status, false};
  proc_.end_contained();
  return {proc_.wait_program_for(5s), true};
}

// True only when the whole container ended within the bound and the program's status is known.
// guarded_child turns anything else into processes_left.
bool Contained::end(std::chrono::milliseconds bound) {
  proc_.end_contained();
  return proc_.wait_for(bound) && proc_.program_status().has_value();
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
    // An empty entry in PATH stands for the current folder, and no bwrap is to be picked up from
    // there.
    if (dir.empty()) continue;
    const fs::path p = fs::path(dir) / "bwrap";
    std::error_code ec;
    // Both tests are needed: a folder named bwrap also passes the check for execute permission.
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
#endif
}

// The command that shows whether a sandbox works at all. The bundled interpreter is preferred, as
// it is closest to what a trial starts; otherwise a program that does nothing. An empty answer
// makes probe_in report false.
std::vector<std::string> probe_command() {
  if (auto py = runtime::bundled_python()) return {*py, "-B", "-c", "pass"};
  for (const char* t : {"/usr/bin/true", "/bin/true"})
    if (::access(t, X_OK) == 0) return {t};
  return {};
}

// Finds which of the needed folders lie under /tmp, where the sandbox mounts an empty file system
// that would hide them. Links are resolved, missing paths dropped and nested ones reduced to the
// outermost: /tmp/a/b, /tmp/a and /home/x give just /tmp/a.
std::vector<fs::path> under_tmp(const std::vector<fs::path>& paths) {
  std::vector<fs::path> real;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (ec || !fs::exists(r, ec)) continue;
    const std::string s = r.string();
    // The slash after tmp keeps /tmpdata from passing as a folder under /tmp.
    if (s == "/tmp" || core::starts_with(s, "/tmp/")) real.push_back(r);
  }
  // Sorting puts /tmp/a before /tmp/a/b, so an outer folder is already in `out` when those inside
  // it are tested.
  std::sort(real.begin(), real.end());
  std::vector<fs::path> out;
  for (const auto& r : real) {
    bool inside = false;
    for (const auto& o : out) {
      // Compares by path parts. /tmp/ab relative to /tmp/a is ../ab and counts as outside, which a
      // comparison of the text's beginning would get wrong; an equal path gives "." and counts as
      // inside, so duplicates vanish here.
      const auto rel = r.lexically_relative(o);
      inside = inside || (!rel.empty() && *rel.begin() != "..");
    }
    if (!inside) out.push_back(r);
  }
  return out;
}

// The folders an interpreter needs to start: its own prefix, the prefix of the file it links to,
// and the base named in pyvenv.cfg. For /v/bin/python linked to /usr/bin/python3 with home =
// /usr/bin the result is /v, /usr, /usr. Repeats do no harm, because under_tmp folds them.
std::vector<fs::path> interpreter_roots(const std::string& python) {
  auto prefix = [](const fs::path& py) {
    fs::path dir = py.parent_path();
    const std::string n = core::to_lower_ascii(dir.filename().string());
    // Goes up one more level for bin or Scripts in any letter case; an interpreter lying directly
    // in its environment folder yields that folder.
    return (n == "bin" || n == "scripts") && dir.has_parent_path() ? dir.parent_path() : dir;
  };
  std::vector<fs::path> out;
  if (python.empty()) return out;
  std::error_code ec;
  const fs::path given = fs::absolute(python, ec);
  out.push_back(prefix(given));
  const fs::path real = fs::weakly_canonical(given, ec);
  if (!ec) out.push_back(prefix(real));
  // A missing pyvenv.cfg leaves the stream failed, so the loop does not run and the first two
  // entries stand.
  std::ifstream cfg(out.front() / "pyvenv.cfg");
  for (std::string line; std::getline(cfg, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || core::trim(line.substr(0, eq)) != "home") continue;
    const fs::path home = core::trim(line.substr(eq + 1));
    // home names the folder of the base interpreter, not a file. A file name is added so that
    // prefix() has something to strip: /usr/bin becomes /usr/bin/python and then /usr.
    if (home.is_absolute()) out.push_back(prefix(home / "python"));
  }
  return out;
}

std::vector<fs::path> probe_roots() {
  const auto cmd = probe_command();
  if (cmd.empty()) return {};
  return interpreter_roots(cmd.front());
}

// bwrap applies its mounts in the order given and a later one covers an earlier one. The read-only
// root comes first, then the empty /tmp, then the needed folders that this hid, and last the
// writable trial folder. Bound any earlier, a trial folder under /tmp would be covered, and one
// inside a needed folder would end up read-only.
std::vector<std::string> plain_bwrap_args(const std::string& tool, const fs::path& trial_dir,
                                          const std::vector<fs::path>& needed) {
  std::error_code ec;
  fs::path real = fs::canonical(trial_dir, ec);
  if (ec) real = fs::absolute(trial_dir);
  std::vector<std::string> a = {tool, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"};
  for (const auto& r : under_tmp(needed)) a.insert(a.end(), {"--ro-bind", r.string(), r.string()});
  a.insert(a.end(), {"--bind", real.string(), real.string(), "--die-with-parent"});
  return a;
}

// Asks each question once per process and remembers the answer, a failure included, so a tool that
// starts working later is not noticed before a restart. Threads asking with the same key wait for
// the first one.
bool probe_once(const std::string& key, const std::function<bool()>& probe) {
  struct Slot {
    std::once_flag once;
    bool answer = false;
  };
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Slot>> slots;
  Slot* slot;
  {
    // This lock covers the map lookup only, so a slow probe does not hold back other keys. The
    // pointer stays valid outside it because slots are never erased.
    std::lock_guard<std::mutex> g(mu);
    auto& s = slots[key];
    if (!s) s = std::make_unique<Slot>();
    slot = s.get();
  }
  std::call_once(slot->once, [&] {
    // Caught inside call_once on purpose: an exception that left it would keep the flag unset, and
    // the next caller would run the probe again.
    try {
      slot->answer = probe();
    } catch (...) {
      slot->answer = false;
    }
  });
  return slot->answer;
}

// Tries a sandbox for real with a trial folder and a trivial command. Having the tool installed is
// not enough; where the system forbids it to create namespaces, it starts and ends with an error,
// and the answer is false.
bool probe_in(const std::string& folder_name, const std::function<std::vector<std::string>(const fs::path&)>& prefix) {
  const auto cmd = probe_command();
  if (cmd.empty()) return false;
  fs::path dir;
  try {
    dir = make_trial_dir(folder_name);
  } catch (...) {
    return false;
  }
  // The prefix is built for this very folder, so the probe exercises the same mounts a trial would
  // get.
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
  return probe_in("sbx-probe", [&](const fs::path& dir) { return plain_bwrap_args(tool, dir, probe_roots()); });
}

}  // namespace

// Returns the kind of sandbox and the words to put before the command. "none" with no words does
// not stop a trial: it then runs under the Python guard alone, and sandbox_note tells the user so.
// The key holds the tool's path, so another bwrap found later gets a probe of its own.
std::pair<std::string, std::vector<std::string>> os_sandbox_prefix(const fs::path& trial_dir,
                                                                   const std::vector<fs::path>& needed) {
#if defined(__APPLE__)
  return {"none", {}};
#else
  if (auto tool = find_tool("bwrap"))
    if (probe_once("plain|bwrap|" + *tool, [&] { return plain_probe(*tool); }))
      return {"bwrap", plain_bwrap_args(*tool, trial_dir, needed)};
  return {"none", {}};
#endif
}

// ------------------------------------------------------------ run_python

namespace {

// The folder that holds writetripwire.py and readrescue.py, which the child loads; without an
// explicit one it is the folder of the engine's own executable.
fs::path engine_dir_of(const RunArgs& a) {
  return a.engine_dir.empty() ? fs::path(core::self_executable()).parent_path() : a.engine_dir;
}

// The common shape of all results. A failure is this form with its status, and a success starts
// from it too, so readers find the same basic keys in both.
Json empty_form(const std::string& status) {
  return Json{{"status", status},          {"os_sandbox", "none"},   {"returncode", nullptr},
              {"stdout", ""},              {"stderr", ""},           {"output_truncated", false},
              {"figures", nullptr},        {"blocked_writes", Json::array()}, {"cleanup_pending", false},
              {"processes_left", false}};
}

// Prepares target, environment and sandbox, starts the child, drains its pipes, ends whatever is
// left of it and then builds the result from the verdict lines. It does not delete the folder;
// that is up to the owner of the trial.
Json guarded_child(const RunArgs& a, const fs::path& trial) {
  fs::path target;
  // Code given as text wins over a script path; with neither there is nothing to start.
  if (a.code) {
    target = trial / "out" / "target.py";
    std::ofstream f(target, std::ios::binary | std::ios::trunc);
    f << *a.code;
    f.close();
    // Tested after close(), since a full disk may show only when the buffered text is written out.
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
      // This object must stay alive across the next call. With it in place, an activation that is
      // not cached ends in CaptureDeferred, and the trial goes on with the probed base
      // environment, labelled "skipped" so that sandbox_note can explain differing results.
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
  // Set after the activation so that these values win. Agg draws without a display, and the
  // temporary and matplotlib folders must lie in the trial folder, because writes elsewhere are
  // refused. extra_env comes last and can still override them.
  env["MPLBACKEND"] = "Agg";
  for (const char* k : {"TMPDIR", "TEMP", "TMP"}) env[k] = (trial / "tmp").string();
  env["MPLCONFIGDIR"] = (trial / "mpl").string();
  for (const auto& [k, v] : a.extra_env) env[k] = v;

  const fs::path engine = engine_dir_of(a);
  // These must remain visible when they lie under /tmp: the interpreter, the engine's guard
  // modules and the folder of the target.
  std::vector<fs::path> needed = interpreter_roots(a.python);
  needed.push_back(engine);
  needed.push_back(target.parent_path());
  const auto [kind, prefix] = os_sandbox_prefix(trial, needed);

  int verdict[2];
  // Close-on-exec keeps both ends out of children that other threads start at the same moment. A
  // stray copy of the write end would hold the pipe open, and the reader would not see its end.
  if (::pipe2(verdict, O_CLOEXEC) != 0) return empty_form("spawn_failed");
  core::SpawnOptions o;
  o.argv = prefix;
  // The words after BOOTSTRAP must keep the order in which it reads sys.argv. -S holds back the
  // site module, so that .pth files do not run before the guard is armed; the bootstrap calls
  // site.main() itself afterwards. -B avoids writing .pyc files.
  for (const auto& w : std::vector<std::string>{a.python, "-B", "-S", "-c", BOOTSTRAP,
                                                (engine / "writetripwire.py").string(), trial.string(),
                                                std::to_string(verdict[1]), target.string()})
    o.argv.push_back(w);
  o.argv.insert(o.argv.end(), a.argv.begin(), a.argv.end());
  o.env = env;
  o.cwd = (trial / "work").string();
  o.stdin_mode = core::Stdio::Null;
  o.stdout_mode = core::Stdio::Pipe;
  o.stderr_mode = core::Stdio::Pipe;
  // The target gets its standard streams and the verdict descriptor, none
  // of the engine's others (its connections among them).
  o.only_stdio = true;
  o.pass_fds = {verdict[1]};
  // Whatever the target starts below the guard (a C-level fork, a new
  // session) lives in its container and ends with the trial.
  std::unique_ptr<Contained> child;
  try {
    child = std::make_unique<Contained>(o);
  } catch (...) {
  }
  ::close(verdict[1]);
  // The parent's copy of the write end is closed by now on both paths. While it was open, the
  // verdict reader could not reach the end of the pipe.
  if (!child) {
    ::close(verdict[0]);
    return empty_form("spawn_failed");
  }

  Contained& p = *child;
  // The callback refers to the child, which is declared before the readers and so destroyed after
  // them: their threads are joined while it still exists. stdout and stderr share this one budget.
  auto budget = std::make_shared<Budget>(OUTPUT_LIMIT_BYTES, [&p] { p.stop(); });
  Capture out(p.process().release_stdout(), budget), err(p.process().release_stderr(), budget);
  // The verdict has a budget of its own: a few short lines.
  auto verdict_budget = std::make_shared<Budget>(1 << 20, [&p] { p.stop(); });
  // Exceeding the verdict budget of 1 MiB stops the child as well, but it does not set
  // output_truncated, which looks at the output budget alone.
  Capture said(verdict[0], verdict_budget);

  // Seconds to whole milliseconds: 1.5 becomes 1500, and a negative timeout counts as 0.
  const auto limit = std::chrono::milliseconds(static_cast<long long>(std::max(a.timeout, 0.0) * 1000));
  const auto [status, timed_out] = p.wait(limit);
  // What the target left behind ends before the result is told.
  const bool clean = p.end(5s);
  // Joined after the container was ended, when the pipes normally reach their end at once. The
  // bound matters if some process survived and still holds one of them.
  out.join(5s);
  err.join(5s);
  said.join(5s);
  bool overflow;
  {
    std::lock_guard<std::mutex> g(budget->mu);
    overflow = budget->overflowed;
  }
  auto told = [clean](Json r) {
    if (!clean) r["processes_left"] = true;
    return r;
  };
  // A child stopped for printing too much is not a timeout, even if the limit ran out as well: its
  // result is kept and marked as truncated.
  if (timed_out && !overflow) return told(empty_form("timeout"));

  // The parent trusts the descriptor alone. Blocked writes and process
  // starts arrive the moment they are refused, so a target that ends
  // itself abruptly cannot take them back.
  Json result = nullptr;
  Json writes = Json::array(), spawns = Json::array();
  std::istringstream lines(said.bytes());
  for (std::string line; std::getline(lines, line);) {
    Json j;
    try {
      // The target holds the same descriptor and can write to it, and the kept tail may begin in
      // the middle of a line. What does not parse is passed over.
      j = Json::parse(line);
    } catch (...) {
      continue;
    }
    if (!j.is_object()) continue;
    if (j.value("guarded", false) == true) {
      // The last such line counts. The bootstrap sends one before the target starts and one with
      // the figure count after it ends; a target that kills itself leaves the first, so the run
      // still counts as guarded and figures stays null.
      result = j;
    } else if (j.contains("blocked_write") && j["blocked_write"].is_object()) {
      const Json& w = j["blocked_write"];
      // At most eight writes are kept, and only those whose event and path are strings, because
      // the notes read both as text.
      if (writes.size() < 8 && w.value("event", Json()).is_string() && w.value("path", Json()).is_string())
        writes.push_back({{"event", w["event"]}, {"path", w["path"]}});
    } else if (j.contains("blocked_spawn") && j["blocked_spawn"].is_string()) {
      spawns.push_back(j["blocked_spawn"]);
    }
  }
  // No such line means nothing showed that the guard was on, for example because the bootstrap
  // ended with 97. The output is dropped and the run is not reported as a trial.
  if (!result.is_object()) return told(empty_form("trial_unguarded"));

  Json r = empty_form("ok");
  r["os_sandbox"] = kind;
  r["activation"] = activation;
  // Null when the child ended without a known status; the replies show it as "?" or "unknown", not
  // as 0.
  r["returncode"] = status ? Json(*status) : Json(nullptr);
  r["stdout"] = out.text();
  r["stderr"] = err.text();
  r["output_truncated"] = overflow;
  r["output_bytes"] = out.total() + err.total();
  r["figures"] = result.contains("figures") && result["figures"].is_number_integer() ? result["figures"] : Json(nullptr);
  const Json remap = result.value("remap", Json("none"));
  r["input_remap"] = remap.is_string() ? remap : Json("none");
  r["blocked_writes"] = writes;
  r["blocked_spawns"] = spawns;
  return told(r);
}

}  // namespace

// Does not let exceptions out: each failure becomes a result with a status. Without trial_dir it
// creates, uses and deletes its own folder; a folder passed in belongs to the caller, who may
// still need it and must remove it.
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
    // A copy, since the caller's arguments are const and the two variables below are meant for
    // this run alone.
    RunArgs with_remap = a;
    if (a.input_remap.is_array() && !a.input_remap.empty()) {
      // The bootstrap applies the rules only when both variables are set, and it takes them out of
      // the environment before the target runs.
      with_remap.extra_env["QUORVEL_TRIAL_INPUT_REMAP"] = a.input_remap.dump();
      with_remap.extra_env["QUORVEL_TRIAL_ENGINE_DIR"] = engine_dir_of(a).string();
    }
    Json r = guarded_child(with_remap, trial);
    // A folder that cannot be deleted does not turn a finished run into a failure; it is only
    // noted.
    if (own && !remove_tree(trial)) r["cleanup_pending"] = true;
    return r;
  } catch (...) {
    return empty_form("spawn_failed");
  }
}

namespace {

const char* const PROCESSES_LEFT_NOTE =
    "processes_left: some processes the trial started could not be confirmed stopped; tell the user";

}  // namespace

// Empty for a run that did not finish, since the sandbox then says nothing about a result.
std::string sandbox_note(const Json& res) {
  if (res.value("status", "") != "ok") return "";
  std::string note = "os_sandbox: " + res.value("os_sandbox", std::string("none"));
  if (res.value("activation", "") == "skipped")
    note += "\nactivation: skipped — this Conda environment's activation was not cached yet, so its activate "
            "scripts were not run (they would run outside the guard); results may differ from a normal run";
  return note;
}

// Collects what a user should know about a run, one line per matter, and gives an empty text when
// there is nothing. try_run passes false for the sandbox part because it places that line itself,
// after the one about truncated output.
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
    // The count covers all attempts while the names are sorted and shown once: three os.system and
    // one os.fork give "4 attempt(s)" with "os.fork, os.system".
    std::set<std::string> names;
    for (const auto& s : spawns)
      if (s.is_string()) names.insert(s.get<std::string>());
    lines.push_back("blocked_spawns: " + std::to_string(spawns.size()) +
                    " attempt(s) to start another process were blocked (" + core::join(std::vector<std::string>(names.begin(), names.end()), ", ") +
                    "); trial runs may not start processes because their writes could not be guarded");
  }
  if (res.value("processes_left", false)) lines.push_back(PROCESSES_LEFT_NOTE);
  if (res.value("cleanup_pending", false))
    lines.push_back("cleanup_pending: the scratch folder could not be fully deleted; it is kept in Quorvel's cache "
                    "folder and will be removed later.");
  if (with_sandbox) {
    const std::string s = sandbox_note(res);
    if (!s.empty()) lines.push_back(s);
  }
  return core::join(lines, "\n");
}

// ------------------------------------------------------------ trial tools

namespace {

// The module name arrives as an argument and is not pasted into the program text. A __version__
// that is not a string prints as empty, and the reply then leaves the version out.
const char* const IMPORT_PROGRAM =
    "import importlib, sys\n"
    "m = importlib.import_module(sys.argv[1])\n"
    "v = getattr(m, '__version__', '')\n"
    "print('version=' + (v if isinstance(v, str) else ''))\n";

// Compared with the bare folder name at any depth of the tree. These folders are left out without
// a note, and what is in them counts toward no limit.
const std::set<std::string> NEVER_COPIED = {"venv", "__pycache__", "node_modules", ".hg", ".git", ".svn", ".venv"};

std::string last_lines(const std::string& text, size_t n) {
  // Trimmed first so that blank lines at the end do not use up the n lines: "a\nb\nc\n" with n = 2
  // gives b and c.
  const std::string t = core::trim(text);
  std::vector<std::string> lines = core::split(t, '\n');
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<long>(n));
  return core::join(lines, "\n");
}

// An empty line adds nothing, not even a line break, so optional notes can be chained without
// testing each.
std::string with_line(const std::string& text, const std::string& line) {
  if (line.empty()) return text;
  return text.empty() ? line : text + "\n" + line;
}

// Shows up to eight names; nine or more end in ", ...".
std::string listed(const std::vector<std::string>& items) {
  std::vector<std::string> shown(items.begin(), items.begin() + static_cast<long>(std::min<size_t>(8, items.size())));
  std::string out = core::join(shown, ", ");
  if (items.size() > 8) out += ", ...";
  return out;
}

const char* const CLEANUP_NOTE =
    "cleanup_pending: the scratch copy could not be fully deleted; it is kept in Quorvel's cache folder and will be "
    "removed later.";

}  // namespace

// Accepts scipy.optimize and refuses a..b, 1a, a trailing dot and the empty name. The length is
// tested first, so the regular expression never runs on more than 200 characters.
bool valid_dotted_module(const std::string& name) {
  static const std::regex re(R"([A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*)");
  return name.size() <= 200 && std::regex_match(name, re);
}

// Adds rules for the scratch copy. A script that builds paths from its own folder names files
// under `work` during a trial, where rules written for the real folder would not match. The given
// rules stay, since a script may also use full paths. If `work` cannot be split into parts, the
// rules come back unchanged.
Json trial_remap_rules(const Json& rules, const std::vector<std::string>& src_dirs, const std::string& work) {
  Json out = rules.is_array() ? rules : Json::array();
  const auto w = execsetup::remap_parts(work);
  if (!w || !rules.is_array()) return out;
  // Two source folders or two rules can lead to the same addition, which is then kept once.
  auto has = [&](const Json& r) { return std::find(out.begin(), out.end(), r) != out.end(); };
  auto prefix_of = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
  };
  for (const auto& rule : rules) {
    if (!rule.is_object()) continue;
    const std::string from = core::json_str(rule, "from");
    const auto f = execsetup::remap_parts(from);
    if (from.empty() || !f || !f->first) continue;
    for (const auto& dir : src_dirs) {
      const auto b = execsetup::remap_parts(dir);
      if (!b || !b->first) continue;
      Json added = nullptr;
      if (prefix_of(b->second, f->second)) {
        // The rule points into the source folder, so the part below that folder moves under
        // `work`: with source /home/u/proj and work /c/work, /home/u/proj/in.csv gives
        // /c/work/in.csv. The target of the rule stays as it is.
        std::vector<std::string> parts = w->second;
        parts.insert(parts.end(), f->second.begin() + static_cast<long>(b->second.size()), f->second.end());
        added = rule;
        added["from"] = execsetup::join_parts(parts);
      } else if (core::json_str(rule, "kind") == "prefix" && prefix_of(f->second, b->second)) {
        // Here a prefix rule covers a folder above the source, so its target must go down by the
        // same steps: from /home/u to /mnt/d with source /home/u/proj becomes from /c/work to
        // /mnt/d/proj.
        std::string to = core::json_str(rule, "to");
        std::replace(to.begin(), to.end(), '\\', '/');
        while (!to.empty() && to.back() == '/') to.pop_back();
        std::vector<std::string> tail(b->second.begin() + static_cast<long>(f->second.size()), b->second.end());
        added = rule;
        added["from"] = execsetup::join_parts(w->second);
        added["to"] = to + "/" + core::join(tail, "/");
      }
      if (added.is_null()) continue;
      if (!has(added)) out.push_back(added);
      // One addition per rule is enough; the first source folder that fits decides.
      break;
    }
  }
  return out;
}

// Imports one module in a guarded child and reports the outcome. A failed import is still a
// successful test and returns ok with the last error lines; err is kept for wrong arguments and
// for a test that did not finish.
ToolResult try_import(FixContext& ctx, const Json& args) {
  const auto python = ctx.python_of(args.contains("env") ? args["env"] : Json(nullptr));
  if (!python) return err("env_unknown", "Unknown environment id. Call list_environments first and use one of its ids.");
  const std::string module = args.contains("module") && args["module"].is_string() ? args["module"].get<std::string>() : "";
  if (!valid_dotted_module(module))
    return err("bad_module", "`module` must be a dotted Python identifier such as `scipy.optimize`.");
  RunArgs a;
  a.python = *python;
  a.code = IMPORT_PROGRAM;
  a.argv = {module};
  a.timeout = IMPORT_TIMEOUT_S;
  a.session_id = ctx.session_id;
  const Json r = run_python(a);
  const std::string note = guard_note(r);
  const std::string status = r.value("status", std::string());
  if (status != "ok") return err(status.empty() ? "run_failed" : status,
                                 with_line("The import test did not finish (" + status + ").", note));
  const Json rc = r.value("returncode", Json(nullptr));
  if (rc.is_number_integer() && rc.get<long long>() == 0) {
    std::string v = core::trim(r.value("stdout", std::string()));
    // "version=" has 8 characters, so "version=1.11.0" leaves 1.11.0.
    if (core::starts_with(v, "version=")) v = core::trim(v.substr(8));
    std::string text = "import " + module + ": OK";
    if (!v.empty()) text += " (version " + v + ")";
    return ok(with_line(text, note), "import ok");
  }
  const std::string stderr_text = r.value("stderr", std::string());
  std::string text = "import " + module + ": FAILED (exit " + (rc.is_null() ? std::string("?") : rc.dump()) + ")\n" +
                     last_lines(stderr_text, ERROR_TAIL_LINES);
  text = with_line(text, note);
  text += shadow_note(ctx, stderr_text, false);
  return ok(text, "import failed");
}

// Works in two passes: the first lists and measures, the second copies. The limits are thus known
// before anything is written, and a folder past them is not half copied; the script alone is taken
// instead, with `whole` left false. `ok` stays false when even that fails.
FolderCopy copy_script_folder(const FixContext& ctx, const fs::path& source, const fs::path& script,
                              const fs::path& work) {
  FolderCopy out;
  struct Planned {
    fs::path from;
    std::string rel;
    bool link;
  };
  std::vector<Planned> plan;
  unsigned long long bytes = 0;
  size_t entries = 0;
  bool too_big = false;
  std::error_code ec;
  std::vector<fs::path> stack = {source};
  while (!stack.empty() && !too_big) {
    const fs::path dir = stack.back();
    stack.pop_back();
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // Counts each entry met, skipped ones and folders included, so a tree of countless empty
      // folders ends the walk as well.
      if (++entries > COPY_MAX_ENTRIES) {
        too_big = true;
        break;
      }
      const fs::path p = it->path();
      const std::string rel = p.lexically_relative(source).generic_string();
      std::error_code e2;
      const auto ls = fs::symlink_status(p, e2);
      if (fs::is_symlink(ls)) {
        const auto target = fs::status(p, e2);
        // Links to folders are reported but not followed, which also keeps a link to a parent
        // folder from making the walk endless.
        if (fs::is_directory(target)) {
          out.skipped.dirs.push_back(rel);
          continue;
        }
        // A link may lead out of the folder, so its target must pass the session's own reading
        // rules before its content is copied in.
        const auto checked = ctx.scope.check(Json(p.string()));
        if (!checked.ok) {
          out.skipped.files.push_back(rel);
          continue;
        }
        if (!fs::is_regular_file(target)) {
          (fs::exists(target) ? out.skipped.special : out.skipped.files).push_back(rel);
          continue;
        }
        const auto size = fs::file_size(p, e2);
        if (e2) {
          out.skipped.files.push_back(rel);
          continue;
        }
        bytes += size;
        plan.push_back({p, rel, true});
      } else if (fs::is_directory(ls)) {
        if (!NEVER_COPIED.count(p.filename().string())) stack.push_back(p);
      } else if (fs::is_regular_file(ls)) {
        const auto size = fs::file_size(p, e2);
        // A file that cannot be measured, such as one deleted since it was listed, is passed over
        // without a note.
        if (e2) continue;
        bytes += size;
        plan.push_back({p, rel, false});
      } else {
        out.skipped.special.push_back(rel);
      }
      // Tested after each entry that was planned. A total exactly at a limit is still accepted.
      if (bytes > COPY_MAX_BYTES || plan.size() > COPY_MAX_FILES) {
        too_big = true;
        break;
      }
    }
  }
  if (too_big) {
    // The notes gathered so far come from a walk that was broken off and would describe a copy
    // that is not made.
    out.skipped = Skipped{};
    out.script = script.filename().string();
    fs::copy_file(script, work / out.script, fs::copy_options::overwrite_existing, ec);
    out.ok = !ec;
    return out;
  }
  for (const auto& item : plan) {
    const fs::path to = work / item.rel;
    std::error_code e2;
    core::makefolders::make(to.parent_path(), e2);
    // Looked at again because the file may have been replaced or removed since it was planned; it
    // is then reported as skipped and does not end the copy.
    if (!fs::is_regular_file(item.from, e2)) {
      out.skipped.special.push_back(item.rel);
      continue;
    }
    fs::copy_file(item.from, to, fs::copy_options::overwrite_existing, e2);
    if (!e2) {
      // Times and permission bits as the source has them.
      std::error_code e3;
      fs::last_write_time(to, fs::last_write_time(item.from, e3), e3);
      fs::permissions(to, fs::status(item.from, e3).permissions(), e3);
    }
    if (e2) {
      // A plain file that cannot be copied makes the whole copy fail, since the script could miss
      // it without any hint. A linked file is only listed as skipped, and what was written of it
      // is removed.
      if (!item.link) return out;  // copy_failed
      out.skipped.files.push_back(item.rel);
      std::error_code e3;
      fs::remove(to, e3);
      continue;
    }
    // The real paths of copied links are handed back so that try_run can note them as files this
    // session has read.
    if (item.link) out.link_reads.push_back(fs::weakly_canonical(item.from, e2).string());
  }
  out.ok = true;
  out.whole = true;
  out.script = script.lexically_relative(source).generic_string();
  return out;
}

// Has two quite different ways: in script mode with an application runner it verifies the real
// application and returns early; otherwise it runs a guarded copy, which never sets
// ctx.verification.
ToolResult try_run(FixContext& ctx, const Json& args) {
  const auto python = ctx.python_of(args.contains("env") ? args["env"] : Json(nullptr));
  if (!python) return err("env_unknown", "Unknown environment id. Call list_environments first and use one of its ids.");
  std::string mode = "script";
  // A mode that is not a string becomes "?", which fails the check below like any other unknown
  // mode.
  if (args.contains("mode") && !args["mode"].is_null()) mode = args["mode"].is_string() ? args["mode"].get<std::string>() : "?";
  if (mode == "native")
    return err("native_trial_not_observe", "Trial runs in the user's own environment are not available at this level.");
  if (mode != "script" && mode != "diagnostic") return err("bad_arguments", "`mode` must be one of ['script', 'diagnostic'].");
  std::error_code ec;
  if (!ctx.script_path || !fs::is_regular_file(*ctx.script_path, ec))
    return err("no_script", "There is no script to run in this session.");
  double timeout = RUN_TIMEOUT_DEFAULT_S;
  if (args.contains("timeout_s") && args["timeout_s"].is_number() && !args["timeout_s"].is_boolean())
    timeout = std::clamp(args["timeout_s"].get<double>(), RUN_TIMEOUT_MIN_S, RUN_TIMEOUT_MAX_S);

  if (mode == "script" && ctx.application_runner) {
    // Cleared before the run, so that a refused or failed attempt does not leave an older success
    // standing.
    ctx.verification = nullptr;
    auto approve_cb = [&ctx](const std::string& summary, const std::string& details) {
      // An empty answer from change::approve means approved, so the callback returns true exactly
      // when there is no value.
      return !change::approve(ctx, "try_run", summary, Json{{"details", details}}).has_value();
    };
    const Json r = ctx.application_runner(*python, timeout, ctx.cancel, approve_cb);
    const Json report = r.is_object() && r.contains("report") && !r["report"].is_null() ? r["report"] : Json::object();
    const std::string rendered = runreport::project_run_report(report, ctx).content;
    const std::string code = core::json_str(r, "code");
    if (!code.empty()) {
      std::string text = "Application verification did not succeed.";
      text += code == "environment_not_selected"
                  ? " Select that environment explicitly before verifying it, or use mode=diagnostic."
                  : " Review the current application report before changing anything.";
      return err(code, text + "\n" + rendered);
    }
    // Reached only without an error code; a runner that gives no verification leaves null.
    ctx.verification = r.is_object() && r.contains("verification") ? r["verification"] : Json(nullptr);
    return ok("Application verification (not a diagnostic copy):\n" + rendered, "application execution finished");
  }

  // A diagnostic copy of the script's folder.
  const fs::path script = fs::weakly_canonical(*ctx.script_path, ec);
  const fs::path source = script.parent_path();
  sweep_stale_trials();
  fs::path trial;
  try {
    trial = make_trial_dir(ctx.session_id);
  } catch (...) {
    return err("copy_failed", "Could not make a scratch copy of the script.");
  }
  const FolderCopy copy = copy_script_folder(ctx, source, script, trial / "work");
  Json res;
  // After a failed copy nothing runs and res stays null, but the steps below still note what was
  // read and remove the partial copy before the error is returned.
  if (copy.ok) {
    Json rules = Json::array();
    // Data links are a help and not a condition: if they cannot be read, the trial runs without
    // them.
    try {
      const Json project_rules = inputremap::rules_for(ctx.project_root);
      if (project_rules.is_array() && !project_rules.empty())
        rules = trial_remap_rules(project_rules,
                                  {source.string(), fs::path(*ctx.script_path).parent_path().string()},
                                  (trial / "work").string());
    } catch (...) {
    }
    if (ctx.runner) {
      res = ctx.runner(Json{{"python", *python}, {"work", (trial / "work").string()}, {"script", copy.script},
                            {"mode", mode}, {"timeout", timeout}, {"input_remap", rules}});
    } else {
      RunArgs a;
      a.python = *python;
      a.script = (trial / "work" / copy.script).string();
      a.timeout = timeout;
      a.session_id = ctx.session_id;
      // With the folder passed in, run_python leaves it in place and the removal stays here, where
      // it also covers a failed copy and a runner supplied by the context.
      a.trial_dir = trial;
      a.input_remap = rules;
      res = run_python(a);
    }
  }
  // Noted even when the copy failed later on, since the content of these links had been read by
  // then.
  for (const auto& read : copy.link_reads) ctx.note_read(read, "try_run");
  // Done before any reply is put together, so each of the returns below can say whether the folder
  // is gone.
  const bool removed = remove_tree(trial);
  const std::string cleanup = removed ? "" : CLEANUP_NOTE;
  if (!copy.ok) {
    std::string text = "Could not make a scratch copy of the script.";
    if (!removed)
      text += " cleanup_pending: a partial copy could not be deleted; it is kept in Quorvel's cache folder and will be "
              "removed later.";
    return err("copy_failed", text);
  }
  const std::string status = res.is_object() ? res.value("status", std::string()) : "";
  const bool left = res.is_object() && res.value("processes_left", false);
  const std::string left_note = left ? PROCESSES_LEFT_NOTE : "";
  // Told apart from other failures because the reason is different: the run was refused for lack
  // of a guard, and trying longer would not help.
  if (status == "trial_unguarded")
    return err("trial_unguarded", with_line(with_line("The write guard could not be enabled for this environment, so "
                                                      "the trial run was refused.",
                                                      left_note),
                                            cleanup));
  if (status != "ok")
    return err(status.empty() ? "run_failed" : status,
               with_line(with_line("The trial run did not finish (" + status + ").", left_note), cleanup));

  const Json rc = res.value("returncode", Json(nullptr));
  const Json figures = res.value("figures", Json(nullptr));
  std::string text = "diagnostic trial run (not application verification): exit code " +
                     (rc.is_null() ? std::string("unknown") : rc.dump()) +
                     ", figures: " + (figures.is_number() ? figures.dump() : std::string("unknown"));
  // In this case the skipped lists are empty by design, so this remark replaces the notes on
  // incomplete copies.
  if (!copy.whole) text += " (only the script file was copied; the folder was too large)";
  if (copy.whole) {
    const auto& s = copy.skipped;
    if (!s.files.empty())
      text += "\ncopy_incomplete: " + std::to_string(s.files.size()) + " linked file(s) were not copied (" +
              listed(s.files) +
              "); their targets are unreadable, blocked or missing, so a script that reads them may fail here for "
              "that reason";
    if (!s.dirs.empty())
      text += "\ncopy_incomplete: " + std::to_string(s.dirs.size()) + " linked folder(s) were not copied (" +
              listed(s.dirs) + "); folder links are never followed";
    if (!s.special.empty())
      text += "\ncopy_incomplete: " + std::to_string(s.special.size()) +
              " special file(s) (named pipe, socket or device) were not copied (" + listed(s.special) +
              "); only regular files are copied, so a script that reads them may fail here for that reason";
  }
  const Json writes = res.value("blocked_writes", Json::array());
  if (writes.is_array() && !writes.empty()) {
    std::vector<std::string> shown;
    for (const auto& w : writes) {
      if (shown.size() == 8) break;
      shown.push_back(w.value("event", std::string()) + " " + w.value("path", std::string()));
    }
    text += "\nblocked_writes: " + std::to_string(writes.size()) +
            " attempt(s) to write outside the scratch copy were blocked and nothing was written there (" +
            core::join(shown, ", ") + ")";
  }
  // Hands guard_note just these two matters. The blocked writes were worded above for a scratch
  // copy, and passing the whole result would report them a second time.
  const Json spawns_and_left = Json{{"blocked_spawns", res.value("blocked_spawns", Json::array())}, {"processes_left", left}};
  text = with_line(text, guard_note(spawns_and_left, false));
  if (res.value("output_truncated", false))
    text += "\noutput_truncated: the script printed more than 8 MiB, so it was stopped; only the last part of the "
            "output is kept";
  // An empty sandbox note leaves the text unchanged; after the status check above it holds at
  // least the kind of sandbox.
  text = with_line(text, sandbox_note(res));
  const std::string remap_state = res.value("input_remap", std::string());
  if (remap_state == "applied") text += "\ninput_remap: this project's data links were applied to the trial run";
  if (remap_state == "unavailable")
    text += "\ninput_remap: this project has data links, but this Python could not load them for the trial run, so "
            "the linked files may still look missing here (the real run is not affected)";
  text = with_line(text, cleanup);
  const std::string stderr_text = res.value("stderr", std::string());
  if (!core::trim(stderr_text).empty())
    text += "\n--- last lines of the error output ---\n" + last_lines(stderr_text, ERROR_TAIL_LINES);
  text += shadow_note(ctx, stderr_text, true,
                      copy.whole ? std::optional<std::vector<fs::path>>(std::vector<fs::path>{source})
                                 : std::optional<std::vector<fs::path>>(std::vector<fs::path>{}));
  std::string summary = "trial run done";
  if (writes.is_array() && !writes.empty()) summary += " (writes blocked)";
  // The short summary repeats blocked writes and a failed cleanup, so both are seen without
  // opening the full text.
  if (!removed) summary += " (cleanup_pending)";
  return ok(text, summary);
}

// The tool records offered to the model. Times and limits quoted in the descriptions are plain
// text and must be changed together with the RUN_TIMEOUT constants. "native" is missing from the
// enum, yet try_run answers it with an error of its own.
std::vector<FixTool> tools() {
  const Json env_prop = {{"type", "string"}, {"description", "Environment id from list_environments."}};
  std::vector<FixTool> out;
  out.push_back({"try_import",
                 "Check whether a module imports in one environment, in a throw-away process. Nothing is installed, but "
                 "importing runs the module's own code, so it runs under the same protection as a trial run (see "
                 "try_run). Returns OK with the version, or the last lines of the error.",
                 obj({{"env", env_prop}, {"module", {{"type", "string"}, {"description", "Dotted module name, e.g. `scipy.optimize`."}}}},
                     {"env", "module"}),
                 try_import, "run", false});
  out.push_back({"try_run",
                 "Verify the repaired script through Quorvel's current preparation session and execution settings. "
                 "Always asks the user to approve the exact application run; this may write in the approved cwd and "
                 "register figures. Only the project's selected environment can be verified; use select_environment "
                 "to change it explicitly. mode=diagnostic instead runs a guarded throw-away copy in a candidate "
                 "environment. A diagnostic copy cannot prove the application is fixed. Without an application "
                 "session all runs are diagnostic. Diagnostic guards block writes outside the copy and spawning "
                 "processes, with OS sandboxing when available; without it C-extension writes are not caught. Reads "
                 "and network are not restricted.",
                 obj({{"env", env_prop},
                      {"mode", {{"type", "string"}, {"enum", {"script", "diagnostic"}}}},
                      {"timeout_s", {{"type", "integer"}, {"description", "Seconds before giving up (default 90, max 300)."}}}},
                     {"env"}),
                 try_run, "run", true});
  return out;
}

}  // namespace quorvel::fixtools::trial
