/*
 * Turns the words after `--` into a RunRequest, and renders what the command says about it: usage,
 * banner, status JSON and hashes. build_request drives the work: parse_invocation checks the
 * syntax, resolve_interpreter finds the executable, probe_interpreter runs it once, then the
 * target is checked and resolve_project_root picks the folder. Each step throws a RunError on its
 * first problem, so later steps can rely on what earlier ones settled. Paths are made absolute
 * lexically for use, and resolved through symbolic links only when they are hashed.
 */
#include "quorvel/native/runinvocation.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/makefolders.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/native/runcodes.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/pyast/unicode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <regex>
#include <system_error>

namespace quorvel::runinvocation {

using runcodes::RunError;

namespace {

// The probe prints one JSON line; it imports nothing but the standard
// library, so whether the script's own imports work is left to the run.
constexpr const char* PROBE_PROGRAM =
    "import json, sys; print(json.dumps({'version': list(sys.version_info[:3]), "
    "'implementation': sys.implementation.name.lower(), 'executable': sys.executable, 'prefix': sys.prefix}))";

// Purely lexical: ".." is folded without asking the file system, so symbolic links stay in the
// path. An absolute `path` ignores `cwd`.
fs::path absolute_in(const std::string& path, const std::string& cwd) {
  fs::path p(path);
  if (p.is_relative()) p = fs::path(cwd) / p;
  return p.lexically_normal();
}

// Normalising can leave a trailing slash: "/p/a/b/.." becomes "/p/a/". Removing it lets equal
// folders compare equal as text; the size test keeps the root "/" from becoming empty.
std::string strip_trailing_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string abs_text(const fs::path& p) { return strip_trailing_slash(p.string()); }

std::string process_cwd() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  // The current folder can be unreadable or deleted; "." keeps later path joins working without an
  // exception.
  return ec ? std::string(".") : p.string();
}

// The absolute path with symbolic links resolved as far as they exist (the
// platform's realpath; a missing tail is kept as it is).
std::string real_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return abs_text(fs::absolute(path, ec).lexically_normal());
  return abs_text(p);
}

// Follows Python's identifier rule on code points, not bytes, so "ü" passes. Keywords are not
// refused: "class" is accepted as a part.
bool is_identifier(const std::string& part) {
  if (part.empty()) return false;
  size_t i = 0;
  bool first = true;
  while (i < part.size()) {
    uint32_t cp = 0;
    size_t n = pyast::decode_utf8(part, i, &cp);
    // Zero bytes decoded means malformed UTF-8; returning here also keeps the loop from standing
    // still.
    if (n == 0) return false;
    // The underscore needs its own test at the start because XID_Start does not contain it, while
    // XID_Continue does.
    bool ok = first ? (cp == '_' || pyast::is_xid_start(cp)) : pyast::is_xid_continue(cp);
    if (!ok) return false;
    first = false;
    i += n;
  }
  return true;
}

bool valid_module_name(const std::string& name) {
  if (name.empty()) return false;
  for (const auto& part : core::split(name, '.'))
    if (!is_identifier(part)) return false;
  return true;
}

// A missing or non-integer entry counts as 0 instead of throwing, so a probe without a usable
// version ends as "0.0.0" and fails the minimum check.
int version_part(const Json& list, size_t i) {
  if (!list.is_array() || list.size() <= i) return 0;
  const Json& v = list[i];
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int>();
  return 0;
}

}  // namespace

std::string RunRequest::target_display() const {
  if (target_kind == TARGET_MODULE) return "python -m " + raw_target;
  std::string t = raw_target;
  size_t slash = t.find_last_of('/');
  std::string last = slash == std::string::npos ? t : t.substr(slash + 1);
  // A target ending in a slash has no last component; the text as typed is shown then.
  return last.empty() ? raw_target : last;
}

std::string RunRequest::python_version_text() const {
  return std::to_string(python_version[0]) + "." + std::to_string(python_version[1]) + "." +
         std::to_string(python_version[2]);
}

Json fingerprint_object(const RunRequest& r) {
  Json o = Json::object();
  // Only the number of arguments goes in, so "--sample A" and "--sample B" give the same
  // fingerprint, and no argument value leaks into it.
  o["argv_count"] = static_cast<long long>(r.user_argv.size());
  o["cwd"] = real_path(r.cwd);
  o["interpreter"] = real_path(r.interpreter);
  o["project_root"] = real_path(r.project_root);
  // Hashed as typed, unlike the paths above: "fig.py" and "./fig.py" give different fingerprints.
  o["target"] = r.raw_target;
  o["target_kind"] = r.target_kind;
  return o;
}

