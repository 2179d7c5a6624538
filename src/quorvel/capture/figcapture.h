// Engine side of figure capture: the identities and records that a worker's
// build reply carries (runtime asset ids, captured figure descriptors), the
// byte identity of a figure's source files (source artifacts, file hashing),
// and the checks of a render or export on a selected source file.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::figcapture {

using core::Json;

constexpr int DESCRIPTOR_VERSION = 2;

// Project-relative script path with "/" separators. Throws
// std::invalid_argument for empty, absolute or drive paths.
std::string normalize_relative_script(const Json& script);
// "runtime:" + script + "#" + stem, and "~" + run_config when not empty.
std::string runtime_asset_id(const Json& script, const Json& stem, const Json& run_config = "");
// Validates a descriptor payload as the factory does and returns it in
// payload form (derived fields recomputed). Throws std::invalid_argument
// with the factory's message; a payload whose asset_id or write-back flags
// differ from the derived ones is refused.
Json descriptor_from_payload(const Json& data);
// Hex SHA-256 of the context as compact sorted JSON with ASCII escapes;
// empty for a null context.
std::string selected_artifact_key(const Json& context);

constexpr int SOURCE_ARTIFACT_VERSION = 1;
inline constexpr const char* SELECTED_ARTIFACT_POLICY = "selected-artifact-v1";
inline constexpr const char* SELECTED_FIGSIZE_POLICY = "selected-figsize-v1";
inline constexpr const char* SCRIPT_BACKED_POLICY = "script-backed-figure-v1";
constexpr long long ARTIFACT_VALIDATION_MAX_BYTES = 33554432;
constexpr long long ARTIFACT_VALIDATION_MAX_PIXELS = 16000000;

// The byte identity of one source file of a figure. Execution artifacts
// carry the receipt that produced them; static ones carry none. Built only
// through make_source_artifact, which checks every field.
struct SourceArtifact {
  std::string source_id;
  std::string origin;  // "execution" or "static"
  std::string kind;    // lower-case extension without the dot
  std::string bytes_sha256;
  long long size_bytes = 0;
  Json receipt_id;  // text or null, and so on
  Json generation;
  Json patch_hash;
  Json receipt_identity;

  // The nine fields in order, then source_artifact_version 1.
  Json to_payload() const;
  // "sha256:" over source_id, origin, kind, receipt_identity and patch_hash.
  std::string semantic_identity() const;
};

// Throws std::invalid_argument with the record's messages.
SourceArtifact make_source_artifact(const Json& source_id, const Json& origin, const Json& kind,
                                    const Json& bytes_sha256, const Json& size_bytes, const Json& receipt_id = nullptr,
                                    const Json& generation = nullptr, const Json& patch_hash = nullptr,
                                    const Json& receipt_identity = nullptr);
// Refuses a payload whose source_artifact_version is not exactly the integer 1.
SourceArtifact source_artifact_from_payload(const Json& data);

class FileHashBudgetExceeded : public std::invalid_argument {
 public:
  FileHashBudgetExceeded() : std::invalid_argument("File exceeds the hashing byte budget.") {}
};

struct FileHash {
  std::string sha256;  // lower-case hex
  long long bytes = 0;
};

// Reads in 64 KiB chunks; with a budget the count is checked before each
// chunk is hashed, so at most one chunk past it is read. Open and read
// errors throw std::system_error.
FileHash hash_file(const std::filesystem::path& path, std::optional<long long> max_bytes = std::nullopt);
SourceArtifact source_artifact_from_file(const std::filesystem::path& path, const Json& source_id,
                                         const Json& origin, const Json& receipt_id = nullptr,
                                         const Json& generation = nullptr, const Json& patch_hash = nullptr,
                                         const Json& receipt_identity = nullptr);

// code "artifact_source_unavailable"; params {reason, and the owner's
// file_id, bytes_sha256, size_bytes when given}; retryable by default
// exactly for "source_changed".
class ArtifactContextError : public Error {
 public:
  ArtifactContextError(const std::string& reason, const std::string& message,
                       std::optional<bool> retryable = std::nullopt, const Json& owner = nullptr);
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The checked byte basis ({bytes_sha256, size_bytes}) of a render or export
// on a selected source file, or null for the legacy path. Throws
// ArtifactContextError.
Json artifact_request(const Json& policy, const Json& expected_source = nullptr,
                      const Json& patches = Json::array());
// The static source artifact payload plus render_policy, with source_id in
// POSIX form, or null. Throws std::invalid_argument or ArtifactContextError.
Json selected_artifact_context(const Json& value);

}  // namespace quorvel::figcapture

namespace quorvel::figcapture {

// The file extensions a figure's own output may have, in lookup order.
extern const std::vector<std::string> ARTIFACT_EXTS;
// A non-empty relative stem without NUL, drive, leading separator or ".."
// component ("sub/plot" passes).
bool project_relative_stem(const std::string& stem);
// The files of the project named like the stem with a figure extension, in
// extension order then name order, spelled as on disk; with `formats`
// nothing (the figure's formats are not known) only the first one.
std::vector<std::string> find_artifacts(const std::filesystem::path& project_root, const std::string& stem,
                                        const std::optional<std::vector<std::string>>& formats = std::nullopt);
// The first of find_artifacts, or nothing.
std::optional<std::string> find_original_artifact(const std::filesystem::path& project_root, const std::string& stem);

}  // namespace quorvel::figcapture
