// The command-line arguments a user's script declares through `argparse`,
// read off its syntax tree for the arguments form: nothing of the script is
// imported, evaluated or run, and no file it names is opened. The schema
// only informs the form; what a script receives is always the exact token
// list of its run configuration. Values come only from plain literals and a
// fixed list of `argparse` names; anything else leaves the value open with
// a reason from a closed set. Also the source revision of a script (its
// byte digest and the digest of its schema), which preparation compares
// before a prepared run, the schema's summary, and the response-file
// prefixes a parser provably accepts.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::scriptargs {

namespace fs = std::filesystem;
using core::Json;

inline constexpr int SCHEMA_VERSION = 1;
inline constexpr size_t MAX_SOURCE_BYTES = 1048576;
inline constexpr size_t MAX_ARGUMENTS = 128;
inline constexpr size_t MAX_CHOICES = 64;
inline constexpr size_t MAX_HELP_CHARS = 300;
inline constexpr size_t MAX_TEXT_CHARS = 120;
inline constexpr size_t CACHE_SIZE = 64;

extern const std::vector<std::string> STATUSES;       // none, complete, partial, unknown
extern const std::vector<std::string> REASONS;        // the 20 reasons in order
extern const std::vector<std::string> FORM_BLOCKING;  // the reasons that switch the form off

// The schema of a source text (a pure function); a text that does not parse
// gives status `unknown` with `syntax_error`.
Json analyze(std::string_view text);
// The schema of a file, from the cache when the file is unchanged; problems
// give status `unknown` (`unreadable`, `too_large`).
Json analyze_file(const fs::path& path);
// The text of Python source bytes decoded as Python decodes a source file
// (BOM, coding declaration, else UTF-8), strictly; nothing when they do not
// decode.
std::optional<std::string> decode_source(std::string_view bytes);
// SHA-256 of the file's bytes, ":", 16 hex digits of the digest of its
// schema without line numbers; "unreadable" when the bytes cannot be read.
std::string source_revision(const fs::path& path);
// {schema, arguments, required, output_files, form_enabled}: counts only.
Json summary(const Json& schema);
// The characters with which a token makes the script's parser read a file
// of further arguments, and whether that set is proven complete; any doubt
// gives an empty set and false.
std::pair<std::set<std::string>, bool> response_file_prefixes(const fs::path& path);

// Empties the schema cache.
void clear_cache();

}  // namespace quorvel::scriptargs
