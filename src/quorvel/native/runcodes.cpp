/*
 * Holds the table of run failures and answers lookups on it: text, HTTP status and exit code.
 * `ROWS` is the single source; the exported list and maps are built from it at program start,
 * while `message_for` and `http_status_for` scan it directly through `row`. `RunError` ties these
 * together, fixing its text and HTTP status when it is constructed and looking up its exit code on
 * request. A new code needs a row here as well as its constant in the header, because a code
 * without a row throws as soon as an error is made from it.
 */
#include "quorvel/native/runcodes.h"

#include "core/json.h"

#include <stdexcept>

namespace quorvel::runcodes {

namespace {

// Plain pointers and integers, so the table is initialised at compile time and is ready before any
// start-up code that reads it.
struct Row {
  const char* code;
  int exit_code;
  int http_status;
  const char* zh;
  // An empty string means no English text, and `message_for` then falls back to `zh`. It must not
  // be null, since it is dereferenced and copied into a std::string.
  const char* en;
};

// The table: code, exit code, HTTP status, zh-CN text, en-US text.
const Row ROWS[] = {
    {"run_command_missing", 2, 400,
     "缺少要运行的命令。用法：quorvel run -- python 你的脚本.py",
     "No command to run. Usage: quorvel run -- python your_script.py"},
    {"unsupported_run_command", 2, 400,
     "Quorvel Run 只能运行 Python 本身：quorvel run -- python 脚本.py（或 -m 模块）。不支持 {command}。",
     "Quorvel Run only runs Python itself: quorvel run -- python script.py (or -m module). {command} is not supported."},
    {"unsupported_python_option", 2, 400,
     "不支持的 Python 选项 {option}。这一版只认 `python 脚本.py` 与 `python -m 模块`。",
     "Unsupported Python option {option}. This version accepts only `python script.py` and `python -m module`."},
    {"interpreter_not_found", 2, 400,
     "找不到解释器 {interpreter}。Quorvel 绝不替你挑一个 Python——请先激活你的环境，或写出解释器的完整路径。",
     "Interpreter {interpreter} not found. Quorvel never picks a Python for you — activate your environment first, or give the full path to the interpreter."},
    {"interpreter_not_executable", 2, 400,
     "解释器 {interpreter} 不能执行（不是可执行文件，或权限不足）。",
     "Interpreter {interpreter} cannot be executed (not an executable, or permission denied)."},
    {"unsupported_python_version", 2, 400,
     "这个 Python 是 {version}，Quorvel Run 需要 {minimum} 或更高。",
     "This Python is {version}; Quorvel Run needs {minimum} or newer."},
    {"unsupported_python_implementation", 2, 400,
     "这个 Python 是 {implementation}，Quorvel Run 这一版只支持 CPython。",
     "This Python is {implementation}; Quorvel Run only supports CPython in this version."},
    {"script_target_missing", 2, 400,
     "找不到脚本 {target}（相对路径按当前工作目录解析）。",
     "Script {target} not found (relative paths resolve against the current working directory)."},
    {"script_target_not_file", 2, 400,
     "{target} 不是一个文件。",
     "{target} is not a file."},
    {"invalid_module_name", 2, 400,
     "{target} 不是合法的模块名。",
     "{target} is not a valid module name."},
    {"project_root_invalid", 2, 400,
     "--project 指定的不是一个目录：{project}",
     "--project is not a directory: {project}"},
    {"project_unreadable", 2, 400,
     "项目目录读不了：{project}",
     "Project directory is not readable: {project}"},
    {"native_handoff_invalid", 4, 404,
     "这条 Quorvel Run 交接请求无效。",
     "This Quorvel Run handoff request is not valid."},
    {"native_handoff_expired", 4, 409,
     "这条 Quorvel Run 交接请求已过期，请重新运行原命令。",
     "This Quorvel Run handoff request has expired; run the command again."},
    {"native_handoff_consumed", 4, 409,
     "这条 Quorvel Run 交接请求已经被处理过了。",
     "This Quorvel Run handoff request has already been handled."},
    {"native_desktop_required", 4, 400,
     "Quorvel Run 需要 Quorvel 桌面应用。装一个（GitHub Releases），或用 QUORVEL_DESKTOP_APP 指到它的可执行文件。",
     "Quorvel Run needs the Quorvel desktop app. Install it (GitHub Releases), or point QUORVEL_DESKTOP_APP at its executable."},
    {"native_attach_cancelled", 3, 409,
     "已取消——你的脚本一行都没有运行。",
     "Cancelled — not a single line of your script was run."},
    {"native_attach_timeout", 4, 400,
     "等 Quorvel 桌面连接超时（{seconds}s）——你的脚本一行都没有运行。",
     "Timed out waiting for the Quorvel desktop to connect ({seconds}s) — not a single line of your script was run."},
    {"native_attach_failed", 4, 502,
     "Quorvel 桌面没能连上这次运行。",
     "The Quorvel desktop could not attach to this run."},
    {"native_relay_failed", 4, 502,
     "Quorvel Run 的控制通道断了。",
     "The Quorvel Run control channel failed."},
    {"native_auth_failed", 4, 403,
     "Quorvel Run 控制通道认证失败。",
     "Authentication failed on the Quorvel Run control channel."},
    {"native_session_conflict", 4, 409,
     "这个项目已经有一个 Quorvel Run 会话在进行中。",
     "This project already has a Quorvel Run session in progress."},
    {"native_asset_conflict", 4, 409,
     "这张图已经绑在另一个 Quorvel Run 会话上了。那个会话结束后再试。",
     "This figure is already bound to another Quorvel Run session. Try again once that session ends."},
    {"native_session_not_at_barrier", 4, 409,
     "脚本正在运行，等下一个 Matplotlib figure。等它停下来才能编辑。",
     "The script is running and waiting for the next Matplotlib figure. Editing resumes when it stops."},
    {"native_session_offline", 4, 409,
     "这张图来自已结束的 Quorvel Run 会话。重新运行原命令后可继续对象级编辑。",
     "This figure came from a Quorvel Run session that has ended. Re-run the original command to resume object-level editing."},
    {"native_figure_inconsistent", 4, 409,
     "这张图有改动没能还原，与排版里记下的不一致。重新运行原命令后可继续编辑与导出。",
     "Some edits to this figure couldn’t be undone, so it no longer matches the layout. Re-run the original command to resume editing and export."},
    {"native_session_ended", 4, 409,
     "这个 Quorvel Run 会话已经结束。",
     "This Quorvel Run session has ended."},
    {"native_session_disconnected", 4, 409,
     "与 Quorvel Run 会话的连接断开了；你的脚本仍在自己继续运行。",
     "Disconnected from the Quorvel Run session; your script keeps running on its own."},
    {"native_session_unknown", 4, 404,
     "没有这个 Quorvel Run 会话。",
     "No such Quorvel Run session."},
    {"bridge_child_exited", 4, 400,
     "你的 Python 还没连上控制通道就退出了（退出码 {code}）。",
     "Your Python exited before connecting to the control channel (exit code {code})."},
    {"native_process_not_owned", 2, 409,
     "这个脚本是你在终端里启动的，Quorvel 不会替你结束它；请在那个终端里按 Ctrl+C。",
     "You started this script from a terminal, so Quorvel won't stop it for you. Press Ctrl+C in that terminal."},
    {"native_registry_closing", 4, 400,
     "Quorvel 正在关闭，没有启动这次运行。",
     "Quorvel is shutting down, so this run was not started."},
    {"native_input_not_pending", 2, 409,
     "脚本现在没有在等这个输入（可能已在别的窗口回答，或脚本已经结束）。",
     "The script is not waiting for this input (it may have been answered in another window, or the script has ended)."},
    {"native_input_invalid", 2, 400,
     "这个回答不能交给脚本：{reason}",
     "This answer can't be handed to the script: {reason}"},
    {"desktop_run_connect_timeout", 4, 400,
     "你的 Python 在 {seconds} 秒内没有连回控制通道，Quorvel 已经结束了它。",
     "Your Python didn't connect to the control channel within {seconds} seconds, and Quorvel has stopped it."},
    {"desktop_run_launch_invalid", 2, 400,
     "这次运行的启动信息不成立：{reason}",
     "This run's launch details are not valid: {reason}"},
    {"conda_launcher_unavailable", 4, 400,
     "这个 Conda 环境需要先激活才能运行，但激活失败了（{reason}），脚本没有运行。请检查 Conda 安装与这个环境。",
     "This Conda environment must be activated before it can run, but activation failed ({reason}); the script did not run. Check the Conda installation and the environment."},
    {"no_figure_captured", 4, 400,
     "脚本跑完了，但没有捕获到任何 Matplotlib figure。",
     "The script finished, but no Matplotlib figure was captured."},
    {"environment_in_use_by_native_session", 4, 400,
     "这个 Python 环境正在被 Quorvel Run 使用。请先结束正在运行的脚本，再安装依赖。",
     "This Python environment is in use by Quorvel Run. Stop the running script before installing dependencies."},
};

// A linear scan comparing contents, not pointers; the first match wins, so a second row with the
// same code would never be found here.
const Row& row(const std::string& code) {
  for (const Row& r : ROWS)
    if (code == r.code) return r;
  throw std::out_of_range("unknown run error code: " + code);
}

// A field's value as Python's str() writes it.
std::string field_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Tested apart from numbers because a JSON boolean is its own type; true reads `True`, not
  // `true`.
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  // Keeps the fraction mark, so a `seconds` field of 300.0 prints as `300.0`, while the integer
  // 300 goes to the last line and prints as `300`.
  if (v.is_number_float()) return core::python_float_repr_any(v.get<double>());
  return core::dump_json(v);
}

}  // namespace

