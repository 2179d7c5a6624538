// The bridge's error form and its path boundary. Every failure of a figure
// tool is a `BridgeError` with a stable lowercase code, a message and extra
// fields (`recovery`, `requirements`, `roots`, `path`, ...); the tool layer
// turns it into an error result. Every path a host passes is judged here
// after canonicalisation: inside the workspace roots, or in the local tier
// free of credential-class objects on every step the kernel would take.
#pragma once

#include "core/json.h"
#include "quorvel_mcp/roots.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::mcp::bridgeerrors {

using core::Json;

inline constexpr const char* DEFAULT_CODE = "bridge_error";
inline constexpr int MAX_LINK_HOPS = 40;

class BridgeError : public std::runtime_error {
 public:
  BridgeError(const std::string& message, std::string code = DEFAULT_CODE, Json extra = Json::object());
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  Json& extra() { return extra_; }
  const Json& extra() const { return extra_; }
  // {ok: false, code, error, ...extra}
  Json payload() const;

 private:
  std::string code_;
  std::string message_;
  Json extra_;
};

// The verdict on one path: its canonical real path and the refusal code
// (`path_out_of_scope`, `path_denied`) or none.
struct Judgement {
  std::string canonical;
  std::optional<std::string> refusal;
};

// Every object the kernel visits opening an absolute path, in order (links
// recorded themselves, then followed). Throws std::runtime_error for a
// relative path, a process view (/proc/<n|self|thread-self>/..., /dev/fd/),
// ".." after a missing component, or more than MAX_LINK_HOPS links.
std::vector<std::string> lookup_chain(const std::string& absolute);
// Whether the credential deny table refuses this one object.
bool scope_denied(const std::string& path);
// The one place that decides whether a path may be touched.
Judgement judge_path(const std::string& absolute, const std::vector<std::string>& roots, bool local_tier);
// The canonical path of a host path within the current roots, or a scope
// error (`path_out_of_scope`, `path_denied`, `ambiguous_workspace_root`,
// or the authority's failure code when there are no roots).
std::string check_scope(roots::RootAuthority& authority, const std::string& path);
// The error of an authority that authorises nothing.
BridgeError no_roots_error(roots::RootAuthority& authority);
// The platform's path-list separator.
std::string path_list_separator();

}  // namespace quorvel::mcp::bridgeerrors
