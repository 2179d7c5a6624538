/*
 * Picks the run configuration for an open and refuses script arguments that could reach outside
 * the workspace roots. Each string token is expanded into the values a parser might read from it,
 * and each value goes through text tests before any path is judged against the roots. One refused
 * value rejects the whole list. Tokens given in the call are checked before they are turned into a
 * selection, while stored and default selections are checked after they are looked up. Failures
 * from the run configuration code are rethrown as bridge errors that say who can act on them.
 */
#include "quorvel_mcp/argvscope.h"

#include "core/strutil.h"
#include "quorvel/base/unitext.h"
#include "quorvel/http/errors.h"
#include "quorvel/project/runs/scriptargs.h"
#include "quorvel/workers/runs/workdir.h"
#include "quorvel_mcp/workererrors.h"

#include <cctype>
#include <filesystem>

namespace quorvel::mcp::argvscope {

namespace fs = std::filesystem;

namespace {

// The conservative shape of a value for the file-URI test: NFKC, every
// invisible character removed wherever it stands, case folded, then the
// URL wrappers "<", "url:" and ">" peeled off until nothing changes.
std::string shape_of(const std::string& value) {
  std::string out = unitext::casefold(unitext::strip_invisible(unitext::nfkc(value)));
  // Peeling one wrapper can expose another: "<<url:file:x" loses one "<" in the first pass, then
  // "<" and "url:" in the second. Case folding has already been done, so matching lower case is
  // enough.
  for (bool changed = true; changed;) {
    changed = false;
    if (!out.empty() && out.front() == '<') out.erase(0, 1), changed = true;
    if (out.rfind("url:", 0) == 0) out.erase(0, 4), changed = true;
    if (!out.empty() && out.back() == '>') out.pop_back(), changed = true;
  }
  return out;
}

// Whether a URL reader would refuse the value: an authority ("//" after an
// optional scheme) with unbalanced IPv6 brackets, or one whose non-ASCII
// characters turn into URL delimiters under NFKC.
bool unparsable_url(const std::string& value) {
  std::string v = value;
  size_t colon = v.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(v[0]))) {
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i) {
      unsigned char c = v[i];
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') scheme = false;
    }
    if (scheme) v.erase(0, colon + 1);
  }
  if (v.rfind("//", 0) != 0) return false;
  std::string netloc = v.substr(2, v.find_first_of("/?#", 2) == std::string::npos ? std::string::npos
                                                                               : v.find_first_of("/?#", 2) - 2);
  const bool open = netloc.find('[') != std::string::npos, close = netloc.find(']') != std::string::npos;
  if (open != close) return true;
  bool ascii = true;
  for (unsigned char c : netloc)
    if (c >= 0x80) ascii = false;
  if (ascii) return false;
  // Delimiters already present are taken out first, so any found after NFKC were produced by it,
  // as when a full-width "#" turns into a plain one.
  std::string bare;
  for (char c : netloc)
    if (c != '@' && c != ':' && c != '#' && c != '?') bare.push_back(c);
  return unitext::nfkc(bare).find_first_of("/?#@:") != std::string::npos;
}

// The value with the URL wrapper convention undone: "<…>" and a leading
// "URL:" removed.
std::string unwrapped(std::string v) {
  // Takes off one layer and leaves the other characters as they are, unlike the folded shape
  // above.
  if (v.size() >= 2 && v.front() == '<' && v.back() == '>') v = v.substr(1, v.size() - 2);
  if (v.size() >= 4 && core::to_lower_ascii(v.substr(0, 4)) == "url:") v.erase(0, 4);
  return v;
}

// Finds "$NAME" and "${" forms, and "%NAME%" pairs with a non-empty name free of whitespace.
bool has_expansion(const std::string& v) {
  for (size_t i = 0; i + 1 < v.size(); ++i)
    if (v[i] == '$' && (std::isalnum(static_cast<unsigned char>(v[i + 1])) || v[i + 1] == '_' || v[i + 1] == '{'))
      return true;
  size_t a = v.find('%');
  while (a != std::string::npos) {
    size_t b = v.find('%', a + 1);
    if (b == std::string::npos) break;
    bool clean = b > a + 1;
    for (size_t k = a + 1; k < b; ++k)
      if (std::isspace(static_cast<unsigned char>(v[k]))) clean = false;
    if (clean) return true;
    // The closing percent sign may open the next pair: in "% %A%" the first pair holds a space,
    // but the second holds "A" and matches. "5% to 10%" has no matching pair.
    a = b;
  }
  return false;
}

// Applies on every platform. "C:data.csv" matches without a slash after the colon, while "ratio:2"
// does not because its second character is no colon.
bool windows_rooted(const std::string& v) {
  if (v.size() >= 2 && std::isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':') return true;
  return !v.empty() && (v[0] == '\\');
}

