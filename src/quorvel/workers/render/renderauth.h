// The one place that decides who renders a panel: a safe worker from the
// pool or the live native session that runs the user's own command. The
// decision follows the panel's execution profile alone: a native panel
// without a live session fails (`native_session_offline`) and never falls
// back to a safe worker; a safe panel is always rendered by a safe worker.
//
// Native sessions and the runtime figure cache belong to other modules;
// they reach this one through `set_native_route` and
// `set_runtime_metadata_loader`. Without them no native session is live
// and every runtime asset is safe.
#pragma once

#include "core/error.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/wire/worker_error.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::renderauth {

using core::Json;
using pool::SessionPtr;

// The members both a pool worker and a native session answer.
extern const std::vector<std::string> WORKER_LIKE;

inline constexpr const char* NATIVE_SESSION_OFFLINE = "native_session_offline";
inline constexpr const char* NATIVE_SESSION_OFFLINE_MESSAGE =
    "这张图来自已结束的 Quorvel Run 会话。重新运行原命令后可继续对象级编辑。";

// The run error of a native panel whose session has ended (409).
class NativeSessionOffline : public Error {
 public:
  NativeSessionOffline() : Error(NATIVE_SESSION_OFFLINE, NATIVE_SESSION_OFFLINE_MESSAGE, 409) {}
};

// Native session classes derive from this mark as well as from
// pool::WorkerSession; `is_native` tests the type, never the members.
class NativeSessionMark {
 public:
  virtual ~NativeSessionMark() = default;
};
bool is_native(const pool::WorkerSession& renderer);

// The live native session routed to (project root, script, stem), or
// nothing.
using NativeRoute =
    std::function<SessionPtr(const std::string& project_root, const std::string& script, const std::string& stem)>;
void set_native_route(NativeRoute route);
// The materialised metadata record of a runtime asset, or nothing.
using MetadataLoader = std::function<std::optional<Json>(const std::string& project_root, const std::string& asset_id)>;
void set_runtime_metadata_loader(MetadataLoader loader);
MetadataLoader installed_runtime_metadata_loader();

// "safe" or "native" as recorded in the asset's descriptor; `fallback` in
// every other case.
std::string profile_of(const std::string& project_root, const std::string& asset_id,
                       const std::string& fallback = execsetup::PROFILE_SAFE);

struct ResolveArgs {
  std::string project_root;
  std::string script;
  std::string entry = "__main__";
  std::string stem;
  std::string profile = execsetup::PROFILE_SAFE;
  std::optional<Json> artifact_source;
  std::optional<execsetup::RunSelection> run;
  bool existing_only = false;
};
// The renderer of a panel; nothing only with `existing_only`. Throws
// NativeSessionOffline, pool::WorkerError.
SessionPtr resolve(const ResolveArgs& args);

}  // namespace quorvel::renderauth
