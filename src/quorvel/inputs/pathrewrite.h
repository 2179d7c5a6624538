// The path constant rewrite: given a script's bytes, a remap rule and the
// paths the script cannot find, decides which string constants hold those
// paths and can be replaced safely, builds the new bytes, proves statically
// that nothing else changed, and gives a line-by-line diff; later reverts
// exactly those replacements while keeping the user's later changes.
//
// Not a byte outside the replaced literals changes: a byte-order mark, the
// line-end style, mixed line ends, a missing final line end and the file's
// own encoding (PEP 263) stay. F-strings, implicitly joined, triple-quoted
// and multi-line literals, and values that cannot be proven to flow only
// into reads and probes are left alone and reported with their reason.
// Reads and writes no file (only existence tests of paths).
#pragma once

#include "core/json.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::pathrewrite {

namespace fs = std::filesystem;
using core::Json;

// fstring, concatenated, multiline, context, rule_mismatch, target_missing,
// unrepresentable, encoding
extern const std::vector<std::string> SKIP_REASONS;
// The path pass-through names of the input-only proof.
extern const std::vector<std::string> PATH_PASSTHROUGH_FUNCS;
extern const std::vector<std::string> PATH_PASSTHROUGH_METHODS;

struct Edit {
  int line = 0;            // 1-based
  int col = 0;             // 0-based character column in the line
  size_t start = 0, end = 0;  // byte offsets in the file, end exclusive
  std::string before;      // the literal as written, prefix and quotes included
  std::string after;       // the new literal
  std::string value_before;
  std::string value_after;  // an absolute path with "/" separators
  Json to_json() const;
};

struct Plan {
  std::vector<Edit> edits;  // by position
  Json skipped = Json::array();
  std::string new_bytes;
  std::string before_sha, after_sha;
  Json rows = Json::array();
  std::string encoding;
  // edits (line, before, after, value_before, value_after), skipped, rows,
  // encoding.
  Json public_view() const;
  // Every field of every edit, as a backup record keeps them.
  Json edits_json() const;
};

// Plans the rewrite; throws scriptbackup::ScriptEditError
// script_edit_unreadable, script_edit_nothing_to_change (params `skipped`)
// or script_edit_self_check_failed. `missing`: the paths as the script
// writes them, the one being fixed first.
Plan plan(std::string_view bytes, const Json& rule, const std::vector<std::string>& missing, const fs::path& script_dir,
          const fs::path& root);

// Throws script_edit_self_check_failed unless the new bytes differ from
// the old only by the edits.
void self_check(std::string_view old_bytes, std::string_view new_bytes, const std::vector<Edit>& edits);

// The current bytes with the recorded edits reverted; throws
// script_restore_conflict, script_edit_unreadable or
// script_edit_self_check_failed.
std::string undo(std::string_view current, const Json& edits);
std::string undo_edits_of(std::string_view current, const Json& record);
bool undoable(std::string_view current, const Json& record);

}  // namespace quorvel::pathrewrite
