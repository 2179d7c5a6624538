// Interpreter facts recorded in the data folder (cache/interpreter-facts.json)
// so that a later engine process on the same data folder (a new MCP server,
// the next start) takes what an earlier one measured instead of starting the
// interpreter again. Every record keeps the identity it was measured under:
// the interpreter's files (the path, the file it links to and its
// pyvenv.cfg: inode, times, size, mode), its launch context and the state
// of the folders the facts were read from; a record answers only while that
// identity is unchanged, so an interpreter upgraded in place, or a package
// installed or removed, is measured anew. A record that cannot be read is
// no record; a record that cannot be written is only lost.
#pragma once

#include "core/json.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::factrecord {

using core::Json;

inline constexpr const char* FILE_NAME = "interpreter-facts.json";
inline constexpr size_t MAX_RECORDS = 64;

// [path, inode, modification ns, change ns, size], or [path] when the path
// does not exist.
Json path_state(const std::string& path);

// The identity of an interpreter with the folders its facts come from.
Json identity(const std::string& python, const std::vector<std::string>& folders = {});

// The facts of (kind, python) when `identity_of(facts)` still gives the
// identity recorded with them.
std::optional<Json> recall(const std::string& kind, const std::string& python,
                           const std::function<Json(const Json& facts)>& identity_of);

// Records the facts of (kind, python) under `identity` (replacing an older
// record; the oldest go past MAX_RECORDS).
void remember(const std::string& kind, const std::string& python, const Json& identity, const Json& facts);

// Drops the record of (kind, python); without a python every record of
// the kind.
void forget(const std::string& kind, const std::optional<std::string>& python = std::nullopt);

}  // namespace quorvel::factrecord
