/*
 * Decides which folders the server may treat as workspace roots and explains why when there are
 * none. Host answers and user confirmations are stored as state under one lock, while environment
 * variables and the working folder are read again at each decision. A single selection step walks
 * the sources in a fixed order, and snapshots, failures and diagnostics are all derived from it.
 * Folders are made canonical before they are compared, because the containment tests work on plain
 * strings. A connection starts with observe_client, which clears earlier host roots and bindings;
 * reset returns to the unconnected state.
 */
#include "quorvel_mcp/roots.h"

#include "core/strutil.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

namespace quorvel::mcp::roots {

namespace fs = std::filesystem;

namespace {

const char* const PATHSEP = ":";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool blank(const std::string& s) { return core::trim_unicode(s).empty(); }

// Fills the placeholders of the failure texts. The replacement searches from the start until the
// key is gone, so a value must not contain its own key or the loop would not end.
std::string expand_text(std::string s) {
  const std::string restart = "重启 MCP 宿主（Codex，或你配置 Quorvel 的那个编辑器 / 客户端里的 quorvel 服务）";
  auto rep = [&](const std::string& k, const std::string& v) {
    for (size_t p; (p = s.find(k)) != std::string::npos;) s.replace(p, k.size(), v);
  };
  rep("{ROOTS_ENV}", ROOTS_ENV);
  rep("{pathsep}", PATHSEP);
  rep("{RESTART_HOST}", restart);
  return s;
}

// A folder's canonical path; it must be an existing folder.
std::string normalise_folder(const std::string& raw) {
  // May throw filesystem_error, which like the error below is a std::exception; callers turn its
  // text into the refusal reason.
  std::string p = canonical_path(raw);
  std::error_code ec;
  if (!fs::is_directory(p, ec)) throw std::runtime_error("目录不存在或不是目录");
  return p;
}

// Value of one hex digit in either case, or -1, which the decoder uses to recognise a malformed
// escape.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a file URI; throws std::runtime_error with the reason.
std::string path_from_file_uri(const std::string& uri) {
  size_t colon = uri.find(':');
  if (colon == std::string::npos || core::to_lower_ascii(uri.substr(0, colon)) != "file")
    throw std::runtime_error("只接受 file:// URI");
  std::string rest = uri.substr(colon + 1);
  // Tested before decoding, so an escaped %3F or %23 passes and becomes a literal ? or # in the
  // file name.
  if (rest.find('?') != std::string::npos || rest.find('#') != std::string::npos)
    throw std::runtime_error("file URI 不能带 query/fragment");
  std::string path;
  if (rest.rfind("//", 0) == 0) {
    size_t slash = rest.find('/', 2);
    std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    if (!host.empty() && core::to_lower_ascii(host) != "localhost") throw std::runtime_error("不接受远程 file URI");
    path = slash == std::string::npos ? std::string() : rest.substr(slash);
  } else {
    // The form without a host part, such as "file:/a", is taken as it stands.
    path = rest;
  }
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    // Decodes only a percent sign followed by two hex digits: "%41" gives 4 * 16 + 1 = 65, the
    // letter A. Anything else, such as "%zz" or a percent sign at the end, is copied unchanged.
    if (path[i] == '%' && i + 2 < path.size() && hexval(path[i + 1]) >= 0 && hexval(path[i + 2]) >= 0) {
      out += static_cast<char>(hexval(path[i + 1]) * 16 + hexval(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

// Keeps the first occurrence and the order of arrival, so the order of roots follows the order
// they were given in.
template <class T>
void push_unique(std::vector<T>& v, const T& x) {
  for (const auto& y : v)
    if (y == x) return;
  v.push_back(x);
}

}  // namespace

// Falls back to the password database when HOME is unset or empty. With no home at all the path
// comes back unchanged, which home_dirs() uses to detect that "~" could not be expanded. A form
// like "~name/x" is not expanded.
std::string expand_home(const std::string& path) {
  if (path == "~" || path.rfind("~/", 0) == 0) {
    std::string home = env("HOME");
    if (home.empty()) {
      if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir ? pw->pw_dir : "";
    }
    if (!home.empty()) return home + path.substr(1);
  }
  return path;
}

// Relative input is taken against the current working folder, so the same text can give another
// result after a change of folder.
std::string canonical_path(const std::string& path) {
  fs::path p = fs::absolute(expand_home(path));
  return fs::weakly_canonical(p).lexically_normal().string();
}

// Gathers homes from several sources, because they can differ: with HOME=/tmp/h and a password
// entry of /home/u, both count as homes if they exist. Candidates that are not folders are dropped
// and equal ones are merged after canonicalising.
std::vector<std::string> home_dirs() {
  std::vector<std::string> cands;
  for (const char* n : {"HOME", "USERPROFILE"})
    if (!env(n).empty()) cands.push_back(env(n));
  if (!env("HOMEDRIVE").empty() && !env("HOMEPATH").empty()) cands.push_back(env("HOMEDRIVE") + env("HOMEPATH"));
  if (const passwd* pw = getpwuid(getuid()))
    if (pw->pw_dir && *pw->pw_dir) cands.push_back(pw->pw_dir);
  std::string tilde = expand_home("~");
  if (tilde != "~") cands.push_back(tilde);
  std::vector<std::string> out;
  for (const auto& c : cands) {
    // A candidate that cannot be resolved is skipped without losing the others.
    try {
      std::error_code ec;
      if (!fs::is_directory(c, ec)) continue;
      push_unique(out, canonical_path(c));
    } catch (const std::exception&) {
    }
  }
  return out;
}

// Compares text only, so both arguments must already be canonical.
bool within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root.empty()) return false;
  // The added slash makes the match stop at a component: "/a/b" becomes "/a/b/", which "/a/bc"
  // does not start with. The root "/" already ends in one and must not become "//".
  std::string r = root.back() == '/' ? root : root + "/";
  return path.rfind(r, 0) == 0;
}

// The arguments look reversed but are not: it asks whether a home lies inside the path. With the
// home /home/u, "/home" and "/home/u" are true and "/home/u/paper" is false.
bool contains_home(const std::string& path) {
  for (const auto& h : home_dirs())
    if (within(h, path)) return true;
  return false;
}

// The root is the one absolute path that is its own parent. Normalising first lets "/tmp/.." count
// as well.
bool is_filesystem_root(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  return p.is_absolute() && p.parent_path() == p;
}

bool local_scope_requested() { return core::to_lower_ascii(core::trim_unicode(env(SCOPE_ENV))) == "local"; }

std::vector<std::string> local_roots() { return {"/"}; }

// Follows the link to the running executable and returns its folder, canonical where possible so
// that it can be compared with checked folders. Returns an empty string when the link cannot be
// read.
std::string plugin_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string();
  try {
    return canonical_path(exe.parent_path().string());
  } catch (const std::exception&) {
    return exe.parent_path().string();
  }
}

Json RootSnapshot::payload() const {
  return Json{{"roots", roots}, {"source", source}, {"generation", generation}, {"warnings", warnings}};
}

// The summary is left out here, so a caller that wants it has to read the field itself.
Json WorkspaceFailure::payload() const {
  return Json{{"code", code}, {"disposition", disposition}, {"next_step", next_step}};
}

// Built once, on the first call, and never changed afterwards, so references into it stay valid.
// The codes are looked up by failure(), so renaming one here means renaming it there.
const std::vector<WorkspaceFailure>& workspace_failures() {
  static const std::vector<WorkspaceFailure> table = [] {
    std::vector<WorkspaceFailure> t = {
        {"workspace_confirmation_declined", "ask_user_again", "用户在工作区确认框里拒绝了这个目录。",
         "换一个目录再问一次，或请用户把 {ROOTS_ENV} 设成工作目录后{RESTART_HOST}；不要自动循环重试。"},
        {"workspace_confirmation_cancelled", "ask_user_again", "工作区确认框被关掉了，没有作出选择。",
         "在可交互会话里请用户重新发起这次打开并批准；非交互会话（codex exec）拿不到确认，请改用 {ROOTS_ENV}。不要自动循环重试。"},
        {"workspace_confirmation_no_response", "fix_host_wiring",
         "宿主声明支持工作区确认，却没有把确认框送到用户面前（超时或连接中断）。",
         "这不是用户拒绝——再让用户点一次也不会出现提示。请检查宿主的 elicitation 接线（版本、权限、是不是非交互模式），或直接把 {ROOTS_ENV} 设成工作目录后{RESTART_HOST}。"},
        {"workspace_confirmation_auto_declined", "fix_host_wiring",
         "宿主没有把确认框送到用户面前，而是按自己的审批设置直接替用户回了拒绝。",
         "这不是用户拒绝——再让用户点一次也不会出现提示。Codex 的「完全访问」权限（approval_policy = never）、没开 mcp_elicitations 的 granular 审批、非交互的 codex exec 都会这样：请用户在可交互会话里把权限切到「请求批准」后重新打开，或把 {ROOTS_ENV} 设成项目目录后{RESTART_HOST}。不要自动循环重试。"},
        {"workspace_confirmation_error", "fix_host_wiring", "宿主收下了工作区确认请求，却回了一个错误。",
         "这是宿主侧的问题，不是用户拒绝。看宿主日志确认 elicitation 是否可用，或改用 {ROOTS_ENV} 显式配置根目录。"},
        {"workspace_confirmation_stale", "ask_user_again",
         "用户批准的目录在授权落地前变了（被删除、被换成别的 symlink 目标，或已不是目录）。",
         "重新核对项目路径后再打开一次，让用户对新的规范路径重新批准。"},
        {"workspace_confirmation_required", "send_absolute_path", "宿主支持工作区确认，但还没有可以展示给用户的目录。",
         "用一个绝对、已存在的项目路径重新调用 quorvel_open_figure，Quorvel 会把这条完整路径显示出来请用户批准；不要猜测授权结果。"},
        {"workspace_roots_no_response", "fix_host_wiring",
         "宿主声明支持 MCP roots，却没有回应工作区目录查询（超时或连接中断）。",
         "这不是用户拒绝，也不是没配置——请检查宿主的 roots 接线，或直接把 {ROOTS_ENV} 设成工作目录后{RESTART_HOST}。"},
        {"workspace_roots_error", "fix_host_wiring", "宿主声明支持 MCP roots，但查询工作区目录时回了一个错误。",
         "这是宿主侧的问题。看宿主日志，或改用 {ROOTS_ENV} 显式配置根目录。"},
        {"no_workspace_root", "configure_roots", "宿主既没有给出工作区目录，也不支持工作区确认。",
         "把 {ROOTS_ENV} 设成你的项目目录（多个用 {pathsep} 分隔）后{RESTART_HOST}再试。"},
        {"path_out_of_scope", "narrow_the_path", "这条路径不在当前允许的工作区范围内。",
         "改用允许的根之内的路径；确实要放开别的目录，就把 {ROOTS_ENV} 设成它们（{pathsep} 分隔）后{RESTART_HOST}。"},
        {"path_denied", "narrow_the_path",
         "这条路径是凭据类文件或在凭据目录里（.env、私钥、SSH / 云服务凭据、浏览器登录数据等），Quorvel 不碰它。",
         "改用别的路径；不要换着写法重试同一个位置。"},
        {"workspace_root_too_broad", "configure_roots",
         "给出的工作区是整个用户主目录（或它的上级目录），Quorvel 不接受这么宽的授权范围。",
         "在具体的项目目录里启动宿主（或在宿主里打开项目目录），或把 {ROOTS_ENV} 设成项目目录后{RESTART_HOST}。"},
        {"ambiguous_workspace_root", "send_absolute_path", "同时有多个可信工作区根，相对路径没有唯一解释。", "改传绝对路径。"},
    };
    // Only next_step is expanded; a placeholder put into a summary would reach the reader as it
    // is.
    for (auto& f : t) f.next_step = expand_text(f.next_step);
    return t;
  }();
  return table;
}

// An unknown code falls back to the no_workspace_root entry. That entry must stay in the table, or
// the fallback would call itself without end.
const WorkspaceFailure& failure_by_code(const std::string& code) {
  for (const auto& f : workspace_failures())
    if (f.code == code) return f;
  return failure_by_code("no_workspace_root");
}

// An empty plugin_dir switches the plug-in folder checks off. Until observe_client runs, the host
// counts as offering neither roots nor confirmation.
RootAuthority::RootAuthority(std::string plugin_dir) : plugin_dir_(std::move(plugin_dir)) {}

// Returns the canonical folder with an empty reason, or no folder with the reason. The flag
// from_host changes only the wording: configuration callers put the item in front of the reason
// themselves.
std::pair<std::optional<std::string>, std::string> RootAuthority::check_folder(const std::string& raw, bool from_host) {
  std::string folder;
  try {
    folder = normalise_folder(raw);
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  }
  // Has to precede the home check, since "/" also contains the homes and would otherwise be
  // reported as too broad. failure() searches warnings for HOME_REJECTED, so that text must remain
  // part of the home refusal.
  if (is_filesystem_root(folder)) return {std::nullopt, "不接受文件系统根目录"};
  if (contains_home(folder)) return {std::nullopt, from_host ? folder + " " + HOME_REJECTED : HOME_REJECTED};
  if (!plugin_dir_.empty() && within(folder, plugin_dir_))
    return {std::nullopt, from_host ? "指向插件缓存目录，不是用户工作区" : "指向插件目录"};
  return {folder, ""};
}

// Begins the connection state anew: host roots, binding and errors of an earlier client are
// dropped. The generation counter is left alone, so it keeps rising until reset().
void RootAuthority::observe_client(const Json& protocol_version, const Json& capabilities, const Json& client_info) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  Json caps = capabilities.is_object() ? capabilities : Json::object();
  // Missing, non-string and empty values all become nullopt, which diagnostics() shows as null.
  auto text_or_none = [](const Json& v) -> std::optional<std::string> {
    if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
    return std::nullopt;
  };
  protocol_version_ = text_or_none(protocol_version);
  client_name_ = text_or_none(core::json_at(client_info, "name"));
  client_version_ = text_or_none(core::json_at(client_info, "version"));
  capability_keys_.clear();
  for (auto it = caps.begin(); it != caps.end(); ++it) capability_keys_.push_back(it.key());
  std::sort(capability_keys_.begin(), capability_keys_.end());
  // A capability counts only when its value is an object; a plain true does not switch it on.
  elicitation_ = core::json_at(caps, "elicitation").is_object();
  sampling_ = core::json_at(caps, "sampling").is_object();
  binding_state_ = elicitation_ ? "available" : "unsupported";
  bound_.reset();
  binding_error_.reset();
  const Json& r = core::json_at(caps, "roots");
  roots_declared_ = r.is_object();
  list_changed_ = roots_declared_ && core::json_bool(r, "listChanged");
  roots_state_ = roots_declared_ ? "pending" : "unsupported";
  host_roots_.clear();
  roots_error_.reset();
  roots_warnings_.clear();
}

// The old roots stay stored but no longer grant anything, because select() returns no roots while
// the state is stale.
void RootAuthority::mark_protocol_stale() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!roots_declared_) return;
  roots_state_ = "stale";
  roots_error_.reset();
}

