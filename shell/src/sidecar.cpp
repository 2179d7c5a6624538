/*
 * Starts the engine as a child process, waits for its answer and later stops it. launch_sidecar
 * picks the program, opens the log, spawns the child, writes one hello line to its standard input
 * and then polls a handshake file until the engine answers, exits, is cancelled or runs out of
 * time. A good answer moves the child into an EngineProcess, which stop_engine and try_wait_engine
 * then share through its two locks; anything else comes back as a StartupFailure. The log ties the
 * two sides together: its tail explains an early exit, and its phase markers show how far a
 * timed-out start had got.
 */
#include "sidecar.h"

#include "launchstate.h"
#include "shellpaths.h"
#include "sourceorder.h"
#include "menulocale.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/strutil.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace quorvel::shell::sidecar {

using core::Json;
using Clock = std::chrono::steady_clock;

// The names read_startup_phase accepts after the marker. A phase the engine logs but this list
// lacks is passed over, and the last known one is reported instead.
const std::vector<std::string> PHASES = {"interpreter", "imports_done", "housekeeping",
                                         "pdf_backend", "project_open", "serving"};

namespace {

// The texts shown to the user, one table per language. Both tables are filled by position and each
// field has the same type, so a text added or moved in one table but not in the other still
// compiles and shows the wrong message.
struct Messages {
  const char* log_dir;
  const char* log_file;
  const char* dup_log;
  const char* spawn;
  const char* no_stdin;
  const char* hello;
  const char* override_missing;
  const char* not_found;
  const char* no_port;
  const char* refused;
  const char* exited_early;
  const char* timeout;
};

const Messages ENGLISH = {
    "Couldn't create the log directory {path}: {err}",
    "Couldn't open the log file {path}: {err}",
    "Couldn't duplicate the log handle: {err}",
    "Couldn't start the render service {path}: {err}",
    "Couldn't get the sidecar's stdin.",
    "Couldn't write the startup credentials: {err}",
    "QUORVEL_SIDECAR_EXE points at a file that doesn't exist: {path}",
    "Can't find the Quorvel render service\u2014try reinstalling Quorvel.",
    "The handshake data has no port",
    "Couldn't start the render service.",
    "The render service exited early ({status}). End of the log:\n{tail}",
    "The render service didn't become ready in 60s.",
};

const Messages CHINESE = {
    "无法创建日志目录 {path}：{err}",
    "无法打开日志文件 {path}：{err}",
    "无法复制日志句柄：{err}",
    "无法启动渲染服务 {path}：{err}",
    "无法获取 sidecar stdin",
    "无法写入启动凭据：{err}",
    "QUORVEL_SIDECAR_EXE 指向的文件不存在：{path}",
    "找不到 Quorvel 渲染服务，请重新安装。",
    "握手数据缺少端口",
    "无法启动渲染服务",
    "渲染服务提前退出（{status}）。日志末尾：\n{tail}",
    "渲染服务 60 秒内未就绪",
};

// Goes on after the inserted value, so a value that itself contains the key is not expanded again
// and the loop ends. The key must not be empty, because find would then match at each position.
std::string replace_all(std::string text, std::string_view key, std::string_view value) {
  size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    text.replace(pos, key.size(), value);
    pos += value.size();
  }
  return text;
}

std::string fill_message(const char* tmpl, std::string_view path = {}, std::string_view err = {}) {
  return replace_all(replace_all(tmpl, "{path}", path), "{err}", err);
}

