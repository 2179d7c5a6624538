// The workspace root authority of one host connection: which folders the
// MCP server trusts as workspace roots, from the explicit variable, the
// host's declared roots, a folder the user confirmed, the hosts' workspace
// variables, the whole-machine scope or a safe working folder; the host's
// declarations; and the classified failure when nothing is authorised.
// A path the model passes never grants a root.
#pragma once

#include "core/json.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mcp::roots {

using core::Json;

inline constexpr const char* ROOTS_ENV = "QUORVEL_MCP_ROOTS";
inline constexpr const char* SCOPE_ENV = "QUORVEL_MCP_SCOPE";
inline const std::vector<std::string> WORKSPACE_ENVS = {"QUORVEL_MCP_WORKSPACE", "CODEX_WORKSPACE_ROOT",
                                                        "CODEX_PROJECT_ROOT", "CODEX_WORKSPACE_DIR"};
inline constexpr const char* SOURCE_LOCAL_SCOPE = "local_scope";
inline constexpr const char* HOME_REJECTED = "是用户主目录或它的上级目录，范围太宽";

// A leading "~" (alone or before "/") replaced by HOME.
std::string expand_home(const std::string& path);
// "~" expanded, then the real path (links followed, missing tail kept).
// Throws std::filesystem::filesystem_error.
std::string canonical_path(const std::string& path);
std::vector<std::string> home_dirs();
// The path is a home folder or an ancestor of one.
bool contains_home(const std::string& path);
bool is_filesystem_root(const std::string& path);
bool local_scope_requested();
std::vector<std::string> local_roots();
// Component-wise: path equals root or lies below it.
bool within(const std::string& path, const std::string& root);

// The folder that is never a workspace: the engine's installation folder.
std::string plugin_dir();

struct RootSnapshot {
  std::vector<std::string> roots;
  std::string source;
  long generation = 0;
  std::vector<std::string> warnings;
  Json payload() const;
};

struct WorkspaceFailure {
  std::string code, disposition, summary, next_step;
  Json payload() const;
};

// The fourteen authorisation failures, in table order.
const std::vector<WorkspaceFailure>& workspace_failures();
const WorkspaceFailure& failure_by_code(const std::string& code);

class RootAuthority {
 public:
  explicit RootAuthority(std::string plugin_dir);

  void observe_client(const Json& protocol_version, const Json& capabilities, const Json& client_info);
  void mark_protocol_stale();
  bool protocol_request_needed();
  void accept_protocol_result(const Json& result);
  void fail_protocol(const std::string& text, const std::string& state = "error");

  std::optional<std::string> user_binding_candidate(const Json& target);
  bool accept_user_binding(const std::string& candidate);
  void fail_user_binding(const std::string& text, const std::string& state = "error");

  RootSnapshot snapshot();
  WorkspaceFailure failure();
  Json diagnostics();
  void reset();

 private:
  struct Selected {
    std::vector<std::string> roots;
    std::string source;
    std::vector<std::string> warnings;
  };
  Selected select();
  // A folder from configuration or a host answer, normalised, or the
  // reason it is refused.
  std::pair<std::optional<std::string>, std::string> check_folder(const std::string& raw, bool from_host);

  std::recursive_mutex lock_;
  std::string plugin_dir_;
  // The host's declarations.
  std::optional<std::string> protocol_version_, client_name_, client_version_;
  std::vector<std::string> capability_keys_;
  bool elicitation_ = false, sampling_ = false;
  // The user binding.
  std::string binding_state_ = "unavailable";
  std::optional<std::string> bound_;
  std::optional<std::string> binding_error_;
  // The host's roots.
  bool roots_declared_ = false, list_changed_ = false;
  std::string roots_state_ = "uninitialized";
  std::vector<std::string> host_roots_;
  std::optional<std::string> roots_error_;
  std::vector<std::string> roots_warnings_;
  // The identity of the last snapshot.
  long generation_ = 0;
  std::optional<std::string> identity_;
};

}  // namespace quorvel::mcp::roots
