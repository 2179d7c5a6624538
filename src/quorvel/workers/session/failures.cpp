/*
 * Turns raw worker failures into errors with a code, a message and recovery data. `exit_report`
 * and `describe_exit` explain how a process ended; `classify_known` recognises specific causes in
 * the message, traceback and error object; `refine_worker_error` then adds script output,
 * empty-capture wording and missing-data offers. Lookups that depend on the project or interpreter
 * go through `services()`, which therefore has to be set up first. The shared state is a
 * mutex-guarded set of installs that did not cure an unreadable folder, and a set of engine module
 * names computed once.
 */
#include "quorvel/workers/session/failures.h"

#include "core/atomicio.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/workers/session/worker_session.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/base/logsafe.h"

#include <signal.h>

#include <algorithm>
#include <regex>

namespace quorvel::pool {

namespace {
constexpr const char* FAILURES_LOGGER = "quorvel.pool";

}  // namespace

const std::vector<std::string> INPUT_ERROR_CODES = {"script_needs_input", "script_input_timeout"};
const std::vector<std::string> ERROR_CODES = {
    "script_entry_missing",     "output_folder_read_only", "interpreter_cache_denied", "explicit_python_unusable",
    "project_python_unusable",  "engine_files_incomplete", "import_folder_unreadable", "import_folder_abi_mismatch",
    "write_outside_roots",      "export_raster_too_large"};
// For these codes `offer_missing_input` tries a working-directory hint, provided no missing-data
// payload was attached first.
const std::vector<std::string> HINT_CODES = {"no_figures_captured", "no_figures_captured_silent", "script_exited",
                                             "script_error"};
const std::vector<std::string> INSTALL_ROUTES = {"installable", "unresolvable", "stdlib_missing",
                                                 "unsupported_platform"};

// -------------------------------------------------------------- exit report

Json ExitReport::to_json() const {
  Json j = Json::object();
  // `code` and `signal` are written even when absent, as null, while `by_engine` appears only when
  // true. Readers have to treat a missing `by_engine` as false.
  j["code"] = code ? Json(*code) : Json(nullptr);
  j["signal"] = signal ? Json(*signal) : Json(nullptr);
  j["lingered"] = lingered;
  if (by_engine) j["by_engine"] = true;
  return j;
}

// Waits up to `grace` seconds for the process to end, then kills its tree and waits as long again,
// so a grace of 0.5 can take about a second. Without a started process there is no report; a
// report with neither code nor signal means the status could not be learned.
std::optional<ExitReport> exit_report(core::Process& process, double grace) {
  if (process.pid() <= 0) return std::nullopt;
  auto ms = std::chrono::milliseconds(static_cast<long long>(grace * 1000));
  ExitReport r;
  std::optional<int> status;
  try {
    status = process.exited() ? process.status() : process.wait_for(ms);
    if (!status) {
      // Set before the kill, so the SIGKILL that follows is not mistaken for one from outside.
      r.lingered = true;
      process.signal_tree(SIGKILL);
      status = process.wait_for(ms);
    }
  } catch (...) {
    return r;
  }
  if (!status) return r;
  // A negative status stands for a signal: -11 becomes signal 11, while 3 becomes exit code 3.
  if (*status < 0) r.signal = -*status;
  else r.code = *status;
  return r;
}

namespace {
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

// The order of the checks matters. A process the engine ended, or one killed after lingering, may
// also carry signal 9, and the signal table would then blame the system or another process.
std::string describe_exit(const std::optional<ExitReport>& report, bool windows) {
  if (!report) return "退出状态未知";
  if (report->by_engine) return "被 Quorvel 自己结束（这条渲染会话已被收回、替换或取消，不是脚本或机器的问题）";
  if (report->lingered) return "关掉了协议管道但没有退出，已被终止（脚本或它调用的库关掉了 stdout？）";
  if (report->code) {
    long long c = *report->code;
    // Windows codes may arrive unsigned, while the table's keys are signed 32-bit values.
    // 3221225477 minus 4294967296 gives -1073741819, the access violation entry.
    if (c >= 2147483648LL) c -= 4294967296LL;
    auto it = exit_explanations().find(c);
    if (it != exit_explanations().end()) return it->second;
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

// Signals 9 and 15 are treated as sent by someone else, and so is exit code 1 on Windows, which a
// process ended from outside can also show. A lingering or unknown exit does not count as the
// process's own either.
bool exited_on_its_own(const std::optional<ExitReport>& report, bool windows) {
  if (!report || report->lingered) return false;
  if (report->signal) return *report->signal != 9 && *report->signal != 15;
  if (report->code) return !(windows && *report->code == 1);
  return false;
}

// Reads the JSON form that `ExitReport::to_json` writes. An eviction, a retired session, an engine
// kill and a lingering process are ruled out first, because each has an explanation of its own;
// only then do signals 9 and 15 point to an outside kill.
bool killed_from_outside(const WorkerError& e) {
  if (e.code() != "session_dead" || !e.extra.is_object()) return false;
  auto flag = [&](const Json& o, const char* k) { return o.is_object() && o.value(k, Json(false)) == Json(true); };
  if (flag(e.extra, "evicted") || flag(e.extra, "retired")) return false;
  auto exit = e.extra.find("exit");
  if (exit == e.extra.end() || !exit->is_object()) return false;
  if (flag(*exit, "by_engine") || flag(*exit, "lingered")) return false;
  auto sig = exit->find("signal");
  if (sig == exit->end() || !sig->is_number_integer()) return false;
  const long long n = sig->get<long long>();
  return n == 9 || n == 15;
}

std::string session_dead_message(const std::optional<ExitReport>& report, const std::string& tail,
                                 const std::string& log_path) {
  std::string msg = "渲染进程退出了：" + describe_exit(report) + "。会话已作废，下一次操作会重建。";
  // Blank output alone is not enough to suggest a crash: an engine kill is told apart first, and
  // only the remaining case says that the process died without a word.
  if (!core::trim(tail).empty()) msg += " 它最后的输出在下面（完整日志：" + log_path + "）。";
  else if (report && report->by_engine) msg += " 完整日志：" + log_path + "。";
  else
    msg += " 它退出前没有留下任何输出（worker.log 这一代是空的：" + log_path +
           "）——这通常是进程级崩溃，不是脚本抛的异常。";
  return msg;
}

// --------------------------------------------------------- classification

std::string missing_module(const std::string& text) {
  static const std::regex re(R"(No module named (['"])([\w.]+)\1)");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return "";
  std::string name = m[2].str();
  // A dotted name such as a.b yields nothing, since a missing submodule does not show that the
  // package a itself is absent.
  if (name.find('.') != std::string::npos) return "";
  return name;
}

// Reads the names out of the `_ENGINE_MODULES` assignment in Python source without running it. The
// assignment has to start at the beginning of a line and hold only quoted strings in one pair of
// brackets; for anything else the result is empty rather than partial.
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
      literal += "\n" + line;
    }
    // A bracketed literal is complete when its brackets balance outside strings.
    int depth = 0;
    // The scan restarts from the first character after each added line, so quote state and depth
    // need not be carried over. Brackets inside quotes are not counted.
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
        // Text after a trailing comment is not counted, so a bracket in a note behind the closing
        // bracket cannot upset the depth.
        break;
      }
    }
    if (any && depth == 0) break;
    // The value has to open its bracket on the line of the assignment; otherwise it is not a
    // literal this parser reads.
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
    // Each match has to start where the previous one ended. In "a", b, "c" the first match covers
    // 4 characters and the next begins at 7, so the unquoted b makes the whole list invalid.
    if (static_cast<size_t>(it->position()) != consumed) return {};
    consumed += it->length();
    out.insert((*it)[2].str());
  }
  if (!core::trim(inner.substr(consumed)).empty()) return {};
  return out;
}

