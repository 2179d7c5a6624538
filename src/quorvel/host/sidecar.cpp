/*
 * Runs the engine under a desktop shell, from reading the launch line to removing the handshake
 * file. The caller reads the hello first and passes it to run(), which settles the credentials,
 * binds a loopback port, installs the session, starts the parent watchers and only then reports
 * ready. Either watcher can end the serve loop through request_shutdown(), and g_shutting_down
 * keeps them from doing it twice. Standard input has one reader at a time: the hello line first,
 * the end-of-input watcher afterwards.
 */
#include "quorvel/host/sidecar.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/http/credentials.h"
#include "quorvel/base/loginpath.h"
#include "quorvel/base/shutdown.h"
#include "quorvel/host/wiring.h"
#include "quorvel/http/app.h"
#include "quorvel/http/events.h"
#include "quorvel/http/server.h"
#include "quorvel/http/session.h"
#include "quorvel/base/logsafe.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace quorvel::sidecar {

using core::Json;

// mark() drops a phase that is not listed here, so a new phase has to be added to this list as
// well.
const std::vector<std::string> PHASES = {"interpreter", "imports_done", "housekeeping",
                                         "pdf_backend", "project_open", "serving"};

namespace {

const char* LOG = "quorvel.sidecar";

std::optional<std::string> take_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // The copy comes before unsetenv, which may invalidate the pointer. Removing the variable keeps
  // launch values out of the environment that later child processes inherit.
  std::string s(v);
  ::unsetenv(name);
  return s;
}

// F_GETFD fails on a closed descriptor. A terminal is refused because reading the hello from it
// would block until someone typed a line.
bool stdin_usable() { return ::fcntl(0, F_GETFD) >= 0 && !::isatty(0); }

// One line from descriptor 0, byte by byte, so nothing after it is taken
// from the stream the end-of-input watcher reads later.
std::optional<std::string> read_line_fd0() {
  std::string line;
  char c;
  while (true) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // Input that ends without a newline still counts as a line if a byte arrived; nothing is
    // returned only when the stream ends or fails before the first one.
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line += c;
    // The shift binds tighter than the comparison, so the line is cut off once it exceeds 1048576
    // bytes.
    if (line.size() > 1 << 20) return line;
  }
}

void named_thread(const char* name, std::function<void()> fn) {
  std::thread t(std::move(fn));
  // A name of more than 15 bytes is rejected whole by the call, so it is cut:
  // "zr-sidecar-shutdown" shows as "zr-sidecar-shut".
  pthread_setname_np(t.native_handle(), std::string(name).substr(0, 15).c_str());
  t.detach();
}

std::atomic<bool> g_shutting_down{false};

void request_shutdown() {
  // Both watchers may notice the parent's end at about the same time; exchange lets just the first
  // one through.
  if (g_shutting_down.exchange(true)) return;
  // Stopping waits for the serve loop, so it never runs on the serving
  // thread itself.
  named_thread("zr-sidecar-shutdown", [] {
    http::close_all_streams();
    wiring::app().stop();
  });
}

}  // namespace

void mark(const std::string& phase) {
  if (std::find(PHASES.begin(), PHASES.end(), phase) == PHASES.end()) return;
  // The leading newline puts the marker on a line of its own even if earlier output stopped in
  // mid-line.
  std::string line = "\nQUORVEL_STARTUP_PHASE=" + phase + "\n";
  ssize_t n = ::write(2, line.data(), line.size());
  (void)n;
}

bool enabled(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--desktop-sidecar") != args.end();
}

std::optional<Json> read_hello() {
  // This has to run before run(), which removes the variable from the environment.
  if (std::getenv("QUORVEL_DESKTOP_NONCE")) return std::nullopt;
  if (!stdin_usable()) return std::nullopt;
  auto line = read_line_fd0();
  if (!line) return Json::object();
  auto j = core::try_parse_json(core::trim(*line));
  if (!j || !j->is_object()) return Json::object();
  return *j;
}

std::optional<int> parse_preferred_port(const Json& hello) {
  if (!hello.is_object() || !hello.contains(PREFERRED_PORT_FIELD)) return std::nullopt;
  const Json& v = hello[PREFERRED_PORT_FIELD];
  // A port written as "8080" or 8080.0 is ignored, and so is 80, which lies below the minimum.
  if (!v.is_number_integer() && !v.is_number_unsigned()) return std::nullopt;
  long long p = v.get<long long>();
  if (p < PREFERRED_PORT_MIN || p > PREFERRED_PORT_MAX) return std::nullopt;
  return static_cast<int>(p);
}

bool parse_safe_start(const Json& hello) {
  return hello.is_object() && hello.contains(SAFE_START_FIELD) && hello[SAFE_START_FIELD].is_boolean() &&
         hello[SAFE_START_FIELD].get<bool>();
}

void write_handshake(const std::string& path, bool ready, std::optional<int> port, const std::string& error) {
  if (path.empty()) return;
  Json j = Json::object();
  j["ready"] = ready;
  j["pid"] = ::getpid();
  if (port) j["port"] = *port;
  if (!error.empty()) j["error"] = error;
  try {
    std::filesystem::path target(path);
    std::error_code ec;
    if (!target.parent_path().empty()) core::makefolders::make(target.parent_path(), ec);
    atomicio::replace_private_file(target, core::dump_json(j), 0600);
  } catch (const std::exception& e) {
    log::error(LOG, "握手文件写入失败 %s: %s", path, e.what());
  }
}

