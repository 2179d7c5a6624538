/*
 * Takes the engine from its command line to its exit code, for both the browser and the desktop
 * start. A browser start first looks for an engine that already serves this data folder and hands
 * over to it; otherwise it claims a port before the slow steps. Both modes then share the
 * clean-up, the PDF warm-up and the opening of a project, after which the desktop start continues
 * in sidecar::run() and the browser start serves here. Signals are handled by one waiting thread
 * that stops the serve loop, so the exit steps run on the main thread after serving has ended.
 */
#include "quorvel/host/startup.h"
#include "quorvel/native/handoff.h"

#include "core/log.h"
#include "core/ownedtemp.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/diag/contactsend.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/maker/telemetry.h"
#include "quorvel/maker/updater.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/base/config.h"
#include "quorvel/http/credentials.h"
#include "quorvel/base/exectrace.h"
#include "quorvel/host/housekeeping.h"
#include "quorvel/host/launchhints.h"
#include "quorvel/base/locate.h"
#include "quorvel/host/logging.h"
#include "quorvel/host/msixmigrate.h"
#include "quorvel/host/requestdrain.h"
#include "quorvel/base/shutdown.h"
#include "quorvel/host/sidecar.h"
#include "quorvel/host/streams.h"
#include "quorvel/host/wiring.h"
#include "quorvel/http/app.h"
#include "quorvel/http/events.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/http/server.h"
#include "quorvel/http/session.h"
#include "quorvel/rendercore/pdfbackend.h"
#include "quorvel/rendercore/child/renderhost.h"
#include "quorvel/deprepair/pkgjobs.h"
#include "quorvel/base/logsafe.h"

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace quorvel::startup {

namespace fs = std::filesystem;

namespace {

const char* LOG = "quorvel";

const char* HELP =
    "Quorvel — 论文多面板图可视化排版工具\n"
    "在浏览器里排版论文的多面板图，并按参数修改其中的 matplotlib 图。\n"
    "打开一个图目录，图与画它的脚本自动对应。\n"
    "\n"
    "usage: quorvel [-h] [--figures FIGURES] [--port PORT] [--no-browser] [--open-stem OPEN_STEM]\n"
    "               [--open-pick OPEN_PICK] [--desktop-sidecar] [--insecure-no-auth]\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --figures FIGURES     面板图所在目录（缺省恢复最近打开的项目）\n"
    "  --port PORT\n"
    "  --no-browser\n"
    "  --open-stem OPEN_STEM\n"
    "                        启动后在界面里定位这个面板（stem）；由 `quorvel open` 传入\n"
    "  --open-pick OPEN_PICK\n"
    "                        启动后打开这个脚本的 Figure 选择器（多图交接）；由 `quorvel open` 传入\n"
    "  --desktop-sidecar     作为 Quorvel 桌面应用的后端运行：127.0.0.1（优先壳建议的端口）+ 桌面认证 + "
    "父进程跟随退出（由桌面壳启动，不建议手动使用）\n"
    "  --insecure-no-auth    禁用本地会话认证（任何本机页面/进程都能调用全部 API）。仅供开发调试（vite dev proxy / "
    "手工 curl），生产环境不要用\n"
    "\n"
    "另有子命令（详见各自的 --help）:\n"
    "  quorvel open <图|脚本|目录>  把一张刚画好的图交给 Quorvel 打开\n"
    "  quorvel run -- <python> <脚本.py> [参数…]\n"
    "                               在自己的终端里用自己的 Python 运行脚本，图交给桌面应用实时编辑\n"
    "  quorvel doctor               检查本机安装并维护交接用的安装清单\n";

// HELP begins with the same usage lines, so a new option has to be added in both texts.
const char* USAGE =
    "usage: quorvel [-h] [--figures FIGURES] [--port PORT] [--no-browser] [--open-stem OPEN_STEM]\n"
    "               [--open-pick OPEN_PICK] [--desktop-sidecar] [--insecure-no-auth]\n";

void say(const std::string& line) {
  // The text is written by length and not as a format, so a percent sign in a path or address
  // comes out unchanged. The flush makes the line appear at once even when the output is a pipe.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void open_in_browser(const std::string& url) {
  core::SpawnOptions o;
  o.argv = {"xdg-open", url};
  o.stdin_mode = o.stdout_mode = o.stderr_mode = core::Stdio::Null;
  try {
    core::Process p = core::Process::spawn(o);
    // Someone has to wait for the child, or it would stay behind as a zombie once it ends. A
    // detached thread does so without holding up the start.
    std::thread([p = std::move(p)]() mutable { p.wait(); }).detach();
  } catch (const std::exception& e) {
    log::warning(LOG, "无法打开浏览器: %s", e.what());
  }
}

// Blocks SIGINT and SIGTERM in every thread started after this call; one
// thread waits for them and ends the serve loop.
void install_stop_signals() {
  // While blocked, a signal stays pending for sigwait instead of killing the process. The stop
  // then runs in an ordinary thread, where locks and allocation are allowed, which they are not in
  // a signal handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    http::close_all_streams();
    wiring::app().stop();
  }).detach();
}

