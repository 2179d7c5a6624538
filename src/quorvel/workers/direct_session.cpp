/*
 * Runs a user's script in a separate worker process and talks to it with one JSON line per request
 * and per reply over stdin and stdout. Construction makes the session folder, resolves an
 * interpreter and spawns the process; renders and most exports then trigger the build on first
 * use. Requests are serialised by lock_, and a timeout, an early exit or a malformed reply marks
 * the worker dead for good. Failures go through a classification chain that turns messages,
 * tracebacks and log text into a WorkerError with a code. Collaborators are reached through a
 * replaceable Services table with working defaults.
 */
#include "quorvel/workers/worker_session.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "core/patchcanon.h"
#include "quorvel/workers/executionwatch.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/capture/previews.h"
#include "quorvel/workers/pool.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/base/config.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>
#include <thread>

namespace quorvel::pool {

namespace {
constexpr const char* LOGGER = "quorvel.pool";
using Clock = std::chrono::steady_clock;

// Monotonic seconds, used for budgets and silence, so that a change of the system clock cannot
// stretch or cut a timeout.
double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }
// Wall-clock seconds, used for last_used and last_touch_; not fit for measuring durations.
double wall_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
// Keeps three decimals: 12.34567 becomes 12.346.
double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

bool in(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Guards current_budgets. Readers get a copy, so a change takes effect at their next call of
// budgets().
std::mutex budgets_mu;
Budgets current_budgets;

std::mutex services_mu;
// Null until the first services() or set_services() call.
std::shared_ptr<const Services> current_services;

// Gives the default host_stdlib an object to refer to that outlives the call.
const std::set<std::string>& empty_set() {
  static const std::set<std::string> s;
  return s;
}



}  // namespace

// ----------------------------------------------------------------- protocol

std::string wire_name(const std::string& cmd) { return cmd == "override" ? "render" : cmd; }

// Splits a flat command into the wire form: cmd and stem move to the top level and the remaining
// fields become the payload. Throws invalid_argument when cmd is missing or not a string.
Json build_envelope(const Json& command, long long generation, long long revision) {
  if (!command.is_object() || !command.contains("cmd") || !command["cmd"].is_string())
    throw std::invalid_argument("build_envelope: command object without cmd");
  Json payload = command;
  payload.erase("cmd");
  payload.erase("stem");
  Json env = Json::object();
  env["protocol_version"] = PROTOCOL_VERSION;
  std::string uuid = core::random_hex(16);
  // Shapes the random digits as a version 4 UUID without dashes. Position 12 holds the version,
  // and position 16 the variant, which must be 8, 9, a or b: a random 'e' is 14, 14 & 3 is 2, and
  // index 2 gives 'a'.
  uuid[12] = '4';
  uuid[16] = "89ab"[std::stoi(uuid.substr(16, 1), nullptr, 16) & 3];
  env["request_id"] = "r-" + uuid;
  env["worker_generation"] = generation;
  env["render_revision"] = revision;
  env["cmd"] = wire_name(command["cmd"].get<std::string>());
  env["payload"] = payload;
  // A null stem counts as absent and is left out.
  if (command.contains("stem") && !command["stem"].is_null()) env["stem"] = command["stem"];
  // Lets the worker compare its own hash of the patches; send_request logs a warning when the
  // reply reports a mismatch.
  if (payload.contains("patches")) env["canonical_patch_hash"] = patchspec::patch_hash(payload["patches"]);
  return env;
}

Budgets budgets() {
  std::lock_guard<std::mutex> lk(budgets_mu);
  return current_budgets;
}
void set_budgets(const Budgets& b) {
  std::lock_guard<std::mutex> lk(budgets_mu);
  current_budgets = b;
}

const std::vector<std::string> INPUT_ERROR_CODES = {"script_needs_input", "script_input_timeout"};
const std::vector<std::string> ERROR_CODES = {
    "script_entry_missing",     "output_folder_read_only", "interpreter_cache_denied", "explicit_python_unusable",
    "project_python_unusable",  "engine_files_incomplete", "import_folder_unreadable", "import_folder_abi_mismatch",
    "write_outside_roots",      "export_raster_too_large"};
// Codes for which offer_missing_input looks for a working-directory hint, provided no missing-data
// payload was found.
const std::vector<std::string> HINT_CODES = {"no_figures_captured", "no_figures_captured_silent", "script_exited",
                                             "script_error"};
const std::vector<std::string> INSTALL_ROUTES = {"installable", "unresolvable", "stdlib_missing",
                                                 "unsupported_platform"};

// -------------------------------------------------------------- WorkerError

WorkerError::WorkerError(const std::string& message, std::string traceback, const std::string& code,
                         std::string module_, std::string script, Json extra_)
    : Error(code, message, 500),
      traceback_text(std::move(traceback)),
      module(std::move(module_)),
      script_name(std::move(script)),
      extra(extra_.is_object() ? std::move(extra_) : Json::object()) {}

// -------------------------------------------------------------- exit report

Json ExitReport::to_json() const {
  // Writes all three keys each time, with null for an unknown code or signal, so a reader need not
  // test for their presence.
  Json j = Json::object();
  j["code"] = code ? Json(*code) : Json(nullptr);
  j["signal"] = signal ? Json(*signal) : Json(nullptr);
  j["lingered"] = lingered;
  return j;
}

// Learns how the child ended. It waits up to `grace` seconds, then kills the process tree and
// waits as long again, so a call can take about twice the grace: 0.5 means up to 500 ms before the
// kill and 500 ms after it. Returns nullopt when there is no process.
std::optional<ExitReport> exit_report(core::Process& process, double grace) {
  if (process.pid() <= 0) return std::nullopt;
  auto ms = std::chrono::milliseconds(static_cast<long long>(grace * 1000));
  ExitReport r;
  std::optional<int> status;
  try {
    status = process.exited() ? process.status() : process.wait_for(ms);
    if (!status) {
      // Records that the kill came from here; otherwise the SIGKILL in the status would look like
      // someone else's.
      r.lingered = true;
      process.signal_tree(SIGKILL);
      status = process.wait_for(ms);
    }
  } catch (...) {
    // A failing wait must not hide the error being reported, so what is known so far is returned.
    return r;
  }
  if (!status) return r;
  // A negative status stands for a signal: -11 becomes signal 11, while 0 and above are exit
  // codes.
  if (*status < 0) r.signal = -*status;
  else r.code = *status;
  return r;
}

namespace {
// Texts by exit code. Windows codes are keyed by their signed 32-bit value, to which describe_exit
// converts before it looks them up.
const std::map<long long, std::string>& exit_explanations() {
  static const std::map<long long, std::string> m = {
      {0, "自己以退出码 0 结束了。渲染进程不该主动退出：多半是脚本或它 import 的库调用了 sys.exit() / os._exit()，或者把 stdout 关掉了"},
      {1, "退出码 1：Python 层的致命错误，或进程被外部终止；原因看下面的输出"},
      {-1073741819, "access violation（0xC0000005）：某个 C 扩展或 DLL 越界。常见于 Conda 与 pip 混装之后 numpy / Pillow / freetype 的 DLL 版本对不上"},
      {-1073740791, "0xC0000409：栈缓冲区越界或 abort()（C 扩展的断言失败常报这个）"},
      {-1073741515, "0xC0000135：找不到某个 DLL（环境没激活时 Conda 的 Library\\bin 不在搜索路径上）"},
      {-1073741502, "0xC0000142：某个 DLL 初始化失败"},
      {-1073740940, "0xC0000374：堆损坏（C 扩展写坏了内存）"},
      {-1073741571, "0xC00000FD：栈溢出（递归过深，或某个 C 扩展用光了栈）"},
      {-1073741510, "0xC000013A：收到 Ctrl+C / 控制台被关闭"},
  };
  return m;
}
const std::map<long long, std::string>& signal_explanations() {
  static const std::map<long long, std::string> m = {
      {6, "SIGABRT：C 库或扩展主动中止（断言失败、两份 OpenMP 运行时）"},
      {9, "SIGKILL：被系统或别的进程杀掉（内存不足时 OOM killer 最常见）"},
      {11, "SIGSEGV：某个 C 扩展或动态库越界"},
      {15, "SIGTERM：被别的进程终止"},
  };
  return m;
}
}  // namespace

// Turns a report into text for the user. A lingering process is handled first, because its signal
// is merely the kill sent by exit_report.
std::string describe_exit(const std::optional<ExitReport>& report, bool windows) {
  if (!report) return "退出状态未知";
  if (report->lingered) return "关掉了协议管道但没有退出，已被终止（脚本或它调用的库关掉了 stdout？）";
  if (report->code) {
    long long c = *report->code;
    // Folds an unsigned 32-bit code into the signed form of the table: 3221225477 - 4294967296 =
    // -1073741819, the key for 0xC0000005.
    if (c >= 2147483648LL) c -= 4294967296LL;
    auto it = exit_explanations().find(c);
    if (it != exit_explanations().end()) return it->second;
    // Code 3 has this meaning on Windows alone, so it is kept out of the shared table.
    if (windows && c == 3)
      return "abort()：C 库或扩展主动中止（典型：两份 libiomp5md.dll 的 OMP Error #15、断言失败；Windows 上经 C "
             "运行时信号路径转发的段错误也走到这里）";
    return "退出码 " + std::to_string(c);
  }
  if (report->signal) {
    auto it = signal_explanations().find(*report->signal);
    if (it != signal_explanations().end()) return it->second;
    return "被信号 " + std::to_string(*report->signal) + " 终止";
  }
  return "退出状态未知";
}

// Tells a crash or exit of the process itself from a kill by someone else. Signal 11 gives true;
// signals 9 and 15 give false, as does code 1 on Windows, where an outside termination can look
// the same. An unknown ending gives false.
bool exited_on_its_own(const std::optional<ExitReport>& report, bool windows) {
  if (!report || report->lingered) return false;
  if (report->signal) return *report->signal != 9 && *report->signal != 15;
  if (report->code) return !(windows && *report->code == 1);
  return false;
}

std::string session_dead_message(const std::optional<ExitReport>& report, const std::string& tail,
                                 const std::string& log_path) {
  // describe_exit supplies the cause. Output of nothing but whitespace counts as none, and then
  // the message says that the log is empty for this run.
  std::string msg = "渲染进程退出了：" + describe_exit(report) + "。会话已作废，下一次操作会重建。";
  if (!core::trim(tail).empty()) msg += " 它最后的输出在下面（完整日志：" + log_path + "）。";
  else
    msg += " 它退出前没有留下任何输出（worker.log 这一代是空的：" + log_path +
           "）——这通常是进程级崩溃，不是脚本抛的异常。";
  return msg;
}

// ------------------------------------------------------------- session log

fs::path engine_cache_dir() { return config::data_dir() / "cache" / "engine"; }

// The log is appended to across sessions, so its present size marks where the new session's output
// begins. Call it before the child can write. A missing log gives 0.
long long start_log_generation(const fs::path& log_path) {
  std::error_code ec;
  long long size = 0;
  auto s = fs::file_size(log_path, ec);
  if (!ec) size = static_cast<long long>(s);
  try {
    // A marker that cannot be written is tolerated, since the caller still gets the offset as
    // return value.
    atomicio::write_bytes(log_path.parent_path() / LOG_GENERATION_FILE, std::to_string(size));
  } catch (...) {
  }
  return size;
}

// Reads the marker back for callers that have no worker object. An unusable marker gives 0, which
// means the whole log.
long long log_generation_start(const fs::path& log_path) {
  auto text = atomicio::try_read_file(log_path.parent_path() / LOG_GENERATION_FILE);
  if (!text) return 0;
  std::string t = core::trim(*text);
  // At most 18 digits are accepted, which fit in a long long, so stoll below cannot overflow.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 18) return 0;
  long long v = std::stoll(t);
  std::error_code ec;
  auto size = fs::file_size(log_path, ec);
  // An offset past the end no longer belongs to this file, for instance after the log was cut, so
  // reading starts from 0.
  if (ec || static_cast<unsigned long long>(v) > size) return 0;
  return v;
}

namespace {
// Expects resolved paths. The separator after the prefix is checked as well: with root /a/out, the
// path /a/out2/x has '2' there and is refused. The root itself is not inside, and an empty root
// contains nothing.
bool strictly_inside(const fs::path& real, const fs::path& root_real) {
  std::string r = root_real.string(), p = real.string();
  if (r.empty()) return false;
  if (r.back() == '/') r.pop_back();
  return p.size() > r.size() + 1 && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}
// Resolves links and "..", also for a path whose tail does not exist yet. An empty result means
// failure, which callers treat as outside.
fs::path real_of(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? fs::path() : r;
}
}  // namespace

// Gives the resolved path of a log if it lies below root, or below the engine cache folder when no
// root is given. Otherwise nullopt.
std::optional<fs::path> contained_log(const fs::path& path, const std::optional<fs::path>& root) {
  fs::path real = real_of(path);
  fs::path root_real = real_of(root ? *root : engine_cache_dir());
  if (real.empty() || root_real.empty() || !strictly_inside(real, root_real)) return std::nullopt;
  return real;
}

// A log that is missing or outside the engine cache counts as size 0, so for such a log read_reply
// sees no growth.
long long log_size(const fs::path& path) {
  auto c = contained_log(path);
  if (!c) return 0;
  std::error_code ec;
  auto s = fs::file_size(*c, ec);
  return ec ? 0 : static_cast<long long>(s);
}

// Makes arbitrary bytes valid UTF-8 by putting U+FFFD in place of each byte that starts no valid
// sequence.
std::string utf8_replace(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  size_t i = 0;
  const char* rep = "\xEF\xBF\xBD";
  while (i < b.size()) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    // The lead byte gives the length: 0xE4 >> 4 is 14, so three bytes. A stray continuation byte
    // such as 0x80 matches no pattern and gets 0, which means invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= b.size();
    if (ok && len > 1) {
      for (size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(b[i + k]) & 0xC0) != 0x80) ok = false;
      // The bit patterns alone would accept overlong forms such as C0 80, so the whole sequence is
      // validated too.
      if (ok) ok = core::is_valid_utf8(b.substr(i, len));
    }
    if (ok) {
      out.append(b.substr(i, len));
      i += len;
    } else {
      out += rep;
      // Moves on by a single byte, so a good character after a broken lead survives: E4 41 becomes
      // U+FFFD followed by 'A'.
      ++i;
    }
  }
  return out;
}