// This list and the two maps below are filled by start-up code. Another source file's static
// initialiser may run earlier and find them empty, so they should be read only once the program is
// running.
const std::vector<std::string> CODES = [] {
  std::vector<std::string> out;
  for (const Row& r : ROWS) out.emplace_back(r.code);
  return out;
}();

const std::map<std::string, Texts> MESSAGES = [] {
  std::map<std::string, Texts> out;
  for (const Row& r : ROWS) out[r.code] = Texts{r.zh, r.en};
  return out;
}();

const std::map<std::string, int> EXIT_FOR_CODE = [] {
  std::map<std::string, int> out;
  for (const Row& r : ROWS)
    if (r.exit_code != EXIT_ATTACH_FAILED) out[r.code] = r.exit_code;
  return out;
}();

bool known_code(const std::string& code) { return MESSAGES.count(code) != 0; }

// Copies the text piece by piece, replacing each `{name}`. For `{target} is not a file.` with
// target `a.py`, `open` is 0 and `close` is 7, the name is the 6 characters between them, `a.py`
// is appended, and the scan goes on at 8. Searching by byte is fine in the Chinese texts, because
// UTF-8 never uses the brace bytes inside a longer character.
std::string message_for(const std::string& code, const std::string& lang, const Json& fields) {
  const Row& r = row(code);
  const std::string text = (lang == "en" && *r.en) ? r.en : r.zh;
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('{', i);
    if (open == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    size_t close = text.find('}', open);
    if (close == std::string::npos) {
      // A brace that is never closed is ordinary text, and the rest is copied as it stands.
      out.append(text, i, std::string::npos);
      break;
    }
    const std::string name = text.substr(open + 1, close - open - 1);
    // Drops what was already filled in, so a reader sees either a complete message or the stored
    // text, never a half-filled one.
    if (!fields.is_object() || !fields.contains(name)) return text;
    out.append(text, i, open - i);
    // The value goes into `out` while the scan stays on `text`, so braces inside a value, such as
    // a path containing `{x}`, are not taken for placeholders.
    out += field_text(fields[name]);
    i = close + 1;
  }
  return out;
}