Json permission_object(const RunRequest& r) {
  Json o = Json::object();
  o["interpreter"] = real_path(r.interpreter);
  o["project_root"] = real_path(r.project_root);
  // Being part of the hashed object, a new schema number changes every permission key, so keys
  // made under the old number no longer match.
  o["schema"] = PERMISSION_SCHEMA;
  return o;
}

std::string identity_of(const Json& object) {
  core::DumpOptions opts;
  // Sorting makes the hash independent of the order in which keys were inserted. Any change to the
  // dump format changes every identity.
  opts.sort_keys = true;
  return core::sha256_hex(core::dump_json(object, opts)).substr(0, 32);
}

std::string RunRequest::command_fingerprint() const { return identity_of(fingerprint_object(*this)); }
std::string RunRequest::permission_key() const { return identity_of(permission_object(*this)); }

std::pair<std::vector<std::string>, std::vector<std::string>> split_argv(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i)
    if (words[i] == "--")
      return {std::vector<std::string>(words.begin(), words.begin() + static_cast<long>(i)),
              std::vector<std::string>(words.begin() + static_cast<long>(i) + 1, words.end())};
  return {words, {}};
}

bool looks_like_interpreter(const std::string& word) {
  // regex_match needs the whole name to fit, with at most two version numbers: "python3.12"
  // passes, "python3.12.1" and "python3-dbg" do not.
  static const std::regex pattern(R"(^python(\d+(\.\d+)?)?(\.exe)?$)", std::regex::icase);
  std::string w = word;
  for (char& c : w)
    if (c == '\\') c = '/';
  size_t slash = w.find_last_of('/');
  return std::regex_match(slash == std::string::npos ? w : w.substr(slash + 1), pattern);
}

Invocation parse_invocation(const std::vector<std::string>& words) {
  if (words.empty()) throw RunError(runcodes::RUN_COMMAND_MISSING);
  // Tested before the word count, so a lone "bash" is reported as an unsupported command and a
  // lone "python" as a missing one.
  if (!looks_like_interpreter(words[0])) throw RunError(runcodes::UNSUPPORTED_RUN_COMMAND, {{"command", words[0]}});
  if (words.size() == 1) throw RunError(runcodes::RUN_COMMAND_MISSING);
  Invocation inv;
  inv.interpreter_word = words[0];
  if (words[1] == "-m") {
    // Only absence is caught here; whether the name is a valid dotted module name is checked in
    // build_request.
    if (words.size() < 3 || words[2].empty()) throw RunError(runcodes::INVALID_MODULE_NAME, {{"target", ""}});
    inv.target_kind = TARGET_MODULE;
    inv.raw_target = words[2];
    inv.user_argv.assign(words.begin() + 3, words.end());
    return inv;
  }
  // Refuses interpreter options only, since this is the word right after the interpreter. In
  // "python fig.py -u" the "-u" belongs to the script and is passed on unread. An empty word goes
  // through as a script target and fails later in build_request, where it resolves to the working
  // folder, which is not a file.
  if (!words[1].empty() && words[1][0] == '-')
    throw RunError(runcodes::UNSUPPORTED_PYTHON_OPTION, {{"option", words[1]}});
  inv.target_kind = TARGET_SCRIPT;
  inv.raw_target = words[1];
  inv.user_argv.assign(words.begin() + 2, words.end());
  return inv;
}

std::string resolve_interpreter(const std::string& word, const std::string& cwd_in) {
  const std::string cwd = cwd_in.empty() ? process_cwd() : cwd_in;
  if (word.find('/') != std::string::npos) {
    const std::string path = abs_text(absolute_in(word, cwd));
    struct stat st;
    // stat follows links, so a virtual environment's linked python passes. The path returned still
    // names the link: Python finds its environment from the path it was started by, and the
    // resolved file would be the base interpreter.
    if (::stat(path.c_str(), &st) != 0) throw RunError(runcodes::INTERPRETER_NOT_FOUND, {{"interpreter", word}});
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
      throw RunError(runcodes::INTERPRETER_NOT_EXECUTABLE, {{"interpreter", word}});
    return path;
  }
  // An unset PATH is searched as an empty one.
  std::string found = core::which(word, core::env_get("PATH").value_or(""));
  if (found.empty()) throw RunError(runcodes::INTERPRETER_NOT_FOUND, {{"interpreter", word}});
  // A relative PATH entry can give a relative result, so it is anchored to `cwd` here.
  return abs_text(absolute_in(found, cwd));
}

