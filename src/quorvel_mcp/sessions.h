// The bridge's session ledger: a session ties an id ("s-" and 12 hex
// digits) to a project, a figure stem and the committed full override list;
// at most eight are open, the least recently used evicted first. A session
// never holds a worker: every operation acquires one from the engine's
// pool (the spawn point re-checks the run's argv scope and passes the
// allowed roots as the write-root tripwire), and every render sends the
// full list. Sessions are saved to the session journal at commit points and
// rebuilt from it by a later server process.
#pragma once

#include "core/json.h"
#include "quorvel/project/runs/runconfig.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel_mcp/bridgeerrors.h"
#include "quorvel_mcp/roots.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mcp::sessions {

using core::Json;
namespace fs = std::filesystem;
using bridgeerrors::BridgeError;

inline constexpr size_t MAX_SESSIONS = 8;
inline constexpr int RASTER_PREVIEW_WIDTH = 1200;

struct Session {
  std::string id, project, stem, script, entry;
  Json profile = Json::object();
  Json patches = Json::array();
  Json manifest = nullptr;
  Json svg = nullptr;
  Json preview = nullptr;
  long long rev = 0;
  double created = 0, last_used = 0;
  Json contract = nullptr, normalized = nullptr;
  std::string cost;
  Json warnings = Json::array();
  Json preview_png_base64 = nullptr, preview_png_manifest = nullptr;
  Json preflight_cache = nullptr;
  Json apply_receipt = nullptr;
  bool restored = false;
  std::optional<runconfig::Selection> run;
  Json run_info = nullptr;
  std::string patch_hash() const;
};
using SessionPtr = std::shared_ptr<Session>;

// "s-" and 12 lowercase hex digits of a random UUID.
std::string new_session_id();
double now_seconds();

class Ledger {
 public:
  explicit Ledger(roots::RootAuthority& authority);
  roots::RootAuthority& authority() { return authority_; }

  // The worker of one operation (resident, or one-shot for a replay).
  pool::SessionPtr acquire(Session& session, bool one_shot = false);
  // The single render step: full list, inline SVG; the session changes
  // only on success. The render answer.
  Json render(Session& session, const Json& patches, std::optional<int> preview_dpi);
  // From the ledger or restored from the journal, checked against the
  // current roots.
  SessionPtr get(const std::string& id);
  Json close(const std::string& id);
  // Enters a session; the ids evicted (least recently used first).
  std::vector<std::string> add(const SessionPtr& session);
  SessionPtr live_for(const std::string& project, const std::string& stem, const std::optional<std::string>& run_ref);
  void persist(const Session& session);
  void forget(const std::string& id);
  std::vector<std::string> ids() const;
  // (id, project) of every open session, by id.
  std::vector<std::pair<std::string, std::string>> open_projects() const;
  bool holds(const std::string& id) const { return sessions_.count(id) > 0; }
  size_t size() const { return sessions_.size(); }
  // Ends every session of the process (records kept) and every worker.
  void shutdown_all();
  // The same without touching the pool (no engine was assembled).
  void shutdown_all_sessions_only();
  fs::path journal_folder() const;

 private:
  SessionPtr restore(const std::string& id);
  std::vector<std::string> evict_if_needed();
  std::optional<std::vector<std::string>> write_roots();

  roots::RootAuthority& authority_;
  std::map<std::string, SessionPtr> sessions_;
};

// The error of a project that left the roots, or none when it is inside.
std::optional<BridgeError> project_outside(roots::RootAuthority& authority, const std::string& project,
                                           const std::string& message, bool with_resolution_error);

}  // namespace quorvel::mcp::sessions