int http_status_for(const std::string& code) { return row(code).http_status; }

// Subtracting a negative status adds the signal number: -2 gives 130 and -9 gives 137, as shells
// report them; 3 stays 3.
int exit_code_of(int status) { return status < 0 ? 128 - status : status; }

// Fields that are not an object, null included, are replaced by an empty one, so `payload` can
// always iterate over them. `fields` is read twice among the base's arguments, whose order of
// evaluation is not fixed; moving from it in one place could leave the other with nothing. The
// lookups run before the base is built, so an unknown code leaves no half-made error.
RunError::RunError(const std::string& code, Json fields)
    : Error(code, message_for(code, "zh", fields.is_object() ? fields : Json::object()), http_status_for(code),
            fields.is_object() ? fields : Json::object()) {}

// A code without an entry of its own exits with 4.
int RunError::exit_code() const {
  auto it = EXIT_FOR_CODE.find(code());
  return it == EXIT_FOR_CODE.end() ? EXIT_ATTACH_FAILED : it->second;
}

Json RunError::payload() const {
  // The four fixed keys go in first, which is what lets the `contains` test below protect them. A
  // `bridge_child_exited` error with the field code 137 keeps `code` as `bridge_child_exited` at
  // the top level and shows 137 only under `params`, while an `interpreter` field appears in both
  // places.
  Json out = Json::object();
  out["ok"] = false;
  out["code"] = code();
  out["error"] = message();
  out["params"] = fields();
  for (const auto& [key, value] : fields().items())
    if (!out.contains(key)) out[key] = value;
  return out;
}

}  // namespace quorvel::runcodes