ProbeFacts probe_interpreter(const std::string& interpreter) {
  core::SpawnOptions o;
  o.argv = {interpreter};
  for (const auto& a : runtime::probe_args()) o.argv.push_back(a);
  // "-c" must come after the probe's own options: Python ends its option list there and hands
  // later words to the program.
  o.argv.insert(o.argv.end(), {"-c", PROBE_PROGRAM});
  // The probe gets no input, so it cannot consume what is piped in for the user's script.
  o.stdin_mode = core::Stdio::Null;
  auto r = core::run_process(o, std::chrono::milliseconds(static_cast<long long>(PROBE_TIMEOUT * 1000)));
  const Json who{{"interpreter", interpreter}};
  // Failing to start, running out of time and a non-zero exit are all reported as the same code.
  if (!r.started || r.timed_out || r.status != 0) throw RunError(runcodes::INTERPRETER_NOT_EXECUTABLE, who);
  const std::string out = core::trim(core::decode_utf8_lossy(r.out));
  const size_t nl = out.find_last_of('\n');
  // Only the last line is parsed, so text printed earlier, for instance by a start-up hook, does
  // not spoil the result.
  const std::string last = core::trim(nl == std::string::npos ? out : out.substr(nl + 1));
  auto j = last.empty() ? std::nullopt : core::try_parse_json(last);
  if (!j || !j->is_object())
    throw RunError(runcodes::UNSUPPORTED_PYTHON_IMPLEMENTATION, {{"implementation", "unknown"}});
  ProbeFacts f;
  f.implementation = core::json_str(*j, "implementation");
  // Checked before the version, so another implementation is refused as such whatever version it
  // reports.
  if (f.implementation != "cpython")
    throw RunError(runcodes::UNSUPPORTED_PYTHON_IMPLEMENTATION,
                   {{"implementation", f.implementation.empty() ? std::string("unknown") : f.implementation}});
  const Json version = j->value("version", Json());
  f.version = {version_part(version, 0), version_part(version, 1), version_part(version, 2)};
  // Pairs compare major first, then minor, as numbers: (3, 9) is below (3, 10), which a comparison
  // of text would get wrong. The patch number plays no part.
  if (std::make_pair(f.version[0], f.version[1]) < std::make_pair(PYTHON_MIN_MAJOR, PYTHON_MIN_MINOR))
    throw RunError(runcodes::UNSUPPORTED_PYTHON_VERSION,
                   {{"version", std::to_string(f.version[0]) + "." + std::to_string(f.version[1]) + "." +
                                    std::to_string(f.version[2])},
                    {"minimum", std::to_string(PYTHON_MIN_MAJOR) + "." + std::to_string(PYTHON_MIN_MINOR)}});
  f.executable = core::json_str(*j, "executable");
  f.prefix = core::json_str(*j, "prefix");
  return f;
}

std::string resolve_project_root(const std::string& explicit_project, const std::string& target_kind,
                                 const std::string& script_abs, const std::string& cwd) {
  if (!explicit_project.empty()) {
    const std::string path = abs_text(absolute_in(explicit_project, cwd));
    std::error_code ec;
    if (!fs::is_directory(path, ec)) throw RunError(runcodes::PROJECT_ROOT_INVALID, {{"project", explicit_project}});
    // Read permission is needed to list the folder and execute permission to enter it.
    if (::access(path.c_str(), R_OK | X_OK) != 0)
      throw RunError(runcodes::PROJECT_UNREADABLE, {{"project", explicit_project}});
    return path;
  }
  // A module has no script path to search from, so `script_abs` is not used and may be empty.
  if (target_kind == TARGET_MODULE) return cwd;
  fs::path start = fs::path(script_abs).parent_path();
  if (start.empty()) start = cwd;
  fs::path dir = start;
  // The bound is inclusive: with MAX_PARENTS at 3, four folders are tested, the script's own and
  // three above it. A registry four levels up is not found.
  for (int i = 0; i <= MAX_PARENTS; ++i) {
    std::error_code ec;
    if (fs::is_regular_file(dir / registry::REGISTRY_NAME, ec) ||
        fs::is_regular_file(dir / registry::LEGACY_REGISTRY_NAME, ec))
      return abs_text(dir);
    // The root is its own parent, so without this stop the loop would keep testing it.
    if (dir == dir.root_path() || !dir.has_parent_path()) break;
    dir = dir.parent_path();
  }
  // Returns the script's folder, not `dir`, which has moved upwards by now.
  return abs_text(start);
}

