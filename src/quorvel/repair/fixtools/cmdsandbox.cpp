#include "quorvel/repair/fixtools/cmdsandbox.h"

#include "core/strutil.h"
#include "quorvel/repair/fixtools/cmdnet.h"
#include "quorvel/repair/fixtools/trial.h"

#include <algorithm>
#include <set>

namespace quorvel::fixtools::cmdsandbox {

const std::vector<std::string> HOST_AGENT_VARS = {
    "DISPLAY",         "KRB5CCNAME",       "XAUTHORITY",          "DOCKER_HOST",          "SSH_AGENT_PID",
    "SSH_AUTH_SOCK",   "GPG_AGENT_INFO",   "XDG_SESSION_ID",      "SESSION_MANAGER",      "WAYLAND_DISPLAY",
    "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "XPC_SERVICE_NAME",    "__CFBundleIdentifier", "GNOME_KEYRING_CONTROL",
    "DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"};
const std::vector<std::string> SECRET_MARKERS = {"KEY",  "TOKEN",  "SECRET",    "PASSWORD", "PASSWD",
                                                 "CREDENTIAL", "AUTH", "COOKIE", "SIGNATURE", "PRIVATE"};
const std::vector<std::string> MACH_SERVICES = {
    "com.apple.dnssd.service",
    "com.apple.SystemConfiguration.configd",
    "com.apple.SystemConfiguration.DNSConfiguration",
    "com.apple.SystemConfiguration.SCNetworkReachability",
    "com.apple.networkd",
    "com.apple.trustd",
    "com.apple.trustd.agent",
    "com.apple.system.opendirectoryd.libinfo",
    "com.apple.system.opendirectoryd.membership",
    "com.apple.system.DirectoryService.libinfo_v1"};
const std::vector<std::string> FORBIDDEN_PROGRAMS = {
    "/usr/bin/osascript", "/usr/bin/open", "/bin/launchctl", "/usr/bin/security",  "/usr/bin/defaults",
    "/usr/bin/crontab",   "/usr/bin/at",   "/usr/bin/sudo",  "/usr/bin/su",        "/usr/bin/shortcuts",
    "/usr/bin/automator", "/usr/bin/systemd-run", "/bin/systemd-run"};
const std::vector<std::string> ALLOWED_SOCKETS = {"/private/var/run/mDNSResponder"};
const std::vector<std::string> RESOLVER_FILES = {"/run/systemd/resolve/stub-resolv.conf",
                                                 "/run/systemd/resolve/resolv.conf", "/run/resolvconf/resolv.conf",
                                                 "/run/NetworkManager/resolv.conf"};

bool secret_looking(const std::string& name) {
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& m : SECRET_MARKERS)
    if (upper.find(m) != std::string::npos) return true;
  return core::ends_with(upper, "_PWD");
}

core::Environment clean_env(const std::optional<core::Environment>& base) {
  std::set<std::string> agents;
  for (const auto& v : HOST_AGENT_VARS) agents.insert(core::to_lower_ascii(v));
  core::Environment out;
  for (const auto& [k, v] : base ? *base : core::current_environment())
    if (!secret_looking(k) && !agents.count(core::to_lower_ascii(k))) out[k] = v;
  return out;
}

namespace {

std::string real(const fs::path& p) {
  std::error_code ec;
  const fs::path r = fs::weakly_canonical(p, ec);
  return (ec ? fs::absolute(p) : r).string();
}

std::vector<std::string> writable(const fs::path& scratch, const std::vector<fs::path>& extra) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : std::vector<fs::path>{scratch}) out.push_back(real(p)), seen.insert(out.back());
  for (const auto& p : extra) {
    const std::string r = real(p);
    if (seen.insert(r).second) out.push_back(r);
  }
  return out;
}

bool inside(const std::string& child, const std::string& parent) {
  const auto rel = fs::path(child).lexically_relative(parent);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// The kept read-only folders that lie inside a writable one (others are
// read-only anyway), each once.
std::vector<std::string> readonly_inside(const std::vector<std::string>& writable_dirs,
                                         const std::vector<fs::path>& kept_readonly) {
  std::vector<std::string> out;
  for (const auto& k : kept_readonly) {
    const std::string r = real(k);
    if (std::find(out.begin(), out.end(), r) != out.end()) continue;
    if (std::any_of(writable_dirs.begin(), writable_dirs.end(), [&](const std::string& w) { return inside(r, w); }))
      out.push_back(r);
  }
  return out;
}

std::string quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string macos_profile(const fs::path& scratch, const std::vector<fs::path>& extra_writable,
                          const std::vector<fs::path>& hidden, const std::vector<fs::path>& kept_readonly) {
  std::string p = "(version 1)(allow default)";
  for (const auto& h : hidden) p += "(deny file-read* (subpath " + quoted(real(h)) + "))";
  p += "(deny file-write*)(allow file-write* ";
  std::vector<std::string> parts;
  const auto dirs = writable(scratch, extra_writable);
  for (const auto& w : dirs) parts.push_back("(subpath " + quoted(w) + ")");
  p += core::join(parts, " ") + " (literal \"/dev/null\"))";
  // The last rule that matches decides: the kept read-only folders, then
  // the writable folders inside them again.
  const auto kept = readonly_inside(dirs, kept_readonly);
  for (const auto& k : kept) p += "(deny file-write* (subpath " + quoted(k) + "))";
  for (const auto& w : dirs)
    if (std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return inside(w, k) || w == k; }))
      p += "(allow file-write* (subpath " + quoted(w) + "))";
  parts.clear();
  for (const auto& m : MACH_SERVICES) parts.push_back("(global-name \"" + m + "\")");
  p += "(deny appleevent-send)(deny mach-lookup)(allow mach-lookup " + core::join(parts, " ") + ")";
  parts.clear();
  for (const auto& f : FORBIDDEN_PROGRAMS) parts.push_back("(literal " + quoted(f) + ")");
  p += "(deny process-exec " + core::join(parts, " ") + ")";
  parts.clear();
  for (const auto& s : ALLOWED_SOCKETS) parts.push_back("(path " + quoted(s) + ")");
  p += "(deny network-outbound (remote unix-socket))(allow network-outbound (remote unix-socket " +
       core::join(parts, " ") + "))";
  p += "(deny signal)(allow signal (target self) (target children) (target same-sandbox))";
  return p;
}

