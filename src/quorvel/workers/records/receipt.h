// The execution receipt: who actually ran a script, where and with what.
// A receipt joins the worker's self-report (measured inside the process that
// ran the script: interpreter, prefixes, package versions, the working
// folder it saw, the inputs it read, the fidelity of the safe run) with the
// control plane's own facts about the session (generation, script digest at
// spawn, interpreter source label, the stable execution description and its
// launch context). A receipt without an accepted self-report is partial.
//
// Three identities answer three questions: `private_invalidation_key` (is it
// still the same environment; machine paths included), `public_identity`
// (what kind of execution it was; no machine path) and `receipt_id` (this
// one execution instance). A receipt is an immutable value; readers get the
// public payload for HTTP answers, `public_facts` for manifests and
// snapshots, and `to_record` / `from_record` for local stores.
#pragma once

#include "core/json.h"
#include "quorvel/capture/figcapture.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::pool {
class WorkerSession;
}

namespace quorvel::receipt {

using core::Json;
namespace fs = std::filesystem;

inline constexpr int RECEIPT_VERSION = 1;
inline constexpr const char* COMPLETE = "complete";
inline constexpr const char* PARTIAL = "partial";
inline constexpr const char* PLANE_POOL = "python_pool";
inline constexpr const char* PLANE_ZUDIRUZ = "zudiruz";
inline constexpr const char* PLANE_NATIVE = "native";
inline constexpr const char* REJECT_NOT_BUILD = "not_a_build_report";
inline constexpr const char* REJECT_PID = "pid_mismatch";
inline constexpr const char* REPORT_ORIGIN_BUILD = "build";
inline constexpr const char* PID_OK = "ok";
inline constexpr const char* PID_OK_VIA_LAUNCHER = "ok_via_launcher";
inline constexpr const char* PID_UNAVAILABLE = "unavailable";
inline constexpr const char* NATIVE_ARGV_PLACEHOLDER = "<argv>";
inline constexpr size_t FIDELITY_ROWS = 32;
inline constexpr long long FIDELITY_COUNT_MAX = 9999;
inline constexpr size_t IMPORT_SKIP_ROWS = 64;
inline constexpr size_t IMPORT_SKIP_ENTRY_CHARS = 1024;
// Version of the local record form (`to_record`).
inline constexpr int RECORD_VERSION = 1;

extern const std::vector<std::string> COMPLETENESS, CONTROL_PLANES, RUNTIME_REJECTIONS, PID_CHECKS;
// The closed sets of the fidelity projection.
extern const std::vector<std::string> FIDELITY_LEVELS, FIDELITY_OPS, FIDELITY_KINDS, FIDELITY_VIAS,
    FIDELITY_UNOBSERVED;

// Every field of a receipt, in order.
struct ReceiptFields {
  std::string profile;        // "safe" or "native"
  std::string control_plane;  // one of CONTROL_PLANES
  std::string python_source;  // interpreter source label; empty for native
  Json generation = 1;        // session generation, a whole number from 1
  std::string source_revision;  // SHA-1 of the script at spawn; empty for native
  Json spec_stable = Json::object();     // stable payload of the execution description
  Json launch_context = Json::object();  // launch context with the project's grant
  std::string interpreter;               // private
  std::string project_root;              // private
  std::optional<Json> runtime;           // the accepted self-report
  Json descriptors = Json::array();
  std::optional<std::string> runtime_rejected;
  std::optional<std::string> pid_check;
  std::optional<Json> binding;      // the data binding recorded before the run
  std::optional<Json> launcher;     // public facts of the launcher
  std::optional<Json> session_env;  // {generation, env_state}, each when known
  std::string instance;             // execution id, or "<session>:<epoch>" for native
};

class ExecutionReceipt {
 public:
  // Checks the fields; throws std::invalid_argument with the field's message.
  explicit ExecutionReceipt(ReceiptFields fields);
  const ReceiptFields& fields() const { return f_; }
  const ReceiptFields* operator->() const { return &f_; }