void start_thread(const char* name, std::function<void()> fn) {
  std::thread t([fn = std::move(fn)] {
    // An exception that left a thread's function would end the whole process through
    // std::terminate, so a failed background job is dropped here. A job that should report its
    // failure has to log it itself.
    try {
      fn();
    } catch (...) {
    }
  });
  // Linux keeps 15 bytes of a thread name; logs keep the full role name.
  pthread_setname_np(t.native_handle(), std::string(name).substr(0, 15).c_str());
  t.detach();
}

// The PDF back end in force, selected and warmed once at start so that a
// bad selection fails the start instead of the first preview, and the
// render child and the fonts are ready before the first request.
std::string warm_pdf_backend() { return rendercore::pdfbackend::warm(); }

}  // namespace

std::optional<Options> parse_options(const std::vector<std::string>& args, int& exit_status) {
  // exit_status is written only on the paths that return nothing: 0 after the help text, 2 after a
  // bad argument. When an option is repeated, the last value wins.
  Options o;
  auto fail = [&](const std::string& msg) -> std::optional<Options> {
    std::fputs(USAGE, stderr);
    std::fprintf(stderr, "quorvel: error: %s\n", msg.c_str());
    exit_status = 2;
    return std::nullopt;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::optional<std::string> inline_value;
    auto eq = a.find('=');
    // Only the first equals sign splits, so "--figures=/a=b" gives the option "--figures" with the
    // value "/a=b".
    if (core::starts_with(a, "--") && eq != std::string::npos) {
      inline_value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    auto value = [&](const char* name) -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 >= args.size()) return std::nullopt;
      // Moving the outer index on keeps the loop from reading the value again as an option.
      return args[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(HELP, stdout);
      exit_status = 0;
      return std::nullopt;
    } else if (a == "--figures" || a == "--open-stem" || a == "--open-pick" || a == "--port") {
      auto v = value(a.c_str());
      if (!v) return fail("argument " + a + ": expected one argument");
      if (a == "--figures") o.figures = *v;
      else if (a == "--open-stem") o.open_stem = *v;
      else if (a == "--open-pick") o.open_pick = *v;
      else {
        try {
          size_t used = 0;
          o.port = std::stoi(*v, &used);
          // stoi stops quietly at the first character it cannot use: "80a" gives 80 with 2 of 3
          // characters used. The throw sends that case to the same message as text without digits
          // and numbers too large for int.
          if (used != v->size()) throw std::invalid_argument("x");
        } catch (...) {
          return fail("argument --port: invalid int value: '" + *v + "'");
        }
      }
    } else if (a == "--no-browser" && !inline_value) {
      o.no_browser = true;
    } else if (a == "--desktop-sidecar" && !inline_value) {
      o.desktop_sidecar = true;
    } else if (a == "--insecure-no-auth" && !inline_value) {
      o.insecure_no_auth = true;
    } else {
      return fail("unrecognized arguments: " + args[i]);
    }
  }
  // The variable can only add to the command line: "1" switches authentication off, and another
  // value leaves the parsed option as it is.
  if (core::env_get("QUORVEL_INSECURE_NO_AUTH").value_or("") == "1") o.insecure_no_auth = true;
  return o;
}