bool refused(const std::string& path, const std::vector<std::string>& roots, bool local) {
  return bridgeerrors::judge_path(path, roots, local).refusal.has_value();
}

// With `here` true the caller can answer by sending argv to this tool; otherwise the user has to
// enter the arguments in the app.
Json arguments_requirement(bool here) {
  return workererrors::requirement("script_arguments", here ? std::optional<std::string>("argv") : std::nullopt,
                                   here ? "this_tool" : "quorvel_app");
}

}  // namespace

bool looks_like_file_uri(const std::string& value) {
  if (shape_of(value).rfind("file:", 0) == 0) return true;
  // Tests the value as given, unwrapped, and trimmed then unwrapped, because readers differ in
  // what they strip. A value that a URL reader would refuse counts as a file URI.
  for (const std::string& v : {value, unwrapped(value), unwrapped(core::trim(value))}) {
    if (unparsable_url(v)) return true;
    size_t colon = v.find(':');
    if (colon != std::string::npos && core::to_lower_ascii(core::trim(v.substr(0, colon))) == "file") return true;
  }
  return false;
}

std::optional<std::string> working_folder(const std::string& project, const std::string& script) {
  std::string mode = workdir::mode_for(project);
  fs::path base;
  if (mode == workdir::MODE_PROJECT) base = (fs::path(project) / script).parent_path();
  else if (mode == workdir::MODE_PROJECT_ROOT) base = project;
  else return std::nullopt;
  try {
    return roots::canonical_path(base.string());
  } catch (const std::exception&) {
    return base.lexically_normal().string();
  }
}

// The order matters: shapes that cannot be resolved reliably are refused first, then absolute and
// home paths are judged, and what remains is treated as relative.
bool value_escapes(const std::string& v, const std::vector<std::string>& roots, bool local,
                   const std::optional<std::string>& workdir, const std::set<std::string>& prefixes) {
  if (looks_like_file_uri(v)) return true;
  if (v.empty() || v.find('\0') != std::string::npos) return false;
  // "@" is refused whatever the script declares; other characters count only when the script uses
  // them as response file prefixes.
  if (v[0] == '@' || prefixes.count(v.substr(0, 1))) return true;
  if (has_expansion(v)) return true;
  // "~alice/x" names another user's home and is refused, while "~" and "~/x" go on to be expanded
  // and judged.
  if (v.size() > 1 && v[0] == '~' && v[1] != '/' && v[1] != '\\') return true;
  if (v.rfind("//", 0) == 0 || v.rfind("\\\\", 0) == 0) return true;  // UNC and device shapes
  if (windows_rooted(v)) return true;
  if (v[0] == '~' || v[0] == '/') return refused(roots::expand_home(v), roots, local);
  // With no folder to resolve against, only a component that is exactly ".." is refused. Both
  // slashes separate, so "sub\..\..\x" is caught and "a..b" passes.
  if (!workdir) {
    size_t i = 0;
    while (i <= v.size()) {
      size_t j = v.find_first_of("/\\", i);
      if (j == std::string::npos) j = v.size();
      if (v.compare(i, j - i, "..") == 0 && j - i == 2) return true;
      i = j + 1;
    }
    return false;
  }
  // Joining to the working folder lets "../x" pass when it still lands inside a root.
  return refused(*workdir + "/" + v, roots, local);
}

void check_argv_scope(roots::RootAuthority& authority, const Json& argv, const std::string& project,
                      const std::string& script) {
  // Returns before the script is analysed, so a script whose parser cannot be read still opens
  // without arguments.
  if (!argv.is_array() || argv.empty()) return;
  auto snap = authority.snapshot();
  const bool local = snap.source == roots::SOURCE_LOCAL_SCOPE;
  auto workdir = working_folder(project, script);
  auto [prefixes, proven] = scriptargs::response_file_prefixes(fs::path(project) / script);
  if (!proven)
    throw BridgeError("这个脚本的 argparse 响应文件前缀（fromfile_prefix_chars）无法静态确认，所以这次没有运行脚本，也没有登记这份参数。",
                      "argv_unverifiable",
                      Json{{"recovery", "不要换写法重试。请用户在 Quorvel 窗口里自己输入这些参数并运行（窗口里的参数是用户自己输入的，不受此限）；不带 argv 打开则照常。"},
                           {"requirements", Json::array({arguments_requirement(false)})}});
  for (const auto& token : argv) {
    if (!token.is_string()) continue;
    const std::string& t = token.get_ref<const std::string&>();
    std::vector<std::string> candidates{t};
    // "--out=/etc/x" is tested whole and also as "/etc/x".
    if (!t.empty() && t[0] == '-' && t.find('=') != std::string::npos) candidates.push_back(t.substr(t.find('=') + 1));
    // Short flags may be bundled, so the value can begin at any later position: "-vo/etc/x" yields
    // "o/etc/x", then "/etc/x", and so on.
    if (t.size() > 2 && t[0] == '-' && t[1] != '-')
      for (size_t k = 2; k < t.size(); ++k) candidates.push_back(t.substr(k));
    for (const auto& c : candidates)
      if (value_escapes(c, snap.roots, local, workdir, prefixes))
        throw BridgeError("argv 里有一项指到了已授权的工作区之外，这次没有运行脚本，也没有登记这份参数。", "argv_path_out_of_scope",
                          Json{{"recovery", "只能传项目内的路径（相对路径也按脚本实际的运行目录解开符号链接再查）。需要写 / 读项目之外的位置，请用户在 Quorvel 窗口里自己输入参数并运行；不要改写路径绕过，也不要把路径换成别的写法重试。"},
                               {"roots", snap.roots},
                               {"requirements", Json::array({arguments_requirement(false)})}});
  }
}

