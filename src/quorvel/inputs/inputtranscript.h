// The input transcript of a script's execution: after a successful build
// the questions it asked and the answers it got are bound, as one
// immutable transcript, to (project, script, run configuration), the
// identity of the figures that build produced. When those figures are
// built again from nothing, the input broker replays this transcript
// rather than the project's remembered answers, which may have changed.
//
// Every binding carries the pair of invalidation tokens (script-wide, one
// configuration) current when its build started; `forget` sets fresh
// tokens, and a binding whose basis differs from the current tokens counts
// as absent. So answers edited while a build runs, or a write that fails,
// can at worst lose a transcript, never replay an old value. The store
// lies in the data folder (`inputtranscripts/`), never in the project.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvel::inputtranscript {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* ID_PREFIX = "it_";
inline constexpr int FORMAT_VERSION = 1;
inline constexpr size_t MAX_BINDINGS = 400;
inline constexpr size_t MAX_ENTRIES = 256;
inline constexpr size_t MAX_CHARS = 262144;

// A store that exists but cannot be read, is not JSON, has the wrong shape
// or was written by a newer format.
class StoreUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A new binding was not written and the old one could not be made
// unusable either.
class StaleTranscriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Transcript {
  std::string id;
  Json entries = Json::array();  // index, kind, prompt, context, answer[, prompt_id][, secret]
  // `id`, `count` and `secret` (the number of secret entries): no prompt,
  // answer or context.
  Json counts() const;
};

fs::path store_path(const fs::path& project);

// The current tokens [script-wide, configuration] (null where none exists
// yet). Throws StoreUnreadable.
Json basis(const fs::path& project, const std::string& script, const std::optional<std::string>& run_config);

// Binds a successful build's records as the transcript of its figures,
// against the basis taken when the build started (nothing when none could
// be taken). Nothing when no transcript results (no question, a bound
// exceeded, answers changed meanwhile). Throws StoreUnreadable,
// StaleTranscriptError or the atomic write's error.
std::optional<Transcript> bind(const fs::path& project, const std::string& script,
                               const std::optional<std::string>& run_config, const Json& records,
                               const std::optional<Json>& basis);

// The transcript of the last successful execution, if it still counts; an
// unreadable store counts as none.
std::optional<Transcript> lookup(const fs::path& project, const std::string& script,
                                 const std::optional<std::string>& run_config);

// Invalidates and drops the script's transcripts: all configurations, or
// the one of `run_config` (nothing: the run without one). Writes the new
// token even when no binding was dropped; gives whether one was. Throws
// StoreUnreadable or the atomic write's error.
bool forget(const fs::path& project, const std::string& script, const std::optional<std::string>& run_config,
            bool all_configurations = true);

}  // namespace quorvel::inputtranscript
