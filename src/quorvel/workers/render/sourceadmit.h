// Selected source admission: binding a render to the exact bytes of a disk
// figure (a PNG or single-page PDF that a script wrote) that the user chose
// to edit by re-rendering the script's live figure.
//
// A request names a source policy and the byte identity it saw; this
// module validates that basis, builds the source context that travels in
// pool keys, worker payloads and answers, refuses policies where a route
// supports none, guards write-back routes against adopted files, and admits
// the source on a worker: the worker's zero-edit save (its build's artifact
// probe) is compared with the file, and for the source-backed policy the
// adoption is recorded and the user's confirmation of the reconstruction
// checked. Every refusal is an `ArtifactContextError` (409
// `artifact_source_unavailable`).
//
// The byte, frame and pixel comparisons and the adoption record sit behind
// `Checks` (defaults: PNG pixel comparison, PDFs sized and drawn through the
// PDF back-end boundary, the adoption record file in the data folder); what
// only the HTTP layer knows (the bound project, panel resolution, saved edit
// baselines, origin records) comes through `Host`, which the HTTP layer
// installs.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::pool {
class WorkerSession;
}

namespace quorvel::sourceadmit {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* SELECTED_ARTIFACT_POLICY = "selected-artifact-v1";
inline constexpr const char* SELECTED_FIGSIZE_POLICY = "selected-figsize-v1";
inline constexpr const char* SCRIPT_BACKED_POLICY = "script-backed-figure-v1";
extern const std::vector<std::string> POLICIES;
// The failures after which a worker is left running.
extern const std::vector<std::string> CONFIRMATION_REASONS;
inline constexpr int64_t MAX_BYTES = 33554432;
inline constexpr const char* ERROR_CODE = "artifact_source_unavailable";
inline constexpr const char* STATUS_EXACT = "exact";
inline constexpr const char* STATUS_NEEDS_CONFIRMATION = "needs_confirmation";

bool is_figsize_policy(const std::string& policy);
bool is_confirmation_reason(const std::string& reason);

// A source refusal: 409 `artifact_source_unavailable` with `params.reason`.
// `retryable` defaults to true exactly for `source_changed`; `owner` adds
// `file_id`, `bytes_sha256` and `size_bytes` to the params.
class ArtifactContextError : public Error {
 public:
  ArtifactContextError(const std::string& reason, const std::string& message,
                       std::optional<bool> retryable = std::nullopt, const Json& owner = nullptr);
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The admitted source. `payload` is its JSON form (source_id, origin,
// kind, bytes_sha256, size_bytes, receipt_id, generation, patch_hash,
// receipt_identity, source_artifact_version, render_policy): what pool
// keys, worker payloads and answers carry, and what equality compares.
// The request facts never leave the engine.
struct SourceContext {
  Json payload = Json::object();
  std::vector<std::string> edit_confirmations;
  // False for a context rebuilt without its request facts; such a context
  // counts as carrying edits.
  bool request_facts = true;

  bool has_edits() const { return !request_facts || !edit_confirmations.empty(); }
  std::string policy() const;
  std::string source_id() const;
  // This context's fields with both confirmation sequences.
  SourceContext merged_with(const SourceContext& other) const;
  bool operator==(const SourceContext& other) const { return payload == other.payload; }
};

// The request basis: nothing for no policy and no expected source, else a
// copy of the expected source (null when absent). Throws
// ArtifactContextError.
std::optional<Json> artifact_request(const Json& policy, const Json& expected_source, const Json& patches);
// The validated context of a value (null stays nothing). Throws
// std::invalid_argument for an invalid value, ArtifactContextError
// (`unsupported_render_state`) for a figsize-frame policy on a PDF.
std::optional<Json> selected_artifact_context(const Json& value);
// Lowercase SHA-256 of the validated context as compact sorted JSON; empty
// for null.
std::string selected_artifact_key(const Json& value);
// Whether a canonical patch list holds an entry other than (figure, frame).
bool has_real_edits(const Json& patches);

// ------------------------------------------------------------------ checks

struct Checks {
  std::function<bool()> script_backed_enabled;
  // The static context of a project file (no render_policy).
  std::function<Json(const fs::path& file, const std::string& source_id)> create_context;
  // Refuses `source_changed` (retryable) when the file no longer matches.
  std::function<void(const fs::path& file, const Json& context)> assert_current;
  // Pixel-identical zero-edit save, or a refusal.
  std::function<Json(const fs::path& source, const fs::path& candidate, const Json& context)> validate_candidate;
  // The verdict {status, reconstruction_sha256, metrics, ...} for PNGs.
  std::function<Json(const fs::path& source, const fs::path& candidate, const Json& context)> admit_reconstruction;
  std::function<void(const fs::path& project, const Json& context)> record_adoption;
  std::function<bool(const fs::path& project, const Json& context)> is_recorded;
  std::function<bool(const fs::path& project, const fs::path& file)> is_adopted;
  std::function<bool()> adoption_store_exists;
};
const Checks& checks();
void set_checks(const Checks& c);
Checks default_checks();

// The zero-edit check of a figure's own redraw against the file its script
// wrote (the figure snapshot's binding to a disk PDF): the snapshots,
// frames and refusals of validate_candidate, with the pixels judged by the
// write-back's pixel gate (replaycompare::pixel_tolerance) rather than
// byte for byte, since matplotlib moves some text by a fraction of a pixel
// between two saves of one figure. The result adds `metrics`.
Json validate_redraw(const fs::path& source, const fs::path& candidate, const Json& context);

// Called, when set, with the path of each PDF page drawn for a comparison
// while the drawing exists (tests stop the process at that moment).
void set_rasterised_hook_for_tests(std::function<void(const fs::path& png)> hook);

// The process-wide adoption gate: write-back routes hold it from their
// guard check to the end of their commit; adoptions are recorded under it.
std::recursive_mutex& adoption_gate();

// -------------------------------------------------------------------- host

struct Host {
  // The bound project's folder, or nothing.
  std::function<std::optional<fs::path>()> project_root;
  // A panel id to its real file: nothing for a missing file; other path
  // refusals propagate as the HTTP layer answers them.
  std::function<std::optional<fs::path>(const std::string& id)> resolve;
  // Whether the stem of this project file has a saved edit baseline.
  std::function<bool(const fs::path& file)> has_edit_baseline;
  // The origin record's display fields for an artifact digest, or nothing.
  std::function<std::optional<Json>(const std::string& sha256, const fs::path& project)> origin_lookup;
};
void set_host(const Host& h);
const Host& host();

bool is_runtime_id(const std::string& id);

// ------------------------------------------------------------ route entries

// The source context of a request, or nothing when it names no policy and
// no expected source.
std::optional<SourceContext> artifact_source(const std::string& id, const Json& policy, const Json& expected_source,
                                             const Json& patches, const Json& confirmation);
// Refuses any policy in a route that supports none (with the route's reason).
void refuse_artifact_policy(const Json& policy, const Json& expected_source,
                            const std::string& reason = "unsupported_render_state");
// Refuses panels whose current bytes were adopted in the bound project.
void refuse_adopted_source(const std::vector<Json>& ids, const std::string& reason = "unsupported_render_state");
// Refuses (`source_changed`, retryable) when the file's bytes changed.
void assert_artifact_current(const std::optional<SourceContext>& context);
// Admits the source on a renderer (nothing to do without a context).
void admit_artifact(const std::shared_ptr<pool::WorkerSession>& renderer, const std::string& stem,
                    const std::optional<SourceContext>& context);
// The admission facts for an answer (source-backed policy with a verdict).
std::optional<Json> source_backed_result(const std::shared_ptr<pool::WorkerSession>& renderer,
                                         const std::optional<SourceContext>& context);
// A disk panel ending in .png rendered without a policy.
bool is_unverified_png_render(const std::string& id, const Json& policy);

// The admission state kept for a renderer (for tests and diagnostics).
struct AdmissionState {
  Json validated_probe = nullptr;
  Json verdict = nullptr;
};
AdmissionState admission_state(const std::shared_ptr<pool::WorkerSession>& renderer);

}  // namespace quorvel::sourceadmit
