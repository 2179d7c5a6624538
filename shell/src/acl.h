// Who may call which command: the shell's own permission manifest (an
// allow and a deny permission for each of its 26 commands) and the access
// table of its windows, with the one rule by which a page's call is judged
// before any command code runs.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell::acl {

// The shell's own commands, in manifest order.
extern const std::array<const char*, 26> OWN_COMMANDS;
// The framework's commands that pages may call.
extern const std::array<const char*, 12> FRAMEWORK_COMMANDS;
// The eight commands of the rescue page.
extern const std::array<const char*, 8> RESCUE_COMMANDS;

constexpr const char* MANIFEST_NAME = "__app-acl__";
constexpr const char* REMOTE_PATTERN = "http://127.0.0.1:*";
constexpr const char* MAIN = "main";
constexpr const char* REMOTE = "remote";

// "allow-" or "deny-" and the command with hyphens for underscores.
std::string permission_id(bool allow, std::string_view command);

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
};

struct Manifest {
  std::string name;
  std::optional<std::vector<std::string>> default_set;  // none
  std::vector<Permission> permissions;                   // ordered by identifier
};

const Manifest& app_manifest();

struct Grant {
  bool local = false;            // else remote, through `url_pattern`
  std::string url_pattern;       // REMOTE_PATTERN for remote grants
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<int> scope;
};

struct AccessTable {
  std::map<std::string, std::vector<Grant>> allow;  // key order is byte order
  std::map<std::string, std::vector<Grant>> deny;   // empty
  bool own_commands = true;
};

const AccessTable& access_table();

// One page's call as the webview reports it: never taken from the message.
struct Caller {
  std::string window;
  std::string webview;
  std::string url;  // the page's current address
  // The one loopback port whose pages count as this window's remote pages:
  // the engine's for `main`, the accepted remote engine's for `remote`.
  // None: no remote page of this window is admitted.
  std::optional<uint16_t> pinned_port;
};

// A page the shell serves from its compiled pages (the asset origin).
bool is_local_url(std::string_view url);
// Whether a remote page's address falls under the table's pattern for a
// window pinned to `port`: http, host 127.0.0.1 as written, that explicit port.
bool remote_url_matches(std::string_view url, std::optional<uint16_t> port);

// The matching grants, or nothing when the call is refused.
std::optional<std::vector<Grant>> judge(const AccessTable& table, std::string_view key, const Caller& caller);
// The page's error for a refused call.
std::string refusal(std::string_view key);

}  // namespace quorvel::shell::acl