// The worker script is read on the first call and the result kept for the life of the process, so
// `worker_script` has to be configured before that. An unreadable script leaves just the one
// built-in name.
const std::set<std::string>& engine_module_names() {
  static const std::set<std::string> names = [] {
    // The starter loads the program module itself, with the same loader.
    std::set<std::string> out{"workercore"};
    if (auto text = atomicio::try_read_file(services().worker_script())) out.merge(engine_module_names_in(*text));
    return out;
  }();
  return names;
}

// Tells a broken engine installation from a user script that imports a module of the same name.
// The name has to belong to the engine, and a frame of the engine's loader has to stand above the
// missing-module line.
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
      // Both separators are accepted, so Windows paths in a traceback match as well.
      auto cut = path.find_last_of("/\\");
      std::string file = cut == std::string::npos ? path : path.substr(cut + 1);
      if (file == "bridgeboot.py" && f[2].str() == "load_engine_modules") return name;
    }
  }
  return "";
}

// Accepts only a plain ASCII identifier of at most 100 characters. Dotted names, a leading digit
// and non-string values give an empty name, so odd text from the worker does not reach a message
// or an install offer.
std::string structured_missing_module(const Json& value) {
  if (!value.is_string()) return "";
  std::string s = value.get<std::string>();
  if (s.empty() || s.size() > 100 || std::isdigit(static_cast<unsigned char>(s[0]))) return "";
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_') || c >= 0x80) return "";
  return s;
}