// The states error and no_response also answer true, so a failed query may be tried again; ready
// stops the asking until the roots are marked stale. An explicit variable makes the host's answer
// irrelevant.
bool RootAuthority::protocol_request_needed() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!blank(env(ROOTS_ENV))) return false;
  return roots_declared_ && (roots_state_ == "pending" || roots_state_ == "stale" || roots_state_ == "error" ||
                             roots_state_ == "no_response");
}

// Replaces the host roots with the valid entries of the answer. A bad entry becomes a warning with
// its index and does not spoil the rest; an answer with no valid entry is still ready, with an
// empty list.
void RootAuthority::accept_protocol_result(const Json& result) {
  const Json& list = core::json_at(result, "roots");
  if (!result.is_object() || !list.is_array()) {
    fail_protocol("roots/list 响应缺少 roots 数组", "error");
    return;
  }
  std::vector<std::string> accepted, warnings;
  for (size_t i = 0; i < list.size(); ++i) {
    auto uri = core::json_text(list[i], "uri");
    if (!uri) {
      warnings.push_back("root[" + std::to_string(i) + "] 缺少 file:// uri，已忽略");
      continue;
    }
    std::string reason;
    try {
      auto [folder, why] = check_folder(path_from_file_uri(*uri), true);
      if (folder) {
        push_unique(accepted, *folder);
        continue;
      }
      reason = why;
    } catch (const std::exception& e) {
      reason = e.what();
    }
    warnings.push_back("root[" + std::to_string(i) + "] 无效：" + reason);
  }
  // Folder checks above ran without the lock. It is taken only to publish roots, state and
  // warnings together, so a snapshot cannot see half of an answer.
  std::lock_guard<std::recursive_mutex> g(lock_);
  host_roots_ = accepted;
  roots_state_ = "ready";
  roots_error_.reset();
  roots_warnings_ = warnings;
}