std::vector<std::string> bwrap_args(const std::string& tool, const fs::path& scratch,
                                    const std::vector<fs::path>& extra_writable,
                                    const std::vector<fs::path>& readonly_rebind, const std::vector<fs::path>& hidden,
                                    std::optional<bool> var_run_is_dir,
                                    const std::vector<fs::path>& kept_readonly,
                                    const std::optional<fs::path>& net_dir) {
  std::vector<std::string> a = {tool,    "--ro-bind", "/",     "/",     "--dev", "/dev", "--proc",
                                "/proc", "--tmpfs",   "/tmp", "--tmpfs", "/run"};
  if (!var_run_is_dir) {
    std::error_code ec;
    const auto st = fs::symlink_status("/var/run", ec);
    var_run_is_dir = !ec && fs::is_directory(st);
  }
  if (*var_run_is_dir) a.insert(a.end(), {"--tmpfs", "/var/run"});
  for (const auto& f : RESOLVER_FILES) a.insert(a.end(), {"--ro-bind-try", f, f});
  if (net_dir) a.insert(a.end(), {"--ro-bind", real(*net_dir), cmdnet::SANDBOX_DIR});
  for (const auto& r : readonly_rebind) a.insert(a.end(), {"--ro-bind", real(r), real(r)});
  const auto dirs = writable(scratch, extra_writable);
  for (const auto& w : dirs) a.insert(a.end(), {"--bind", w, w});
  // Later mounts lie over earlier ones: the kept read-only folders over
  // their writable parents, then the writable folders inside them again.
  const auto kept = readonly_inside(dirs, kept_readonly);
  for (const auto& k : kept) a.insert(a.end(), {"--ro-bind", k, k});
  for (const auto& w : dirs)
    if (std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return inside(w, k) || w == k; }))
      a.insert(a.end(), {"--bind", w, w});
  // Hidden paths go last, so that a credential inside a writable folder
  // stays covered (a later bind would show it again).
  for (const auto& h : hidden) {
    const std::string r = real(h);
    std::error_code ec;
    if (fs::is_directory(r, ec)) a.insert(a.end(), {"--tmpfs", r});
    else a.insert(a.end(), {"--ro-bind", "/dev/null", r});
  }
  // A network namespace of its own: nothing listening on this computer,
  // abstract sockets included, is reachable; the proxy's socket is the way
  // out.
  a.insert(a.end(),
           {"--unshare-ipc", "--unshare-pid", "--unshare-uts", "--unshare-net", "--new-session", "--die-with-parent"});
  return a;
}

std::vector<std::string> prefix(const std::string& kind, const std::string& tool, const fs::path& scratch,
                                const std::vector<fs::path>& extra_writable, const fs::path& project,
                                const std::vector<fs::path>& hidden, const std::vector<fs::path>& needed,
                                const std::vector<fs::path>& kept_readonly, const std::optional<fs::path>& net_dir) {
  if (kind == "macos-sandbox-exec") return {tool, "-p", macos_profile(scratch, extra_writable, hidden, kept_readonly)};
  std::vector<fs::path> wanted{project};
  wanted.insert(wanted.end(), needed.begin(), needed.end());
  const auto rebind = trial::under_tmp(wanted);
  // What lies in /tmp outside the rebinds and the writable folders is gone
  // with the empty /tmp already; a mount point for it would only be made up.
  std::vector<fs::path> mounted = rebind;
  mounted.push_back(real(scratch));
  for (const auto& w : extra_writable) mounted.push_back(real(w));
  std::vector<fs::path> shown_hidden;
  for (const auto& h : hidden) {
    const fs::path r = real(h);
    const std::string s = r.string();
    const bool in_tmp = s == "/tmp" || core::starts_with(s, "/tmp/");
    const bool rebound = std::any_of(mounted.begin(), mounted.end(), [&](const fs::path& b) {
      const auto rel = r.lexically_relative(b);
      return !rel.empty() && *rel.begin() != "..";
    });
    if (!in_tmp || rebound) shown_hidden.push_back(r);
  }
  return bwrap_args(tool, scratch, extra_writable, rebind, shown_hidden, std::nullopt, kept_readonly, net_dir);
}

namespace {

bool hardened_probe(const std::string& kind, const std::string& tool) {
  return trial::probe_in("cmd-probe", [&](const fs::path& dir) {
    return kind == "macos-sandbox-exec" ? std::vector<std::string>{tool, "-p", macos_profile(dir, {}, {})}
                                        : bwrap_args(tool, dir, {}, trial::under_tmp(trial::probe_roots()), {});
  });
}

}  // namespace

std::optional<std::pair<std::string, std::string>> sandbox_kind() {
#if defined(_WIN32)
  return std::nullopt;
#else
  for (const char* kind : {"macos-sandbox-exec", "bwrap"})
    if (auto tool = trial::find_tool(kind))
      if (trial::probe_once(std::string("hardened|") + kind + "|" + *tool, [&] { return hardened_probe(kind, *tool); }))
        return std::make_pair(std::string(kind), *tool);
  return std::nullopt;
#endif
}

}  // namespace quorvel::fixtools::cmdsandbox