// The first value can be true while the name is empty: the worker may report a missing dependency
// without saying which. Callers have to handle that pair.
std::pair<bool, std::string> structured_missing_dependency(const Json& fields) {
  if (!fields.is_object()) return {false, ""};
  std::string name = fields.contains("missing_module") ? structured_missing_module(fields["missing_module"]) : "";
  bool flag = fields.contains("missing_dependency") && fields["missing_dependency"].is_boolean() &&
              fields["missing_dependency"].get<bool>();
  return {!name.empty() || flag, name};
}

// The platform test comes first, so pwd on Windows is reported as belonging to another system and
// not as a gap in the interpreter. An empty result means that neither case applies.
std::string stdlib_install_route(const std::string& module, bool windows) {
  static const std::set<std::string> posix = {"pwd", "grp", "fcntl", "termios"};
  static const std::set<std::string> nt = {"winreg", "msvcrt", "_winapi"};
  if ((windows && posix.count(module)) || (!windows && nt.count(module))) return "unsupported_platform";
  if (services().host_stdlib().count(module)) return "stdlib_missing";
  return "";
}

bool install_offer_blocked(const std::string& route) {
  return route == "stdlib_missing" || route == "unsupported_platform";
}

std::string missing_dependency_message(const std::string& m, const std::string& route) {
  // Comes before the other cases because they all put the name into their text.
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

WorkerError missing_dependency_error(const std::string& module, const std::string& traceback) {
  if (module.empty()) return WorkerError(missing_dependency_message(""), traceback, "missing_dependency");
  std::string route = stdlib_install_route(module);
  WorkerError e(missing_dependency_message(module, route), traceback, "missing_dependency", module);
  e.install_route = route;
  return e;
}

// Rejects rather than repairs: empty text, text longer than the limit, control characters below 32
// and the banned characters all fail.
bool clean_text(const std::string& s, size_t max_chars, const std::string& banned) {
  if (s.empty() || core::utf8_prefix(s, max_chars) != s) return false;
  for (unsigned char c : s)
    if (c < 32 || banned.find(static_cast<char>(c)) != std::string::npos) return false;
  return true;
}

bool valid_module_name(const std::string& s) {
  if (s.empty() || s.size() > 200) return false;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, '.')) {
    if (part.empty() || std::isdigit(static_cast<unsigned char>(part[0]))) return false;
    for (unsigned char c : part)
      if (!(std::isalnum(c) || c == '_')) return false;
  }
  // getline yields no empty last part for "a.", so the loop alone would accept a trailing dot.
  return s.back() != '.';
}

// Absolute, normalised paths let two spellings of one folder share an entry. An empty string stays
// empty instead of becoming the current folder.
std::string project_key(const std::string& project) {
  return project.empty() ? "" : config::normal_path(fs::absolute(project).string());
}

std::string env_key(const std::string& python) {
  return python.empty() ? "" : config::normal_path(fs::absolute(python).string());
}

// Guards `unreadable_installs`, whose entries are project, interpreter and module.
std::mutex installs_mu;
std::set<std::tuple<std::string, std::string, std::string>> unreadable_installs;

