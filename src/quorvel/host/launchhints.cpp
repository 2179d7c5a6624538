/*
 * Works out from environment variables how the user can reach the engine's page, and words the
 * start-up banner to suit. ready_banner picks one of three texts: browser being opened, browser
 * available, or no graphical session, in which case it adds an SSH port-forward command and a hint
 * on its target. The environment comes in as a map, so the results depend on the arguments alone,
 * except for login_name, which asks the system.
 */
#include "quorvel/host/launchhints.h"

#include "core/strutil.h"

#include <pwd.h>
#include <unistd.h>

#include <sstream>

namespace quorvel::launchhints {

namespace {
// An unset variable and an empty one read the same.
std::string get(const core::Environment& env, const char* k) {
  auto it = env.find(k);
  return it == env.end() ? std::string() : it->second;
}
}  // namespace

bool over_ssh(const core::Environment& env) {
  for (const char* k : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"})
    if (!get(env, k).empty()) return true;
  return false;
}

bool can_open_browser(const core::Environment& env, const std::string& platform) {
  // SSH is tested first because X forwarding can set DISPLAY in a remote session, and a remote
  // macOS or Windows login has no browser in front of the user either.
  if (over_ssh(env)) return false;
  if (platform == "darwin" || platform.rfind("win", 0) == 0) return true;
  return !get(env, "DISPLAY").empty() || !get(env, "WAYLAND_DISPLAY").empty();
}

std::optional<std::string> login_name() {
  // The returned record lies in storage owned by the C library that later lookups may overwrite,
  // so the name is copied out.
  struct passwd* pw = ::getpwuid(::geteuid());
  if (pw && pw->pw_name && *pw->pw_name) return std::string(pw->pw_name);
  return std::nullopt;
}

std::string ssh_forward_command(int port, const core::Environment& env, const std::optional<std::string>& user) {
  std::string u = user.value_or("<用户名>");
  std::string host = "<这台服务器的地址>";
  std::string ssh_port = "22";
  std::istringstream in(get(env, "SSH_CONNECTION"));
  std::vector<std::string> parts;
  for (std::string w; in >> w;) parts.push_back(w);
  // OpenSSH sets four words: client address, client port, server address, server port. "c 51000 s
  // 2222" gives host "s" and the option " -p 2222". Any other word count keeps the placeholder
  // host and port 22.
  if (parts.size() == 4) {
    host = parts[2];
    ssh_port = parts[3];
  }
  std::string p = std::to_string(port);
  std::string opt = ssh_port == "22" ? "" : " -p " + ssh_port;
  return "ssh -N -L " + p + ":127.0.0.1:" + p + opt + " " + u + "@" + host;
}

std::string ssh_host_hint(int port, const core::Environment& env, const std::optional<std::string>& user) {
  std::string cmd = ssh_forward_command(port, env, user);
  // Relies on the command ending in user@host: the text after the last space is the target.
  std::string target = cmd.substr(cmd.rfind(' ') + 1);
  return "  （如果你平时用别的地址、域名或 ~/.ssh/config 里的别名登录这台机器，把命令里的 " + target +
         " 换成你登录时用的那个。）";
}

std::string ready_banner(const std::string& url, int port, bool opening, const core::Environment& env,
                         const std::string& platform, const std::optional<std::string>& user) {
  std::vector<std::string> lines;
  if (opening) {
    lines = {"* Quorvel 已启动，正在浏览器中打开。", "  没有自动打开的话，在浏览器里打开：", "    " + url};
  } else if (can_open_browser(env, platform)) {
    lines = {"* Quorvel 已启动。在浏览器里打开：", "    " + url};
  } else {
    lines = {"* Quorvel 已启动。这台机器没有图形界面，请在你自己的电脑上使用：",
             "  1. 在你自己的电脑上新开一个终端，运行（保持它开着）：",
             "    " + ssh_forward_command(port, env, user),
             ssh_host_hint(port, env, user),
             "  2. 在你自己电脑的浏览器里打开：",
             "    " + url};
  }
  lines.push_back("  按 Ctrl+C 停止 Quorvel。");
  return core::join(lines, "\n");
}

}  // namespace quorvel::launchhints