// Tries the port by binding to it and letting go again. The answer is only a snapshot, since
// another process can take the port before the real bind, and so main() repeats the decision when
// that bind fails.
bool port_is_free(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  // Without SO_REUSEADDR, connections of an earlier engine still in TIME_WAIT would make its port
  // look taken.
  int yes = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

bool quorvel_is_serving(int port) {
  try {
    // The question carries no credentials, because at this point it is not known whose engine is
    // listening. Another program's answer, a timeout or a refused connection all count as no.
    auto r = credentials::loopback_request(port, "/api/version", std::nullopt, {}, REUSE_PROBE_TIMEOUT_S, 65536);
    auto j = core::try_parse_json(r.body);
    return j && j->is_object() && j->contains("build");
  } catch (...) {
    return false;
  }
}

// Opens a figures folder in the engine this start hands over to, with the
// secret of its credential file, and says what came of it.
void open_in_running_engine(int port, const std::string& figures) {
  std::error_code ec;
  // The running engine has a working folder of its own, so a relative path must be resolved here:
  // "figs/../out" typed in /work is sent as /work/out.
  std::string path = fs::absolute(figures, ec).lexically_normal().string();
  if (ec) path = figures;
  try {
    auto headers = credentials::auth_headers(port);
    headers["Content-Type"] = "application/json";
    headers["Host"] = "127.0.0.1:" + std::to_string(port);
    auto r = credentials::loopback_request(port, "/api/projects/open", core::dump_json(core::Json{{"path", path}}),
                                           headers, 30.0, 1 << 20);
    auto j = core::try_parse_json(r.body);
    if (r.status == 200) {
      say("* 已在运行中的 Quorvel 里打开项目: " + path);
      return;
    }
    // The engine's own reason is added if the reply is a JSON object that carries one; otherwise
    // the message ends after the path.
    std::string why = j && j->is_object() ? core::json_str(*j, "error") : std::string();
    say("* 无法在运行中的 Quorvel 里打开项目 " + path + (why.empty() ? "" : ": " + why));
  } catch (const std::exception& e) {
    say("* 无法在运行中的 Quorvel 里打开项目 " + path + ": " + e.what());
  }
}

// An empty result means that a running engine is to be reused, with its nonce in the last
// argument; a number is the port to try. With 8000 preferred and a width of 10, the search covers
// 8001 to 8010, cut off at MAX_PORT.
std::optional<int> resolve_port(int preferred, int width, std::string* nonce) {
  if (port_is_free(preferred)) return preferred;
  if (quorvel_is_serving(preferred)) {
    // Getting a relaunch nonce is what shows that the engine uses this data folder. Without one it
    // is treated like any other program on the port, and the search goes on.
    if (auto n = credentials::relaunch_nonce(preferred, REUSE_PROBE_TIMEOUT_S)) {
      if (nonce) *nonce = *n;
      return std::nullopt;
    }
    log::info(LOG, "端口 %d 上的 Quorvel 不属于这个数据目录，另找端口", preferred);
  }
  for (int p = preferred + 1; p <= std::min(preferred + width, MAX_PORT); ++p)
    if (port_is_free(p)) return p;
  // With nothing free the preferred port is returned all the same; binding it then fails, and the
  // user is told about the port they asked for.
  return preferred;
}

std::string landing_address(int port, const Options& o) {
  handoff::Target t;
  t.stem = o.open_stem;
  // A stem takes precedence, and a pick given along with it is ignored.
  if (!o.open_stem) t.pick = o.open_pick;
  return handoff::browser_url(port, t, std::nullopt);
}

int main(const std::vector<std::string>& args) {
  streams::use_utf8_streams();
  int status = 0;
  auto parsed = parse_options(args, status);
  if (!parsed) return status;
  Options o = *parsed;
  const bool desktop = o.desktop_sidecar;
  std::optional<core::Json> hello;
  bool safe_start = false;
  if (desktop) {
    sidecar::mark("imports_done");
    // The hello has to be taken from standard input before sidecar::run() starts its watcher,
    // which discards whatever it reads.
    hello = sidecar::read_hello();
    safe_start = hello && sidecar::parse_safe_start(*hello);
  }
  const std::string where = desktop ? "窗口" : "浏览器";
  auto& app = wiring::app();
  config::ensure_private_data_dir();
  logging::setup_logging([&app](const std::string& m, const std::string& p) { return app.route_rule_of(m, p); });
  install_stop_signals();
  msixmigrate::run_once();
  if (!locate::refresh_manifest(locate::current()))
    log::debug(LOG, "安装清单未能刷新（不影响使用）");

  // The port is claimed before the slow steps, so a second start meanwhile
  // finds it listening and reuses this instance.
  int port = o.port;
  bool bound = false;
  // A desktop start skips this loop, because sidecar::run() binds its own port. Each attempt
  // decides afresh from the wanted port, so if a second engine wins the race between probe and
  // bind, the next round can find it serving and reuse it.
  for (int attempt = 0; !desktop && attempt < CLAIM_ATTEMPTS; ++attempt) {
    std::string reuse_nonce;
    auto resolved = resolve_port(o.port, PORT_SEARCH_WIDTH, &reuse_nonce);
    if (!resolved) {
      std::string landing = landing_address(o.port, o);
      // Browsers do not send the part after "#" to the server, so the nonce stays out of the
      // request line.
      std::string url = landing + "#dnonce=" + reuse_nonce;
      // The project is switched first, so that the window opened next already shows it.
      if (o.figures) open_in_running_engine(o.port, *o.figures);
      auto env = core::current_environment();
      if (o.no_browser || !launchhints::can_open_browser(env)) {
        say("* Quorvel 已在 " + landing + " 运行");
        if (!launchhints::can_open_browser(env)) {
          say("* 在你自己的电脑上转发端口：" + launchhints::ssh_forward_command(o.port, env, launchhints::login_name()));
          say(launchhints::ssh_host_hint(o.port, env, launchhints::login_name()));
        }
        say("* 打开 " + url);
      } else {
        say("* Quorvel 已在 " + landing + " 运行，打开现有窗口");
        open_in_browser(url);
      }
      // Leaving here keeps this short-lived process away from the clean-up below, which is left to
      // engines that go on to serve.
      return 0;
    }
    port = *resolved;
    try {
      app.bind("127.0.0.1", port);
      bound = true;
      break;
    } catch (const std::exception&) {
      log::info(LOG, "端口 %d 探测后被占，重新判定", port);
    }
  }

  if (desktop) sidecar::mark("housekeeping");
  for (const auto& orphan : housekeeping::sweep_orphan_tmps(config::config_dir(), config::data_dir()))
    log::info(LOG, "清理中断写入留下的临时文件: %s", orphan.string());
  // The private scratch folders of engines that were killed: the drawings,
  // self-test folders and requirement files they held go with them.
  if (size_t n = core::sweep_private_temp_dirs()) log::info(LOG, "清理已结束进程的私有临时文件夹: %d 个", static_cast<int>(n));
  // Before anything touches a managed environment: what an engine that
  // ended left running in one is ended, and a change it cut short is
  // marked and checked.
  pkgjobs::recover_interrupted();
  housekeeping::sweep_ai_history();
  housekeeping::prune_conversions();
  launcher::startup();
  auto cache = config::data_path({"cache"});
  start_thread("zr-cache-prune", [cache] { housekeeping::prune_render_cache(cache); });
  // The pool's own prune: it skips session folders in use and deletes
  // through a trash name, so a session starting meanwhile keeps its folder.
  start_thread("zr-engine-cache-prune", [] { pool::prune_engine_cache(); });
  start_thread("zr-runtime-cache-prune", [cache] {
    housekeeping::prune_folders(cache / "runtime", housekeeping::RUNTIME_CACHE_MAX_BYTES,
                                housekeeping::RUNTIME_CACHE_MAX_FOLDERS);
  });
  // Execution traces whose engine is gone are closed as interrupted and
  // expired ones deleted, on this thread, before any request can read them.
  if (const int recovered = exectrace::recover_on_startup())
    log::info(LOG, "上次中断的执行轨迹已收尾: %d 条", recovered);

  if (desktop) sidecar::mark("pdf_backend");
  std::string backend = warm_pdf_backend();
  log::info(LOG, "PDF 后端: %s", logsafe::known(backend, rendercore::pdfbackend::BACKENDS));
  // Replies to the user's letters are fetched in the background, in every mode.
  contactsend::start_poller();
  // The desktop shell updates the whole product: its sidecar never checks.
  if (!desktop) updater::check_in_background();
  // The render child is the last thing to stop: every earlier step may
  // still need pages rasterised.

  if (desktop) sidecar::mark("project_open");
  std::optional<std::string> candidate = o.figures;
  // A safe start passes over the last project, so one that upsets the engine is not reopened by
  // itself; a folder named with --figures is still opened.
  if (!candidate && !safe_start) candidate = config::last_project();
  if (candidate) {
    try {
      core::Json r = http::open_project(*candidate, true);
      say("* 项目: " + r["figures_dir"].get<std::string>() + "（" + std::to_string(r["scripts"].get<int>()) + " 个脚本）");
      if (r["drafted"].get<bool>()) say("* 未找到注册表，已静态扫描生成草稿（cost 默认 medium，请按需修正）");
      if (!r["conflicts"].empty()) {
        std::vector<std::string> stems;
        for (const auto& c : r["conflicts"]) stems.push_back(c.get<std::string>());
        say("  ⚠ " + std::to_string(stems.size()) + " 个 stem 归属冲突未分配，请在注册表中手工裁决: " + core::join(stems, ", "));
      }
    } catch (const std::exception& e) {
      say("* 无法打开项目 " + *candidate + ": " + e.what());
      say("* 请在" + where + "中选择或新建项目");
    }
  } else {
    say("* 尚未选择项目：请在" + where + "中新建或打开一个项目");
  }

  if (desktop) {
    shutdown::register_step("render-child", [] { rendercore::RenderHost::shutdown_shared_for_exit(); });
    telemetry::note_app_started("desktop");
    int rc = sidecar::run(hello);
    // sidecar::run() leaves early with 1 or 2 without running the exit steps, so on those paths
    // this call is the one that stops the render child.
    shutdown::run_all();
    requestdrain::finish(app, rc);
    return rc;
  }

  // Still unbound means that each attempt above lost its port. This last try is the one whose
  // failure reaches the user, with exit code 1.
  if (!bound) {
    try {
      app.bind("127.0.0.1", port);
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "* 无法监听 127.0.0.1:%d: %s\n", port, e.code().message().c_str());
      if (e.code().value() == EADDRINUSE) std::fprintf(stderr, "* 端口 %d 已被别的程序占用\n", port);
      return 1;
    }
  }

  std::string url = landing_address(port, o);
  std::string shown = url;
  if (!o.insecure_no_auth) {
    auto [state, nonce] = http::new_browser_state(port);
    // The session is in place before serve() begins, so the first request is already checked
    // against it.
    http::set_session_state(state);
    url += "#dnonce=" + nonce;
    // The nonce opens the session: it is printed to a real console only,
    // never into the application log.
    shown = streams::stdout_is_app_log() ? shown : url;
    shutdown::register_step("credential-file", [port] { credentials::remove_secret(port); });
  } else {
    say("* ⚠ 已禁用本地会话认证（--insecure-no-auth）：任何本机页面/进程都能调用全部 API，仅供开发调试");
    shown = url;
  }
  if (port != o.port) say("* 端口 " + std::to_string(o.port) + " 被占用，改用 " + std::to_string(port));
  auto env = core::current_environment();
  bool opening = !o.no_browser && launchhints::can_open_browser(env);
  if (opening) {
    // serve() starts further down on this thread and does not return until the end, so the browser
    // is opened from another one; the delay gives the loop time to start.
    start_thread("zr-browser-open", [url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(BROWSER_OPEN_DELAY_S * 1000)));
      open_in_browser(url);
    });
  }
  telemetry::note_app_started("browser");
  say(launchhints::ready_banner(shown, port, opening, env, "linux", launchhints::login_name()));
  shutdown::register_step("render-child", [] { rendercore::RenderHost::shutdown_shared_for_exit(); });
  // Blocks until stop() is called, for example by the signal thread.
  app.serve();
  http::close_all_streams();
  // The exit steps come before the wait for request threads, because a request may be waiting on
  // work that those steps stop. With the order reversed, such a request could use up the whole
  // drain time.
  shutdown::run_all();
  // This returns only if all request threads have ended; otherwise the process ends inside the
  // call, also with status 0.
  requestdrain::finish(app, 0);
  return 0;
}

}  // namespace quorvel::startup