// Drops the host's roots and records why. Ignored when the host declared no roots. select() gives
// no_response its own source name.
void RootAuthority::fail_protocol(const std::string& text, const std::string& state) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!roots_declared_) return;
  host_roots_.clear();
  roots_state_ = state;
  roots_error_ = text;
}

// Returns the folder to show the user, or nullopt when no question should be asked. The target
// must be absolute and exist; a file stands for the folder it is in.
std::optional<std::string> RootAuthority::user_binding_candidate(const Json& target) {
  if (!target.is_string() || blank(target.get<std::string>())) return std::nullopt;
  std::string t = expand_home(target.get<std::string>());
  if (!fs::path(t).is_absolute()) return std::nullopt;
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!elicitation_ || roots_declared_) return std::nullopt;
  // That verdict belonged to an earlier target. Without clearing it, a proper project tried next
  // would still be reported as too broad.
  if (binding_state_ == "too_broad") {
    binding_state_ = "available";
    binding_error_.reset();
  }
  if (!blank(env(ROOTS_ENV))) return std::nullopt;
  try {
    std::string canon = canonical_path(t);
    std::error_code ec;
    if (!fs::exists(canon, ec)) return std::nullopt;
    std::string cand = fs::is_directory(canon, ec) ? canon : fs::path(canon).parent_path().string();
    cand = normalise_folder(cand);
    if (contains_home(cand)) {
      // A folder confirmed earlier stays in force, so a later broad target must not overwrite its
      // accepted state.
      if (!bound_) {
        binding_state_ = "too_broad";
        binding_error_ = cand + " " + HOME_REJECTED;
      }
      return std::nullopt;
    }
    if (is_filesystem_root(cand) || (!plugin_dir_.empty() && within(cand, plugin_dir_))) return std::nullopt;
    // Tests the target itself: a path already inside a root needs no question. snapshot() takes
    // lock_ again, which is why the mutex is recursive.
    for (const auto& r : snapshot().roots)
      if (within(canon, r)) return std::nullopt;
    return cand;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Checks the folder a second time, because it may have been deleted or relinked while the user was
// answering. The candidate must be the canonical string from user_binding_candidate, or the
// comparison below fails.
bool RootAuthority::accept_user_binding(const std::string& candidate) {
  auto [folder, why] = check_folder(candidate, true);
  if (!folder) {
    fail_user_binding("确认后的目录已失效：" + why, "stale");
    return false;
  }
  // The path may still be a valid folder yet lead elsewhere, and the user agreed only to the one
  // shown.
  if (*folder != candidate) {
    fail_user_binding("确认期间目录的规范路径发生变化", "stale");
    return false;
  }
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!elicitation_) return false;
  bound_ = *folder;
  binding_state_ = "accepted";
  binding_error_.reset();
  return true;
}