// Returns up to the last n lines written since offset, joined by newlines. A log that cannot be
// opened or lies outside the cache gives an empty string, so error paths can call this without a
// check.
std::string log_tail_from(const fs::path& path, long long offset, int n) {
  auto c = contained_log(path);
  if (!c) return "";
  int fd = ::open(c->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  std::string data;
  if (::lseek(fd, offset, SEEK_SET) == offset) {
    char buf[65536];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  std::string text = utf8_replace(data);
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) {
    // Drops the carriage return of Windows line ends, which getline leaves in place.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  // With 100 lines and n = 30 the copy starts at index 70; with fewer lines than n it starts at 0.
  size_t start = lines.size() > static_cast<size_t>(n) ? lines.size() - n : 0;
  std::string out;
  for (size_t i = start; i < lines.size(); ++i) {
    if (i > start) out += "\n";
    out += lines[i];
  }
  return out;
}

// ------------------------------------------------------------ services

namespace {

// The closed set of kinds the default tex_clean_fact accepts from a worker's reply.
const std::vector<std::string> TEX_KINDS = {"command_missing", "package_missing", "compile_error", "unknown"};

}  // namespace

// Fallbacks that let the worker run without the rest of the application. Lookups that need other
// modules answer "nothing found"; interpreter, environment and folder choices do real work.
Services default_services() {
  Services s;
  s.resolve_for_worker = [](const std::string&, const std::string&, const Json& pinned) {
    // A pinned interpreter is taken without further checks and wins over the installed runtime.
    // Its source is "configured" unless the pin names another.
    if (pinned.is_object() && pinned.contains("python") && pinned["python"].is_string() &&
        !pinned["python"].get<std::string>().empty())
      return ResolvedInterpreter{pinned["python"].get<std::string>(), core::json_str(pinned, "source", "configured")};
    runtime::Status st = runtime::status();
    if (st.valid && st.python) return ResolvedInterpreter{*st.python, "bundled"};
    // Prefers the runtime's own code and hint when it can say what is broken; the general "no
    // Python" error comes last.
    if (!st.code.empty()) throw WorkerError(runtime::repair_hint(), "", st.code);
    throw WorkerError(
        "找不到装有 matplotlib 的 Python。可在设置里让 Quorvel 自动装一个，或指定你已有的解释器（环境变量 "
        "QUORVEL_WORKER_PYTHON 同样有效）。",
        "", "no_worker_python");
  };
  s.worker_env = [](const std::string& python, const std::string& source, const std::optional<Environment>& base) {
    // The source chosen by resolve_for_worker decides the environment, so "bundled" must be
    // spelled alike in both places.
    if (source == "bundled") return std::optional<Environment>(runtime::child_env(base));
    return runtime::owned_env(python, base);
  };
  s.launch_env = [](const std::string&, const std::optional<Environment>& child, bool) { return child; };
  s.workdir_mode = [](const std::string&, const std::string&) { return std::string(execspec::CWD_SANDBOX); };
  s.remap_snapshot = [](const std::string&) { return std::make_pair(0LL, Json::array()); };
  s.forget_python_verdict = [](const std::string&) {};
  // A replacement must call f before it returns: ensure_built sends its request inside f and reads
  // the reply afterwards.
  s.serving_inputs = [](WorkerSession&, const std::function<void()>& f) { f(); };
  s.inputs_finished = [](WorkerSession&, const Json&) {};
  s.tex_classify = [](const std::string&) -> std::optional<Json> { return std::nullopt; };
  s.tex_clean_fact = [](const Json& fact) -> std::optional<Json> {
    if (!fact.is_object() || !in(TEX_KINDS, core::json_str(fact, "kind"))) return std::nullopt;
    // Copies just the kind, so nothing else from the worker's object reaches the error.
    Json c = Json::object();
    c["kind"] = fact["kind"];
    return c;
  };
  // The more specific codes need their detail: package_missing with a file gives
  // tex_package_missing, without one it falls to tex_failed.
  s.tex_code_for = [](const Json& fact) -> std::string {
    std::string kind = core::json_str(fact, "kind");
    if (kind == "command_missing") return "tex_command_missing";
    if (kind == "package_missing" && !core::json_str(fact, "file").empty()) return "tex_package_missing";
    if (kind == "compile_error" && !core::json_str(fact, "line").empty()) return "tex_compile_failed";
    return "tex_failed";
  };
  s.project_token = [](const std::string&, const std::string&, const std::string&,
                       const std::string&) -> std::optional<std::string> { return std::nullopt; };
  s.note_unreadable_module = [](const std::string&, const std::string&) {};
  s.mappable_to_distribution = [](const std::string&) { return false; };
  s.host_stdlib = []() -> const std::set<std::string>& { return empty_set(); };
  s.missing_input_payload = [](const std::string&, const std::string&, const Json&,
                               const std::string&) -> std::optional<Json> { return std::nullopt; };
  s.native_miss = [](const std::string&, const std::string&, const Json&) -> std::optional<Json> {
    return std::nullopt;
  };
  s.probe_hint = [](const std::string&, const std::string&, const Json&,
                    const std::optional<std::set<std::string>>&) -> std::optional<Json> { return std::nullopt; };
  s.session_folder = [](const std::string& project, const std::string& script) {
    // The same project and script lead to the same folder each time. The NUL between them keeps
    // pairs such as "ab" + "c" and "a" + "bc" apart, and 16 hex digits of the hash keep the name
    // short.
    return engine_cache_dir() / ("s-" + core::sha256_hex(project + std::string(1, '\0') + script).substr(0, 16));
  };
  // The worker script is expected beside the running executable.
  s.worker_script = []() { return fs::path(core::self_executable()).parent_path() / "worker.py"; };
  return s;
}

// Creates the default table on first use. The reference stays valid after the lock is released,
// because set_services keeps replaced tables instead of freeing them.
const Services& services() {
  std::lock_guard<std::mutex> lk(services_mu);
  if (!current_services) current_services = std::make_shared<const Services>(default_services());
  return *current_services;
}

// Starts from the defaults and takes over the functions that are set, so callers can call each
// entry without testing it for empty.
void set_services(const Services& s) {
  Services merged = default_services();
// Each replaceable entry must be listed below; a new Services field left out here would silently
// keep its default.
#define QV_TAKE(f) \
  if (s.f) merged.f = s.f;
  QV_TAKE(resolve_for_worker) QV_TAKE(worker_env) QV_TAKE(launch_env) QV_TAKE(workdir_mode) QV_TAKE(remap_snapshot)
  QV_TAKE(forget_python_verdict) QV_TAKE(serving_inputs) QV_TAKE(inputs_finished) QV_TAKE(tex_classify)
  QV_TAKE(tex_clean_fact) QV_TAKE(tex_code_for) QV_TAKE(project_token)
  QV_TAKE(note_unreadable_module) QV_TAKE(mappable_to_distribution) QV_TAKE(host_stdlib)
  QV_TAKE(missing_input_payload) QV_TAKE(native_miss) QV_TAKE(probe_hint) QV_TAKE(session_folder)
  QV_TAKE(worker_script)
#undef QV_TAKE
  std::lock_guard<std::mutex> lk(services_mu);
  // Old service sets stay alive: a caller may still hold a reference.
  static std::vector<std::shared_ptr<const Services>> retired;
  if (current_services) retired.push_back(current_services);
  current_services = std::make_shared<const Services>(std::move(merged));
}

// --------------------------------------------------------- classification

std::string missing_module(const std::string& text) {
  // The back-reference demands the same quote on both sides. The first match in the text is the
  // one that counts.
  static const std::regex re(R"(No module named (['"])([\w.]+)\1)");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return "";
  std::string name = m[2].str();
  // A dotted name such as 'pkg.sub' gives an empty result, which callers read as "no missing
  // module".
  if (name.find('.') != std::string::npos) return "";
  return name;
}

