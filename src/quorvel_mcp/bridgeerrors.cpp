/*
 * Decides whether a host path may be touched and builds the errors that carry a refusal.
 * check_scope takes a snapshot of the authority's roots, makes the path absolute and hands it to
 * judge_path. That compares the canonical path with the roots or, in the local tier, puts every
 * object from lookup_chain through the deny scope. A refusal travels back as a code in the
 * Judgement and becomes a BridgeError in check_scope.
 */
#include "quorvel_mcp/bridgeerrors.h"

#include "quorvel/repair/readscope.h"

#include <deque>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::mcp::bridgeerrors {

namespace fs = std::filesystem;

// An empty code falls back to DEFAULT_CODE, and an extra that is not an object becomes an empty
// one, so payload can iterate over keys.
BridgeError::BridgeError(const std::string& message, std::string code, Json extra)
    : std::runtime_error(message),
      code_(code.empty() ? std::string(DEFAULT_CODE) : std::move(code)),
      message_(message),
      extra_(extra.is_object() ? std::move(extra) : Json::object()) {}

Json BridgeError::payload() const {
  Json p{{"ok", false}, {"code", code_}, {"error", message_}};
  // The three reserved keys win over extra: an extra field "ok": true cannot make a failure read
  // as a success.
  for (auto it = extra_.begin(); it != extra_.end(); ++it)
    if (it.key() != "ok" && it.key() != "code" && it.key() != "error") p[it.key()] = it.value();
  return p;
}

std::string path_list_separator() { return ":"; }

namespace {

// Empty segments are dropped: "/a//b/" gives a and b, and "/" gives nothing.
std::vector<std::string> split_segments(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Matches the folder itself and what lies below it: /proc/12 and /proc/12/fd, but not
// /proc/cpuinfo. What /proc/self or /dev/fd leads to depends on the process that opens it.
bool process_view(const std::string& path) {
  static const std::regex proc(R"(^/proc/([0-9]+|self|thread-self)(/.*)?$)");
  static const std::regex devfd(R"(^/dev/fd(/.*)?$)");
  return std::regex_match(path, proc) || std::regex_match(path, devfd);
}

std::string join(const std::string& base, const std::string& seg) { return base == "/" ? "/" + seg : base + "/" + seg; }

// The root is its own parent, as it is for the kernel; "/a" gives "/" and "/a/b" gives "/a".
std::string parent_of(const std::string& p) {
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  return k == 0 ? "/" : p.substr(0, k);
}

std::string joined(const std::vector<std::string>& roots) {
  std::string out;
  for (size_t i = 0; i < roots.size(); ++i) out += (i ? path_list_separator() : "") + roots[i];
  return out;
}

}  // namespace

std::vector<std::string> lookup_chain(const std::string& absolute) {
  if (absolute.empty() || absolute[0] != '/') throw std::runtime_error("不是绝对路径: " + absolute);
  std::deque<std::string> rest;
  for (auto& s : split_segments(absolute)) rest.push_back(s);
  std::vector<std::string> recorded;
  std::string current = "/";
  bool missing = false;
  int hops = 0;
  while (!rest.empty()) {
    std::string seg = rest.front();
    rest.pop_front();
    if (seg == ".") continue;
    if (seg == "..") {
      if (missing) throw std::runtime_error("不存在的路径段之后出现 ..");
      // Links are already resolved in current, so this is the parent of the link's target, not of
      // the link. After a missing segment no real parent is known, hence the throw above.
      current = parent_of(current);
      continue;
    }
    std::string next = join(current, seg);
    if (process_view(next)) throw std::runtime_error("进程视图路径: " + next);
    // Below the first missing segment there is nothing to lstat. The names are still recorded, so
    // an output file that does not exist yet can be judged.
    if (missing) {
      recorded.push_back(next);
      current = next;
      continue;
    }
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // ENOTDIR, a segment below a plain file, counts as missing too. Other errors, such as
      // EACCES, leave the step unknown and end the walk.
      if (errno != ENOENT && errno != ENOTDIR) throw std::runtime_error("无法查看路径: " + next);
      missing = true;
      recorded.push_back(next);
      current = next;
      continue;
    }
    recorded.push_back(next);
    if (!S_ISLNK(st.st_mode)) {
      current = next;
      continue;
    }
    // The 40th link still passes and the 41st throws, which also ends a cycle of links.
    if (++hops > MAX_LINK_HOPS) throw std::runtime_error("符号链接太多（可能是环）: " + next);
    std::error_code ec;
    fs::path target = fs::read_symlink(next, ec);
    if (ec) throw std::runtime_error("读不了符号链接: " + next);
    std::string t = target.string();
    std::vector<std::string> tsegs = split_segments(t);
    // Pushed in reverse, so the target's first segment is the next one taken, ahead of what
    // remained of the path.
    for (auto it = tsegs.rbegin(); it != tsegs.rend(); ++it) rest.push_front(*it);
    // current still is the folder that holds the link, which is where a relative target starts;
    // only an absolute target goes back to the root.
    if (!t.empty() && t[0] == '/') current = "/";
  }
  return recorded;
}