int run(const std::optional<Json>& hello) {
  loginpath::apply_to_environ();
  std::optional<std::string> nonce;
  std::optional<long> parent_pid;
  std::optional<int> preferred;
  auto env_nonce = take_env("QUORVEL_DESKTOP_NONCE");
  auto env_pid = take_env("QUORVEL_DESKTOP_PARENT_PID");
  if (env_pid && !env_pid->empty() && std::all_of(env_pid->begin(), env_pid->end(), ::isdigit))
    parent_pid = std::stol(*env_pid);
  // A nonce variable that is present, even if empty, shuts out the hello's nonce, parent pid and
  // preferred port. An empty one therefore ends in the refusal below.
  if (env_nonce) {
    if (!env_nonce->empty()) nonce = *env_nonce;
  } else if (hello) {
    if (hello->contains("nonce") && (*hello)["nonce"].is_string() && !(*hello)["nonce"].get<std::string>().empty())
      nonce = (*hello)["nonce"].get<std::string>();
    if (!parent_pid && hello->contains("parent_pid") && (*hello)["parent_pid"].is_number_integer())
      parent_pid = (*hello)["parent_pid"].get<long>();
    preferred = parse_preferred_port(*hello);
  }
  std::string handshake = take_env("QUORVEL_DESKTOP_HANDSHAKE").value_or("");
  if (!nonce) {
    log::error(LOG, "desktop sidecar 缺启动凭据，拒绝以无认证方式启动");
    write_handshake(handshake, false, std::nullopt,
                    "desktop sidecar 需要启动凭据：由 Quorvel 桌面应用启动，或调试时设置 QUORVEL_DESKTOP_NONCE");
    return 2;
  }
  auto state = std::make_shared<http::SessionState>(*nonce);
  mark("serving");
  auto& app = wiring::app();
  int port = 0;
  try {
    bool bound = false;
    if (preferred) {
      auto start = std::chrono::steady_clock::now();
      while (true) {
        // The time is checked after a failed bind, so there is at least one try. With 0.1 s
        // pauses, a failure at 2.45 s still gets another try at about 2.55 s, after which the
        // system picks the port.
        try {
          port = app.bind("127.0.0.1", *preferred);
          bound = true;
          break;
        } catch (const std::system_error& e) {
          double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          if (waited >= PREFERRED_PORT_RETRY_SECONDS) {
            log::warning(LOG, "建议端口 %d 在 %s s 内都占不到（%s），本次改用系统分配的端口", *preferred,
                         std::round(waited * 10) / 10, e.code().message());
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(PREFERRED_PORT_RETRY_INTERVAL * 1000)));
        }
      }
    }
    if (!bound) port = app.bind("127.0.0.1", 0);
  } catch (const std::system_error& e) {
    write_handshake(handshake, false, std::nullopt, std::string("无法绑定 127.0.0.1 端口: ") + e.code().message());
    log::error(LOG, "sidecar 绑定失败: %s", e.code().message());
    return 1;
  }
  // The port is filled in before the state is installed, so no request can meet a session without
  // it.
  state->port = port;
  http::set_session_state(state);
  http::set_desktop_mode(true);

  if (stdin_usable()) {
    named_thread("zr-parent-stdin", [] {
      char buf[4096];
      while (true) {
        // The bytes are thrown away; only the end of the stream matters, which comes when the last
        // holder of the pipe's writing end has closed it.
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
      }
      log::info(LOG, "stdin EOF：父进程已退出，sidecar 跟随关闭");
      request_shutdown();
    });
  }
  if (parent_pid) {
    long pid = *parent_pid;
    named_thread("zr-parent-pid", [pid] {
      while (!g_shutting_down) {
        // When a parent dies the kernel gives its child a new parent, so a changed getppid() is
        // noticed within about a second. A pid that does not match from the outset shuts the
        // sidecar down at the first check.
        if (static_cast<long>(::getppid()) != pid) {
          log::info(LOG, "父进程 %d 已退出（getppid 变化），sidecar 跟随关闭", pid);
          request_shutdown();
          return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    });
  }

  bool published = false;
  try {
    credentials::publish_status_token(port, state->status_token());
    published = true;
  } catch (const std::exception& e) {
    log::warning(LOG, "交接状态凭据写不出去（quorvel open 将无法确认渲染结果）: %s", e.what());
  }
  // Ready is reported only after the bind, the session and the attempt at the status token,
  // because the shell may act on the file as soon as it appears.
  write_handshake(handshake, true, port);
  log::info(LOG, "desktop sidecar 就绪: 127.0.0.1:%d (pid %d，建议端口 %s)", port, static_cast<long>(::getpid()),
            preferred ? log::Arg(*preferred) : logsafe::known("None", {"None"}));
  app.serve();
  // The loop may also have been ended by a signal; setting the flag here lets the pid watcher
  // leave and turns later shutdown requests into no-ops.
  g_shutting_down = true;
  http::close_all_streams();
  shutdown::run_all();
  if (published) credentials::remove_status_token(port);
  if (!handshake.empty()) ::unlink(handshake.c_str());
  http::set_session_state(nullptr);
  http::set_desktop_mode(false);
  log::info(LOG, "desktop sidecar 已退出");
  return 0;
}

}  // namespace quorvel::sidecar