std::optional<WorkerError> tex_error(const std::string& message, const std::string& traceback, const Json& err) {
  const Services& s = services();
  std::optional<Json> fact = s.tex_classify(message + "\n" + traceback);
  // The worker's own `tex` object is used only when the text gives no classification, and it
  // passes through `tex_clean_fact` first.
  if (!fact && err.is_object() && err.contains("tex") && err["tex"].is_object()) fact = s.tex_clean_fact(err["tex"]);
  if (!fact) return std::nullopt;
  Json extra = Json::object();
  extra["tex"] = *fact;
  return WorkerError(message, traceback, s.tex_code_for(*fact), "", "", extra);
}

}  // namespace

std::optional<WorkerError> foreign_abi_error(const std::string& message, const std::string& traceback,
                                             const Json& extra, const std::string& project) {
  if (!extra.is_object() || !extra.contains("foreign_abi_folder") || !extra["foreign_abi_folder"].is_object())
    return std::nullopt;
  const Json& f = extra["foreign_abi_folder"];
  std::string folder = core::json_str(f, "folder"), abi = core::json_str(f, "abi"), cur = core::json_str(f, "current");
  // Folder and both ABI texts are required; if one is unusable no such error is made and
  // classification moves on. The module name further down is optional and simply left out when
  // invalid.
  if (!clean_text(folder, 120, "\\") || !clean_text(abi, 24, "\\") || !clean_text(cur, 12, "\\")) return std::nullopt;
  Json fact = Json::object();
  fact["folder"] = folder;
  fact["abi"] = abi;
  fact["current"] = cur;
  std::string module = core::json_str(f, "module");
  if (valid_module_name(module)) fact["module"] = module;
  if (extra.contains("foreign_abi_folder_private") && extra["foreign_abi_folder_private"].is_object()) {
    std::string path = core::json_str(extra["foreign_abi_folder_private"], "path");
    // The full path goes only to `project_token`. The error's fact carries the resulting token,
    // not the path.
    if (auto tok = services().project_token(project, "ignore", path, "")) fact["ignore_token"] = *tok;
  }
  Json x = Json::object();
  x["foreign_abi_folder"] = fact;
  return WorkerError(message, traceback, "import_folder_abi_mismatch", "", "", x);
}