namespace {

// Uses the first home that contains the path. A path outside them all is still checked, against
// the first home or, with none listed, the expanded "~".
readscope::ReadScope deny_scope_for(const std::string& path) {
  auto homes = roots::home_dirs();
  std::string home;
  for (const auto& h : homes)
    if (roots::within(path, h)) {
      home = h;
      break;
    }
  if (home.empty()) home = homes.empty() ? roots::expand_home("~") : homes.front();
  return readscope::ReadScope(home, home);
}

}  // namespace

bool scope_denied(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow the last link, so a link to a folder is judged as a link and
  // not as a folder.
  bool is_dir = fs::is_directory(fs::symlink_status(path, ec)) ;
  auto scope = deny_scope_for(path);
  return scope.is_denied_as_named(path, is_dir);
}

Judgement judge_path(const std::string& absolute, const std::vector<std::string>& roots, bool local_tier) {
  Judgement j;
  try {
    j.canonical = roots::canonical_path(absolute);
  } catch (const std::exception&) {
    // The lexical form gives the error a path to name; the local tier refuses here because the
    // real object is unknown.
    j.canonical = fs::path(absolute).lexically_normal().string();
    if (local_tier) {
      j.refusal = "path_denied";
      return j;
    }
  }
  if (local_tier) {
    std::vector<std::string> chain;
    try {
      chain = lookup_chain(absolute);
    } catch (const std::exception&) {
      j.refusal = "path_denied";
      return j;
    }
    // The end point is tested along with the steps. For "/" the walk records nothing, so this is
    // the one object judged.
    chain.push_back(j.canonical);
    for (const auto& obj : chain)
      if (scope_denied(obj)) {
        j.refusal = "path_denied";
        return j;
      }
    return j;
  }
  for (const auto& r : roots)
    if (roots::within(j.canonical, r)) return j;
  j.refusal = "path_out_of_scope";
  return j;
}

// The failure code selects the source of the detail: the diagnostics' warnings, the list of
// variables consulted, or the workspace confirmation's error when it has one.
BridgeError no_roots_error(roots::RootAuthority& authority) {
  auto failure = authority.failure();
  Json diag = authority.diagnostics();
  std::string detail;
  if (failure.code == "workspace_roots_no_response" || failure.code == "workspace_roots_error" ||
      failure.code == "workspace_root_too_broad") {
    for (const auto& w : core::json_strings(core::json_at(diag, "warnings"))) detail += (detail.empty() ? "" : "；") + w;
  } else if (failure.code == "no_workspace_root") {
    detail = "QUORVEL_MCP_ROOTS 没设，宿主也没给工作区目录（找过 QUORVEL_MCP_WORKSPACE, CODEX_WORKSPACE_ROOT, "
             "CODEX_PROJECT_ROOT, CODEX_WORKSPACE_DIR），进程 cwd 也不是可用工作区（可能是插件目录，或已在插件更新时被替换）";
  } else {
    const Json& wc = core::json_at(diag, "workspace_confirmation");
    if (auto e = core::json_text(wc, "error")) detail = *e;
  }
  std::string message = failure.summary + (detail.empty() ? "" : "（" + detail + "）");
  return BridgeError(message, failure.code,
                     Json{{"roots", Json::array()},
                          {"disposition", failure.disposition},
                          {"recovery", failure.next_step},
                          {"workspace_confirmation", core::json_at(diag, "workspace_confirmation")}});
}

std::string check_scope(roots::RootAuthority& authority, const std::string& path) {
  auto snap = authority.snapshot();
  // Must come first: roots.front() below needs at least one root.
  if (snap.roots.empty()) throw no_roots_error(authority);
  const bool local = snap.source == roots::SOURCE_LOCAL_SCOPE;
  std::string p = roots::expand_home(path);
  if (p.empty() || p[0] != '/') {
    // A relative path has a meaning only with a single root outside the local tier: under /w,
    // "figs/a.py" becomes /w/figs/a.py.
    if (snap.roots.size() > 1 || local) {
      const auto& f = roots::failure_by_code("ambiguous_workspace_root");
      throw BridgeError(f.summary, f.code,
                        Json{{"disposition", f.disposition}, {"recovery", f.next_step}, {"roots", snap.roots},
                             {"path", path}});
    }
    p = join(snap.roots.front(), p);
  }
  Judgement j = judge_path(p, snap.roots, local);
  if (!j.refusal) return j.canonical;
  const auto& f = roots::failure_by_code(*j.refusal);
  if (*j.refusal == "path_denied")
    throw BridgeError(f.summary + "被拦的是 " + j.canonical + "。", f.code,
                      Json{{"disposition", f.disposition}, {"recovery", f.next_step}, {"path", j.canonical}});
  throw BridgeError(f.summary + "不在范围内的是 " + j.canonical + "；当前允许的根: " + joined(snap.roots) + "。", f.code,
                    Json{{"disposition", f.disposition}, {"recovery", f.next_step}, {"roots", snap.roots},
                         {"path", j.canonical}});
}

}  // namespace quorvel::mcp::bridgeerrors