// Reads the _ENGINE_MODULES list out of Python source without running Python. It accepts a
// bracketed list of plain string literals, such as ("alpha", "beta"), and returns an empty set for
// anything else rather than a partial list.
std::set<std::string> engine_module_names_in(const std::string& source) {
  std::set<std::string> out;
  std::stringstream ss(source);
  std::string line;
  std::string literal;
  bool collecting = false;
  while (std::getline(ss, line)) {
    if (!collecting) {
      static const std::regex head(R"(^_ENGINE_MODULES\s*=\s*(.*)$)");
      std::smatch m;
      if (!std::regex_match(line, m, head)) continue;
      literal = m[1].str();
      collecting = true;
    } else {
      // Lines are joined until the brackets balance, which allows a list spread over several
      // lines.
      literal += "\n" + line;
    }
    // A bracketed literal is complete when its brackets balance outside strings.
    int depth = 0;
    // Each round scans the collected text from its beginning, so depth and quote state start
    // afresh.
    char quote = 0;
    bool any = false;
    for (char c : literal) {
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '(' || c == '[' || c == '{') {
        ++depth;
        any = true;
      } else if (c == ')' || c == ']' || c == '}') {
        --depth;
      } else if (c == '#') {
        break;
      }
    }
    if (any && depth == 0) break;
    // Without a bracket on the assignment line the value is not a literal list, for example a call
    // result bound to a name.
    if (!any) return {};
  }
  if (!collecting) return {};
  static const std::regex item(R"(\s*(['"])([^'"\\]*)\1\s*,?)");
  std::string body = core::trim(literal);
  auto hash = body.find('#');
  if (hash != std::string::npos) body = core::trim(body.substr(0, hash));
  if (body.size() < 2) return {};
  char open = body.front(), close = body.back();
  if (!((open == '(' && close == ')') || (open == '[' && close == ']') || (open == '{' && close == '}'))) return {};
  std::string inner = body.substr(1, body.size() - 2);
  auto it = std::sregex_iterator(inner.begin(), inner.end(), item);
  size_t consumed = 0;
  for (; it != std::sregex_iterator(); ++it) {
    // Each item must begin where the previous one ended. In `x, "a"` the first match starts at 2
    // instead of 0, so the list is refused.
    if (static_cast<size_t>(it->position()) != consumed) return {};
    consumed += it->length();
    out.insert((*it)[2].str());
  }
  // Text left over after the last item, such as a bare name, also refuses the list.
  if (!core::trim(inner.substr(consumed)).empty()) return {};
  return out;
}

// Read once and kept for the life of the process. A worker_script set through set_services counts
// only if it is in place before the first call.
const std::set<std::string>& engine_module_names() {
  static const std::set<std::string> names = [] {
    auto text = atomicio::try_read_file(services().worker_script());
    if (!text) return std::set<std::string>{};
    return engine_module_names_in(*text);
  }();
  return names;
}

// Finds a missing module that belongs to the engine itself. The name must be in the engine's list
// and a frame of load_engine_modules in bridgeboot.py must stand above the line; a user script
// importing a like-named module is therefore not reported as a broken installation.
std::string missing_engine_module(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) lines.push_back(l);
  static const std::regex miss(R"(No module named (['"])([\w.]+)\1)");
  static const std::regex frame(R"re(^\s*File "(.*)", line \d+, in (.+?)\s*$)re");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_search(lines[i], m, miss)) continue;
    // A missing-module line counts only below the loader's own frame.
    std::string name = missing_module(lines[i]);
    if (name.empty() || !engine_module_names().count(name)) continue;
    for (size_t j = 0; j < i; ++j) {
      std::smatch f;
      if (!std::regex_match(lines[j], f, frame)) continue;
      std::string path = f[1].str();
      // Cuts at either kind of slash, as tracebacks from Windows use backslashes.
      auto cut = path.find_last_of("/\\");
      std::string file = cut == std::string::npos ? path : path.substr(cut + 1);
      if (file == "bridgeboot.py" && f[2].str() == "load_engine_modules") return name;
    }
  }
  return "";
}

// Accepts a plain ASCII identifier of up to 100 characters and returns "" for the rest: "numpy"
// passes, "3d" and "a.b" do not.
std::string structured_missing_module(const Json& value) {
  if (!value.is_string()) return "";
  std::string s = value.get<std::string>();
  if (s.empty() || s.size() > 100 || std::isdigit(static_cast<unsigned char>(s[0]))) return "";
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_') || c >= 0x80) return "";
  return s;
}

// Returns whether a dependency is missing and its name. The flag can be true with an empty name,
// when the worker reports the fact but gives no usable name.
std::pair<bool, std::string> structured_missing_dependency(const Json& fields) {
  if (!fields.is_object()) return {false, ""};
  std::string name = fields.contains("missing_module") ? structured_missing_module(fields["missing_module"]) : "";
  bool flag = fields.contains("missing_dependency") && fields["missing_dependency"].is_boolean() &&
              fields["missing_dependency"].get<bool>();
  return {!name.empty() || flag, name};
}

// Says why a module cannot come from a package: "fcntl" on Windows and "winreg" elsewhere belong
// to the other platform, and a name in host_stdlib should have come with Python. An empty result
// means an ordinary package. The platform test goes first, so its answer wins if both apply.
std::string stdlib_install_route(const std::string& module, bool windows) {
  static const std::set<std::string> posix = {"pwd", "grp", "fcntl", "termios"};
  static const std::set<std::string> nt = {"winreg", "msvcrt", "_winapi"};
  if ((windows && posix.count(module)) || (!windows && nt.count(module))) return "unsupported_platform";
  if (services().host_stdlib().count(module)) return "stdlib_missing";
  return "";
}

// An "unresolvable" route is not blocked here; just the two standard-library cases are.
bool install_offer_blocked(const std::string& route) {
  return route == "stdlib_missing" || route == "unsupported_platform";
}

// Chooses the text by route. An empty name comes first, since the other texts are built around the
// name.
std::string missing_dependency_message(const std::string& m, const std::string& route) {
  if (m.empty())
    return "脚本用到的某个依赖包在当前渲染环境里没有（这次运行含敏感参数，不显示包名）。可以在设置 → 诊断 → "
           "技术详情里改用装齐了依赖的 Python / Conda 环境。";
  if (route == "unsupported_platform") return m + " 是其他系统专用的 Python 标准库，这个脚本无法在当前系统运行。";
  if (route == "stdlib_missing")
    return m + " 是 Python 自带的标准库，但当前渲染环境里没有它（装不了）。请在设置 → 诊断 → 技术详情里改用一个带有 " + m +
           " 的 Python / Conda 环境。";
  if (route == "unresolvable")
    return "Quorvel 装不了 " + m + "（找不到对应的安装包）。请在设置 → 诊断 → 技术详情里改用一个装了 " + m +
           " 的 Python / Conda 环境。";
  return "脚本用到的 " + m +
         " 在当前渲染环境里没有。能装的话可以在这张图的提示里装上，也可以在设置 → 诊断 → 技术详情里改用你自己装了 " + m +
         " 的 Python / Conda 环境。";
}

namespace {

// Builds the error with its install route. Without a name there is nothing to look up, so module
// and route stay empty.
WorkerError missing_dependency_error(const std::string& module, const std::string& traceback) {
  if (module.empty()) return WorkerError(missing_dependency_message(""), traceback, "missing_dependency");
  std::string route = stdlib_install_route(module);
  WorkerError e(missing_dependency_message(module, route), traceback, "missing_dependency", module);
  e.install_route = route;
  return e;
}

// Accepts short display text: not empty, within max_chars, without control characters and without
// the banned ones. Over-long text is refused, not shortened.
bool clean_text(const std::string& s, size_t max_chars, const std::string& banned) {
  if (s.empty() || core::utf8_prefix(s, max_chars) != s) return false;
  for (unsigned char c : s)
    if (c < 32 || banned.find(static_cast<char>(c)) != std::string::npos) return false;
  return true;
}

// Checks each part of a dotted name: "a.b1" passes, while "a..b" and "a.1b" fail. getline yields
// no empty part after a final dot, so "a." is caught by the last line.
bool valid_module_name(const std::string& s) {
  if (s.empty() || s.size() > 200) return false;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, '.')) {
    if (part.empty() || std::isdigit(static_cast<unsigned char>(part[0]))) return false;
    for (unsigned char c : part)
      if (!(std::isalnum(c) || c == '_')) return false;
  }
  return s.back() != '.';
}

// Normalises the path so that different spellings of a project share one key. An empty project
// stays empty.
std::string project_key(const std::string& project) {
  return project.empty() ? "" : config::normal_path(fs::absolute(project).string());
}

std::string env_key(const std::string& python) {
  return python.empty() ? "" : config::normal_path(fs::absolute(python).string());
}

std::mutex installs_mu;
// Triples of project, interpreter and module that were installed because a folder could not be
// read. Guarded by installs_mu.
std::set<std::tuple<std::string, std::string, std::string>> unreadable_installs;

// The text is classified first; the worker's structured `tex` object is consulted when that finds
// nothing, and then passes through tex_clean_fact.
std::optional<WorkerError> tex_error(const std::string& message, const std::string& traceback, const Json& err) {
  const Services& s = services();
  std::optional<Json> fact = s.tex_classify(message + "\n" + traceback);
  if (!fact && err.is_object() && err.contains("tex") && err["tex"].is_object()) fact = s.tex_clean_fact(err["tex"]);
  if (!fact) return std::nullopt;
  Json extra = Json::object();
  extra["tex"] = *fact;
  return WorkerError(message, traceback, s.tex_code_for(*fact), "", "", extra);
}

}  // namespace