// Every branch sets a requirement. A code not listed here falls to the last branch and asks for
// argv, without recovery text.
BridgeError run_config_error(const std::string& code, const std::string& message, const std::string& reason) {
  Json extra = Json::object();
  if (!reason.empty()) extra["reason"] = reason;
  if (code == "run_config_secret_missing") {
    extra["recovery"] = "这份运行参数含口令 / 令牌，Quorvel 不保存也不经插件转交：请用户在 Quorvel 窗口里重新输入并运行。不要让用户把口令发给你。";
    extra["requirements"] = Json::array({arguments_requirement(false)});
  } else if (code == "run_config_missing") {
    extra["recovery"] = "这台机器上没有这份运行参数：请向用户确认要用的参数，再用 argv（一项一个 token）重新打开。";
    extra["requirements"] = Json::array({arguments_requirement(true)});
  } else if (code == "invalid_argv") {
    extra["recovery"] = "argv 必须是字符串数组、一项一个 token；不要把整条命令按空格拆。";
    extra["requirements"] = Json::array({arguments_requirement(true)});
  } else if (code == "run_config_unsupported") {
    extra["requirements"] = Json::array({workererrors::requirement("engine_upgrade", std::nullopt, "user")});
  } else {
    extra["requirements"] = Json::array({arguments_requirement(true)});
  }
  return BridgeError(message, code, extra);
}

namespace {

// Translates RunConfigError alone; other exceptions pass through unchanged.
template <typename F>
auto mapped(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const http::RunConfigError& e) {
    throw run_config_error(e.code(), e.message(), e.reason());
  }
}

}  // namespace

// These tokens were not given in the current call, so they are checked against the roots as they
// stand now.
void recheck_run(roots::RootAuthority& authority, const std::optional<runconfig::Selection>& run,
                 const std::string& project, const std::string& script) {
  if (!run) return;
  check_argv_scope(authority, Json(run->argv), project, script);
}

ChosenRun choose_run(roots::RootAuthority& authority, const std::string& project, const std::string& script,
                     const Json& argv, const Json& run_config) {
  ChosenRun out;
  // An explicit empty list means no arguments and bypasses the script's default; a null argv asks
  // for that default.
  if (argv.is_array() && argv.empty() && run_config.is_null()) return out;
  if (argv.is_null() && run_config.is_null()) {
    auto d = mapped([&] { return runconfig::default_selection(project, script); });
    if (d) {
      recheck_run(authority, d, project, script);
      out.run = d;
      out.source = "script_default";
    }
    return out;
  }
  // A reference takes precedence: when both are given, argv is not consulted.
  if (!run_config.is_null()) {
    std::string ref = run_config.is_string() ? run_config.get<std::string>() : run_config.dump();
    auto sel = mapped([&] { return runconfig::selection(project, ref, script); });
    recheck_run(authority, sel, project, script);
    out.run = sel;
    out.source = "run_config";
    return out;
  }
  // Must precede selection_for, so that refused tokens are never registered.
  check_argv_scope(authority, argv, project, script);
  auto sel = mapped([&] { return runconfig::selection_for(project, script, argv, false, "mcp"); });
  if (sel) {
    out.run = sel;
    out.source = "argv";
  }
  return out;
}

Json run_projection(const std::optional<runconfig::Selection>& run, const std::optional<std::string>& source) {
  if (!run) return nullptr;
  // Reports how many tokens there are, not their text.
  return Json{{"id", run->config_id}, {"argv_count", run->argv.size()}, {"source", source ? Json(*source) : Json(nullptr)}};
}

}  // namespace quorvel::mcp::argvscope