// Chooses between two answers for a package folder that cannot be read. If the module can be
// installed and no install has been noted for this project and interpreter, it becomes a missing
// dependency with the folder attached; otherwise it is an unreadable import folder, with a repair
// token where one is available.
std::optional<WorkerError> unreadable_folder_error(const std::string& message, const std::string& traceback,
                                                   const Json& extra, const std::string& project,
                                                   const std::string& python) {
  if (!extra.is_object() || !extra.contains("unreadable_folder") || !extra["unreadable_folder"].is_object())
    return std::nullopt;
  const Json& f = extra["unreadable_folder"];
  std::string folder = core::json_str(f, "folder");
  // The explicit length of 5 makes the NUL part of the set; without it the string would end before
  // that character. Separators are refused because the value has to be a folder name and not a
  // path.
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
      // The lock covers only the lookup and is released before the service calls below.
      std::lock_guard<std::mutex> lk(installs_mu);
      recorded = unreadable_installs.count({project_key(project), env_key(python), module}) > 0;
    }
    // Once `note_unreadable_install` has recorded this module, the branch is skipped, so the user
    // is not offered the same install again and again.
    if (!recorded && services().mappable_to_distribution(module)) {
      WorkerError e = missing_dependency_error(module, traceback);
      Json with = fact;
      with["module"] = module;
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

void note_unreadable_install(const std::string& project, const std::string& module, const std::string& python) {
  if (module.empty()) return;
  std::lock_guard<std::mutex> lk(installs_mu);
  unreadable_installs.insert({project_key(project), env_key(python), module});
}

// Without a project the whole set is cleared. With one, only entries under its normalised key go,
// for all interpreters and modules.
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

// Picks from the error's extra data the values that the recovery step for its code needs. Codes
// without a branch give an empty object, and optional values are left out when missing or of the
// wrong type.
Json recovery_params(const WorkerError& e) {
  Json p = Json::object();
  const Json& x = e.extra;
  const std::string& code = e.code();
  if (core::contains(INPUT_ERROR_CODES, code)) {
    p["prompt"] = core::json_str(x, "prompt");
    static const std::vector<std::string> kinds = {"input", "readline", "read", "getpass"};
    std::string reason = core::json_str(x, "reason");
    if (!reason.empty()) p["reason"] = reason;  // the broker's closed set is checked by the broker
    std::string kind = core::json_str(x, "input_kind");
    // An input kind outside the list is dropped, not passed on.
    if (core::contains(kinds, kind)) p["input_kind"] = kind;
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
  } else if (code == "project_env_unsupported_python") {
    // The version the run was refused for, as the environment routes and the
    // Python version change read it.
    const std::string version = core::json_str(x, "python_version");
    if (!version.empty()) {
      p["python_version"] = version;
      p["env_python"] = version;
    }
  } else if (code == "export_raster_too_large") {
    for (const char* k : {"width", "height", "max_pixels"})
      if (x.contains(k) && x[k].is_number_integer()) p[k] = x[k].get<long long>();
  } else if (code == ARGUMENTS_ERROR_CODE) {
    // A zero count is left out, and other counts are sent as text: 3 becomes "3".
    if (x.contains("argv_count") && x["argv_count"].is_number_integer() && x["argv_count"].get<long long>() != 0)
      p["argv_count"] = std::to_string(x["argv_count"].get<long long>());
    std::string kind = core::json_str(x, "parse_kind");
    if (!kind.empty()) p["parse_kind"] = kind;
  }
  return p;
}

// Keeps the last `limit` characters of the trimmed text and tells whether anything was cut. The
// limit counts code points, not bytes, so a cut cannot fall inside a multi-byte character.
std::pair<std::string, bool> traceback_tail(const std::string& text, size_t limit) {
  std::string s = core::trim(text);
  if (s.empty()) return {"", false};
  size_t count = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++count;
  if (count <= limit) return {s, false};
  // For "aé漢b" and a limit of 2, count is 4 and skip is 2; the loop stops at byte 3, where 漢
  // begins, and the result is "漢b".
  size_t skip = count - limit, seen = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == skip) break;
      ++seen;
    }
  }
  return {s.substr(i), true};
}

// The values are all strings, including "true" and "false". Missing data gives empty text and
// "false", so the three keys are present for any input.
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

Json missing_input_params(const Json& extra) {
  Json p = Json::object();
  if (!extra.is_object()) return p;
  if (extra.contains("missing_input") && extra["missing_input"].is_object()) {
    std::string file = core::json_str(extra["missing_input"], "requested");
    if (!file.empty()) p["file"] = file;
  }
  std::string script = core::json_str(extra, "missing_input_script");
  const Json& line = extra.contains("missing_input_line") ? extra["missing_input_line"] : Json();
  // Script and line go together or not at all, since a line number means nothing without its file.
  if (!script.empty() && line.is_number_integer()) {
    p["script"] = script;
    p["line"] = line;
  }
  return p;
}

// Joins the file-not-found details to the misses the probe collected and asks the hint service
// about them. Without a script, a project or at least one miss there is nothing to search for.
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
        fs::path rel = fs::path(name).lexically_relative(cwd);
        if (!rel.empty() && rel.begin()->string() != "..") target = rel.generic_string();
      }
      Json miss = Json::object();
      miss["kind"] = "path";
      miss["target"] = target;
      // The probe may have reported the same path already; a second copy would add nothing.
      if (std::find(misses.begin(), misses.end(), miss) == misses.end()) misses.push_back(miss);
    }
  }
  if (script.empty() || project.empty() || misses.empty()) return std::nullopt;
  // A failing probe costs only the hint; the error it was meant for still reaches the caller.
  try {
    return services().probe_hint(project, script, misses, kinds);
  } catch (const std::exception& e) {
    log::info(FAILURES_LOGGER, "脚本目录引导拼不出来（%s）: %s", logsafe::known("error", {"error"}), script);
    return std::nullopt;
  }
}

