// Normalisation and the replay check of a bridge session.
//
// quorvel_normalize_figure brings an open figure to a size, a font family
// and font sizes with the smallest edits: baseline B0 (the session's list
// and manifest), a change contract, the planned edits, a real render
// judged against B0, at most three rounds of margin and legend repairs,
// then an export whose staged files must pass acceptance; it commits, or
// renders B0's list again and writes nothing. Every candidate renders on
// the session's worker with its full list; the engine's normaliser makes
// every decision, this module owns the transaction around it.
//
// quorvel_verify_replay renders the session's full list from nothing in a
// one-shot worker and compares the two manifests element by element.
#pragma once

#include "core/json.h"
#include "quorvel_mcp/publish.h"
#include "quorvel_mcp/sessions.h"

#include <string>
#include <utility>
#include <vector>

namespace quorvel::mcp::normalizefig {

using core::Json;

constexpr double SIZE_TOL_MM = 0.01;
constexpr double GEOM_TOL = 0.005;  // figure fractions
constexpr size_t REPLAY_DIVERGENCE_SHOWN = 20;

// The differences {gid, field, hot, fresh} (size_mm.w/h, missing_in_fresh,
// bbox[k], anchor[k], missing_in_hot) and the number of compared elements.
std::pair<Json, long> compare_manifests(const Json& hot, const Json& fresh);
// "sha256:" and the SHA-256 of the manifest's canonical JSON.
std::string manifest_hash(const Json& manifest);
struct NormalizeArgs {
  Json targets = Json::object();  // the given target keys only
  Json formats = nullptr;         // null or empty: the profile's defaults
  Json dpi = 600;
  Json stem = nullptr, out_dir = nullptr;
  publish::ProfileArgs profile;
  bool replay_check = false;
  bool evidence = false;
};
// The normalisation answer; raises BridgeError with the session back at B0.
Json normalize_figure(sessions::Ledger& ledger, const std::string& session_id, const NormalizeArgs& args);
// The replay answer; the session is not changed.
Json verify_replay(sessions::Ledger& ledger, const std::string& session_id);
// The lines of the tool's text for a normalisation answer.
std::vector<std::string> report_lines(const Json& answer);

// The facts of the figure's original output file: {path, size_mm,
// mismatch, error}.
Json original_artifact(const std::string& project, const std::string& stem, const Json& live_size_mm);
// The public form of a verdict.
Json public_verdict(const Json& verdict);

// The answer of the replay check.
Json replay_answer(const std::string& session_id, const std::string& stem, const std::string& patch_hash,
                   const Json& hot_manifest, const Json& fresh_manifest);

}  // namespace quorvel::mcp::normalizefig