// Text of the form "No such file or directory (os error 2)": the number stays useful where the
// wording depends on the locale.
std::string os_error(int e) { return std::string(::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

StartupFailure failure(std::string stage, std::string code, std::string message) {
  StartupFailure f;
  f.stage = std::move(stage);
  f.code = std::move(code);
  f.message = std::move(message);
  return f;
}

// The error_code overload does not throw, so a path that cannot be examined simply counts as no
// file. Links are followed.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Records which parts of the installed engine are present, so a failed look-up can tell a missing
// folder from an incomplete one. Nothing is reported without an install folder.
std::optional<InstallLayout> layout_of(const std::optional<fs::path>& install_dir) {
  if (!install_dir) return std::nullopt;
  fs::path dir = installed_engine_dir(*install_dir);
  return InstallLayout{is_dir(dir), is_dir(dir / "_internal"), is_file(dir / "Quorvel")};
}

// Reduces errno to a few stable words. A file without execute permission gives EACCES and so
// "access_denied"; an executable file in no known format gives ENOEXEC and so "bad_executable".
std::string classify_spawn_error(int e) {
  switch (e) {
    case ETXTBSY: return "file_in_use";
    case ENOEXEC: case ELIBBAD: case ELIBEXEC: return "bad_executable";
    case ENOENT: case ENOTDIR: case ELOOP: case ENAMETOOLONG: return "not_found";
    case EACCES: case EPERM: return "access_denied";
    default: return "other";
  }
}

}  // namespace

std::string exit_status_text(int32_t code) {
  // The test and the hexadecimal output need the unsigned value: -1 becomes 0xffffffff, while 3
  // stays decimal. The longest text, "0x" with eight digits and the final zero, takes 11 of the 16
  // bytes.
  uint32_t u = static_cast<uint32_t>(code);
  if (u & 0x80000000u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", u);
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(code);
}

namespace {

// Up to `limit` bytes of the file from `start`, decoded leniently.
std::optional<std::string> read_span(int fd, uint64_t start, size_t limit) {
  std::string buf(limit, '\0');
  size_t got = 0;
  // pread may return less than was asked for, so the loop goes on until the limit or the end of
  // the file. A limit beyond the end is fine: the buffer is cut to what was read. The explicit
  // offset leaves the descriptor's own position alone.
  while (got < limit) {
    ssize_t n = ::pread(fd, buf.data() + got, limit - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return core::decode_utf8_lossy(buf);
}

uint64_t file_size(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string log_tail(const fs::path& log_path) {
  int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  uint64_t size = file_size(fd);
  // A log of 5000 bytes is read from byte 3000, one of 800 bytes from 0. The cut may fall inside a
  // UTF-8 character, which the lenient decoding in read_span turns into a replacement character.
  uint64_t start = size > TAIL_BYTES ? size - TAIL_BYTES : 0;
  auto text = read_span(fd, start, static_cast<size_t>(size - start));
  ::close(fd);
  return text.value_or("");
}

// Builds the failure for an engine that ended before its handshake was accepted. The status is
// zero or more for a normal exit and negative for a signal, so -9 reads "signal: 9" and 3 reads
// "exit code: 3".
StartupFailure exited_error(int status, const fs::path& log_path, const Messages& m) {
  StartupFailure f = failure("handshake", "sidecar_exited", "");
  std::string st;
  // A signalled engine's code is minus the signal's number.
  f.exit_code = status;
  if (status >= 0) {
    st = exit_status_text(status);
  } else {
    st = "signal: " + std::to_string(-status);
  }
  // The log tail goes in last, so a "{status}" that happens to stand in the log is shown as it was
  // written.
  f.message = replace_all(replace_all(m.exited_early, "{status}", st), "{tail}", log_tail(log_path));
  return f;
}

void terminate(core::Process& child) { child.kill_tree(); }

// The process id and the random part keep launches that share one private folder from reading each
// other's answer.
std::string handshake_name() {
  return "quorvel-handshake-" + std::to_string(::getpid()) + "-" + core::random_hex(8) + ".json";
}

std::string network_region() {
  auto order = sourceorder::source_order(std::nullopt);
  return order[0] == sourceorder::Source::Mirror ? "cn" : "global";
}

// Closes the shell's copies of the log descriptors on each way out of launch_sidecar. The engine
// keeps its own copies, so its output goes on after the launch returns.
struct LogHandles {
  int out = -1, err = -1;
  ~LogHandles() {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }
};

}  // namespace

// The process id is copied while the child is still whole, so pid() keeps its value after the
// child has been taken out. The input descriptor must be released before the move: from then on
// this object owns it, under a lock of its own.
EngineProcess::EngineProcess(fs::path log_path, core::Process child, uint16_t port)
    : log_path_(std::move(log_path)), port_(port), pid_(child.pid()) {
  stdin_fd_ = child.release_stdin();
  child_ = std::move(child);
}

// Closes only the input, without waiting for the engine to end. A caller that needs it gone calls
// stop_engine first.
EngineProcess::~EngineProcess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

void stop_engine(EngineProcess& e) {
  {
    // Closing the input comes first, because end of input is what asks the engine to shut down;
    // waiting before that would only use up the grace time. Setting -1 keeps the destructor and
    // later calls from closing a descriptor number that may by then belong to something else.
    std::lock_guard<std::mutex> lock(e.stdin_mutex_);
    if (e.stdin_fd_ >= 0) ::close(e.stdin_fd_);
    e.stdin_fd_ = -1;
  }
  // Swapping the child out under the lock makes this call its sole owner. A second caller finds
  // nothing and returns, and try_wait_engine is not held up during the wait of up to ten seconds.
  std::optional<core::Process> child;
  {
    std::lock_guard<std::mutex> lock(e.child_mutex_);
    child.swap(e.child_);
  }
  if (!child) return;
  auto deadline = Clock::now() + STOP_GRACE;
  while (true) {
    // Polling before the deadline test means that an engine which ended during the last sleep is
    // still seen as ended and is not killed.
    if (child->poll()) return;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  child->kill_tree();
}

WaitResult try_wait_engine(EngineProcess& e) {
  std::lock_guard<std::mutex> lock(e.child_mutex_);
  // NotExited also stands for a child that was already taken out, by stop_engine or by an earlier
  // exit answer. It therefore does not prove that the engine is running.
  if (!e.child_) return WaitResult::NotExited;
  auto status = e.child_->poll();
  if (!status) return WaitResult::NotExited;
  e.child_.reset();
  {
    // This lock is taken while the child lock is held. Code that needs both must keep the same
    // order, or two threads could each wait for the other.
    std::lock_guard<std::mutex> in_lock(e.stdin_mutex_);
    if (e.stdin_fd_ >= 0) ::close(e.stdin_fd_);
    e.stdin_fd_ = -1;
  }
  if (*status == 0) return WaitResult::ExitedZero;
  return *status > 0 ? WaitResult::ExitedNonZero : WaitResult::ExitedSignal;
}

fs::path installed_engine_dir(const fs::path& install_dir) { return install_dir / "sidecar" / "Quorvel"; }

std::optional<fs::path> find_dev_sidecar_beside(const fs::path& shell_executable) {
  fs::path candidate = shell_executable.parent_path() / "Quorvel";
  if (is_file(candidate)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> find_dev_sidecar() {
  std::string exe = core::self_executable();
  if (exe.empty()) return std::nullopt;
  return find_dev_sidecar_beside(exe);
}

std::variant<fs::path, std::string> find_cli_exe(const std::optional<fs::path>& install_dir) {
  // A set variable is final: when it names no file, the answer is an error and not a fall back to
  // the installed engine. A value that is not UTF-8 is treated as unset.
  if (auto v = core::env_get("QUORVEL_CLI_EXE"); v && core::is_utf8(*v)) {
    if (is_file(*v)) return fs::path(*v);
    return std::string("cli_not_found");
  }
  if (install_dir) {
    fs::path cli = installed_engine_dir(*install_dir) / "quorvel-cli";
    if (is_file(cli)) return cli;
  }
  if (auto dev = find_dev_sidecar()) return *dev;
  return std::string("cli_not_found");
}

// Scans the lines from the offset on and keeps the last known marker. A log that cannot be opened
// or read gives "none", the same as a log without markers.
std::string read_startup_phase(const fs::path& log_path, uint64_t offset) {
  int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "none";
  uint64_t size = file_size(fd);
  uint64_t floor = size > PHASE_WINDOW ? size - PHASE_WINDOW : 0;
  // The offset is held inside the last PHASE_WINDOW bytes. With 70000 bytes the floor is 4464:
  // offset 1000 starts at 4464, offset 69000 starts at 69000. An offset beyond the end means the
  // log has shrunk since it was taken, so the whole window is read.
  uint64_t start = offset > size ? floor : std::max(offset, floor);
  auto text = read_span(fd, start, PHASE_WINDOW);
  ::close(fd);
  if (!text) return "none";
  std::string found = "none";
  for (const std::string& raw : core::split(*text, '\n')) {
    // Trimming the end drops a carriage return before the name is compared. The start is not
    // trimmed, so a marker counts only at the beginning of its line.
    std::string line = core::trim_unicode_end(raw);
    static const std::string PREFIX = "QUORVEL_STARTUP_PHASE=";
    if (!core::starts_with(line, PREFIX)) continue;
    std::string name = line.substr(PREFIX.size());
    if (core::contains(PHASES, name)) found = name;
  }
  return found;
}

std::string hello_line(const std::string& nonce, long parent_pid, int preferred_port, bool safe_start) {
  Json j = Json::object();
  j["nonce"] = nonce;
  j["parent_pid"] = parent_pid;
  j["preferred_port"] = preferred_port;
  if (safe_start) j["safe_start"] = true;
  return core::dump_compact(j) + "\n";
}

// Reads the handshake strictly. An empty result means "not yet" to launch_sidecar, which looks
// again at the next poll, so a half-written or foreign file delays the start but does not end it.
std::optional<Handshake> parse_handshake(const std::string& text, pid_t child_pid) {
  if (!core::is_utf8(text)) return std::nullopt;
  std::set<std::string> keys;
  bool repeated = false;
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // The parser would silently keep a single value for a repeated key, so the keys are watched as
    // they are read. Depth 1 is the outermost object; repeats inside nested values are not
    // counted.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next line
  // rejects.
  nlohmann::json j = nlohmann::json::parse(text, watch, false);
  if (repeated || j.is_discarded() || !j.is_object()) return std::nullopt;
  Handshake h;
  auto ready = j.find("ready");
  if (ready == j.end() || !ready->is_boolean()) return std::nullopt;
  h.ready = ready->get<bool>();
  // Reads an optional whole number into out. An absent or null field succeeds and leaves out
  // empty; false means a wrong kind or range. For the port, 65535 passes while 65536, -1, 80.5 and
  // "80" fail.
  auto unsigned_field = [&](const char* key, uint64_t max, std::optional<uint64_t>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    // Unsigned values are compared as uint64_t. Read as long long, a number above its range could
    // turn negative.
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() > max) return false;
      out = it->get<uint64_t>();
      return true;
    }
    long long v = it->get<long long>();
    if (v < 0 || static_cast<uint64_t>(v) > max) return false;
    out = static_cast<uint64_t>(v);
    return true;
  };
  std::optional<uint64_t> port, pid;
  if (!unsigned_field("port", 65535, port) || !unsigned_field("pid", 0xffffffffu, pid)) return std::nullopt;
  if (port) h.port = static_cast<uint16_t>(*port);
  if (pid) h.pid = static_cast<uint32_t>(*pid);
  if (auto err = j.find("error"); err != j.end() && !err->is_null()) {
    if (!err->is_string()) return std::nullopt;
    h.error = err->get<std::string>();
  }
  // Only the engine this launch started may answer: a file that names
  // another process is not its handshake.
  if (!h.pid || static_cast<pid_t>(*h.pid) != child_pid) return std::nullopt;
  return h;
}

LaunchResult launch_sidecar(const LaunchOptions& o) {
  const Messages& m = o.english ? ENGLISH : CHINESE;

  // The program.
  fs::path exe;
  std::vector<std::string> extra_args;
  // The override is looked at before the installed and the development engine, and a path that
  // names no file ends the launch here. The extra arguments are read only together with the
  // override.
  if (auto over = core::env_get("QUORVEL_SIDECAR_EXE"); over && core::is_utf8(*over)) {
    if (auto args = core::env_get("QUORVEL_SIDECAR_ARGS"); args && core::is_utf8(*args))
      extra_args = core::split_unicode_space(*args);
    if (!is_file(*over)) {
      StartupFailure f = failure("locate", "sidecar_not_found", fill_message(m.override_missing, *over));
      f.install_layout = layout_of(o.install_dir);
      return f;
    }
    exe = *over;
  } else if (o.install_dir && is_file(installed_engine_dir(*o.install_dir) / "Quorvel")) {
    exe = installed_engine_dir(*o.install_dir) / "Quorvel";
  } else if (auto dev = find_dev_sidecar()) {
    exe = *dev;
  } else {
    StartupFailure f = failure("locate", "sidecar_not_found", m.not_found);
    f.install_layout = layout_of(o.install_dir);
    return f;
  }

  // sidecar.log.
  std::error_code ec;
  if (!is_dir(o.log_dir)) {
    fs::create_directories(o.log_dir.parent_path(), ec);
    // Only the log folder itself gets mode 0700; missing parents are made the ordinary way. EEXIST
    // is accepted because another process may have made the folder since the test above.
    if (::mkdir(o.log_dir.c_str(), 0700) != 0 && errno != EEXIST)
      return failure("launch", "sidecar_log_unavailable", fill_message(m.log_dir, o.log_dir.string(), os_error(errno)));
  }
  const fs::path log_path = o.log_dir / "sidecar.log";
  LogHandles log;
  log.out = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log.out < 0)
    return failure("launch", "sidecar_log_unavailable", fill_message(m.log_file, log_path.string(), os_error(errno)));
  // Taken before the engine can write, so that a timeout reports only the phases of this start and
  // not those of earlier ones in the same log.
  const uint64_t start_offset = file_size(log.out);
  // Both descriptors share one open file in append mode, so standard output and standard error do
  // not overwrite each other. Close-on-exec keeps them out of other programs the shell starts.
  log.err = ::fcntl(log.out, F_DUPFD_CLOEXEC, 0);
  if (log.err < 0) return failure("launch", "sidecar_log_unavailable", fill_message(m.dup_log, "", os_error(errno)));

  // The handshake file lives in a folder of the user's own, so no other
  // local user can put a handshake there.
  auto private_dir = shellpaths::private_dir();
  if (!private_dir) {
    StartupFailure f = failure("launch", "sidecar_spawn_failed", fill_message(m.spawn, exe.string(), os_error(errno)));
    f.spawn_error = "other";
    return f;
  }
  const fs::path handshake = *private_dir / handshake_name();
  ::unlink(handshake.c_str());

  core::SpawnOptions spawn;
  spawn.argv.push_back(exe.string());
  for (auto& a : extra_args) spawn.argv.push_back(a);
  if (o.figures) {
    spawn.argv.push_back("--figures");
    spawn.argv.push_back(*o.figures);
  }
  spawn.argv.push_back("--desktop-sidecar");
  // Starts from the shell's own environment and adds two values: where to write the handshake and
  // which region to use.
  core::Environment env = core::current_environment();
  env["QUORVEL_DESKTOP_HANDSHAKE"] = handshake.string();
  env["QUORVEL_NETWORK_REGION"] = network_region();
  spawn.env = std::move(env);
  spawn.stdin_mode = core::Stdio::Pipe;
  spawn.stdout_mode = core::Stdio::Descriptor;
  spawn.stdout_fd = log.out;
  spawn.stderr_mode = core::Stdio::Descriptor;
  spawn.stderr_fd = log.err;
  // With a group of its own, the engine and the processes it starts there can be ended together,
  // and a Ctrl+C in the shell's terminal does not reach it.
  spawn.new_process_group = true;

  std::optional<core::Process> child;
  try {
    child = core::Process::spawn(spawn);
  } catch (const std::system_error& e) {
    StartupFailure f = failure("launch", "sidecar_spawn_failed", fill_message(m.spawn, exe.string(), os_error(e.code().value())));
    f.spawn_error = classify_spawn_error(e.code().value());
    return f;
  }

  // The remembered port, read after the start and before the hello line.
  const auto port_file = launchstate::desktop_port_path(o.config_dir);
  const auto remembered = launchstate::read_desktop_port(port_file);
  const uint16_t preferred = launchstate::choose_preferred_port(remembered);
  if (child->stdin_fd() < 0) {
    terminate(*child);
    return failure("launch", "sidecar_stdin_failed", m.no_stdin);
  }

  // The hello line, in one write.
  if (!child->write_stdin(hello_line(o.nonce, static_cast<long>(::getpid()), preferred, o.safe_start))) {
    // Kept at once, because the calls below may change errno before the message is built.
    int write_errno = errno;
    // A failed write often just means that the engine has already died. It gets two seconds to
    // show its exit, since the exit code and the log tail explain more than a broken pipe does.
    auto until = Clock::now() + std::chrono::seconds(2);
    while (true) {
      if (auto st = child->poll()) return exited_error(*st, log_path, m);
      if (Clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    terminate(*child);
    return failure("launch", "sidecar_stdin_failed", fill_message(m.hello, "", os_error(write_errno)));
  }

  // The handshake: polled at once, then every 100 ms.
  const auto deadline = Clock::now() + o.handshake_timeout;
  while (true) {
    // The handshake is looked for before the exit test, so an engine that answered and then ended
    // between two polls counts as started. Its end is then reported by try_wait_engine.
    if (auto text = atomicio::try_read_file(handshake)) {
      if (auto h = parse_handshake(*text, child->pid())) {
        ::unlink(handshake.c_str());
        if (!h->ready) {
          terminate(*child);
          return failure("handshake", "sidecar_handshake_failed", h->error ? *h->error : std::string(m.refused));
        }
        if (!h->port) {
          terminate(*child);
          return failure("handshake", "sidecar_handshake_failed", m.no_port);
        }
        // Reached only with an accepted answer that names a port, so a failed or refused launch
        // leaves the remembered port as it was.
        launchstate::record_port_outcome(port_file, preferred, *h->port, remembered);
        return std::make_unique<EngineProcess>(log_path, std::move(*child), *h->port);
      }
    }
    if (auto st = child->poll()) return exited_error(*st, log_path, m);
    if (o.cancelled && o.cancelled->load()) {
      terminate(*child);
      return failure("handshake", "launch_cancelled", m.refused);
    }
    // Tested last, so even a very short timeout gives the engine one look at its handshake, its
    // exit and the cancel flag.
    if (Clock::now() >= deadline) {
      terminate(*child);
      StartupFailure f = failure("handshake", "sidecar_timeout", m.timeout);
      // Read after the engine has been ended, so the markers it wrote up to then are included.
      f.startup_phase = read_startup_phase(log_path, start_offset);
      return f;
    }
    std::this_thread::sleep_for(HANDSHAKE_POLL);
  }
}

}  // namespace quorvel::shell::sidecar
