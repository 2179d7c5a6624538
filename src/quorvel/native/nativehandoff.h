// The one-time credential files of native runs: `session/native/<id>.json`
// in the data folder, one per waiting `quorvel-cli run`, telling the engine
// where the run's relay listens, the token that opens its desktop side, the
// run's output folder and the public description of the invocation. Only
// the opaque id (32 lowercase hex digits) travels on a command line; the
// record is owner-only and every value the engine acts on is read from it.
// After a successful attach or a cancel the record becomes a tombstone that
// keeps answering with its precise code until it expires.
//
// Records are written whole through a fresh exclusive temporary file
// (never through a link) and renamed over the target, so a reader sees the
// old or the new record; the folder must be the user's own and closed to
// others, or nothing is written. There is no lock: the run command polls
// while the engine's routes write.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::nativehandoff {

namespace fs = std::filesystem;
using core::Json;

inline constexpr int SCHEMA = 1;
inline constexpr double TTL_SECONDS = 600.0;
inline constexpr const char* STATE_PENDING = "pending";
inline constexpr const char* STATE_CONSUMED = "consumed";
inline constexpr const char* STATE_CANCELLED = "cancelled";

// The nine keys of `metadata`, in the order the page shows them.
extern const std::vector<std::string> METADATA_KEYS;

// `session/native` in the data folder (not created).
fs::path native_dir();
// 16 random bytes as 32 lowercase hex digits.
std::string new_id();
// Whether a text is a well-formed id.
bool valid_id(const std::string& id);

struct CreateArgs {
  std::string native_id;  // empty: a fresh id
  std::string out_dir;
  std::string project_root;
  std::string interpreter;
  std::string cwd;
  std::string target_kind;
  std::string target_display;
  long long arg_count = 0;
  std::string command_fingerprint;
  std::string permission_key;
  std::string python_version;
  std::string attach_host = "127.0.0.1";
  int attach_port = 0;
  std::string attach_token;
  double ttl = TTL_SECONDS;
  std::optional<double> now;
};

// Makes the folder (owner-only), prunes expired files and writes a pending
// record; (id, path). native_handoff_invalid for a malformed id; a folder
// that is not the user's own or is open to others, and write failures,
// throw std::system_error.
std::pair<std::string, fs::path> create(const CreateArgs& args);
// The whole live record, token included (the engine's own use).
// native_handoff_invalid, native_handoff_expired, native_handoff_consumed,
// native_attach_cancelled.
Json peek(const std::string& id, std::optional<double> now = std::nullopt);
// For the page: native_id, created_at, expires_at and the metadata keys;
// no token, host, port or output folder. Fails as peek.
Json sanitized(const std::string& id, std::optional<double> now = std::nullopt);
// Replaces the file by a `consumed` tombstone (no liveness check); when the
// tombstone cannot be written the file is deleted and the answer is false.
// Only native_handoff_invalid, for an id that is refused.
bool mark_consumed(const std::string& id, std::optional<double> now = std::nullopt);
// One approval at a time per hand-off in this engine: held from before the
// record is read until the approval ends, so that of two approvals sent at
// the same moment the second fails with native_handoff_consumed (while the
// first attaches, and after it consumed the hand-off) instead of racing it
// to the relay; a first approval that fails lets a later one try again.
class ApprovalClaim {
 public:
  explicit ApprovalClaim(const std::string& id);
  ~ApprovalClaim();
  ApprovalClaim(const ApprovalClaim&) = delete;
  ApprovalClaim& operator=(const ApprovalClaim&) = delete;

 private:
  std::string id_;
};
// Replaces a live record by a `cancelled` tombstone; a tombstone already
// there is left alone. native_handoff_invalid, native_handoff_expired.
void cancel(const std::string& id, std::optional<double> now = std::nullopt);
// Deletes the file without a tombstone, ignoring a failure to delete.
// native_handoff_invalid for a malformed id.
void discard(const std::string& id);
// Deletes every expired `.json` file of the folder (unreadable ones count
// as expired); how many were deleted.
int prune_stale(std::optional<double> now = std::nullopt);

}  // namespace quorvel::nativehandoff