namespace {

// The missing-data payload, then the working-directory hint.
void offer_missing_input(WorkerError& e, const std::string& script, const std::string& project) {
  static const std::vector<std::string> payload_codes = {"missing_input", "no_figures_captured",
                                                         "no_figures_captured_silent", "script_exited",
                                                         "script_error"};
  const std::string& code = e.code();
  if (core::contains(payload_codes, code) && !script.empty() && !project.empty()) {
    std::optional<Json> fact;
    std::string channel = "open";
    bool skip = false;
    if (code == "missing_input") {
      if (e.extra.contains("missing_input")) fact = e.extra["missing_input"];
    } else if (code == "script_error") {
      channel = "native";
      fact = services().native_miss(script, project, e.extra.value("enoent", Json(nullptr)));
      // An ordinary script exception says nothing about data files, so without a recognised miss
      // no payload is requested. The other codes may go on with a null fact.
      if (!fact) skip = true;
    }
    if (!skip) {
      try {
        if (auto p = services().missing_input_payload(script, project, fact ? *fact : Json(nullptr), channel))
          e.missing_input = *p;
      } catch (const std::exception&) {
        log::info(FAILURES_LOGGER, "数据找不到的弹窗载荷拼不出来（%s）: %s", logsafe::known("error", {"error"}), script);
      }
    }
  }
  // The payload takes precedence: the hint is worked out only when none was attached.
  if (core::contains(HINT_CODES, code) && !e.missing_input) {
    if (auto h = workdir_hint_for(script, project, e.extra.value("probe_misses", Json(nullptr)),
                                  e.extra.value("enoent", Json(nullptr))))
      e.workdir_hint = *h;
  }
}

void explain_empty_capture(WorkerError& e, const Json& known, const std::string& tail, const std::string& script) {
  // An unknown stem together with an empty list means that the build captured no figure at all, so
  // the stem is not the real problem. With a non-empty list the original error stands.
  if (e.code() != "unknown_stem" || !known.is_array() || !known.empty()) return;
  WorkerError n = core::trim(tail).empty()
                      ? WorkerError(script + " 跑完了，但没有产生任何图，也没有任何输出：没有留下 pyplot Figure。", "",
                                    "no_figures_captured_silent")
                      : WorkerError(script +
                                        " 跑完了，但没有产生任何图：没有留下 pyplot Figure。展开下面的输出看它自己说了什么——"
                                        "多半是数据文件没找到，或分析在画图之前就结束了。",
                                    tail, "no_figures_captured");
  // The new error starts blank, so the extra data has to be carried over; later steps read the
  // probe misses and file details from it.
  n.extra = e.extra;
  n.script_name = e.script_name;
  n.python_source = e.python_source;
  e = n;
}

void attach_script_output(WorkerError& e, const std::string& tail) {
  if (e.code() != ARGUMENTS_ERROR_CODE) return;
  std::string t = core::trim(tail);
  // The containment test makes a second call harmless: output that is already in the traceback is
  // not added again.
  if (t.empty() || e.traceback_text.find(t) != std::string::npos) return;
  e.traceback_text = core::trim(t + "\n\n" + e.traceback_text);
}


}  // namespace

// Tries the specific causes before the general one and returns the first that fits, or nothing.
// The order is part of the result, because several causes share the "No module named" wording.
std::optional<WorkerError> classify_known(const std::string& message, const std::string& traceback,
                                          const Json& err_obj, const std::string& project, const std::string& python,
                                          const std::string& python_source) {
  std::string joined = message + "\n" + traceback;
  std::string engine = missing_engine_module(joined);
  // Comes first: the same text would otherwise become a missing dependency, and the user would be
  // offered an install for a file that belongs to the engine.
  if (!engine.empty()) {
    WorkerError e("Quorvel 的程序文件不完整（缺少 " + engine + "），请重新安装。", traceback, "engine_files_incomplete");
    e.engine_module = engine;
    return e;
  }
  // matplotlib did not import in the worker before the script ran, although
  // a check (perhaps one an earlier engine process recorded) said it would:
  // the interpreter is judged afresh, and that judgement's error answers.
  if (!python.empty() && err_obj.is_object() && err_obj.value("matplotlib_unavailable", Json(false)) == Json(true))
    if (auto judged = services().matplotlib_failed(project, python)) return judged;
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
  // A name found in the text wins over the structured one, which only fills the gap. With the flag
  // alone the error is still made, without a name.
  if (name.empty()) name = structured;
  if (!name.empty() || flag) {
    WorkerError e = missing_dependency_error(name, traceback);
    e.python_source = python_source;
    return e;
  }
  return std::nullopt;
}