RunRequest build_request(const RunOptions& options, const std::vector<std::string>& words,
                         const std::string& cwd_in) {
  // Settled first because the interpreter, the script and the project are all resolved against it.
  // A relative `cwd_in` is taken from the process's folder.
  const std::string cwd = abs_text(absolute_in(cwd_in.empty() ? process_cwd() : cwd_in, process_cwd()));
  Invocation inv = parse_invocation(words);
  RunRequest r;
  r.interpreter_word = inv.interpreter_word;
  r.target_kind = inv.target_kind;
  r.raw_target = inv.raw_target;
  r.user_argv = inv.user_argv;
  r.cwd = cwd;
  r.options = options;
  r.interpreter = resolve_interpreter(inv.interpreter_word, cwd);
  // The probe runs before the target is checked, so when both are wrong the interpreter is what
  // gets reported. Only the version is kept from the facts.
  r.python_version = probe_interpreter(r.interpreter).version;
  std::string script_abs;
  if (r.target_kind == TARGET_SCRIPT) {
    script_abs = abs_text(absolute_in(r.raw_target, cwd));
    struct stat st;
    // A stat that fails for any reason, such as a folder that may not be entered, is also reported
    // as a missing target.
    if (::stat(script_abs.c_str(), &st) != 0) throw RunError(runcodes::SCRIPT_TARGET_MISSING, {{"target", r.raw_target}});
    if (!S_ISREG(st.st_mode)) throw RunError(runcodes::SCRIPT_TARGET_NOT_FILE, {{"target", r.raw_target}});
  } else if (!valid_module_name(r.raw_target)) {
    throw RunError(runcodes::INVALID_MODULE_NAME, {{"target", r.raw_target}});
  }
  r.project_root = resolve_project_root(options.project, r.target_kind, script_abs, cwd);
  return r;
}

Json status_payload(const RunRequest* request, std::optional<int> script_exit_code,
                    std::optional<int> figures_captured, const std::string& session_result,
                    const std::string& error_code) {
  Json p = Json::object();
  p["schema"] = STATUS_SCHEMA;
  p["product"] = PRODUCT;
  p["beta"] = true;
  // Null means no exit code is known, which must stay distinct from 0, a script that succeeded.
  p["script_exit_code"] = script_exit_code ? Json(*script_exit_code) : Json(nullptr);
  p["figures_captured"] = figures_captured ? Json(*figures_captured) : Json(nullptr);
  p["session_result"] = session_result;
  p["error_code"] = error_code.empty() ? Json(nullptr) : Json(error_code);
  // An invocation rejected before a request exists has none of these keys; a reader must treat
  // them as optional.
  if (request) {
    p["target_kind"] = request->target_kind;
    p["arg_count"] = static_cast<long long>(request->user_argv.size());
    p["python_version"] = request->python_version_text();
    p["command_fingerprint"] = request->command_fingerprint();
  }
  return p;
}

std::string status_text(const Json& payload) {
  core::DumpOptions opts;
  opts.sort_keys = true;
  return core::dump_json(payload, opts);
}

void write_status_file(const std::string& path, const Json& payload) {
  const fs::path target = absolute_in(path, process_cwd());
  std::error_code ec;
  core::makefolders::make(target.parent_path(), ec);
  if (ec) throw std::system_error(ec, "cannot create " + target.parent_path().string());
  // A fresh, unpredictable temporary name created exclusively: the folder
  // may be one that other users can write (a status file in /tmp).
  atomicio::replace_private_file(target, status_text(payload), 0644);
}

std::string usage_text() {
  return "用法：quorvel run [选项] -- <python> <脚本.py|-m 模块> [脚本自己的参数…]\n"
         "\n"
         "  quorvel run -- python figure.py\n"
         "  quorvel run -- python figure.py --sample A\n"
         "  quorvel run -- /path/to/.venv/bin/python figure.py\n"
         "  quorvel run -- python -m paper.figures.xps --sample A\n"
         "\n"
         "选项：\n"
         "  --project <路径>       Quorvel 用哪个项目目录组织图库（不改变工作目录）\n"
         "  --quiet                不打印 Quorvel 自己的状态行\n"
         "  --status-file <路径>   把机器可读的结果写到这个文件\n"
         "\n"
         "`--` 是必须的：它左边是 Quorvel 的选项，右边整条原样交给 Python。\n";
}

std::string stderr_banner(const RunRequest& r) {
  return "[Quorvel Run · Beta]\nPython: " + r.interpreter + "\nWorking directory: " + r.cwd +
         "\nTarget: " + r.target_display() + "\n";
}

void eprint(const std::string& text, bool quiet, std::FILE* stream) {
  if (quiet) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  // The empty test comes first because back() on an empty string is undefined. Empty text
  // therefore prints a blank line.
  if (text.empty() || text.back() != '\n') std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace quorvel::runinvocation