// Builds the error for an import folder made for another Python version. Folder, abi and current
// must all pass the text check, otherwise there is no error of this kind and the next classifier
// gets its turn.
std::optional<WorkerError> foreign_abi_error(const std::string& message, const std::string& traceback,
                                             const Json& extra, const std::string& project) {
  if (!extra.is_object() || !extra.contains("foreign_abi_folder") || !extra["foreign_abi_folder"].is_object())
    return std::nullopt;
  const Json& f = extra["foreign_abi_folder"];
  std::string folder = core::json_str(f, "folder"), abi = core::json_str(f, "abi"), cur = core::json_str(f, "current");
  if (!clean_text(folder, 120, "\\") || !clean_text(abi, 24, "\\") || !clean_text(cur, 12, "\\")) return std::nullopt;
  Json fact = Json::object();
  fact["folder"] = folder;
  fact["abi"] = abi;
  fact["current"] = cur;
  std::string module = core::json_str(f, "module");
  // A bad module name is left out without discarding the rest of the fact.
  if (valid_module_name(module)) fact["module"] = module;
  if (extra.contains("foreign_abi_folder_private") && extra["foreign_abi_folder_private"].is_object()) {
    // The private path is handed to project_token and is not copied into the fact; the error
    // carries a token in its place.
    std::string path = core::json_str(extra["foreign_abi_folder_private"], "path");
    if (auto tok = services().project_token(project, "ignore", path, "")) fact["ignore_token"] = *tok;
  }
  Json x = Json::object();
  x["foreign_abi_folder"] = fact;
  return WorkerError(message, traceback, "import_folder_abi_mismatch", "", "", x);
}

// Handles an import folder that cannot be read. If the module can be installed and no such install
// is recorded for this project and interpreter, the result is a missing_dependency error that
// carries the folder fact. After a recorded install the same failure becomes
// import_folder_unreadable, so the user is not offered the same install again.
std::optional<WorkerError> unreadable_folder_error(const std::string& message, const std::string& traceback,
                                                   const Json& extra, const std::string& project,
                                                   const std::string& python) {
  if (!extra.is_object() || !extra.contains("unreadable_folder") || !extra["unreadable_folder"].is_object())
    return std::nullopt;
  const Json& f = extra["unreadable_folder"];
  std::string folder = core::json_str(f, "folder");
  // The name must be a single path component. The explicit length 5 keeps the NUL in the character
  // set; a plain literal would end before it.
  if (folder.empty() || core::utf8_prefix(folder, 120) != folder ||
      folder.find_first_of(std::string("/\\\r\n\0", 5)) != std::string::npos)
    return std::nullopt;
  Json fact = Json::object();
  fact["folder"] = folder;
  if (extra.contains("unreadable_folder_private") && extra["unreadable_folder_private"].is_object()) {
    const Json& p = extra["unreadable_folder_private"];
    if (auto tok = services().project_token(project, "repair", core::json_str(p, "path"), core::json_str(p, "file")))
      fact["repair_token"] = *tok;
  }
  std::string module = f.contains("module") ? structured_missing_module(f["module"]) : "";
  if (!module.empty()) {
    bool recorded;
    {
      // The lock covers just the lookup, so the service calls below run without it.
      std::lock_guard<std::mutex> lk(installs_mu);
      recorded = unreadable_installs.count({project_key(project), env_key(python), module}) > 0;
    }
    if (!recorded && services().mappable_to_distribution(module)) {
      WorkerError e = missing_dependency_error(module, traceback);
      Json with = fact;
      with["module"] = module;
      // The folder fact travels with the install offer, including a repair token if there is one.
      e.extra["unreadable_folder"] = with;
      return e;
    }
    services().note_unreadable_module(project, module);
    fact["module"] = module;
  }
  Json x = Json::object();
  x["unreadable_folder"] = fact;
  return WorkerError(message, traceback, "import_folder_unreadable", "", "", x);
}

// Call it after an install made for an unreadable folder; unreadable_folder_error then changes its
// answer for this triple.
void note_unreadable_install(const std::string& project, const std::string& module, const std::string& python) {
  if (module.empty()) return;
  std::lock_guard<std::mutex> lk(installs_mu);
  unreadable_installs.insert({project_key(project), env_key(python), module});
}

// Without a project all records go; with one, just those whose key matches. erase returns the next
// element, so the loop advances by itself in the other case.
void reset_unreadable_installs(const std::optional<std::string>& project) {
  std::lock_guard<std::mutex> lk(installs_mu);
  if (!project) {
    unreadable_installs.clear();
    return;
  }
  std::string key = project_key(*project);
  for (auto it = unreadable_installs.begin(); it != unreadable_installs.end();) {
    if (std::get<0>(*it) == key) it = unreadable_installs.erase(it);
    else ++it;
  }
}

// Picks the fields a recovery prompt may show, by error code. Fields are copied one by one rather
// than passing e.extra through, so new extras stay hidden until they are listed here. An unlisted
// code gives an empty object.
Json recovery_params(const WorkerError& e) {
  Json p = Json::object();
  const Json& x = e.extra;
  const std::string& code = e.code();
  if (in(INPUT_ERROR_CODES, code)) {
    p["prompt"] = core::json_str(x, "prompt");
    static const std::vector<std::string> kinds = {"input", "readline", "read", "getpass"};
    std::string reason = core::json_str(x, "reason");
    if (!reason.empty()) p["reason"] = reason;  // the broker's closed set is checked by the broker
    std::string kind = core::json_str(x, "input_kind");
    // An unknown input kind is dropped, while the prompt is still sent.
    if (in(kinds, kind)) p["input_kind"] = kind;
  } else if (code.rfind("tex_", 0) == 0) {
    if (x.contains("tex") && x["tex"].is_object())
      for (const char* k : {"command", "file", "line"})
        if (x["tex"].contains(k) && x["tex"][k].is_string()) p[k] = x["tex"][k];
  } else if (code == "import_folder_abi_mismatch") {
    if (x.contains("foreign_abi_folder") && x["foreign_abi_folder"].is_object()) {
      const Json& f = x["foreign_abi_folder"];
      for (const char* k : {"folder", "abi", "current"}) p[k] = core::json_str(f, k);
      if (f.contains("ignore_token")) p["ignore_token"] = core::json_str(f, "ignore_token");
    }
  } else if (code == "import_folder_unreadable") {
    if (x.contains("unreadable_folder") && x["unreadable_folder"].is_object()) {
      const Json& f = x["unreadable_folder"];
      p["folder"] = core::json_str(f, "folder");
      if (f.contains("repair_token")) p["repair_token"] = core::json_str(f, "repair_token");
    }
  } else if (code == "export_raster_too_large") {
    // Sizes stay numbers here, unlike argv_count below, which is sent as a string.
    for (const char* k : {"width", "height", "max_pixels"})
      if (x.contains(k) && x[k].is_number_integer()) p[k] = x[k].get<long long>();
  } else if (code == ARGUMENTS_ERROR_CODE) {
    // A count of zero is left out, just like a missing one.
    if (x.contains("argv_count") && x["argv_count"].is_number_integer() && x["argv_count"].get<long long>() != 0)
      p["argv_count"] = std::to_string(x["argv_count"].get<long long>());
    std::string kind = core::json_str(x, "parse_kind");
    if (!kind.empty()) p["parse_kind"] = kind;
  }
  return p;
}

// Keeps the last `limit` characters and tells whether something was cut. With limit 3, "abcdé" has
// 5 characters, 2 are skipped, and the result is "cdé" with true.
std::pair<std::string, bool> traceback_tail(const std::string& text, size_t limit) {
  std::string s = core::trim(text);
  if (s.empty()) return {"", false};
  size_t count = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++count;
  if (count <= limit) return {s, false};
  size_t skip = count - limit, seen = 0, i = 0;
  for (; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls on the
    // start of a character and never inside one.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == skip) break;
      ++seen;
    }
  }
  return {s.substr(i), true};
}

// Flattens the blocked operations into strings, for example "write, delete". Entries without an op
// are skipped, and malformed input gives empty strings and "false" instead of an error.
Json file_operation_blocked_params(const Json& extra) {
  std::string ops;
  if (extra.is_object() && extra.contains("operations") && extra["operations"].is_array())
    for (const auto& o : extra["operations"]) {
      std::string op = o.is_object() ? core::json_str(o, "op") : "";
      if (op.empty()) continue;
      if (!ops.empty()) ops += ", ";
      ops += op;
    }
  Json p = Json::object();
  p["operations"] = ops;
  p["required_execution"] = extra.is_object() ? core::json_str(extra, "required_execution") : "";
  bool adapter = extra.is_object() && extra.contains("adapter_available") && extra["adapter_available"].is_boolean() &&
                 extra["adapter_available"].get<bool>();
  p["adapter_available"] = adapter ? "true" : "false";
  return p;
}

// Collects paths the script failed to find and asks probe_hint which working folder would have
// held them. A file-not-found fact is added to the recorded misses as one more path.
std::optional<Json> workdir_hint_for(const std::string& script, const std::string& project, const Json& misses_in,
                                     const Json& enoent, const std::optional<std::set<std::string>>& kinds) {
  Json misses = misses_in.is_array() ? misses_in : Json::array();
  if (enoent.is_object()) {
    std::string name = core::json_str(enoent, "filename");
    if (name.empty()) name = core::json_str(enoent, "named");
    if (!name.empty()) {
      // The path as the script wrote it: absolute paths inside its working folder become relative again.
      std::string cwd = core::json_str(enoent, "cwd");
      std::string target = name;
      if (!cwd.empty() && fs::path(name).is_absolute()) {
        // With cwd /p/run, the file /p/run/data/a.csv becomes data/a.csv. /p/b.csv would become
        // ../b.csv, which begins with "..", so the absolute path is kept.
        fs::path rel = fs::path(name).lexically_relative(cwd);
        if (!rel.empty() && rel.begin()->string() != "..") target = rel.generic_string();
      }
      Json miss = Json::object();
      miss["kind"] = "path";
      miss["target"] = target;
      // The worker may have recorded the same miss already, and it should not be listed twice.
      if (std::find(misses.begin(), misses.end(), miss) == misses.end()) misses.push_back(miss);
    }
  }
  if (script.empty() || project.empty() || misses.empty()) return std::nullopt;
  try {
    // The hint is an extra: if it cannot be made, the error it belongs to must still reach the
    // user, so exceptions end here.
    return services().probe_hint(project, script, misses, kinds);
  } catch (const std::exception& e) {
    log::info(LOGGER, "脚本目录引导拼不出来（%s）: %s", log::plain("error"), script);
    return std::nullopt;
  }
}