Json extra_of(const Json& err_obj) {
  Json x = Json::object();
  if (!err_obj.is_object()) return x;
  // The four excluded keys have places of their own in the error; the rest is kept as extra data
  // for the recovery step.
  for (const auto& [k, v] : err_obj.items())
    if (k != "code" && k != "retryable" && k != "message" && k != "traceback") x[k] = v;
  return x;
}

// Builds a throwaway error with a no-figures code so that it can use the same payload path as real
// failures, then keeps only the payload.
std::optional<Json> missing_input_offer(const std::string& script, const std::string& project) {
  WorkerError e("", "", "no_figures_captured");
  offer_missing_input(e, script, project);
  return e.missing_input;
}

void refine_worker_error(WorkerError& e, const Json& known, const std::string& tail, const std::string& project) {
  attach_script_output(e, tail);
  // Has to run before the offer below: it replaces `unknown_stem` with a no-figures code, and only
  // the new code qualifies for a payload or hint.
  explain_empty_capture(e, known, tail, e.script_name);
  offer_missing_input(e, e.script_name, project);
}

WorkerError worker_error(const std::string& message, const std::string& code, const std::string& traceback,
                         const Json& extra, const std::string& project, const std::string& python) {
  // A recognised cause replaces the code the caller passed; that code is used only when nothing
  // matches.
  if (auto k = classify_known(message, traceback, extra, project, python, "")) return *k;
  return WorkerError(message, traceback, code, "", "", extra.is_object() ? extra : Json::object());
}

// Returns nothing when the stem is known or when there is no list to judge by. Otherwise the error
// carries the sorted names, and an empty list is reworded as a build without figures.
std::optional<WorkerError> missing_stem_error(const WorkerSession& s, const std::string& stem, const Json& known) {
  if (!known.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& k : known) names.push_back(k.is_string() ? k.get<std::string>() : core::dump_compact(k));
  std::sort(names.begin(), names.end());
  if (std::find(names.begin(), names.end(), stem) != names.end()) return std::nullopt;
  Json x = Json::object();
  x["known"] = names;
  // Stored in the extra data because the rewording below copies it, which lets the offer step
  // still find the misses.
  if (s.last_build_probe_misses && !s.last_build_probe_misses->empty()) x["probe_misses"] = *s.last_build_probe_misses;
  WorkerError e("stem 不存在: " + stem, "", "unknown_stem", "", s.script_name, x);
  std::string tail;
  try {
    // If the log cannot be read the tail stays empty, and an empty capture is then reported as
    // silent.
    tail = s.log_tail(30);
  } catch (...) {
  }
  explain_empty_capture(e, known, tail, s.script_name);
  offer_missing_input(e, s.script_name, s.figures_dir);
  return e;
}

// Looks at a build that may have succeeded, so it passes no file-not-found details and restricts
// the search to misses of the glob kind.
std::optional<Json> workdir_hint_of_build(const WorkerSession& s) {
  if (!s.last_build_probe_misses) return std::nullopt;
  return workdir_hint_for(s.script_name, s.figures_dir, *s.last_build_probe_misses, nullptr,
                          std::set<std::string>{"glob"});
}

WorkerError retired_session_error(const std::string& script_name) {
  Json x = Json::object();
  // `killed_from_outside` checks this flag, so a retired session is not reported as a process
  // killed by the system.
  x["retired"] = true;
  return WorkerError("这条渲染会话刚被收掉（项目的渲染进程在重启），这一步还没有执行；重新取会话再来一次即可。", "",
                     "session_dead", "", script_name, x);
}

}  // namespace quorvel::pool
