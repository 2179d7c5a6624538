// The replay check of the figure tools (quorvel_verify_replay): a hot
// session, reached incrementally, must equal a fresh replay of the script
// with the same full override list. This module holds the comparison of the
// two manifests in the tools' record form and the answer; the one-shot
// render of the fresh replay is the bridge's. The normalisation transaction
// of quorvel_normalize_figure is to join it.
#pragma once

#include "core/json.h"

#include <string>
#include <utility>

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
// The answer of the replay check.
Json replay_answer(const std::string& session_id, const std::string& stem, const std::string& patch_hash,
                   const Json& hot_manifest, const Json& fresh_manifest);

}  // namespace quorvel::mcp::normalizefig