// Also withdraws a binding accepted earlier. The state should be one that failure() maps to a
// code; others end as no_workspace_root.
void RootAuthority::fail_user_binding(const std::string& text, const std::string& state) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  bound_.reset();
  binding_state_ = state;
  binding_error_ = text;
}

// Walks the sources in order of priority: explicit variable, host roots, confirmed folder,
// workspace variables, local scope, working folder. Expects lock_ to be held by the caller.
RootAuthority::Selected RootAuthority::select() {
  auto from_config = [&](const std::string& text) {
    Selected s;
    for (auto item : core::split(text, ':')) {
      item = core::trim_unicode(item);
      // Blank items are dropped without a warning, so "/p: :" yields just the one item "/p".
      if (item.empty()) continue;
      auto [folder, why] = check_folder(item, false);
      if (folder) push_unique(s.roots, *folder);
      else s.warnings.push_back(item + ": " + why);
    }
    return s;
  };
  std::string explicit_roots = env(ROOTS_ENV);
  if (!blank(explicit_roots)) {
    // Final even when no item is accepted, so a mistyped variable shows up as warnings and is not
    // replaced by another source.
    Selected s = from_config(explicit_roots);
    s.source = "explicit_env";
    return s;
  }
  bool local = local_scope_requested();
  if (roots_declared_) {
    // An empty answer from the host is final unless local scope was requested; then the search
    // goes on below.
    if (roots_state_ == "ready" && (!host_roots_.empty() || !local)) return {host_roots_, "mcp_roots", roots_warnings_};
    // Local scope does not bypass this: while the answer is outstanding there are no roots.
    if (roots_state_ == "stale" || roots_state_ == "pending") return {{}, "mcp_roots_pending", {}};
    if (!local) {
      Selected s;
      s.source = roots_state_ == "no_response" ? "mcp_roots_no_response" : "mcp_roots_error";
      if (roots_error_) s.warnings.push_back(*roots_error_);
      return s;
    }
  }
  if (bound_) return {{*bound_}, "user_elicitation", {}};
  for (const auto& name : WORKSPACE_ENVS) {
    std::string v = env(name.c_str());
    if (blank(v)) continue;
    Selected s = from_config(v);
    // Under local scope a variable without a usable folder is passed over, so it cannot block the
    // wider scope.
    if (s.roots.empty() && local) continue;
    s.source = "workspace_env:" + name;
    return s;
  }
  if (local) return {local_roots(), SOURCE_LOCAL_SCOPE, {}};
  Selected s;
  s.source = "none";
  std::string folder;
  try {
    folder = normalise_folder(fs::current_path().string());
  } catch (const std::exception& e) {
    s.warnings.push_back(std::string("cwd 不可用：") + e.what());
    return s;
  }
  // Repeats the tests of check_folder with messages about the working folder. As there, the root
  // comes before the home test.
  if (!plugin_dir_.empty() && within(folder, plugin_dir_)) s.warnings.push_back("进程 cwd 是插件目录，不作为用户工作区");
  else if (is_filesystem_root(folder)) s.warnings.push_back("进程 cwd 是文件系统根目录，不作为工作区");
  else if (contains_home(folder)) s.warnings.push_back("进程 cwd " + folder + " " + HOME_REJECTED + "，不作为工作区");
  else return {{folder}, "cwd", {}};
  return s;
}