namespace {

// The missing-data payload, then the working-directory hint.
void offer_missing_input(WorkerError& e, const std::string& script, const std::string& project) {
  // Codes that may be explained by missing data. HINT_CODES adds no others, but lacks
  // missing_input.
  static const std::vector<std::string> payload_codes = {"missing_input", "no_figures_captured",
                                                         "no_figures_captured_silent", "script_exited",
                                                         "script_error"};
  const std::string& code = e.code();
  if (in(payload_codes, code) && !script.empty() && !project.empty()) {
    std::optional<Json> fact;
    std::string channel = "open";
    bool skip = false;
    if (code == "missing_input") {
      if (e.extra.contains("missing_input")) fact = e.extra["missing_input"];
    } else if (code == "script_error") {
      channel = "native";
      // An ordinary script error gets a data prompt only if native_miss recognises a missing file
      // in it. Without that fact the payload step is skipped, and the folder hint below is still
      // tried.
      fact = services().native_miss(script, project, e.extra.value("enoent", Json(nullptr)));
      if (!fact) skip = true;
    }
    if (!skip) {
      try {
        if (auto p = services().missing_input_payload(script, project, fact ? *fact : Json(nullptr), channel))
          e.missing_input = *p;
      } catch (const std::exception&) {
        log::info(LOGGER, "数据找不到的弹窗载荷拼不出来（%s）: %s", log::plain("error"), script);
      }
    }
  }
  // The hint is the second choice and is skipped when a payload was found, so the user gets one
  // proposal.
  if (in(HINT_CODES, code) && !e.missing_input) {
    if (auto h = workdir_hint_for(script, project, e.extra.value("probe_misses", Json(nullptr)),
                                  e.extra.value("enoent", Json(nullptr))))
      e.workdir_hint = *h;
  }
}

// When no figure at all is known, "unknown stem" would mislead, so the error is replaced by one
// saying that the script drew nothing. The code depends on whether the script printed anything. A
// `known` that is not an array proves nothing and leaves the error alone.
void explain_empty_capture(WorkerError& e, const Json& known, const std::string& tail, const std::string& script) {
  if (e.code() != "unknown_stem" || !known.is_array() || !known.empty()) return;
  WorkerError n = core::trim(tail).empty()
                      ? WorkerError(script + " 跑完了，但没有产生任何图，也没有任何输出：没有留下 pyplot Figure。", "",
                                    "no_figures_captured_silent")
                      : WorkerError(script +
                                        " 跑完了，但没有产生任何图：没有留下 pyplot Figure。展开下面的输出看它自己说了什么——"
                                        "多半是数据文件没找到，或分析在画图之前就结束了。",
                                    tail, "no_figures_captured");
  // The assignment below replaces the whole error, so these fields must be carried over first.
  n.extra = e.extra;
  n.script_name = e.script_name;
  n.python_source = e.python_source;
  e = n;
}

// For argument errors the script's own output, such as its usage text, goes in front of the
// traceback. The search for the same text keeps it from being added twice.
void attach_script_output(WorkerError& e, const std::string& tail) {
  if (e.code() != ARGUMENTS_ERROR_CODE) return;
  std::string t = core::trim(tail);
  if (t.empty() || e.traceback_text.find(t) != std::string::npos) return;
  e.traceback_text = core::trim(t + "\n\n" + e.traceback_text);
}

// Steps 1 to 5 of the chain, shared by both paths.
std::optional<WorkerError> classify_known(const std::string& message, const std::string& traceback,
                                          const Json& err_obj, const std::string& project, const std::string& python,
                                          const std::string& python_source) {
  // The order decides the outcome. Missing engine files also read "No module named", so they must
  // be caught before the dependency test, which would offer an install. The two folder errors come
  // before it for the same reason: they explain why the import failed.
  std::string joined = message + "\n" + traceback;
  std::string engine = missing_engine_module(joined);
  if (!engine.empty()) {
    WorkerError e("Quorvel 的程序文件不完整（缺少 " + engine + "），请重新安装。", traceback, "engine_files_incomplete");
    e.engine_module = engine;
    return e;
  }
  if (auto t = tex_error(message, traceback, err_obj)) return t;
  if (auto a = foreign_abi_error(message, traceback, err_obj, project)) {
    a->python_source = python_source;
    return a;
  }
  if (auto u = unreadable_folder_error(message, traceback, err_obj, project, python)) {
    u->python_source = python_source;
    return u;
  }
  std::string name = missing_module(joined);
  auto [flag, structured] = structured_missing_dependency(err_obj);
  // A name found in the text wins over the structured one. The flag alone is enough for an error
  // without a name.
  if (name.empty()) name = structured;
  if (!name.empty() || flag) {
    WorkerError e = missing_dependency_error(name, traceback);
    e.python_source = python_source;
    return e;
  }
  return std::nullopt;
}

// Keeps the worker's additional fields, `known` and `enoent` among them, and drops the four that
// are handled separately or not needed.
Json extra_of(const Json& err_obj) {
  Json x = Json::object();
  if (!err_obj.is_object()) return x;
  for (const auto& [k, v] : err_obj.items())
    if (k != "code" && k != "retryable" && k != "message" && k != "traceback") x[k] = v;
  return x;
}

}  // namespace

// Runs the usual lookup on a throwaway error whose code allows it, so the offer is the same as for
// a real failure. Empty when nothing was found.
std::optional<Json> missing_input_offer(const std::string& script, const std::string& project) {
  WorkerError e("", "", "no_figures_captured");
  offer_missing_input(e, script, project);
  return e.missing_input;
}

// The order matters: explain_empty_capture can change the code, and offer_missing_input chooses by
// code.
void refine_worker_error(WorkerError& e, const Json& known, const std::string& tail, const std::string& project) {
  attach_script_output(e, tail);
  explain_empty_capture(e, known, tail, e.script_name);
  offer_missing_input(e, e.script_name, project);
}

WorkerError worker_error(const std::string& message, const std::string& code, const std::string& traceback,
                         const Json& extra, const std::string& project, const std::string& python) {
  // A recognised cause overrides the code passed in; that code is used only when the chain finds
  // nothing.
  if (auto k = classify_known(message, traceback, extra, project, python, "")) return *k;
  return WorkerError(message, traceback, code, "", "", extra.is_object() ? extra : Json::object());
}

// -------------------------------------------------------------- timings

void merge_timings(Json& reply, double queue_wait_ms, double total_ms) {
  if (!reply.contains("timings") || !reply["timings"].is_object()) reply["timings"] = Json::object();
  Json& t = reply["timings"];
  // A queue wait that is already in the reply is kept, whereas the total is overwritten with the
  // time measured here.
  if (!t.contains("queue_wait_ms")) t["queue_wait_ms"] = round3(queue_wait_ms);
  t["total_ms"] = round3(total_ms);
}

// Adds the cost of a build to the reply of the request that triggered it. Nothing happens when no
// build ran.
void fold_build_timings(Json& reply, const std::optional<Json>& build_reply) {
  if (!build_reply || !build_reply->is_object()) return;
  auto timings = build_reply->find("timings");
  if (timings == build_reply->end() || !timings->is_object()) return;
  const Json* build = &*timings;
  if (!reply.contains("timings") || !reply["timings"].is_object()) reply["timings"] = Json::object();
  Json& t = reply["timings"];
  for (const char* k : {"script_exec_ms", "script_build_ms"})
    if (build->contains(k)) t[k] = (*build)[k];
  // Stored under another name so that it does not overwrite the request's own total_ms.
  if (build->contains("total_ms")) t["build_total_ms"] = (*build)["total_ms"];
}

// The returned id is the handle for remove(). Ids count upwards and are not reused after a
// removal.
int ProgressListeners::add(Listener l) {
  std::lock_guard<std::mutex> lk(mu_);
  listeners_.emplace_back(next_, std::move(l));
  return next_++;
}

void ProgressListeners::remove(int id) {
  std::lock_guard<std::mutex> lk(mu_);
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(), [&](auto& p) { return p.first == id; }),
                   listeners_.end());
}

// Tells the listeners that the script has produced output, at most once per
// PROGRESS_EMIT_INTERVAL. Calls made too early are dropped, not queued.
void ProgressListeners::note_growth(double now) {
  std::vector<Listener> ls;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (listeners_.empty() || now - last_ < PROGRESS_EMIT_INTERVAL) return;
    last_ = now;
    // The list is copied and called without the mutex, so a listener may add or remove listeners.
    // One that is removed during a round can still get that round's call.
    for (auto& [id, l] : listeners_) ls.push_back(l);
  }
  for (auto& l : ls) {
    // A failing listener must affect neither the others nor the build being read.
    try {
      l(now);
    } catch (const std::exception& e) {
      log::debug(LOGGER, "build 进度回调失败: %s", e.what());
    } catch (...) {
      log::debug(LOGGER, "build 进度回调失败");
    }
  }
}

void ProgressListeners::note_growth() { note_growth(now_s()); }

// ---------------------------------------------------------- EngineWorker

WorkerSession::WorkerSession(const WorkerOptions& o)
    : script_name(o.script_name),
      figures_dir(o.figures_dir),
      entry(o.entry),
      artifact_source(o.artifact_source),
      write_roots(o.write_roots),
      run(o.run),
      execution_replaces_current(o.execution_replaces_current.value_or(!o.base_dir.has_value())),
      generation(o.generation) {}

WorkerSession::~WorkerSession() = default;

