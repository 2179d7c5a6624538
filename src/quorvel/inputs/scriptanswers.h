// The answers a user typed into a script's input questions, remembered per
// project so that the next run of the same script is answered without
// asking. The answers travel with the project (`quorvelfile/
// _script_inputs.json`); the context digest of each answer (where in the
// run the question was asked) stays on this machine in a side table in the
// data folder (`scriptanswer-contexts/`). An answer is reused as it is only
// when its context matches; otherwise it comes back as a suggestion with
// the reason it needs confirming. Password answers and answers of
// sensitive runs never reach this module.
//
// Reads for answering and listing treat a damaged file as empty (a lost
// answer only means asking again); reads that precede a write refuse with
// `AnswersUnreadable`, so that one damaged file never makes the others be
// written away, and an answers file of a newer format is never rewritten.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::scriptanswers {

namespace fs = std::filesystem;
using core::Json;

inline constexpr int FORMAT_VERSION = 2;
inline constexpr size_t MAX_ANSWER_CHARS = 10000;
inline constexpr int CONTEXTS_FORMAT_VERSION = 1;
inline constexpr size_t MAX_CONTEXTS = 2000;
// context_changed, config_changed, legacy_answer.
extern const std::vector<std::string> RECHECKS;

// A file that exists but cannot be read, parsed or understood, met by a
// read made for a write; nothing was written.
class AnswersUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Recall {
  std::optional<std::string> answer;      // to reuse as it is
  std::optional<std::string> suggestion;  // to show only
  std::optional<std::string> recheck;     // one of RECHECKS with a suggestion
};

fs::path answers_path(const fs::path& project);
fs::path contexts_path(const fs::path& project);

// Every remembered answer by script key: entries `index`, `prompt`,
// `answer`, `kind` and `run_config` when present; never a context digest.
// Empty when the file is missing or damaged.
Json load(const fs::path& project);
// One script's list from `load`.
Json entries(const fs::path& project, const std::string& script);

Recall recall(const fs::path& project, const std::string& script, long long index, const std::string& prompt,
              const std::string& kind, const std::optional<std::string>& context,
              const std::optional<std::string>& run_config);

// Stores an answer (replacing the entry of the same index and run
// configuration) with its context. Throws std::invalid_argument for an
// answer longer than MAX_ANSWER_CHARS, AnswersUnreadable, or the atomic
// write's error.
void remember(const fs::path& project, const std::string& script, long long index, const std::string& prompt,
              const std::string& answer, const std::string& kind, const std::optional<std::string>& context,
              const std::optional<std::string>& run_config);
// Changes the answer of one entry, keeping its prompt and, when it had a
// valid context, that context. False (nothing written) when there is no
// such entry. Same errors as `remember`.
bool update(const fs::path& project, const std::string& script, long long index, const std::string& answer,
            const std::optional<std::string>& run_config);
// Forgets the whole script (no index) or one entry; false when nothing was
// removed. A run configuration without an index is std::invalid_argument.
bool forget(const fs::path& project, const std::string& script, const std::optional<long long>& index,
            const std::optional<std::string>& run_config);

// "sha256:" and the digest of the script's [index, prompt, answer] triples
// in stored order; empty when it has none.
std::string digest(const fs::path& project, const std::string& script);

}  // namespace quorvel::scriptanswers