// Raises the generation only when source, roots or warnings differ from the last snapshot. The
// first call finds no identity and gives 1, an equal second call gives 1 again, and a changed root
// gives 2.
RootSnapshot RootAuthority::snapshot() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  Selected s = select();
  std::string identity = core::dump_compact(Json{s.source, s.roots, s.warnings});
  if (!identity_ || *identity_ != identity) {
    ++generation_;
    identity_ = identity;
  }
  return RootSnapshot{s.roots, s.source, generation_, s.warnings};
}

// Picks the reason by precedence: a home refusal first, then the source, then the state of the
// confirmation. Meant for a snapshot without roots, which diagnostics() checks before calling it.
WorkspaceFailure RootAuthority::failure() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  RootSnapshot snap = snapshot();
  // With source none the warning concerns the working folder. If the host can still ask the user,
  // that is not the cause to report: a home as working folder with state available leads to
  // workspace_confirmation_required.
  for (const auto& w : snap.warnings)
    if (w.find(HOME_REJECTED) != std::string::npos &&
        (snap.source != "none" || binding_state_ == "unavailable" || binding_state_ == "unsupported"))
      return failure_by_code("workspace_root_too_broad");
  if (snap.source == "mcp_roots_no_response") return failure_by_code("workspace_roots_no_response");
  if (snap.source == "mcp_roots_error") return failure_by_code("workspace_roots_error");
  if (snap.source == "mcp_roots" || snap.source == "explicit_env" || snap.source == "mcp_roots_pending")
    return failure_by_code("no_workspace_root");
  // Reached only when neither the explicit variable nor the host's roots decided. States without
  // an entry, such as unsupported, fall to no_workspace_root.
  static const std::vector<std::pair<std::string, std::string>> by_state = {
      {"available", "workspace_confirmation_required"}, {"declined", "workspace_confirmation_declined"},
      {"cancelled", "workspace_confirmation_cancelled"}, {"no_response", "workspace_confirmation_no_response"},
      {"auto_declined", "workspace_confirmation_auto_declined"}, {"too_broad", "workspace_root_too_broad"},
      {"error", "workspace_confirmation_error"}, {"stale", "workspace_confirmation_stale"}};
  for (const auto& [state, code] : by_state)
    if (state == binding_state_) return failure_by_code(code);
  return failure_by_code("no_workspace_root");
}