// Adds to the segment instead of replacing it: fingerprint_ms collects both the script hash and
// the remap snapshot. If f throws, nothing is added.
void WorkerSession::timed(const char* segment, const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  timings_ms[segment] += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Creates the folders and sets the paths that prepare_launch and the worker's constructor rely on,
// so it must run before both.
void WorkerSession::prepare_folders(const WorkerOptions& o) {
  const Services& svc = services();
  // 1. The session folder.
  if (artifact_source && !artifact_source->is_object())
    throw WorkerError("selected-artifact context must be an object", "", "artifact_source_unavailable");
  // A caller's base_dir wins over the folder derived from project and script.
  base = o.base_dir ? *o.base_dir : svc.session_folder(figures_dir, script_name);
  fs::create_directories(base);
  out_dir = base / "out";
  sandbox = base / "sandbox";
  export_dir = base / "export";
  log_path = base / "worker.log";
  for (const auto& d : {out_dir, sandbox, export_dir}) fs::create_directories(d);
  std::error_code ec;
  // Refreshes the folder's time as a sign of use; touch() repeats this later. A failure is
  // ignored, since the session works without it.
  fs::last_write_time(base, fs::file_time_type::clock::now(), ec);
  // 2. Records.
  timed("fingerprint_ms", [&] {
    std::string rel;
    try {
      rel = figcapture::normalize_relative_script(Json(script_name));
    } catch (...) {
      rel = script_name;
    }
    auto bytes = atomicio::try_read_file(fs::path(figures_dir) / rel);
    // An unreadable script gets an empty hash instead of failing here; the run itself will report
    // the problem.
    script_sha1 = bytes ? core::sha1_hex(*bytes) : "";
  });
  last_used = wall_s();
}

// Gathers what is needed to start the process and records it in spec. The interpreter comes first,
// because environment, runtime arguments and spec depend on it.
WorkerLaunch WorkerSession::prepare_launch(const WorkerOptions& o) {
  const Services& svc = services();
  WorkerLaunch l;
  // 4. The interpreter.
  ResolvedInterpreter ri;
  timed("resolve_python_ms", [&] { ri = svc.resolve_for_worker(figures_dir, script_name, o.pinned); });
  python = ri.python;
  python_source = ri.source;
  // 7. Child environment and runtime arguments.
  l.bundled = python_source == "bundled";
  // Asked twice on purpose: without a base for the environment the child starts with, and with an
  // empty base for just the variables the service adds. The smaller set goes into spec.
  l.child = svc.worker_env(python, python_source, std::nullopt);
  l.delta = svc.worker_env(python, python_source, Environment{});
  std::vector<std::string> runtime_args = runtime::worker_args(l.bundled);
  // 8. Remap rules.
  Json rules = Json::array();
  timed("fingerprint_ms", [&] {
    // Generation and rules come from one snapshot, so the stored number belongs to exactly these
    // rules.
    auto snap = svc.remap_snapshot(figures_dir);
    remap_generation = snap.first;
    rules = snap.second;
  });
  // 9. The execution description.
  execspec::SafeArgs a;
  a.interpreter = python;
  a.sandbox = sandbox.string();
  a.env = l.delta;
  a.cwd_mode = svc.workdir_mode(figures_dir, script_name);
  a.input_remap = rules;
  a.write_roots = write_roots;
  auto kw = execspec::run_kwargs(run);
  a.argv = kw.argv;
  a.run_config = kw.run_config;
  spec.emplace(execspec::safe_spec(script_name, figures_dir, entry, a));
  l.argv = execspec::worker_argv(*spec, svc.worker_script().string(), out_dir.string(), runtime_args);
  return l;
}

// Either leaves a running child with a reader on its stdout, or throws after closing the log. No
// message is exchanged yet; a child that dies at once is noticed at the first request.
EngineWorker::EngineWorker(WorkerOptions o) : WorkerSession(o) {
  const Services& svc = services();
  // 1, 2. Folders and records.
  prepare_folders(o);
  last_touch_ = wall_s();
  // 3. A new log generation.
  log_offset_ = start_log_generation(log_path);
  log_fd_ = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log_fd_ < 0) throw std::system_error(errno, std::generic_category(), "worker.log");
  try {
    // 4 to 9. Interpreter, environment, description, command line.
    WorkerLaunch l = prepare_launch(o);
    // 10.
    log::info(LOGGER, "worker 启动: %s（entry=%s，解释器来源=%s）", script_name, entry, log::plain(python_source));
    // 11, 12. Launch.
    core::SpawnOptions so;
    timed("spawn_ms", [&] {
      so.env = svc.launch_env(python, l.child, l.bundled);
      so.argv = l.argv;
      so.stdin_mode = core::Stdio::Pipe;
      so.stdout_mode = core::Stdio::Pipe;
      // The script's stderr goes to the log, and growth of that log is what read_reply takes as a
      // sign of life during a build. stdout is kept for the protocol.
      so.stderr_mode = core::Stdio::AppendFile;
      so.stderr_file = log_path.string();
      // In a group of its own the child does not get a Ctrl+C typed at the terminal of the parent.
      so.new_process_group = true;
      proc_.emplace(core::Process::spawn(so));
    });
    reader_ = std::make_unique<core::LineReader>(proc_->stdout_fd());
  } catch (...) {
    ::close(log_fd_);
    // The destructor does not run for an object whose constructor threw, so the descriptor has to
    // be closed here.
    log_fd_ = -1;
    throw;
  }
}

EngineWorker::~EngineWorker() {
  // An exception leaving a destructor would end the program, so cleanup errors are dropped.
  try {
    terminate_and_reap(false);
  } catch (...) {
  }
}

// proc_mu_ guards the process object, which other threads may be killing or reaping at this
// moment.
bool EngineWorker::process_alive() {
  std::lock_guard<std::mutex> lk(proc_mu_);
  if (!proc_) return false;
  if (proc_->exited()) return false;
  return !proc_->poll().has_value();
}

// dead_ is final: after a timeout or a protocol error the worker is not used again, even if its
// process still runs for a moment.
bool EngineWorker::alive() { return !dead_ && process_alive(); }

std::optional<long long> EngineWorker::child_pid() const {
  if (proc_ && proc_->pid() > 0) return proc_->pid();
  return std::nullopt;
}

// Starts at this session's offset, so output of earlier sessions in the same log does not show up.
std::string EngineWorker::log_tail(int n) const { return log_tail_from(log_path, log_offset_, n); }

// Runs for each request, hence the limit: within TOUCH_INTERVAL of the last update the folder's
// time is left alone.
void EngineWorker::touch() {
  double now = wall_s();
  if (now - last_touch_ < TOUCH_INTERVAL) return;
  last_touch_ = now;
  std::error_code ec;
  fs::last_write_time(base, fs::file_time_type::clock::now(), ec);
}

// Waits for one line under two limits: the total budget and, if idle is given, the time without
// log growth. waited and silence report the state at the last check, and timeout_error builds its
// text from them.
EngineWorker::Read EngineWorker::read_reply(std::string& line, double budget, std::optional<double> idle,
                                            double& waited, double& silence) {
  const double start = now_s();
  waited = silence = 0;
  double poll = budgets().progress_poll_s;
  long long last_size = idle ? log_size(log_path) : 0;
  double last_growth = start;
  for (;;) {
    double now = now_s();
    waited = now - start;
    silence = idle ? now - last_growth : 0;
    if (waited >= budget || (idle && silence >= *idle)) return Read::Timeout;
    double slice = budget - waited;
    // Sleeps until the nearest limit or the next look at the log. With 100 s of budget left, a
    // poll of 2 s and 1.5 s until the idle limit, the slice is 1.5 s.
    if (idle) slice = std::min({slice, poll, *idle - silence});
    // At least 1 ms, so that a tiny remainder does not round to a wait of zero.
    auto st = reader_->read_line(line, std::chrono::milliseconds(std::max<long long>(1, std::llround(slice * 1000))));
    if (st == core::LineReader::Status::Line) return Read::Line;
    if (st == core::LineReader::Status::TooLong) {
      line = std::string(1, '\x01');  // refused below as not JSON
      return Read::Line;
    }
    if (st != core::LineReader::Status::Timeout) return Read::Dead;
    if (idle) {
      long long size = log_size(log_path);
      // Any change counts as life, including a log that became shorter.
      if (size != last_size) {
        last_size = size;
        last_growth = now_s();
        progress.note_growth();
      }
    }
  }
}

// Picks one of three texts: a slow request, a build that went silent, or a build that kept
// printing until the hard limit. Call it after the kill, so the tail holds the last output.
WorkerError EngineWorker::timeout_error(const std::string& cmd, double waited, double silence) const {
  std::string tail = log_tail(30);
  if (cmd != "build")
    return WorkerError("渲染超时（等了 " + std::to_string(static_cast<long long>(waited)) +
                           " 秒）。脚本可能陷入死循环，或这一步本身极慢；渲染会话已重启，可以重试。若每次都卡在同一步，请检查 " +
                           script_name + " 里的耗时代码。",
                       tail, "worker_timeout", "", script_name);
  // The same idle limit that read_reply applied tells the silent case from the endless one. 600 s
  // of silence are reported as 10 minutes.
  if (silence >= budgets().build_idle_s)
    return WorkerError(script_name + " 连着 " + std::to_string(static_cast<long long>(silence / 60)) +
                           " 分钟没有任何输出，当作卡住处理，渲染会话已重启。展开下面的输出看它最后停在哪一步；如果它本来就要静默算很久，"
                           "在那一段里打一行进度输出，Quorvel 就会一直等下去。",
                       tail, "worker_build_timeout", "", script_name);
  return WorkerError(script_name + " 已经跑了 " + std::to_string(static_cast<long long>(waited / 3600)) +
                         " 小时还没结束，到了上限，渲染会话已重启。它一直有输出，所以不是卡死——多半是循环停不下来。展开下面的输出看它在重复什么。",
                     tail, "worker_build_timeout", "", script_name);
}

// Takes proc_mu_ and not lock_, because the timeout path calls it while it holds lock_, which is
// not recursive. The wait reaps the child; errors are ignored because dead_ is already set.
void EngineWorker::kill_now() {
  std::lock_guard<std::mutex> lk(proc_mu_);
  if (!proc_) return;
  try {
    proc_->signal_tree(SIGKILL);
    proc_->wait_for(std::chrono::milliseconds(static_cast<long long>(SHUTDOWN_JOIN_TIMEOUT * 1000)));
  } catch (...) {
  }
}

Json EngineWorker::request(Json command, std::optional<double> timeout_s) {
  std::string cmd = core::json_str(command, "cmd");
  // 1, 2. Whether this request enters the user's code is watched for its
  // whole life; the failure code tells whether it can have run.
  ExecutionWatch watch(*this, cmd);
  // The key travels inside the command, so it must be added before the envelope is built.
  if (watch.key()) command["execution_watch"] = *watch.key();
  try {
    Json reply = send_request(std::move(command), cmd, timeout_s, watch);
    watch.finish();
    return reply;
  } catch (const WorkerError& e) {
    // The code tells the watch how the request ended, and the error then goes on unchanged.
    watch.finish(e.code());
    throw;
  }
}