  // "complete" when an accepted, non-empty self-report is present.
  std::string completeness() const;
  // A copy of the report's `inputs` when it is an object.
  std::optional<Json> inputs() const;
  // The report's fidelity, projected against its closed schema.
  std::optional<Json> fidelity() const;
  // Observed input files: project-relative path -> sha256 text or null.
  Json observed_files() const;
  // The data binding against the observed inputs: {revision, matched, same,
  // changed, unobserved, observation}; `matched` null claims no check.
  Json binding_check() const;
  // "sha256:" + hex digests.
  std::string public_identity() const;
  std::string private_invalidation_key() const;
  std::string receipt_id() const;
  // The small path-free section for artifact manifests and snapshots.
  Json public_facts() const;
  // The JSON form for HTTP and MCP answers: no interpreter, root, prefixes,
  // working folder or first argument. `include_private` adds them, for local
  // diagnostics only: such a payload never goes into an HTTP answer.
  Json to_payload(bool include_private = false) const;
  // The complete local record (every field, private ones included) that
  // `from_record` reads back; for stores on this machine only.
  Json to_record() const;

 private:
  ReceiptFields f_;
};

// Reads a record written by `to_record`; throws std::invalid_argument for a
// record of another version or with invalid fields.
ExecutionReceipt from_record(const Json& record);

struct Acceptance {
  std::optional<Json> runtime;
  std::optional<std::string> rejected;
  std::optional<std::string> pid_check;
};
// Whether a self-report is accepted as the fact of this run: only a build's
// report from the process the control plane started (or its launcher child).
Acceptance accept_runtime(const Json& runtime, std::optional<long long> expected_pid);
// The pid the control plane started for the session, when known.
std::optional<long long> worker_pid(const pool::WorkerSession& worker);
// The receipt's label of a session's control plane ("python_pool" or "zudiruz").
std::string control_plane_of(const pool::WorkerSession& worker);

// Projections of untrusted self-report sections; never throw.
std::optional<Json> project_fidelity(const Json& raw);
Json project_import_skips(const Json& raw, bool include_private = false);

// The receipt of a pool worker and its build reply. `grant` is the project's
// working-directory grant record, `binding` the data binding of the run.
// Throws std::invalid_argument when the session has no execution description.
ExecutionReceipt from_worker(const pool::WorkerSession& worker, const Json& build_resp,
                             const std::string& control_plane, const std::optional<Json>& grant = std::nullopt,
                             const std::optional<Json>& binding = std::nullopt);
// The receipt of a worker's latest successful build, from the records the
// session kept of it; with `control_plane` empty, the session's own label.
ExecutionReceipt current(const pool::WorkerSession& worker, const std::string& control_plane = "",
                         const std::optional<Json>& grant = std::nullopt,
                         const std::optional<Json>& binding = std::nullopt);

// What a native session knows of its run (filled by the native bridge).
struct NativeSessionFacts {
  std::optional<Json> desktop_spec;  // the payload of a desktop-owned description
  std::string target_kind = "script";
  std::string project_root;
  std::string interpreter;
  std::string cwd;
  size_t argc = 0;             // how many arguments the session recorded
  Json last_build_report;      // the bridge's self-report
  std::optional<long long> reported_pid;  // pid the user process reported on connect
  std::optional<long long> generation;
  Json descriptors = Json::array();
  std::string session_id;
  long long snapshot_epoch = 0;
};
// Throws std::invalid_argument when the rebuilt description fails its checks.
ExecutionReceipt from_native_session(const NativeSessionFacts& session, const std::string& script,
                                     const std::optional<Json>& grant = std::nullopt);

// The source artifact (origin "execution") of a file this execution wrote.
figcapture::SourceArtifact source_artifact_for(const ExecutionReceipt& receipt, const fs::path& path,
                                            const Json& source_id, const Json& patch_hash = nullptr);

// "sha256:" + hex SHA-256 of the canonical JSON text (keys sorted at every
// level, "," and ":" separators, non-ASCII kept).
std::string canonical_digest(const Json& value);

}  // namespace quorvel::receipt