Json RootAuthority::diagnostics() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  RootSnapshot snap = snapshot();
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json d = snap.payload();
  d["client"] = {{"name", opt(client_name_)},
                 {"version", opt(client_version_)},
                 {"protocol_version", opt(protocol_version_)},
                 {"capabilities",
                  {{"advertised", capability_keys_}, {"roots", roots_declared_}, {"elicitation", elicitation_},
                   {"sampling", sampling_}}}};
  d["mcp_roots"] = {{"advertised", roots_declared_}, {"list_changed", list_changed_}, {"state", roots_state_},
                    {"error", opt(roots_error_)}, {"compatibility_only", true}, {"deprecated_since", "2026-07-28"}};
  d["workspace_confirmation"] = {{"advertised", elicitation_}, {"state", binding_state_}, {"root", opt(bound_)},
                                 {"error", opt(binding_error_)}, {"lifetime", "mcp_connection"}};
  d["authorization"] = snap.roots.empty() ? failure().payload() : Json(nullptr);
  return d;
}

// Restores the values of a new object except for plugin_dir_. With the identity gone, the next
// snapshot has generation 1.
void RootAuthority::reset() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  protocol_version_.reset();
  client_name_.reset();
  client_version_.reset();
  capability_keys_.clear();
  elicitation_ = sampling_ = false;
  binding_state_ = "unavailable";
  bound_.reset();
  binding_error_.reset();
  roots_declared_ = list_changed_ = false;
  roots_state_ = "uninitialized";
  host_roots_.clear();
  roots_error_.reset();
  roots_warnings_.clear();
  generation_ = 0;
  identity_.reset();
}

}  // namespace quorvel::mcp::roots