Json EngineWorker::send_request(Json command, const std::string& cmd, std::optional<double> timeout_s,
                                ExecutionWatch& watch) {
  const Services& svc = services();
  if (run) {
    Json r = Json::object();
    r["config_id"] = run->config_id();
    r["argv"] = run->argv();
    r["sensitive"] = run->sensitive();
    // The key for sensitive inputs is added for sensitive runs only; other runs go without it.
    if (run->sensitive()) r["input_key"] = run->input_key();
    command["run"] = r;
  }
  if (artifact_source) command["artifact_source"] = *artifact_source;
  double budget = timeout_s ? *timeout_s : REQUEST_TIMEOUT;
  // 3, 4.
  note_dispatch(*this);
  touch();
  Json envelope = build_envelope(command, generation, rev.load());
  std::string request_id = envelope["request_id"].get<std::string>();
  // Taken before the lock, so the wait for an earlier request shows up as queue_wait_ms.
  auto t0 = Clock::now();
  std::string line;
  bool got = false;
  std::optional<ExitReport> report;
  double queue_wait_ms = 0;
  {
    // 5.
    std::unique_lock<std::mutex> lk(lock_);
    queue_wait_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    lease_until = 0;
    // 6.
    if (evicted && cmd != "shutdown") {
      Json x = Json::object();
      x["evicted"] = true;
      throw WorkerError("这条渲染会话刚被收掉（同时存活的会话超出上限），这一步还没有执行；重新取会话再来一次即可。", "",
                        "session_dead", "", script_name, x);
    }
    // 7.
    bool live = alive();
    if (live) {
      std::string text = core::dump_json(envelope) + "\n";
      // Recorded before the write, since the worker may start on the line before write_stdin
      // returns.
      watch.sent();
      // proc_mu_ is taken inside lock_. Keep this order everywhere; the reverse could deadlock
      // with a request in progress.
      std::lock_guard<std::mutex> plk(proc_mu_);
      live = proc_->write_stdin(text);
    }
    // 8.
    if (live) {
      double waited = 0, silence = 0;
      std::optional<double> idle;
      // Only a build runs the script at length with visible output, so only a build gets an idle
      // limit. Other commands have just their budget.
      if (cmd == "build") idle = budgets().build_idle_s;
      Read r = read_reply(line, budget, idle, waited, silence);
      if (r == Read::Timeout) {
        log::warning(LOGGER, "worker 请求超时（等了 %ss，静默 %ss），强制 kill: %s",
                     std::to_string(std::llround(waited)), std::to_string(std::llround(silence)), script_name);
        // Set before the kill, so another thread that asks alive() meanwhile already gets false.
        dead_ = true;
        kill_now();
        throw timeout_error(cmd, waited, silence);
      }
      got = r == Read::Line;
    }
    // 9.
    if (!got) {
      // Reached when the child was gone before the send, the write failed, or the pipe closed
      // without a reply.
      dead_ = true;
      std::lock_guard<std::mutex> plk(proc_mu_);
      if (proc_) report = exit_report(*proc_, EXIT_GRACE);
    }
  }
  // 10.
  if (!got) {
    std::string tail = log_tail(FATAL_TAIL_LINES);
    // The process died, so a remembered verdict that this interpreter works is dropped. An exit
    // during shutdown is expected and says nothing about it.
    if (cmd != "shutdown") svc.forget_python_verdict(python);
    // A worker that lacks its own modules dies before it can answer, so the evidence is in the log
    // and not in a reply.
    std::string engine = missing_engine_module(tail);
    if (!engine.empty()) {
      WorkerError e("Quorvel 的程序文件不完整（缺少 " + engine + "），请重新安装。", tail, "engine_files_incomplete", "",
                    script_name);
      e.engine_module = engine;
      if (report) e.extra["exit"] = report->to_json();
      throw e;
    }
    Json x = Json::object();
    if (report) x["exit"] = report->to_json();
    throw WorkerError(session_dead_message(report, tail, log_path.string()), tail, "session_dead", "", script_name, x);
  }
  // 11. Framing and echo.
  auto violation = [&](const std::string& message, const std::string& traceback) {
    dead_ = true;
    kill_now();
    return WorkerError(message, traceback, "protocol_mismatch", "", script_name);
  };
  if (!core::is_valid_utf8(line))
    throw violation("渲染进程往协议管道里写了非 UTF-8 的字节，会话已重启。", core::utf8_prefix(utf8_replace(line), 400));
  auto parsed = core::try_parse_json(line);
  if (!parsed) throw violation("渲染进程往协议管道里写了非 JSON 的内容，会话已重启。", core::utf8_prefix(line, 400));
  if (!parsed->is_object())
    throw violation("渲染进程往协议管道里写了非 JSON 对象的内容，会话已重启。", core::utf8_prefix(line, 400));
  Json reply = std::move(*parsed);
  Json got_id = reply.value("request_id", Json(nullptr));
  Json got_version = reply.value("protocol_version", Json(nullptr));
  // The id must match the request just sent. Another id means the line answers something else, and
  // using it would mix up results.
  bool id_ok = got_id.is_string() && got_id.get<std::string>() == request_id;
  bool version_ok = got_version.is_number_integer() && got_version.get<long long>() == PROTOCOL_VERSION;
  if (!id_ok || !version_ok) {
    std::string detail = id_ok ? "protocol_version=" + core::dump_compact(got_version)
                               : "request_id=" + core::dump_compact(got_id) + "，期待 " + request_id;
    throw violation("渲染会话协议错乱（" + detail + "）。会话已重启，可以重试。", log_tail(30));
  }
  // Whether the request ran the user's code, from the reply or its error object.
  watch.acknowledge(reply);
  if (reply.contains("error")) watch.acknowledge(reply["error"]);
  if (reply.value("hash_mismatch", Json(false)) == Json(true))
    log::warning(LOGGER, "worker 报告 patch 哈希不一致: %s → %s（%s）",
                 core::json_str(envelope, "canonical_patch_hash"), core::json_str(reply, "worker_patch_hash"),
                  script_name);
  // Anything but a literal true is a failure, including a reply without "ok".
  if (reply.value("ok", Json(nullptr)) != Json(true)) throw error_of(reply);
  merge_timings(reply, queue_wait_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  return reply;
}

// Accepts both error shapes: an object with message, traceback, code and known, or a plain string
// with traceback and known beside it in the reply.
WorkerError EngineWorker::error_of(const Json& reply) {
  Json err = reply.value("error", Json(nullptr));
  std::string message, traceback, code;
  Json err_obj = Json::object();
  Json known = nullptr;
  if (err.is_object()) {
    err_obj = err;
    message = core::json_str(err, "message");
    traceback = core::json_str(err, "traceback");
    code = core::json_str(err, "code");
    if (err.contains("known")) known = err["known"];
  } else {
    if (err.is_string()) message = err.get<std::string>();
    traceback = core::json_str(reply, "traceback");
    if (reply.contains("known")) known = reply["known"];
  }
  if (message.empty()) message = "worker 错误";
  // A cause recognised from the text wins over the code the worker sent.
  if (auto k = classify_known(message, traceback, err_obj, figures_dir, python, python_source)) {
    k->script_name = script_name;
    return *k;
  }
  // 6. A poisoned preview: nothing of this folder is served any more.
  if (code == "preview_poisoned") {
    // Three steps belong together: no further requests, a mark on the folder so its previews are
    // not used, and the end of the process.
    dead_ = true;
    previews::poison_preview_dir(out_dir);
    kill_now();
  }
  // 7.
  WorkerError e(message, traceback, code, "", script_name, extra_of(err_obj));
  e.python_source = python_source;
  std::string tail = log_tail(30);
  // Same sequence as refine_worker_error; the code may change in the second call, and the third
  // depends on it.
  attach_script_output(e, tail);
  explain_empty_capture(e, known, tail, script_name);
  offer_missing_input(e, script_name, figures_dir);
  return e;
}

// Runs the script in the worker and stores what it reported. It does not test `built`, so each
// call builds again; callers check first.
Json EngineWorker::ensure_built() {
  Json reply;
  try {
    services().serving_inputs(*this, [&] {
      Json c = Json::object();
      c["cmd"] = "build";
      reply = request(c, budgets().build_hard_s);
    });
  } catch (...) {
    // A failed build leaves no source hash, so its absence cannot be mistaken for a match with the
    // current script.
    build_failed = true;
    last_build_source_sha256.reset();
    throw;
  }
  // Outside the try block, because record_build undoes its own changes when it throws.
  record_build(reply);
  return reply;
}

// Takes over the facts of a successful build. Each optional field is cleared before it is filled,
// so a value missing from this reply does not survive from the previous build.
void WorkerSession::record_build(const Json& reply) {
  const Services& svc = services();
  build_failed = false;
  // A successful build has written fresh previews, so the mark set after a poisoned one is lifted.
  if (previews::preview_dir_poisoned(out_dir)) previews::clear_preview_poison(out_dir);
  auto list_or_empty = [&](const char* k) {
    return reply.contains(k) && reply[k].is_array() ? reply[k] : Json::array();
  };
  last_build_descriptors = list_or_empty("descriptors");
  last_build_pdf_pages = list_or_empty("pdf_pages");
  last_build_runtime.reset();
  if (reply.contains("runtime") && reply["runtime"].is_object()) last_build_runtime = reply["runtime"];
  last_build_probe_misses.reset();
  if (reply.contains("probe_misses") && reply["probe_misses"].is_array()) last_build_probe_misses = reply["probe_misses"];
  last_build_execution_id.reset();
  if (reply.contains("execution_id") && reply["execution_id"].is_string())
    last_build_execution_id = reply["execution_id"].get<std::string>();
  last_build_artifact_probe = reply.value("artifact_probe", Json(nullptr));
  last_build_script_inputs = Json::array();
  if (reply.contains("script_inputs") && reply["script_inputs"].is_array())
    for (const auto& i : reply["script_inputs"])
      if (i.is_object()) last_build_script_inputs.push_back(i);
  last_build_source_sha256.reset();
  if (reply.contains("source_sha256") && reply["source_sha256"].is_string())
    last_build_source_sha256 = reply["source_sha256"].get<std::string>();
  try {
    // The input service can still reject the build. Then descriptors, pages and hash are emptied
    // again and the session counts as not built.
    svc.inputs_finished(*this, last_build_script_inputs);
  } catch (...) {
    built = false;
    build_failed = true;
    last_build_descriptors = Json::array();
    last_build_pdf_pages = Json::array();
    last_build_source_sha256.reset();
    throw;
  }
  // Right after a build no patches are applied, which equals the hash of an empty list. The hashes
  // by stem belong to the old figures and go.
  last_patch_hash = patchspec::patch_hash(Json::array());
  last_patch_hash_by_stem.clear();
  // Set last: whoever sees a built session sees the records of its build.
  built = true;
}

// Leaves out what was not asked for: a dpi of 0 counts as not given, and a false inline_svg is not
// sent.
Json WorkerSession::render_args(const Json& patches, std::optional<int> preview_dpi, bool inline_svg) {
  Json a = Json::object();
  a["patches"] = patches;
  if (preview_dpi && *preview_dpi != 0) a["preview_dpi"] = *preview_dpi;
  if (inline_svg) a["inline_svg"] = true;
  return a;
}

// Optional fields are sent only when set, so the worker applies its own defaults for the rest.
Json WorkerSession::export_args(const Json& patches, const std::string& path, const std::string& fmt, int dpi,
                                const ExportOptions& opts) {
  Json a = Json::object();
  a["patches"] = patches;
  a["path"] = path;
  a["format"] = fmt;
  a["dpi"] = dpi;
  if (opts.svg_path) a["svg_path"] = *opts.svg_path;
  if (opts.require_built) a["require_built"] = true;
  if (opts.snapshot_only) a["snapshot_only"] = true;
  if (opts.svg_fonttype) a["svg_fonttype"] = *opts.svg_fonttype;
  if (opts.svg_text_path) a["svg_text_path"] = *opts.svg_text_path;
  return a;
}

Json EngineWorker::override(const std::string& stem, const Json& patches, std::optional<int> preview_dpi,
                            bool inline_svg) {
  std::optional<Json> build;
  // The first render of a session pays for the build; the reply is kept so that its timings can be
  // added below.
  if (!built) build = ensure_built();
  Json c = render_args(patches, preview_dpi, inline_svg);
  c["cmd"] = "override";
  c["stem"] = stem;
  Json reply = request(c, REQUEST_TIMEOUT);
  // Reached only after a successful reply, so a failed render changes neither the revision nor the
  // hashes.
  note_rendered(stem, patches);
  fold_build_timings(reply, build);
  return reply;
}

Json EngineWorker::export_(const std::string& stem, const Json& patches, const std::string& path,
                           const std::string& fmt, int dpi, const ExportOptions& opts) {
  // May build, or refuse to, depending on opts. An export does not call note_rendered, so revision
  // and patch hashes stay those of the last render.
  std::optional<Json> build = build_for_export(opts);
  Json c = export_args(patches, path, fmt, dpi, opts);
  c["cmd"] = "export";
  c["stem"] = stem;
  Json reply = request(c, EXPORT_TIMEOUT);
  fold_build_timings(reply, build);
  return reply;
}

fs::path WorkerSession::svg_path(const std::string& stem) const {
  return previews::usable_preview_path(out_dir, stem, ".svg");
}

namespace {

// One error for each way a reported PNG can fail, so the message does not depend on which check
// refused it.
WorkerError outside_error(const std::string& script) {
  return WorkerError("渲染进程报告的 PNG 不在这个会话的输出目录里，已拒绝读取。", "", OUTPUT_OUTSIDE_SESSION, "", script);
}

}  // namespace

// A PNG path answered by the worker: its real path must lie inside the
// output folder now; `read_png` checks again on the opened file.
fs::path WorkerSession::checked_png(const Json& reply) const {
  const WorkerSession& w = *this;
  std::string p = core::json_str(reply, "path");
  // An absent path is refused as well, because resolving "" would not name a file of this session.
  if (p.empty()) throw outside_error(w.script_name);
  fs::path real = real_of(p);
  fs::path root = real_of(w.out_dir);
  if (real.empty() || root.empty() || !strictly_inside(real, root)) throw outside_error(w.script_name);
  // The path is returned as the worker wrote it; the resolved form served the check.
  return fs::path(p);
}

// Builds on demand, then asks for a PNG of the given width without sending patches. It leaves the
// revision alone.
fs::path EngineWorker::render_png(const std::string& stem, int width_px) {
  if (!built) ensure_built();
  Json c = Json::object();
  c["cmd"] = "render_png";
  c["stem"] = stem;
  c["width"] = width_px;
  return checked_png(request(c, REQUEST_TIMEOUT));
}

// Draws with the given patches but does not record them: note_rendered is not called, so
// last_patch_hash still describes the last override.
fs::path EngineWorker::preview_png(const std::string& stem, const Json& patches, int width_px, const std::string& tag) {
  if (!built) ensure_built();
  Json c = Json::object();
  c["cmd"] = "preview_png";
  c["stem"] = stem;
  c["patches"] = patches;
  c["width"] = width_px;
  c["tag"] = tag;
  return checked_png(request(c, REQUEST_TIMEOUT));
}

// Sends the same command with a manifest request and returns the whole reply, as the caller needs
// more than a path.
Json EngineWorker::preview_png_snapshot(const std::string& stem, const Json& patches, int width_px) {
  if (!built) ensure_built();
  Json c = Json::object();
  c["cmd"] = "preview_png";
  c["stem"] = stem;
  c["patches"] = patches;
  c["width"] = width_px;
  c["with_manifest"] = true;
  return request(c, REQUEST_TIMEOUT);
}

// The new revision goes out with the next envelope as render_revision. The hash is stored both for
// the session and for the stem.
void WorkerSession::note_rendered(const std::string& stem, const Json& patches) {
  rev += 1;
  last_patch_hash = patchspec::patch_hash(patches);
  last_patch_hash_by_stem[stem] = last_patch_hash;
}

std::optional<Json> WorkerSession::build_for_export(const ExportOptions& opts) {
  // A capture needs the figures that already exist. Building here would run the script again, so
  // the request fails instead.
  if ((opts.require_built || opts.snapshot_only) && !built)
    throw WorkerError("An already built Figure session is required for SVG capture.", "", "svg_source_unavailable", "",
                      script_name);
  if (!built) return ensure_built();
  return std::nullopt;
}

std::string WorkerSession::read_png(const fs::path& path) const {
  // Open first, then judge the file that was opened: a link swapped in
  // after the check cannot redirect the read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw outside_error(script_name);
  // Closes the descriptor on each way out, including the throws below.
  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } guard{fd};
  struct stat st;
  // The check uses the open descriptor, not the path. O_NONBLOCK lets a FIFO be opened without
  // waiting for a writer, and this test then refuses it, along with folders and devices.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw outside_error(script_name);
  std::error_code ec;
  // On Linux this link names the file that was really opened, so the folder test applies to the
  // bytes about to be read.
  fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  fs::path root = real_of(out_dir);
  if (ec || root.empty() || !strictly_inside(opened, root)) throw outside_error(script_name);
  std::string data;
  char buf[65536];
  ssize_t r;
  while ((r = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(r));
  // A read error discards what was collected, so a partial image is not returned.
  if (r < 0) throw outside_error(script_name);
  return data;
}

// The caller holds lock_, because a request may otherwise be reading the same descriptor.
// release_stdout gives up ownership, so it is closed once, here.
void EngineWorker::close_handles() {
  std::lock_guard<std::mutex> lk(proc_mu_);
  if (proc_) {
    proc_->close_stdin();
    int out = proc_->release_stdout();
    if (out >= 0) ::close(out);
  }
  if (log_fd_ >= 0) {
    ::close(log_fd_);
    // Makes a second call harmless, which happens when the destructor runs after shutdown().
    log_fd_ = -1;
  }
}

// Ends the worker in stages: a polite request if graceful, then a wait, then a kill, then the
// handles. Do not call it while holding lock_, since both the request and the last step take it.
void EngineWorker::terminate_and_reap(bool graceful) {
  if (graceful && alive()) {
    try {
      Json c = Json::object();
      c["cmd"] = "shutdown";
      request(c, SHUTDOWN_TIMEOUT);
    } catch (...) {
    }
  }
  // Set after the shutdown request, because send_request would not send to a worker already marked
  // dead.
  dead_ = true;
  {
    std::lock_guard<std::mutex> lk(proc_mu_);
    if (proc_ && !proc_->exited()) {
      std::optional<int> st;
      // The graceful path gives the child time to leave by itself; the other one just looks and
      // goes straight to the kill.
      if (graceful) st = proc_->wait_for(std::chrono::milliseconds(static_cast<long long>(SHUTDOWN_TIMEOUT * 1000)));
      else st = proc_->poll();
      if (!st) {
        // The kill also closes the child's end of stdout. That wakes a request blocked in
        // read_reply, which can then finish and release lock_, needed at the end.
        proc_->signal_tree(SIGKILL);
        st = proc_->wait_for(std::chrono::milliseconds(static_cast<long long>(REAP_TIMEOUT * 1000)));
        if (!st)
          log::warning(LOGGER, "worker 进程 kill 后 %ss 内仍未退出（pid=%s）: %s",
                       std::to_string(static_cast<long long>(REAP_TIMEOUT)), std::to_string(proc_->pid()), script_name);
      }
    }
  }
  // A request still in flight learns no more from this worker.
  stopped_execution(*this);
  // The handles close only once no request reads them any more.
  std::lock_guard<std::mutex> lk(lock_);
  close_handles();
}

// Asks the worker to leave first and falls back to the kill. Returns true in either case, also
// when the kill had to be used.
bool EngineWorker::shutdown() {
  terminate_and_reap(true);
  return true;
}
bool EngineWorker::force_kill() {
  terminate_and_reap(false);
  return true;
}

// Returns an error if stem is not among the known names. nullopt means the stem exists, or `known`
// is no list and nothing can be said.
std::optional<WorkerError> missing_stem_error(const WorkerSession& s, const std::string& stem, const Json& known) {
  if (!known.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& k : known) names.push_back(k.is_string() ? k.get<std::string>() : core::dump_compact(k));
  std::sort(names.begin(), names.end());
  if (std::find(names.begin(), names.end(), stem) != names.end()) return std::nullopt;
  Json x = Json::object();
  x["known"] = names;
  // Passed along because offer_missing_input looks for probe_misses in the error's extra fields.
  if (s.last_build_probe_misses && !s.last_build_probe_misses->empty()) x["probe_misses"] = *s.last_build_probe_misses;
  WorkerError e("stem 不存在: " + stem, "", "unknown_stem", "", s.script_name, x);
  std::string tail;
  try {
    // The tail only improves the message; if it cannot be read, the error goes out without it.
    tail = s.log_tail(30);
  } catch (...) {
  }
  // With an empty `known` list this turns the error into "no figures captured", which in turn
  // allows the data prompt below.
  explain_empty_capture(e, known, tail, s.script_name);
  offer_missing_input(e, s.script_name, s.figures_dir);
  return e;
}

// Looks for a folder hint after a build that succeeded. It is limited to "glob" misses: a pattern
// without matches raises no error in the script, so the user would not hear of it otherwise.
std::optional<Json> workdir_hint_of_build(const WorkerSession& s) {
  if (!s.last_build_probe_misses) return std::nullopt;
  return workdir_hint_for(s.script_name, s.figures_dir, *s.last_build_probe_misses, nullptr,
                          std::set<std::string>{"glob"});
}

namespace {
// Guards both the factory and the probe below.
std::mutex g_factory_mu;
SupervisedFactory g_factory;
std::function<std::optional<std::string>()> g_zudiruz_probe;
}  // namespace

void set_supervised_factory(SupervisedFactory factory) {
  std::lock_guard<std::mutex> g(g_factory_mu);
  g_factory = std::move(factory);
}

// Returns a copy, so the caller can use it after the lock is gone. It is empty until one has been
// set.
SupervisedFactory supervised_factory() {
  std::lock_guard<std::mutex> g(g_factory_mu);
  return g_factory;
}

void set_zudiruz_path_probe(std::function<std::optional<std::string>()> probe) {
  std::lock_guard<std::mutex> g(g_factory_mu);
  g_zudiruz_probe = std::move(probe);
}

std::optional<std::string> zudiruz_path() {
  std::function<std::optional<std::string>()> probe;
  {
    std::lock_guard<std::mutex> g(g_factory_mu);
    // The probe is copied under the lock and called outside it, so a slow probe, or one that uses
    // these setters, does not block. Without a probe the result is nullopt.
    probe = g_zudiruz_probe;
  }
  return probe ? probe() : std::nullopt;
}

}  // namespace quorvel::pool
