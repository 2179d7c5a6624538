// Canonical form and hash of override patch lists.
//
// A patch list is the full list of a user's edits to one figure: entries
// {gid, prop, value} with an optional identity. The canonical form keeps the
// last accepted entry per (gid, prop), orders them by (gid, prop) and writes
// them as compact JSON with sorted keys; the patch hash is "sha256:" and the
// hex digest of that text's UTF-8 bytes. The worker (worker/patchspec.py)
// and the supervisor compute the same bytes; tests/fixtures/patch_canon.json
// holds the shared cases.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <string>
#include <utility>
#include <vector>

namespace quorvel::patchspec {

using core::Json;

constexpr int MAX_VALUE_DEPTH = 32;
// Error code for text that cannot be written as UTF-8.
inline constexpr const char* PATCH_TEXT_INVALID_CODE = "invalid_patch_text";

// One refused input entry: its index (-1 for a non-list input), the reason
// code and a short rendering of the entry (at most 200 characters and "…").
struct DropRecord {
  long index;
  std::string reason;
  std::string entry;
};

// Never throws on malformed input: what cannot be used becomes a drop record.
std::pair<Json, std::vector<DropRecord>> canonicalize_with_diagnostics(const Json& patches);
Json canonicalize(const Json& patches);

// Splits a list that a worker was sent by what its answer's `unrestored`
// names (each an entry of the list with the `reason` it was not applied,
// in list order): the entries that were applied, in their order, and one
// drop record per entry that was not, with its index in `sent` and the
// worker's reason as the code. An item matches an entry by what the entry
// edits: `gid`, `prop`, `value` and `identity` (each in both or in neither),
// compared as values, so that neither the order of the members (the worker
// writes sorted keys) nor members of the caller's own (a `reason` of its
// own, which the worker's answer writes over) count. An `unrestored` item
// that matches no entry of the list is ignored.
std::pair<Json, std::vector<DropRecord>> split_unapplied(const Json& sent, const Json& unrestored);

// The drop records as the answers carry them: [{index, reason, entry}].
Json drops_json(const std::vector<DropRecord>& drops);

// The canonical text. Throws quorvel::Error with PATCH_TEXT_INVALID_CODE
// (status 400) when a text inside is not valid UTF-8.
std::string canonical_json(const Json& patches);
// "sha256:" + 64 lowercase hex digits. Throws as canonical_json.
std::string patch_hash(const Json& patches);

}  // namespace quorvel::patchspec
